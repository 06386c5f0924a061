// Inserting a record made from the application buffer: choosing its place
// (after the last record or a deleted record from the free-record chain in
// organisations 1 and 5, a hashed slot in organisation 3), entering its
// index entries, logging it and writing it.
//
// A record is either written with all its index entries or not at all: an
// insertion that fails after entering entries takes them back before it
// reports the failure.
#include <cstring>

#include "engine/codec.h"
#include "engine/dixpriv.h"
#include "engine/state.h"

namespace {

// Organisations 1 and 5: the record goes after the last one, or, with
// reuse_deleted, into the first record of the free-record chain.
int32_t new_record_number(db_table* t) {
  if (dnrec(t) < 0) return -1;
  if (t->dict_long >= INT32_MAX - 1) {
    set_db_error(kOpInsert, kErrRecordNumber, nullptr, 0);
    return -1;
  }
  int32_t r = t->dict_long + 1;
  t->cur_recno = r;
  if (!reuse_deleted(t)) return r;
  db_error before = save_error();
  if (!read_record(t, 0)) {
    // No record 0 yet: write an empty chain header first.
    restore_error(before);
    clrb(t->rec_buf, t->rec_len);
    return write_record(t, 0) ? r : -1;
  }
  if (t->rec_buf[0] != kRecActive) return r;
  int32_t h = link_fits(t) ? get32(t->rec_buf + t->rec_base) : 0;
  if (h >= 1 && h <= t->dict_long) {
    if (!read_record(t, h)) return -1;
    if (t->rec_buf[0] != kRecActive) {
      // Record h's link becomes the chain head.
      t->rec_buf[0] = kRecActive;
      if (!write_record(t, 0)) return -1;
      t->cur_recno = h;
      return h;
    }
  }
  // The head is out of range or names an active record: drop the chain.
  clrb(t->rec_buf, t->rec_len);
  return write_record(t, 0) ? r : -1;
}

// Organisation 3: the slot where the probe walk for the new key ends, or
// the first deleted slot it met when deleted slots are reused.
int32_t hashed_slot(const void* buf, db_table* t) {
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, const_cast<void*>(buf), Move::kToRecord);
  if (t->dict_long < 1) {
    set_db_error(kOpInsert, kErrHashFull, nullptr, 0);
    return -1;
  }
  Found f = dloc(t, 0, 1);
  // Records with the same key are passed over; the probe limit ends the
  // walk, and the bound below only guards against a walk that never ends.
  int64_t guard = static_cast<int64_t>(t->dict_long) + t->probe_limit + 2;
  while (f.found()) {
    if (reuse_deleted(t) && engine().first_deleted != -1) break;
    if (--guard < 0) {
      set_db_error(kOpLoc, kErrHashFull, nullptr, 0);
      break;
    }
    f = dloc(t, 0, 2);
  }
  db_error pending = save_error();
  int16_t e = derror();
  if (e == kErrHashFull) {
    set_db_error(kOpInsert, kErrHashFull, nullptr, 0);
    return -1;
  }
  // A walk that ran past the end of the file (1017) ends at a free place.
  // Any other failure (a short read) may hide a live record in that slot:
  // the insertion stops with it.
  if (e != 0 && e != kErrRecordNumber) {
    restore_error(pending);
    return -1;
  }
  if (reuse_deleted(t) && engine().first_deleted != -1) t->cur_recno = engine().first_deleted;
  return t->cur_recno;
}

// Takes back the entries that add_keys made for the new record, keeping
// the error of the failure that made the insertion stop.
void take_back_entries(db_table* t, const void* buf) {
  db_error err = save_error();
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, const_cast<void*>(buf), Move::kToRecord);
  t->rec_buf[0] = kRecActive;
  remove_keys(t);
  restore_error(err);
}

// Gives the place r of a failed insertion back: a record taken from the
// free-record chain goes back to its head (record r and record 0 as they
// were), and a place that a failed write left looking active or cut short
// (part of the new record written) is marked deleted, so that no active
// record without index entries remains.  The failure's error stands.
void give_back_place(db_table* t, int32_t r, bool from_chain) {
  db_error err = save_error();
  if (from_chain) {
    if (read_record(t, 0)) {
      int32_t next = get32(t->rec_buf + t->rec_base);
      clrb(t->rec_buf, t->rec_len);
      t->rec_buf[0] = kRecDeleted;
      put32(t->rec_buf + t->rec_base, next);
      if (write_record(t, r)) {
        clrb(t->rec_buf, t->rec_len);
        put32(t->rec_buf + t->rec_base, r);
        t->rec_buf[0] = kRecActive;
        write_record(t, 0);
      }
    }
  } else if (seek_record(t, r, true) >= 0 &&
             (!read_record(t, r) || t->rec_buf[0] == kRecActive)) {
    // The place was free (never written, deleted, or past the end), so an
    // active or unreadable record there is what the failed write left.
    clrb(t->rec_buf, t->rec_len);
    t->rec_buf[0] = kRecDeleted;
    write_record(t, r);
  }
  restore_error(err);
}

}  // namespace

int32_t insert_record(const void* buf, db_table* t) {
  if (!check_table(t, kNeedWrite)) return -1;
  int32_t r;
  if (t->org == kOrgHashed) {
    r = hashed_slot(buf, t);
  } else if (t->org == kOrgSequential || t->org == kOrgIndexed) {
    r = new_record_number(t);
  } else {
    // No record place is defined for another organisation.
    set_db_error(kOpInsert, kErrRecordNumber, nullptr, 0);
    return -1;
  }
  if (r < 0) return -1;
  // A place at or below the record count in organisations 1 and 5 comes
  // from the free-record chain.
  const bool from_chain = t->org != kOrgHashed && reuse_deleted(t) && r <= t->dict_long;
  t->cur_recno = r;
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, const_cast<void*>(buf), Move::kToRecord);
  if (!add_keys(t)) {
    if (from_chain) give_back_place(t, r, true);
    return -1;
  }
  t->rec_buf[0] = kRecActive;
  if (!log_after_image(t, kOpInsert)) {
    take_back_entries(t, buf);
    if (from_chain) give_back_place(t, r, true);
    return -1;
  }
  if (!write_record(t, r)) {
    take_back_entries(t, buf);
    give_back_place(t, r, from_chain);
    return -1;
  }
  t->have_current = 1;
  return r;
}

int32_t dinsert(const void* buf, db_table* t) {
  return run_change(t, [&] { return insert_record(buf, t); });
}
