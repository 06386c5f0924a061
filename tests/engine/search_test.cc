// Index search: the B-tree descent, the steps to the next and prior entry
// (with the repair of a position whose block changed), the descent to the
// end of the index, hashing and probing, and record location in every
// file organisation.  Index files are written block by block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "tests/support/nav_fixture.h"

using namespace testing_support;

namespace {

class SearchTest : public ::testing::Test {
 protected:
  // Writes the files, opens the table and selects the index.
  db_table* open(const std::vector<DataRecord>& recs, const IndexImage& img, int16_t index = 0) {
    EXPECT_TRUE(tt_.write_data(recs));
    EXPECT_TRUE(tt_.write_index(img));
    db_table* t = tt_.open("r");
    EXPECT_NE(t, nullptr);
    if (t != nullptr) select_index(t, index);
    forget_earlier_error();
    return t;
  }
  // Nine records; the index of a test decides which ones it names.
  static std::vector<DataRecord> nine() {
    std::vector<DataRecord> v;
    for (int i = 1; i <= 9; ++i) v.push_back(nav_rec("R" + std::to_string(i), i));
    return v;
  }
  Found descend(db_table* t, int32_t rec, const std::string& name, Descend mode) {
    std::vector<uint8_t> e = name_search(rec, name);
    return index_descend(t, e.data(), mode);
  }

  TestTable tt_{nav_dict()};
  const IndexGeometry g0_ = nav_geometry(0);
};

// One leaf holding A, B, B, C for records 1, 5, 9, 3.
IndexImage abbc() {
  IndexImage img(3);
  img.set_node(2, nav_geometry(0),
               {name_entry(1, "A"), name_entry(5, "B"), name_entry(9, "B"), name_entry(3, "C")});
  img.set_root(0, 2);
  return img;
}

TEST_F(SearchTest, DescendAndStepWithinALeaf) {
  db_table* t = open(nine(), abbc());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "B", Descend::kAtOrAfter).recno, 5);
  EXPECT_EQ(t->blk_no, 2);
  EXPECT_EQ(t->blk_slot, 1);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 9);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 3);
  EXPECT_EQ(index_step(t, Step::kNext).recno, -1);
  EXPECT_EQ(t->blk_slot, 3);  // a step that finds nothing keeps the position
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 9);

  // Mode 3: the last entry before the search entry.
  EXPECT_EQ(descend(t, 9, "B", Descend::kBefore).recno, 5);
  EXPECT_EQ(descend(t, 0, "A", Descend::kBefore).recno, -1);
  EXPECT_EQ(t->blk_slot, 1);
  // Exactly found in mode 1.
  EXPECT_EQ(descend(t, 9, "B", Descend::kAtOrAfter).recno, 9);
  // A key below every entry lands on the first.
  EXPECT_EQ(descend(t, 0, "", Descend::kAtOrAfter).recno, 1);
  // Above every entry: nothing, and the position stays.
  EXPECT_EQ(descend(t, 0, "D", Descend::kAtOrAfter).recno, -1);
  EXPECT_EQ(t->blk_no, 2);
  EXPECT_EQ(t->blk_slot, 0);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 5);
  EXPECT_EQ(derror(), 0);
}

TEST_F(SearchTest, LastLeafThenPrior) {
  db_table* t = open(nine(), abbc());
  ASSERT_NE(t, nullptr);
  index_last_leaf(t);
  EXPECT_EQ(t->blk_no, 2);
  EXPECT_EQ(t->blk_slot, -1);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 3);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 9);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 5);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 1);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, -1);
}

TEST_F(SearchTest, EmptyIndexHasNoPosition) {
  IndexImage img(2);
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "A", Descend::kAtOrAfter).recno, -1);
  t->blk_no = 7;
  index_last_leaf(t);
  EXPECT_EQ(t->blk_no, 0);
  EXPECT_EQ(t->blk_slot, -1);
  std::vector<uint8_t> zero(kBlockSize, 0);
  EXPECT_EQ(std::memcmp(t->blk_buf, zero.data(), kBlockSize), 0);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, -1);
  EXPECT_EQ(index_step(t, Step::kNext).recno, -1);
  EXPECT_EQ(derror(), 0);
}

// Root C (7) over leaves A, B (1, 2) and D, E (4, 5).
IndexImage two_leaves() {
  IndexImage img(5);
  IndexGeometry g = nav_geometry(0);
  img.set_node(2, g, {name_entry(7, "C")}, {3, 4});
  img.set_node(3, g, {name_entry(1, "A"), name_entry(2, "B")});
  img.set_node(4, g, {name_entry(4, "D"), name_entry(5, "E")});
  img.set_root(0, 2);
  return img;
}

TEST_F(SearchTest, StepAcrossALeafBoundaryPassesTheSeparator) {
  db_table* t = open(nine(), two_leaves());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "B", Descend::kAtOrAfter).recno, 2);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 7);  // the parent's separator
  EXPECT_EQ(t->blk_no, 2);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 4);  // then the next leaf's first entry
  EXPECT_EQ(t->blk_no, 4);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 5);
  EXPECT_EQ(index_step(t, Step::kNext).recno, -1);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 4);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 7);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 2);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 1);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, -1);
  // The separator found at an internal level in mode 1.
  EXPECT_EQ(descend(t, 7, "C", Descend::kAtOrAfter).recno, 7);
  EXPECT_EQ(t->blk_no, 2);
  EXPECT_EQ(descend(t, 8, "C", Descend::kAtOrAfter).recno, 4);
}

TEST_F(SearchTest, WalksOfADeepTreeVisitEveryEntryInOrder) {
  std::vector<Entry> sorted;
  std::vector<DataRecord> recs;
  for (int i = 1; i <= 60; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "K%02d", i);
    sorted.push_back(name_entry(i, name));
    recs.push_back(nav_rec(name, i));
  }
  IndexImage img(2);
  BuiltTree tree = build_tree(&img, 0, g0_, sorted, 2);
  ASSERT_GE(tree.levels, 4);
  db_table* t = open(recs, img);
  ASSERT_NE(t, nullptr);
  std::vector<int32_t> fwd, back;
  for (int32_t r = descend(t, 0, "", Descend::kAtOrAfter).recno; r > 0; r = index_step(t, Step::kNext).recno) {
    fwd.push_back(r);
  }
  index_last_leaf(t);
  for (int32_t r = index_step(t, Step::kPrior).recno; r > 0;
       r = index_step(t, Step::kPrior).recno) {
    back.push_back(r);
  }
  ASSERT_EQ(fwd.size(), 60u);
  ASSERT_EQ(back.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(fwd[static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(back[static_cast<size_t>(i)], 60 - i);
  }
  // Every entry is found exactly, and the first at or after each key.
  for (int i = 1; i <= 60; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "K%02d", i);
    EXPECT_EQ(descend(t, i, name, Descend::kAtOrAfter).recno, i);
    EXPECT_EQ(descend(t, 0, name, Descend::kBefore).recno, i - 1 > 0 ? i - 1 : -1);
  }
}

TEST_F(SearchTest, RememberedEntryMovedWithinTheLeaf) {
  IndexImage img(3);
  img.set_node(2, g0_, {name_entry(1, "A"), name_entry(5, "B"), name_entry(3, "C"), name_entry(4, "D")});
  img.set_root(0, 2);
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "B", Descend::kAtOrAfter).recno, 5);
  // Another program inserts AA before B.
  img.set_node(2, g0_,
               {name_entry(1, "A"), name_entry(6, "AA"), name_entry(5, "B"), name_entry(3, "C"),
                name_entry(4, "D")});
  ASSERT_TRUE(tt_.write_index(img));
  EXPECT_EQ(index_step(t, Step::kNext).recno, 3);
  EXPECT_EQ(t->blk_slot, 3);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 5);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 6);
}

// Root E (9) over leaves A, B, C, D (1..4) and F, G (5, 6).
IndexImage wide_left() {
  IndexImage img(5);
  IndexGeometry g = nav_geometry(0);
  img.set_node(2, g, {name_entry(9, "E")}, {3, 4});
  img.set_node(3, g, {name_entry(1, "A"), name_entry(2, "B"), name_entry(3, "C"), name_entry(4, "D")});
  img.set_node(4, g, {name_entry(5, "F"), name_entry(6, "G")});
  img.set_root(0, 2);
  return img;
}

TEST_F(SearchTest, LastEntryOfALeafAfterAnotherEntryWasRemoved) {
  IndexImage img = wide_left();
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "D", Descend::kAtOrAfter).recno, 4);
  EXPECT_EQ(t->blk_slot, 3);
  // B is removed: the entries after it shift down; the old last slot keeps
  // its bytes (D), beyond the count.
  img.set_node(3, g0_, {name_entry(1, "A"), name_entry(3, "C"), name_entry(4, "D")});
  ASSERT_EQ(img.entry_of(3, g0_, 3, 8), name_entry(4, "D"));
  ASSERT_TRUE(tt_.write_index(img));
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 3);  // C, not D again
  EXPECT_EQ(descend(t, 0, "D", Descend::kAtOrAfter).recno, 4);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 9);
}

TEST_F(SearchTest, FreedBlockIsRepairedBySearchingFromTheRoot) {
  IndexImage img = wide_left();
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(descend(t, 0, "B", Descend::kAtOrAfter).recno, 2);
  ASSERT_EQ(t->blk_no, 3);
  // The leaf moved to block 5 and block 3 went to the free list.
  img.set_node(5, g0_, {name_entry(1, "A"), name_entry(2, "B"), name_entry(3, "C"), name_entry(4, "D")});
  img.set_child(2, 0, 5);
  img.set_free(3, 0);
  img.set_free_head(3);
  ASSERT_TRUE(tt_.write_index(img));
  EXPECT_EQ(index_step(t, Step::kNext).recno, 3);
  EXPECT_EQ(t->blk_no, 5);
  // Prior from a freed block as well.
  EXPECT_EQ(descend(t, 0, "F", Descend::kAtOrAfter).recno, 5);
  img.set_node(3, g0_, {name_entry(5, "F"), name_entry(6, "G")});
  img.set_child(2, 1, 3);
  img.set_free(4, 0);
  ASSERT_TRUE(tt_.write_index(img));
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 9);
  EXPECT_EQ(derror(), 0);
}

// The block of the position was freed and reused by another index of the
// file whose blocks hold more entries: its count (40) is beyond M (20) of
// the positioned index, and the bytes where the remembered slot lies still
// hold the remembered entry.  Trusting the block would return the bytes
// after it as an entry; the step must search the index instead.
TEST_F(SearchTest, BlockReusedByAnIndexWithMoreEntriesPerBlock) {
  IndexGeometry g1 = nav_geometry(1), g2 = nav_geometry(2);
  ASSERT_EQ(g2.max_entries, 20);
  ASSERT_EQ(g1.max_entries, 50);
  std::vector<Entry> first;
  std::vector<DataRecord> recs;
  for (int i = 0; i < 22; ++i) {
    char lng[8];
    std::snprintf(lng, sizeof lng, "L%02d", i);
    if (i < 20) first.push_back(long_entry(i + 1, lng));
    recs.push_back(nav_rec("N", i, lng));
  }
  IndexImage img(3);
  img.set_node(2, g2, first);
  img.set_root(2, 2);
  db_table* t = open(recs, img, 2);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> e = long_entry(20, "L19");
  e.resize(260, 0);
  ASSERT_EQ(index_descend(t, e.data(), Descend::kAtOrAfter).recno, 20);
  ASSERT_EQ(t->blk_slot, 19);

  // Index 2 now lives in blocks 3..5 and holds L20 and L21 as well.
  std::vector<Entry> low(first.begin(), first.end() - 1);
  img.set_node(3, g2, low);
  img.set_node(4, g2, {long_entry(20, "L19")}, {3, 5});
  img.set_node(5, g2, {long_entry(21, "L20"), long_entry(22, "L21")});
  img.set_root(2, 4);
  // Block 2 is a leaf of index 1 with 40 entries.
  std::vector<Entry> nums;
  for (int i = 0; i < 40; ++i) nums.push_back(num_entry(i + 1, i));
  std::memset(img.block(2), 0, kBlockSize);
  img.set_node(2, g1, nums);
  uint8_t* b = img.block(2);
  Entry stale = long_entry(20, "L19"), bogus = long_entry(999, "ZZZ");
  std::memcpy(b + 6 + 4 * 20 + 19 * 20, stale.data(), 20);
  std::memcpy(b + 6 + 4 * 20 + 20 * 20, bogus.data(), 20);
  img.set_root(1, 2);
  ASSERT_TRUE(tt_.write_index(img));

  EXPECT_EQ(index_step(t, Step::kNext).recno, 21);
  EXPECT_EQ(t->blk_no, 5);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 22);
  EXPECT_EQ(index_step(t, Step::kNext).recno, -1);
}

// A position set in an index with a larger capacity, then another index
// selected without positioning: the remembered slot lies beyond what the
// new geometry can hold, and no entry is read from there.
TEST_F(SearchTest, PositionOfAnotherIndexIsNeverReadBeyondCapacity) {
  IndexGeometry g1 = nav_geometry(1);
  std::vector<Entry> nums;
  for (int i = 0; i < 46; ++i) nums.push_back(num_entry(i + 1, i));
  IndexImage img(3);
  img.set_node(2, g1, nums);
  img.set_root(1, 2);
  db_table* t = open(nine(), img, 1);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> e = num_search(0, 45);
  ASSERT_EQ(index_descend(t, e.data(), Descend::kAtOrAfter).recno, 46);
  ASSERT_EQ(t->blk_slot, 45);
  select_index(t, 2);
  EXPECT_EQ(index_step(t, Step::kNext).recno, -1);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, -1);
}

// The faults a damaged index file can hold; each stops the search with
// kErrIndexBlock, the position and the files as they were.
struct Damage {
  const char* what;
  void (*apply)(IndexImage*, std::vector<uint8_t>*);
  int32_t detail;  // -1: any
};

const Damage kDamages[] = {
    {"root count 0", [](IndexImage* i, std::vector<uint8_t>*) { i->set_count(2, 0); }, 2},
    {"root count -1", [](IndexImage* i, std::vector<uint8_t>*) { i->set_count(2, -1); }, 2},
    {"root count above M", [](IndexImage* i, std::vector<uint8_t>*) { i->set_count(2, 43); }, 2},
    {"leaf count 0",
     [](IndexImage* i, std::vector<uint8_t>*) {
       i->set_count(3, 0);
       i->set_count(4, 0);
     },
     -1},
    {"child 1",
     [](IndexImage* i, std::vector<uint8_t>*) {
       i->set_child(2, 0, 1);
       i->set_child(2, 1, 1);
     },
     2},
    {"child negative",
     [](IndexImage* i, std::vector<uint8_t>*) {
       i->set_child(2, 0, -4);
       i->set_child(2, 1, -4);
     },
     2},
    {"child past the end",
     [](IndexImage* i, std::vector<uint8_t>*) {
       i->set_child(2, 0, 99);
       i->set_child(2, 1, 99);
     },
     99},
    {"cycle between two blocks",
     [](IndexImage* i, std::vector<uint8_t>*) {
       for (int c = 0; c < 3; ++c) {
         i->set_child(3, c, 4);
         i->set_child(4, c, 3);
       }
     },
     -1},
    {"root word negative", [](IndexImage* i, std::vector<uint8_t>*) { i->set_root(0, -3); }, 0},
    {"root word 1", [](IndexImage* i, std::vector<uint8_t>*) { i->set_root(0, 1); }, 0},
    {"root past the end", [](IndexImage* i, std::vector<uint8_t>*) { i->set_root(0, 77); }, 77},
    {"truncated leaves",
     [](IndexImage*, std::vector<uint8_t>* f) { f->resize(3 * kBlockSize + 100); }, -1},
    {"truncated root", [](IndexImage*, std::vector<uint8_t>* f) { f->resize(2 * kBlockSize + 511); }, 2},
};

TEST_F(SearchTest, DamagedIndexFilesStopTheSearch) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    IndexImage img = two_leaves();
    std::vector<uint8_t> file = img.bytes();
    d.apply(&img, &file);
    if (file.size() == img.bytes().size()) file = img.bytes();
    ASSERT_TRUE(write_file(tt_.index_path(), file));
    ASSERT_TRUE(tt_.write_data(nine()));
    db_table* t = tt_.open("r");
    ASSERT_NE(t, nullptr);
    select_index(t, 0);
    t->blk_no = 0;
    t->blk_slot = 5;
    for (const char* key : {"A", "E", "Z"}) {
      forget_earlier_error();
      EXPECT_EQ(descend(t, 0, key, Descend::kAtOrAfter).outcome, Outcome::kIndexFault) << key;
      EXPECT_EQ(db_error_state().code, kErrIndexBlock);
      if (d.detail >= 0) {
        EXPECT_EQ(db_error_state().detail, d.detail) << key;
      }
      EXPECT_EQ(derror(), kErrIndexBlock);
    }
    EXPECT_EQ(descend(t, 0, "E", Descend::kBefore).outcome, Outcome::kIndexFault);
    EXPECT_FALSE(index_last_leaf_ok(t));
    EXPECT_EQ(derror(), kErrIndexBlock);
    EXPECT_EQ(t->blk_no, 0);
    EXPECT_EQ(t->blk_slot, 5);
    tt_.close();
    EXPECT_EQ(tt_.index_bytes(), file);
  }
}

TEST_F(SearchTest, StepOntoADamagedBlock) {
  IndexImage img = two_leaves();
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(descend(t, 0, "B", Descend::kAtOrAfter).recno, 2);
  // The root that the step must search from is damaged.
  IndexImage bad = img;
  bad.set_count(2, 0);
  ASSERT_TRUE(tt_.write_index(bad));
  EXPECT_EQ(index_step(t, Step::kNext).outcome, Outcome::kIndexFault);
  EXPECT_EQ(db_error_state().detail, 2);
  EXPECT_EQ(derror(), kErrIndexBlock);
  EXPECT_EQ(t->blk_no, 3);
  EXPECT_EQ(t->blk_slot, 1);
  // The leaf of the position was cut off the end of the file.
  std::vector<uint8_t> cut = img.bytes();
  cut.resize(3 * kBlockSize + 10);
  ASSERT_TRUE(write_file(tt_.index_path(), cut));
  EXPECT_EQ(index_step(t, Step::kPrior).outcome, Outcome::kIndexFault);
  EXPECT_EQ(db_error_state().detail, 3);
  EXPECT_EQ(derror(), kErrIndexBlock);
}

TEST_F(SearchTest, LeafOutOfOrderIsDamage) {
  IndexImage img(3);
  img.set_node(2, g0_, {name_entry(1, "A"), name_entry(2, "C"), name_entry(3, "B")});
  img.set_root(0, 2);
  db_table* t = open(nine(), img);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(descend(t, 0, "", Descend::kAtOrAfter).recno, 1);
  EXPECT_EQ(index_step(t, Step::kNext).recno, 2);
  EXPECT_EQ(index_step(t, Step::kNext).outcome, Outcome::kIndexFault);  // B after C
  EXPECT_EQ(derror(), kErrIndexBlock);
  index_last_leaf(t);
  EXPECT_EQ(index_step(t, Step::kPrior).recno, 3);
  EXPECT_EQ(index_step(t, Step::kPrior).outcome, Outcome::kIndexFault);
  EXPECT_EQ(derror(), kErrIndexBlock);
}

// ---------------------------------------------------------------------------
// Hashing and probing
// ---------------------------------------------------------------------------

struct HashTable {
  db_table t{};
  key_part parts[kPartSlots]{};
  key_part* lists[1]{parts};
  HashTable(int32_t slots, int16_t method, int16_t probe, int16_t key_len) {
    parts[0] = key_part{key_len, 0, 1, 1, key_len};
    t.key_parts = lists;
    t.org = kOrgHashed;
    t.dict_long = slots;
    t.hash_method = method;
    t.probe_method = probe;
    t.probe_limit = slots / 2 + 1;
  }
};

TEST(Hashing, MethodsAndTheMostNegativeHash) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hash_key(0, abc, 3), 683u);
  EXPECT_EQ(hash_key(2, abc, 3), 100387u);
  EXPECT_EQ(hash_key(1, abc, 3), 0u);
  const uint8_t high[] = {0xE1, 0xE2, 0xE3};  // only the low 7 bits count
  EXPECT_EQ(hash_key(0, high, 3), 683u);
  // A hash that wraps negative gives its magnitude: 0xFFFFFFFF is -1.
  std::vector<uint8_t> ones(32, 1);
  EXPECT_EQ(hash_key(0, ones.data(), 32), 1u);
  // 2^31 after 32 steps: the most negative signed value, whose magnitude
  // still is 2^31, and a home slot within 1..slots.
  std::vector<uint8_t> minkey(32, 0);
  minkey[0] = 1;
  EXPECT_EQ(hash_key(0, minkey.data(), 32), 2147483648u);
  HashTable ht(101, 0, 1, 32);
  EXPECT_EQ(first_probe(&ht.t, minkey.data(), 0).recno,
            static_cast<int32_t>(2147483648u % 101) + 1);
  EXPECT_EQ(ht.t.cur_recno, 2147483648 % 101 + 1);
}

TEST(Hashing, LinearProbingWrapsToSlotOne) {
  HashTable ht(101, 0, 1, 3);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(first_probe(&ht.t, abc, 0).recno, 78);
  EXPECT_EQ(ht.t.probe_count, 0);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 79);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 80);
  EXPECT_EQ(ht.t.probe_count, 2);
  ht.t.cur_recno = 100;
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 101);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 1);
  EXPECT_EQ(ht.t.cur_recno, 1);
}

TEST(Hashing, QuadraticProbingAddsOddOffsets) {
  HashTable ht(101, 0, 2, 3);
  const uint8_t abc[] = {'a', 'b', 'c'};
  std::vector<int32_t> seen{first_probe(&ht.t, abc, 0).recno};
  for (int i = 0; i < 5; ++i) seen.push_back(next_probe(&ht.t, abc, 0).recno);
  // 78, 78+1, 78+4, 78+9, 78+16, 78+25 reduced into 1..101.
  EXPECT_EQ(seen, (std::vector<int32_t>{78, 79, 82, 87, 94, 2}));
  // A first probe starts the offsets again.
  EXPECT_EQ(first_probe(&ht.t, abc, 0).recno, 78);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 79);
}

TEST(Hashing, OtherOrganisationsAndNoSlots) {
  HashTable ht(101, 0, 1, 3);
  const uint8_t abc[] = {'a', 'b', 'c'};
  ht.t.org = kOrgSequential;
  EXPECT_EQ(first_probe(&ht.t, abc, 0).recno, 1);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, 2);
  ht.t.org = 2;  // no lookup of index 0
  ht.t.cur_recno = 44;
  EXPECT_EQ(first_probe(&ht.t, abc, 0).recno, -1);
  EXPECT_EQ(next_probe(&ht.t, abc, 0).recno, -1);
  EXPECT_EQ(ht.t.cur_recno, 44);
  // A hashed file without slots has no probe position.
  HashTable none(0, 0, 1, 3);
  EXPECT_EQ(first_probe(&none.t, abc, 0).recno, -1);
  EXPECT_EQ(next_probe(&none.t, abc, 0).recno, -1);
}

// ---------------------------------------------------------------------------
// Record location
// ---------------------------------------------------------------------------

DictSpec plain_dict(int16_t org, int32_t slots = 0, int16_t probe = 1) {
  DictSpec s;
  s.record_count = slots;
  s.rec_len = 8;
  s.rec_base = 1;
  s.org = org;
  s.hash_method = 0;
  s.probe_method = probe;
  s.fields = {{"NAME", 1, 3, 0}, {"NUM", 2, 2, 3}};
  s.keys = {{1}};
  return s;
}

DataRecord plain(const std::string& name, uint8_t status = 0x61) {
  DataRecord r;
  r.status = status;
  r.fields.assign(name.begin(), name.end());
  r.fields.resize(3, ' ');
  return r;
}

// Puts a key into the record buffer, as move_fields does for a caller.
void set_key(db_table* t, const std::string& name) {
  std::memset(t->rec_buf, 0, static_cast<size_t>(t->rec_len));
  std::string n = name;
  n.resize(3, ' ');
  std::memcpy(t->rec_buf + t->rec_base, n.data(), 3);
}

TEST(Dloc, HashedWalkNotesTheFirstDeletedAndEndsAtAnEmptySlot) {
  TestTable tt(plain_dict(kOrgHashed, 11));
  // "abc" hashes to 683 mod 11 + 1 = slot 2.
  std::vector<DataRecord> recs(11, plain("zzz"));
  recs[1] = plain("xxx");
  recs[2] = plain("abc", 0x64);
  recs[3] = plain("abc");
  recs[5] = plain("q", 0);
  ASSERT_TRUE(tt.write_data(recs));
  db_table* t = tt.open("r");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->probe_limit, 6);
  set_key(t, "abc");
  EXPECT_EQ(dloc(t, 0, 1).recno, 4);
  EXPECT_EQ(engine().first_deleted, 3);
  EXPECT_EQ(t->cur_recno, 4);
  // Continuing: slot 5 holds another key, slot 6 was never written.
  EXPECT_EQ(dloc(t, 0, 2).recno, -1);
  EXPECT_EQ(t->cur_recno, 6);
  EXPECT_EQ(engine().first_deleted, -1);
  EXPECT_EQ(derror(), 0);
}

TEST(Dloc, HashedWalkEndsAtTheProbeLimit) {
  TestTable tt(plain_dict(kOrgHashed, 11));
  std::vector<DataRecord> recs(11, plain("zzz"));
  ASSERT_TRUE(tt.write_data(recs));
  db_table* t = tt.open("r");
  ASSERT_NE(t, nullptr);
  set_key(t, "abc");
  EXPECT_EQ(dloc(t, 0, 1).recno, -1);
  EXPECT_EQ(t->probe_count, 6);
  EXPECT_EQ(db_error_state().operation, kOpLoc);
  EXPECT_EQ(derror(), kErrHashFull);
  // A key met on the last allowed probe is reported the same way.
  recs[7] = plain("abc");  // home 2, sixth probe past it is slot 8
  ASSERT_TRUE(tt.write_data(recs));
  set_key(t, "abc");
  EXPECT_EQ(dloc(t, 0, 1).recno, -1);
  EXPECT_EQ(derror(), kErrHashFull);
  recs[6] = plain("abc");
  ASSERT_TRUE(tt.write_data(recs));
  set_key(t, "abc");
  set_db_error(kOpRead, kErrNotActive, nullptr, 0);  // discarded by the walk
  EXPECT_EQ(dloc(t, 0, 1).recno, 7);
  EXPECT_EQ(derror(), 0);
}

TEST(Dloc, SequentialScanFromRecordOne) {
  TestTable tt(plain_dict(kOrgSequential));
  ASSERT_TRUE(tt.write_data({plain("aaa"), plain("bbb", 0x64), plain("bbb"), plain("ccc", 0),
                             plain("ddd")}));
  db_table* t = tt.open("r");
  ASSERT_NE(t, nullptr);
  set_key(t, "bbb");
  EXPECT_EQ(dloc(t, 0, 1).recno, 3);
  EXPECT_EQ(engine().first_deleted, 2);
  set_key(t, "aaa");
  EXPECT_EQ(dloc(t, 0, 1).recno, 1);
  // A slot never written ends the scan before record 5.
  set_key(t, "ddd");
  EXPECT_EQ(dloc(t, 0, 1).recno, -1);
  EXPECT_EQ(t->cur_recno, 4);
  // The end of the file ends it too.
  ASSERT_TRUE(tt.write_data({plain("aaa"), plain("bbb")}));
  set_key(t, "zzz");
  EXPECT_EQ(dloc(t, 0, 1).recno, -1);
  EXPECT_EQ(t->cur_recno, 3);
}

TEST_F(SearchTest, DlocThroughTheBtree) {
  std::vector<DataRecord> recs = nine();
  recs[0] = nav_rec("A");
  recs[2] = nav_rec("C");
  recs[4] = nav_rec("B", 0, "", 0x64);  // deleted, still indexed
  recs[8] = nav_rec("B");
  db_table* t = open(recs, abbc());
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> buf = nav_buffer("B");
  move_fields(t, buf.data(), Move::kToRecord);
  EXPECT_EQ(dloc(t, 0, 1).recno, 9);
  EXPECT_EQ(engine().first_deleted, 5);
  buf = nav_buffer("C");
  move_fields(t, buf.data(), Move::kToRecord);
  EXPECT_EQ(dloc(t, 0, 1).recno, 3);
  EXPECT_EQ(t->blk_slot, 3);
  // A record whose key differs from its entry ends the walk in a keyed file.
  recs[8] = nav_rec("X");
  ASSERT_TRUE(tt_.write_data(recs));
  buf = nav_buffer("B");
  move_fields(t, buf.data(), Move::kToRecord);
  EXPECT_EQ(dloc(t, 0, 1).recno, -1);
  // A damaged index is told apart from "none".
  IndexImage bad = abbc();
  bad.set_count(2, 50);
  ASSERT_TRUE(tt_.write_index(bad));
  move_fields(t, buf.data(), Move::kToRecord);
  EXPECT_EQ(dloc(t, 0, 1).outcome, Outcome::kIndexFault);
  EXPECT_EQ(derror(), kErrIndexBlock);
}

}  // namespace
