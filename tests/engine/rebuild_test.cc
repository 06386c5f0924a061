// Rebuilding a table's index file and free-record chain from its data file:
// the new index file is byte for byte what the engine's inserts of the
// active records into an empty table give, the data file is only read, and
// the chain holds every deleted record in ascending order afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "host/host.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/sample_tables.h"

namespace ts = testing_support;

namespace {

struct Layout {
  const char* name;
  ts::DictSpec dict;
  int inserts;  // records inserted before the deletions and re-inserts
};

const Layout kLayouts[] = {
    // Three indexes, about 15 entries a block: trees of two and three levels.
    {"mailtoco", ts::mailtoco_dict(), 400},
    // Four entries a block: deep trees, every split and every pass to a
    // sibling.
    {"m4", ts::m4_dict(kReuseDeleted), 150},
};

// Application bytes of a record: a small alphabet, so that many keys are
// equal and their entries are ordered by record number.
std::vector<uint8_t> random_record(std::mt19937& rng, const ts::DictSpec& d) {
  std::vector<uint8_t> b(static_cast<size_t>(d.rec_len - d.rec_base));
  for (uint8_t& c : b) c = static_cast<uint8_t>('A' + rng() % 4);
  return b;
}

// A table with a history: inserts, deletions of about a third, and
// inserts again that take deleted records from the free-record chain.
void fill(db_table* t, const Layout& l, std::mt19937& rng) {
  for (int i = 0; i < l.inserts; ++i) {
    std::vector<uint8_t> r = random_record(rng, l.dict);
    ASSERT_GT(dinsert(r.data(), t), 0) << derror();
  }
  std::vector<uint8_t> buf(static_cast<size_t>(l.dict.rec_len));
  for (int32_t n = 1; n <= l.inserts; ++n) {
    if (rng() % 3 != 0) continue;
    ASSERT_EQ(dread(buf.data(), n, t), n);
    ASSERT_EQ(ddelete(t), n) << derror();
  }
  for (int i = 0; i < l.inserts / 10; ++i) {
    std::vector<uint8_t> r = random_record(rng, l.dict);
    ASSERT_GT(dinsert(r.data(), t), 0) << derror();
  }
}

// The reference: an empty table of the same dictionary into which the
// engine inserts the active records in record-number order, each landing
// on its own record number (the deleted records are copied in as they are
// stored, so that the next insert goes after them).
std::vector<uint8_t> reference_index(const ts::TempDir& dir, const Layout& l,
                                     const std::vector<uint8_t>& data) {
  const std::string path = dir.file("R");
  EXPECT_TRUE(ts::create_empty_table(path, l.dict));
  db_table* r = dopen(path.c_str(), "u");
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return {};
  const size_t len = static_cast<size_t>(l.dict.rec_len);
  const size_t count = data.size() / len;
  host::Host& os = host::posix_host();
  int fd = os.open(path, host::Access::kReadWrite);
  EXPECT_GE(fd, 0);
  // Record 0 is the chain header; the reference starts with none.
  for (size_t n = 1; n < count; ++n) {
    const uint8_t* rec = data.data() + n * len;
    if (rec[0] == kRecActive) {
      EXPECT_EQ(dinsert(rec + l.dict.rec_base, r), static_cast<int32_t>(n)) << derror();
    } else {
      if (n == 1) {
        std::vector<uint8_t> header(len, 0);
        header[0] = kRecActive;
        os.write_at(fd, header.data(), len, 0);
      }
      os.write_at(fd, rec, len, static_cast<int64_t>(n * len));
    }
  }
  os.close(fd);
  dclose(r);
  return ts::read_file(host::resolve_case(path + ".i"));
}

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class RebuildTest : public ::testing::TestWithParam<Layout> {
 protected:
  // An empty table of the test's layout at path_, open for update and
  // filled by fill() from the given seed; nullptr when it cannot be made.
  db_table* filled_table(uint32_t seed) {
    const Layout& l = GetParam();
    if (!ts::create_empty_table(path_, l.dict)) return nullptr;
    db_table* t = dopen(path_.c_str(), "u");
    if (t == nullptr) return nullptr;
    std::mt19937 rng(seed);
    fill(t, l, rng);
    return t;
  }

  ts::TempDir dir_;
  const std::string path_ = dir_.file("T");
};

TEST_P(RebuildTest, IndexIsTheEnginesInsertsOfTheActiveRecordsIntoAnEmptyTable) {
  const Layout& l = GetParam();
  const std::string& path = path_;
  db_table* t = filled_table(17);
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> data = ts::read_file(path);
  const std::vector<uint8_t> old_index = ts::read_file(dir_.file("T.I"));

  rebuild_result res;
  const std::string fresh = dir_.file("T.$I");
  ASSERT_EQ(drebuild_index(t, fresh.c_str(), &res), 1) << derror();
  EXPECT_EQ(res.bad_record, 0);
  // The table's own files are only read.
  EXPECT_EQ(ts::read_file(path), data);
  EXPECT_EQ(ts::read_file(dir_.file("T.I")), old_index);
  dclose(t);

  const std::vector<uint8_t> rebuilt = ts::read_file(fresh);
  const std::vector<uint8_t> want = reference_index(dir_, l, data);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(rebuilt == want) << "the rebuilt index differs from the reference ("
                               << rebuilt.size() << " and " << want.size() << " bytes)";
  // No free blocks in a rebuilt index.
  EXPECT_EQ(get32(rebuilt.data() + 4 * kFreeHeadWord), 0);
  // The old index had a history of deletions; the new one is another file.
  EXPECT_NE(rebuilt, old_index);

  // Put in place, it is a sound index of every active record.
  ASSERT_EQ(host::posix_host().rename(fresh, dir_.file("T.I")), 0);
  t = dopen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ts::verify_faults(t), "");
  EXPECT_EQ(res.records, dnrec(t) - [&] {
    int32_t deleted = 0;
    const size_t len = static_cast<size_t>(l.dict.rec_len);
    for (size_t n = 1; n < data.size() / len; ++n) deleted += data[n * len] != kRecActive;
    return deleted;
  }());
  dclose(t);
}

TEST_P(RebuildTest, ChainOfEveryDeletedRecordInAscendingOrderChangingOnlyLinks) {
  const Layout& l = GetParam();
  const std::string& path = path_;
  db_table* t = filled_table(5);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dchain_sound(t), 1);
  const size_t len = static_cast<size_t>(l.dict.rec_len);
  const size_t base = static_cast<size_t>(l.dict.rec_base);
  std::vector<uint8_t> data = ts::read_file(path);
  std::vector<int32_t> deleted;
  for (size_t n = 1; n < data.size() / len; ++n) {
    if (data[n * len] == kRecDeleted) deleted.push_back(static_cast<int32_t>(n));
  }
  ASSERT_GE(deleted.size(), 3u);
  int32_t active = 1;
  while (data[static_cast<size_t>(active) * len] != kRecActive) ++active;

  // Breaks of the chain a stopped change leaves, or worse.
  struct Break {
    const char* what;
    size_t record;
    int32_t link;
  };
  const Break breaks[] = {
      {"a deleted record left off the chain", 0, deleted[1]},
      {"a loop", static_cast<size_t>(deleted[2]), deleted[0]},
      {"a link to an active record", 0, active},
      {"a link past the end", 0, 1 << 30},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.what);
    std::vector<uint8_t> damaged = data;
    // The chain as the engine left it, first in ascending order.
    put32(damaged.data() + base, deleted[0]);
    for (size_t i = 0; i < deleted.size(); ++i) {
      put32(damaged.data() + static_cast<size_t>(deleted[i]) * len + base,
            i + 1 < deleted.size() ? deleted[i + 1] : 0);
    }
    const std::vector<uint8_t> ascending = damaged;
    put32(damaged.data() + b.record * len + base, b.link);
    ASSERT_TRUE(ts::write_file(path, damaged));
    EXPECT_EQ(dchain_sound(t), 0);
    int32_t bad = -1;
    EXPECT_EQ(drebuild_chain(t, &bad), static_cast<int32_t>(deleted.size())) << derror();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(dchain_sound(t), 1);
    // Only the link words differ from the damaged file.
    EXPECT_TRUE(ts::read_file(path) == ascending);
  }
  dclose(t);
}

TEST_P(RebuildTest, UnreadableRecordStopsTheRebuildAndNamesIt) {
  const Layout& l = GetParam();
  const std::string& path = path_;
  db_table* t = filled_table(9);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> data = ts::read_file(path);
  const size_t len = static_cast<size_t>(l.dict.rec_len);
  const int32_t last = static_cast<int32_t>(data.size() / len) - 1;
  data.resize(data.size() - 1);  // the last record cut short
  ASSERT_TRUE(ts::write_file(path, data));
  rebuild_result res;
  EXPECT_EQ(drebuild_index(t, dir_.file("T.$I").c_str(), &res), -1);
  EXPECT_EQ(res.bad_record, last);
  EXPECT_NE(derror(), 0);
  int32_t bad = 0;
  EXPECT_EQ(drebuild_chain(t, &bad), -1);
  EXPECT_EQ(bad, last);
  EXPECT_NE(derror(), 0);
  EXPECT_EQ(ts::read_file(path), data);
  dclose(t);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RebuildTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
