// Data records: where record n lies in the data file, reading and writing
// it as one transfer of rec_len bytes through the record buffer, and the
// copy between the record buffer and the application's buffer.
//
// Without reuse_deleted record n is at (n - 1) * rec_len; with it at
// n * rec_len, record 0 being the header of the free-record chain.  A
// hashed table has the slots 1..dict_long.
#include <cstdint>
#include <cstring>

#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

namespace {

// The byte offset of record n, or -1 when the number has no place: above
// the slots of a hashed table, below 1 (below 0 with reuse_deleted), or a
// record that would end past the 32-bit offsets of the file format.  Asks
// the file nothing.
int64_t record_offset(const db_table* t, int32_t n) {
  if (t->org == kOrgHashed && n > t->dict_long) return -1;
  int64_t place;
  if (!reuse_deleted(t)) {
    if (n < 1) return -1;
    place = static_cast<int64_t>(n) - 1;
  } else {
    if (n < 0) return -1;
    place = n;
  }
  int64_t off = place * t->rec_len;
  if (off + t->rec_len > INT32_MAX) return -1;
  return off;
}

}  // namespace

int32_t count_of_length(const db_table* t, int64_t length) {
  int64_t count = (length + t->rec_len - 1) / t->rec_len;
  if (count > INT32_MAX) count = INT32_MAX;
  if (reuse_deleted(t) && count > 0) --count;
  return static_cast<int32_t>(count);
}

int32_t known_record_count(const db_table* t) {
  return t->data_file != nullptr ? count_of_length(t, t->data_file->known_size) : 0;
}

void note_data_length(db_table* t, int64_t length) {
  if (t->data_file != nullptr && length > t->data_file->known_size) {
    t->data_file->known_size = length;
  }
}

int64_t seek_record(db_table* t, int32_t n, bool must_exist) {
  int64_t off = record_offset(t, n);
  if (off < 0 || !must_exist) return off;
  // Only a record that must exist needs the file's size.
  if (off >= change_size(t->data_fd, host::current_host().size(t->data_fd))) return -1;
  return off;
}

int read_record(db_table* t, int32_t n) {
  int64_t off = record_offset(t, n);
  host::Host& h = host::current_host();
  // One positioned read tells everything a size query would: nothing read
  // means that the record lies at or past the end of the file (no such
  // record), a part of it that the file ends inside the record.
  long got = 0;
  if (off >= 0) {
    got = read_held(t->data_fd, t->rec_buf, static_cast<size_t>(t->rec_len), off,
                    &engine().io.record_reads, true);
  }
  if (got == 0) {
    set_db_error(kOpReadRecord, kErrRecordNumber, nullptr, 0);
    clrb(t->rec_buf, t->rec_len);
    return 0;
  }
  if (got != t->rec_len) {
    set_db_error(kOpReadRecord, kErrShortTransfer, t->path, got < 0 ? h.last_error() : 0);
    clrb(t->rec_buf, t->rec_len);
    return 0;
  }
  note_data_length(t, off + t->rec_len);
  return 1;
}

int write_record(db_table* t, int32_t n) {
  // Writing needs no size: a record past the end extends the file.
  int64_t off = record_offset(t, n);
  if (off < 0) {
    set_db_error(kOpReadRecord, kErrRecordNumber, nullptr, 0);
    clrb(t->rec_buf, t->rec_len);
    return 0;
  }
  host::Host& h = host::current_host();
  // Only a record that ends past what is known to be in the file can grow
  // it; one inside the file leaves its length as it was.
  bool may_grow = t->data_file == nullptr || off + t->rec_len > t->data_file->known_size;
  ++engine().io.record_writes;
  long put = rom_write(t->data_fd, t->rec_buf, static_cast<size_t>(t->rec_len), off);
  if (put != t->rec_len) {
    set_db_error(kOpWriteRecord, kErrShortTransfer, t->path, put < 0 ? h.last_error() : 0);
    return 0;
  }
  note_data_length(t, off + t->rec_len);
  // The file may have grown past the last counted record: make its new
  // length durable (and visible to the other workstations).
  if (may_grow && n > t->dict_long) change_dup_close(t->data_fd);
  return 1;
}

namespace {

// Copies n bytes between the record buffer and the application's: as one
// block where the two do not overlap (they are separate buffers, unless a
// caller hands the engine its own record buffer), else byte by byte
// upwards as movb does.
void copy_field(uint8_t* to, const uint8_t* from, int32_t n) {
  if (n <= 0) return;
  if (to + n <= from || from + n <= to) {
    std::memcpy(to, from, static_cast<size_t>(n));
  } else {
    movb(to, from, n);
  }
}

}  // namespace

void move_fields(db_table* t, void* buf, Move direction) {
  uint8_t* app = static_cast<uint8_t*>(buf);
  if (t->blist != nullptr) {
    for (const blist_entry* e = t->blist; e->length != 0; ++e) {
      if (direction == Move::kToRecord) {
        copy_field(t->rec_buf + e->rec_offset, app + e->app_offset, e->length);
      } else {
        copy_field(app + e->app_offset, t->rec_buf + e->rec_offset, e->length);
      }
    }
    return;
  }
  int32_t n = t->rec_len - t->rec_base;
  if (direction == Move::kToRecord) {
    copy_field(t->rec_buf + t->rec_base, app, n);
  } else {
    copy_field(app, t->rec_buf + t->rec_base, n);
  }
}

int32_t dread(void* buf, int32_t n, db_table* t) {
  if (!check_table(t, kNeedRead)) return -1;
  clrb(t->rec_buf, t->rec_len);
  t->have_current = 0;
  if (!read_record(t, n)) return -1;
  return take_record(buf, n, t);
}

int32_t take_record(void* buf, int32_t n, db_table* t) {
  if (t->rec_buf[0] != kRecActive) {
    set_db_error(kOpRead, kErrNotActive, nullptr, n);
    return -1;
  }
  move_fields(t, buf, Move::kToBuffer);
  t->have_current = 1;
  t->cur_recno = n;
  return n;
}

int32_t dwrite(const void* buf, int32_t n, db_table* t) {
  if (!check_table(t, kNeedWrite)) return -1;
  clrb(t->rec_buf, t->rec_len);
  move_fields(t, const_cast<void*>(buf), Move::kToRecord);
  t->rec_buf[0] = kRecActive;
  t->have_current = 0;
  if (!write_record(t, n)) return -1;
  t->have_current = 1;
  t->cur_recno = n;
  return n;
}
