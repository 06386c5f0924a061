// Finding the first entry of the current index at or after the key fields
// of the caller's buffer (among equal keys, the lowest record number).
#include "engine/internal.h"

int32_t find_in_index(void* buf, int32_t recno, Descend mode, int16_t op, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex)) return -1;
  if (!index_walk_selected(t, op)) return -1;
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, buf, Move::kToRecord);
  Found f = descend_to_key(t, t->cur_index, recno, mode, op);
  // The entry just before (key, recno) cannot name recno itself: a record
  // has one entry in each index, with its own key.  Another entry of it
  // lies about its key, and a walk stepping back from the record would
  // stand still on it.
  if (mode == Descend::kBefore && recno > 0 && f.found() && f.recno == recno) {
    index_block_fault(t, op, t->blk_no);
    f = Found::index_fault();
  }
  return finish_index_walk(buf, f, op, kErrNotFound, t);
}

bool index_walk_selected(db_table* t, int16_t op) {
  if (btree_selected(t)) return true;
  // No index selected since a refused dseti.
  set_db_error(op, kErrIndexRange, nullptr, 0);
  t->cur_recno = -1;
  return false;
}

int32_t finish_index_walk(void* buf, Found f, int16_t op, int16_t missing, db_table* t) {
  if (f.found()) return read_found_record(buf, f.recno, op, t);
  if (f.index_damaged()) {
    restate_index_fault(op);
  } else {
    set_db_error(op, missing, nullptr, 0);
  }
  t->cur_recno = -1;
  return -1;
}

int32_t dfindi(void* buf, db_table* t) { return find_in_index(buf, 0, Descend::kAtOrAfter, kOpFindi, t); }
