// Fixed-width little-endian codecs: the one place where integers of the
// engine's files, the index blocks, the lock file, the change files and the
// removal file are turned into values and back.  Every file this program
// shares stores its integers little-endian: 32-bit values low half first,
// 64-bit values (checksums) low 32 bits first.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t get16(const uint8_t* p) { return static_cast<int16_t>(get_u16(p)); }
inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t get32(const uint8_t* p) { return static_cast<int32_t>(get_u32(p)); }
inline uint64_t get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

inline void put16(uint8_t* p, int32_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}
inline void put32(uint8_t* p, int64_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<int64_t>(v & 0xFFFFFFFFu));
  put32(p + 4, static_cast<int64_t>(v >> 32));
}

// IEEE 754 values as stored (little-endian, as on the hosts that wrote them).
inline float get_f32(const uint8_t* p) {
  uint32_t u = get_u32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double get_f64(const uint8_t* p) {
  uint64_t u = get_u64(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
