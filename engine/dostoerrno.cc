// DOS error numbers to system error numbers, for failures reported by the
// DOS queries behind canonical file names.
#include "engine/engine.h"

int dostoerrno(int dos_error) {
  static const int8_t kMap[] = {
      6,   // 0: not a DOS error
      14,  // 1: invalid function
      2,   // 2: file not found
      2,   // 3: path not found
      24,  // 4: too many open files
      13,  // 5: access denied
      9,   // 6: invalid handle
      14,  // 7: memory control blocks destroyed
      12,  // 8: insufficient memory
      14,  // 9: invalid memory block address
      8,   // 10: invalid environment
      8,   // 11: invalid format
      14,  // 12: invalid access code
      14,  // 13: invalid data
      6,   // 14: reserved
      6,   // 15: invalid drive
      13,  // 16: attempt to remove the current directory
      18,  // 17: not the same device
      2,   // 18: no more files
  };
  if (dos_error < 0 || dos_error >= static_cast<int>(sizeof kMap)) return 6;
  return kMap[dos_error];
}
