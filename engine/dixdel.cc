// Index maintenance, deletion half: removing a record's entries from the
// B-tree indexes of its table, replacing an inner entry by its predecessor,
// refilling a block that fell below half from a sibling (borrowing, or
// merging with a sibling of exactly half), collapsing an emptied root, and
// moving the entries whose keys an update changes.  Released blocks go to
// the free-block list of dix.cc.
//
// As in dix.cc every block is written with exactly the bytes and in the
// order of the algorithms below, changes are staged (dixpriv.h), and no
// value read from the file is trusted: besides the node checks, a block
// being refilled must hold exactly h - 1 entries and its sibling at least
// h, as every block of a consistent tree does, so that a damaged tree is
// refused rather than filled with stale slots.
#include <cstring>

#include "engine/codec.h"
#include "engine/dixpriv.h"
#include "engine/state.h"

bool free_staged(db_table* t, int32_t n);  // dix.cc

// Legend of the short names below.  Block numbers: b the block worked on,
// p its parent, c a child, tb its sibling (in take_predecessor: the block
// whose entry is replaced, image T), d the last child of c.  Block images
// (in memory): B of b, P of p, C of c, S of the sibling.  E the entry
// being removed; O and N an entry before and after an update.  M entries
// at most per block, L bytes per entry, h = M / 2 the fewest a block other
// than the root holds; k the position of c among P's children, n and m
// entry counts, s (s1) the sibling's count, q the entries a borrow moves,
// r the step's result, j a loop index.
namespace {

using enum Outcome;

struct del {
  db_table* t;
  int M;
  int L;
  int h;
  uint8_t* entry(uint8_t* b, int a) const { return entry_at(t, b, a); }
  void copy_entry(uint8_t* to, const uint8_t* from) const {
    std::memmove(to, from, static_cast<size_t>(L));
  }
};

// Reads the sibling of a block being refilled: a node of at least h
// entries.
bool read_sibling(int32_t n, uint8_t* S, int h) {
  if (!stage_read_node(n, S, false)) return false;
  if (block_count(S) < h) {
    stage_fault(n);
    return false;
  }
  return true;
}

// The four ways to refill block image C (h - 1 entries) from its sibling S
// through their parent P, in memory.  k is the position in P of the
// entry between them (1-based: entry k - 1 of P), n P's count.  Each
// returns kUnder when P falls below h entries, else kDone.

// Right sibling with q > 0 entries to spare: the separator and q - 1 of
// S's entries go to C, S's entry q up to P.
Outcome borrow_from_right(const del& x, uint8_t* P, uint8_t* C, uint8_t* S, int k, int q) {
  const int h = x.h;
  x.copy_entry(x.entry(C, h - 1), x.entry(P, k - 1));
  set_block_child(C, h, block_child(S, 0));
  for (int j = 1; j <= q - 1; ++j) {
    x.copy_entry(x.entry(C, h + j - 1), x.entry(S, j - 1));
    set_block_child(C, h + j, block_child(S, j));
  }
  x.copy_entry(x.entry(P, k - 1), x.entry(S, q - 1));
  set_block_child(S, 0, block_child(S, q));
  int s = block_count(S) - q;
  for (int j = 1; j <= s; ++j) {
    x.copy_entry(x.entry(S, j - 1), x.entry(S, j + q - 1));
    set_block_child(S, j, block_child(S, j + q));
  }
  set_block_count(S, static_cast<int16_t>(s));
  set_block_count(C, static_cast<int16_t>(h + q - 1));
  return kDone;
}

// Right sibling of exactly h entries: the separator and all of S go to C
// (then full); the separator leaves P.
Outcome merge_with_right(const del& x, uint8_t* P, uint8_t* C, uint8_t* S, int k, int n) {
  const int h = x.h;
  x.copy_entry(x.entry(C, h - 1), x.entry(P, k - 1));
  set_block_child(C, h, block_child(S, 0));
  for (int j = 1; j <= h; ++j) {
    x.copy_entry(x.entry(C, h + j - 1), x.entry(S, j - 1));
    set_block_child(C, h + j, block_child(S, j));
  }
  for (int j = k; j <= n - 1; ++j) {
    x.copy_entry(x.entry(P, j - 1), x.entry(P, j));
    set_block_child(P, j, block_child(P, j + 1));
  }
  set_block_count(C, static_cast<int16_t>(x.M));
  set_block_count(P, static_cast<int16_t>(n - 1));
  return n - 1 < h ? kUnder : kDone;
}

// Left sibling (C is the last child) with q > 0 entries to spare: C's
// entries move up by q, the separator and q - 1 of S's last entries fill
// the front, and S's entry before those goes up to P.
Outcome borrow_from_left(const del& x, uint8_t* P, uint8_t* C, uint8_t* S, int k, int q) {
  const int h = x.h;
  int s1 = block_count(S) + 1;
  for (int j = h - 1; j >= 1; --j) {
    x.copy_entry(x.entry(C, j + q - 1), x.entry(C, j - 1));
    set_block_child(C, j + q, block_child(C, j));
  }
  set_block_child(C, q, block_child(C, 0));
  x.copy_entry(x.entry(C, q - 1), x.entry(P, k - 1));
  s1 = s1 - q;
  for (int j = q - 1; j >= 1; --j) {
    x.copy_entry(x.entry(C, j - 1), x.entry(S, j + s1 - 1));
    set_block_child(C, j, block_child(S, j + s1));
  }
  set_block_child(C, 0, block_child(S, s1));
  x.copy_entry(x.entry(P, k - 1), x.entry(S, s1 - 1));
  set_block_count(S, static_cast<int16_t>(s1 - 1));
  set_block_count(C, static_cast<int16_t>(h + q - 1));
  return kDone;
}

// Left sibling of exactly h entries: the separator and all of C go to S
// (then full); the separator leaves P.
Outcome merge_into_left(const del& x, uint8_t* P, uint8_t* C, uint8_t* S, int k, int n) {
  const int h = x.h;
  int s1 = block_count(S) + 1;
  x.copy_entry(x.entry(S, s1 - 1), x.entry(P, k - 1));
  set_block_child(S, s1, block_child(C, 0));
  for (int j = 1; j <= h - 1; ++j) {
    x.copy_entry(x.entry(S, j + s1 - 1), x.entry(C, j - 1));
    set_block_child(S, j + s1, block_child(C, j));
  }
  set_block_count(S, static_cast<int16_t>(x.M));
  set_block_count(P, static_cast<int16_t>(n - 1));
  return n - 1 < h ? kUnder : kDone;
}

// Block c, child k of block p, holds h - 1 entries: refills it from its
// right sibling, or from its left sibling when it is the last child.
bool fix_underflow(const del& x, int32_t p, int32_t c, int k, Outcome* r) {
  db_table* t = x.t;
  const int h = x.h;
  uint8_t P[kBlockSize], C[kBlockSize], S[kBlockSize];
  if (!stage_read_node(p, P, false) || !stage_read_node(c, C, true)) return false;
  const int n = block_count(P);
  if (k < 0 || k > n || block_child(P, k) != c) {
    stage_fault(p);
    return false;
  }
  if (block_count(C) != h - 1) {
    stage_fault(c);
    return false;
  }
  if (k < n) {
    k = k + 1;
    int32_t tb = block_child(P, k);
    index_lock_block(t, tb);
    if (!read_sibling(tb, S, h)) {
      index_unlock_block(t, tb);
      return false;
    }
    int q = (block_count(S) - h + 1) / 2;
    bool ok;
    if (q > 0) {
      *r = borrow_from_right(x, P, C, S, k, q);
      ok = stage_write_block(tb, S);
    } else {
      *r = merge_with_right(x, P, C, S, k, n);
      ok = free_staged(t, tb);
    }
    index_unlock_block(t, tb);
    if (!ok || !stage_write_block(c, C)) return false;
  } else {
    int32_t tb = block_child(P, k - 1);
    index_lock_block(t, tb);
    if (!read_sibling(tb, S, h)) {
      index_unlock_block(t, tb);
      return false;
    }
    int q = (block_count(S) + 1 - h) / 2;
    bool ok;
    if (q > 0) {
      *r = borrow_from_left(x, P, C, S, k, q);
      ok = stage_write_block(c, C);
    } else {
      *r = merge_into_left(x, P, C, S, k, n);
      ok = free_staged(t, c);
    }
    ok = ok && stage_write_block(tb, S);
    index_unlock_block(t, tb);
    if (!ok) return false;
  }
  return stage_write_block(p, P);
}

// Replaces entry pos - 1 of block tb by the last entry of the subtree c,
// taking that entry out of its leaf.
bool take_predecessor(const del& x, int32_t tb, int32_t c, Outcome* r, int pos, int depth) {
  if (depth > kMaxDepth) {
    stage_fault(c);
    return false;
  }
  uint8_t C[kBlockSize], T[kBlockSize];
  if (!stage_read_node(c, C, false)) return false;
  const int m = block_count(C);
  const int32_t d = block_child(C, m);
  if (d != 0) {
    if (!take_predecessor(x, tb, d, r, pos, depth + 1)) return false;
    if (*r == kUnder) return fix_underflow(x, c, d, m, r);
    return true;
  }
  if (!stage_read_node(tb, T, false)) return false;
  if (pos < 1 || pos > block_count(T)) {
    stage_fault(tb);
    return false;
  }
  x.copy_entry(x.entry(T, pos - 1), x.entry(C, m - 1));
  set_block_count(C, static_cast<int16_t>(m - 1));
  *r = m - 1 < x.h ? kUnder : kDone;
  return stage_write_block(tb, T) && stage_write_block(c, C);
}

// Removes E from the subtree of block b: kDone, kUnder, kMissing or kIndexFault.
Outcome delete_below(const del& x, const uint8_t* E, int32_t b, int depth) {
  db_table* t = x.t;
  if (b == 0) return kMissing;
  uint8_t B[kBlockSize];
  if (!stage_read_level(b, depth, B)) return kIndexFault;
  int slot = 0;
  int found = block_search(t, E, B, &slot);
  int32_t c = block_child(B, slot);
  Outcome r = kDone;
  if (found && c == 0) {
    int n = block_count(B) - 1;
    set_block_count(B, static_cast<int16_t>(n));
    if (n < x.h) r = kUnder;
    for (int j = slot + 1; j <= n; ++j) {
      x.copy_entry(x.entry(B, j - 1), x.entry(B, j));
      set_block_child(B, j, block_child(B, j + 1));
    }
    return stage_write_block(b, B) ? r : kIndexFault;
  }
  if (found) {
    if (!take_predecessor(x, b, c, &r, slot + 1, depth + 1)) return kIndexFault;
    if (r == kUnder && !fix_underflow(x, b, c, slot, &r)) return kIndexFault;
    return r;
  }
  // Not in this block.  A leaf ends the search: the entry is not there.
  if (c == 0) return kMissing;
  // A child above half cannot fall below it: the blocks above it stay as
  // they are.
  if (!stage_lock_child(t, c, x.h + 1, x.M)) return kIndexFault;
  r = delete_below(x, E, c, depth + 1);
  if (r == kUnder && !fix_underflow(x, b, c, slot, &r)) return kIndexFault;
  return r;
}

// Removes entry from the current index: kDone, kMissing or kIndexFault.
Outcome btree_delete(db_table* t, const uint8_t* entry) {
  del x{t, t->max_entries, t->entry_len, t->max_entries / 2};
  uint8_t E[kSearchEntrySize] = {};
  x.copy_entry(E, entry);
  int32_t root = 0;
  if (!stage_lock_root(t, &root)) return kIndexFault;
  if (root == 0) {
    index_unlock_root(t);
    return kMissing;
  }
  if (root < 2 || !stage_block_in_file(root)) {
    stage_fault(0);
    index_unlock_root(t);
    return kIndexFault;
  }
  defer_unlock(-1);
  index_lock_block(t, root);
  uint8_t B[kBlockSize];
  if (!stage_read_node(root, B, false)) {
    release_deferred(t);
    index_unlock_block(t, root);
    return kIndexFault;
  }
  if (block_count(B) > x.h) release_deferred(t);
  defer_unlock(root);
  Outcome r = delete_below(x, E, root, 1);
  if (r == kMissing || r == kIndexFault) {
    release_deferred(t);
    index_unlock_root(t);
    return r;
  }
  if (r == kUnder) {
    // A root that lost its last entry gives way to its only child, or the
    // index becomes empty.
    if (!stage_read_node(root, B, true)) {
      release_deferred(t);
      return kIndexFault;
    }
    if (block_count(B) == 0) {
      int32_t old = root;
      root = block_child(B, 0);
      if (!free_staged(t, old) || !stage_write_word(root)) {
        release_deferred(t);
        return kIndexFault;
      }
    }
  }
  release_deferred(t);
  return kDone;
}

}  // namespace

uint8_t stored_image[kMaxRecordLen];
uint8_t updated_image[kMaxRecordLen];

int remove_key_staged(db_table* t, const uint8_t* entry, int16_t index) {
  return staged_tree_step(t, entry, index, kOpRemoveKey, btree_delete, kMissing);
}

int remove_key(db_table* t, const uint8_t* entry, int16_t index) {
  return change_key(t, entry, index, kOpRemoveKey, remove_key_staged);
}

int remove_keys(db_table* t) { return change_keys(t, kOpRemoveKey, remove_key_staged); }

int move_entries(db_table* t, const uint8_t* from, const uint8_t* to) {
  if (!has_index_file(t)) return 1;
  index_selection sel = save_selection(t);
  const size_t len = static_cast<size_t>(t->rec_len);
  uint8_t O[kSearchEntrySize], N[kSearchEntrySize];
  // Every index whose key changes loses the old entry and gets the new one,
  // all as one change: a failure anywhere writes nothing.
  bool ok = stage_begin(t, kOpRemoveKey);
  bool changed = false;
  for (int16_t i = first_btree_index(t); ok && i <= t->nkeys; ++i) {
    std::memcpy(t->rec_buf, from, len);
    ok = record_entry(t, i, O, kOpRemoveKey);
    if (!ok) break;
    std::memcpy(t->rec_buf, to, len);
    record_entry(t, i, N, kOpAddKey);
    if (std::memcmp(O, N, static_cast<size_t>(t->entry_len)) == 0) continue;
    ok = remove_key_staged(t, O, i) && add_key_staged(t, N, i);
    changed = true;
  }
  if (ok && changed) {
    ok = stage_commit();
  } else {
    stage_discard();
  }
  std::memcpy(t->rec_buf, to, len);
  restore_selection(t, sel);
  return ok ? 1 : 0;
}

int update_keys(db_table* t, const void* buf) {
  if (!has_index_file(t)) return 1;
  if (!read_record(t, t->cur_recno)) return 0;
  const size_t len = static_cast<size_t>(t->rec_len);
  std::memcpy(stored_image, t->rec_buf, len);
  move_fields(t, const_cast<void*>(buf), Move::kToRecord);
  std::memcpy(updated_image, t->rec_buf, len);
  return move_entries(t, stored_image, updated_image);
}
