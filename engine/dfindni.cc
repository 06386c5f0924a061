// Moving to the next entry of the current index from the index position.
#include "engine/internal.h"

int32_t dfindni(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex) || !check_position(t)) return -1;
  if (!index_walk_selected(t, kOpFindni)) return -1;
  Found f = index_step(t, Step::kNext);
  return finish_index_walk(buf, f, kOpFindni, kErrNotFound, t);
}
