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
#include "engine/state.h"
#include "host/host.h"

// ---------------------------------------------------------------------------
// Staged changes
// ---------------------------------------------------------------------------
namespace {

// The staged change (engine_state::stage, state.h).
stage_state& stage() { return engine().stage; }

// Whole blocks in a file of that many bytes.
int32_t blocks_in(int64_t bytes) {
  int64_t n = bytes / kBlockSize;
  return n > INT32_MAX ? INT32_MAX : n < 0 ? 0 : static_cast<int32_t>(n);
}

// Keeps what this change showed of the file's length for the next one.
// at_least: what the change itself wrote (its appends, once committed).
void remember_length(int64_t at_least) {
  file_object* f = stage().t->index_file;
  if (f == nullptr) return;
  int64_t seen = static_cast<int64_t>(stage().seen_blocks) * kBlockSize;
  if (seen > at_least) at_least = seen;
  if (stage().size_known && stage().file_size > at_least) at_least = stage().file_size;
  if (at_least > f->known_size) f->known_size = at_least;
}

uint8_t* staged_bytes(int i) { return stage().data.data() + static_cast<size_t>(i) * kBlockSize; }
uint8_t* before_bytes(int i) { return stage().before[static_cast<size_t>(i)].bytes; }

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
  return make_room(&stage().writes, 1) && make_room(&stage().data, kBlockSize);
}

bool room_for_before() { return make_room(&stage().before, 1); }

// Appends a write (and its block of bytes; zeros for a header word).
void append_write(const staged_write& w, const uint8_t* bytes) {
  stage().writes.push_back(w);
  if (bytes != nullptr) {
    stage().data.insert(stage().data.end(), bytes, bytes + kBlockSize);
  } else {
    stage().data.resize(stage().data.size() + kBlockSize);
  }
}

int nwrites() { return static_cast<int>(stage().writes.size()); }

// No memory to stage the change: it is refused before anything is written.
void out_of_memory() { set_db_error(stage().op, kErrNoMemory, stage().t->path, 0); }

int find_before(int32_t n) {
  for (size_t i = 0; i < stage().before.size(); ++i) {
    if (stage().before[i].no == n) return static_cast<int>(i);
  }
  return -1;
}

// The latest staged write of block n, or -1.
int find_staged_block(int32_t n) {
  for (int i = nwrites() - 1; i >= 0; --i) {
    if (!stage().writes[i].word && stage().writes[i].where == n) return i;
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
  if (!index_read_block(stage().t, buf, n)) return 0;
  if (n >= stage().seen_blocks) stage().seen_blocks = n + 1;
  stage().before.emplace_back();
  stage().before.back().no = n;
  std::memcpy(stage().before.back().bytes, buf, kBlockSize);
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
  db_table* t = stage().t;
  for (int i = last; i >= 0; --i) {
    const staged_write& w = stage().writes[i];
    bool again = false;
    for (int j = 0; j < i && !again; ++j) {
      again = stage().writes[j].word == w.word && stage().writes[j].where == w.where;
    }
    if (again) continue;  // its earliest write puts back the old state
    if (w.word) {
      if (stage().word_known[w.where]) write_word_now(t, w.where, stage().word_before[w.where]);
    } else if (w.where < stage().disk_blocks) {
      int b = find_before(w.where);
      if (b >= 0) index_write_block(t, before_bytes(b), w.where);
    }
    // A block appended by the change lies past the old end of the file and
    // belongs to no tree; it is left as written.
  }
}

}  // namespace

bool stage_active() { return stage().active; }

void stage_fault(int32_t n) { index_block_fault(stage().t, stage().op, n); }

bool stage_begin(db_table* t, int16_t op) {
  stage().active = true;
  stage().t = t;
  stage().op = op;
  stage().writes.clear();
  stage().data.clear();
  stage().before.clear();
  std::memset(stage().word_known, 0, sizeof stage().word_known);
  stage().size_known = false;
  stage().size = 0;
  stage().file_size = 0;
  stage().appended_end = 0;
  stage().seen_blocks = blocks_in(t->index_file != nullptr ? t->index_file->known_size : 0);
  stage().disk_blocks = INT32_MAX;
  return true;
}

// Asks the file's size, once per change: false with the fault recorded when
// it cannot be had.
static bool stage_learn_size() {
  if (stage().size_known) return true;
  int64_t size = change_size(stage().t->index_fd, host::current_host().size(stage().t->index_fd));
  if (size < 0) {
    stage_fault(0);
    return false;
  }
  int64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  stage().disk_blocks = blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
  stage().file_size = size;
  stage().size = size > stage().appended_end ? size : stage().appended_end;
  stage().size_known = true;
  return true;
}

bool stage_append_offset(int64_t* size) {
  // disk_blocks must be known before the new block is staged; a size just
  // learnt for it is the size now.
  bool learnt_before = stage().size_known;
  if (!stage_learn_size()) return false;
  *size = stage().size;
  if (learnt_before) {
    db_table* t = stage().t;
    int64_t now = change_size(t->index_fd, host::current_host().size(t->index_fd));
    if (now < 0) {
      stage_fault(0);
      return false;
    }
    *size = now < stage().size ? stage().size : now;
  }
  return true;
}

void stage_set_op(int16_t op) { stage().op = op; }

void stage_discard() {
  if (stage().active && stage().t != nullptr) remember_length(0);
  stage().active = false;
  stage().writes.clear();
  stage().data.clear();
  stage().before.clear();
}

bool stage_commit() {
  db_table* t = stage().t;
  bool ok = true;
  for (int i = 0; i < nwrites() && ok; ++i) {
    const staged_write& w = stage().writes[i];
    bool done = w.word ? write_word_now(t, w.where, w.value)
                       : index_write_block(t, staged_bytes(i), w.where) == 1;
    if (!done) {
      undo_written(i);
      stage_fault(w.word ? 0 : w.where);
      ok = false;
    }
  }
  if (ok) remember_length(stage().appended_end);
  stage_discard();
  return ok;
}

// The number of blocks the file has, staged appends included, once the
// change has learnt the file's size; INT32_MAX before (a block past the end
// is then found out when it is read).
static int32_t stage_end_blocks() {
  if (!stage().size_known) return INT32_MAX;
  int64_t blocks = (stage().size + kBlockSize - 1) / kBlockSize;
  return blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
}

bool stage_block_in_file(int32_t n) {
  if (n >= 0 && (n < stage().seen_blocks || n < blocks_in(stage().appended_end))) return true;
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
  int got = n < stage().disk_blocks ? disk_block(n, buf) : 0;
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
  db_table* t = stage().t;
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
  if (n < stage().disk_blocks && find_before(n) < 0 && find_staged_block(n) < 0) {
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
  if (end > stage().appended_end) stage().appended_end = end;
  if (stage().size_known && end > stage().size) stage().size = end;
  return true;
}

bool stage_read_word(int32_t* value) {
  db_table* t = stage().t;
  int16_t w = t->cur_index;
  *value = 0;
  if (w < 0 || w > kFreeHeadWord) {
    stage_fault(0);
    return false;
  }
  for (int i = nwrites() - 1; i >= 0; --i) {
    if (stage().writes[i].word && stage().writes[i].where == w) {
      *value = stage().writes[i].value;
      return true;
    }
  }
  if (stage().word_known[w]) {
    *value = stage().word_before[w];
    return true;
  }
  if (!index_read_root_word(t, value)) {
    stage_fault(0);
    return false;
  }
  stage().word_known[w] = true;
  stage().word_before[w] = *value;
  return true;
}

bool stage_write_word(int32_t value) {
  db_table* t = stage().t;
  int16_t w = t->cur_index;
  if (w < 0 || w > kFreeHeadWord) {
    stage_fault(0);
    return false;
  }
  if (!stage().word_known[w]) {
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

bool stage_lock_root(db_table* t, int32_t* root) {
  index_lock_root(t);
  if (stage_read_word(root)) return true;
  index_unlock_root(t);
  return false;
}

bool stage_lock_child(db_table* t, int32_t c, int lo, int hi) {
  index_lock_block(t, c);
  if (!stage_read_node(c, engine().scratch_block, false)) {
    index_unlock_block(t, c);
    return false;
  }
  const int n = block_count(engine().scratch_block);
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
