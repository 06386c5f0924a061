// Copying a byte area, one byte at a time from the first byte upwards.
#include "engine/engine.h"

void movb(void* dst, const void* src, int32_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (int32_t i = 0; i < n; ++i) d[i] = s[i];
}
