// dfindbi: the entry of the current index just before a given one.
//
// A walk backwards through an index that has just removed (or passed over)
// the entry (K, r) must continue at the entry immediately before (K, r).
// Searching for K with record number 0 would land on the first entry with
// key K and skip every other entry with that key and a lower record number;
// this search takes the record number into account, so entries with equal
// keys are each visited once.
#include "engine/internal.h"

// Mode 3: the last entry below (key, recno), ties broken by record number
// as in every index.
int32_t dfindbi(void* buf, int32_t recno, db_table* t) {
  return find_in_index(buf, recno, Descend::kBefore, kOpFindpi, t);
}
