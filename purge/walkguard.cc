// Guards of the purge walk: the items it has met, and steps made again
// under the update lock.
#include "purge/walkguard.h"

#include <cstring>

#include "purge/removal.h"

namespace {

// A 16-bit digest (folded 64-bit FNV-1a) of the identity fields, never 0.
uint16_t digest(const uint8_t* buf) {
  uint64_t h = 14695981039346656037ull;
  for (const auto& f : kItemIdentity) {
    for (size_t i = 0; i < f[1]; ++i) {
      h ^= buf[f[0] + i];
      h *= 1099511628211ull;
    }
  }
  uint16_t d = static_cast<uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
  return d == 0 ? 1 : d;
}

}  // namespace

bool walk_guard::met_again(int32_t recno, const uint8_t* buf) {
  if (recno < 0) return false;
  const uint16_t d = digest(buf);
  if (recno == last_recno_ && d == last_digest_) return true;
  last_recno_ = recno;
  last_digest_ = d;
  if (recno > highest_recno_) highest_recno_ = recno;
  if (++visits_ > kVisitsPerRecord * highest_recno_ + kSpareVisits) return true;
  if (!keep_items_) return false;
  // The record was read, so its number lies inside the data file: the
  // table grows only as far as the file does.
  size_t page = static_cast<size_t>(recno) / kPage;
  if (page >= pages_.size()) pages_.resize(page + 1);
  std::vector<uint16_t>& p = pages_[page];
  if (p.empty()) p.assign(kPage, 0);
  uint16_t& seen = p[static_cast<size_t>(recno) % kPage];
  if (seen == d) return true;
  seen = d;
  return false;
}

walk_origin origin_of(const table_handle* h) {
  walk_origin o;
  o.recno = h->recno;
  std::memcpy(o.record, h->record, kMailtocoSize);
  return o;
}

int16_t step_before(table_handle* h, const walk_origin& from) {
  std::memcpy(h->record, from.record, kMailtocoSize);
  return position_before(h, from.recno);
}

bool change_in_progress_can_give(int16_t status) {
  return status == kErrIndexBlock || status == kErrNotActive || status == kErrRecordNumber ||
         status == kErrShortTransfer;
}
