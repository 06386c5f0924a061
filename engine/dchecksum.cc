// The 64-bit checksum of the change files and the removal file: 8 bytes at
// a time through a multiply-rotate mix, the tail and the length folded in,
// and a final avalanche so that every input bit reaches every output bit.
#include <bit>
#include <cstring>

#include "engine/engine.h"

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

uint64_t rotl(uint64_t v, int s) { return (v << s) | (v >> (64 - s)); }

// Eight bytes as a little-endian word, in one load where the machine is
// little-endian (the byte-by-byte form was not merged by the compiler).
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t db_checksum(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = kPrime3 ^ (static_cast<uint64_t>(n) * kPrime1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t k = load64(p + i) * kPrime2;
    h ^= rotl(k, 31) * kPrime1;
    h = rotl(h, 27) * kPrime1 + kPrime3;
  }
  uint64_t tail = 0;
  for (size_t j = n; j > i; --j) tail = (tail << 8) | p[j - 1];
  h ^= rotl(tail * kPrime3, 23) * kPrime2;
  return avalanche(h);
}
