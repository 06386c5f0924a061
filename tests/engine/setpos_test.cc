// Positioning on a record by number: the record becomes current and an
// index is positioned on the record's own entry, so that next and prior
// continue from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/nav_fixture.h"

using namespace testing_support;

namespace {

// Records 1..6 named F, B, D, A, E, C with numbers 6..1; both indexes in
// single leaves, every entry present unless left out.
IndexImage index_for(const std::vector<std::string>& names, int32_t leave_out = 0) {
  IndexImage img(4);
  std::vector<std::pair<std::string, int32_t>> by_name;
  for (size_t i = 0; i < names.size(); ++i) by_name.push_back({names[i], static_cast<int32_t>(i + 1)});
  std::sort(by_name.begin(), by_name.end());
  std::vector<Entry> e0, e1;
  for (auto& p : by_name) {
    if (p.second != leave_out) e0.push_back(name_entry(p.second, p.first));
  }
  for (int32_t n = static_cast<int32_t>(names.size()); n >= 1; --n) {
    if (n != leave_out) e1.push_back(num_entry(n, static_cast<int>(names.size()) + 1 - n));
  }
  img.set_node(2, nav_geometry(0), e0);
  img.set_node(3, nav_geometry(1), e1);
  img.set_root(0, 2);
  img.set_root(1, 3);
  return img;
}

const std::vector<std::string> kNames = {"F", "B", "D", "A", "E", "C"};

std::vector<DataRecord> records(uint8_t status3 = 0x61) {
  std::vector<DataRecord> v;
  for (size_t i = 0; i < kNames.size(); ++i) {
    v.push_back(nav_rec(kNames[i], static_cast<int>(kNames.size() - i), "",
                        i == 2 ? status3 : 0x61));
  }
  return v;
}

class SetposTest : public ::testing::Test {
 protected:
  db_table* open(const IndexImage& img, uint8_t status3 = 0x61) {
    EXPECT_TRUE(tt_.write_data(records(status3)));
    EXPECT_TRUE(tt_.write_index(img));
    db_table* t = tt_.open("r");
    EXPECT_NE(t, nullptr);
    forget_earlier_error();
    return t;
  }
  static void expect_error(int16_t code, int16_t op, int32_t detail = 0) {
    EXPECT_EQ(db_error_state().operation, op);
    EXPECT_EQ(db_error_state().detail, detail);
    EXPECT_EQ(derror(), code);
  }

  TestTable tt_{nav_dict()};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kNavBufLen, 0);
};

TEST_F(SetposTest, PositionsTheIndexOnTheRecordsOwnEntry) {
  db_table* t = open(index_for(kNames));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(3, 0, t), 3);  // D
  EXPECT_EQ(t->cur_recno, 3);
  EXPECT_EQ(t->have_current, 1);
  EXPECT_EQ(t->cur_index, 0);
  EXPECT_EQ(derror(), 0);
  EXPECT_EQ(dfindni(buf_.data(), t), 5);  // E
  EXPECT_EQ(dfindpi(buf_.data(), t), 3);
  EXPECT_EQ(dfindpi(buf_.data(), t), 6);  // C
  // 0 is the current record (6), here positioned in index 1 (by number).
  EXPECT_EQ(dsetpos(0, 1, t), 6);
  EXPECT_EQ(t->cur_index, 1);
  EXPECT_EQ(dfindni(buf_.data(), t), 5);
  EXPECT_EQ(dfindni(buf_.data(), t), 4);
  // Not copied into any buffer, but read: the record buffer holds it.
  EXPECT_EQ(dsetpos(2, 0, t), 2);
  EXPECT_EQ(t->rec_buf[1], 'B');
}

TEST_F(SetposTest, RefusalsAndTheirCodes) {
  db_table* t = open(index_for(kNames));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(7, 0, t), -1);  // one past the record count
  expect_error(kErrRecordNumber, kOpSetpos);
  EXPECT_EQ(dsetpos(-1, 0, t), -1);
  expect_error(kErrRecordNumber, kOpSetpos);
  EXPECT_EQ(dsetpos(6, 3, t), -1);
  expect_error(kErrIndexRange, kOpSetpos);
  EXPECT_EQ(dsetpos(6, -1, t), -1);
  expect_error(kErrIndexRange, kOpSetpos);
  EXPECT_EQ(dsetpos(6, 0, t), 6);
  t->cur_recno = -1;
  EXPECT_EQ(dsetpos(0, 0, t), -1);  // no current record
  expect_error(kErrRecordNumber, kOpSetpos);
}

// A record known to be in the data file (present when it was attached, or
// read or written since) is positioned on without asking the file's size;
// one beyond that asks, so records another program added are found.
TEST_F(SetposTest, AsksTheFileOnlyForRecordsBeyondThoseKnown) {
  db_table* t = open(index_for(kNames));
  ASSERT_NE(t, nullptr);
  auto sizes = [&](const IoLog& log) {
    int n = 0;
    for (const IoOp& op : log.ops()) n += op.kind == 's';
    return n;
  };
  {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(dsetpos(6, 0, t), 6);
    EXPECT_EQ(dsetpos(1, 1, t), 1);
    EXPECT_EQ(sizes(log), 0);
    EXPECT_EQ(t->dict_long, 6);  // the count, as dnrec gives it
  }
  // Another program adds record 7 ("G") with its entries.
  std::vector<std::string> more = kNames;
  more.push_back("G");
  std::vector<DataRecord> recs = records();
  recs.push_back(nav_rec("G", 7, "", 0x61));
  ASSERT_TRUE(tt_.write_data(recs));
  ASSERT_TRUE(tt_.write_index(index_for(more)));
  {
    IoLog log;
    ScopedHost h(&log);
    EXPECT_EQ(dsetpos(7, 0, t), 7) << derror();
    EXPECT_EQ(sizes(log), 1);
    EXPECT_EQ(t->dict_long, 7);
    EXPECT_EQ(dsetpos(8, 0, t), -1);  // still past the end
    expect_error(kErrRecordNumber, kOpSetpos);
    EXPECT_EQ(sizes(log), 2);
  }
}

TEST_F(SetposTest, DeletedRecord) {
  db_table* t = open(index_for(kNames), 0x64);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(3, 0, t), -1);
  expect_error(kErrNotActive, kOpSetpos, 3);
}

TEST_F(SetposTest, MissingEntry) {
  db_table* t = open(index_for(kNames, 3));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(3, 0, t), -1);
  expect_error(kErrNotFound, kOpSetpos);
  EXPECT_EQ(dsetpos(3, 1, t), -1);
  expect_error(kErrNotFound, kOpSetpos);
  EXPECT_EQ(dsetpos(4, 1, t), 4);
}

TEST_F(SetposTest, DamagedIndex) {
  IndexImage img = index_for(kNames);
  img.set_count(2, -1);
  db_table* t = open(img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(3, 0, t), -1);
  expect_error(kErrIndexBlock, kOpSetpos, 2);
  EXPECT_EQ(dsetpos(3, 1, t), 3);
  tt_.close();
  EXPECT_EQ(tt_.index_bytes(), img.bytes());
}

TEST(Setpos, SequentialTablePositionsNoIndex) {
  DictSpec s = nav_dict(kOrgSequential);
  s.keys = {{1}};
  TestTable tt(s);
  ASSERT_TRUE(tt.write_data({nav_rec("A"), nav_rec("B"), nav_rec("C")}));
  db_table* t = tt.open("r");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsetpos(2, 0, t), 2);
  EXPECT_EQ(t->cur_recno, 2);
  EXPECT_EQ(t->have_current, 1);
  EXPECT_EQ(t->blk_no, 0);
  EXPECT_EQ(dsetpos(4, 0, t), -1);
  EXPECT_EQ(derror(), kErrRecordNumber);
}

// A hashed table: index 0 is found by hashing (dseti refuses it, and the
// positioning goes on without a part list), index 1 through its B-tree.
TEST(Setpos, HashedTable) {
  DictSpec s = nav_dict(kOrgHashed);
  s.record_count = 7;
  s.probe_method = 1;
  s.keys = {{1}, {2}};
  TestTable tt(s);
  // "AB  " and "QQ  " both hash to slot 5; two records share the key AB.
  // Slot 1 was never written, so the walk from slot 5 ends there and does
  // not reach the QQ record in slot 3.
  std::vector<DataRecord> recs(7, nav_rec("ZZ", 9));
  recs[0].status = 0;
  recs[2] = nav_rec("QQ", 3);
  recs[4] = nav_rec("AB", 1);
  recs[5] = nav_rec("AB", 2);
  ASSERT_TRUE(tt.write_data(recs));
  IndexImage img(3);
  std::vector<Entry> e1 = {num_entry(5, 1), num_entry(6, 2), num_entry(3, 3),
                           num_entry(2, 9), num_entry(4, 9), num_entry(7, 9)};
  img.set_node(2, nav_geometry(1), e1);
  img.set_root(1, 2);
  ASSERT_TRUE(tt.write_index(img));
  db_table* t = tt.open("r");
  ASSERT_NE(t, nullptr);

  EXPECT_EQ(dsetpos(6, 0, t), 6);
  EXPECT_EQ(t->cur_recno, 6);
  EXPECT_EQ(t->cur_parts, nullptr);
  // No index is selected now: a step is refused, without touching a part list.
  std::vector<uint8_t> buf(kNavBufLen, 0);
  EXPECT_EQ(dfindni(buf.data(), t), -1);
  EXPECT_EQ(derror(), kErrIndexRange);
  // A record that the hash walk does not reach.
  EXPECT_EQ(dsetpos(3, 0, t), -1);
  EXPECT_EQ(db_error_state().operation, kOpSetpos);
  EXPECT_EQ(derror(), kErrNotFound);

  EXPECT_EQ(dsetpos(6, 1, t), 6);
  EXPECT_EQ(dfindni(buf.data(), t), 3);
  EXPECT_EQ(dfindni(buf.data(), t), 2);
  EXPECT_EQ(dfindpi(buf.data(), t), 3);
  EXPECT_EQ(dsetpos(7, 1, t), 7);
  EXPECT_EQ(dfindpi(buf.data(), t), 4);
}

}  // namespace
