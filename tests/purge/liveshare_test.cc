// The purge in this process on a live share: the summary of a run (-s),
// causes that only a host double can bring about as root (permission
// denied), and a standard output that fails part way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "host/host.h"
#include "purge/purge.h"
#include "tests/support/area_fixture.h"
#include "tests/support/capture_host.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using namespace testing_support;

class LiveSharePurge : public ::testing::Test {
 protected:
  void TearDown() override {
    access_reset();
    host::clear_stop_signal();
    clear_output_failed();
  }
};

std::string header(const MailArea& area, const std::string& date) {
  return "\n  Deleting ALL mail items dated on or before " + date + "\n     from " + area.dos_dir() +
         "MAILTOCO:\n\n";
}

// -s ends the run with the counts of what went; without it the report is
// what it always was.  A dry run counts the recipient records.
TEST_F(LiveSharePurge, SummaryCountsWhatWent) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "two recipients");
  a.note = std::string(700, 'n');
  a.enclosures = {"0000000A.E01", "0000000A.E02"};
  MailItemSpec b = item("0000000B", day("2/1/90"), 1, {kBob}, "held");
  MailItemSpec c = item("0000000C", day("3/1/96"), 1, {kBob}, "newer");
  MailArea area({a, b, c});
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  const size_t blocks = before.of("0000000A").note_blocks.size();
  ASSERT_GE(blocks, 2u);
  size_t bytes = 0;
  for (const auto& [name, contents] : before.of("0000000A").files) bytes += contents.size();
  ASSERT_EQ(before.of("0000000A").files.size(), 2u);

  LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"),
                           {{sample_record_lock_at(area.recno_of("0000000B", kBob), kMailtocoSlot), 1}}))
      << holder.reply();

  // The summary without its last line (the seconds).
  auto summary = [&](const std::string& verb) {
    return "\n  Summary:\n    recipient records" + verb + ": 2 (of 1 mail item)\n"
           "    records found locked: 1; records not deleted: 0\n"
           "    note texts" + verb + ": 1 (" + std::to_string(blocks) + " blocks)\n"
           "    enclosures" + verb + ": 2 records, 2 files (" + std::to_string(bytes) + " bytes)\n";
  };
  auto without_seconds = [](const std::string& out) {
    size_t at = out.rfind("    seconds taken: ");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(out.substr(at), std::regex("    seconds taken: [0-9]+\\.[0-9]\n"))) << out;
    return at == std::string::npos ? out : out.substr(0, at);
  };
  PurgeRun dry = run_purge_here({"-n", "-s", "1/1/95", area.path()});
  EXPECT_EQ(dry.exit_code, 0);
  const std::string dry_summary = "\n  DRY RUN: 2 recipient records would be deleted.\n" + summary(" would be deleted");
  EXPECT_TRUE(without_seconds(dry.out).ends_with(dry_summary)) << dry.out;
  EXPECT_EQ(area.snapshot().items, before.items);
  EXPECT_EQ(area.snapshot().lock_file, before.lock_file);
  PurgeRun plain_dry = run_purge_here({"-n", "1/1/95", area.path()});
  EXPECT_EQ(dry.out.substr(0, plain_dry.out.size()), plain_dry.out);

  PurgeRun real = run_purge_here({"--summary", "1/1/95", area.path()});
  EXPECT_EQ(real.exit_code, 0);
  // The report before the summary is the dry run's, without its count.
  const std::string lines = plain_dry.out.substr(0, plain_dry.out.rfind("\n  DRY RUN: "));
  EXPECT_EQ(real.out.substr(0, lines.size()), lines);
  EXPECT_EQ(real.out.substr(lines.size(), 12), "\n  Summary:\n");
  EXPECT_EQ(without_seconds(real.out), lines + summary(" deleted"));
  holder.stop();
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A").empty());
  EXPECT_EQ(after.lock_file, before.lock_file);
}

// A host on which the files named end in a permission refusal.
class DenyingHost final : public host::HostWrapper {
 public:
  explicit DenyingHost(std::vector<std::string> names, int error = EACCES)
      : HostWrapper(host::native_host()), names_(std::move(names)), error_(error) {}
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    const std::string up = host::upper_ascii(p);
    for (const std::string& n : names_) {
      if (up.size() >= n.size() && up.compare(up.size() - n.size(), n.size(), n) == 0 &&
          a != host::Access::kReadOnly) {
        denied_ = true;
        return -1;
      }
    }
    denied_ = false;
    return HostWrapper::open(p, a, info);
  }
  int last_error() const override { return denied_ ? error_ : HostWrapper::last_error(); }

 private:
  std::vector<std::string> names_;
  int error_;
  bool denied_ = false;
};

TEST_F(LiveSharePurge, PermissionDeniedIsNamed) {
  MailArea area({item("0000000A", day("1/1/90"), 1, {kBob})});
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  {
    DenyingHost deny({"TALVERN.LOK"});
    ScopedHost scope(&deny);
    PurgeRun r = run_purge_here({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() +
                         "MAILTOCO.\n  (TALVERN.LOK cannot be used: it cannot be opened for writing: permission "
                         "denied; --no-locking runs without coordination)\n");
  }
  {
    DenyingHost deny({"MAILTOCO"});
    ScopedHost scope(&deny);
    PurgeRun r = run_purge_here({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n  (MAILTOCO: permission denied)\n");
  }
  AreaSnapshot after = area.snapshot();
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.lock_file, before.lock_file);
}

// A dry run on an area that can only be read (a snapshot, a copy mounted
// read-only) prints what a dry run on a writable area prints, a record
// another program holds included (its lock is tested, not taken), and
// leaves every file as it was.  A real run there is refused.
TEST_F(LiveSharePurge, DryRunOnAReadOnlyArea) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "two");
  a.note = "note";
  a.enclosures = {"0000000A.E01"};
  MailArea area({a, item("0000000B", day("2/1/90"), 1, {kBob}, "held"),
                 item("0000000C", day("3/1/96"), 1, {kBob}, "newer")});
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"),
                           {{sample_record_lock_at(area.recno_of("0000000B", kBob), kMailtocoSlot), 1}}))
      << holder.reply();
  PurgeRun writable = run_purge_here({"-n", "1/1/95", area.path()});
  ASSERT_EQ(writable.exit_code, 0);
  ASSERT_NE(writable.out.find("held/LOCKED\n"), std::string::npos) << writable.out;
  PurgeRun writable_summary = run_purge_here({"-n", "-s", "1/1/95", area.path()});
  auto cut = [](const std::string& out) { return out.substr(0, out.rfind("    seconds taken: ")); };
  ASSERT_NE(writable_summary.out.find("note texts would be deleted: 1 ("), std::string::npos)
      << writable_summary.out;
  const std::vector<std::string> all = {"TALVERN.LOK", "MAILTOCO", "MAILTOCO.I", "MAILTOCO.D", "MAILTOCO.TAL",
                                        "MAILNOTE", "MAILNOTE.I", "MAILNOTE.D", "MAILENCL", "MAILENCL.I",
                                        "MAILENCL.D", "0000000A.E01"};
  for (int error : {EROFS, EACCES}) {
    DenyingHost ro(all, error);
    ScopedHost scope(&ro);
    PurgeRun dry = run_purge_here({"-n", "1/1/95", area.path()});
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_EQ(dry.out, writable.out);
    PurgeRun dry_summary = run_purge_here({"-n", "-s", "1/1/95", area.path()});
    EXPECT_EQ(cut(dry_summary.out), cut(writable_summary.out));
    PurgeRun real = run_purge_here({"1/1/95", area.path()});
    EXPECT_EQ(real.exit_code, 9);
    EXPECT_NE(real.out.find("(TALVERN.LOK cannot be used: it cannot be opened for writing: "), std::string::npos)
        << real.out;
  }
  holder.stop();
  const AreaSnapshot after = area.snapshot();
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.lock_file, before.lock_file);
}

// The dry run on a read-only area tests a record's lock with the retries a
// lock with retries gets: within the hold, a record another program holds
// for a moment is waited out, and one held longer is reported /LOCKED
// within a couple of milliseconds of the first refusal.  A clock of the
// test's own makes the time.
TEST_F(LiveSharePurge, ADryRunsTestOfAHeldRecordIsBoundedByTime) {
  MailArea area({item("0000000A", day("1/1/90"), 1, {kBob}, "first"),
                 item("0000000B", day("2/1/90"), 1, {kBob}, "held")});
  ASSERT_TRUE(area.ok()) << area.error();
  const std::vector<std::string> all = {"TALVERN.LOK", "MAILTOCO", "MAILTOCO.I", "MAILTOCO.D",
                                        "MAILNOTE",    "MAILNOTE.I", "MAILNOTE.D", "MAILENCL",
                                        "MAILENCL.I",  "MAILENCL.D"};
  for (int64_t held_us : {int64_t{700}, int64_t{-1}}) {
    SCOPED_TRACE(held_us);
    DenyingHost ro(all, EROFS);
    HeldByteClock clock(ro);
    clock.held_at = sample_record_lock_at(area.recno_of("0000000B", kBob), kMailtocoSlot);
    clock.held_until_us = held_us;
    clock.request_us = 20;
    PurgeRun dry;
    {
      ScopedHost scope(&clock);
      dry = run_purge_here({"-n", "1/1/95", area.path()});
    }
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_EQ(dry.out.find("held/LOCKED\n") != std::string::npos, held_us < 0) << dry.out;
    ASSERT_GE(clock.first_refusal_us, 0);
    EXPECT_GT(clock.attempts, 1);
    EXPECT_LE(clock.last_refusal_us - clock.first_refusal_us, kRecordRetryWindowUs + kRecordRetryPauseUs + 20);
  }
}

// Standard output fails after the header: the run stops after the hold in
// hand (its lines go out in one write after it), writes nothing more,
// gives everything back and ends with 9.
class FailingOutput final : public host::HostWrapper {
 public:
  explicit FailingOutput(int good_writes) : HostWrapper(host::native_host()), good_(good_writes) {}
  long write_stdout(const void* b, size_t n) override {
    if (good_-- <= 0) return -1;
    out_.append(static_cast<const char*>(b), n);
    return static_cast<long>(n);
  }
  const std::string& out() const { return out_; }

 private:
  int good_;
  std::string out_;
};

TEST_F(LiveSharePurge, FailedOutputStopsAfterTheHoldInHand) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kBob}, "first");
  a.note = "note of A";
  MailItemSpec b = item("0000000B", day("1/2/90"), 1, {kBob}, "second");
  b.note = "note of B";
  struct Case {
    const char* hold_items;
    bool all_go;  // the three items were in the hold whose lines failed
  };
  for (const Case& c : {Case{"1", false}, Case{"64", true}}) {
    SCOPED_TRACE(std::string("--hold-items ") + c.hold_items);
    MailArea area({a, b, item("0000000C", day("1/3/90"), 1, {kBob}, "third")});
    ASSERT_TRUE(area.ok()) << area.error();
    const AreaSnapshot before = area.snapshot();
    FailingOutput fail(1);  // the header
    int code;
    {
      ScopedHost scope(&fail);
      std::vector<std::string> args = {"varnolt", "--hold-ms", "1000", "--hold-items", c.hold_items, "1/1/95",
                                       area.path()};
      std::vector<char*> argv;
      for (std::string& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      code = purge_main(static_cast<int>(args.size()), argv.data());
    }
    EXPECT_EQ(code, 9);
    EXPECT_EQ(fail.out(), header(area, "1/1/95"));
    AreaSnapshot after = area.snapshot();
    // The items of the hold whose lines could not be written are gone
    // whole; those after it are untouched.
    EXPECT_TRUE(after.of("0000000C").empty());
    EXPECT_EQ(after.of("0000000B").empty(), c.all_go);
    EXPECT_EQ(after.of("0000000A").empty(), c.all_go);
    if (!c.all_go) {
      EXPECT_TRUE(after.of("0000000A") == before.of("0000000A"));
      EXPECT_TRUE(after.of("0000000B") == before.of("0000000B"));
    }
    EXPECT_EQ(after.lock_file, before.lock_file);
    EXPECT_EQ(area.verify(), "");
    clear_output_failed();
  }
}

// Whether this process holds an update lock or a record lock of the lock
// file at each write of the report: it never may (a reader who stops
// reading would stop every other workstation).
class LockWatch final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    int fd = HostWrapper::open(p, a, info);
    if (fd >= 0 && p.find("TALVERN.LOK") != std::string::npos) lock_fd_ = fd;
    return fd;
  }
  int lock_region(int fd, int64_t off, int64_t n) override {
    int r = HostWrapper::lock_region(fd, off, n);
    if (fd == lock_fd_ && r == host::kLockOk && watched(off)) held_.insert(off);
    return r;
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    if (fd == lock_fd_) held_.erase(held_.lower_bound(off), held_.lower_bound(off + n));
    return HostWrapper::unlock_region(fd, off, n);
  }
  long write_stdout(const void* b, size_t n) override {
    if (!held_.empty()) ++writes_under_lock;
    out.append(static_cast<const char*>(b), n);
    return static_cast<long>(n);
  }
  int writes_under_lock = 0;
  std::string out;

 private:
  static bool watched(int64_t off) {
    return off == lock_update_at(kMailtocoSlot) || off == lock_update_at(kMailnoteSlot) ||
           off == lock_update_at(kMailenclSlot) || off >= sample_record_lock_at(1, 0);
  }
  int lock_fd_ = -1;
  std::set<int64_t> held_;
};

// Every line is written after its hold has committed and given back every
// lock; holds of many removals print the same report as one removal at a
// time.
TEST_F(LiveSharePurge, TheReportIsWrittenWithNoLockHeld) {
  std::vector<MailItemSpec> items;
  for (int i = 0; i < 12; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", 0xA0 + i);
    MailItemSpec m = item(id, day("1/1/90") + i, 1, {kBob, kAnn}, "item");
    m.note = std::string(300, 'n');
    if (i % 3 == 0) m.enclosures = {std::string(id) + ".E01"};
    items.push_back(m);
  }
  std::string alone;
  for (const char* hold_ms : {"0", "1000", "1000g"}) {
    SCOPED_TRACE(std::string("--hold-ms ") + hold_ms);
    const bool group = std::string(hold_ms) == "1000g";
    db_group_commit(group);
    if (group) hold_ms = "1000";
    MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    LockWatch watch(host::native_host());
    int code;
    {
      ScopedHost scope(&watch);
      std::vector<std::string> args = {"varnolt", "--hold-ms", hold_ms, "--hold-items", "5", "1/1/95", area.path()};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      code = purge_main(static_cast<int>(args.size()), argv.data());
    }
    EXPECT_EQ(code, 0) << watch.out;
    EXPECT_EQ(watch.writes_under_lock, 0);
    EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 4 + 24) << watch.out;
    const std::string lines = watch.out.substr(watch.out.find("\n\n", 2) + 2);  // after the header
    if (alone.empty()) {
      alone = lines;
    } else {
      EXPECT_EQ(lines, alone);
    }
    EXPECT_EQ(area.verify(), "");
    access_reset();
    db_group_commit(false);
  }
}

// Writes to MAILTOCO's files fail from some point on (a full disk): every
// line the report prints as deleted names a record that is gone, every
// line with /NOT DELETED one that is still there, the cause follows the
// first of those, and the run ends with 9.
class FullDiskAfter final : public host::HostWrapper {
 public:
  explicit FullDiskAfter(int good) : HostWrapper(host::native_host()), good_(good) {}
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    if (names_.count(fd) != 0 && good_-- <= 0) {
      err_ = ENOSPC;
      return -1;
    }
    err_ = 0;
    return HostWrapper::write_at(fd, b, n, off);
  }
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    int fd = HostWrapper::open(p, a, info);
    std::string up = host::upper_ascii(p);
    if (fd >= 0 && (up.ends_with("MAILTOCO") || up.ends_with("MAILTOCO.I"))) names_.insert(fd);
    return fd;
  }
  int last_error() const override { return err_ != 0 ? err_ : HostWrapper::last_error(); }

 private:
  int good_;
  int err_ = 0;
  std::set<int> names_;
};

TEST_F(LiveSharePurge, AFailedWriteNeverLeavesALineThatSaysDeleted) {
  std::vector<MailItemSpec> items;
  for (int i = 0; i < 10; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", 0xB0 + i);
    MailItemSpec m = item(id, day("1/1/90") + i, 1, {kBob}, id);
    m.note = "note";
    items.push_back(m);
  }
  for (int good : {0, 1, 3}) {
    for (const char* hold_ms : {"0", "1000"}) {
     for (bool group : {false, true}) {
      SCOPED_TRACE("writes before the disk is full: " + std::to_string(good) + ", --hold-ms " + hold_ms +
                   (group ? ", group commit" : ""));
      db_group_commit(group);
      MailArea area(items);
      ASSERT_TRUE(area.ok()) << area.error();
      FullDiskAfter full(good);
      test_support::CaptureHost cap(full);
      int code;
      {
        ScopedHost scope(&cap);
        std::vector<std::string> args = {"varnolt", "--hold-ms", hold_ms, "1/1/95", area.path()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        code = purge_main(static_cast<int>(args.size()), argv.data());
      }
      access_reset();
      EXPECT_EQ(code, 9) << cap.out();
      const AreaSnapshot after = area.snapshot();
      const std::string out = cap.out();
      const size_t first = out.find("/NOT DELETED\n");
      ASSERT_NE(first, std::string::npos) << out;
      EXPECT_EQ(out.find("  (", first), first + 13) << out;
      for (const MailItemSpec& m : items) {
        const std::string subject = " - " + m.id;
        const size_t at = out.find(subject);
        if (at == std::string::npos) continue;  // the walk ended before it
        const bool said_deleted = out.compare(at + subject.size(), 1, "\n") == 0;
        EXPECT_EQ(said_deleted, after.of(m.id).recipients.empty()) << m.id << "\n" << out;
      }
      db_group_commit(false);
     }
    }
  }
}

// A stop signal that arrives in the middle of a removal: the removal
// finishes, the walk ends there, INTERRUPTED.
class SignalOnDelete final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    if (++writes_ == 3) ::raise(SIGTERM);
    return HostWrapper::write_at(fd, b, n, off);
  }

 private:
  int writes_ = 0;
};

TEST_F(LiveSharePurge, SignalDuringARemovalFinishesIt) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kBob}, "first");
  a.note = "note of A";
  a.enclosures = {"0000000A.E01"};
  MailItemSpec b = item("0000000B", day("1/2/90"), 1, {kBob}, "second");
  b.note = "note of B";
  b.enclosures = {"0000000B.E01"};
  MailArea area({a, b});
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  PurgeRun r;
  {
    SignalOnDelete sig(host::native_host());
    ScopedHost scope(&sig);
    r = run_purge_here({"1/1/95", area.path()});
  }
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, header(area, "1/1/95") + " 1/02/90 12:00am To:BOB@SALES@ACME - second\n\n  INTERRUPTED.\n");
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000B").empty()) << "the removal in hand was not finished";
  EXPECT_TRUE(after.of("0000000A") == before.of("0000000A"));
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");
}

}  // namespace
