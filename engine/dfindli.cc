// Moving to the last entry of the current index.
#include "engine/internal.h"

int32_t dfindli(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex)) return -1;
  if (!btree_selected(t)) {
    // No index selected since a refused dseti.
    set_db_error(kOpFindli, kErrIndexRange, nullptr, 0);
    t->cur_recno = -1;
    return -1;
  }
  int32_t r = index_last_leaf_ok(t) ? index_step(t, Step::kPrior) : kIndexFault;
  if (r > 0) return read_found_record(buf, r, kOpFindli, t);
  if (r == kIndexFault) {
    restate_index_fault(kOpFindli);
  } else {
    set_db_error(kOpFindli, kErrIndexEmpty, nullptr, 0);
  }
  t->cur_recno = -1;
  return -1;
}
