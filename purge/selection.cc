// The purge's rule for the recipient records it takes.
#include "purge/selection.h"

#include <cstring>

#include "engine/codec.h"
#include "host/host.h"
#include "purge/removal.h"

namespace {

// An address part of the buffer against a requested part (upper case, at
// most 9 characters).
bool same_part(const uint8_t* field, const char* wanted) {
  size_t n = 0;
  while (n < kToAddressSize && field[n] != 0) ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  size_t w = std::strlen(wanted);
  while (w > 0 && wanted[w - 1] == ' ') --w;
  if (n != w) return false;
  for (size_t i = 0; i < n; ++i) {
    if (host::upper_ascii(static_cast<char>(field[i])) != host::upper_ascii(wanted[i])) return false;
  }
  return true;
}

}  // namespace

bool addressed_to(const uint8_t* buf, const purge_request& req) {
  return same_part(buf + kToUserid, req.req_userid) && same_part(buf + kToWorkgroup, req.req_workgroup) &&
         same_part(buf + kToDomain, req.req_domain);
}

bool purge_takes_record(const uint8_t* buf, const purge_request& req) {
  if (get32(buf + kToItemDate) > req.cutoff_day) return false;
  return !req.address_mode || addressed_to(buf, req);
}
