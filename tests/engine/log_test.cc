// The transaction log: file header, run headers, record images and close
// entries, byte for byte; opening and closing the log file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Drives the transaction log through a real file and compares what lands there with byte sequences
// the tests build themselves. The fixture opens one small writable table, marks it as logged and
// fills its record buffer; the helpers rebuild the expected entries from that same table. Most
// tests call tlopen, then dlon, then write an image and walk the file by offset: file header, run
// header, entry head, image. The remaining tests cover which path tlopen accepts after good and
// failed closes, and which error each failing step leaves behind.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_reset();
    log_path_ = dir_.file("LOG");
    // The log has to exist beforehand, since tlopen never creates one; leaving it empty makes the
    // first write start with the file header.
    write_file(log_path_, {});
    // A table of 6-byte records with 2 engine bytes: images of 4 bytes.
    DictSpec s = simple_dict(6, kOrgSequential);
    // With two engine bytes in front, the field covers bytes 2 to 5 of the record, so an image
    // carries "wxyz" and not the status byte.
    s.rec_base = 2;
    s.fields = {{"V", 1, 4, 0}};
    files_ = std::make_unique<TableFiles>(s, stored_records(9, 6));
    t_ = dopen(files_->path().c_str(), "u");
    ASSERT_NE(t_, nullptr) << derror();
    t_->logged = 1;
    t_->cur_recno = 7;
    const uint8_t rec[6] = {kRecActive, 0, 'w', 'x', 'y', 'z'};
    std::copy(rec, rec + 6, t_->rec_buf);
  }
  void TearDown() override {
    if (t_ != nullptr) {
      // Clearing the flag keeps this close from writing a close entry, which could fail in tests
      // that leave no usable log open.
      t_->logged = 0;
      dclose(t_);
    }
    engine_reset();  // the log as well: a failed open keeps its path
  }
  std::vector<uint8_t> log() const { return read_file(log_path_); }

  // The bytes of a 16-bit word, an entry head, an image head.
  static void word(std::vector<uint8_t>& v, int32_t n) {
    uint8_t b[2];
    put16(b, n);
    v.insert(v.end(), b, b + 2);
  }
  // Checks an entry head at v[at] (after its length word 8) and returns the
  // position after it.
  size_t expect_head(const std::vector<uint8_t>& v, size_t at, uint8_t type) {
    EXPECT_GE(v.size(), at + 10);
    // A log that is too short ends the check here, before any byte past its end is read.
    if (v.size() < at + 10) return v.size();
    EXPECT_EQ(get16(&v[at]), 8);
    EXPECT_EQ(v[at + 2], type);
    EXPECT_EQ(v[at + 3], 0);
    // The time stamp is not predictable, so it only has to fall between fixture construction and
    // now, with one unit of slack on both sides.
    int64_t when = get32(&v[at + 4]);
    EXPECT_GE(when, start_ - 1);
    EXPECT_LE(when, host::current_host().now() + 1);
    EXPECT_EQ(get16(&v[at + 8]), 0);
    return at + 10;
  }
  // What follows the head of a run header: a length word of 24, 24 zero bytes, then the name's
  // length and its bytes. For "ab" that is 26 + 4 = 30 bytes.
  std::vector<uint8_t> run_header_rest(const std::string& name) const {
    std::vector<uint8_t> v;
    word(v, 24);
    v.insert(v.end(), 24, 0);
    word(v, static_cast<int32_t>(name.size()));
    v.insert(v.end(), name.begin(), name.end());
    return v;
  }
  // Expected image after its entry head: a length word of 10, ten bytes with the operation at 0,
  // the log id at 2 and the record number at 6, then the record's length and bytes. It reads t_,
  // so the table must still be open.
  std::vector<uint8_t> image(uint8_t op, int32_t recno, bool with_record) const {
    std::vector<uint8_t> v;
    word(v, 10);
    uint8_t h[10] = {};
    h[0] = op;
    put16(h + 2, t_->log_id);
    put32(h + 6, recno);
    v.insert(v.end(), h, h + 10);
    if (with_record) {
      word(v, 4);
      v.insert(v.end(), t_->rec_buf + 2, t_->rec_buf + 6);
    } else {
      word(v, 0);
    }
    return v;
  }
  // Clamps to the end of v, so a truncated log gives an unequal vector instead of a read out of
  // range.
  static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    if (at >= v.size()) return {};
    return std::vector<uint8_t>(v.begin() + at, v.begin() + std::min(v.size(), at + n));
  }

  TempDir dir_;
  std::string log_path_;
  std::unique_ptr<TableFiles> files_;
  db_table* t_ = nullptr;
  int64_t start_ = host::current_host().now();
};

TEST_F(LogTest, FirstImageAfterDlonByteForByte) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  dlon("ab");
  ASSERT_EQ(log_after_image(t_, 13), 1) << derror();
  std::vector<uint8_t> v = log();
  EXPECT_EQ(slice(v, 0, 4), (std::vector<uint8_t>{0xC8, 0x08, 0x2C, 0x01}));  // 2248, 300
  size_t at = expect_head(v, 4, 14);
  std::vector<uint8_t> rest = run_header_rest("ab");
  EXPECT_EQ(slice(v, at, rest.size()), rest);
  at = expect_head(v, at + rest.size(), 6);
  std::vector<uint8_t> img = image(13, 7, true);
  EXPECT_EQ(slice(v, at, img.size()), img);
  EXPECT_EQ(v.size(), at + img.size());
  // File header 4, run entry head 10, zero block with its length 26, name with its length 4, image
  // entry head 10, image head with its length 12, record with its length 6: 72 bytes.
  EXPECT_EQ(v.size(), 4u + 10 + 26 + 4 + 10 + 12 + 6);
}

TEST_F(LogTest, RunHeaderOncePerDlon) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  dlon("run");
  ASSERT_EQ(log_before_image(t_, 23), 1);
  // The second entry must begin exactly at this offset.
  size_t first = log().size();
  t_->cur_recno = 8;
  ASSERT_EQ(log_after_image(t_, 23), 1);
  std::vector<uint8_t> v = log();
  size_t at = expect_head(v, first, 6);  // straight to the entry: no run header
  std::vector<uint8_t> img = image(23, 8, true);
  EXPECT_EQ(slice(v, at, img.size()), img);
  EXPECT_EQ(v.size(), at + img.size());

  // Another dlon makes a new run header due, even without a name; it is written with the next
  // image, not by dlon itself.
  dlon(nullptr);
  ASSERT_EQ(log_before_image(t_, 3), 1);
  std::vector<uint8_t> w = log();
  at = expect_head(w, v.size(), 14);
  std::vector<uint8_t> rest = run_header_rest("");
  EXPECT_EQ(slice(w, at, rest.size()), rest);  // a name length of 0, no name bytes
  at = expect_head(w, at + rest.size(), 5);
  img = image(3, 8, true);
  EXPECT_EQ(slice(w, at, img.size()), img);
  EXPECT_EQ(w.size(), at + img.size());
  // The file header is written only into an empty log.
  EXPECT_EQ(slice(w, 0, 4), (std::vector<uint8_t>{0xC8, 0x08, 0x2C, 0x01}));
}

TEST_F(LogTest, LongRunNameIsCutTo63) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  std::string name(80, 'n');
  dlon(name.c_str());
  ASSERT_EQ(log_after_image(t_, 13), 1);
  std::vector<uint8_t> v = log();
  size_t at = expect_head(v, 4, 14);
  // Skips the length word and the 24 zero bytes (2 + 24) to reach the name's length word.
  EXPECT_EQ(get16(&v[at + 26]), 63);
}

TEST_F(LogTest, CloseEntryOfAWriteModeTable) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  dlon("c");
  // Built before the close because image() takes the log id from the open table.
  std::vector<uint8_t> img = image(2, 0, false);
  EXPECT_EQ(dclose(t_), 1);
  t_ = nullptr;
  std::vector<uint8_t> v = log();
  size_t at = expect_head(v, 4, 14);
  at = expect_head(v, at + run_header_rest("c").size(), 8);
  EXPECT_EQ(slice(v, at, img.size()), img);  // record number 0, image length 0
  EXPECT_EQ(v.size(), at + img.size());
}

TEST_F(LogTest, NothingIsWrittenForATableNotLoggedOrWithLoggingOff) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  dlon("x");
  t_->logged = 0;
  EXPECT_EQ(log_after_image(t_, 13), 1);
  EXPECT_EQ(log_close_image(t_), 1);
  t_->logged = 1;
  // With logging off, even a logged table's image and the low-level calls report success and leave
  // the file empty.
  log_off();
  EXPECT_EQ(log_after_image(t_, 13), 1);
  EXPECT_EQ(tllock(), 1);
  EXPECT_EQ(tlhead(5), 1);
  EXPECT_EQ(tlsize(3), 1);
  EXPECT_EQ(log_commit(), 1);
  EXPECT_TRUE(log().empty());
  // A table opened read-only writes no close entry.
  dlon("x");
  db_table* r = dopen(files_->path().c_str(), "r");
  ASSERT_NE(r, nullptr);
  r->logged = 1;
  EXPECT_EQ(dclose(r), 1);
  EXPECT_TRUE(log().empty());
}

TEST_F(LogTest, ImageOfAClosedTableFails) {
  db_table* gone = t_;
  t_->logged = 0;
  dclose(t_);
  t_ = nullptr;
  // The handle is stale by now; the call must refuse it with kErrNotOpen.
  EXPECT_EQ(tlimage(gone, 13, 6), 0);
  EXPECT_EQ(derror(), kErrNotOpen);
}

TEST_F(LogTest, NegativeLengthIsWrittenAsZero) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  ASSERT_EQ(tllock(), 1);
  EXPECT_EQ(tlsize(-5), 1);
  std::vector<uint8_t> v = log();
  EXPECT_EQ(v, (std::vector<uint8_t>{0xC8, 0x08, 0x2C, 0x01, 0, 0}));
}

TEST_F(LogTest, OpeningAndClosingTheLogFile) {
  std::string other = dir_.file("OTHER");
  write_file(other, {});
  EXPECT_EQ(log_close(), 0);  // none open
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  int fd = engine().log.fd;
  EXPECT_EQ(tlopen(log_path_.c_str()), 1);
  EXPECT_EQ(engine().log.fd, fd);  // not opened again
  // While one log is open, a different path is refused; only a successful close frees the slot, as
  // the reopening below shows.
  EXPECT_EQ(tlopen(other.c_str()), 0);
  EXPECT_EQ(derror(), kErrLogOpen);
  EXPECT_EQ(db_error_state().operation, kOpCheck);
  EXPECT_EQ(log_close(), 1);
  EXPECT_EQ(log_close(), 0);
  EXPECT_EQ(tlopen(other.c_str()), 1);
  EXPECT_EQ(log_close(), 1);

  std::string missing = dir_.file("NONE");
  EXPECT_EQ(tlopen(missing.c_str()), 0);
  EXPECT_EQ(derror(), kErrOpen);
  EXPECT_EQ(db_error_state().operation, kOpCheck);
  EXPECT_EQ(db_error_state().detail, 2);
  EXPECT_FALSE(host::current_host().exists(missing));  // never created
  // The failed open keeps its path: every other log is refused until that
  // file opens, and the same path is tried again.
  EXPECT_EQ(tlopen(log_path_.c_str()), 0);
  EXPECT_EQ(derror(), kErrLogOpen);
  EXPECT_EQ(tlopen(missing.c_str()), 0);
  EXPECT_EQ(derror(), kErrOpen);
  write_file(missing, {});
  EXPECT_EQ(tlopen(missing.c_str()), 1);
  EXPECT_EQ(log_close(), 1);
  EXPECT_EQ(tlopen(log_path_.c_str()), 1);
}

TEST_F(LogTest, LongPathIsKeptWhole) {
  // Two logs whose paths differ only past their 300th character: the
  // first is the run's log, the second is another.
  std::string deep = make_deep_dir(dir_.path(), 300);
  std::string p = deep + "/" + std::string(70, 'L');
  std::string other = deep + "/" + std::string(69, 'L') + "M";
  write_file(p, {});
  write_file(other, {});
  ASSERT_EQ(tlopen(p.c_str()), 1) << derror();
  EXPECT_EQ(tlopen(p.c_str()), 1);
  EXPECT_EQ(tlopen(other.c_str()), 0);
  EXPECT_EQ(derror(), kErrLogOpen);
  EXPECT_EQ(log_close(), 1);
  EXPECT_EQ(tlopen(log_path_.c_str()), 1);
}

TEST_F(LogTest, FailedCloseKeepsThePath) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  host::FaultHost fault(host::posix_host());
  fault.fail_kind(host::OpKind::kClose, true);
  {
    ScopedHost use(&fault);
    EXPECT_EQ(log_close(), 0);
  }
  // The descriptor is given up even though the close failed, but the path stays reserved, so only
  // the same log can be opened next.
  EXPECT_EQ(engine().log.fd, -1);
  std::string other = dir_.file("OTHER");
  write_file(other, {});
  EXPECT_EQ(tlopen(other.c_str()), 0);
  EXPECT_EQ(derror(), kErrLogOpen);
  EXPECT_EQ(tlopen(log_path_.c_str()), 1);  // the same path opens again
}

TEST_F(LogTest, WriteFailures) {
  ASSERT_EQ(tlopen(log_path_.c_str()), 1);
  dlon("ab");
  struct Case {
    const char* what;
    host::OpKind kind;
    host::Fault fault;
    uint64_t nth;  // counted operation of the image to fail (1: the size query)
    int16_t code;
  } cases[] = {
      {"end of the log", host::OpKind::kSize, host::Fault::kError, 1, kErrLogEnd},
      {"file header", host::OpKind::kWrite, host::Fault::kError, 2, kErrLogWrite},
      {"run name", host::OpKind::kWrite, host::Fault::kShort, 9, kErrLogWrite},
      {"record bytes", host::OpKind::kWrite, host::Fault::kShort, 15, kErrLogWrite},
      {"making it durable", host::OpKind::kOther, host::Fault::kError, 16, kErrLogWrite},
  };
  for (const Case& c : cases) {
    // Emptying the log and calling dlon again makes both headers due in every round, so the
    // operation numbers in the table keep pointing at the same steps.
    write_file(log_path_, {});
    dlon("ab");
    host::FaultHost fault(host::posix_host());
    {
      ScopedHost use(&fault);
      fault.fail_nth(c.nth, c.fault);
      EXPECT_EQ(log_after_image(t_, 13), 0) << c.what;
    }
    // Shows that the numbered operation was really reached; otherwise the failure could have
    // another cause.
    EXPECT_TRUE(fault.fired()) << c.what;
    EXPECT_EQ(derror(), c.code) << c.what;
    EXPECT_EQ(db_error_state().operation, kOpCheck) << c.what;
  }
  // After a failed run header the next image writes the whole header again.
  write_file(log_path_, {});
  dlon("ab");
  {
    host::FaultHost fault(host::posix_host());
    ScopedHost use(&fault);
    fault.fail_nth(9, host::Fault::kError);  // the run name
    EXPECT_EQ(log_after_image(t_, 13), 0);
  }
  // The partial entry stays in the log: 42 bytes, ending after the name's length word. The retry
  // appends a complete run header behind it, and no second file header, because the log is no
  // longer empty.
  size_t failed = log().size();
  EXPECT_EQ(failed, 4u + 10 + 26 + 2);  // up to the name's length word
  ASSERT_EQ(log_after_image(t_, 13), 1);
  std::vector<uint8_t> v = log();
  size_t at = expect_head(v, failed, 14);
  std::vector<uint8_t> rest = run_header_rest("ab");
  EXPECT_EQ(slice(v, at, rest.size()), rest);
}

// Logging is on but tlopen was never called. The image fails with the same code as a failed size
// query, not with kErrLogWrite.
TEST_F(LogTest, LoggedTableWithoutALogFile) {
  dlon("ab");
  EXPECT_EQ(log_after_image(t_, 13), 0);
  EXPECT_EQ(derror(), kErrLogEnd);
}

}  // namespace
