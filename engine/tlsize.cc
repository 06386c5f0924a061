// Writing a 16-bit length word to the transaction log.
#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"

int tlsize(int32_t n) {
  if (!engine().log.on) return 1;
  uint8_t word[2];
  put16(word, n < 0 ? 0 : n);
  return log_write(word, 2);
}
