// Moving to the last entry of the current index.
#include "engine/internal.h"

int32_t dfindli(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex)) return -1;
  if (!index_walk_selected(t, kOpFindli)) return -1;
  Found f = index_last_leaf_ok(t) ? index_step(t, Step::kPrior) : Found::index_fault();
  return finish_index_walk(buf, f, kOpFindli, kErrIndexEmpty, t);
}
