// A dictionary field by name.  The name may carry a subscript, a decimal
// number in square brackets ("ADDR[2]"), that selects one element of an
// array field.  The result is a copy; changing it does not change the
// dictionary.
#include <cstring>

#include "engine/engine.h"

namespace {

// The decimal number at the start of s (leading blanks and a sign
// allowed), saturated so that a long run of digits cannot overflow.
long leading_number(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v < 1000000000L) v = v * 10 + (*s - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<dict_field> dtfind(data_dict* d, const char* name) {
  if (d == nullptr || name == nullptr || d->fields == nullptr) return std::nullopt;
  const char* bracket = std::strchr(name, '[');
  size_t len = bracket != nullptr ? static_cast<size_t>(bracket - name) : std::strlen(name);
  const dict_field* found = nullptr;
  for (int i = 0; i < d->nfields; ++i) {
    const dict_field& f = d->fields[i];
    if (std::strlen(f.name) == len && std::memcmp(f.name, name, len) == 0) {
      found = &f;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  if (bracket == nullptr) return *found;
  const char* sub = bracket + 1;
  long n = leading_number(sub);
  if (n < 1 || n > found->count || std::strchr(sub, ']') == nullptr) return std::nullopt;
  // The element must lie within the field as the dictionary sizes it; a
  // damaged element length or count would otherwise place it elsewhere in
  // (or outside) the stored record.
  // The element's offset must also be a 16-bit value: a damaged offset
  // near the top of the range would otherwise wrap around to a negative one.
  if (found->elem_len < 0 || n * found->elem_len > found->length ||
      found->offset + (n - 1) * found->elem_len > 32767) {
    return std::nullopt;
  }
  dict_field copy = *found;
  copy.length = found->elem_len;
  copy.offset = static_cast<int16_t>(found->offset + (n - 1) * found->elem_len);
  copy.count = 1;
  return copy;
}
