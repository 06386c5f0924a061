// Key comparison: the blank-padded string comparison, the comparison of one
// key value by its field type, the comparison of two index entries over the
// key parts of the current index, and the binary search within a block.
#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"

namespace {

int sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Copies the first min(length, need) bytes of a value into a zeroed work
// area, so that a value shorter than its type's width never makes the
// comparison read past it.
void load(uint8_t* out, const uint8_t* p, int16_t length, int need) {
  std::memset(out, 0, 8);
  std::memcpy(out, p, static_cast<size_t>(length < need ? length : need));
}

template <typename T>
int order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int strbcmp(const uint8_t* a, const uint8_t* b, int n) {
  // Eight bytes at a time while both strings agree and hold no NUL (the
  // byte loop below then decides from the first byte that differs).
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y || ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) break;
  }
  while (n > 0 && *a != 0 && *b != 0) {
    int ca = static_cast<int8_t>(*a++);
    int cb = static_cast<int8_t>(*b++);
    --n;
    if (ca != cb) return ca - cb;
  }
  if (n <= 0) return 0;
  if (*a != 0) {
    // b ended first: the rest of a against blanks.
    for (; n > 0; --n, ++a) {
      if (*a == 0) return 0;
      if (*a != ' ') return static_cast<int8_t>(*a) - ' ';
    }
  } else {
    for (; n > 0; --n, ++b) {
      if (*b == 0) return 0;
      if (*b != ' ') return ' ' - static_cast<int8_t>(*b);
    }
  }
  return 0;
}

int compare_field(int16_t type, const uint8_t* a, const uint8_t* b, int16_t length) {
  if (length < 1) return 0;  // a value of no bytes
  uint8_t va[8], vb[8];
  switch (static_cast<FieldType>(type)) {
    case FieldType::kBlankText:
      return strbcmp(a, b, length);
    case FieldType::kInteger:
    case FieldType::kIntegerAligned4:
    case FieldType::kIntegerAligned4B:
    case FieldType::kIntegerB:
      if (length == 2) return order(get16(a), get16(b));
      if (length >= 4) return order(get32(a), get32(b));  // the first 4 bytes, as load takes them
      load(va, a, length, 4);
      load(vb, b, length, 4);
      return order(get32(va), get32(vb));
    case FieldType::kFloat:
    case FieldType::kFloatB:
      if (length == 4) return order(get_f32(a), get_f32(b));
      if (length >= 8) return order(get_f64(a), get_f64(b));
      load(va, a, length, 8);
      load(vb, b, length, 8);
      return order(get_f64(va), get_f64(vb));
    case FieldType::kSignedByte:
      return static_cast<int8_t>(a[0]) - static_cast<int8_t>(b[0]);
    case FieldType::kNulText:
      return sign(std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                               static_cast<size_t>(length)));
    default: {
      // Not a type of this engine (table opening refuses it): ordered by
      // its bytes, and never equal.
      int r = std::memcmp(a, b, static_cast<size_t>(length));
      return r < 0 ? -1 : 1;
    }
  }
}

int compare_entries(const db_table* t, const uint8_t* a, const uint8_t* b, bool tie) {
  int r = 0;
  const key_part* parts = t->cur_parts;
  if (parts != nullptr) {
    // Every value compared lies inside the entry (entry_len bytes): the
    // part lengths make up the entry, and an array whose elements would
    // reach past it is compared only as far as it fits.
    int32_t p = 4;
    const int32_t end = t->entry_len;
    for (int i = 0; i < kMaxKeyParts && parts[i].length > 0 && r == 0; ++i) {
      const key_part& k = parts[i];
      if (k.count > 1) {
        for (int e = 0; e < k.count; ++e) {
          if (k.elem_len < 1 || p + k.elem_len > end) break;
          r = compare_field(k.type, a + p, b + p, k.elem_len);
          if (r != 0) break;
          p += k.elem_len;
        }
      } else {
        if (p + k.length > end) break;
        // (Text parts, the most common, without the dispatch on the type.)
        r = k.type == static_cast<int16_t>(FieldType::kBlankText) && k.length > 0
                ? strbcmp(a + p, b + p, k.length)
                : compare_field(k.type, a + p, b + p, k.length);
        p += k.length;
      }
    }
  }
  if (r == 0 && tie) r = sign(static_cast<int64_t>(get32(a)) - get32(b));
  return r;
}

int block_search(const db_table* t, const uint8_t* key, const uint8_t* block, int* slot) {
  int lo = 1;
  int hi = block_count(block);
  if (hi < 1 || hi > t->max_entries) {
    // Not a node with entries: callers check the count before searching.
    *slot = 0;
    return 0;
  }
  uint8_t* b = const_cast<uint8_t*>(block);
  do {
    int mid = (lo + hi) / 2;
    int r = compare_entries(t, key, entry_at(t, b, mid - 1), true);
    if (r <= 0) hi = mid - 1;
    if (r >= 0) lo = mid + 1;
  } while (hi >= lo);
  *slot = hi;
  return lo - hi > 1 ? 1 : 0;
}

bool db_index_orders_totally(const db_table* t, int16_t i) {
  if (t == nullptr || i < 0 || i > t->nkeys || t->key_parts == nullptr) return false;
  const key_part* parts = t->key_parts[i];
  if (parts == nullptr) return false;
  for (int p = 0; p < kPartSlots && parts[p].length > 0; ++p) {
    const auto type = static_cast<FieldType>(parts[p].type);
    if (type == FieldType::kFloat || type == FieldType::kFloatB) return false;
  }
  return true;
}
