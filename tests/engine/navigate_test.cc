// Navigation operations: selecting an index, finding by primary key, the
// first entry at or after a key, next, prior and last, over index files
// written block by block (damaged ones included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "host/fault_host.h"
#include "host/host.h"
#include "tests/support/nav_fixture.h"

using namespace testing_support;

namespace {

struct Row {
  std::string name;
  int num;
  std::string lng;
};

// The record numbers of the rows (record n = row n - 1) in the order of an
// index: by key, equal keys by record number.  (The texts are upper-case
// letters and digits, for which byte order is the index's order.)
std::vector<int32_t> order_of(const std::vector<Row>& rows, int index) {
  auto pad = [](std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
  };
  std::vector<int32_t> o;
  for (size_t i = 0; i < rows.size(); ++i) o.push_back(static_cast<int32_t>(i + 1));
  std::stable_sort(o.begin(), o.end(), [&](int32_t a, int32_t b) {
    const Row& x = rows[static_cast<size_t>(a - 1)];
    const Row& y = rows[static_cast<size_t>(b - 1)];
    if (index == 0) return pad(x.name, 4) < pad(y.name, 4);
    if (index == 1) return x.num < y.num;
    return pad(x.lng, 16) < pad(y.lng, 16);
  });
  return o;
}

// The index file of the rows: all three indexes as B-trees with at most
// `fill` entries per node.
IndexImage index_of(const std::vector<Row>& rows, int fill) {
  IndexImage img(2);
  for (int index = 0; index < 3; ++index) {
    std::vector<Entry> es;
    for (int32_t n : order_of(rows, index)) {
      const Row& r = rows[static_cast<size_t>(n - 1)];
      es.push_back(index == 0   ? name_entry(n, r.name)
                   : index == 1 ? num_entry(n, r.num)
                                : long_entry(n, r.lng));
    }
    build_tree(&img, index, nav_geometry(index), es, fill);
  }
  return img;
}

std::vector<DataRecord> records_of(const std::vector<Row>& rows) {
  std::vector<DataRecord> v;
  for (const Row& r : rows) v.push_back(nav_rec(r.name, r.num, r.lng));
  return v;
}

class NavTest : public ::testing::Test {
 protected:
  db_table* open(const std::vector<Row>& rows, int fill = 3, int16_t index = 0) {
    EXPECT_TRUE(tt_.write_data(records_of(rows)));
    img_ = index_of(rows, fill);
    EXPECT_TRUE(tt_.write_index(img_));
    db_table* t = tt_.open("r");
    EXPECT_NE(t, nullptr);
    if (t != nullptr) {
      EXPECT_GT(dseti(index, t), 0);
    }
    forget_earlier_error();
    return t;
  }
  // The error just recorded, fetched.
  struct Err {
    int16_t code, op;
    int32_t detail;
  };
  static Err fetch() {
    Err e{db_error_state().code, db_error_state().operation, db_error_state().detail};
    if (derror() == 0) e.code = 0;
    return e;
  }

  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kNavBufLen, 0);
  TestTable tt_{nav_dict()};
  IndexImage img_;
};

// Thirty rows with repeated names, numbers and texts.
std::vector<Row> many_rows() {
  std::vector<Row> rows;
  const char* names[] = {"MIKE", "ALFA", "DUP", "ZULU", "DUP", "KILO", "BRAV", "DUP", "ECHO", "ALFA"};
  for (int i = 0; i < 30; ++i) {
    rows.push_back(Row{names[i % 10], (i * 7919) % 23 - 11, "T" + std::to_string((i * 13) % 17)});
  }
  return rows;
}

TEST_F(NavTest, SetiChoosesAnIndex) {
  db_table* t = open({{"A", 1, "x"}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dseti(0, t), 8);
  EXPECT_EQ(dseti(1, t), 6);
  EXPECT_EQ(dseti(2, t), 20);
  EXPECT_EQ(t->max_entries, 20);
  EXPECT_EQ(t->cur_index, 2);
  EXPECT_EQ(dseti(3, t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrIndexRange);
  EXPECT_EQ(e.op, kOpSetiRange);
  EXPECT_EQ(dseti(-1, t), -1);
  EXPECT_EQ(fetch().code, kErrIndexRange);
  // After a refused selection no index is current: the finds refuse too.
  EXPECT_EQ(dfindi(buf_.data(), t), -1);
  e = fetch();
  EXPECT_EQ(e.code, kErrIndexRange);
  EXPECT_EQ(e.op, kOpFindi);
  EXPECT_EQ(dfindli(buf_.data(), t), -1);
  EXPECT_EQ(fetch().code, kErrIndexRange);
  EXPECT_EQ(dseti(0, t), 8);
  EXPECT_EQ(dfindi(buf_.data(), t), 1);
}

TEST(Seti, HashedAndSequentialTables) {
  DictSpec hs = nav_dict(kOrgHashed);
  hs.record_count = 10;
  TestTable hashed(hs);
  hashed.write_data({});
  hashed.write_index(IndexImage(2));
  db_table* t = hashed.open("r");
  ASSERT_NE(t, nullptr);
  t->cur_recno = 5;
  EXPECT_EQ(dseti(0, t), -1);
  EXPECT_EQ(db_error_state().operation, kOpSetiZero);
  EXPECT_EQ(derror(), kErrIndexZero);
  EXPECT_EQ(t->cur_recno, 5);  // the current record is not touched
  EXPECT_EQ(dseti(3, t), -1);
  EXPECT_EQ(derror(), kErrIndexRange);
  EXPECT_EQ(dseti(2, t), 20);

  DictSpec plain = nav_dict(kOrgSequential);
  plain.keys = {{1}};
  TestTable seq(plain);
  seq.write_data({});
  db_table* s = seq.open("r");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dseti(0, s), -1);
  EXPECT_EQ(derror(), kErrNoIndexFile);
}

TEST_F(NavTest, FindiLandsOnTheFirstEntryAtOrAfterTheKey) {
  db_table* t = open({{"A", 1, ""}, {"C", 2, ""}, {"E", 3, ""}, {"C", 4, ""}});
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* key;
    int32_t rec;
    const char* got;
  } cases[] = {{"B", 2, "C   "}, {"C", 2, "C   "}, {"", 1, "A   "}, {"D", 3, "E   "}, {"E", 3, "E   "}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = nav_buffer(c.key);
    EXPECT_EQ(dfindi(b.data(), t), c.rec) << c.key;
    EXPECT_EQ(buffer_name(b), c.got);
    EXPECT_EQ(t->cur_recno, c.rec);
    EXPECT_EQ(t->have_current, 1);
  }
  std::vector<uint8_t> b = nav_buffer("F");
  EXPECT_EQ(dfindi(b.data(), t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrNotFound);
  EXPECT_EQ(e.op, kOpFindi);
  EXPECT_EQ(t->cur_recno, -1);
}

TEST_F(NavTest, WalksInBothDirectionsAndTheirEnds) {
  std::vector<Row> rows = many_rows();
  for (int16_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    db_table* t = open(rows, 3, index);
    ASSERT_NE(t, nullptr);
    std::vector<int32_t> want = order_of(rows, index);

    std::vector<int32_t> fwd, back;
    std::vector<uint8_t> low(kNavBufLen, 0);
    put16(&low[4], -32768);
    for (int32_t r = dfindi(low.data(), t); r > 0; r = dfindni(buf_.data(), t)) fwd.push_back(r);
    Err e = fetch();
    EXPECT_EQ(e.code, kErrNotFound);
    EXPECT_EQ(e.op, kOpFindni);
    EXPECT_EQ(t->cur_recno, -1);
    EXPECT_EQ(dfindni(buf_.data(), t), -1);
    EXPECT_EQ(fetch().code, kErrNoPosition);
    EXPECT_EQ(dfindpi(buf_.data(), t), -1);
    EXPECT_EQ(fetch().code, kErrNoPosition);

    for (int32_t r = dfindli(buf_.data(), t); r > 0; r = dfindpi(buf_.data(), t)) back.push_back(r);
    e = fetch();
    EXPECT_EQ(e.code, kErrNotFound);
    EXPECT_EQ(e.op, kOpFindpi);
    EXPECT_EQ(dfindpi(buf_.data(), t), -1);
    EXPECT_EQ(fetch().code, kErrNoPosition);

    EXPECT_EQ(fwd, want);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    // dfindi positions again after the end.
    EXPECT_EQ(dfindi(low.data(), t), want[0]);
    EXPECT_EQ(dfindni(buf_.data(), t), want[1]);
    EXPECT_EQ(dfindpi(buf_.data(), t), want[0]);
  }
}

TEST_F(NavTest, EqualKeysInAscendingRecordNumbers) {
  std::vector<Row> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(Row{i % 3 == 0 ? "DUP" : "X" + std::to_string(i), i, ""});
  db_table* t = open(rows, 2);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> b = nav_buffer("DUP");
  std::vector<int32_t> got{dfindi(b.data(), t)};
  for (int i = 0; i < 3; ++i) got.push_back(dfindni(b.data(), t));
  EXPECT_EQ(got, (std::vector<int32_t>{1, 4, 7, 10}));
  EXPECT_EQ(buffer_name(b), "DUP ");
}

TEST_F(NavTest, FindkUsesThePrimaryKeyAndLeavesItCurrent) {
  std::vector<Row> rows = {{"D", 9, ""}, {"B", 1, ""}, {"A", 5, ""}, {"C", 3, ""}};
  db_table* t = open(rows, 2, 2);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->cur_index, 2);
  std::vector<uint8_t> b = nav_buffer("B");
  EXPECT_EQ(dfindk(b.data(), t), 2);
  EXPECT_EQ(t->cur_index, 0);
  EXPECT_EQ(dfindni(b.data(), t), 4);  // C: primary-key order
  EXPECT_EQ(buffer_name(b), "C   ");
  EXPECT_EQ(dfindni(b.data(), t), 1);
  b = nav_buffer("BB");
  EXPECT_EQ(dfindk(b.data(), t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrNotFound);
  EXPECT_EQ(e.op, kOpFindk);
  EXPECT_EQ(t->cur_recno, -1);
  EXPECT_EQ(t->have_current, 0);
}

TEST(Findk, HashedAndSequentialTables) {
  DictSpec hs = nav_dict(kOrgHashed);
  hs.record_count = 7;
  hs.probe_method = 1;
  hs.keys = {{1}};
  TestTable hashed(hs);
  // "AB  " hashes (method 0) to 65*8 + 66*4 + 32*2 + 32 = 880: slot 880 mod 7 + 1 = 5.
  std::vector<DataRecord> recs(7, nav_rec("ZZ"));
  recs[4] = nav_rec("QQ");
  recs[5] = nav_rec("AB", 42);
  ASSERT_TRUE(hashed.write_data(recs));
  db_table* t = hashed.open("r");
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> b = nav_buffer("AB");
  EXPECT_EQ(dfindk(b.data(), t), 6);
  EXPECT_EQ(get16(&b[4]), 42);
  b = nav_buffer("NO");
  EXPECT_EQ(dfindk(b.data(), t), -1);
  EXPECT_EQ(derror(), kErrNotFound);

  DictSpec ss = nav_dict(kOrgSequential);
  ss.keys = {{1}};
  TestTable seq(ss);
  ASSERT_TRUE(seq.write_data({nav_rec("A"), nav_rec("B", 7), nav_rec("B", 8)}));
  db_table* s = seq.open("r");
  ASSERT_NE(s, nullptr);
  b = nav_buffer("B");
  EXPECT_EQ(dfindk(b.data(), s), 2);
  EXPECT_EQ(get16(&b[4]), 7);
}

TEST_F(NavTest, FindliOnAnEmptyIndex) {
  ASSERT_TRUE(tt_.write_data({}));
  ASSERT_TRUE(tt_.write_index(IndexImage(2)));
  db_table* t = tt_.open("r");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dseti(1, t), 6);
  EXPECT_EQ(dfindli(buf_.data(), t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrIndexEmpty);
  EXPECT_EQ(e.op, kOpFindli);
  EXPECT_EQ(t->cur_recno, -1);
  EXPECT_EQ(dfindi(buf_.data(), t), -1);
  EXPECT_EQ(fetch().code, kErrNotFound);
}

TEST_F(NavTest, RecordThatIsNotActive) {
  db_table* t = open({{"A", 1, ""}, {"B", 2, ""}});
  ASSERT_NE(t, nullptr);
  std::vector<DataRecord> recs = records_of({{"A", 1, ""}, {"B", 2, ""}});
  recs[1].status = 0x64;
  ASSERT_TRUE(tt_.write_data(recs));
  std::vector<uint8_t> b = nav_buffer("B");
  EXPECT_EQ(dfindi(b.data(), t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrNotActive);
  EXPECT_EQ(e.detail, 2);
}

// Damaged index files: each public operation reports kErrIndexBlock under
// its own number (not its "nothing found" code), and nothing is written.
struct Damage {
  const char* what;
  void (*apply)(IndexImage*);
};
const Damage kDamages[] = {
    {"root count 0", [](IndexImage* i) { i->set_count(i->root(0), 0); }},
    {"root count -1", [](IndexImage* i) { i->set_count(i->root(0), -1); }},
    {"root count above M", [](IndexImage* i) { i->set_count(i->root(0), 43); }},
    {"child 1",
     [](IndexImage* i) {
       for (int c = 0; c < 4; ++c) i->set_child(i->root(0), c, 1);
     }},
    {"child past the end",
     [](IndexImage* i) {
       for (int c = 0; c < 4; ++c) i->set_child(i->root(0), c, 5000);
     }},
    {"root word past the end", [](IndexImage* i) { i->set_root(0, 5000); }},
    {"root word negative", [](IndexImage* i) { i->set_root(0, -2); }},
    {"cycle",
     [](IndexImage* i) {
       int32_t r = i->root(0);
       int32_t c = get32(i->block(r) + 2);
       for (int k = 0; k < 4; ++k) {
         i->set_child(r, k, c);
         i->set_child(c, k, r);
       }
     }},
    {"truncated root", [](IndexImage* i) { i->bytes().resize(static_cast<size_t>(i->root(0)) * 512 + 100); }},
};

TEST_F(NavTest, DamagedIndexIsReportedNotTakenForTheEnd) {
  std::vector<Row> rows;
  for (int i = 0; i < 9; ++i) rows.push_back(Row{std::string(1, static_cast<char>('A' + i)), i, ""});
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    db_table* t = open(rows, 3, 0);
    ASSERT_NE(t, nullptr);
    // A position to step from, taken before the damage.
    std::vector<uint8_t> b = nav_buffer("B");
    ASSERT_EQ(dfindi(b.data(), t), 2);
    IndexImage bad = img_;
    d.apply(&bad);
    ASSERT_TRUE(tt_.write_index(bad));
    std::vector<uint8_t> data = tt_.data_bytes();

    struct Op {
      int16_t op;
      int32_t (*run)(void*, db_table*);
    } ops[] = {{kOpFindi, dfindi}, {kOpFindli, dfindli}, {kOpFindk, dfindk}};
    for (const Op& o : ops) {
      std::vector<uint8_t> k = nav_buffer("E");
      EXPECT_EQ(o.run(k.data(), t), -1) << o.op;
      Err e = fetch();
      EXPECT_EQ(e.code, kErrIndexBlock) << o.op;
      EXPECT_EQ(e.op, o.op);
      EXPECT_EQ(t->cur_recno, -1);
    }
    // Steps from the position: "B" lies in a leaf under the root, and the
    // step past the leaf's end searches from the root.
    std::vector<uint8_t> k = nav_buffer("C");
    for (int16_t op : {kOpFindni, kOpFindpi}) {
      ASSERT_TRUE(tt_.write_index(img_));
      ASSERT_EQ(dfindi(k.data(), t), 3);
      ASSERT_TRUE(tt_.write_index(bad));
      int guard = 0;
      int32_t r;
      do {
        r = op == kOpFindni ? dfindni(buf_.data(), t) : dfindpi(buf_.data(), t);
      } while (r > 0 && ++guard < 20);
      Err e = fetch();
      EXPECT_EQ(e.code, kErrIndexBlock) << op;
      EXPECT_EQ(e.op, op);
    }
    tt_.close();
    EXPECT_EQ(tt_.index_bytes(), bad.bytes());
    EXPECT_EQ(tt_.data_bytes(), data);
  }
}

// Every read of a find cut short in turn: a short index block or header
// word is kErrIndexBlock, a short record is the record's own error, and no
// find succeeds on a partial transfer.
TEST_F(NavTest, ShortReadsAreReportedAsDamage) {
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(Row{"N" + std::to_string(100 + i), i, ""});
  db_table* t = open(rows, 2, 0);
  ASSERT_NE(t, nullptr);
  host::FaultHost fh(host::current_host());
  host::Host* prev = host::set_host(&fh);
  for (int which = 0; which < 2; ++which) {
    bool saw_index_fault = false;
    for (uint64_t n = 1; n < 40; ++n) {
      std::vector<uint8_t> b = nav_buffer("N107");
      fh.fail_nth(0, host::Fault::kNone);
      ASSERT_EQ(dfindi(b.data(), t), 8);
      fh.reset_counts();
      fh.fail_nth(n, host::Fault::kShort);
      int32_t r = which == 0 ? dfindi(b.data(), t) : dfindni(b.data(), t);
      bool fired = fh.ops() >= n;
      fh.fail_nth(0, host::Fault::kNone);
      if (!fired) break;
      EXPECT_EQ(r, -1) << n;
      Err e = fetch();
      EXPECT_TRUE(e.code == kErrIndexBlock || e.code == kErrShortTransfer ||
                  e.code == kErrRecordNumber)
          << n << " " << e.code;
      if (e.code == kErrIndexBlock) saw_index_fault = true;
    }
    EXPECT_TRUE(saw_index_fault) << which;
  }
  host::set_host(prev == &host::posix_host() ? nullptr : prev);
}

}  // namespace

// A record named by an index entry that cannot be read is an error, not a
// missing key: a caller that acts on "not found" (deleting what belongs to
// the key) must be told the difference.
TEST_F(NavTest, FindkReportsAnUnreadableRecordRatherThanNotFound) {
  std::vector<Row> rows = {{"A", 1, ""}, {"B", 2, ""}, {"C", 3, ""}};
  db_table* t = open(rows, 3, 0);
  ASSERT_NE(t, nullptr);
  // The data file loses its last two records; the index still names them.
  ASSERT_TRUE(tt_.write_data({nav_rec("A", 1)}));
  std::vector<uint8_t> b = nav_buffer("B");
  EXPECT_EQ(dfindk(b.data(), t), -1);
  Err e = fetch();
  EXPECT_EQ(e.code, kErrRecordNumber);
  EXPECT_EQ(t->cur_recno, -1);
  b = nav_buffer("A");
  EXPECT_EQ(dfindk(b.data(), t), 1);
  b = nav_buffer("ZZ");
  EXPECT_EQ(dfindk(b.data(), t), -1);
  EXPECT_EQ(fetch().code, kErrNotFound);
}
