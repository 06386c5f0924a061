// The purge in this process on a live share: the summary of a run (-s),
// causes that only a host double can bring about as root (permission
// denied), and a standard output that fails part way.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "access/access.h"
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
    reset_lock_file_cache();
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
    return "\n  Summary:\n    recipient records" + verb + ": 2 (of 1 mail items)\n"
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
  const std::string dry_summary = "\n  DRY RUN: 2 mail items would be deleted.\n" + summary(" would be deleted");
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
class DenyingHost final : public ForwardHost {
 public:
  explicit DenyingHost(std::vector<std::string> names, int error = EACCES)
      : names_(std::move(names)), error_(error) {}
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
    return ForwardHost::open(p, a, info);
  }
  int last_error() const override { return denied_ ? error_ : ForwardHost::last_error(); }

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
    EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n  (permission denied)\n");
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

// Standard output fails after the first item line: the run stops after
// the hold in hand (its lines come out after it), writes nothing more,
// gives everything back and ends with 9.
class FailingOutput final : public ForwardHost {
 public:
  explicit FailingOutput(int good_writes) : good_(good_writes) {}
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
    bool a_goes;  // A was in the hold whose lines failed
  };
  for (const Case& c : {Case{"1", false}, Case{"64", true}}) {
    SCOPED_TRACE(std::string("--hold-items ") + c.hold_items);
    MailArea area({a, b, item("0000000C", day("1/3/90"), 1, {kBob}, "third")});
    ASSERT_TRUE(area.ok()) << area.error();
    const AreaSnapshot before = area.snapshot();
    FailingOutput fail(2);  // the header and the first line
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
    EXPECT_EQ(fail.out(), header(area, "1/1/95") + " 1/03/90 12:00am To:BOB@SALES@ACME - third\n");
    AreaSnapshot after = area.snapshot();
    EXPECT_TRUE(after.of("0000000C").empty());
    // The item whose line could not be written is gone whole; one after
    // its hold is untouched.
    EXPECT_TRUE(after.of("0000000B").empty());
    EXPECT_EQ(after.of("0000000A").empty(), c.a_goes);
    if (!c.a_goes) {
      EXPECT_TRUE(after.of("0000000A") == before.of("0000000A"));
    }
    EXPECT_EQ(after.lock_file, before.lock_file);
    EXPECT_EQ(area.verify(), "");
  }
}

// A stop signal that arrives in the middle of a removal: the removal
// finishes, the walk ends there, INTERRUPTED.
class SignalOnDelete final : public ForwardHost {
 public:
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    if (++writes_ == 3) ::raise(SIGTERM);
    return ForwardHost::write_at(fd, b, n, off);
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
    SignalOnDelete sig;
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
