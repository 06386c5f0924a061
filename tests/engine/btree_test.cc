// B-tree insertion and deletion on an index of capacity M = 4 (h = 2),
// checked block by block: the bytes of every block (stale slots beyond the
// count included), block numbers, header words and the order of the
// writes.  Then damaged index files and failed transfers.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::block_of;
using testing_support::describe_m4_block;
using testing_support::Entry;
using testing_support::free_block_image;
using testing_support::IndexImage;
using testing_support::IoLog;
using testing_support::m4_block;
using testing_support::m4_entry;
using testing_support::m4_geometry;
using testing_support::ScopedHost;
using testing_support::TestTable;
using testing_support::word_of;
using Writes = std::vector<std::string>;

class M4Index : public ::testing::Test {
 protected:
  void SetUp() override { open_with(IndexImage()); }

  void open_with(const IndexImage& img) {
    tt_.close();
    ASSERT_TRUE(tt_.write_data({}));
    ASSERT_TRUE(tt_.write_index(img));
    t_ = tt_.open("u");
    ASSERT_NE(t_, nullptr);
    forget_earlier_error();
  }

  // Entry v (record number v) into / out of index 0.
  int add(int v, int rec = 0) {
    Entry e = m4_entry(rec != 0 ? rec : v, v);
    return add_key(t_, e.data(), 0);
  }
  int remove(int v, int rec = 0) {
    Entry e = m4_entry(rec != 0 ? rec : v, v);
    return remove_key(t_, e.data(), 0);
  }
  // The same, returning the index writes it made.
  Writes add_logged(int v) {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(add(v), 1) << "adding " << v << ", error " << derror();
    return log.index_writes(t_->index_fd);
  }
  Writes remove_logged(int v) {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(remove(v), 1) << "removing " << v << ", error " << derror();
    return log.index_writes(t_->index_fd);
  }

  std::vector<uint8_t> file() const { return tt_.index_bytes(); }

  void expect_block(int32_t n, const std::vector<uint8_t>& want) {
    std::vector<uint8_t> got = block_of(file(), n);
    EXPECT_EQ(got, want) << "block " << n << "\n  got:  " << describe_m4_block(got.data())
                         << "\n  want: " << describe_m4_block(want.data());
  }

  // Image of the two-leaf tree: root 4 [sep] over leaves 2 and 3.
  static IndexImage two_leaves(int sep, const std::vector<int>& left,
                               const std::vector<int>& right) {
    IndexImage img;
    std::vector<Entry> l, r;
    for (int v : left) l.push_back(m4_entry(v, v));
    for (int v : right) r.push_back(m4_entry(v, v));
    img.set_node(2, m4_geometry(), l);
    img.set_node(3, m4_geometry(), r);
    img.set_node(4, m4_geometry(), {m4_entry(sep, sep)}, {2, 3});
    img.set_root(0, 4);
    return img;
  }
  // A single leaf root in block 2.
  static IndexImage one_leaf(const std::vector<int>& values) {
    IndexImage img;
    std::vector<Entry> e;
    for (int v : values) e.push_back(m4_entry(v, v));
    img.set_node(2, m4_geometry(), e);
    img.set_root(0, 2);
    return img;
  }

  TestTable tt_{testing_support::m4_dict()};
  db_table* t_ = nullptr;
};

// ---------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------

TEST_F(M4Index, GeometryOfTheFixture) {
  EXPECT_EQ(select_index(t_, 0), 104);
  EXPECT_EQ(t_->max_entries, 4);
}

TEST_F(M4Index, FirstEntryOfAnEmptyIndexGoesToBlockTwo) {
  EXPECT_EQ(add_logged(10), (Writes{"B2", "B2", "W0"}));
  std::vector<uint8_t> f = file();
  EXPECT_EQ(f.size(), 3u * 512);
  EXPECT_EQ(word_of(f, 0), 2);
  EXPECT_EQ(word_of(f, 127), 0);
  expect_block(2, m4_block(1, {}, {10}));
}

TEST_F(M4Index, WorkedExampleFillSplitAndPassToSibling) {
  for (int v : {10, 20, 30}) add_logged(v);
  EXPECT_EQ(add_logged(40), (Writes{"B2"}));
  expect_block(2, m4_block(4, {}, {10, 20, 30, 40}));

  // 25 splits the full root: the left half keeps 10, 20 (30 and 40 stay
  // behind as stale slots), 25 moves up into a new root in block 4.
  EXPECT_EQ(add_logged(25), (Writes{"B3", "B2", "B3", "B4", "B4", "W0"}));
  expect_block(2, m4_block(2, {}, {10, 20, 30, 40}));
  expect_block(3, m4_block(2, {}, {30, 40}));
  expect_block(4, m4_block(1, {2, 3}, {25}));
  EXPECT_EQ(word_of(file(), 0), 4);

  EXPECT_EQ(add_logged(5), (Writes{"B2"}));
  expect_block(2, m4_block(3, {}, {5, 10, 20, 40}));
  EXPECT_EQ(add_logged(7), (Writes{"B2"}));
  expect_block(2, m4_block(4, {}, {5, 7, 10, 20}));

  // 8 does not split the full left leaf: 25 moves down to the front of the
  // right leaf and 20 up into the root.  Writes: parent, child, sibling.
  EXPECT_EQ(add_logged(8), (Writes{"B4", "B2", "B3"}));
  expect_block(4, m4_block(1, {2, 3}, {20}));
  expect_block(2, m4_block(4, {}, {5, 7, 8, 10}));
  expect_block(3, m4_block(3, {}, {25, 30, 40}));
  EXPECT_EQ(file().size(), 5u * 512);
}

// Splitting the full leaf [10 20 30 40] with the new entry at every slot.
struct SplitCase {
  int value;
  std::vector<int32_t> left;   // block 2 afterwards (slots)
  std::vector<int32_t> right;  // block 3
  int up;                      // the root's entry
};

// Readable names for the cases (the value, not a dump of the struct's
// bytes, which differ from build to build).
void PrintTo(const SplitCase& c, std::ostream* os) { *os << "insert " << c.value; }

class M4Split : public M4Index, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(M4Split, MiddleEntryMovesUp) {
  const SplitCase& c = GetParam();
  for (int v : {10, 20, 30, 40}) add(v);
  EXPECT_EQ(add_logged(c.value), (Writes{"B3", "B2", "B3", "B4", "B4", "W0"}));
  expect_block(2, m4_block(2, {}, c.left));
  expect_block(3, m4_block(2, {}, c.right));
  expect_block(4, m4_block(1, {2, 3}, {c.up}));
}

INSTANTIATE_TEST_SUITE_P(AllSlots, M4Split,
                         ::testing::Values(SplitCase{5, {5, 10, 30, 40}, {30, 40}, 20},
                                           SplitCase{15, {10, 15, 30, 40}, {30, 40}, 20},
                                           SplitCase{25, {10, 20, 30, 40}, {30, 40}, 25},
                                           SplitCase{35, {10, 20, 30, 40}, {35, 40}, 30},
                                           SplitCase{45, {10, 20, 30, 40}, {40, 45}, 30}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) {
                           return "Insert" + std::to_string(i.param.value);
                         });

// A full root over five full leaves: no sibling has room, so the leaf
// splits, its middle entry goes up into the full root, which splits in
// turn, and a new root is made above.
struct CascadeCase {
  int value;
  int32_t leaf;                         // the leaf that splits
  std::vector<int32_t> leaf_after;      // its slots afterwards
  std::vector<int32_t> new_leaf;        // block 8
  std::vector<int32_t> right_inner;     // block 9 slots
  std::vector<int32_t> right_children;  // block 9 children
  int up;                               // the new root's entry (block 10)
};

void PrintTo(const CascadeCase& c, std::ostream* os) { *os << "insert " << c.value; }

class M4Cascade : public M4Index, public ::testing::WithParamInterface<CascadeCase> {};

TEST_P(M4Cascade, LeafSplitReachesTheRoot) {
  const CascadeCase& c = GetParam();
  IndexImage img;
  const int leaves[5][4] = {{10, 20, 30, 40},
                            {60, 70, 80, 90},
                            {110, 120, 130, 140},
                            {160, 170, 180, 190},
                            {210, 220, 230, 240}};
  for (int i = 0; i < 5; ++i) {
    std::vector<Entry> e;
    for (int v : leaves[i]) e.push_back(m4_entry(v, v));
    img.set_node(2 + i, m4_geometry(), e);
  }
  img.set_node(7, m4_geometry(),
               {m4_entry(50, 50), m4_entry(100, 100), m4_entry(150, 150), m4_entry(200, 200)},
               {2, 3, 4, 5, 6});
  img.set_root(0, 7);
  open_with(img);
  // Leaf split, root split, new root.
  EXPECT_EQ(add_logged(c.value), (Writes{"B8", "B" + std::to_string(c.leaf), "B8", "B9", "B7", "B9",
                                         "B10", "B10", "W0"}));
  expect_block(c.leaf, m4_block(2, {}, c.leaf_after));
  expect_block(8, m4_block(2, {}, c.new_leaf));
  expect_block(7, m4_block(2, {2, 3, 4, 5, 6}, {50, 100, 150, 200}));
  expect_block(9, m4_block(2, c.right_children, c.right_inner));
  expect_block(10, m4_block(1, {7, 9}, {c.up}));
  EXPECT_EQ(word_of(file(), 0), 10);
}

INSTANTIATE_TEST_SUITE_P(
    TwoLevels, M4Cascade,
    ::testing::Values(
        CascadeCase{125, 4, {110, 120, 130, 140}, {130, 140}, {150, 200}, {8, 5, 6}, 125},
        CascadeCase{165, 5, {160, 165, 180, 190}, {180, 190}, {170, 200}, {5, 8, 6}, 150}),
    [](const ::testing::TestParamInfo<CascadeCase>& i) { return "Insert" + std::to_string(i.param.value); });

TEST_F(M4Index, FullLastLeafPassesAnEntryToItsLeftSibling) {
  open_with(two_leaves(20, {5, 10}, {25, 30, 35, 40}));
  EXPECT_EQ(add_logged(45), (Writes{"B4", "B3", "B2"}));
  expect_block(4, m4_block(1, {2, 3}, {25}));
  expect_block(3, m4_block(4, {}, {30, 35, 40, 45}));
  expect_block(2, m4_block(3, {}, {5, 10, 20}));
}

TEST_F(M4Index, EntryBeforeAFullLeafBecomesTheSeparator) {
  open_with(two_leaves(20, {5, 10}, {25, 30, 35, 40}));
  EXPECT_EQ(add_logged(21), (Writes{"B4", "B3", "B2"}));
  expect_block(4, m4_block(1, {2, 3}, {21}));
  expect_block(3, m4_block(4, {}, {25, 30, 35, 40}));
  expect_block(2, m4_block(3, {}, {5, 10, 20}));
}

TEST_F(M4Index, DuplicateEntryIsRefusedAndChangesNothing) {
  for (int v : {10, 20}) add(v);
  std::vector<uint8_t> before = file();
  IoLog log;
  {
    ScopedHost h(&log);
    EXPECT_EQ(add(20), 0);
  }
  const db_error& e = db_error_state();
  EXPECT_EQ(e.code, kErrKeyChangeFailed);
  EXPECT_EQ(e.operation, kOpAddKey);
  EXPECT_EQ(e.detail, 0);
  EXPECT_STREQ(e.name, std::string(t_->path).substr(0, 40).c_str());
  EXPECT_EQ(derror(), kErrKeyChangeFailed);
  EXPECT_EQ(log.writes(), 0);
  EXPECT_EQ(file(), before);
}

TEST_F(M4Index, EqualKeysAreOrderedByRecordNumber) {
  for (int rec : {5, 2, 9}) ASSERT_EQ(add(20, rec), 1);
  std::vector<uint8_t> b = block_of(file(), 2);
  ASSERT_EQ(get16(b.data()), 3);
  for (int a = 0; a < 3; ++a) {
    Entry want = m4_entry(a == 0 ? 2 : a == 1 ? 5 : 9, 20);
    EXPECT_EQ(0, std::memcmp(b.data() + 22 + 104 * a, want.data(), 104)) << "slot " << a;
  }
}

// ---------------------------------------------------------------------------
// Deletion
// ---------------------------------------------------------------------------

TEST_F(M4Index, LeafKeepingHalfWritesOnlyTheLeaf) {
  open_with(two_leaves(20, {5, 10, 15}, {25, 30}));
  EXPECT_EQ(remove_logged(10), (Writes{"B2"}));
  expect_block(2, m4_block(2, {}, {5, 15, 15}));
}

TEST_F(M4Index, InnerEntryIsReplacedByItsPredecessor) {
  open_with(two_leaves(20, {5, 10, 15}, {25, 30}));
  EXPECT_EQ(remove_logged(20), (Writes{"B4", "B2"}));
  expect_block(4, m4_block(1, {2, 3}, {15}));
  expect_block(2, m4_block(2, {}, {5, 10, 15}));
}

TEST_F(M4Index, UnderfullLeafBorrowsFromItsRightSibling) {
  open_with(two_leaves(20, {5, 10}, {25, 30, 40}));
  // The leaf, then sibling, child, parent.
  EXPECT_EQ(remove_logged(5), (Writes{"B2", "B3", "B2", "B4"}));
  expect_block(2, m4_block(2, {}, {10, 20}));
  expect_block(3, m4_block(2, {}, {30, 40, 40}));
  expect_block(4, m4_block(1, {2, 3}, {25}));
}

TEST_F(M4Index, UnderfullLeafMergesWithRightSiblingAndRootCollapses) {
  open_with(two_leaves(20, {5, 10}, {25, 30}));
  // The leaf; the sibling as free block, free_head, child, parent; then
  // the emptied root as free block, free_head and the root word.
  EXPECT_EQ(remove_logged(5), (Writes{"B2", "B3", "W127", "B2", "B4", "B4", "W127", "W0"}));
  expect_block(2, m4_block(4, {}, {10, 20, 25, 30}));
  expect_block(3, free_block_image(0));
  expect_block(4, free_block_image(3));
  EXPECT_EQ(word_of(file(), 0), 2);
  EXPECT_EQ(word_of(file(), 127), 4);

  // The freed blocks are used again, most recently freed first, before the
  // file grows: 35 splits the root leaf into block 4 and a new root in 3.
  EXPECT_EQ(add_logged(35), (Writes{"W127", "B4", "B2", "B4", "W127", "B3", "B3", "W0"}));
  EXPECT_EQ(file().size(), 5u * 512);
  expect_block(2, m4_block(2, {}, {10, 20, 25, 30}));
  expect_block(4, m4_block(2, {}, {30, 35}));
  expect_block(3, m4_block(1, {2, 4}, {25}));
  EXPECT_EQ(word_of(file(), 0), 3);
  EXPECT_EQ(word_of(file(), 127), 0);
}

TEST_F(M4Index, LastChildBorrowsFromItsLeftSibling) {
  open_with(two_leaves(20, {5, 7, 10}, {25, 30}));
  // The leaf, then child, sibling, parent.
  EXPECT_EQ(remove_logged(30), (Writes{"B3", "B3", "B2", "B4"}));
  expect_block(3, m4_block(2, {}, {20, 25}));
  expect_block(2, m4_block(2, {}, {5, 7, 10}));
  expect_block(4, m4_block(1, {2, 3}, {10}));
}

TEST_F(M4Index, LastChildMergesIntoItsLeftSibling) {
  open_with(two_leaves(20, {5, 10}, {25, 30}));
  EXPECT_EQ(remove_logged(30), (Writes{"B3", "B3", "W127", "B2", "B4", "B4", "W127", "W0"}));
  expect_block(2, m4_block(4, {}, {5, 10, 20, 25}));
  expect_block(3, free_block_image(0));
  expect_block(4, free_block_image(3));
  EXPECT_EQ(word_of(file(), 0), 2);
  EXPECT_EQ(word_of(file(), 127), 4);
}

TEST_F(M4Index, DeletingTheLastEntryEmptiesTheIndexAndFreesTheRoot) {
  add(10);
  EXPECT_EQ(remove_logged(10), (Writes{"B2", "B2", "W127", "W0"}));
  EXPECT_EQ(word_of(file(), 0), 0);
  EXPECT_EQ(word_of(file(), 127), 2);
  expect_block(2, free_block_image(0));
  // The next first entry takes the freed block: free_head first, then the
  // zeroed block, the new root and the root word.
  EXPECT_EQ(add_logged(7), (Writes{"W127", "B2", "B2", "W0"}));
  EXPECT_EQ(word_of(file(), 127), 0);
  EXPECT_EQ(word_of(file(), 0), 2);
  expect_block(2, m4_block(1, {}, {7}));
  EXPECT_EQ(file().size(), 3u * 512);
}

TEST_F(M4Index, RemovingAMissingEntryIsRefusedAndChangesNothing) {
  for (int v : {10, 20}) add(v);
  std::vector<uint8_t> before = file();
  for (int v : {15, 30}) {
    EXPECT_EQ(remove(v), 0);
    const db_error& e = db_error_state();
    EXPECT_EQ(e.code, kErrKeyChangeFailed);
    EXPECT_EQ(e.operation, kOpRemoveKey);
    EXPECT_EQ(e.detail, 0);
    forget_expected_error(kErrKeyChangeFailed);
  }
  EXPECT_EQ(remove(10, 99), 0);  // same key, other record number
  EXPECT_EQ(derror(), kErrKeyChangeFailed);
  EXPECT_EQ(file(), before);
  open_with(IndexImage());
  EXPECT_EQ(remove(10), 0);  // empty index
  EXPECT_EQ(derror(), kErrKeyChangeFailed);
}

// ---------------------------------------------------------------------------
// Damaged index files: refused with kErrIndexBlock, nothing written.
// ---------------------------------------------------------------------------

struct DamageCase {
  const char* what;
  IndexImage (*image)();
  int32_t detail;  // block reported
};

IndexImage full_root_leaf() {
  IndexImage img;
  img.set_node(2, m4_geometry(),
               {m4_entry(10, 10), m4_entry(20, 20), m4_entry(30, 30), m4_entry(40, 40)});
  img.set_root(0, 2);
  return img;
}

IndexImage tree_with_children(int32_t c0, int32_t c1) {
  IndexImage img;
  img.set_node(2, m4_geometry(), {m4_entry(5, 5), m4_entry(10, 10)});
  img.set_node(3, m4_geometry(), {m4_entry(25, 25), m4_entry(30, 30)});
  img.set_node(4, m4_geometry(), {m4_entry(20, 20)}, {c0, c1});
  img.set_root(0, 4);
  return img;
}

const DamageCase kDamage[] = {
    {"count above M",
     [] {
       IndexImage img = full_root_leaf();
       img.set_count(2, 5);
       return img;
     },
     2},
    {"count 0 in a root",
     [] {
       IndexImage img = full_root_leaf();
       img.set_count(2, 0);
       return img;
     },
     2},
    {"a free block as root",
     [] {
       IndexImage img;
       img.set_free(2, 0);
       img.set_root(0, 2);
       return img;
     },
     2},
    {"child number 1", [] { return tree_with_children(1, 3); }, 4},
    {"child past the end", [] { return tree_with_children(2, 99); }, 4},
    {"leaf and inner children mixed", [] { return tree_with_children(0, 3); }, 4},
    {"root word past the end",
     [] {
       IndexImage img = full_root_leaf();
       img.set_root(0, 50);
       return img;
     },
     0},
    {"root word 1",
     [] {
       IndexImage img = full_root_leaf();
       img.set_root(0, 1);
       return img;
     },
     0},
    {"a cycle",
     [] {
       IndexImage img;
       img.set_node(2, m4_geometry(), {m4_entry(20, 20)}, {2, 2});
       img.set_root(0, 2);
       return img;
     },
     2},
};

TEST_F(M4Index, DamagedBlocksStopInsertionAndDeletionUntouched) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.what);
    open_with(c.image());
    std::vector<uint8_t> before = file();
    IoLog log;
    {
      ScopedHost h(&log);
      EXPECT_EQ(add(15), 0);
      const db_error& e = db_error_state();
      EXPECT_EQ(e.code, kErrIndexBlock);
      EXPECT_EQ(e.operation, kOpAddKey);
      EXPECT_EQ(e.detail, c.detail);
      forget_expected_error(kErrIndexBlock);
      EXPECT_EQ(remove(10), 0);
      EXPECT_EQ(db_error_state().code, kErrIndexBlock);
      EXPECT_EQ(db_error_state().operation, kOpRemoveKey);
      EXPECT_EQ(db_error_state().detail, c.detail);
      forget_expected_error(kErrIndexBlock);
    }
    EXPECT_EQ(log.writes(), 0);
    EXPECT_EQ(file(), before);
  }
}

// Every size query is a round trip to the server.  A change asks the index
// file's size only for a block number beyond the blocks known to be in the
// file (those present when it was attached, and those seen since), and
// for a new block at the end of the file.
TEST_F(M4Index, SizeIsAskedOnlyForBlocksBeyondThoseKnown) {
  auto size_queries = [&](const IoLog& log) {
    int n = 0;
    for (const testing_support::IoOp& op : log.ops()) n += op.kind == 's' && op.fd == t_->index_fd;
    return n;
  };
  open_with(tree_with_children(2, 3));
  {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(remove(10), 1) << derror();
    EXPECT_EQ(add(12), 1) << derror();
    EXPECT_EQ(size_queries(log), 0);
  }

  // Another program grows the file while the table is open: the root now
  // leads to block 5, past the end of the file as it was attached.
  IndexImage grown = tree_with_children(2, 5);
  grown.set_node(2, m4_geometry(), {m4_entry(5, 5), m4_entry(12, 12)});
  grown.set_node(5, m4_geometry(), {m4_entry(25, 25), m4_entry(30, 30)});
  ASSERT_TRUE(tt_.write_index(grown));
  {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(remove(30), 1) << derror();
    EXPECT_EQ(size_queries(log), 1);
    log.clear();
    EXPECT_EQ(remove(25), 1) << derror();  // block 5 is known now
    EXPECT_EQ(size_queries(log), 0);
  }

  // A child beyond the file as it is now is still refused, nothing written.
  IndexImage damaged = tree_with_children(2, 9);
  ASSERT_TRUE(tt_.write_index(damaged));
  std::vector<uint8_t> before = file();
  {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(remove(10), 0);
    EXPECT_EQ(db_error_state().code, kErrIndexBlock);
    EXPECT_EQ(db_error_state().detail, 4);
    EXPECT_EQ(size_queries(log), 1);
    EXPECT_EQ(log.writes(), 0);
  }
  EXPECT_EQ(file(), before);
}

TEST_F(M4Index, UnderfullSiblingIsRefusedRatherThanMerged) {
  // Leaf 3 holds one entry, fewer than h: refilling leaf 2 from it would
  // take in stale slots.
  open_with(two_leaves(20, {5, 10}, {25}));
  std::vector<uint8_t> before = file();
  EXPECT_EQ(remove(5), 0);
  EXPECT_EQ(db_error_state().code, kErrIndexBlock);
  EXPECT_EQ(db_error_state().detail, 3);
  forget_expected_error(kErrIndexBlock);
  EXPECT_EQ(file(), before);
}

TEST_F(M4Index, FreeListHeadThatIsNoFreeBlockIsNotUsed) {
  struct {
    const char* what;
    int32_t head;
  } cases[] = {{"a tree block", 2}, {"past the end", 77}, {"block 1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexImage img = full_root_leaf();
    img.set_free_head(c.head);
    open_with(img);
    // The split appends both new blocks; the list word stays as it was.
    EXPECT_EQ(add_logged(25), (Writes{"B3", "B2", "B3", "B4", "B4", "W0"}));
    EXPECT_EQ(word_of(file(), 127), c.head);
    expect_block(4, m4_block(1, {2, 3}, {25}));
  }
}

TEST_F(M4Index, FailedReadOfANodeChangesNothing) {
  open_with(two_leaves(20, {5, 10}, {25, 30}));
  std::vector<uint8_t> before = file();
  for (bool short_read : {false, true}) {
    IoLog log;
    log.fail_read(t_->index_fd, 2 * 512, 1, short_read);
    {
      ScopedHost h(&log);
      EXPECT_EQ(add(7), 0);
    }
    EXPECT_TRUE(log.fired());
    EXPECT_EQ(db_error_state().code, kErrIndexBlock);
    EXPECT_EQ(db_error_state().detail, 2);
    forget_expected_error(kErrIndexBlock);
    EXPECT_EQ(log.writes(), 0);
  }
  EXPECT_EQ(file(), before);
}

TEST_F(M4Index, FailedWriteTakesBackTheWritesBeforeIt) {
  open_with(full_root_leaf());
  std::vector<uint8_t> before = file();
  for (bool short_write : {false, true}) {
    SCOPED_TRACE(short_write ? "short write" : "failed write");
    IoLog log;
    // The split writes the appended zero block, then the left half (block
    // 2): that write fails.
    log.fail_write(t_->index_fd, 2 * 512, 1, short_write);
    {
      ScopedHost h(&log);
      EXPECT_EQ(add(25), 0);
    }
    EXPECT_TRUE(log.fired());
    EXPECT_EQ(db_error_state().code, kErrIndexBlock);
    EXPECT_EQ(db_error_state().detail, 2);
    forget_expected_error(kErrIndexBlock);
    // Block 2 was put back; only appended blocks past the old end remain.
    std::vector<uint8_t> now = file();
    ASSERT_GE(now.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
  }
  // The index still works.
  EXPECT_EQ(add(25), 1);
}

TEST_F(M4Index, AllocationThatCannotFindTheEndStopsTheInsertion) {
  open_with(full_root_leaf());
  std::vector<uint8_t> before = file();
  IoLog log;
  log.fail_size(t_->index_fd, 2);  // the first query starts the change
  {
    ScopedHost h(&log);
    EXPECT_EQ(add(25), 0);
  }
  EXPECT_TRUE(log.fired());
  EXPECT_EQ(derror(), kErrIndexBlock);
  EXPECT_EQ(log.writes(), 0);
  EXPECT_EQ(file(), before);
}

}  // namespace
