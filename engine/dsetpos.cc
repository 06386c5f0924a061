// Making a record, given by its number, the current record, with an index
// positioned on the record's own entry so that the next and prior steps
// continue from it.  The record is read but not copied to the caller.
#include "engine/internal.h"

namespace {

int32_t refuse(int16_t code, int32_t detail) {
  set_db_error(kOpSetpos, code, nullptr, detail);
  return -1;
}

}  // namespace

int32_t dsetpos(int32_t n, int16_t index, db_table* t) {
  if (!check_table(t, kNeedRead)) return -1;
  if (n == 0) n = t->cur_recno;
  if (n < 0) return refuse(kErrRecordNumber, 0);
  // A record known to be in the file needs no question to the file (each
  // is a round trip to the server); the count then stands as dnrec's would.
  int32_t count = t->org == kOrgHashed ? -1 : known_record_count(t);
  if (n >= 1 && n <= count) {
    t->dict_long = count;
  } else {
    count = dnrec(t);
    if (count < 0) return -1;  // the count is unknown: dnrec's error stands
  }
  if (n > count) return refuse(kErrRecordNumber, 0);
  if (index < 0 || index > t->nkeys) return refuse(kErrIndexRange, 0);

  // A refused selection is left pending and the positioning goes on when it
  // needs no part list of the index (index 0 of a hashed file is found by
  // hashing, a sequential file positions no index).  A B-tree positioning
  // without its index selected is refused, with dseti's error pending.
  bool selected = dseti(index, t) >= 0;
  bool by_btree = t->org == kOrgIndexed || (t->org == kOrgHashed && index > 0);
  if (by_btree && (!selected || !btree_selected(t))) return -1;

  if (!read_record(t, n)) return -1;
  if (t->rec_buf[0] != kRecActive) return refuse(kErrNotActive, n);

  if (t->org == kOrgHashed) {
    Found f = dloc(t, index, 1);
    while (f.found() && f.recno != n) f = dloc(t, index, 2);
    if (f.index_damaged()) {
      restate_index_fault(kOpSetpos);
      return -1;
    }
    if (f.recno != n) return refuse(kErrNotFound, 0);
  } else if (t->org == kOrgIndexed) {
    Found f = descend_to_key(t, index, n, Descend::kAtOrAfter, kOpSetpos);
    if (f.index_damaged()) {
      restate_index_fault(kOpSetpos);
      return -1;
    }
    if (f.recno != n) return refuse(kErrNotFound, 0);
  }
  t->cur_recno = n;
  t->have_current = 1;
  return n;
}
