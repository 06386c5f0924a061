// Rounding an offset for a field's alignment.  Every alignment above 1
// rounds up to an even offset only: 4 places a field like 2.
#include "engine/engine.h"

int16_t align(int16_t offset, int16_t alignment) {
  if (alignment > 1) return static_cast<int16_t>((offset + 1) & ~1);
  return offset;
}
