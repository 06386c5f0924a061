// Selecting the current index of a table.  Index 0 is a B-tree only in a
// keyed file; in sequential and hashed files it is looked up without the
// index file and cannot be selected.
#include "engine/internal.h"

int dseti(int16_t n, db_table* t) {
  if (!check_table(t, kNeedIndex)) return -1;
  t->cur_parts = nullptr;
  if (n == 0 && t->org != kOrgIndexed) {
    set_db_error(kOpSetiZero, kErrIndexZero, nullptr, 0);
    return -1;
  }
  // The header has root words for indexes 0..126 only.
  if (n < 0 || n > t->nkeys || n >= kMaxIndexes) {
    set_db_error(kOpSetiRange, kErrIndexRange, nullptr, 0);
    return -1;
  }
  return select_index(t, n);
}
