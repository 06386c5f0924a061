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
#include "engine/state.h"
#include "host/host.h"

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

  int64_t size = 0;
  if (!stage_append_offset(&size)) return -1;
  // The end-of-file lock around the append; granted at once (dlock.cc).
  region_lock(t, RegionLock::kLock, size, 0);
  int64_t n = (size + kBlockSize - 1) / kBlockSize;
  bool written = n < INT32_MAX && stage_write_block(static_cast<int32_t>(n), zero);
  region_lock(t, RegionLock::kRelease, size, 0);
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

using enum Outcome;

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
Outcome rotate_into_sibling(const ins& x, const uint8_t* E, int32_t R, int32_t p, int32_t c) {
  db_table* t = x.t;
  const int M = x.M;
  uint8_t P[kBlockSize], C[kBlockSize], S[kBlockSize];
  if (!stage_read_node(p, P, false) || !read_full(x, c, C)) return kIndexFault;
  int s = 0;
  block_search(t, E, C, &s);
  int k = child_position(c, P);
  if (k < 0) {
    stage_fault(p);
    return kIndexFault;
  }
  int done = 0;
  int32_t tb = 0;
  if (k > 0) {
    tb = block_child(P, k - 1);
    index_lock_block(t, tb);
    if (!stage_read_node(tb, S, false)) {
      index_unlock_block(t, tb);
      return kIndexFault;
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
      return kIndexFault;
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
    if (!ok) return kIndexFault;
  }
  return done ? kDone : kNoRoom;
}

// Splits the full block b around its middle while inserting E (right child
// R); E and R become the entry that moves up and the new right block.
Outcome split_block(const ins& x, int32_t b, uint8_t* E, int32_t* R) {
  db_table* t = x.t;
  uint8_t B[kBlockSize], N[kBlockSize] = {};
  uint8_t mid[kSearchEntrySize];
  if (!read_full(x, b, B)) return kIndexFault;
  int s = 0;
  block_search(t, E, B, &s);
  int32_t n = alloc_staged(t);
  if (n < 0) return kIndexFault;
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
  if (!stage_write_block(b, B) || !stage_write_block(n, N)) return kIndexFault;
  x.copy_entry(E, mid);
  *R = n;
  return kDone;
}

// Inserts E below block b: kDone, kNoRoom (b is full; E and R then hold
// what its parent must take), kDuplicate or kIndexFault.
Outcome insert_below(const ins& x, uint8_t* E, int32_t* R, int32_t b, int depth) {
  db_table* t = x.t;
  if (b == 0) return kNoRoom;
  uint8_t B[kBlockSize];
  if (!stage_read_level(b, depth, B)) return kIndexFault;
  int slot = 0;
  if (block_search(t, E, B, &slot)) return kDuplicate;
  int32_t c = block_child(B, slot);
  if (c == 0) {
    if (!insert_entry(x, E, 0, slot, B)) return kNoRoom;
    return stage_write_block(b, B) ? kDone : kIndexFault;
  }
  // A child with room cannot split: the blocks above it stay as they are.
  if (!stage_lock_child(t, c, 1, x.M - 1)) return kIndexFault;
  Outcome r = insert_below(x, E, R, c, depth + 1);
  if (r != kNoRoom) return r;
  r = rotate_into_sibling(x, E, *R, b, c);
  if (r != kNoRoom) return r;  // kDone, or kIndexFault
  r = split_block(x, c, E, R);
  if (r != kDone) return r;
  if (!insert_entry(x, E, *R, slot, B)) return kNoRoom;
  return stage_write_block(b, B) ? kDone : kIndexFault;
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

// Inserts entry into the current index: kDone, kDuplicate or kIndexFault.
Outcome btree_insert(db_table* t, const uint8_t* entry) {
  ins x{t, t->max_entries, t->entry_len};
  uint8_t E[kSearchEntrySize] = {};
  x.copy_entry(E, entry);
  int32_t R = 0;
  int32_t root = 0;
  if (!stage_lock_root(t, &root)) return kIndexFault;
  if (root == 0) {
    bool ok = write_new_root(x, E, 0, 0, &root);
    index_unlock_root(t);
    release_deferred(t);
    return ok ? kDone : kIndexFault;
  }
  index_lock_block(t, root);
  defer_unlock(-1);
  uint8_t B[kBlockSize];
  if (root < kFirstNode || !stage_block_in_file(root)) {
    stage_fault(0);
    release_deferred(t);
    index_unlock_block(t, root);
    return kIndexFault;
  }
  if (!stage_read_node(root, B, false)) {
    release_deferred(t);
    index_unlock_block(t, root);
    return kIndexFault;
  }
  if (block_count(B) < x.M) release_deferred(t);
  defer_unlock(root);
  Outcome r = insert_below(x, E, &R, root, 1);
  if (r == kNoRoom) {
    // The root is full and nothing could be passed on: it splits, and a
    // new root above its two halves takes the middle entry.
    int32_t old = root;
    r = split_block(x, root, E, &R);
    if (r == kDone && !write_new_root(x, E, old, R, &root)) r = kIndexFault;
  }
  release_deferred(t);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entering keys
// ---------------------------------------------------------------------------
int add_key_staged(db_table* t, const uint8_t* entry, int16_t index) {
  return staged_tree_step(t, entry, index, kOpAddKey, btree_insert, kDuplicate);
}

int add_key(db_table* t, const uint8_t* entry, int16_t index) {
  return change_key(t, entry, index, kOpAddKey, add_key_staged);
}

int add_keys(db_table* t) { return change_keys(t, kOpAddKey, add_key_staged); }
