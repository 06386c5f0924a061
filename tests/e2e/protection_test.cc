// Crash protection never switches itself off: a change file or the item
// journal VARNOLT.J that cannot be opened for writing, or cannot be made,
// refuses the run before anything changes, unless --no-change-files asks
// for a run without (said on standard error).  And the files a run makes
// in the area take the owner, group and mode of the table's data file, so
// that the area's other accounts can open them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

constexpr int kOtherUid = 65534;  // an account that is not root

// Refuses opens for writing of the files whose names end as listed (an
// existing file of another account), and creates of those listed as not
// to be made (a directory the account may not write), with EACCES.
class RefusingHost final : public host::HostWrapper {
 public:
  RefusingHost(std::vector<std::string> no_write, std::vector<std::string> no_create)
      : HostWrapper(host::native_host()), no_write_(std::move(no_write)), no_create_(std::move(no_create)) {}
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    refused_ = a != host::Access::kReadOnly && names(p, no_write_);
    return refused_ ? -1 : HostWrapper::open(p, a, info);
  }
  int create(const std::string& p) override {
    refused_ = names(p, no_create_);
    return refused_ ? -1 : HostWrapper::create(p);
  }
  int last_error() const override { return refused_ ? EACCES : HostWrapper::last_error(); }

 private:
  static bool names(const std::string& p, const std::vector<std::string>& list) {
    const std::string up = host::upper_ascii(p);
    for (const std::string& n : list) {
      if (up.size() > n.size() && up.compare(up.size() - n.size(), n.size(), n) == 0 &&
          (up[up.size() - n.size() - 1] == '\\' || up[up.size() - n.size() - 1] == '/')) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> no_write_;
  std::vector<std::string> no_create_;
  bool refused_ = false;
};

std::vector<MailItemSpec> items() {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kBob}, "old");
  a.note = "the note of an old item";
  a.enclosures = {"0000000A.E01"};
  return {a, item("0000000B", day("1/1/96"), 1, {kAnn}, "newer")};
}

const std::string kHint = "; --no-change-files runs without crash protection)\n";

TEST(CrashProtection, AFileThatCannotBeUsedRefusesTheRunBeforeAnythingChanges) {
  struct refusal_case {
    const char* name;
    std::vector<std::string> present;  // made (empty) before the run
    std::vector<std::string> no_write;
    std::vector<std::string> no_create;
    const char* cause;
  };
  const refusal_case cases[] = {
      {"MAILTOCO's change file of another account", {"MAILTOCO.J"}, {"MAILTOCO.J"}, {},
       "the change file MAILTOCO.J cannot be opened for writing: permission denied"},
      // MAILNOTE is opened only at the first removal: refused all the same
      // before MAILTOCO's first record goes.
      {"MAILNOTE's change file of another account", {"MAILNOTE.J"}, {"MAILNOTE.J"}, {},
       "the change file MAILNOTE.J cannot be opened for writing: permission denied"},
      {"the item journal of another account", {"VARNOLT.J"}, {"VARNOLT.J"}, {},
       "the item journal VARNOLT.J cannot be opened for writing: permission denied"},
      {"a change file that cannot be made", {}, {}, {"MAILENCL.J"},
       "the change file MAILENCL.J cannot be made: permission denied"},
      {"an item journal that cannot be made", {}, {}, {"VARNOLT.J"},
       "the item journal VARNOLT.J cannot be made: permission denied"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    MailArea area(items());
    ASSERT_TRUE(area.ok()) << area.error();
    for (const std::string& f : c.present) ASSERT_TRUE(write_file(area.file(f), std::vector<uint8_t>{}));
    const AreaSnapshot before = area.snapshot();
    const int32_t recno = area.recno_of("0000000A", kBob);
    PurgeRun run;
    {
      RefusingHost refusing(c.no_write, c.no_create);
      ScopedHost scope(&refusing);
      run = run_purge_here({"1/1/95", area.path()});
    }
    EXPECT_EQ(run.exit_code, 9);
    EXPECT_EQ(run.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n  (" + c.cause + kHint);
    const AreaSnapshot after = area.snapshot();
    EXPECT_EQ(item_differences(before, after), "");
    EXPECT_EQ(after.lock_file, before.lock_file);

    // Asked for, the run goes on without: said on standard error.
    {
      RefusingHost refusing(c.no_write, c.no_create);
      ScopedHost scope(&refusing);
      run = run_purge_here({"--no-change-files", "1/1/95", area.path()});
    }
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("Unable"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("varnolt: warning: running without crash protection (--no-change-files)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(purge_outcome(area.path(), before, {{"0000000A", recno}}), "");
  }
}

TEST(CrashProtection, WithoutTheOptionNothingIsSaidAndADryRunNeedsNoFiles) {
  MailArea area(items());
  ASSERT_TRUE(area.ok()) << area.error();
  PurgeRun dry;
  {
    // A dry run changes nothing: it needs no change file and makes none.
    RefusingHost refusing({}, {"MAILTOCO.J", "MAILNOTE.J", "MAILENCL.J", "VARNOLT.J"});
    ScopedHost scope(&refusing);
    dry = run_purge_here({"-n", "1/1/95", area.path()});
  }
  EXPECT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_FALSE(std::filesystem::exists(area.file("MAILTOCO.J")));
  PurgeRun run = run_purge_here({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err.find("crash protection"), std::string::npos) << run.err;
  for (const char* f : {"MAILTOCO.J", "MAILNOTE.J", "MAILENCL.J", "VARNOLT.J"}) {
    EXPECT_TRUE(std::filesystem::exists(area.file(f))) << f;
  }
}

// Every file and the directory of the area given to another account,
// the data files with mode 0660, as a service account keeps them.
void give_area_to(const MailArea& area, int uid) {
  ASSERT_EQ(::chown(area.path().c_str(), uid, uid), 0);
  for (const auto& e : std::filesystem::directory_iterator(area.path())) {
    ASSERT_EQ(::chown(e.path().c_str(), uid, uid), 0) << e.path();
    ASSERT_EQ(::chmod(e.path().c_str(), 0660), 0) << e.path();
  }
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CrashProtection, FilesMadeByRootKeepTheAreaUsableForItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another account";
  MailArea area(items());
  ASSERT_TRUE(area.ok()) << area.error();
  give_area_to(area, kOtherUid);
  const AreaSnapshot before = area.snapshot();
  const int32_t recno = area.recno_of("0000000A", kBob);

  // A change file root left behind as its own 0644 file, as runs of root
  // made them before: the account's run is refused, naming it.
  ASSERT_TRUE(write_file(area.file("MAILTOCO.J"), std::vector<uint8_t>{}));
  ASSERT_EQ(::chmod(area.file("MAILTOCO.J").c_str(), 0644), 0);
  PurgeRun refused = run_child(varnolt_program(), {"1/1/95", area.path()}, {kOtherUid, ""});
  EXPECT_EQ(refused.exit_code, 9) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n" +
                             "  (the change file MAILTOCO.J cannot be opened for writing: permission denied" +
                             kHint)
      << refused.err;
  EXPECT_EQ(item_differences(before, area.snapshot()), "");
  // The repair, which changes tables only with change files, the same.
  PurgeRun repair = run_child(check_program(), {"--repair", area.path()}, {kOtherUid, ""});
  EXPECT_NE(repair.out.find("MAILTOCO: cannot repair: the table cannot be opened (1002): MAILTOCO.J cannot be "
                            "opened for writing or made: permission denied\n"),
            std::string::npos)
      << repair.out;
  EXPECT_EQ(item_differences(before, area.snapshot()), "");

  // Made by root now, the files take the data file's owner, group and mode.
  ASSERT_EQ(::unlink(area.file("MAILTOCO.J").c_str()), 0);
  PurgeRun by_root = run_child(varnolt_program(), {"1/1/89", area.path()});
  ASSERT_EQ(by_root.exit_code, 0) << by_root.out << by_root.err;
  for (const char* f : {"MAILTOCO.J", "MAILNOTE.J", "MAILENCL.J", "VARNOLT.J"}) {
    struct stat st = stat_of(area.file(f));
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOtherUid)) << f;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(kOtherUid)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << f;
  }
  // And the account's own run uses them.
  PurgeRun by_account = run_child(varnolt_program(), {"1/1/95", area.path()}, {kOtherUid, ""});
  EXPECT_EQ(by_account.exit_code, 0) << by_account.out << by_account.err;
  EXPECT_EQ(by_account.err, "");
  EXPECT_EQ(purge_outcome(area.path(), before, {{"0000000A", recno}}), "");
}

}  // namespace
