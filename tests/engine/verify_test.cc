// The verifier: a clean table reports no fault and the right counts; each
// kind of damage to the index file, the data file or their agreement is
// found, the check never writes, and it ends on cycles.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::IndexImage;
using testing_support::IoLog;
using testing_support::m4_entry;
using testing_support::m4_geometry;
using testing_support::ScopedHost;
using testing_support::TestTable;
using testing_support::verify_faults;
using testing_support::word_of;
using Bytes = std::vector<uint8_t>;

// Length of a stored record: the status byte at offset 0, then the fields. Offsets into the data
// file are multiples of it.
constexpr int kRecLen = testing_support::kM4RecLen;

// Fixture that builds a table through the engine, lets a test overwrite bytes of its files while
// the table stays open, and then runs the verifier through check(). A test that damages a file
// reads the image, changes it and writes it back whole, so build() has to come first.
class Verify : public ::testing::Test {
 protected:
  // A table of `n` records with NUM = 10, 20, ...: index 0 is a tree of
  // several levels (M = 4).
  void build(int n, int16_t flags = 0) {
    // A new TestTable replaces the one before, so a loop over cases can call build() again without
    // carrying damage from one case to the next.
    tt_ = std::make_unique<TestTable>(testing_support::m4_dict(flags));
    reuse_ = (flags & 1) != 0;
    ASSERT_TRUE(testing_support::write_file(tt_->data_path(), {}));
    ASSERT_TRUE(tt_->write_index(IndexImage()));
    t_ = tt_->open("u");
    ASSERT_NE(t_, nullptr);
    for (int i = 1; i <= n; ++i) {
      Bytes b(100, 0);
      put32(b.data(), 10 * i);
      // The data file starts empty, so the i-th insertion must get record number i. Tests rely on
      // this: record 5 holds NUM 50.
      ASSERT_EQ(dinsert(b.data(), t_), i);
    }
  }

  // Runs the verifier under a write-recording host: the faults, and no
  // write at all.
  verify_report check() {
    verify_report rep;
    IoLog log;
    {
      // The recording host is in place just for this inner scope, so the log holds the verifier's
      // operations and none of the engine's earlier writes. The result stays in last_: 0 for no
      // faults, above 0 when there are some.
      ScopedHost h(&log);
      last_ = dverify(t_, &rep);
    }
    EXPECT_EQ(log.writes(), 0);
    return rep;
  }
  static bool has_fault(const verify_report& rep, const std::string& text) {
    // The limit of 64 holds whatever fault_count says; a fault numbered beyond it is not searched.
    for (int i = 0; i < rep.fault_count && i < 64; ++i) {
      if (std::string(rep.faults[i].what).find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::string all(const verify_report& rep) {
    std::string s;
    for (int i = 0; i < rep.fault_count && i < 64; ++i) s += std::string(rep.faults[i].what) + "\n";
    return s;
  }

  Bytes index() const { return tt_->index_bytes(); }
  void set_index(const Bytes& b) { ASSERT_TRUE(testing_support::write_file(tt_->index_path(), b)); }
  Bytes data() const { return tt_->data_bytes(); }
  void set_data(const Bytes& b) { ASSERT_TRUE(testing_support::write_file(tt_->data_path(), b)); }
  // With the reuse flag, record 0 takes the first place in the file and record 5 starts at 5 *
  // kRecLen. Without it record 1 comes first, and record 5 starts at 4 * kRecLen.
  size_t rec_off(int n) const { return static_cast<size_t>(reuse_ ? n : n - 1) * kRecLen; }

  std::unique_ptr<TestTable> tt_;
  db_table* t_ = nullptr;
  bool reuse_ = false;
  int last_ = 0;
};

TEST_F(Verify, CleanTableHasNoFaultsAndTheRightCounts) {
  build(12);
  Bytes buf(100);
  // The read makes record 4 the current one, which is the one ddelete removes. Eleven of the
  // twelve records and their entries remain.
  ASSERT_EQ(dread(buf.data(), 4, t_), 4);
  ASSERT_EQ(ddelete(t_), 4);
  ASSERT_EQ(dseti(0, t_), 104);
  forget_earlier_error();
  // Taken after dseti and after the error is cleared, so the comparisons below show what the
  // verifier itself changed.
  int32_t cur = t_->cur_recno;
  verify_report rep = check();
  EXPECT_EQ(last_, 0) << all(rep);
  EXPECT_EQ(rep.records, 11);
  EXPECT_EQ(rep.entries[0], 11);
  EXPECT_EQ(rep.fault_count, 0);
  // The table's state is as it was.
  EXPECT_EQ(t_->cur_index, 0);
  EXPECT_EQ(t_->cur_recno, cur);
  EXPECT_EQ(derror(), 0);
}

TEST_F(Verify, RecordsAndEntriesThatDisagreeAreFound) {
  struct Case {
    const char* what;
    void (*damage)(Bytes& data, size_t rec5, size_t rec13);
    const char* fault;
  };
  // Each damage touches the data file alone. The index keeps its twelve entries, so record and
  // entry no longer agree.
  const Case cases[] = {
      {"entry of a deleted record", [](Bytes& d, size_t r5, size_t) { d[r5] = kRecDeleted; },
       "which is not active"},
      {"active record without entry",
       [](Bytes& d, size_t, size_t r13) {
         // Record 13 would start exactly where the twelve records end. The file grows by one
         // zeroed record, which is marked active but was never inserted, so index 0 has no entry
         // for it.
         d.resize(r13 + kRecLen, 0);
         d[r13] = kRecActive;
       },
       "has 0 entries"},
      {"key changed in the record", [](Bytes& d, size_t r5, size_t) { d[r5 + 1] ^= 0x01; },
       "holds another key"},
      {"unknown status byte", [](Bytes& d, size_t r5, size_t) { d[r5] = 'x'; }, "status byte 0x78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(12);
    Bytes d = data();
    c.damage(d, rec_off(5), rec_off(13));
    set_data(d);
    verify_report rep = check();
    EXPECT_GT(last_, 0);
    EXPECT_TRUE(has_fault(rep, c.fault)) << all(rep);
  }
}

// Blocks of the tree built by build(12): the root and its first two
// children.
struct TreeBlocks {
  int32_t root, c0, c1;
};
TreeBlocks tree_blocks(const Bytes& idx) {
  int32_t root = word_of(idx, 0);
  // Index blocks are 512 bytes. A tree block starts with a two-byte entry count, followed by
  // four-byte child numbers, so children 0 and 1 are at offsets 2 and 6.
  const uint8_t* r = idx.data() + static_cast<size_t>(root) * 512;
  return TreeBlocks{root, get32(r + 2), get32(r + 6)};
}

TEST_F(Verify, DamagedTreesAreFoundWithoutEndlessWalks) {
  struct Case {
    const char* what;
    void (*damage)(Bytes& idx, const TreeBlocks& b);
    const char* fault;
  };
  const Case cases[] = {
      {"count above M", [](Bytes& i, const TreeBlocks& b) { put16(&i[b.c0 * 512], 9); },
       "outside 1..4"},
      {"child past the end",
       [](Bytes& i, const TreeBlocks& b) { put32(&i[b.root * 512 + 2], 999); },
       "outside the index file"},
      {"block reached twice",
       [](Bytes& i, const TreeBlocks& b) { put32(&i[b.root * 512 + 6], b.c0); }, "reached twice"},
      {"cycle back to the root",
       [](Bytes& i, const TreeBlocks& b) { put32(&i[b.root * 512 + 2], b.root); }, "reached twice"},
      {"entries out of order",
       [](Bytes& i, const TreeBlocks& b) {
         // With M = 4 the entries follow the count and five child numbers: 2 + 5 * 4 = 22.
         // Swapping the first two, at 22 and 126, breaks the key order and leaves count and links
         // intact.
         uint8_t* e0 = &i[b.c0 * 512 + 22];
         uint8_t tmp[104];
         std::memcpy(tmp, e0, 104);
         std::memcpy(e0, e0 + 104, 104);
         std::memcpy(e0 + 104, tmp, 104);
       },
       "out of order"},
      {"free list to a tree block", [](Bytes& i, const TreeBlocks& b) { put32(&i[508], b.c1); },
       "also in a tree"},
      {"root past the end", [](Bytes& i, const TreeBlocks&) { put32(&i[0], 4000); },
       "outside the index file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(12);
    Bytes idx = index();
    TreeBlocks b = tree_blocks(idx);
    // Blocks 0 and 1 are headers. A smaller number would mean the root has no usable child, and
    // the damage would hit a header instead of the tree.
    ASSERT_GT(b.c0, 1);
    c.damage(idx, b);
    set_index(idx);
    verify_report rep = check();
    EXPECT_GT(last_, 0);
    EXPECT_TRUE(has_fault(rep, c.fault)) << all(rep);
  }
}

TEST_F(Verify, LeavesAtDifferentDepthsAreFound) {
  tt_ = std::make_unique<TestTable>(testing_support::m4_dict());
  std::vector<testing_support::DataRecord> recs;
  for (int n = 1; n <= 35; ++n) {
    testing_support::DataRecord r;
    // Just the five records named by the hand-made tree are active, so records and entries agree
    // and the faults come from the tree's shape.
    bool used = n == 5 || n == 20 || n == 25 || n == 30 || n == 35;
    r.status = used ? kRecActive : kRecDeleted;
    r.fields.assign(100, 0);
    if (used) put32(r.fields.data(), n);
    recs.push_back(r);
  }
  ASSERT_TRUE(tt_->write_data(recs));
  IndexImage img;
  img.set_node(2, m4_geometry(), {m4_entry(5, 5)});
  img.set_node(3, m4_geometry(), {m4_entry(25, 25)});
  img.set_node(6, m4_geometry(), {m4_entry(35, 35)});
  img.set_node(5, m4_geometry(), {m4_entry(30, 30)}, {3, 6});
  // Root 4 has the leaf 2 directly below it, while leaves 3 and 6 hang one level deeper under
  // block 5. In order the keys are still 5, 20, 25, 30, 35. Blocks with a single entry also fall
  // short of the minimum of 2.
  img.set_node(4, m4_geometry(), {m4_entry(20, 20)}, {2, 5});
  img.set_root(0, 4);
  ASSERT_TRUE(tt_->write_index(img));
  t_ = tt_->open("u");
  ASSERT_NE(t_, nullptr);
  verify_report rep = check();
  EXPECT_TRUE(has_fault(rep, "lies at depth")) << all(rep);
  EXPECT_TRUE(has_fault(rep, "fewer than 2")) << all(rep);
  EXPECT_EQ(rep.entries[0], 5);
}

TEST_F(Verify, FreeBlockListCycleIsFound) {
  build(3);
  Bytes idx = index();
  // The block count is also the number of the first block appended. Blocks n and n + 1 carry -1 in
  // place of an entry count and link to each other, and the list head at offset 508 of block 0
  // names n. The walk must count both once and then stop.
  size_t n = idx.size() / 512;
  idx.resize((n + 2) * 512, 0);
  put16(&idx[n * 512], -1);
  put32(&idx[n * 512 + 2], static_cast<int32_t>(n + 1));
  put16(&idx[(n + 1) * 512], -1);
  put32(&idx[(n + 1) * 512 + 2], static_cast<int32_t>(n));
  put32(&idx[508], static_cast<int32_t>(n));
  set_index(idx);
  verify_report rep = check();
  EXPECT_TRUE(has_fault(rep, "returns to block")) << all(rep);
  EXPECT_EQ(rep.free_blocks, 2);
}

TEST_F(Verify, FreeRecordChainFaultsAreFound) {
  struct Case {
    const char* what;
    int32_t head, link4, link7;
    const char* fault;
  };
  // Head and links are record numbers, and 0 ends the chain. The first case runs 4, 7, 4; the
  // second goes from 4 to record 3, which is still active; the third starts at 99 in a table of
  // ten records.
  const Case cases[] = {
      {"cycle", 4, 7, 4, "returns to record 4"},
      {"link to an active record", 4, 3, 0, "not deleted"},
      {"head past the records", 99, 0, 0, "outside 1..10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(10, kReuseDeleted);
    Bytes d = data();
    auto set_rec = [&](int n, uint8_t status, int32_t link) {
      size_t o = rec_off(n);
      std::memset(&d[o], 0, kRecLen);
      d[o] = status;
      put32(&d[o + 1], link);
    };
    // A head of 0 gives the deletions below an empty chain to start from.
    set_rec(0, kRecActive, 0);
    set_data(d);
    // Records 4 and 7 are deleted properly (entries removed), then linked
    // as the case says.
    Bytes buf(100);
    for (int n : {4, 7}) {
      ASSERT_EQ(dread(buf.data(), n, t_), n);
      ASSERT_EQ(ddelete(t_), n);
    }
    // The deletions have changed the file, so the image is read again before the head and both
    // links are overwritten.
    d = data();
    set_rec(0, kRecActive, c.head);
    set_rec(4, kRecDeleted, c.link4);
    set_rec(7, kRecDeleted, c.link7);
    set_data(d);
    verify_report rep = check();
    EXPECT_TRUE(has_fault(rep, c.fault)) << all(rep);
  }
}

TEST_F(Verify, HashedTableChecksOnlyItsSecondaryIndexes) {
  // Records of a hashed table are found by their key's hash, so index 0 has no tree and its entry
  // count stays 0. Index 1 is an ordinary tree with one entry for each of the three records.
  testing_support::DictSpec s = testing_support::simple_dict(20, kOrgHashed);
  s.record_count = 11;
  s.probe_method = 1;
  s.keys = {{1}, {2}};  // index 1 on REST
  tt_ = std::make_unique<TestTable>(s);
  ASSERT_TRUE(testing_support::write_file(tt_->data_path(), {}));
  ASSERT_TRUE(tt_->write_index(IndexImage()));
  t_ = tt_->open("u");
  ASSERT_NE(t_, nullptr);
  for (const char* k : {"a", "b", "c"}) {
    Bytes b(19, 0);
    b[0] = static_cast<uint8_t>(k[0]);
    b[10] = static_cast<uint8_t>(k[0]);
    // The hash picks the place, so the test asks for a valid record number and not a particular
    // one.
    ASSERT_GT(dinsert(b.data(), t_), 0) << derror();
  }
  verify_report rep = check();
  EXPECT_EQ(last_, 0) << all(rep);
  EXPECT_EQ(rep.records, 3);
  EXPECT_EQ(rep.entries[0], 0);
  EXPECT_EQ(rep.entries[1], 3);
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Verify, ClosedTableCannotBeChecked) {
  build(1);
  // t_ still points to the table after the close. The verifier must refuse it with -1, which
  // cannot be mistaken for a number of faults.
  tt_->close();
  verify_report rep;
  EXPECT_EQ(dverify(t_, &rep), -1);
  EXPECT_EQ(derror(), kErrNotOpen);
}

}  // namespace
