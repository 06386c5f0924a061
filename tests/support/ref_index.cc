/*
 * Models a keyed table in memory, with the data file and the index file as byte vectors and one
 * B-tree per index. Insert, update and remove keep the trees and records in step, append each
 * block, root word and record they write to writes_ in order, and count the tree cases they pass
 * through in cases_. The tree code depends on cur_index_, L_ and M_ describing the same index, so
 * select_index() comes before any tree work. Keys are taken from rec_buf_ and cur_recno_, which
 * must be set before entries are built. entries() walks a finished tree and reports broken
 * structure or order.
 */
#include "tests/support/ref_index.h"

#include <cstring>

#include "engine/codec.h"

namespace testing_support {

namespace {

constexpr int kBlock = 512;
constexpr int kFreeWord = 127;
constexpr uint8_t kActive = 0x61;
constexpr uint8_t kDeleted = 0x64;

// Blank-padded comparison of at most n bytes, signed bytes, a NUL ending a
// string early.
int ref_strbcmp(const uint8_t* ua, const uint8_t* ub, int n) {
  // Signed bytes put values from 0x80 up before the ASCII characters.
  const int8_t* a = reinterpret_cast<const int8_t*>(ua);
  const int8_t* b = reinterpret_cast<const int8_t*>(ub);
  while (n > 0 && *a != 0 && *b != 0) {
    int x = *a++;
    int y = *b++;
    n -= 1;
    if (x != y) return x - y;
  }
  if (n <= 0) return 0;
  // One string ended early, so the rest of the other is compared with blanks: "AB" equals "AB  ",
  // while "AB" against "ABC" gives 32 - 67 = -35.
  if (*a != 0) {
    for (; n > 0; --n, ++a) {
      if (*a == 0) return 0;
      if (*a != ' ') return *a - 32;
    }
  } else {
    for (; n > 0; --n, ++b) {
      if (*b == 0) return 0;
      if (*b != ' ') return 32 - *b;
    }
  }
  return 0;
}

// Comparing instead of subtracting keeps far-apart 32-bit values from overflowing.
template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The sign of the result gives the order. A type not listed compares as equal, which leaves the
// decision to later parts or to the record number.
int ref_compare_field(int type, const uint8_t* a, const uint8_t* b, int length) {
  switch (type) {
    case 1:
      return ref_strbcmp(a, b, length);
    case 2:
    case 4:
    case 8:
    case 9:
      if (length == 2) return three_way(get16(a), get16(b));
      return three_way(get32(a), get32(b));
    case 3:
    case 5:
      if (length == 4) return three_way(get_f32(a), get_f32(b));
      return three_way(get_f64(a), get_f64(b));
    case 6:
      return static_cast<int8_t>(a[0]) - static_cast<int8_t>(b[0]);
    // Unlike type 1 this compares unsigned bytes and gives blanks no special treatment; a NUL at
    // the same place in both ends the comparison as equal.
    case 7: {
      for (int i = 0; i < length; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

std::string describe_write(const FileWrite& w, int rec_len) {
  if (w.file == 'i') {
    // A write of 512 bytes on a block boundary is a whole block, and a 4-byte write inside block 0
    // is a root word: offset 508 is word 127, the head of the free chain.
    if (w.bytes.size() == 512 && w.off % 512 == 0) {
      std::string s = "index block " + std::to_string(w.off / 512) + " (count " +
                      std::to_string(get16(w.bytes.data())) + ", child[0] " +
                      std::to_string(get32(w.bytes.data() + 2)) + ")";
      return s;
    }
    if (w.bytes.size() == 4 && w.off % 4 == 0 && w.off < 512) {
      return "index word " + std::to_string(w.off / 4) + " = " +
             std::to_string(get32(w.bytes.data()));
    }
    return "index bytes " + std::to_string(w.off) + "+" + std::to_string(w.bytes.size());
  }
  // The place counts from 0 in the file. It equals the record number when record space is reused,
  // and is one less otherwise, as in seek_record().
  if (w.file == 'd' && rec_len > 0 && static_cast<int>(w.bytes.size()) == rec_len &&
      w.off % rec_len == 0) {
    char st[8];
    std::snprintf(st, sizeof st, "%02x", w.bytes[0]);
    return "data bytes at record place " + std::to_string(w.off / rec_len) + " (status " + st +
           ")";
  }
  return std::string(1, w.file) + " bytes " + std::to_string(w.off) + "+" +
         std::to_string(w.bytes.size());
}

// ---------------------------------------------------------------------------
// Construction, geometry and block layout
// ---------------------------------------------------------------------------
RefTable::RefTable(const DictSpec& dspec)
    : rec_len_(dspec.rec_len),
      rec_base_(dspec.rec_base),
      org_(dspec.org),
      reuse_((dspec.flags & 1) != 0),
      nkeys_(dspec.keys.empty() ? 0 : static_cast<int>(dspec.keys.size()) - 1) {
  // nkeys_ is the highest index number, not the count: three keys give 2. With no keys the loop
  // still runs once and leaves an empty part list for index 0.
  for (int k = 0; k <= nkeys_; ++k) {
    std::vector<Part> list;
    if (k < static_cast<int>(dspec.keys.size())) {
      for (size_t j = 0; j < dspec.keys[k].size() && j < 8; ++j) {
        int num = dspec.keys[k][j];
        // Field numbers start at 1, and a zero or negative number ends the key early.
        if (num <= 0) break;
        const FieldSpec& f = dspec.fields[static_cast<size_t>(num - 1)];
        list.push_back(Part{f.length, f.offset, f.type, f.count,
                            static_cast<int16_t>(f.elem_len != 0 ? f.elem_len : f.length)});
      }
    }
    parts_.push_back(list);
  }
  // Block 0 holds the root words and block 1 is left alone, so the first block appended to a new
  // file is block 2.
  index_.assign(2 * kBlock, 0);
  rec_buf_.assign(static_cast<size_t>(rec_len_), 0);
  dict_long_ = dspec.record_count;
  // This needs parts_ to be filled, because L_ and M_ are worked out from it.
  select_index(nkeys_);
}

// Replaces both files without logging a write. The index is padded to one block at least, so that
// reading any root word stays inside the vector.
void RefTable::load(const std::vector<uint8_t>& index_file, const std::vector<uint8_t>& data_file) {
  index_ = index_file;
  if (index_.size() < kBlock) index_.resize(kBlock, 0);
  data_ = data_file;
}

// An entry is a 4-byte record number followed by the key parts.
int RefTable::entry_len(int i) const {
  int l = 4;
  for (size_t j = 0; j < parts_[i].size() && j < 8; ++j) {
    if (parts_[i][j].length <= 0) break;
    l += parts_[i][j].length;
  }
  return l;
}

// 512 bytes less the 2-byte count and child 0 leave 506, and each entry takes its length plus a
// 4-byte child. The result is rounded down to an even number so that a full block is exactly two
// halves: length 8 gives 506 / 12 = 42, length 20 gives 21 and so 20.
int RefTable::max_entries(int i) const { return 506 / (entry_len(i) + 4) / 2 * 2; }

// A number outside the indexes changes cur_index_ alone; L_ and M_ keep their old values.
void RefTable::select_index(int n) {
  cur_index_ = n;
  if (n >= 0 && n <= nkeys_) {
    L_ = entry_len(n);
    M_ = max_entries(n);
  }
}

void RefTable::note_fault(const std::string& what) {
  if (fault_.empty()) fault_ = what;
}

int RefTable::count(const Block& B) const { return get16(B.b); }
void RefTable::set_count(Block& B, int v) const { put16(B.b, v); }

// A block with n entries has n + 1 children, so i may equal M_. Child i leads to the entries
// before entry i, child i + 1 to those after it.
int32_t RefTable::child(const Block& B, int i) {
  if (i < 0 || i > M_) {
    note_fault("child " + std::to_string(i) + " outside 0.." + std::to_string(M_));
    return 0;
  }
  return get32(B.b + 2 + 4 * i);
}

void RefTable::set_child(Block& B, int i, int32_t v) {
  if (i < 0 || i > M_) {
    note_fault("child " + std::to_string(i) + " outside 0.." + std::to_string(M_));
    return;
  }
  put32(B.b + 2 + 4 * i, v);
}

uint8_t* RefTable::entry(Block& B, int a) {
  if (a < 0 || a >= M_) {
    note_fault("entry " + std::to_string(a) + " outside 0.." + std::to_string(M_ - 1));
    a = 0;
  }
  // The entries follow the count and all M_ + 1 child words, used or not. With L 8 and M 42 they
  // start at 174 and end at 510.
  return B.b + 6 + 4 * M_ + a * L_;
}

// The source may be an entry of the same block, as when entries are shifted.
void RefTable::set_entry(Block& B, int a, const uint8_t* e) { std::memmove(entry(B, a), e, L_); }

void RefTable::zero(Block& B) const { std::memset(B.b, 0, sizeof B.b); }

// ---------------------------------------------------------------------------
// Index file
// ---------------------------------------------------------------------------
bool RefTable::read_block(Block& B, int32_t n) {
  int64_t off = static_cast<int64_t>(n) * kBlock;
  // A block outside the file reads as zeros. The tree code does not test the result, so such a
  // block appears as one with count 0, which block_search() notes as a fault.
  if (n < 0 || off + kBlock > static_cast<int64_t>(index_.size())) {
    zero(B);
    return false;
  }
  std::memcpy(B.b, index_.data() + off, kBlock);
  return true;
}

// Writing past the end extends the file, with zeros in any gap. The whole block is logged,
// including stale bytes beyond its count.
void RefTable::write_block(const Block& B, int32_t n) {
  if (n < 0) {
    note_fault("write of block " + std::to_string(n));
    return;
  }
  size_t off = static_cast<size_t>(n) * kBlock;
  if (index_.size() < off + kBlock) index_.resize(off + kBlock, 0);
  std::memcpy(index_.data() + off, B.b, kBlock);
  writes_.push_back(
      FileWrite{'i', static_cast<int64_t>(off), std::vector<uint8_t>(B.b, B.b + kBlock)});
}

// Reads the word of cur_index_ in block 0; 0 means an empty tree. With cur_index_ at kFreeWord the
// same word access serves the free chain.
int32_t RefTable::read_root() { return get32(index_.data() + 4 * cur_index_); }

void RefTable::write_root(int32_t v) {
  uint8_t w[4];
  put32(w, v);
  std::memcpy(index_.data() + 4 * cur_index_, w, 4);
  writes_.push_back(FileWrite{'i', 4 * cur_index_, std::vector<uint8_t>(w, w + 4)});
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------
int RefTable::build_key(int i, uint8_t* key) const {
  // Packs the key parts of rec_buf_ one after another without gaps and returns their total length.
  // The caller provides the room.
  int p = 0;
  for (size_t j = 0; j < parts_[i].size() && j < 8; ++j) {
    const Part& part = parts_[i][j];
    if (part.length < 1) break;
    std::memcpy(key + p, rec_buf_.data() + rec_base_ + part.offset, part.length);
    p += part.length;
  }
  return p;
}

int RefTable::compare_parts(const std::vector<Part>& parts, const uint8_t* a, const uint8_t* b,
                            bool tie) const {
  // Starts behind the record number. With tie set, the record number decides between equal keys,
  // so records with the same key still have distinct, ordered entries.
  int p = 4;
  int r = 0;
  for (size_t j = 0; j < parts.size() && j < 8; ++j) {
    const Part& part = parts[j];
    if (part.length <= 0) break;
    if (part.count <= 1) {
      r = ref_compare_field(part.type, a + p, b + p, part.length);
      p += part.length;
    } else {
      // A repeated field is compared element by element, and the first difference decides.
      for (int e = 0; e < part.count; ++e) {
        r = ref_compare_field(part.type, a + p, b + p, part.elem_len);
        if (r != 0) break;
        p += part.elem_len;
      }
    }
    if (r != 0) break;
  }
  if (r == 0 && tie) r = three_way(get32(a), get32(b));
  return r;
}

int RefTable::compare_entries(const uint8_t* a, const uint8_t* b, bool tie) const {
  return compare_parts(parts_[cur_index_], a, b, tie);
}

int RefTable::compare(int i, const uint8_t* a, const uint8_t* b, bool tie) const {
  return compare_parts(parts_[i], a, b, tie);
}

// Binary search that returns 1 on an exact match. The slot is then the 0-based place of the match;
// otherwise it is the number of smaller entries, which is both the child to descend into and the
// place to insert.
int RefTable::block_search(const uint8_t* key, Block& B, int* slot) {
  int lo = 1;
  int hi = count(B);
  if (hi < 1) {
    note_fault("block_search on a block without entries");
    *slot = 0;
    return 0;
  }
  do {
    int mid = (lo + hi) / 2;
    int r = compare_entries(key, entry(B, mid - 1), true);
    // A match moves both bounds, leaving them 2 apart instead of 1. With three entries and a key
    // equal to the second, mid is 2, hi becomes 1 and lo 3, so the slot is 1.
    if (r <= 0) hi = mid - 1;
    if (r >= 0) lo = mid + 1;
  } while (hi >= lo);
  *slot = hi;
  return lo - hi > 1 ? 1 : 0;
}

// Makes the entry from cur_recno_ and the key now in rec_buf_, trimmed to its real length.
std::vector<uint8_t> RefTable::record_entry(int i) {
  std::vector<uint8_t> e(4 + 256 + 8, 0);
  put32(e.data(), cur_recno_);
  int n = build_key(i, e.data() + 4);
  e.resize(static_cast<size_t>(4 + n));
  return e;
}

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------
bool RefTable::add_keys() {
  if (org_ != 5 && nkeys_ == 0) return true;
  int remembered = cur_index_;
  // Index 0 is kept as a tree only for organisation 5; the others start at index 1, and have
  // nothing to do when there is none.
  for (int i = org_ == 5 ? 0 : 1; i <= nkeys_; ++i) {
    std::vector<uint8_t> e = record_entry(i);
    if (!add_key(e.data(), i)) {
      select_index(remembered);
      return false;
    }
  }
  select_index(remembered);
  return true;
}

// Leaves index i selected, so callers restore their own. False means that the same key and record
// number are already present.
bool RefTable::add_key(const uint8_t* entry, int i) {
  select_index(i);
  return btree_insert(entry) >= 0;
}

// Returns a zeroed block, taken from the free chain if possible and otherwise appended. Only
// cur_index_ is switched to reach the chain word; L_ and M_ must stay those of the tree being
// changed.
int32_t RefTable::alloc_block() {
  int remembered = cur_index_;
  cur_index_ = kFreeWord;
  int32_t head = read_root();
  if (head > 0) {
    Block B;
    read_block(B, head);
    // A free block carries count -1 and the next free block in the place of child 0. A head
    // without a negative count is not used, and the file is extended instead.
    if (count(B) < 0) {
      write_root(get32(B.b + 2));
    } else {
      head = 0;
    }
  }
  cur_index_ = remembered;
  Block Z;
  zero(Z);
  if (head > 0) {
    write_block(Z, head);
    cases_.blocks_reused++;
    return head;
  }
  // Rounds up to whole blocks: 1024 bytes give block 2, 1025 bytes give block 3.
  int32_t n = static_cast<int32_t>((static_cast<int64_t>(index_.size()) + 511) / 512);
  write_block(Z, n);
  cases_.blocks_appended++;
  return n;
}

void RefTable::free_block(int32_t n) {
  int remembered = cur_index_;
  cur_index_ = kFreeWord;
  Block B;
  zero(B);
  put16(B.b, -1);
  // The old head must be stored in the block before the chain word is pointed at it, or the rest
  // of the chain would be lost.
  put32(B.b + 2, read_root());
  write_block(B, n);
  write_root(n);
  cur_index_ = remembered;
}

// Puts E at 0-based pos with R as the child to its right, or returns 0 and changes nothing when
// the block is full. With 3 entries and pos 1, entries 2 and 1 move up one place, then E lands at
// 1 and R becomes child 2.
int RefTable::insert_entry(const uint8_t* E, int32_t R, int pos, Block& B) {
  if (count(B) >= M_) return 0;
  int n = count(B) + 1;
  set_count(B, n);
  for (int j = n; j >= pos + 2; --j) {
    set_entry(B, j - 1, entry(B, j - 2));
    set_child(B, j, child(B, j - 1));
  }
  set_entry(B, pos, E);
  set_child(B, pos + 1, R);
  return 1;
}

// Returns 1 when inserted and -1 when the entry already exists.
int RefTable::btree_insert(const uint8_t* e) {
  std::vector<uint8_t> E(e, e + L_);
  int32_t R = 0;
  int32_t root = read_root();
  if (root == 0) {
    root = alloc_block();
    Block B;
    zero(B);
    set_count(B, 1);
    set_entry(B, 0, E.data());
    write_block(B, root);
    write_root(root);
    cases_.first_roots++;
    return 1;
  }
  int r = insert_below(E, R, root);
  if (r == -1) return -1;
  if (r == 0) {
    // The root itself was full. After the split E is the middle entry and R the new right block,
    // and a root with that one entry joins the halves. The tree gains a level only here, which
    // keeps all leaves at one depth.
    split_block(root, E, R);
    int32_t old = root;
    root = alloc_block();
    Block B;
    zero(B);
    set_count(B, 1);
    set_entry(B, 0, E.data());
    set_child(B, 0, old);
    set_child(B, 1, R);
    write_block(B, root);
    write_root(root);
    cases_.new_roots++;
  }
  return 1;
}

// Returns 1 when done and -1 for an existing entry. 0 means that block b is full and unchanged,
// with E and its right child R still to be placed; the caller then rotates into a sibling or
// splits b.
int RefTable::insert_below(std::vector<uint8_t>& E, int32_t& R, int32_t b) {
  if (b == 0) return 0;
  Block B;
  read_block(B, b);
  int slot = 0;
  if (block_search(E.data(), B, &slot)) return -1;
  int32_t c = child(B, slot);
  if (c == 0) {
    if (insert_entry(E.data(), 0, slot, B)) {
      write_block(B, b);
      cases_.leaf_inserts++;
      return 1;
    }
    return 0;
  }
  int r = insert_below(E, R, c);
  if (r != 0) return r;
  // A rotation rewrites the parent in the file, so the local B is out of date and must not be
  // written afterwards. Without a rotation B is still current and takes the middle entry of the
  // split at slot.
  if (rotate_into_sibling(E, R, b, c)) return 1;
  split_block(c, E, R);
  if (insert_entry(E.data(), R, slot, B)) {
    write_block(B, b);
    return 1;
  }
  cases_.cascades++;
  return 0;
}

int RefTable::child_position(int32_t c, Block& P) {
  for (int i = 0; i <= count(P); ++i) {
    if (child(P, i) == c) return i;
  }
  return -1;
}

// Makes room for E in the full block c by passing one entry through the parent to a sibling, the
// left one first. Returns 0 and writes nothing when neither has space.
int RefTable::rotate_into_sibling(const std::vector<uint8_t>& E, int32_t R, int32_t p,
                                  int32_t c) {
  Block P, C, S;
  read_block(P, p);
  read_block(C, c);
  int s = 0;
  block_search(E.data(), C, &s);
  int k = child_position(c, P);
  int done = 0;
  int32_t t = 0;
  if (k > 0) {
    t = child(P, k - 1);
    read_block(S, t);
    if (count(S) < M_) {
      // E sorts before everything in C, so it becomes the separator itself. The old separator goes
      // left with C's first child, and R takes that child's place.
      if (s == 0) {
        insert_entry(entry(P, k - 1), child(C, 0), count(S), S);
        set_entry(P, k - 1, E.data());
        set_child(C, 0, R);
      } else {
        // The separator moves left, C's first entry moves up, and the entries before s close the
        // gap so that E fits at s - 1. C stays full.
        insert_entry(entry(P, k - 1), child(C, 0), count(S), S);
        set_entry(P, k - 1, entry(C, 0));
        for (int j = 0; j <= s - 2; ++j) set_entry(C, j, entry(C, j + 1));
        for (int j = 0; j <= s - 1; ++j) set_child(C, j, child(C, j + 1));
        set_entry(C, s - 1, E.data());
        set_child(C, s, R);
      }
      done = 1;
      cases_.rotate_left++;
      if (s == 0) cases_.rotate_left_front++;
    }
  }
  if (!done && k < count(P)) {
    t = child(P, k + 1);
    read_block(S, t);
    if (count(S) < M_) {
      set_count(S, count(S) + 1);
      for (int j = count(S); j >= 1; --j) {
        if (j > 1) set_entry(S, j - 1, entry(S, j - 2));
        set_child(S, j, child(S, j - 1));
      }
      // E sorts after everything in C: it becomes the separator, and R, whose entries follow E,
      // becomes the first child of S.
      if (s == M_) {
        set_entry(S, 0, entry(P, k));
        set_child(S, 0, R);
        set_entry(P, k, E.data());
      } else {
        set_entry(S, 0, entry(P, k));
        // C's last child must be read before the count drops. That leaves room in C for E at s.
        set_child(S, 0, child(C, count(C)));
        set_entry(P, k, entry(C, M_ - 1));
        set_count(C, count(C) - 1);
        insert_entry(E.data(), R, s, C);
      }
      done = 1;
      cases_.rotate_right++;
      if (s == M_) cases_.rotate_right_back++;
    }
  }
  if (done && child(C, 0) != 0) cases_.inner_rotations++;
  if (done) {
    write_block(P, p);
    write_block(C, c);
    write_block(S, t);
  }
  return done;
}

// Shares the M_ + 1 entries of full block b and E out as h, one middle entry and h: with M 42 that
// is 21, 1 and 21. On return E holds the middle entry and R the new right block, for the caller to
// place one level up.
void RefTable::split_block(int32_t b, std::vector<uint8_t>& E, int32_t& R) {
  Block B, N;
  read_block(B, b);
  int s = 0;
  block_search(E.data(), B, &s);
  int32_t n = alloc_block();
  zero(N);
  int h = M_ / 2;
  std::vector<uint8_t> Mid(static_cast<size_t>(L_));
  int32_t MR = 0;
  if (child(B, 0) != 0) cases_.inner_splits++;
  if (s > h) {
    cases_.split_high++;
    int s1 = s - h;
    // E belongs in the right half, so the middle is entry h. The entries after it are copied to N
    // in two runs, with E between them at s1 - 1.
    std::memcpy(Mid.data(), entry(B, h), L_);
    MR = child(B, h + 1);
    for (int j = 1; j <= s1 - 1; ++j) {
      set_entry(N, j - 1, entry(B, h + j));
      set_child(N, j, child(B, h + j + 1));
    }
    set_entry(N, s1 - 1, E.data());
    set_child(N, s1, R);
    for (int j = s1 + 1; j <= h; ++j) {
      set_entry(N, j - 1, entry(B, h + j - 1));
      set_child(N, j, child(B, h + j));
    }
  } else if (s == h) {
    cases_.split_middle++;
    // E is the middle entry itself, and its child R becomes the first child of N.
    Mid = E;
    MR = R;
    for (int j = 1; j <= h; ++j) {
      set_entry(N, j - 1, entry(B, h + j - 1));
      set_child(N, j, child(B, h + j));
    }
  } else {
    cases_.split_low++;
    // E belongs in the left half. The middle entry and its child are saved first, because the
    // shift below overwrites their places; N is filled from higher places, which the shift leaves
    // alone.
    std::memcpy(Mid.data(), entry(B, h - 1), L_);
    MR = child(B, h);
    for (int j = h; j >= s + 2; --j) {
      set_entry(B, j - 1, entry(B, j - 2));
      set_child(B, j, child(B, j - 1));
    }
    set_entry(B, s, E.data());
    set_child(B, s + 1, R);
    for (int j = 1; j <= h; ++j) {
      set_entry(N, j - 1, entry(B, h + j - 1));
      set_child(N, j, child(B, h + j));
    }
  }
  set_count(B, h);
  set_count(N, h);
  set_child(N, 0, MR);
  write_block(B, b);
  write_block(N, n);
  E = Mid;
  R = n;
  cases_.splits++;
}

// ---------------------------------------------------------------------------
// Deletion
// ---------------------------------------------------------------------------
bool RefTable::remove_keys() {
  if (org_ != 5 && nkeys_ == 0) return true;
  int remembered = cur_index_;
  for (int i = org_ == 5 ? 0 : 1; i <= nkeys_; ++i) {
    std::vector<uint8_t> e = record_entry(i);
    if (!remove_key(e.data(), i)) {
      select_index(remembered);
      return false;
    }
  }
  select_index(remembered);
  return true;
}

// False means that the entry was not in index i. The index stays selected, as in add_key().
bool RefTable::remove_key(const uint8_t* entry, int i) {
  select_index(i);
  return btree_delete(entry) >= 0;
}

bool RefTable::update_keys(const uint8_t* buf) {
  int remembered = cur_index_;
  for (int i = 0; i <= nkeys_; ++i) {
    // The record is read again for each index, because move_fields_in() has replaced the old
    // fields in rec_buf_. The file still holds the old record until update() writes it.
    read_record(cur_recno_);
    std::vector<uint8_t> O = record_entry(i);
    move_fields_in(buf);
    std::vector<uint8_t> N = record_entry(i);
    if (O != N) {
      if (!remove_key(O.data(), i)) {
        select_index(remembered);
        return false;
      }
      if (!add_key(N.data(), i)) {
        // Puts the old entry back when the new one is refused.
        add_key(O.data(), i);
        select_index(remembered);
        return false;
      }
    }
  }
  select_index(remembered);
  return true;
}

// Returns 1 when deleted and -2 when the entry or the whole tree is absent.
int RefTable::btree_delete(const uint8_t* e) {
  std::vector<uint8_t> E(e, e + L_);
  int32_t root = read_root();
  if (root == 0) return -2;
  int r = delete_below(E.data(), root);
  if (r == -2) return -2;
  if (r == -3) {
    Block B;
    read_block(B, root);
    // The root may hold fewer than half its entries, but not none. An empty root gives way to its
    // child 0, the block left by a merge, or 0 when the last leaf entry is gone and the tree is
    // empty.
    if (count(B) == 0) {
      int32_t old = root;
      root = child(B, 0);
      free_block(old);
      write_root(root);
      cases_.root_collapses++;
      if (root == 0) cases_.emptied++;
    }
  }
  return 1;
}

// Returns 0 when done, -2 when not found, and -3 when block b has dropped below half full, which
// the caller must repair.
int RefTable::delete_below(const uint8_t* E, int32_t b) {
  if (b == 0) return -2;
  Block B;
  read_block(B, b);
  int slot = 0;
  int found = block_search(E, B, &slot);
  int32_t c = child(B, slot);
  int r = 0;
  int h = M_ / 2;
  if (found && c == 0) {
    set_count(B, count(B) - 1);
    if (count(B) < h) r = -3;
    for (int j = slot + 1; j <= count(B); ++j) {
      set_entry(B, j - 1, entry(B, j));
      set_child(B, j, child(B, j + 1));
    }
    write_block(B, b);
    cases_.leaf_deletes++;
    return r;
  }
  if (found) {
    cases_.inner_deletes++;
    // An entry in an inner block is replaced by the largest entry of the subtree to its left, so
    // the deletion really happens in a leaf. Both helpers work on the stored blocks, so the local
    // B is not written here.
    take_predecessor(b, c, r, slot + 1, 1);
    if (r == -3) fix_underflow(b, c, slot, r);
    return r;
  }
  r = delete_below(E, c);
  if (r == -3) fix_underflow(b, c, slot, r);
  return r;
}

// Follows the last child down to a leaf and moves that leaf's last entry into place pos (counted
// from 1) of block t. On the way back each level repairs the child below it, and r tells the
// caller whether block c is now short.
void RefTable::take_predecessor(int32_t t, int32_t c, int& r, int pos, int depth) {
  Block C;
  read_block(C, c);
  int m = count(C);
  int32_t d = child(C, m);
  if (d != 0) {
    take_predecessor(t, d, r, pos, depth + 1);
    if (r == -3) fix_underflow(c, d, m, r);
    return;
  }
  if (depth > 1) cases_.deep_predecessor++;
  Block T;
  read_block(T, t);
  set_entry(T, pos - 1, entry(C, m - 1));
  set_count(C, m - 1);
  r = m - 1 < M_ / 2 ? -3 : 0;
  write_block(T, t);
  write_block(C, c);
}

// Repairs child k of p, which holds h - 1 entries, from its right sibling or, for the last child,
// from the left one. It borrows if the sibling can spare entries and merges otherwise; r becomes
// -3 if a merge leaves the parent short.
void RefTable::fix_underflow(int32_t p, int32_t c, int k, int& r) {
  Block P, C, S;
  read_block(P, p);
  read_block(C, c);
  int n = count(P);
  int h = M_ / 2;
  if (child(C, 0) != 0) cases_.inner_fixes++;
  if (k < n) {
    k = k + 1;
    int32_t t = child(P, k);
    read_block(S, t);
    int s = count(S);
    // Borrows enough to even the two out. With h 21 and s 30, q is 5 and both end with 25; with s
    // 21, q is 0 and the blocks merge.
    int q = (s - h + 1) / 2;
    // The separator comes down behind C's h - 1 entries, with the first child of S to its right.
    // Both the borrow and the merge build on this.
    set_entry(C, h - 1, entry(P, k - 1));
    set_child(C, h, child(S, 0));
    if (q > 0) {
      for (int j = 1; j <= q - 1; ++j) {
        set_entry(C, h + j - 1, entry(S, j - 1));
        set_child(C, h + j, child(S, j));
      }
      set_entry(P, k - 1, entry(S, q - 1));
      // Child q becomes the first child of S before the shift, which starts at child 1.
      set_child(S, 0, child(S, q));
      s = s - q;
      for (int j = 1; j <= s; ++j) {
        set_entry(S, j - 1, entry(S, j + q - 1));
        set_child(S, j, child(S, j + q));
      }
      set_count(S, s);
      set_count(C, h + q - 1);
      r = 0;
      write_block(S, t);
      cases_.borrow_right++;
      if (q > 1) cases_.multi_borrow++;
    } else {
      // The merged block is exactly full: h - 1 entries, the separator and h from the sibling make
      // M_. The parent then closes the gap left by its separator and by child t.
      for (int j = 1; j <= h; ++j) {
        set_entry(C, h + j - 1, entry(S, j - 1));
        set_child(C, h + j, child(S, j));
      }
      for (int j = k; j <= n - 1; ++j) {
        set_entry(P, j - 1, entry(P, j));
        set_child(P, j, child(P, j + 1));
      }
      set_count(C, M_);
      set_count(P, n - 1);
      r = n - 1 < h ? -3 : 0;
      free_block(t);
      cases_.merge_right++;
    }
    write_block(C, c);
  } else {
    int32_t t = child(P, k - 1);
    read_block(S, t);
    // Counts the separator in with the sibling's entries. With h 21 and 30 entries, s1 is 31 and q
    // is 5, and again both blocks end with 25.
    int s1 = count(S) + 1;
    int q = (s1 - h) / 2;
    if (q > 0) {
      // Runs from the top down so that no entry is overwritten before it has moved.
      for (int j = h - 1; j >= 1; --j) {
        set_entry(C, j + q - 1, entry(C, j - 1));
        set_child(C, j + q, child(C, j));
      }
      set_child(C, q, child(C, 0));
      set_entry(C, q - 1, entry(P, k - 1));
      s1 = s1 - q;
      for (int j = q - 1; j >= 1; --j) {
        set_entry(C, j - 1, entry(S, j + s1 - 1));
        set_child(C, j, child(S, j + s1));
      }
      set_child(C, 0, child(S, s1));
      set_entry(P, k - 1, entry(S, s1 - 1));
      set_count(S, s1 - 1);
      set_count(C, h + q - 1);
      r = 0;
      write_block(C, c);
      cases_.borrow_left++;
      if (q > 1) cases_.multi_borrow++;
    } else {
      // The separator and C's entries are appended to S. Here k is the parent's last child, so
      // lowering its count is enough to drop the separator and c.
      set_entry(S, s1 - 1, entry(P, k - 1));
      set_child(S, s1, child(C, 0));
      for (int j = 1; j <= h - 1; ++j) {
        set_entry(S, j + s1 - 1, entry(C, j - 1));
        set_child(S, j + s1, child(C, j));
      }
      set_count(S, M_);
      set_count(P, n - 1);
      r = n - 1 < h ? -3 : 0;
      free_block(c);
      cases_.merge_left++;
    }
    write_block(S, t);
  }
  write_block(P, p);
}

// ---------------------------------------------------------------------------
// Data file
// ---------------------------------------------------------------------------
int64_t RefTable::seek_record(int32_t n, bool must_exist) const {
  int64_t p;
  // Without reuse, record 1 is at offset 0. With reuse, record 0 is the head of the deleted chain
  // and record n follows at n times the length: at 23 bytes, record 3 is at 46 or at 69.
  if (!reuse_) {
    if (n < 1) return -1;
    p = n - 1;
  } else {
    if (n < 0) return -1;
    p = n;
  }
  int64_t off = p * rec_len_;
  if (must_exist && off >= static_cast<int64_t>(data_.size())) return -1;
  return off;
}

void RefTable::clear_rec_buf() { std::memset(rec_buf_.data(), 0, rec_buf_.size()); }

// On failure, including a record cut off by the end of the file, rec_buf_ is left zeroed.
bool RefTable::read_record(int32_t n) {
  int64_t off = seek_record(n, true);
  if (off < 0 || off + rec_len_ > static_cast<int64_t>(data_.size())) {
    clear_rec_buf();
    return false;
  }
  std::memcpy(rec_buf_.data(), data_.data() + off, rec_buf_.size());
  return true;
}

bool RefTable::write_record(int32_t n) {
  int64_t off = seek_record(n, false);
  if (off < 0) {
    clear_rec_buf();
    return false;
  }
  if (static_cast<int64_t>(data_.size()) < off + rec_len_)
    data_.resize(static_cast<size_t>(off + rec_len_), 0);
  std::memcpy(data_.data() + off, rec_buf_.data(), rec_buf_.size());
  writes_.push_back(FileWrite{'d', off, rec_buf_});
  return true;
}

int32_t RefTable::dnrec() {
  int64_t size = static_cast<int64_t>(data_.size());
  // A partial record counts as a whole one, and record 0 is left out under reuse: 70 bytes of
  // 23-byte records give 4, or 3 with reuse.
  int32_t n = static_cast<int32_t>((size + rec_len_ - 1) / rec_len_);
  if (reuse_ && n > 0) n -= 1;
  dict_long_ = n;
  return n;
}

void RefTable::move_fields_in(const uint8_t* buf) {
  // The bytes before rec_base_, with the status, stay as they are. buf must hold rec_len_ -
  // rec_base_ bytes.
  std::memcpy(rec_buf_.data() + rec_base_, buf, static_cast<size_t>(rec_len_ - rec_base_));
}

// Picks the number for a new record and sets cur_recno_. It works in rec_buf_, so the caller fills
// in the fields afterwards.
int32_t RefTable::new_record_number() {
  dnrec();
  int32_t r = dict_long_ + 1;
  cur_recno_ = r;
  if (!reuse_) {
    cases_.records_appended++;
    return r;
  }
  if (!read_record(0)) {
    // Record 0 must exist before the first record is written as number 1.
    write_record(0);
    cases_.records_appended++;
    return r;
  }
  if (rec_buf_[0] != kActive) {
    cases_.records_appended++;
    return r;
  }
  int32_t h = get32(rec_buf_.data() + rec_base_);
  if (1 <= h && h <= dict_long_) {
    read_record(h);
    if (rec_buf_[0] != kActive) {
      // A deleted record holds the link to the next one where record 0 keeps its own. Writing it
      // back as record 0, marked active, therefore takes h off the chain.
      rec_buf_[0] = kActive;
      write_record(0);
      cur_recno_ = h;
      cases_.records_reused++;
      return h;
    }
  }
  // The link is 0 at the end of the chain, out of range, or leads to an active record. Record 0 is
  // cleared and the new record goes to the end.
  clear_rec_buf();
  write_record(0);
  cases_.chain_dropped++;
  cases_.records_appended++;
  return r;
}

int32_t RefTable::insert(const uint8_t* buf) {
  int32_t r = new_record_number();
  if (r < 0) return -1;
  // Removes what new_record_number() left in the buffer before the keys are built from it.
  clear_rec_buf();
  move_fields_in(buf);
  if (!add_keys()) return -1;
  rec_buf_[0] = kActive;
  if (!write_record(r)) {
    // The keys go in before the record, so a failed write has to take them out again.
    remove_keys();
    return -1;
  }
  return r;
}

int32_t RefTable::update(int32_t recno, const uint8_t* buf) {
  cur_recno_ = recno;
  int32_t r = cur_recno_;
  if (!read_record(r)) return -1;
  if (rec_buf_[0] != kActive) return -1;
  std::vector<uint8_t> old_key(300, 0), new_key(300, 0);
  build_key(0, old_key.data());
  move_fields_in(buf);
  int n = build_key(0, new_key.data());
  // The key of index 0 may not change; an update that alters any byte of it is refused before
  // anything is written. update_keys() therefore finds no difference at index 0.
  if (std::memcmp(old_key.data(), new_key.data(), static_cast<size_t>(n)) != 0) return -1;
  if (!update_keys(buf)) return -1;
  // Builds the record afresh from the file, so that its status byte is kept.
  if (!read_record(r)) return -1;
  move_fields_in(buf);
  if (!write_record(r)) return -1;
  return r;
}

int32_t RefTable::remove(int32_t recno) {
  cur_recno_ = recno;
  int32_t r = cur_recno_;
  if (!read_record(r)) return -1;
  if (rec_buf_[0] != kActive) return -1;
  if (!remove_keys()) {
    add_keys();
    return -1;
  }
  clear_rec_buf();
  if (reuse_ && (org_ == 1 || org_ == 5)) {
    // Record 0 is copied over the deleted record with the deleted status, which saves the old
    // chain head there. Record 0 is then written with r as the new head, so the record deleted
    // last is reused first.
    if (!read_record(0)) return -1;
    rec_buf_[0] = kDeleted;
    if (!write_record(r)) return -1;
    clear_rec_buf();
    put32(rec_buf_.data() + rec_base_, r);
    rec_buf_[0] = kActive;
    if (!write_record(0)) return -1;
  } else {
    rec_buf_[0] = kDeleted;
    if (!write_record(r)) return -1;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Self-check of the model's trees
// ---------------------------------------------------------------------------
void RefTable::walk(int32_t b, int depth, std::vector<std::vector<uint8_t>>* out,
                    int* leaf_depth, std::string* fault, int guard) const {
  // Uses L_, M_ of the index being walked (set by entries()).
  if (!fault->empty()) return;
  // The depth limit stops a walk through blocks that link back to each other. Blocks 0 and 1
  // cannot belong to a tree.
  if (guard > 40 || b < 2 || static_cast<size_t>(b + 1) * kBlock > index_.size()) {
    *fault = "bad block number " + std::to_string(b);
    return;
  }
  const uint8_t* B = index_.data() + static_cast<size_t>(b) * kBlock;
  int n = get16(B);
  // Every block but the root must be at least half full.
  if (n < 1 || n > M_ || (depth > 0 && n < M_ / 2)) {
    *fault = "block " + std::to_string(b) + " holds " + std::to_string(n) + " entries";
    return;
  }
  bool leaf = get32(B + 2) == 0;
  for (int i = 0; i <= n; ++i) {
    int32_t c = get32(B + 2 + 4 * i);
    if (leaf && c != 0) {
      *fault = "leaf " + std::to_string(b) + " has a child";
      return;
    }
    // Child i is walked before entry i is added, so the entries come out in key order.
    if (!leaf) walk(c, depth + 1, out, leaf_depth, fault, guard + 1);
    if (i < n) {
      const uint8_t* e = B + 6 + 4 * M_ + i * L_;
      out->push_back(std::vector<uint8_t>(e, e + L_));
    }
  }
  if (leaf) {
    // The first leaf sets the depth that the others must match.
    if (*leaf_depth < 0) *leaf_depth = depth;
    if (*leaf_depth != depth) *fault = "leaves at different depths";
  }
}

std::vector<std::vector<uint8_t>> RefTable::entries(int i, std::string* fault) const {
  std::vector<std::vector<uint8_t>> out;
  fault->clear();
  // walk() needs L_ and M_ of index i, so the selection is changed despite const and put back
  // before returning. After a fault the result holds the entries gathered up to then.
  RefTable* self = const_cast<RefTable*>(this);
  int saved_index = cur_index_, saved_L = L_, saved_M = M_;
  self->select_index(i);
  int32_t root = get32(index_.data() + 4 * i);
  if (root != 0) {
    int leaf_depth = -1;
    walk(root, 0, &out, &leaf_depth, fault, 0);
  }
  for (size_t j = 1; fault->empty() && j < out.size(); ++j) {
    // Neighbours must rise strictly, record number included, so an entry stored twice is reported
    // too.
    if (compare(i, out[j - 1].data(), out[j].data(), true) >= 0) *fault = "entries out of order";
  }
  self->cur_index_ = saved_index;
  self->L_ = saved_L;
  self->M_ = saved_M;
  return out;
}

}  // namespace testing_support
