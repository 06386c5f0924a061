// B-tree searches of the current index: the descent to the first entry at
// or after a search entry (or the last one before it), the descent to the
// end of the index, and the step from the index position to the next or
// prior entry.
//
// The index file is shared with other programs and may be damaged, so no
// value read from it is trusted: a node must hold 1..M entries, a child
// number must name a block past the two header blocks, a descent ends
// within kMaxDepth levels, and every entry a search or step arrives at must
// lie strictly on its side of the entry it started from (so that a walk
// moves strictly in index order and cannot come round again).  A block that breaks one of these rules, or that cannot be read in
// full, stops the operation with kErrIndexBlock; the index position is then
// left as it was.
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"

namespace {

// Reads block n into buf and checks that it is a node with 1..M entries.
// Records the fault and returns false otherwise.
bool read_node(db_table* t, uint8_t* buf, int32_t n) {
  if (!index_read_block(t, buf, n)) {
    index_block_fault(t, kOpLoc, n);
    return false;
  }
  int16_t count = block_count(buf);
  if (count < 1 || count > t->max_entries) {
    index_block_fault(t, kOpLoc, n);
    return false;
  }
  return true;
}

bool is_leaf(const uint8_t* b) { return block_child(b, 0) == 0; }

// The child to descend into from node c: a block number past the header
// blocks; anything else is a fault of block c.
bool child_ok(db_table* t, int32_t c, int32_t next) {
  if (next >= kFirstNode) return true;
  index_block_fault(t, kOpLoc, c);
  return false;
}

// Reads the root word of the current index: 1 with *root (0 = empty
// index), or 0 with the fault recorded.
bool read_root(db_table* t, int32_t* root) {
  if (!index_read_root_word(t, root)) {
    index_block_fault(t, kOpLoc, 0);
    return false;
  }
  if (*root != 0 && *root < kFirstNode) {
    index_block_fault(t, kOpLoc, 0);
    return false;
  }
  return true;
}

// Sets the index position.
void set_position(db_table* t, const uint8_t* block, int32_t n, int slot) {
  std::memcpy(t->blk_buf, block, kBlockSize);
  t->blk_no = n;
  t->blk_slot = static_cast<int16_t>(slot);
}

int32_t record_of(db_table* t, uint8_t* block, int slot) { return get32(entry_at(t, block, slot)); }

// Whether the key of a search entry fits a search entry area.
bool key_fits(const db_table* t) { return t->entry_len <= kSearchEntrySize; }

// A step that finds its neighbour at slot s of leaf f (block c), next to
// the entry `from` that it steps from: the neighbour must lie on the
// stepped side of it (a leaf out of order is damaged: kIndexFault), and
// becomes the index position.
Found step_in_leaf(db_table* t, uint8_t* f, int32_t c, int s, const uint8_t* from, bool prior) {
  int r = compare_entries(t, entry_at(t, f, s), from, true);
  if (prior ? r >= 0 : r <= 0) {
    index_block_fault(t, kOpLoc, c);
    return Found::index_fault();
  }
  engine().step_confirmed = true;
  set_position(t, f, c, s);
  return Found::record(record_of(t, f, s));
}

}  // namespace

Found index_descend(db_table* t, const uint8_t* e, Descend mode) {
  engine().step_confirmed = false;
  int32_t root = 0;
  index_lock_root(t);
  if (!read_root(t, &root)) {
    index_unlock_root(t);
    return Found::index_fault();
  }
  if (root <= 0) {
    index_unlock_root(t);
    return Found::missing();
  }
  index_lock_block(t, root);
  index_unlock_root(t);

  // The deepest candidate wins; it becomes the position only when the
  // descent ends without a fault.  Two buffers: the level is read into the
  // one that does not hold the candidate, and a level that gives the
  // candidate keeps its buffer (no copy of the block).
  uint8_t blocks[2][kBlockSize];
  uint8_t* b = blocks[0];
  uint8_t* cand = blocks[1];
  int32_t cand_no = 0;
  int cand_slot = 0;
  int32_t result = -1;
  int32_t c = root;
  for (int depth = 1;; ++depth) {
    if (depth > kMaxDepth || !read_node(t, b, c)) {
      if (depth > kMaxDepth) index_block_fault(t, kOpLoc, c);
      index_unlock_block(t, c);
      return Found::index_fault();
    }
    uint8_t* level = b;
    int slot = 0;
    int found = block_search(t, e, level, &slot);
    int pick = mode == Descend::kBefore ? slot - 1 : slot;
    if (pick >= 0 && pick < block_count(level)) {
      cand_no = c;
      cand_slot = pick;
      result = record_of(t, level, pick);
      std::swap(b, cand);  // the candidate is this level's block; read the next into the other
    }
    if ((mode == Descend::kAtOrAfter && found) || is_leaf(level)) break;
    int32_t next = block_child(level, slot);
    if (!child_ok(t, c, next)) {
      index_unlock_block(t, c);
      return Found::index_fault();
    }
    index_lock_block(t, next);
    index_unlock_block(t, c);
    c = next;
  }
  index_unlock_block(t, c);
  if (cand_no != 0) {
    // The entry found must lie on the searched side of the search entry:
    // below it for Descend::kBefore, at or after it otherwise.  A tree whose blocks
    // are out of order can lead the descent anywhere, and a walk that
    // steps by such searches would then go round for ever.
    int r = compare_entries(t, entry_at(t, cand, cand_slot), e, true);
    if (mode == Descend::kBefore ? r >= 0 : r < 0) {
      index_block_fault(t, kOpLoc, cand_no);
      return Found::index_fault();
    }
    // Confirmed when the entry on the other side of the search entry lies
    // next to it in the same leaf, as read at one moment.
    const int other = mode == Descend::kBefore ? cand_slot + 1 : cand_slot - 1;
    if (is_leaf(cand) && other >= 0 && other < block_count(cand)) {
      int q = compare_entries(t, entry_at(t, cand, other), e, true);
      engine().step_confirmed = mode == Descend::kBefore ? q >= 0 : q < 0;
    }
    set_position(t, cand, cand_no, cand_slot);
  }
  return Found::record(result);
}

Found descend_to_key(db_table* t, int16_t index, int32_t recno, Descend mode, int16_t op) {
  if (key_length(t, index) > kSearchEntrySize - 4) {
    index_block_fault(t, op, 0);  // no entry of this key fits a block
    return Found::index_fault();
  }
  uint8_t e[kSearchEntrySize];
  std::memset(e, 0, sizeof e);
  put32(e, recno);
  build_key(t, index, e + 4, true);
  return index_descend(t, e, mode);
}

bool index_last_leaf_ok(db_table* t) {
  int32_t c = 0;
  uint8_t b[kBlockSize];
  std::memset(b, 0, sizeof b);
  index_lock_root(t);
  if (!read_root(t, &c)) {
    index_unlock_root(t);
    return false;
  }
  if (c < 0) c = 0;  // unreachable: read_root refuses negative words
  if (c != 0) index_lock_block(t, c);
  index_unlock_root(t);
  for (int depth = 1; c != 0; ++depth) {
    if (depth > kMaxDepth || !read_node(t, b, c)) {
      if (depth > kMaxDepth) index_block_fault(t, kOpLoc, c);
      index_unlock_block(t, c);
      return false;
    }
    if (is_leaf(b)) break;
    int32_t next = block_child(b, block_count(b));
    if (!child_ok(t, c, next)) {
      index_unlock_block(t, c);
      return false;
    }
    index_lock_block(t, next);
    index_unlock_block(t, c);
    c = next;
  }
  if (c != 0) index_unlock_block(t, c);
  set_position(t, b, c, -1);
  return true;
}

void index_last_leaf(db_table* t) { index_last_leaf_ok(t); }

Found index_step(db_table* t, Step direction) {
  engine().step_confirmed = false;
  const bool prior = direction == Step::kPrior;
  int32_t c = t->blk_no;
  if (c < 1) return Found::missing();
  const int m = t->max_entries;
  // A remembered slot that the current geometry cannot hold: the position
  // belongs to another index (the index was changed without positioning).
  if (t->blk_slot >= m || t->blk_slot < -1) return Found::missing();

  uint8_t f[kBlockSize];
  index_lock_block(t, c);
  int ok = index_read_block(t, f, c);
  index_unlock_block(t, c);
  if (!ok) {
    index_block_fault(t, kOpLoc, c);
    return Found::index_fault();
  }
  const int count = block_count(f);
  // A count outside 0..M (a free block has -1) means that the block was
  // freed, or reused by another index: its entries cannot be the ones the
  // position remembers, and reading them under this index's geometry could
  // run past the block.
  const bool node_like = count >= 0 && count <= m;

  int s = t->blk_slot;
  if (prior) {
    if (s < 0) s = count;
    s -= 1;
  } else {
    s += 1;
  }

  bool unchanged;
  if (t->blk_slot == -1) {
    unchanged = node_like;
  } else {
    unchanged = node_like && t->blk_slot < count &&
                compare_entries(t, entry_at(t, f, t->blk_slot), entry_at(t, t->blk_buf, t->blk_slot),
                                true) == 0;
  }
  if (unchanged && s >= 0 && s < count && is_leaf(f)) {
    if (t->blk_slot >= 0) return step_in_leaf(t, f, c, s, entry_at(t, f, t->blk_slot), prior);
    set_position(t, f, c, s);
    return Found::record(record_of(t, f, s));
  }
  if (t->blk_slot == -1) return Found::missing();
  if (!key_fits(t)) {
    index_block_fault(t, kOpLoc, c);
    return Found::index_fault();
  }
  uint8_t k[kSearchEntrySize];
  std::memset(k, 0, sizeof k);
  std::memcpy(k, entry_at(t, t->blk_buf, t->blk_slot), static_cast<size_t>(t->entry_len));

  if (node_like && count >= 1) {
    int slot = 0;
    if (block_search(t, k, f, &slot)) {
      s = prior ? slot - 1 : slot + 1;
      if (s >= 0 && s < count && is_leaf(f)) return step_in_leaf(t, f, c, s, k, prior);
    }
  }
  // Search the whole index for the entry just after (or before) the
  // remembered one.  Entries never repeat, so the first entry at or after
  // record number + 1 is exactly the successor.
  if (prior) return index_descend(t, k, Descend::kBefore);
  if (get32(k) == INT32_MAX) {
    // No record number follows it: record number + 1 would wrap round and
    // find the same entry again.
    index_block_fault(t, kOpLoc, c);
    return Found::index_fault();
  }
  put32(k, static_cast<int64_t>(get32(k)) + 1);
  return index_descend(t, k, Descend::kAtOrAfter);
}

int32_t read_found_record(void* buf, int32_t r, int16_t op, db_table* t) {
  int32_t got = dread(buf, r, t);
  if (got <= 0) return got;
  if (t->blk_no >= 1 && t->blk_slot >= 0 && t->blk_slot < t->max_entries && key_fits(t)) {
    uint8_t e[kSearchEntrySize];
    std::memset(e, 0, sizeof e);
    put32(e, r);
    build_key(t, t->cur_index, e + 4, true);
    if (compare_entries(t, e, entry_at(t, t->blk_buf, t->blk_slot), true) == 0) return got;
  }
  index_block_fault(t, op, t->blk_no);
  t->have_current = 0;
  t->cur_recno = -1;
  return -1;
}

bool dstep_confirmed() { return engine().step_confirmed; }
