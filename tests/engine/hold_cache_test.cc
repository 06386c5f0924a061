// The read cache of an update-lock hold (dhold): repeated reads during a
// hold are answered from the copy, nothing is kept without a hold or past
// its end, a write that did not complete leaves nothing stale behind, and
// the cache stays within its bounds.  (The index and data bytes written
// under holds are checked against the reference model in
// index_bytes_diff_test.cc.)  Also: a record write makes the data file's
// length durable only when the file may have grown.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "engine/state.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Counts the reads and dup-closes that reach the file system.
class CountingHost : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  long read_at(int fd, void* b, size_t n, int64_t off) override {
    ++reads;
    return HostWrapper::read_at(fd, b, n, off);
  }
  int dup_close(int fd) override {
    ++dup_closes;
    return HostWrapper::dup_close(fd);
  }
  int reads = 0;
  int dup_closes = 0;
};

// Another program's write: through a file description of its own.
void write_elsewhere(const std::string& path, int64_t off, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

constexpr int16_t kRecLen = 100;

class HoldCache : public ::testing::Test {
 protected:
  void SetUp() override { engine_reset(); }
  void TearDown() override {
    if (t_ != nullptr) {
      EXPECT_EQ(dclose(t_), 1);
    }
    EXPECT_EQ(dcache_counts().files, 0) << "a cache outlived its table";
  }
  db_table* open(int records, int16_t org = kOrgSequential) {
    files_ = std::make_unique<TableFiles>(simple_dict(kRecLen, org), stored_records(records, kRecLen));
    t_ = dopen(files_->path().c_str(), "u");
    EXPECT_NE(t_, nullptr) << derror();
    return t_;
  }
  // Record n's first data byte as dread gives it (-1 when it fails).
  int first_byte(int32_t n) {
    uint8_t buf[kRecLen];
    if (dread(buf, n, t_) != n) return -1;
    return buf[0];
  }

  std::unique_ptr<TableFiles> files_;
  db_table* t_ = nullptr;
};

TEST_F(HoldCache, RepeatedReadsComeFromTheHoldAndItsEndDropsThem) {
  open(5);
  CountingHost counter(host::native_host());
  ScopedHost use(&counter);

  // Without a hold every read goes to the file and sees another program's
  // change at once.
  EXPECT_EQ(first_byte(2), 2);
  write_elsewhere(files_->path(), kRecLen + 1, {0x42});
  EXPECT_EQ(first_byte(2), 0x42);
  EXPECT_EQ(counter.reads, 2);
  EXPECT_EQ(dcache_counts().files, 0);

  dhold(t_, true);
  dhold(t_, true);  // the same again changes nothing
  EXPECT_EQ(first_byte(2), 0x42);
  EXPECT_EQ(first_byte(2), 0x42);
  EXPECT_EQ(first_byte(3), 3);
  EXPECT_EQ(counter.reads, 4) << "the repeated read was not answered from the hold";
  // (A write by another program during the hold cannot happen: it would
  // need the update lock.  Made anyway, it shows where the answer comes
  // from.)
  write_elsewhere(files_->path(), kRecLen + 1, {0x43});
  EXPECT_EQ(first_byte(2), 0x42);

  // After the hold the file is read again: the change is seen.
  dhold(t_, false);
  EXPECT_EQ(dcache_counts().files, 0);
  EXPECT_EQ(first_byte(2), 0x43);
  write_elsewhere(files_->path(), kRecLen + 1, {0x44});
  EXPECT_EQ(first_byte(2), 0x44);
  EXPECT_EQ(counter.reads, 6);
}

TEST_F(HoldCache, OwnWritesAreKeptAndAWriteCutShortDropsWhatItCovered) {
  open(5);
  host::FaultHost fault(host::posix_host());
  ScopedHost use(&fault);
  dhold(t_, true);
  uint8_t buf[kRecLen - 1] = {0x51};
  ASSERT_EQ(dwrite(buf, 4, t_), 4);
  EXPECT_EQ(first_byte(4), 0x51);
  ASSERT_EQ(fault.ops(), 1u) << "the written record was read from the file again";

  // A record write cut short: the file holds part of the new record, so
  // the old copy must not answer the next read.
  EXPECT_EQ(first_byte(5), 5);
  uint64_t before = fault.ops();
  fault.fail_nth(1, host::Fault::kShort);
  buf[0] = 0x52;
  EXPECT_EQ(dwrite(buf, 5, t_), -1);
  EXPECT_EQ(derror(), kErrShortTransfer);
  std::vector<uint8_t> file = read_file(files_->path());
  EXPECT_EQ(first_byte(5), file[4 * kRecLen + 1]);
  EXPECT_EQ(fault.ops(), before + 2) << "the read after the failed write did not go to the file";
  dhold(t_, false);
}

TEST_F(HoldCache, AHeaderWordWriteReachesAKeptCopyOfBlockZero) {
  open(3, kOrgIndexed);
  dhold(t_, true);
  uint8_t block[kBlockSize];
  ASSERT_EQ(index_read_block(t_, block, 0), 1);
  int32_t root = 0;
  ASSERT_GE(dseti(0, t_), 0);
  ASSERT_EQ(index_read_root_word(t_, &root), 1);
  index_write_root(t_, root + 7);
  uint8_t again[kBlockSize];
  ASSERT_EQ(index_read_block(t_, again, 0), 1);
  int32_t now = 0;
  ASSERT_EQ(index_read_root_word(t_, &now), 1);
  EXPECT_EQ(now, root + 7);
  std::vector<uint8_t> file = read_file(files_->index_path());
  ASSERT_GE(file.size(), static_cast<size_t>(kBlockSize));
  EXPECT_EQ(std::vector<uint8_t>(again, again + kBlockSize),
            std::vector<uint8_t>(file.begin(), file.begin() + kBlockSize));
  index_write_root(t_, root);
  dhold(t_, false);
}

// A write reaches every kept unit it overlaps, whatever their sizes and
// places (units that begin before it, end after it, or lie inside it), and
// leaves the others alone; a write cut short drops exactly the units it
// overlaps.
TEST_F(HoldCache, AWriteReachesEveryUnitItOverlapsAndNoOther) {
  open(3);
  const int fd = t_->data_fd;
  struct Unit {
    int64_t off;
    size_t len;
  };
  const Unit units[] = {{0, 4},      {100, 100},  {1000, 100}, {1020, 8},  {1100, 24},
                        {1500, 512}, {2047, 1},   {2048, 4},   {2060, 1024}, {4096, 10}};
  struct Write {
    int64_t off;
    size_t len;
    bool whole;
  };
  for (const Write& w : {Write{1024, 512, true}, Write{1030, 40, true}, Write{0, 3000, true},
                         Write{2040, 16, false}, Write{1099, 2, true}, Write{5000, 10, true},
                         Write{0, 9000, false}}) {
    SCOPED_TRACE("a write of " + std::to_string(w.len) + " bytes at " + std::to_string(w.off));
    dhold(t_, true);
    for (const Unit& u : units) cache_keep(fd, u.off, std::vector<uint8_t>(u.len, 0x11).data(), u.len);
    const std::vector<uint8_t> bytes(w.len, 0xAB);
    cache_written(fd, w.off, bytes.data(), w.len, w.whole ? static_cast<long>(w.len) : 0);
    for (const Unit& u : units) {
      const bool overlaps = u.off < w.off + static_cast<int64_t>(w.len) && w.off < u.off + static_cast<int64_t>(u.len);
      std::vector<uint8_t> got(u.len, 0);
      const bool kept = cache_read(fd, u.off, got.data(), u.len);
      if (overlaps && !w.whole) {
        EXPECT_FALSE(kept) << "the unit at " << u.off << " outlived a write cut short";
        continue;
      }
      ASSERT_TRUE(kept) << "the unit at " << u.off;
      for (size_t i = 0; i < u.len; ++i) {
        const int64_t at = u.off + static_cast<int64_t>(i);
        const bool written = w.whole && at >= w.off && at < w.off + static_cast<int64_t>(w.len);
        ASSERT_EQ(got[i], written ? 0xAB : 0x11) << "byte " << at << " of the unit at " << u.off;
      }
    }
    dhold(t_, false);
  }
}

TEST_F(HoldCache, StaysWithinItsBoundsAndAnswersTruthfullyBeyondThem) {
  constexpr int kRecords = 700;
  open(kRecords);
  CountingHost counter(host::native_host());
  ScopedHost use(&counter);
  dhold(t_, true);
  // Sweeps over every record, with a few records asked for again and
  // again in between: those stay, the sweep cannot.
  for (int round = 0; round < 3; ++round) {
    for (int32_t n = 1; n <= kRecords; ++n) {
      ASSERT_EQ(first_byte(n), n & 0xFF) << n;
      int32_t hot = 1 + n % 8;
      ASSERT_EQ(first_byte(hot), hot) << hot;
      cache_counts c = dcache_counts();
      ASSERT_LE(c.most_units, 256);
      ASSERT_LE(c.bytes, 160u * 1024u);
    }
  }
  EXPECT_GE(counter.reads, 3 * kRecords - 3 * 256) << "more records kept than the bound";
  EXPECT_LE(counter.reads, 3 * kRecords + 3 * 8) << "the records asked for again were not kept";
  dhold(t_, false);
  EXPECT_EQ(dcache_counts().bytes, 0u);
}

TEST_F(HoldCache, ClosingATableEndsItsHold) {
  open(3);
  dhold(t_, true);
  EXPECT_EQ(first_byte(1), 1);
  EXPECT_EQ(dcache_counts().files, 1);
  EXPECT_EQ(dclose(t_), 1);
  t_ = nullptr;
  EXPECT_EQ(dcache_counts().files, 0);
}

// The duplicate-and-close that makes a new length durable: only after a
// record that ends past what is known to be in the file.
TEST_F(HoldCache, LengthMadeDurableOnlyWhenARecordWriteMayGrowTheFile) {
  open(5);
  CountingHost counter(host::native_host());
  ScopedHost use(&counter);
  uint8_t buf[kRecLen - 1] = {7};
  struct Case {
    int32_t record;
    int dup_closes;
    const char* what;
  };
  const Case cases[] = {
      {3, 0, "a record inside the file"},
      {5, 0, "the last record"},
      {6, 1, "a record just past the end"},
      {6, 0, "the same record again, now inside the file"},
      {9, 1, "a record beyond a gap"},
      {8, 0, "a record in the gap, which the file already covers"},
  };
  for (const Case& c : cases) {
    int before = counter.dup_closes;
    ASSERT_EQ(dwrite(buf, c.record, t_), c.record) << c.what;
    EXPECT_EQ(counter.dup_closes - before, c.dup_closes) << c.what;
  }
  EXPECT_EQ(read_file(files_->path()).size(), 9u * kRecLen);
}

}  // namespace
