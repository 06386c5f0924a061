// Open counts that a killed program left in TALVERN.LOK: the check and the
// purge tell them, but only where the lock file's regions can tell them
// from the opens of running programs (each program of this system marks
// its opens there while it has a table open).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"
#include "tests/support/table_holder.h"

namespace ts = testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Raises slot's open count in the file by hand, as a program killed with
// the table open leaves it.
void raise_open_count(const std::string& lock, int slot, int by) {
  std::vector<uint8_t> b = ts::read_file(lock);
  b[static_cast<size_t>(18 * slot + 17)] = static_cast<uint8_t>(b[static_cast<size_t>(18 * slot + 17)] + by);
  ASSERT_TRUE(ts::write_file(lock, b));
}

// The program's standard error (standard output goes), and its exit code.
ts::PurgeRun run_for_stderr(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", program};
  sh.insert(sh.end(), args.begin(), args.end());
  return ts::run_program("/bin/sh", sh);
}

std::string note_for(const char* table, int count) {
  return unmarked_open_text({table, count});
}

TEST(StaleClaims, OpensNoRunningProgramHoldsAreToldWhereTheMarksTellThem) {
  struct Case {
    const char* what;
    int raised_by_hand;    // opens left by a program that is gone
    bool holder_running;   // another program of this system has MAILTOCO open
    bool holder_killed;    // ... and is killed with SIGKILL
    int told;              // the count told, 0 nothing told
  };
  const Case cases[] = {
      {"nothing counted", 0, false, false, 0},
      {"a count that no program holds", 1, false, false, 1},
      {"two of them", 2, false, false, 2},
      {"a running program's open is no stale claim", 0, true, false, 0},
      // Its mark answers for a count of 2: which of the two is stale cannot
      // be told, so nothing is said.
      {"beside a running program's open nothing can be told", 1, true, false, 0},
      {"the open of a program killed with the table open", 0, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::MailArea area(ts::reliability_items(4));
    ASSERT_TRUE(area.ok()) << area.error();
    const std::string lock = area.file("TALVERN.LOK");
    ts::TableHolder holder;
    if (c.holder_running) {
      ASSERT_TRUE(holder.start(area.path(), "MAILTOCO", false));
    }
    if (c.holder_killed) holder.kill();
    raise_open_count(lock, ts::kMailtocoSlot, c.raised_by_hand);
    const std::string note = note_for("MAILTOCO", c.told);

    ts::CheckRun check = ts::run_check(area.path());
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_EQ(contains(check.out, "varnolt-check: note: " + note + "\n"), c.told != 0) << check.out;
    EXPECT_EQ(contains(check.out, "note: TALVERN.LOK counts"), c.told != 0) << check.out;

    ts::PurgeRun dry = run_for_stderr(ts::varnolt_program(), {"-n", ts::kReliabilityCutoff, area.path()});
    EXPECT_EQ(dry.exit_code, 0) << dry.out;
    EXPECT_EQ(dry.out, c.told != 0 ? "varnolt: note: " + note + "\n" : "");
    ts::PurgeRun run = run_for_stderr(ts::varnolt_program(), {ts::kReliabilityCutoff, area.path()});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, c.told != 0 ? "varnolt: note: " + note + "\n" : "");
    holder.stop();
  }
}

TEST(StaleClaims, ResetClaimsClearsWhatWasTold) {
  ts::MailArea area(ts::reliability_items(4));
  ASSERT_TRUE(area.ok()) << area.error();
  const std::string lock = area.file("TALVERN.LOK");
  {
    ts::TableHolder holder;
    ASSERT_TRUE(holder.start(area.path(), "MAILNOTE", false));
    holder.kill();
  }
  EXPECT_EQ(ts::lock_file_open_count(lock, ts::kMailnoteSlot), 1);
  ts::CheckRun check = ts::run_check(area.path());
  EXPECT_TRUE(contains(check.out, "varnolt-check: note: " + note_for("MAILNOTE", 1) + "\n")) << check.out;
  ts::PurgeRun reset = ts::run_program(ts::check_program(), {"--repair", "--reset-claims", area.path()});
  EXPECT_EQ(reset.exit_code, 0) << reset.out;
  EXPECT_EQ(ts::lock_file_open_count(lock, ts::kMailnoteSlot), 0);
  check = ts::run_check(area.path());
  EXPECT_FALSE(contains(check.out, "note: TALVERN.LOK counts")) << check.out;
}

}  // namespace
