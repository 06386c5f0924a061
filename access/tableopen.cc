// Opening a table for the dispatcher's open and reopen commands: the claim
// in the shared lock file, the field-list file NAME.TAL, the engine open,
// the positioning, and the field list installed as the engine's buffer
// list.
//
// A field-list file is a run of field names, each ended by one NUL byte; an
// empty name (a NUL directly after another) ends the list.  Only the first
// 511 bytes of the file are read and at most 99 names are taken.  The order
// of the names is the order of the fields in the application buffer.
#include <algorithm>
#include <cstring>
#include <string>

#include "access/access.h"
#include "host/host.h"

namespace {

constexpr int kFieldListRead = 511;
constexpr int kMaxNames = 99;

// dir (when not empty), name and suffix: a path of any length.
std::string build_path(const table_handle* h, const char* suffix) {
  std::string out = h->dir != nullptr ? h->dir : "";
  out += h->name != nullptr ? h->name : "";
  out += suffix;
  return out;
}

// Gives up an open that cannot go on: no table, no claim.
void abandon_open(table_handle* h) {
  h->is_open = 0;
  release_table_slot(h);
  h->lock_slot = nullptr;
}

}  // namespace

int split_name_list(const char** pointers, int most, const uint8_t* buf, int n) {
  for (int i = 0; i <= most; ++i) pointers[i] = nullptr;
  int count = 0;
  int start = 0;
  // A name counts only when its NUL lies within the n bytes read; a list
  // cut off by the end of the bytes read keeps the names that ended.
  for (int i = 0; i < n && count < most; ++i) {
    if (buf[i] != 0) continue;
    if (i == start) break;  // an empty name ends the list
    pointers[count++] = reinterpret_cast<const char*>(buf + start);
    start = i + 1;
  }
  return count;
}

int read_field_list(uint8_t* buf1024, table_handle* h, int* error) {
  std::string path = build_path(h, ".TAL");
  host::Host& os = host::current_host();
  int fd = os.open(path.c_str(), host::Access::kReadOnly);
  if (fd < 0) return -1;
  long n = os.read_at(fd, buf1024, kFieldListRead, 0);
  int read_error = os.last_error();
  os.close(fd);
  if (n < 0) {
    if (error != nullptr) *error = read_error;
    return -2;
  }
  return static_cast<int>(n);
}

int32_t application_size(const db_table* t) {
  if (t == nullptr) return -1;
  if (db_table_blist(t) == nullptr) return db_table_rec_len(t) > db_table_rec_base(t) ? db_table_rec_len(t) - db_table_rec_base(t) : 0;
  int32_t end = 0;
  for (const blist_entry* e = db_table_blist(t); e->length != 0; ++e) {
    end = std::max(end, static_cast<int32_t>(e->app_offset) + e->length);
  }
  return end;
}

void apply_field_list(uint8_t* buf, table_handle* h, int n) {
  const char* names[kMaxNames + 1];
  if (split_name_list(names, kMaxNames, buf, n) > 0) dblist(names, h->table);
}

int32_t open_engine_table(char command, table_handle* h, int16_t exclusive) {
  if (command == 'o') {
    int16_t refused = claim_table_slot(h, exclusive);
    h->lock_slot = current_lock_file();
    if (refused != 0) {
      h->is_open = 0;
      return -2;
    }
  }

  std::string path = build_path(h, "");
  std::string list_path = build_path(h, ".TAL");

  uint8_t list[1024];
  std::memset(list, 0, sizeof list);
  int list_error = 0;
  int n = read_field_list(list, h, &list_error);
  if (n == -2) {
    // A list that exists but cannot be read leaves the layout of the
    // application buffer unknown: the open cannot go on.
    set_db_error(kOpOpen, kErrOpen, list_path.c_str(), list_error);
    abandon_open(h);
    return -1;
  }

  h->table = dopen(path.c_str(), h->mode);
  if (h->table == nullptr) {
    abandon_open(h);
    return -1;
  }
  if (!finish_interrupted_change(h)) {
    dclose(h->table);
    h->table = nullptr;
    abandon_open(h);
    return -1;
  }

  int32_t result = -1;
  bool placed = false;
  if (command == 'y' && h->recno > 0) {
    int32_t r = dsetpos(h->recno, h->index_no, h->table);
    if (r >= 0) {
      result = r;
      placed = true;
    }
  }
  if (!placed) result = static_cast<int32_t>(static_cast<int16_t>(dseti(h->index_no, h->table)));

  if (result == -1 && command == 'o') {
    // The open reports failure: close the table again and give the claim
    // back, so that nothing of the failed open stays behind.  The error of
    // the positioning stays pending for the caller.
    dclose(h->table);
    h->table = nullptr;
    abandon_open(h);
    return -1;
  }

  if (n > 0) apply_field_list(list, h, n);
  h->is_open = 1;
  return result;
}
