// Rebuilding what the data file still says: a table's index file made
// again from its active records, and the free-record chain made again from
// its deleted records.  The data file is the truth; a change that stopped
// half-way (a killed program, a failed write) can leave the index file or
// the chain wrong, never the records themselves.
//
// The index file is built as a new file beside the old one, through a
// descriptor of its own, by the engine's own insertion: the result is byte
// for byte the index file that inserting those records one by one into an
// empty table gives.  Nothing of the old index file is read or written; the
// caller puts the new file in place.
//
// Every loop is bounded by the record count taken once at the start.
#include <cstring>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "host/host.h"

namespace {

// Organisations 1 and 5 keep a free-record chain when they reuse deleted
// records and a record can carry the 4-byte link at rec_base.
bool keeps_chain(const db_table* t) {
  return reuse_deleted(t) && (t->org == kOrgSequential || t->org == kOrgIndexed) &&
         t->rec_base >= 1 && t->rec_base + 4 <= t->rec_len;
}

// The status bytes of records 1..count (index 0 unused): 1, or 0 with the
// record that could not be read in *bad.  A hashed file shorter than its
// slot count ends at its last slot; the slots past it read as 0.
int read_statuses(db_table* t, int32_t count, uint8_t* status, int32_t* bad) {
  for (int32_t n = 1; n <= count; ++n) {
    if (read_record(t, n)) {
      status[n] = t->rec_buf[0];
      continue;
    }
    // A hashed file ends at its last slot written: the rest read as 0.
    if (t->org == kOrgHashed && forget_expected_error(kErrRecordNumber)) return 1;
    *bad = n;
    return 0;
  }
  return 1;
}

// Writes the link of record n (read again first, so that only its four
// link bytes change); for record 0, also marks it as a chain header.
int write_link(db_table* t, int32_t n, int32_t link) {
  if (!read_record(t, n)) {
    // No record 0 yet: the header is written as a new one.
    if (n != 0 || db_error_state().code != kErrRecordNumber) return 0;
    forget_expected_error(kErrRecordNumber);
    clrb(t->rec_buf, t->rec_len);
  }
  if (n == 0) t->rec_buf[0] = kRecActive;
  put32(t->rec_buf + t->rec_base, link);
  return write_record(t, n);
}

}  // namespace

int drebuild_index(db_table* t, const char* new_index_path, rebuild_result* result) {
  if (result == nullptr) return -1;
  std::memset(result, 0, sizeof *result);
  if (!check_table(t, kNeedIndex)) return -1;
  if (create_index_file(new_index_path) < 0) return -1;
  // A descriptor of its own: the table's own stays as it is, on the old
  // index file, and nothing it has read is mixed with the new file.
  db_table* b = dopen(t->path, "u");
  if (b == nullptr) return -1;
  file_object* f = attach_file(new_index_path, kOpenReadWrite);
  if (f == nullptr) {
    dclose(b);
    return -1;
  }
  detach_file(b->index_fd);
  b->index_file = f;
  b->index_fd = f->handle;
  b->blk_no = 0;
  b->blk_slot = -1;

  int ok = 1;
  int32_t count = dnrec(b);
  if (count < 0) ok = 0;
  for (int32_t n = 1; ok && n <= count; ++n) {
    if (!read_record(b, n)) {
      // A hashed file ends at its last slot written.
      if (b->org == kOrgHashed && forget_expected_error(kErrRecordNumber)) break;
      result->bad_record = n;
      ok = 0;
      break;
    }
    if (b->rec_buf[0] != kRecActive) continue;
    b->cur_recno = n;
    if (!add_keys(b)) {
      result->bad_record = n;
      ok = 0;
      break;
    }
    ++result->records;
  }
  // The new length made durable before the file is put in place.
  if (ok && host::current_host().dup_close(b->index_fd) != 0) {
    set_db_error(kOpAddKey, kErrIndexCreate, new_index_path, host::current_host().last_error());
    ok = 0;
  }
  const db_error err = save_error();
  dclose(b);
  if (!ok) {
    restore_error(err);
    return -1;
  }
  return 1;
}

int dchain_sound(db_table* t) {
  if (!check_table(t, 0)) return -1;
  if (!keeps_chain(t)) return 1;
  int32_t count = dnrec(t);
  if (count < 0) return -1;
  std::vector<uint8_t> status_store;
  std::vector<uint8_t> chain_store;
  uint8_t* status = zeroed_storage(status_store, static_cast<size_t>(count) + 1);
  uint8_t* on_chain = zeroed_storage(chain_store, static_cast<size_t>(count) + 1);
  int sound = -1;
  int32_t bad = 0;
  if (status == nullptr || on_chain == nullptr) {
    set_db_error(kOpCheck, kErrNoMemory, t->path, 0);
  } else if (read_statuses(t, count, status, &bad)) {
    int32_t deleted = 0;
    for (int32_t n = 1; n <= count; ++n) {
      if (status[n] == kRecDeleted) ++deleted;
    }
    sound = 0;
    int32_t chained = 0;
    if (!read_record(t, 0) || t->rec_buf[0] != kRecActive) {
      // No chain header (none in the file, none active, or none that can
      // be read whole): judged as a table without one, which is sound
      // only while nothing is deleted.  That judgement is the answer.
      forget_handled_error();
      sound = deleted == 0 ? 1 : 0;
    } else {
      int32_t link = get32(t->rec_buf + t->rec_base);
      // At most count + 1 steps: each record is visited once.
      for (int32_t steps = 0; steps <= count; ++steps) {
        if (link == 0) {
          sound = chained == deleted ? 1 : 0;
          break;
        }
        if (link < 1 || link > count || on_chain[link] != 0 || status[link] != kRecDeleted) break;
        on_chain[link] = 1;
        ++chained;
        if (!read_record(t, link)) {
          sound = -1;
          break;
        }
        link = get32(t->rec_buf + t->rec_base);
      }
    }
  }
  return sound;
}

int32_t drebuild_chain(db_table* t, int32_t* bad_record) {
  if (bad_record != nullptr) *bad_record = 0;
  if (!check_table(t, kNeedWrite)) return -1;
  if (!keeps_chain(t)) return 0;
  int32_t count = dnrec(t);
  if (count < 0) return -1;
  std::vector<uint8_t> status_store;
  uint8_t* status = zeroed_storage(status_store, static_cast<size_t>(count) + 1);
  if (status == nullptr) {
    set_db_error(kOpCheck, kErrNoMemory, t->path, 0);
    return -1;
  }
  int32_t bad = 0;
  int32_t chained = -1;
  if (read_statuses(t, count, status, &bad)) {
    // The header is emptied first and set last: a rebuild that stops in
    // between leaves deleted records off the chain (lost space that a
    // later rebuild takes back), never a chain through active records.
    // The links are written from the last deleted record down, so that
    // each one written links into the part already written.
    int ok = write_link(t, 0, 0);
    int32_t next = 0;
    chained = 0;
    for (int32_t n = count; ok && n >= 1; --n) {
      if (status[n] != kRecDeleted) continue;
      ok = write_link(t, n, next);
      if (!ok) bad = n;
      next = n;
      ++chained;
    }
    if (ok) ok = write_link(t, 0, next);
    if (!ok) chained = -1;
  }
  if (bad_record != nullptr) *bad_record = bad;
  return chained;
}
