// Finding a record by its primary key: through the B-tree index 0 of a
// keyed file (which stays the current index, with the index position on the
// entry found), by hashing in a hashed file, by scanning a sequential one.
#include "engine/internal.h"

int32_t dfindk(void* buf, db_table* t) {
  if (!check_table(t, kNeedRead)) return -1;
  if (t->org == kOrgIndexed && t->cur_index != 0) select_index(t, 0);
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, buf, Move::kToRecord);
  t->have_current = 0;
  Found f = dloc(t, 0, 1);
  if (f.outcome == Outcome::kIndexFault) {
    restate_index_fault(kOpFindk);
    t->cur_recno = -1;
    return -1;
  }
  if (f.outcome == Outcome::kRecordFault) {
    // The read's own error (1017, 1018) stays pending.
    t->cur_recno = -1;
    return -1;
  }
  if (!f.found()) {
    set_db_error(kOpFindk, kErrNotFound, nullptr, 0);
    t->cur_recno = -1;
    return -1;
  }
  // dloc has just read the record into rec_buf: take it from there, with
  // the checks of dread, instead of reading it a second time.
  return take_record(buf, f.recno, t);
}
