// Index maintenance, insertion half: entering a record's entries into the
// B-tree indexes of its table, with passing of an entry to a sibling before
// a block splits, splitting around the middle entry, a new root when the
// root splits, and the free-block list of the index file.  The deletion
// half is dixdel.cc.
//
// The index file is shared with other programs that read and write it
// block by block, so every block written here holds exactly the bytes the
// algorithms below put there, written in their order: slots beyond a
// block's count keep whatever they last held, new blocks start as 512 zero
// bytes, and released blocks go to the free list, last in first out.
//
// No value read from the file is trusted.  A node's count must lie in 1..M,
// its children must be block numbers of the file past the two header
// blocks, and a descent ends within kMaxDepth levels; a block that breaks
// a rule, or cannot be read or written in full, stops the change with
// kErrIndexBlock.  Changes are staged (dixpriv.h) so that a change that
// meets damage writes nothing at all.
#include <cstdlib>
#include <cstring>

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

// The staged writes and the file's state before the change.  The arrays
// grow as needed and are kept for the next change.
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
  int nwrites;
  int cap_writes;
  staged_write* writes;
  uint8_t* data;  // kBlockSize bytes per write (used by block writes)
  // Blocks as first read, and the header words as first read.
  int nbefore;
  int cap_before;
  int32_t* before_no;
  uint8_t* before;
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

uint8_t* staged_bytes(int i) { return g_stage.data + static_cast<size_t>(i) * kBlockSize; }
uint8_t* before_bytes(int i) { return g_stage.before + static_cast<size_t>(i) * kBlockSize; }

// Grows an array of n elements of size `each` to hold one more; false when
// memory is short.
bool grow(void** p, int* cap, int n, size_t each) {
  if (n < *cap) return true;
  int next = *cap == 0 ? 32 : *cap * 2;
  void* q = std::realloc(*p, static_cast<size_t>(next) * each);
  if (q == nullptr) return false;
  *p = q;
  *cap = next;
  return true;
}

bool room_for_write() {
  int cap = g_stage.cap_writes;
  if (!grow(reinterpret_cast<void**>(&g_stage.writes), &cap, g_stage.nwrites,
            sizeof(staged_write))) {
    return false;
  }
  int cap2 = g_stage.cap_writes;
  if (!grow(reinterpret_cast<void**>(&g_stage.data), &cap2, g_stage.nwrites, kBlockSize)) {
    return false;
  }
  g_stage.cap_writes = cap < cap2 ? cap : cap2;
  return true;
}

bool room_for_before() {
  int cap = g_stage.cap_before;
  if (!grow(reinterpret_cast<void**>(&g_stage.before_no), &cap, g_stage.nbefore,
            sizeof(int32_t))) {
    return false;
  }
  int cap2 = g_stage.cap_before;
  if (!grow(reinterpret_cast<void**>(&g_stage.before), &cap2, g_stage.nbefore, kBlockSize)) {
    return false;
  }
  g_stage.cap_before = cap < cap2 ? cap : cap2;
  return true;
}

// No memory to stage the change: it is refused before anything is written.
void out_of_memory() { set_db_error(g_stage.op, kErrNoMemory, g_stage.t->path, 0); }

int find_before(int32_t n) {
  for (int i = 0; i < g_stage.nbefore; ++i) {
    if (g_stage.before_no[i] == n) return i;
  }
  return -1;
}

// The latest staged write of block n, or -1.
int find_staged_block(int32_t n) {
  for (int i = g_stage.nwrites - 1; i >= 0; --i) {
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
  b = g_stage.nbefore++;
  g_stage.before_no[b] = n;
  std::memcpy(before_bytes(b), buf, kBlockSize);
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
  g_stage.nwrites = 0;
  g_stage.nbefore = 0;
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

void stage_set_op(int16_t op) { g_stage.op = op; }

void stage_discard() {
  if (g_stage.active && g_stage.t != nullptr) remember_length(0);
  g_stage.active = false;
  g_stage.nwrites = 0;
  g_stage.nbefore = 0;
}

bool stage_commit() {
  db_table* t = g_stage.t;
  bool ok = true;
  for (int i = 0; i < g_stage.nwrites && ok; ++i) {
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
  int i = g_stage.nwrites++;
  g_stage.writes[i] = staged_write{false, n, 0};
  std::memcpy(staged_bytes(i), buf, kBlockSize);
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
  for (int i = g_stage.nwrites - 1; i >= 0; --i) {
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
  int i = g_stage.nwrites++;
  g_stage.writes[i] = staged_write{true, w, value};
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

int record_entry(db_table* t, int16_t i, uint8_t* entry, int16_t op) {
  select_index(t, i);
  // A key that leaves room for fewer than two entries per block (longer
  // than 245 bytes) cannot be kept in a B-tree.
  if (t->max_entries < 2 || t->entry_len > kSearchEntrySize) {
    set_db_error(op, kErrKeyChangeFailed, t->path, i);
    return 0;
  }
  std::memset(entry, 0, kSearchEntrySize);
  put32(entry, t->cur_recno);
  build_key(t, i, entry + 4, true);
  return 1;
}

// ---------------------------------------------------------------------------
// Free-block list
// ---------------------------------------------------------------------------
namespace {

// Staged allocation: the new block's number, or -1 with the fault recorded.
int32_t alloc_staged(db_table* t) {
  int16_t saved = t->cur_index;
  t->cur_index = kFreeHeadWord;
  index_lock_root(t);
  int32_t head = 0;
  bool ok = stage_read_word(&head);
  if (ok && head > 0) {
    // Only a block of the file marked free (count -1) is taken from the
    // list; any other head leaves the list unused and the file grows.
    uint8_t b[kBlockSize];
    if (head < kFirstNode || !stage_block_in_file(head)) {
      head = 0;
    } else if (!stage_read_block(head, b)) {
      ok = false;
    } else if (block_count(b) == -1) {
      ok = stage_write_word(block_child(b, 0));
    } else {
      head = 0;
    }
  }
  index_unlock_root(t);
  t->cur_index = saved;
  if (!ok) return -1;

  static const uint8_t zero[kBlockSize] = {};
  if (head > 0) return stage_write_block(head, zero) ? head : -1;

  // The file's size now, or the end of the blocks this change appended.
  // disk_blocks must be known before the new block is staged; a size just
  // learnt for it is the size now.
  bool learnt_before = g_stage.size_known;
  if (!stage_learn_size()) return -1;
  int64_t size = g_stage.size;
  if (learnt_before) {
    size = change_size(t->index_fd, host::current_host().size(t->index_fd));
    if (size < 0) {
      stage_fault(0);
      return -1;
    }
    if (size < g_stage.size) size = g_stage.size;
  }
  // The end-of-file lock around the append; granted at once (dlock.cc).
  region_lock(t, 1, size, 0);
  int64_t n = (size + kBlockSize - 1) / kBlockSize;
  bool written = n < INT32_MAX && stage_write_block(static_cast<int32_t>(n), zero);
  region_lock(t, 0, size, 0);
  if (!written) {
    stage_fault(0);
    return -1;
  }
  return static_cast<int32_t>(n);
}

}  // namespace

// Staged release of block n (declared for dixdel.cc).
bool free_staged(db_table* t, int32_t n);

bool free_staged(db_table* t, int32_t n) {
  if (n < kFirstNode || !stage_block_in_file(n)) {
    stage_fault(n);
    return false;
  }
  int16_t saved = t->cur_index;
  t->cur_index = kFreeHeadWord;
  uint8_t b[kBlockSize] = {};
  set_block_count(b, -1);
  index_lock_root(t);
  int32_t head = 0;
  bool ok = stage_read_word(&head);
  if (ok) {
    set_block_child(b, 0, head);
    ok = stage_write_block(n, b) && stage_write_word(n);
  }
  index_unlock_root(t);
  t->cur_index = saved;
  return ok;
}

int32_t alloc_block(db_table* t) {
  if (stage_active()) return alloc_staged(t);
  if (!stage_begin(t, kOpAddKey)) return -1;
  int32_t n = alloc_staged(t);
  if (n < 0) {
    stage_discard();
    return -1;
  }
  return stage_commit() ? n : -1;
}

void free_block(db_table* t, int32_t n) {
  if (stage_active()) {
    free_staged(t, n);
    return;
  }
  if (!stage_begin(t, kOpRemoveKey)) return;
  if (free_staged(t, n)) {
    stage_commit();
  } else {
    stage_discard();
  }
}

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------
//
// Legend of the short names below.  Block numbers: b the block worked on,
// p its parent, c a child, tb a sibling, n a new block.  Block images (in
// memory): B of b, P of p, C of c, S of the sibling, N of a new block.  E
// the entry being inserted and R its right child (after a split: the entry
// that moves up and the new right block).  M entries at most per block, L
// bytes per entry, h = M / 2; s the slot E belongs at (s1: in the new
// block), mid and MR the middle entry of a split and its right child, k
// the position of c among P's children, j a loop index over slots.
namespace {

// Results of the insertion steps.
constexpr int kDone = 1;
constexpr int kNoRoom = 0;
constexpr int kDuplicate = -1;
constexpr int kFault = -2;  // damaged or unreadable block; error recorded

struct ins {
  db_table* t;
  int M;
  int L;
  uint8_t* entry(uint8_t* b, int a) const { return entry_at(t, b, a); }
  void copy_entry(uint8_t* to, const uint8_t* from) const {
    std::memmove(to, from, static_cast<size_t>(L));
  }
};

// Puts E with right child R at position pos of block B (in memory).
int insert_entry(const ins& x, const uint8_t* E, int32_t R, int pos, uint8_t* B) {
  if (block_count(B) >= x.M) return 0;
  int n = block_count(B) + 1;
  set_block_count(B, static_cast<int16_t>(n));
  for (int j = n; j >= pos + 2; --j) {
    x.copy_entry(x.entry(B, j - 1), x.entry(B, j - 2));
    set_block_child(B, j, block_child(B, j - 1));
  }
  x.copy_entry(x.entry(B, pos), E);
  set_block_child(B, pos + 1, R);
  return 1;
}

// The first i in 0..count with child[i] = c, or -1.
int child_position(int32_t c, const uint8_t* P) {
  for (int i = 0; i <= block_count(P); ++i) {
    if (block_child(P, i) == c) return i;
  }
  return -1;
}

// Reads a block that must be full (the algorithms reach it only then).
bool read_full(const ins& x, int32_t n, uint8_t* buf) {
  if (!stage_read_node(n, buf, false)) return false;
  if (block_count(buf) != x.M) {
    stage_fault(n);
    return false;
  }
  return true;
}

// Makes room for E (right child R) in the full block c, child of block p,
// by passing one entry through the parent to a sibling with room.
int rotate_into_sibling(const ins& x, const uint8_t* E, int32_t R, int32_t p, int32_t c) {
  db_table* t = x.t;
  const int M = x.M;
  uint8_t P[kBlockSize], C[kBlockSize], S[kBlockSize];
  if (!stage_read_node(p, P, false) || !read_full(x, c, C)) return kFault;
  int s = 0;
  block_search(t, E, C, &s);
  int k = child_position(c, P);
  if (k < 0) {
    stage_fault(p);
    return kFault;
  }
  int done = 0;
  int32_t tb = 0;
  if (k > 0) {
    tb = block_child(P, k - 1);
    index_lock_block(t, tb);
    if (!stage_read_node(tb, S, false)) {
      index_unlock_block(t, tb);
      return kFault;
    }
    if (block_count(S) < M) {
      if (s == 0) {
        insert_entry(x, x.entry(P, k - 1), block_child(C, 0), block_count(S), S);
        x.copy_entry(x.entry(P, k - 1), E);
        set_block_child(C, 0, R);
      } else {
        insert_entry(x, x.entry(P, k - 1), block_child(C, 0), block_count(S), S);
        x.copy_entry(x.entry(P, k - 1), x.entry(C, 0));
        for (int j = 0; j <= s - 2; ++j) x.copy_entry(x.entry(C, j), x.entry(C, j + 1));
        for (int j = 0; j <= s - 1; ++j) set_block_child(C, j, block_child(C, j + 1));
        x.copy_entry(x.entry(C, s - 1), E);
        set_block_child(C, s, R);
      }
      done = 1;
    } else {
      index_unlock_block(t, tb);
    }
  }
  if (!done && k < block_count(P)) {
    tb = block_child(P, k + 1);
    index_lock_block(t, tb);
    if (!stage_read_node(tb, S, false)) {
      index_unlock_block(t, tb);
      return kFault;
    }
    if (block_count(S) < M) {
      int n = block_count(S) + 1;
      set_block_count(S, static_cast<int16_t>(n));
      for (int j = n; j >= 1; --j) {
        if (j > 1) x.copy_entry(x.entry(S, j - 1), x.entry(S, j - 2));
        set_block_child(S, j, block_child(S, j - 1));
      }
      if (s == M) {
        x.copy_entry(x.entry(S, 0), x.entry(P, k));
        set_block_child(S, 0, R);
        x.copy_entry(x.entry(P, k), E);
      } else {
        x.copy_entry(x.entry(S, 0), x.entry(P, k));
        set_block_child(S, 0, block_child(C, block_count(C)));
        x.copy_entry(x.entry(P, k), x.entry(C, M - 1));
        set_block_count(C, static_cast<int16_t>(block_count(C) - 1));
        insert_entry(x, E, R, s, C);
      }
      done = 1;
    } else {
      index_unlock_block(t, tb);
    }
  }
  if (done) {
    bool ok = stage_write_block(p, P) && stage_write_block(c, C) && stage_write_block(tb, S);
    index_unlock_block(t, tb);
    if (!ok) return kFault;
  }
  return done;
}

// Splits the full block b around its middle while inserting E (right child
// R); E and R become the entry that moves up and the new right block.
int split_block(const ins& x, int32_t b, uint8_t* E, int32_t* R) {
  db_table* t = x.t;
  uint8_t B[kBlockSize], N[kBlockSize] = {};
  uint8_t mid[kSearchEntrySize];
  if (!read_full(x, b, B)) return kFault;
  int s = 0;
  block_search(t, E, B, &s);
  int32_t n = alloc_staged(t);
  if (n < 0) return kFault;
  const int h = x.M / 2;
  int32_t MR;
  if (s > h) {
    int s1 = s - h;
    x.copy_entry(mid, x.entry(B, h));
    MR = block_child(B, h + 1);
    for (int j = 1; j <= s1 - 1; ++j) {
      x.copy_entry(x.entry(N, j - 1), x.entry(B, h + j));
      set_block_child(N, j, block_child(B, h + j + 1));
    }
    x.copy_entry(x.entry(N, s1 - 1), E);
    set_block_child(N, s1, *R);
    for (int j = s1 + 1; j <= h; ++j) {
      x.copy_entry(x.entry(N, j - 1), x.entry(B, h + j - 1));
      set_block_child(N, j, block_child(B, h + j));
    }
  } else if (s == h) {
    x.copy_entry(mid, E);
    MR = *R;
    for (int j = 1; j <= h; ++j) {
      x.copy_entry(x.entry(N, j - 1), x.entry(B, h + j - 1));
      set_block_child(N, j, block_child(B, h + j));
    }
  } else {
    x.copy_entry(mid, x.entry(B, h - 1));
    MR = block_child(B, h);
    for (int j = h; j >= s + 2; --j) {
      x.copy_entry(x.entry(B, j - 1), x.entry(B, j - 2));
      set_block_child(B, j, block_child(B, j - 1));
    }
    x.copy_entry(x.entry(B, s), E);
    set_block_child(B, s + 1, *R);
    for (int j = 1; j <= h; ++j) {
      x.copy_entry(x.entry(N, j - 1), x.entry(B, h + j - 1));
      set_block_child(N, j, block_child(B, h + j));
    }
  }
  set_block_count(B, static_cast<int16_t>(h));
  set_block_count(N, static_cast<int16_t>(h));
  set_block_child(N, 0, MR);
  if (!stage_write_block(b, B) || !stage_write_block(n, N)) return kFault;
  x.copy_entry(E, mid);
  *R = n;
  return kDone;
}

// Inserts E below block b: kDone, kNoRoom (b is full; E and R then hold
// what its parent must take), kDuplicate or kFault.
int insert_below(const ins& x, uint8_t* E, int32_t* R, int32_t b, int depth) {
  db_table* t = x.t;
  if (b == 0) return kNoRoom;
  if (depth > kMaxDepth) {
    stage_fault(b);
    return kFault;
  }
  uint8_t B[kBlockSize];
  if (!stage_read_node(b, B, false)) return kFault;
  int slot = 0;
  if (block_search(t, E, B, &slot)) return kDuplicate;
  int32_t c = block_child(B, slot);
  if (c == 0) {
    if (!insert_entry(x, E, 0, slot, B)) return kNoRoom;
    return stage_write_block(b, B) ? kDone : kFault;
  }
  index_lock_block(t, c);
  if (!stage_read_node(c, scratch_block, false)) {
    index_unlock_block(t, c);
    return kFault;
  }
  if (block_count(scratch_block) < x.M) release_deferred(t);
  defer_unlock(c);
  int r = insert_below(x, E, R, c, depth + 1);
  if (r != kNoRoom) return r;
  r = rotate_into_sibling(x, E, *R, b, c);
  if (r != 0) return r;  // kDone, or kFault
  r = split_block(x, c, E, R);
  if (r != kDone) return r;
  if (!insert_entry(x, E, *R, slot, B)) return kNoRoom;
  return stage_write_block(b, B) ? kDone : kFault;
}

// A new root holding E, with the children left and right (0 for a leaf).
bool write_new_root(const ins& x, const uint8_t* E, int32_t left, int32_t right, int32_t* root) {
  *root = alloc_staged(x.t);
  if (*root < 0) return false;
  uint8_t N[kBlockSize] = {};
  set_block_count(N, 1);
  x.copy_entry(x.entry(N, 0), E);
  set_block_child(N, 0, left);
  set_block_child(N, 1, right);
  return stage_write_block(*root, N) && stage_write_word(*root);
}

// Inserts entry into the current index: kDone, kDuplicate or kFault.
int btree_insert(db_table* t, const uint8_t* entry) {
  ins x{t, t->max_entries, t->entry_len};
  uint8_t E[kSearchEntrySize] = {};
  x.copy_entry(E, entry);
  int32_t R = 0;
  index_lock_root(t);
  int32_t root = 0;
  if (!stage_read_word(&root)) {
    index_unlock_root(t);
    return kFault;
  }
  if (root == 0) {
    bool ok = write_new_root(x, E, 0, 0, &root);
    index_unlock_root(t);
    release_deferred(t);
    return ok ? kDone : kFault;
  }
  index_lock_block(t, root);
  defer_unlock(-1);
  uint8_t B[kBlockSize];
  if (root < kFirstNode || !stage_block_in_file(root)) {
    stage_fault(0);
    release_deferred(t);
    index_unlock_block(t, root);
    return kFault;
  }
  if (!stage_read_node(root, B, false)) {
    release_deferred(t);
    index_unlock_block(t, root);
    return kFault;
  }
  if (block_count(B) < x.M) release_deferred(t);
  defer_unlock(root);
  int r = insert_below(x, E, &R, root, 1);
  if (r == kNoRoom) {
    // The root is full and nothing could be passed on: it splits, and a
    // new root above its two halves takes the middle entry.
    int32_t old = root;
    r = split_block(x, root, E, &R);
    if (r == kDone && !write_new_root(x, E, old, R, &root)) r = kFault;
  }
  release_deferred(t);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entering keys
// ---------------------------------------------------------------------------
int add_key_staged(db_table* t, const uint8_t* entry, int16_t index) {
  select_index(t, index);
  if (t->max_entries < 2 || t->entry_len > kSearchEntrySize) {
    set_db_error(kOpAddKey, kErrKeyChangeFailed, t->path, index);
    return 0;
  }
  stage_set_op(kOpAddKey);
  int r = btree_insert(t, entry);
  if (r == kDuplicate) set_db_error(kOpAddKey, kErrKeyChangeFailed, t->path, index);
  return r == kDone ? 1 : 0;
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

int add_key(db_table* t, const uint8_t* entry, int16_t index) {
  return change_key(t, entry, index, kOpAddKey, add_key_staged);
}

int add_keys(db_table* t) { return change_keys(t, kOpAddKey, add_key_staged); }
