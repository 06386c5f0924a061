// Deleting the current record: its entries leave every index, and the
// record becomes a deleted record, on the free-record chain when deleted
// records are reused (organisations 1 and 5), otherwise the status byte
// 0x64 followed by zeros.  With linear probing, deleted slots that no probe
// walk needs any more are emptied again.
//
// The record keeps all its index entries as long as it is active: when the
// deletion fails before the record is written as deleted, the entries are
// put back before the failure is reported.
#include <cstring>

#include "engine/codec.h"
#include "engine/dixpriv.h"

namespace {

// Whether a chain link names nothing (0) or a record of the data file.  The
// file's length is asked only when the link lies past what is known of it.
bool link_in_file(db_table* t, int32_t link) {
  if (link == 0) return true;
  if (link < 1) return false;
  if (link <= known_record_count(t)) return true;
  db_error before = save_error();
  int32_t count = dnrec(t);
  restore_error(before);
  return count >= 0 && link <= count;
}

// The deletion of record r stopped before r was written as deleted: unless
// the failed write left r looking deleted (part of it written), its entries
// go back into the indexes.  The failure's error stands.
void put_back_entries(db_table* t, int32_t r, bool after_write) {
  db_error err = save_error();
  bool active = true;
  if (after_write && read_record(t, r)) active = t->rec_buf[0] == kRecActive;
  if (active) {
    std::memcpy(t->rec_buf, stored_image, static_cast<size_t>(t->rec_len));
    add_keys(t);
  }
  restore_error(err);
}

// Linear probing: the slot after r was never written, so no probe chain
// runs through r any more: r and the deleted slots before it are emptied.
int32_t clean_probe_chain(db_table* t, int32_t r) {
  int32_t s = r + 1;
  if (s > t->dict_long) s = 1;
  if (!read_record(t, s)) {
    // The slot after r cannot be read (past the end of the file, or a
    // failed read): nothing is emptied.  The deletion itself is done, and
    // this read was no part of it: its error is not the deletion's.
    t->have_current = 0;
    forget_handled_error();
    return s - 1;
  }
  if (t->rec_buf[0] != 0) {
    t->have_current = 0;
    return s;
  }
  int32_t slot = s - 1;
  if (slot < 1) slot = t->dict_long;
  // Each slot is visited at most once: the walk stops at slot s at the
  // latest, which is never written.
  for (int32_t steps = 0; steps < t->dict_long; ++steps) {
    if (!read_record(t, slot)) {
      t->have_current = 0;
      return -1;
    }
    if (t->rec_buf[0] != kRecDeleted) break;
    clrb(t->rec_buf, t->rec_len);
    if (!write_record(t, slot)) {
      t->have_current = 0;
      return -1;
    }
    slot = slot - 1;
    if (slot < 1) slot = t->dict_long;
  }
  t->have_current = 0;
  return slot;
}

}  // namespace

int32_t delete_record(db_table* t) {
  if (!check_table(t, kNeedWrite)) return -1;
  int32_t r = t->cur_recno;
  if (t->have_current == 0) {
    set_db_error(kOpDelete, kErrNoCurrent, nullptr, 0);
    return -1;
  }
  if (!read_record(t, r)) return -1;
  if (t->rec_buf[0] != kRecActive) {
    set_db_error(kOpDelete, kErrNotActive, nullptr, 0);
    return -1;
  }
  if (!log_before_image(t, kOpDelete)) return -1;
  // The record as stored, for putting its entries back (stored_image).
  std::memcpy(stored_image, t->rec_buf, static_cast<size_t>(t->rec_len));
  // All or nothing: a failure has put back what it removed.
  if (!remove_keys(t)) return -1;
  clrb(t->rec_buf, t->rec_len);
  const bool chain = reuse_deleted(t) && (t->org == kOrgSequential || t->org == kOrgIndexed) &&
                     link_fits(t);
  if (chain) {
    if (!read_record(t, 0)) {
      put_back_entries(t, r, false);
      return -1;
    }
    // A head that names no record of the file is damage: chaining record r
    // to it would hand that number to the next insert.
    int32_t head = get32(t->rec_buf + t->rec_base);
    if (!link_in_file(t, head)) {
      put_back_entries(t, r, false);
      set_db_error(kOpDelete, kErrRecordNumber, t->path, head);
      return -1;
    }
    // Record r becomes a copy of the chain header marked deleted: it links
    // to the old head.
    t->rec_buf[0] = kRecDeleted;
    if (!write_record(t, r)) {
      put_back_entries(t, r, true);
      return -1;
    }
    clrb(t->rec_buf, t->rec_len);
    put32(t->rec_buf + t->rec_base, r);
    t->rec_buf[0] = kRecActive;
    if (!write_record(t, 0)) {
      // Record r is deleted; it is only missing from the chain.
      t->have_current = 0;
      return -1;
    }
  } else {
    t->rec_buf[0] = kRecDeleted;
    if (!write_record(t, r)) {
      put_back_entries(t, r, true);
      return -1;
    }
  }
  // Emptying deleted records that are on the free-record chain would cut
  // the chain, so the clean-up runs only for records outside it.
  if (t->probe_method == 1 && !chain) return clean_probe_chain(t, r);
  t->have_current = 0;
  return r;
}

int32_t ddelete(db_table* t) {
  return run_change(t, [&] { return delete_record(t); });
}
