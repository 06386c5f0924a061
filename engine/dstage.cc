// Staged changes of an index file (dixpriv.h): the writes of one B-tree
// insertion or deletion kept in memory in the algorithm's order, the
// blocks and header words as they were before it, and the issuing (or
// taking back) of those writes; with the helpers that index maintenance
// and the record changes share to run a change on one or every index.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/codec.h"
#include "engine/dixpriv.h"
#include "host/host.h"

// ---------------------------------------------------------------------------
// Staged changes
// ---------------------------------------------------------------------------
namespace {

struct staged_write {
  bool word;      // a header word rather than a block
  int32_t where;  // block number, or header word number
  int32_t value;  // the word's value
};

// A block as first read by the change.
struct before_block {
  int32_t no;
  uint8_t bytes[kBlockSize];
};

// The staged writes and the file's state before the change.  The vectors
// grow as needed and keep their room for the next change.
struct stage_state {
  bool active;
  db_table* t;
  int16_t op;
  // The file's size is asked only when a change needs it: to allocate or
  // free a block, or to check a block number beyond the blocks known to
  // exist (those of the file when it was attached, and those read or
  // written since; an index file never shrinks).  Most changes never ask:
  // every question is a round trip to the server.
  bool size_known;
  int64_t size;          // the file's size with the staged appends, when known
  int64_t file_size;     // the size as asked, when known
  int64_t appended_end;  // the end of the blocks staged so far
  int32_t seen_blocks;   // blocks 0 .. seen_blocks - 1 are known to be in
                         // the file (staged appends aside)
  int32_t disk_blocks;   // blocks present before the change (INT32_MAX unknown)
  std::vector<staged_write> writes;
  std::vector<uint8_t> data;  // kBlockSize bytes per write (used by block writes)
  // Blocks as first read, and the header words as first read.
  std::vector<before_block> before;
  bool word_known[kFreeHeadWord + 1];
  int32_t word_before[kFreeHeadWord + 1];
};

stage_state g_stage;

// Whole blocks in a file of that many bytes.
int32_t blocks_in(int64_t bytes) {
  int64_t n = bytes / kBlockSize;
  return n > INT32_MAX ? INT32_MAX : n < 0 ? 0 : static_cast<int32_t>(n);
}

// Keeps what this change showed of the file's length for the next one.
// at_least: what the change itself wrote (its appends, once committed).
void remember_length(int64_t at_least) {
  file_object* f = g_stage.t->index_file;
  if (f == nullptr) return;
  int64_t seen = static_cast<int64_t>(g_stage.seen_blocks) * kBlockSize;
  if (seen > at_least) at_least = seen;
  if (g_stage.size_known && g_stage.file_size > at_least) at_least = g_stage.file_size;
  if (at_least > f->known_size) f->known_size = at_least;
}

uint8_t* staged_bytes(int i) { return g_stage.data.data() + static_cast<size_t>(i) * kBlockSize; }
uint8_t* before_bytes(int i) { return g_stage.before[static_cast<size_t>(i)].bytes; }

// Makes room in v for `more` further elements (room for 32 times that at
// first, then twice as much each time), so that the appends that follow
// cannot fail; false when memory is short.
template <typename T>
bool make_room(std::vector<T>* v, size_t more) {
  if (v->size() + more <= v->capacity()) return true;
  size_t next = v->capacity() == 0 ? 32 * more : v->capacity() * 2;
  try {
    v->reserve(next);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool room_for_write() {
  return make_room(&g_stage.writes, 1) && make_room(&g_stage.data, kBlockSize);
}

bool room_for_before() { return make_room(&g_stage.before, 1); }

// Appends a write (and its block of bytes; zeros for a header word).
void append_write(const staged_write& w, const uint8_t* bytes) {
  g_stage.writes.push_back(w);
  if (bytes != nullptr) {
    g_stage.data.insert(g_stage.data.end(), bytes, bytes + kBlockSize);
  } else {
    g_stage.data.resize(g_stage.data.size() + kBlockSize);
  }
}

int nwrites() { return static_cast<int>(g_stage.writes.size()); }

// No memory to stage the change: it is refused before anything is written.
void out_of_memory() { set_db_error(g_stage.op, kErrNoMemory, g_stage.t->path, 0); }

int find_before(int32_t n) {
  for (size_t i = 0; i < g_stage.before.size(); ++i) {
    if (g_stage.before[i].no == n) return static_cast<int>(i);
  }
  return -1;
}

// The latest staged write of block n, or -1.
int find_staged_block(int32_t n) {
  for (int i = nwrites() - 1; i >= 0; --i) {
    if (!g_stage.writes[i].word && g_stage.writes[i].where == n) return i;
  }
  return -1;
}

// Reads block n from the file once per change and keeps its bytes as the
// block's state before the change.  0 fault, -1 no memory, 1 done.
int disk_block(int32_t n, uint8_t* buf) {
  int b = find_before(n);
  if (b >= 0) {
    std::memcpy(buf, before_bytes(b), kBlockSize);
    return 1;
  }
  if (!room_for_before()) return -1;
  if (!index_read_block(g_stage.t, buf, n)) return 0;
  if (n >= g_stage.seen_blocks) g_stage.seen_blocks = n + 1;
  g_stage.before.emplace_back();
  g_stage.before.back().no = n;
  std::memcpy(g_stage.before.back().bytes, buf, kBlockSize);
  return 1;
}

bool write_word_now(db_table* t, int32_t word, int32_t value) {
  uint8_t w[4];
  put32(w, value);
  return rom_write(t->index_fd, w, sizeof w, static_cast<int64_t>(word) * 4) ==
         static_cast<long>(sizeof w);
}

// Puts back, in reverse order, what writes 0..last changed.
void undo_written(int last) {
  db_table* t = g_stage.t;
  for (int i = last; i >= 0; --i) {
    const staged_write& w = g_stage.writes[i];
    bool again = false;
    for (int j = 0; j < i && !again; ++j) {
      again = g_stage.writes[j].word == w.word && g_stage.writes[j].where == w.where;
    }
    if (again) continue;  // its earliest write puts back the old state
    if (w.word) {
      if (g_stage.word_known[w.where]) write_word_now(t, w.where, g_stage.word_before[w.where]);
    } else if (w.where < g_stage.disk_blocks) {
      int b = find_before(w.where);
      if (b >= 0) index_write_block(t, before_bytes(b), w.where);
    }
    // A block appended by the change lies past the old end of the file and
    // belongs to no tree; it is left as written.
  }
}

}  // namespace

bool stage_active() { return g_stage.active; }

void stage_fault(int32_t n) { index_block_fault(g_stage.t, g_stage.op, n); }

bool stage_begin(db_table* t, int16_t op) {
  g_stage.active = true;
  g_stage.t = t;
  g_stage.op = op;
  g_stage.writes.clear();
  g_stage.data.clear();
  g_stage.before.clear();
  std::memset(g_stage.word_known, 0, sizeof g_stage.word_known);
  g_stage.size_known = false;
  g_stage.size = 0;
  g_stage.file_size = 0;
  g_stage.appended_end = 0;
  g_stage.seen_blocks = blocks_in(t->index_file != nullptr ? t->index_file->known_size : 0);
  g_stage.disk_blocks = INT32_MAX;
  return true;
}

// Asks the file's size, once per change: false with the fault recorded when
// it cannot be had.
static bool stage_learn_size() {
  if (g_stage.size_known) return true;
  int64_t size = change_size(g_stage.t->index_fd, host::current_host().size(g_stage.t->index_fd));
  if (size < 0) {
    stage_fault(0);
    return false;
  }
  int64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  g_stage.disk_blocks = blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
  g_stage.file_size = size;
  g_stage.size = size > g_stage.appended_end ? size : g_stage.appended_end;
  g_stage.size_known = true;
  return true;
}

bool stage_append_offset(int64_t* size) {
  // disk_blocks must be known before the new block is staged; a size just
  // learnt for it is the size now.
  bool learnt_before = g_stage.size_known;
  if (!stage_learn_size()) return false;
  *size = g_stage.size;
  if (learnt_before) {
    db_table* t = g_stage.t;
    int64_t now = change_size(t->index_fd, host::current_host().size(t->index_fd));
    if (now < 0) {
      stage_fault(0);
      return false;
    }
    *size = now < g_stage.size ? g_stage.size : now;
  }
  return true;
}

void stage_set_op(int16_t op) { g_stage.op = op; }

void stage_discard() {
  if (g_stage.active && g_stage.t != nullptr) remember_length(0);
  g_stage.active = false;
  g_stage.writes.clear();
  g_stage.data.clear();
  g_stage.before.clear();
}

bool stage_commit() {
  db_table* t = g_stage.t;
  bool ok = true;
  for (int i = 0; i < nwrites() && ok; ++i) {
    const staged_write& w = g_stage.writes[i];
    bool done = w.word ? write_word_now(t, w.where, w.value)
                       : index_write_block(t, staged_bytes(i), w.where) == 1;
    if (!done) {
      undo_written(i);
      stage_fault(w.word ? 0 : w.where);
      ok = false;
    }
  }
  if (ok) remember_length(g_stage.appended_end);
  stage_discard();
  return ok;
}

// The number of blocks the file has, staged appends included, once the
// change has learnt the file's size; INT32_MAX before (a block past the end
// is then found out when it is read).
static int32_t stage_end_blocks() {
  if (!g_stage.size_known) return INT32_MAX;
  int64_t blocks = (g_stage.size + kBlockSize - 1) / kBlockSize;
  return blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
}

bool stage_block_in_file(int32_t n) {
  if (n >= 0 && (n < g_stage.seen_blocks || n < blocks_in(g_stage.appended_end))) return true;
  return stage_learn_size() && n >= 0 && n < stage_end_blocks();
}

bool stage_read_block(int32_t n, uint8_t* buf) {
  // Before the size is known, a block past the end is found out by its read.
  if (n < 0 || n >= stage_end_blocks()) {
    stage_fault(n);
    return false;
  }
  int s = find_staged_block(n);
  if (s >= 0) {
    std::memcpy(buf, staged_bytes(s), kBlockSize);
    return true;
  }
  int got = n < g_stage.disk_blocks ? disk_block(n, buf) : 0;
  if (got < 0) {
    out_of_memory();
    return false;
  }
  if (got == 0) {
    stage_fault(n);
    return false;
  }
  return true;
}

bool stage_read_node(int32_t n, uint8_t* buf, bool allow_empty) {
  if (n < kFirstNode) {
    stage_fault(n);
    return false;
  }
  if (!stage_read_block(n, buf)) return false;
  db_table* t = g_stage.t;
  int16_t count = block_count(buf);
  if (count < (allow_empty ? 0 : 1) || count > t->max_entries) {
    stage_fault(n);
    return false;
  }
  bool leaf = block_child(buf, 0) == 0;
  for (int i = 0; i <= count; ++i) {
    int32_t c = block_child(buf, i);
    bool ok = leaf ? c == 0 : c >= kFirstNode && stage_block_in_file(c);
    if (!ok) {
      stage_fault(n);
      return false;
    }
  }
  return true;
}

bool stage_write_block(int32_t n, const uint8_t* buf) {
  if (n < kFirstNode) {
    stage_fault(n);
    return false;
  }
  // Keep the block's old bytes, so that a failed write can be taken back.
  if (n < g_stage.disk_blocks && find_before(n) < 0 && find_staged_block(n) < 0) {
    uint8_t old[kBlockSize];
    int got = disk_block(n, old);
    if (got <= 0) {
      if (got < 0) {
        out_of_memory();
      } else {
        stage_fault(n);
      }
      return false;
    }
  }
  if (!room_for_write()) {
    out_of_memory();
    return false;
  }
  append_write(staged_write{false, n, 0}, buf);
  int64_t end = (static_cast<int64_t>(n) + 1) * kBlockSize;
  if (end > g_stage.appended_end) g_stage.appended_end = end;
  if (g_stage.size_known && end > g_stage.size) g_stage.size = end;
  return true;
}

bool stage_read_word(int32_t* value) {
  db_table* t = g_stage.t;
  int16_t w = t->cur_index;
  *value = 0;
  if (w < 0 || w > kFreeHeadWord) {
    stage_fault(0);
    return false;
  }
  for (int i = nwrites() - 1; i >= 0; --i) {
    if (g_stage.writes[i].word && g_stage.writes[i].where == w) {
      *value = g_stage.writes[i].value;
      return true;
    }
  }
  if (g_stage.word_known[w]) {
    *value = g_stage.word_before[w];
    return true;
  }
  if (!index_read_root_word(t, value)) {
    stage_fault(0);
    return false;
  }
  g_stage.word_known[w] = true;
  g_stage.word_before[w] = *value;
  return true;
}

bool stage_write_word(int32_t value) {
  db_table* t = g_stage.t;
  int16_t w = t->cur_index;
  if (w < 0 || w > kFreeHeadWord) {
    stage_fault(0);
    return false;
  }
  if (!g_stage.word_known[w]) {
    int32_t old;
    if (!stage_read_word(&old)) return false;
  }
  if (!room_for_write()) {
    out_of_memory();
    return false;
  }
  append_write(staged_write{true, w, value}, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Selection, error state, entries
// ---------------------------------------------------------------------------
index_selection save_selection(const db_table* t) {
  return index_selection{t->cur_index, t->entry_len, t->max_entries, t->cur_parts};
}

void restore_selection(db_table* t, const index_selection& s) {
  t->cur_index = s.cur_index;
  t->entry_len = s.entry_len;
  t->max_entries = s.max_entries;
  t->cur_parts = s.cur_parts;
}

db_error save_error() { return db_error_state(); }

void restore_error(const db_error& e) {
  if (e.pending) {
    set_db_error(e.operation, e.code, e.name, e.detail);
  } else {
    derror();
  }
}

bool record_entry(db_table* t, int16_t i, uint8_t* entry, int16_t op) {
  select_index(t, i);
  // A key that leaves room for fewer than two entries per block (longer
  // than 245 bytes) cannot be kept in a B-tree.
  if (t->max_entries < 2 || t->entry_len > kSearchEntrySize) {
    set_db_error(op, kErrKeyChangeFailed, t->path, i);
    return false;
  }
  std::memset(entry, 0, kSearchEntrySize);
  put32(entry, t->cur_recno);
  build_key(t, i, entry + 4, true);
  return true;
}

bool stage_read_level(int32_t b, int depth, uint8_t* buf) {
  if (depth > kMaxDepth) {
    stage_fault(b);
    return false;
  }
  return stage_read_node(b, buf, false);
}

bool stage_lock_child(db_table* t, int32_t c, int lo, int hi) {
  index_lock_block(t, c);
  if (!stage_read_node(c, scratch_block, false)) {
    index_unlock_block(t, c);
    return false;
  }
  const int n = block_count(scratch_block);
  if (n >= lo && n <= hi) release_deferred(t);
  defer_unlock(c);
  return true;
}

int staged_tree_step(db_table* t, const uint8_t* entry, int16_t index, int16_t op, tree_step step,
                     Outcome refused) {
  select_index(t, index);
  if (t->max_entries < 2 || t->entry_len > kSearchEntrySize) {
    set_db_error(op, kErrKeyChangeFailed, t->path, index);
    return 0;
  }
  stage_set_op(op);
  Outcome r = step(t, entry);
  if (r == refused) set_db_error(op, kErrKeyChangeFailed, t->path, index);
  return r == Outcome::kDone ? 1 : 0;
}

// One key change on its own (staged and committed here), or as a part of a
// change already being staged.
int change_key(db_table* t, const uint8_t* entry, int16_t index, int16_t op, staged_key_change fn) {
  if (stage_active()) return fn(t, entry, index);
  if (!stage_begin(t, op)) return 0;
  if (!fn(t, entry, index)) {
    stage_discard();
    return 0;
  }
  return stage_commit() ? 1 : 0;
}

// The record's entry in every index, as one change: when one index refuses
// its entry, nothing is written to any of them.
int change_keys(db_table* t, int16_t op, staged_key_change fn) {
  if (!has_index_file(t)) return 1;
  index_selection sel = save_selection(t);
  uint8_t entry[kSearchEntrySize];
  bool ok = stage_begin(t, op);
  for (int16_t i = first_btree_index(t); ok && i <= t->nkeys; ++i) {
    ok = record_entry(t, i, entry, op) && fn(t, entry, i);
  }
  if (ok) {
    ok = stage_commit();
  } else {
    stage_discard();
  }
  restore_selection(t, sel);
  return ok ? 1 : 0;
}
