// Record transfers against the end of the data file and the limits of the
// record numbers: what read_record and write_record report and leave in
// the record buffer, and which file operations they spend on it.  A read is
// one positioned read whose length tells a missing record (nothing read)
// from a partial one (less than a record); a write is one write.  Neither
// asks the file for its size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

constexpr int16_t kLen = 100;

struct Table {
  std::unique_ptr<TableFiles> files;
  db_table* t = nullptr;
  ~Table() {
    if (t != nullptr) dclose(t);
  }
};

void open_table(Table* tb, int16_t org, int16_t flags, const std::vector<uint8_t>& data) {
  tb->files = std::make_unique<TableFiles>(simple_dict(kLen, org, flags), data);
  tb->t = dopen(tb->files->path().c_str(), "u");
  ASSERT_NE(tb->t, nullptr) << derror();
}

// The bytes of record n as the file holds them at byte off.
std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& data, size_t off) {
  return std::vector<uint8_t>(data.begin() + static_cast<long>(off),
                              data.begin() + static_cast<long>(off) + kLen);
}

TEST(RecordTransfer, ReadsAtTheEndOfTheFileAndTheNumberLimits) {
  std::vector<uint8_t> ten = stored_records(10, kLen);
  std::vector<uint8_t> partial = ten;
  partial.push_back(kRecActive);  // one byte of record 11
  std::vector<uint8_t> chain = ten;
  chain[0] = kRecActive;  // record 0: the header of the free-record chain
  chain[1] = 0x33;

  struct Case {
    const char* what;
    int16_t org;
    int16_t flags;
    const std::vector<uint8_t>* data;
    int32_t n;
    int16_t code;   // 0: the record is read
    long offset;    // where a record read comes from
    uint64_t reads; // positioned reads spent
  } cases[] = {
      {"last record", kOrgSequential, 0, &ten, 10, 0, 900, 1},
      {"first record", kOrgSequential, 0, &ten, 1, 0, 0, 1},
      {"just past the end", kOrgSequential, 0, &ten, 11, kErrRecordNumber, 0, 1},
      {"far past the end", kOrgSequential, 0, &ten, 5000, kErrRecordNumber, 0, 1},
      {"record 0 without reuse", kOrgSequential, 0, &ten, 0, kErrRecordNumber, 0, 0},
      {"negative", kOrgSequential, 0, &ten, -1, kErrRecordNumber, 0, 0},
      {"beyond 32-bit offsets", kOrgSequential, 0, &ten, 2147483647, kErrRecordNumber, 0, 0},
      {"partial last record", kOrgSequential, 0, &partial, 11, kErrShortTransfer, 0, 1},
      {"past a partial record", kOrgSequential, 0, &partial, 12, kErrRecordNumber, 0, 1},
      {"empty file", kOrgSequential, 0, nullptr, 1, kErrRecordNumber, 0, 1},
      {"chain header", kOrgSequential, kReuseDeleted, &chain, 0, 0, 0, 1},
      {"last record with reuse", kOrgSequential, kReuseDeleted, &chain, 9, 0, 900, 1},
      {"past the end with reuse", kOrgSequential, kReuseDeleted, &chain, 10, kErrRecordNumber, 0, 1},
      {"negative with reuse", kOrgSequential, kReuseDeleted, &chain, -1, kErrRecordNumber, 0, 0},
      {"chain header of an empty file", kOrgSequential, kReuseDeleted, nullptr, 0, kErrRecordNumber, 0, 1},
      {"hashed slot in a short file", kOrgHashed, 0, &ten, 7, 0, 600, 1},
      {"last hashed slot, past a short file", kOrgHashed, 0, &ten, 101, kErrRecordNumber, 0, 1},
      {"above the hashed slots", kOrgHashed, 0, &ten, 102, kErrRecordNumber, 0, 0},
      {"hashed slot 0", kOrgHashed, 0, &ten, 0, kErrRecordNumber, 0, 0},
  };
  static const std::vector<uint8_t> kEmpty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_engine_error();
    const std::vector<uint8_t>& data = c.data != nullptr ? *c.data : kEmpty;
    Table tb;
    open_table(&tb, c.org, c.flags, data);
    db_table* t = tb.t;
    std::fill(t->rec_buf, t->rec_buf + kLen, 0x77);  // stale bytes of an earlier record

    host::FaultHost counting(host::posix_host());
    int got;
    {
      ScopedHost use(&counting);
      got = read_record(t, c.n);
    }
    EXPECT_EQ(counting.count(host::OpKind::kSize), 0u);
    EXPECT_EQ(counting.count(host::OpKind::kRead), c.reads);
    EXPECT_EQ(counting.ops(), c.reads);
    std::vector<uint8_t> buf(t->rec_buf, t->rec_buf + kLen);
    if (c.code == 0) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(derror(), 0);
      EXPECT_EQ(buf, bytes_at(data, static_cast<size_t>(c.offset)));
      continue;
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(kLen, 0)) << "the record buffer is cleared";
    const db_error e = db_error_state();
    EXPECT_EQ(derror(), c.code);
    EXPECT_EQ(e.operation, kOpReadRecord);
    EXPECT_EQ(e.detail, 0);
    if (c.code == kErrShortTransfer) {
      EXPECT_EQ(std::string(e.name), tb.files->path().substr(0, 40));
    } else {
      EXPECT_EQ(std::string(e.name), "");
    }
  }
}

TEST(RecordTransfer, DreadOfAMissingRecordLeavesNoCurrentRecord) {
  Table tb;
  open_table(&tb, kOrgSequential, 0, stored_records(3, kLen));
  uint8_t app[kLen - 1] = {9, 9, 9};
  ASSERT_EQ(dread(app, 2, tb.t), 2);
  EXPECT_EQ(dread(app, 4, tb.t), -1);
  EXPECT_EQ(derror(), kErrRecordNumber);
  EXPECT_EQ(tb.t->have_current, 0);
  EXPECT_EQ(tb.t->cur_recno, 2);
  EXPECT_EQ(app[0], 2) << "the application buffer keeps record 2";
}

TEST(RecordTransfer, WritesSpendOneWriteAndNoSizeQuery) {
  struct Case {
    const char* what;
    int16_t org;
    int32_t n;
    bool written;
    size_t size_after;
  } cases[] = {
      {"inside the file", kOrgSequential, 4, true, 1000},
      {"extending the file", kOrgSequential, 12, true, 1200},
      {"record 0 without reuse", kOrgSequential, 0, false, 1000},
      {"last hashed slot", kOrgHashed, 101, true, 10100},
      {"above the hashed slots", kOrgHashed, 102, false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_engine_error();
    Table tb;
    open_table(&tb, c.org, 0, stored_records(10, kLen));
    db_table* t = tb.t;
    std::fill(t->rec_buf, t->rec_buf + kLen, 0x5A);
    t->rec_buf[0] = kRecActive;
    host::FaultHost counting(host::posix_host());
    int got;
    {
      ScopedHost use(&counting);
      got = write_record(t, c.n);
    }
    EXPECT_EQ(counting.count(host::OpKind::kSize), 0u);
    std::vector<uint8_t> d = read_file(tb.files->path());
    EXPECT_EQ(d.size(), c.size_after);
    if (c.written) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(counting.count(host::OpKind::kWrite), 1u);
      size_t off = static_cast<size_t>(c.n - 1) * kLen;
      std::vector<uint8_t> want(kLen, 0x5A);
      want[0] = kRecActive;
      EXPECT_EQ(bytes_at(d, off), want);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(counting.ops(), 0u);
      EXPECT_EQ(derror(), kErrRecordNumber);
      EXPECT_EQ(std::vector<uint8_t>(t->rec_buf, t->rec_buf + kLen), std::vector<uint8_t>(kLen, 0));
      EXPECT_EQ(d, stored_records(10, kLen));
    }
  }
}

// The engine's I/O counters count what was handed to the host: one per
// record, block or header word transferred, none for a number that has no
// place in the file.
TEST(RecordTransfer, CountersFollowEveryTransfer) {
  Table tb;
  open_table(&tb, kOrgIndexed, 0, stored_records(3, kLen));
  db_table* t = tb.t;
  host::FaultHost counting(host::posix_host());
  ScopedHost use(&counting);
  reset_db_io_counters();

  EXPECT_EQ(read_record(t, 2), 1);
  EXPECT_EQ(read_record(t, 7), 0);   // past the end: still one read
  EXPECT_EQ(read_record(t, 0), 0);   // no place: nothing read
  EXPECT_EQ(write_record(t, 2), 1);
  EXPECT_EQ(write_record(t, -4), 0);  // no place: nothing written
  EXPECT_TRUE(forget_expected_error(kErrRecordNumber));
  select_index(t, 0);
  uint8_t block[kBlockSize] = {};
  EXPECT_EQ(index_read_block(t, block, 1), 1);
  EXPECT_EQ(index_write_block(t, block, 1), 1);
  int32_t root = -1;
  EXPECT_EQ(index_read_root_word(t, &root), 1);
  EXPECT_EQ(root, 0);
  index_write_root(t, 0);

  db_io_counts c = db_io_counters();
  EXPECT_EQ(c.record_reads, 2u);
  EXPECT_EQ(c.record_writes, 1u);
  EXPECT_EQ(c.index_block_reads, 1u);
  EXPECT_EQ(c.index_block_writes, 1u);
  EXPECT_EQ(c.header_word_reads, 1u);
  EXPECT_EQ(c.header_word_writes, 1u);
  EXPECT_EQ(counting.count(host::OpKind::kRead), 4u);
  EXPECT_EQ(counting.count(host::OpKind::kWrite), 3u);

  reset_db_io_counters();
  c = db_io_counters();
  EXPECT_EQ(c.record_reads + c.record_writes + c.index_block_reads + c.index_block_writes +
                c.header_word_reads + c.header_word_writes,
            0u);
}

}  // namespace
