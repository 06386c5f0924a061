// Change files: a delete whose table writes all failed after its record
// reached the change file is finished by dfinish_change or by the table's
// next change; it is refused when another program changed one of its places
// or a block it read; a record cut short is discarded; finishing a record
// whose places already hold their new bytes changes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_table.h"

namespace ts = testing_support;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kRecLen = 29;
constexpr int kBufLen = 28;

ts::DictSpec keyed_dict() {
  ts::DictSpec s;
  s.rec_len = kRecLen;
  s.rec_base = 1;
  s.org = 5;
  s.flags = kReuseDeleted;
  s.fields = {{"K", 1, 8, 0}, {"N", 2, 2, 8}, {"S", 1, 8, 10}, {"F", 1, 10, 18}};
  s.keys = {{1}, {2}, {3}};
  return s;
}

Bytes fields(int i) {
  Bytes b(kBufLen, ' ');
  std::string k = "R" + std::to_string(i);
  std::memcpy(b.data(), k.data(), k.size());
  put16(b.data() + 8, i % 3);
  std::string s = "S" + std::to_string(1000 - i);
  std::memcpy(b.data() + 10, s.data(), s.size());
  return b;
}

// Once armed, every write to a file other than the change file fails.
class TableWritesFail final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  bool armed = false;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return note(target().open(p, a, info), p);
  }
  int create(const std::string& p) override { return note(target().create(p), p); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    if (armed && fd != change_fd_) return -1;
    return target().write_at(fd, b, n, off);
  }

 private:
  int note(int fd, const std::string& p) {
    if (fd >= 0 && p.size() > 2 && p.compare(p.size() - 2, 2, ".J") == 0) change_fd_ = fd;
    return fd;
  }
  int change_fd_ = -1;
};

struct Place {
  int file;
  int64_t off;
  int n;
};

// The places and reads of the pending record of a change file (the
// layout of FORMAT.md: a place head of 12 bytes, 12 per sector, the new
// bytes; a read of 20 bytes).
void parse_record(const Bytes& rec, std::vector<Place>* places, std::vector<Place>* reads) {
  ASSERT_EQ(std::string(rec.begin(), rec.begin() + 4), "VCJ2");
  size_t at = 32;
  uint32_t np = get_u32(rec.data() + 12), nr = get_u32(rec.data() + 16);
  for (uint32_t i = 0; i < np; ++i) {
    const uint8_t* p = rec.data() + at;
    places->push_back(Place{p[0], get_u32(p + 4), static_cast<int>(get_u32(p + 8))});
    at += 12 + 12 * get_u16(p + 2) + get_u32(p + 8);
  }
  for (uint32_t i = 0; i < nr; ++i) {
    const uint8_t* p = rec.data() + at;
    reads->push_back(Place{p[0], get_u32(p + 4), static_cast<int>(get_u32(p + 8))});
    at += 20;
  }
  ASSERT_EQ(at, get_u32(rec.data() + 8));
}

class ChangeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db_use_change_files(true, false);
    tt_ = std::make_unique<ts::TestTable>(keyed_dict());
    ASSERT_TRUE(ts::write_file(tt_->data_path(), {}));
    ASSERT_TRUE(tt_->write_index(ts::IndexImage()));
    host_ = std::make_unique<TableWritesFail>(host::posix_host());
    scope_ = std::make_unique<ts::ScopedHost>(host_.get());
    t_ = tt_->open("u");
    ASSERT_NE(t_, nullptr);
    for (int i = 1; i <= 60; ++i) {
      Bytes b = fields(i);
      ASSERT_EQ(dinsert(b.data(), t_), i) << derror();
    }
    ASSERT_EQ(ts::verify_faults(t_), "");
    // Record 17's delete reaches the change file; none of its table
    // writes reach the table.
    Bytes b(kBufLen);
    ASSERT_EQ(dread(b.data(), 17, t_), 17);
    data_before_ = tt_->data_bytes();
    index_before_ = tt_->index_bytes();
    host_->armed = true;
    EXPECT_EQ(ddelete(t_), -1);
    host_->armed = false;
    EXPECT_NE(derror(), 0);
    EXPECT_EQ(tt_->data_bytes(), data_before_);
    EXPECT_EQ(tt_->index_bytes(), index_before_);
    EXPECT_EQ(dchange_pending(t_), 1);
    EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 1);
  }
  void TearDown() override {
    tt_->close();
    scope_.reset();
    engine_reset();  // change files off again
  }
  std::string change_path() const { return tt_->data_path() + ".J"; }
  bool deleted_17() {
    Bytes b(kBufLen);
    bool gone = dread(b.data(), 17, t_) == -1 && derror() == kErrNotActive;
    return gone && ts::verify_faults(t_) == "";
  }
  // Flips a byte of the table file at off, as another program's write.
  void overwrite(int file, int64_t off) {
    std::string path = file == 0 ? tt_->data_path() : tt_->index_path();
    Bytes f = ts::read_file(path);
    ASSERT_LT(static_cast<size_t>(off) + 8, f.size());
    f[static_cast<size_t>(off) + 7] ^= 0x5A;
    ASSERT_TRUE(ts::write_file(path, f));
  }

  std::unique_ptr<ts::TestTable> tt_;
  std::unique_ptr<TableWritesFail> host_;
  std::unique_ptr<ts::ScopedHost> scope_;
  db_table* t_ = nullptr;
  Bytes data_before_, index_before_;
};

TEST_F(ChangeFiles, AnInterruptedChangeIsFinished) {
  EXPECT_EQ(dfinish_change(t_), 1);
  EXPECT_EQ(dchange_pending(t_), 0);
  EXPECT_TRUE(deleted_17());
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 0);
}

TEST_F(ChangeFiles, TheNextChangeFinishesItFirst) {
  Bytes b = fields(61);
  EXPECT_EQ(dinsert(b.data(), t_), 17) << "the deleted record is reused";
  EXPECT_EQ(ts::verify_faults(t_), "");
  EXPECT_EQ(dchange_pending(t_), 0);
}

TEST_F(ChangeFiles, FinishingAChangeWhosePlacesHoldTheirNewBytesChangesNothing) {
  ASSERT_EQ(dfinish_change(t_), 1);
  Bytes data = tt_->data_bytes(), index = tt_->index_bytes();
  Bytes j = ts::read_file(change_path());
  put32(j.data() + 4, 1);  // pending again, as after a kill before the mark
  ASSERT_TRUE(ts::write_file(change_path(), j));
  EXPECT_EQ(dfinish_change(t_), 1);
  EXPECT_EQ(tt_->data_bytes(), data);
  EXPECT_EQ(tt_->index_bytes(), index);
}

TEST_F(ChangeFiles, ARecordCutShortIsDiscarded) {
  Bytes j = ts::read_file(change_path());
  ASSERT_GE(j.size(), get_u32(j.data() + 8));
  j[get_u32(j.data() + 8) - 3] ^= 1;  // in the record (the file may be longer)
  ASSERT_TRUE(ts::write_file(change_path(), j));
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 2);
  EXPECT_EQ(dfinish_change(t_), 1);
  EXPECT_EQ(dchange_pending(t_), 0);
  EXPECT_EQ(tt_->data_bytes(), data_before_);
  EXPECT_EQ(tt_->index_bytes(), index_before_);
}

// Another program wrote a place of the change, or a block it only read:
// the change is not replayed, the table is left as it is, and every later
// change is refused while the record stays.
TEST_F(ChangeFiles, AChangeOverWhatAnotherProgramWroteIsRefused) {
  std::vector<Place> places, reads;
  parse_record(ts::read_file(change_path()), &places, &reads);
  ASSERT_FALSE(places.empty());
  const Place* read_only = nullptr;
  for (const Place& r : reads) {
    bool written = false;
    for (const Place& p : places) {
      written = written || (p.file == r.file && p.off < r.off + r.n && r.off < p.off + p.n);
    }
    if (!written && r.n >= 8) read_only = &r;
  }
  ASSERT_NE(read_only, nullptr) << "the delete read nothing it did not write";
  TearDown();
  for (const Place& changed : {places.front(), *read_only}) {
    SCOPED_TRACE(&changed == &places.front() ? "a place" : "a block read");
    SetUp();
    overwrite(changed.file, changed.off);
    Bytes data = tt_->data_bytes(), index = tt_->index_bytes();
    EXPECT_EQ(dfinish_change(t_), -1);
    EXPECT_EQ(derror(), kErrChangeFile);
    ASSERT_NE(db_refused_change(), nullptr);
    EXPECT_STREQ(db_refused_change(), "T");
    Bytes b = fields(62);
    EXPECT_EQ(dinsert(b.data(), t_), -1);
    EXPECT_EQ(derror(), kErrChangeFile);
    EXPECT_EQ(tt_->data_bytes(), data);
    EXPECT_EQ(tt_->index_bytes(), index);
    EXPECT_EQ(dchange_pending(t_), 1);
    TearDown();
  }
  SetUp();  // for the fixture's own TearDown
}

// A power cut without sync may keep a change's done mark and lose some of
// its table writes.  The first look of the process at the change file
// (dchange_pending, as a table opens for writing) finds the change marked
// done whose places hold their old bytes: the table is refused (the
// repair discards the record); a place another program changed since is
// left to it.
TEST_F(ChangeFiles, AChangeMarkedDoneWhoseWritesWereLostIsRefused) {
  ASSERT_EQ(dfinish_change(t_), 1);
  const Bytes data_after = tt_->data_bytes(), index_after = tt_->index_bytes();
  ASSERT_NE(data_after, data_before_);
  ASSERT_NE(index_after, index_before_);
  std::vector<Place> places, reads;
  parse_record(ts::read_file(change_path()), &places, &reads);
  const Place* data_place = nullptr;
  for (const Place& p : places) {
    if (p.file == 0) data_place = &p;
  }
  ASSERT_NE(data_place, nullptr);
  const Bytes change_file = ts::read_file(change_path());
  struct Case {
    const char* what;
    bool data_lost, index_lost, data_changed_since;
    bool torn;
  };
  for (const Case& c : {Case{"every write kept", false, false, false, false},
                        Case{"the index writes lost", false, true, false, true},
                        Case{"the data write lost", true, false, false, true},
                        Case{"the index writes lost, the record changed since", false, true, true, true},
                        Case{"the record changed since, the rest kept", false, false, true, false}}) {
    SCOPED_TRACE(c.what);
    tt_->close();
    engine_reset();  // a new process: its first look
    db_use_change_files(true, false);
    ASSERT_TRUE(ts::write_file(change_path(), change_file));
    ASSERT_TRUE(ts::write_file(tt_->data_path(), c.data_lost ? data_before_ : data_after));
    ASSERT_TRUE(ts::write_file(tt_->index_path(), c.index_lost ? index_before_ : index_after));
    if (c.data_changed_since) overwrite(0, data_place->off);
    const Bytes data_now = tt_->data_bytes(), index_now = tt_->index_bytes();
    t_ = tt_->open("u");
    ASSERT_NE(t_, nullptr);
    EXPECT_EQ(dchange_pending(t_), c.torn ? 1 : 0);
    EXPECT_EQ(dfinish_change(t_), c.torn ? -1 : 1);
    if (c.torn) {
      EXPECT_EQ(derror(), kErrChangeFile);
    }
    EXPECT_EQ(tt_->data_bytes(), data_now);
    EXPECT_EQ(tt_->index_bytes(), index_now);
    // A refused table stays refused for the process; the repair's discard
    // takes the record away.  A whole one is looked at once.
    EXPECT_EQ(dchange_pending(t_), c.torn ? 1 : 0);
    EXPECT_EQ(dchange_discard(tt_->dos_path().c_str()), 1);
    EXPECT_EQ(dchange_pending(t_), 0);
    EXPECT_EQ(dfinish_change(t_), 1);
  }
}

// The checksum is stored in change files and the removal file, which a
// later run (perhaps of another build) reads back: its values must never
// change.  Lengths around the 8-byte steps, and a start that is not aligned.
// Refuses opens for writing of an existing change file, and its creation,
// with EACCES, as a file or directory of another account does.
class ChangeFileRefused final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    refused_ = change_file(p) && a != host::Access::kReadOnly;
    return refused_ ? -1 : target().open(p, a, info);
  }
  int create(const std::string& p) override {
    refused_ = change_file(p);
    return refused_ ? -1 : target().create(p);
  }
  int last_error() const override { return refused_ ? EACCES : target().last_error(); }

 private:
  static bool change_file(const std::string& p) { return p.size() > 2 && p.compare(p.size() - 2, 2, ".J") == 0; }
  bool refused_ = false;
};

// Crash protection is never left out silently: an open for writing whose
// change file cannot be opened or made fails, and says which and why.  An
// open for reading needs none.
TEST(ChangeFileOpen, AChangeFileThatCannotBeUsedFailsTheOpen) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "of another account" : "cannot be made");
    ts::TestTable tt(keyed_dict());
    ASSERT_TRUE(ts::write_file(tt.data_path(), {}));
    ASSERT_TRUE(tt.write_index(ts::IndexImage()));
    if (present) {
      ASSERT_TRUE(ts::write_file(tt.data_path() + ".J", {}));
    }
    db_use_change_files(true, false);
    {
      ChangeFileRefused refusing(host::posix_host());
      ts::ScopedHost scope(&refusing);
      EXPECT_EQ(tt.open("u"), nullptr);
      EXPECT_EQ(derror(), kErrOpen);
      EXPECT_EQ(db_error_state().detail, EACCES);
      int error = 0;
      const char* file = db_unusable_change_file(&error);
      ASSERT_NE(file, nullptr);
      const std::string base = tt.data_path().substr(tt.data_path().find_last_of('/') + 1);
      EXPECT_EQ(std::string(file), host::upper_ascii(base + ".J"));
      EXPECT_EQ(error, EACCES);
      db_table* reading = tt.open("r");
      EXPECT_NE(reading, nullptr);
      if (reading != nullptr) dclose(reading);
    }
    db_use_change_files(false, false);
    EXPECT_EQ(db_unusable_change_file(nullptr), nullptr);
    engine_reset();
  }
}

TEST(Checksum, KeepsItsValues) {
  uint8_t b[64];
  for (int i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  struct Case {
    size_t n;
    uint64_t sum;
  };
  for (const Case& c : {Case{0, 0xd8a310150df90781ull}, Case{1, 0xae6a1fe46b0b5e08ull},
                        Case{7, 0xafd8dc31bdc00bc0ull}, Case{8, 0x55c322c99824690cull},
                        Case{9, 0xa5b728134669a8ffull}, Case{15, 0x900f4dee1c382fabull},
                        Case{16, 0x5330f7a3805d685bull}, Case{24, 0x90fc7db9a747bd98ull},
                        Case{31, 0x39fa7820e8511b40ull}, Case{64, 0xa60c41224c8c8f9bull}}) {
    EXPECT_EQ(db_checksum(b, c.n), c.sum) << c.n << " bytes";
  }
  EXPECT_EQ(db_checksum(b + 3, 40), 0x93b7d3bbe994d8c4ull);
}

}  // namespace
