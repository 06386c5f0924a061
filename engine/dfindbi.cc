// dfindbi: the entry of the current index just before a given one.
//
// A walk backwards through an index that has just removed (or passed over)
// the entry (K, r) must continue at the entry immediately before (K, r).
// Searching for K with record number 0 would land on the first entry with
// key K and skip every other entry with that key and a lower record number;
// this search takes the record number into account, so entries with equal
// keys are each visited once.
#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"

int32_t dfindbi(void* buf, int32_t recno, db_table* t) {
  if (!check_table(t, kNeedRead | kNeedIndex)) return -1;
  if (!btree_selected(t)) {
    // No index selected since a refused dseti: there is no order to search.
    set_db_error(kOpFindpi, kErrIndexRange, nullptr, 0);
    t->cur_recno = -1;
    return -1;
  }
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, buf, 'i');
  int32_t r;
  if (key_length(t, t->cur_index) > kSearchEntrySize - 4) {
    index_block_fault(t, kOpFindpi, 0);  // no entry of this key fits a block
    r = kIndexFault;
  } else {
    uint8_t e[kSearchEntrySize];
    std::memset(e, 0, sizeof e);
    put32(e, recno);
    build_key(t, t->cur_index, e + 4, true);
    // Mode 3: the last entry below (key, recno), ties broken by record
    // number as in every index.
    r = index_descend(t, e, 3);
  }
  if (r > 0) return dread(buf, r, t);
  if (r == kIndexFault) {
    restate_index_fault(kOpFindpi);
  } else {
    set_db_error(kOpFindpi, kErrNotFound, nullptr, 0);
  }
  t->cur_recno = -1;
  return -1;
}
