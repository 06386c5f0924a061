// Moving to the prior entry of the current index from the index position.
#include "engine/internal.h"

int32_t dfindpi(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex) || !check_position(t)) return -1;
  if (!index_walk_selected(t, kOpFindpi)) return -1;
  Found f = index_step(t, Step::kPrior);
  return finish_index_walk(buf, f, kOpFindpi, kErrNotFound, t);
}
