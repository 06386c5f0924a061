// Moving to the prior entry of the current index from the index position.
#include "engine/internal.h"

int32_t dfindpi(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex) || !check_position(t)) return -1;
  if (!btree_selected(t)) {
    // No index selected since a refused dseti.
    set_db_error(kOpFindpi, kErrIndexRange, nullptr, 0);
    t->cur_recno = -1;
    return -1;
  }
  int32_t r = index_step(t, Step::kPrior);
  if (r > 0) return read_found_record(buf, r, kOpFindpi, t);
  if (r == kIndexFault) {
    restate_index_fault(kOpFindpi);
  } else {
    set_db_error(kOpFindpi, kErrNotFound, nullptr, 0);
  }
  t->cur_recno = -1;
  return -1;
}
