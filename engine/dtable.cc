// The registry of open table descriptors and the check every public
// operation makes on the descriptor it is given.
#include "engine/internal.h"
#include "engine/state.h"

namespace {

bool registered(const db_table* t) {
  for (const db_table* p = engine().tables.head.get(); p != nullptr; p = p->next.get()) {
    if (p == t) return true;
  }
  return false;
}

bool log_id_in_use(int16_t id) {
  for (const db_table* p = engine().tables.head.get(); p != nullptr; p = p->next.get()) {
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
  std::unique_ptr<db_table> made = zeroed_object<db_table>();
  if (made == nullptr) {
    set_db_error(kOpOpen, kErrNoMemoryTable, nullptr, 0);
    return nullptr;
  }
  db_table* t = made.get();
  t->log_id = next_log_id();
  t->next = std::move(engine().tables.head);
  engine().tables.head = std::move(made);
  return t;
}

int free_table(db_table* t) {
  std::unique_ptr<db_table>* link = &engine().tables.head;
  while (*link != nullptr && link->get() != t) link = &(*link)->next;
  if (t == nullptr || *link == nullptr) return -1;
  // Unlinked and released, with the dictionary and the buffers it owns.
  *link = std::move(t->next);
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
