// Group commit: the changes of a hold wait in memory, later reads see them,
// and the commit writes one change record and then each changed place
// once, in ascending order, adjacent places in one write, leaving the
// table files byte for byte as change-by-change writing does.  A failed
// commit drops the hold's changes and leaves a record the next change
// finishes; the hold's memory is bounded by commits within it.  And the
// recovery of a record: sector by sector, the older layout still finished,
// and a record that would be discarded is not reported as pending.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

constexpr int kRecLen = 343;  // a record that lies across sectors
constexpr int kBufLen = kRecLen - 1;

ts::DictSpec keyed_dict() {
  ts::DictSpec s;
  s.rec_len = kRecLen;
  s.rec_base = 1;
  s.org = 5;
  s.flags = kReuseDeleted;
  s.fields = {{"K", 1, 8, 0}, {"N", 2, 2, 8}, {"S", 1, 8, 10}, {"F", 1, 324, 18}};
  s.keys = {{1}, {2}, {3}};
  return s;
}

Bytes fields(int i) {
  Bytes b(kBufLen, ' ');
  std::string k = "R" + std::to_string(i);
  std::memcpy(b.data(), k.data(), k.size());
  put16(b.data() + 8, i % 3);
  std::string s = "S" + std::to_string(100000 - i);
  std::memcpy(b.data() + 10, s.data(), s.size());
  b[100] = static_cast<uint8_t>(i);
  return b;
}

// Notes the writes to the table's files, and can make them fail.
class TableWrites final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  struct Write {
    bool index;
    int64_t off;
    size_t n;
  };
  std::vector<Write> writes;
  int syncs = 0;
  bool fail = false;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return note(target().open(p, a, info), p);
  }
  int create(const std::string& p) override { return note(target().create(p), p); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    auto k = kinds_.find(fd);
    if (k != kinds_.end() && k->second != 'J') {
      if (fail) {
        err_ = 28;
        return -1;
      }
      writes.push_back(Write{k->second == 'I', off, n});
    }
    err_ = 0;
    return target().write_at(fd, b, n, off);
  }
  int sync(int fd) override {
    ++syncs;
    auto k = kinds_.find(fd);
    synced += k != kinds_.end() ? k->second : 'T';
    return target().sync(fd);
  }
  std::string synced;  // the kind of each file synced, in order
  int last_error() const override { return err_ != 0 ? err_ : target().last_error(); }

 private:
  int note(int fd, const std::string& p) {
    if (fd < 0) return fd;
    char kind = p.ends_with(".J") ? 'J' : p.ends_with(".i") ? 'I' : p.ends_with(".d") ? 'D' : 'T';
    if (kind != 'D') kinds_[fd] = kind;
    return fd;
  }
  std::map<int, char> kinds_;
  int err_ = 0;
};

// A table of 80 records; the cases delete and insert under one hold.
class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_reset();
    tt_ = std::make_unique<ts::TestTable>(keyed_dict());
    ASSERT_TRUE(ts::write_file(tt_->data_path(), {}));
    ASSERT_TRUE(tt_->write_index(ts::IndexImage()));
    db_table* t = tt_->open("u");
    ASSERT_NE(t, nullptr);
    for (int i = 1; i <= 80; ++i) {
      Bytes b = fields(i);
      ASSERT_EQ(dinsert(b.data(), t), i) << derror();
    }
    tt_->close();
    data0_ = tt_->data_bytes();
    index0_ = tt_->index_bytes();
  }
  void TearDown() override {
    tt_->close();
    scope_.reset();
    engine_reset();
  }
  // Opens the table for updating through the noting host, change files on
  // and group commit as asked.
  db_table* open(bool group, bool sync = false) {
    tt_->close();
    ts::write_file(tt_->data_path(), data0_);
    ts::write_file(tt_->index_path(), index0_);
    scope_.reset();
    host_ = std::make_unique<TableWrites>(host::posix_host());
    scope_ = std::make_unique<ts::ScopedHost>(host_.get());
    db_use_change_files(true, sync);
    db_group_commit(group);
    t_ = tt_->open("u");
    return t_;
  }
  // The changes the cases make: records 5 to 14 and 40 deleted, two
  // records inserted (into the freed places).
  void change() {
    for (int n : {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 40}) {
      Bytes b(kBufLen);
      ASSERT_EQ(dread(b.data(), n, t_), n) << derror();
      ASSERT_EQ(ddelete(t_), n) << derror();
    }
    for (int i : {90, 91}) {
      Bytes b = fields(i);
      ASSERT_GT(dinsert(b.data(), t_), 0) << derror();
    }
  }
  std::string change_path() const { return tt_->data_path() + ".J"; }
  // The files as change-by-change writing leaves them.
  void expected(Bytes* data, Bytes* index) {
    ASSERT_NE(open(false), nullptr);
    change();
    tt_->close();
    *data = tt_->data_bytes();
    *index = tt_->index_bytes();
  }

  std::unique_ptr<ts::TestTable> tt_;
  std::unique_ptr<TableWrites> host_;
  std::unique_ptr<ts::ScopedHost> scope_;
  db_table* t_ = nullptr;
  Bytes data0_, index0_;
};

TEST_F(GroupCommit, AHoldsChangesWaitAreSeenAndCommitOnceInAscendingOrder) {
  Bytes data, index;
  expected(&data, &index);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_NE(open(true), nullptr);
  dhold(t_, true);
  change();
  // Nothing reached the table; reads see the changes all the same.
  EXPECT_TRUE(host_->writes.empty());
  EXPECT_EQ(tt_->data_bytes(), data0_);
  EXPECT_EQ(tt_->index_bytes(), index0_);
  Bytes b(kBufLen);
  EXPECT_EQ(dread(b.data(), 10, t_), -1);
  EXPECT_EQ(derror(), kErrNotActive);
  EXPECT_EQ(ts::verify_faults(t_), "");
  Bytes key = fields(9);
  EXPECT_GT(dseti(1, t_), 0);
  EXPECT_EQ(dfindk(key.data(), t_), -1) << "R9 is deleted";
  EXPECT_TRUE(forget_expected_error(kErrNotFound));

  ASSERT_EQ(dcommit(t_), 1) << derror();
  EXPECT_EQ(tt_->data_bytes(), data);
  EXPECT_EQ(tt_->index_bytes(), index);
  EXPECT_EQ(dchange_pending(t_), 0);
  // Each place once, ascending, and adjacent places (records 5 to 14) in
  // one write.
  // The index file first: the hold made no record active that was not
  // (the two inserted records took the places of deleted ones).
  ASSERT_FALSE(host_->writes.empty());
  EXPECT_TRUE(host_->writes.front().index);
  for (size_t i = 1; i < host_->writes.size(); ++i) {
    const auto& a = host_->writes[i - 1];
    const auto& w = host_->writes[i];
    if (a.index == w.index) {
      EXPECT_GT(w.off, a.off + static_cast<int64_t>(a.n)) << "write " << i << " is not past a gap after the last";
    } else {
      EXPECT_FALSE(w.index) << "the index file again after the data file";
    }
  }
  size_t data_writes = 0;
  for (const auto& w : host_->writes) data_writes += w.index ? 0 : 1;
  EXPECT_LE(data_writes, 4u);
  // A second commit has nothing to do, and the hold goes on.
  host_->writes.clear();
  EXPECT_EQ(dcommit(t_), 1);
  EXPECT_TRUE(host_->writes.empty());
  dhold(t_, false);
  EXPECT_EQ(tt_->data_bytes(), data);
}

TEST_F(GroupCommit, TheEndOfAHoldCommitsAndWithoutGroupCommitWritesGoAtOnce) {
  Bytes data, index;
  expected(&data, &index);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    bool group;
    bool ends_by_close;
  };
  for (const Case& c : {Case{"dhold false", true, false}, Case{"dclose", true, true},
                        Case{"no group commit", false, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open(c.group), nullptr);
    dhold(t_, true);
    change();
    EXPECT_EQ(host_->writes.empty(), c.group);
    if (c.ends_by_close) {
      tt_->close();
    } else {
      dhold(t_, false);
    }
    EXPECT_EQ(tt_->data_bytes(), data);
    EXPECT_EQ(tt_->index_bytes(), index);
  }
}

// A write that is no change (dwrite) to a file the hold has changed: the
// hold's changes are written first, so that its commit cannot later write
// older bytes over it.
TEST_F(GroupCommit, AWriteOutsideAChangeCommitsTheHoldFirst) {
  ASSERT_NE(open(true), nullptr);
  dhold(t_, true);
  Bytes b(kBufLen);
  ASSERT_EQ(dread(b.data(), 12, t_), 12);
  ASSERT_EQ(ddelete(t_), 12) << derror();
  EXPECT_TRUE(host_->writes.empty());
  Bytes mine = fields(12);
  mine[200] = 'W';
  ASSERT_EQ(dwrite(mine.data(), 12, t_), 12) << derror();
  EXPECT_FALSE(host_->writes.empty()) << "the hold's delete was committed";
  EXPECT_EQ(dchange_pending(t_), 0);
  ASSERT_EQ(dcommit(t_), 1);
  dhold(t_, false);
  ASSERT_EQ(dread(b.data(), 12, t_), 12);
  EXPECT_EQ(b[200], 'W');
}

// Two descriptors of one table: what one's hold keeps is seen through the
// other, and a change through the other commits it first.
TEST_F(GroupCommit, AnotherDescriptorSeesTheHoldAndItsChangeCommitsItFirst) {
  ASSERT_NE(open(true), nullptr);
  db_table* other = dopen(tt_->dos_path().c_str(), "u");
  ASSERT_NE(other, nullptr) << derror();
  dhold(t_, true);
  Bytes b(kBufLen);
  ASSERT_EQ(dread(b.data(), 20, t_), 20);
  ASSERT_EQ(ddelete(t_), 20) << derror();
  EXPECT_TRUE(host_->writes.empty());
  EXPECT_EQ(dread(b.data(), 20, other), -1) << "the other descriptor reads the kept delete";
  EXPECT_TRUE(forget_expected_error(kErrNotActive));
  ASSERT_EQ(dread(b.data(), 21, other), 21);
  ASSERT_EQ(ddelete(other), 21) << derror();
  EXPECT_FALSE(host_->writes.empty());
  ASSERT_EQ(dcommit(t_), 1);
  dhold(t_, false);
  EXPECT_EQ(dclose(other), 1);
  EXPECT_EQ(ts::verify_faults(t_), "");
  EXPECT_EQ(dread(b.data(), 20, t_), -1);
  EXPECT_EQ(derror(), kErrNotActive);
  EXPECT_EQ(dread(b.data(), 21, t_), -1);
  EXPECT_EQ(derror(), kErrNotActive);
}

// Within a hold no other program changes the table: the done marks of its
// commits become durable once, when the hold ends, before another may.
TEST_F(GroupCommit, SyncMakesTheRecordTheTablesAndTheDoneMarkDurableOncePerCommit) {
  ASSERT_NE(open(true, true), nullptr);
  dhold(t_, true);
  change();
  EXPECT_EQ(host_->syncs, 0);
  ASSERT_EQ(dcommit(t_), 1);
  EXPECT_EQ(host_->synced, "JTI") << "the record, the data file, the index file";
  for (int n : {20, 21}) {
    Bytes b(kBufLen);
    ASSERT_EQ(dread(b.data(), n, t_), n) << derror();
    ASSERT_EQ(ddelete(t_), n) << derror();
  }
  ASSERT_EQ(dcommit(t_), 1);
  EXPECT_EQ(host_->synced, "JTIJTI");
  dhold(t_, false);
  EXPECT_EQ(host_->synced, "JTIJTIJ") << "the last done mark, as the hold ends";
  dhold(t_, false);
  EXPECT_EQ(host_->synced, "JTIJTIJ");
  // A commit that ends the hold makes its done mark durable at once.
  dhold(t_, true);
  Bytes b(kBufLen);
  ASSERT_EQ(dread(b.data(), 30, t_), 30) << derror();
  ASSERT_EQ(ddelete(t_), 30) << derror();
  dhold(t_, false);
  EXPECT_EQ(host_->synced, "JTIJTIJJTIJ");
}

TEST_F(GroupCommit, AFailedCommitDropsTheHoldAndTheNextChangeFinishesIt) {
  Bytes data, index;
  expected(&data, &index);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(open(true), nullptr);
  dhold(t_, true);
  change();
  host_->fail = true;
  EXPECT_EQ(dcommit(t_), -1);
  const db_error e = db_error_state();
  EXPECT_EQ(derror(), kErrCommit);
  EXPECT_EQ(e.detail, 28) << "the system's error: no space";
  host_->fail = false;
  // Dropped: what is read now is the files' state, and the record waits.
  EXPECT_EQ(dchange_pending(t_), 1);
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 1);
  EXPECT_EQ(dcommit(t_), 1) << "nothing is held any more";
  dhold(t_, false);
  EXPECT_EQ(dfinish_change(t_), 1) << derror();
  EXPECT_EQ(tt_->data_bytes(), data);
  EXPECT_EQ(tt_->index_bytes(), index);
  EXPECT_EQ(ts::verify_faults(t_), "");
}

TEST_F(GroupCommit, AHoldPastItsMemoryBoundCommitsAndGoesOn) {
  ASSERT_NE(open(true), nullptr);
  dhold(t_, true);
  // Each update rewrites one record: 80 records of 343 bytes are far from
  // the bound; 3,000 inserts pass it.
  int commits_seen = 0;
  size_t writes_before = 0;
  for (int round = 0; round < 150; ++round) {
    for (int i = 0; i < 20; ++i) {
      Bytes b = fields(1000 + round * 20 + i);
      ASSERT_GT(dinsert(b.data(), t_), 0) << derror();
    }
    if (host_->writes.size() != writes_before) {
      ++commits_seen;
      writes_before = host_->writes.size();
      EXPECT_EQ(dchange_pending(t_), 0);
    }
  }
  EXPECT_GE(commits_seen, 1) << "the bound never committed";
  // Records appended: their data file's writes come before the index
  // file's, so that no entry names a record not yet written.
  ASSERT_FALSE(host_->writes.empty());
  EXPECT_FALSE(host_->writes.front().index);
  ASSERT_EQ(dcommit(t_), 1);
  dhold(t_, false);
  EXPECT_EQ(ts::verify_faults(t_), "");
  EXPECT_EQ(dnrec(t_), 80 + 150 * 20);
}

// Writes of a hold that overlap places it holds already (or lie between
// them) become one place: later reads see every write in order, and the
// commit leaves the data file as the writes made one after another would,
// in as few writes as the places that are left.
TEST_F(GroupCommit, OverlappingWritesOfAHoldBecomeOnePlace) {
  struct Write {
    int64_t off;
    size_t n;
    uint8_t fill;
  };
  // Places at 1000, 1400 and 2000; then one across the first two, one
  // inside the merged place, one from before the file's records to past
  // the last place, and one past the end of the file.
  const Write writes[] = {{1000, 100, 'a'}, {1400, 50, 'b'}, {2000, 300, 'c'}, {1050, 400, 'd'},
                          {1200, 10, 'e'},  {900, 1500, 'f'}, {1300, 20, 'g'}, {30000, 600, 'h'}};
  Bytes want = data0_;
  ASSERT_NE(open(true), nullptr);
  dhold(t_, true);
  ASSERT_TRUE(change_begin(t_));
  for (const Write& w : writes) {
    const Bytes b(w.n, w.fill);
    ASSERT_EQ(rom_write(t_->data_fd, b.data(), b.size(), w.off), static_cast<long>(w.n));
    if (want.size() < w.off + w.n) want.resize(w.off + w.n, 0);
    std::memcpy(want.data() + w.off, b.data(), w.n);
    // Read back through the engine's read path: every write so far.
    Bytes seen(700);
    uint64_t reads = 0;
    const int64_t at = w.off > 100 ? w.off - 100 : 0;
    const long got = read_held(t_->data_fd, seen.data(), seen.size(), at, &reads, false);
    ASSERT_GT(got, 0);
    for (long i = 0; i < got; ++i) {
      ASSERT_EQ(seen[i], want[at + i]) << "at " << at + i << " after the write at " << w.off;
    }
  }
  EXPECT_TRUE(host_->writes.empty()) << "a write of the hold was issued before its commit";
  ASSERT_TRUE(change_end(t_));
  ASSERT_EQ(dcommit(t_), 1);
  // Places 900..2400 and 30000..30600: two writes.
  EXPECT_EQ(host_->writes.size(), 2u);
  dhold(t_, false);
  tt_->close();
  EXPECT_EQ(tt_->data_bytes(), want);
}

// The recovery of a record whose table writes were cut short.
class Recovery : public GroupCommit {
 protected:
  // Makes the hold's record and fails every table write: the record is
  // pending, and the table as before.
  void pending_record() {
    ASSERT_NE(open(true), nullptr);
    dhold(t_, true);
    change();
    host_->fail = true;
    ASSERT_EQ(dcommit(t_), -1);
    EXPECT_NE(derror(), 0);
    host_->fail = false;
    dhold(t_, false);
    ASSERT_EQ(tt_->data_bytes(), data0_);
  }
};

// A place of the data file that lies across a sector boundary: its
// sectors each hold their old or their new bytes after a power cut.
TEST_F(Recovery, APlaceEachOfWhoseSectorsHoldsOldOrNewBytesIsFinished) {
  Bytes data, index;
  expected(&data, &index);
  ASSERT_FALSE(HasFatalFailure());
  // Record 5 (with reuse, at 5 * 343 = 1715) lies in sectors 3 and 4.
  const int64_t off = 5 * kRecLen;
  const int64_t boundary = (off / 512 + 1) * 512;
  ASSERT_LT(boundary, off + kRecLen);
  ASSERT_NE(Bytes(data.begin() + off, data.begin() + boundary),
            Bytes(data0_.begin() + off, data0_.begin() + boundary));
  struct Case {
    const char* name;
    bool first_new, second_new;
    bool garbage;
  };
  for (const Case& c : {Case{"new, old", true, false, false}, Case{"old, new", false, true, false},
                        Case{"torn inside a sector", true, false, true}}) {
    SCOPED_TRACE(c.name);
    pending_record();
    ASSERT_FALSE(HasFatalFailure());
    Bytes f = tt_->data_bytes();
    if (c.first_new) std::copy(data.begin() + off, data.begin() + boundary, f.begin() + off);
    if (c.second_new) std::copy(data.begin() + boundary, data.begin() + off + kRecLen, f.begin() + boundary);
    if (c.garbage) f[boundary + 3] ^= 0x5A;  // neither old nor new
    ASSERT_TRUE(ts::write_file(tt_->data_path(), f));
    if (c.garbage) {
      EXPECT_EQ(dfinish_change(t_), -1);
      EXPECT_EQ(derror(), kErrChangeFile);
      EXPECT_EQ(tt_->data_bytes(), f) << "a refused change writes nothing";
    } else {
      EXPECT_EQ(dfinish_change(t_), 1) << derror();
      EXPECT_EQ(tt_->data_bytes(), data);
      EXPECT_EQ(tt_->index_bytes(), index);
    }
  }
}

// The record of a hold lists what it read where it wrote nothing: a
// pending record whose read reads otherwise now (another program changed
// the table after the failed commit) is refused, one whose reads read as
// they did is finished.
TEST_F(Recovery, AReadNoPlaceOverlapsMustReadAsItDid) {
  const int64_t read_at = 20 * kRecLen;
  const int64_t write_at = 5 * kRecLen;
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the read's bytes changed" : "nothing changed");
    ASSERT_NE(open(true), nullptr);
    dhold(t_, true);
    ASSERT_TRUE(change_begin(t_));
    Bytes seen(kRecLen);
    uint64_t reads = 0;
    ASSERT_EQ(read_held(t_->data_fd, seen.data(), seen.size(), read_at, &reads, false), kRecLen);
    const Bytes written(kRecLen, 'w');
    ASSERT_EQ(rom_write(t_->data_fd, written.data(), written.size(), write_at), kRecLen);
    ASSERT_TRUE(change_end(t_));
    host_->fail = true;
    ASSERT_EQ(dcommit(t_), -1);
    EXPECT_NE(derror(), 0);
    host_->fail = false;
    dhold(t_, false);
    Bytes f = tt_->data_bytes();
    ASSERT_EQ(f, data0_);
    if (changed) {
      f[read_at + 50] ^= 0x5A;
      ASSERT_TRUE(ts::write_file(tt_->data_path(), f));
      EXPECT_EQ(dfinish_change(t_), -1);
      EXPECT_EQ(derror(), kErrChangeFile);
      EXPECT_EQ(tt_->data_bytes(), f) << "a refused change writes nothing";
    } else {
      EXPECT_EQ(dfinish_change(t_), 1) << derror();
      std::copy(written.begin(), written.end(), f.begin() + write_at);
      EXPECT_EQ(tt_->data_bytes(), f);
    }
  }
}

// A record of the older layout (one old-bytes checksum per place) that
// an earlier version left pending is finished, and one of an unknown
// layout is no record.
TEST_F(Recovery, TheOlderLayoutIsStillFinished) {
  ASSERT_NE(open(false), nullptr);
  const int64_t off = 3 * kRecLen;
  Bytes now = tt_->data_bytes();
  Bytes old(now.begin() + off, now.begin() + off + kRecLen);
  Bytes fresh = old;
  fresh[50] ^= 0x11;
  Bytes rec(32, 0);
  uint8_t head[20] = {};
  head[0] = 0;
  put16(head + 2, kRecLen);
  put32(head + 4, off);
  put16(head + 8, kRecLen);
  uint64_t sum = db_checksum(old.data(), old.size());
  put64(head + 12, sum);
  rec.insert(rec.end(), head, head + 20);
  rec.insert(rec.end(), fresh.begin(), fresh.end());
  std::memcpy(rec.data(), "VCJ1", 4);
  put32(rec.data() + 4, 1);
  put32(rec.data() + 8, static_cast<int64_t>(rec.size()));
  put16(rec.data() + 12, 1);
  put16(rec.data() + 14, 0);
  uint64_t a = db_checksum(rec.data() + 8, 8);
  uint64_t b = db_checksum(rec.data() + 32, rec.size() - 32);
  uint8_t both[16];
  put64(both, a);
  put64(both + 8, b);
  uint64_t whole = db_checksum(both, sizeof both);
  put64(rec.data() + 16, whole);
  ASSERT_TRUE(ts::write_file(change_path(), rec));
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 1);
  EXPECT_EQ(dfinish_change(t_), 1) << derror();
  Bytes after = tt_->data_bytes();
  EXPECT_EQ(Bytes(after.begin() + off, after.begin() + off + kRecLen), fresh);

  std::memcpy(rec.data(), "VCJ9", 4);
  ASSERT_TRUE(ts::write_file(change_path(), rec));
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 0);
  EXPECT_EQ(dchange_pending(t_), 0);
}

// What dchange_file_state calls pending is what the next change finishes:
// a record whose checksum or counts the finishing rejects is reported as
// damaged (2), and discarded by the next change.
TEST_F(Recovery, ARecordTheFinishingWouldDiscardIsNotPending) {
  pending_record();
  ASSERT_FALSE(HasFatalFailure());
  const Bytes good = ts::read_file(change_path());
  struct Case {
    const char* name;
    size_t at;
    uint8_t flip;
    bool fix_checksum;
  };
  for (const Case& c : {Case{"a byte of a place", 40, 1, false},
                        Case{"a place count the length cannot hold", 12, 0x40, true},
                        Case{"a sector count that does not fit the place", 34, 1, true}}) {
    SCOPED_TRACE(c.name);
    Bytes rec = good;
    rec[c.at] ^= c.flip;
    if (c.fix_checksum) {
      // A checksum that fits the changed counts: only the parse rejects it.
      uint64_t a = db_checksum(rec.data() + 8, 16);
      uint64_t b = db_checksum(rec.data() + 32, get_u32(rec.data() + 8) - 32);
      uint8_t both[16];
      put64(both, a);
      put64(both + 8, b);
      uint64_t whole = db_checksum(both, sizeof both);
      put64(rec.data() + 24, whole);
    }
    ASSERT_TRUE(ts::write_file(change_path(), rec));
    EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 2);
  }
  ASSERT_TRUE(ts::write_file(change_path(), good));
  EXPECT_EQ(dchange_file_state(tt_->dos_path().c_str()), 1);
}

}  // namespace
