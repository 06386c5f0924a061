// Zeroing a byte area.
#include "engine/engine.h"

void clrb(void* buf, int32_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  for (int32_t i = 0; i < n; ++i) p[i] = 0;
}
