// The registry of open table descriptors and the check every public
// operation makes on the descriptor it is given.
#include <new>

#include "engine/internal.h"
#include "engine/state.h"

namespace {

bool registered(const db_table* t) {
  for (db_table* p = engine().tables.head; p != nullptr; p = p->next) {
    if (p == t) return true;
  }
  return false;
}

bool log_id_in_use(int16_t id) {
  for (db_table* p = engine().tables.head; p != nullptr; p = p->next) {
    if (p->log_id == id) return true;
  }
  return false;
}

// A 16-bit number that no other open descriptor carries, so that log
// readers can tell the entries of tables open at the same time apart.
int16_t next_log_id() {
  int16_t& last = engine().tables.last_log_id;
  for (;;) {
    last = static_cast<int16_t>(last == 32767 ? 1 : last + 1);
    if (!log_id_in_use(last)) return last;
  }
}

}  // namespace

db_table* alloc_table() {
  // Value-initialised: every field zero, every buffer empty.
  db_table* t = new (std::nothrow) db_table{};
  if (t == nullptr) {
    set_db_error(kOpOpen, kErrNoMemoryTable, nullptr, 0);
    return nullptr;
  }
  t->log_id = next_log_id();
  t->next = engine().tables.head;
  engine().tables.head = t;
  return t;
}

int free_table(db_table* t) {
  db_table** link = &engine().tables.head;
  while (*link != nullptr && *link != t) link = &(*link)->next;
  if (t == nullptr || *link == nullptr) return -1;
  *link = t->next;
  if (t->dict != nullptr) dtclose(t->dict);
  delete t;  // the buffers go with their storage members
  return 0;
}

int check_table(db_table* t, int needs) {
  if (t == nullptr || !registered(t)) {
    set_db_error(kOpCheck, kErrNotOpen, nullptr, 0);
    return 0;
  }
  int32_t saved = t->cur_recno;
  t->cur_recno = -1;
  if ((needs & kNeedRead) != 0 && (t->mode_flags & (kModeRead | kModeUpdate)) == 0) {
    set_db_error(kOpCheck, kErrNoRead, t->path, 0);
    return 0;
  }
  if ((needs & kNeedWrite) != 0 &&
      (t->mode_flags & (kModeWrite | kModeUpdate | kModeAppend)) == 0) {
    set_db_error(kOpCheck, kErrNoWrite, t->path, 0);
    return 0;
  }
  if ((needs & kNeedIndex) != 0 && !has_index_file(t)) {
    set_db_error(kOpCheck, kErrNoIndexFile, t->path, 0);
    return 0;
  }
  t->data_fd = file_object_fd(t->data_file);
  if (t->data_fd < 0) {
    set_db_error(kOpCheck, kErrNotOpen, nullptr, 0);
    return 0;
  }
  if (t->index_file != nullptr) {
    t->index_fd = file_object_fd(t->index_file);
    if (t->index_fd < 0) {
      set_db_error(kOpCheck, kErrNotOpen, nullptr, 0);
      return 0;
    }
  }
  t->cur_recno = saved;
  return 1;
}

int check_position(db_table* t) {
  if (t->cur_recno >= 0) return 1;
  set_db_error(kOpCheck, kErrNoPosition, nullptr, 0);
  t->cur_recno = -1;
  return 0;
}
