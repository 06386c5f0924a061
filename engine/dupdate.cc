// Rewriting the current record from the application buffer.  Fields the
// buffer list does not cover keep their stored values; key 0 (the primary
// key, or the hash key) never changes by update; the entries of the other
// indexes whose keys change are moved.
//
// The indexes always match the record as stored: when the record cannot be
// written after the entries were moved, they are moved back before the
// failure is reported.
#include <cstring>

#include "engine/dixpriv.h"

namespace {

// Whether the key of index i is the same in two record images: the bytes of
// its parts (as build_key takes them; bytes outside the record count as
// equal, since build_key gives zeros for them in both).
bool same_key(const db_table* t, int16_t i, const uint8_t* a, const uint8_t* b) {
  if (t->key_parts == nullptr || i < 0 || i > t->nkeys) return true;
  const key_part* parts = t->key_parts[i];
  for (int p = 0; p < kMaxKeyParts && parts[p].length > 0; ++p) {
    int32_t lo = static_cast<int32_t>(t->rec_base) + parts[p].offset;
    int32_t hi = lo + parts[p].length;
    if (lo < 0) lo = 0;
    if (hi > t->rec_len) hi = t->rec_len;
    if (lo < hi && std::memcmp(a + lo, b + lo, static_cast<size_t>(hi - lo)) != 0) return false;
  }
  return true;
}

// The record could not be written after its entries were moved: the
// stored record is written back if a failed write changed part of it, and the
// entries return to the stored keys.  The failure's error stands.
void move_back(db_table* t, int32_t r) {
  db_error err = save_error();
  const size_t len = static_cast<size_t>(t->rec_len);
  if (read_record(t, r) && std::memcmp(t->rec_buf, stored_image, len) != 0) {
    std::memcpy(t->rec_buf, stored_image, len);
    write_record(t, r);
  }
  move_entries(t, updated_image, stored_image);
  restore_error(err);
}

}  // namespace

int32_t update_record(const void* buf, db_table* t) {
  if (!check_table(t, kNeedWrite)) return -1;
  int32_t r = t->cur_recno;
  if (t->have_current == 0) {
    set_db_error(kOpUpdate, kErrNoCurrent, nullptr, 0);
    return -1;
  }
  if (!read_record(t, r)) return -1;
  if (t->rec_buf[0] != kRecActive) {
    set_db_error(kOpUpdate, kErrNotActive, nullptr, 0);
    return -1;
  }
  if (!log_before_image(t, kOpUpdate)) return -1;
  const size_t len = static_cast<size_t>(t->rec_len);
  std::memcpy(stored_image, t->rec_buf, len);
  void* app = const_cast<void*>(buf);
  move_fields(t, app, Move::kToRecord);
  if (!same_key(t, 0, stored_image, t->rec_buf)) {
    set_db_error(kOpUpdate, kErrKeyChange, nullptr, 0);
    return -1;
  }
  std::memcpy(updated_image, t->rec_buf, len);
  if (!log_after_image(t, kOpUpdate)) return -1;
  // All or nothing: a failure has put back what it changed.
  if (!update_keys(t, buf)) return -1;
  if (!read_record(t, r)) {
    move_back(t, r);
    return -1;
  }
  move_fields(t, app, Move::kToRecord);
  if (!write_record(t, r)) {
    move_back(t, r);
    return -1;
  }
  return r;
}

int32_t dupdate(const void* buf, db_table* t) {
  return run_change(t, [&] { return update_record(buf, t); });
}
