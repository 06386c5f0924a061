// The purge program killed with SIGKILL at random moments: each time the
// integrity check must either pass or name what the interrupted purge left
// inconsistent, no item that was not due may change, and where the check
// passes a second purge must finish the work.  The moments are drawn from a
// seeded generator over the length of an uninterrupted run, so the runs
// are repeatable in their spread (not in their exact timing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace ts = testing_support;

namespace {

// Runs that the kill must interrupt, and the most runs to get them.
constexpr int kKills = 50;
constexpr int kMostRuns = 200;

// Starts the purge on the area and, with delay_us >= 0, kills it after
// that many microseconds (unless it ended before).  Returns how it ended:
// the exit code, or -SIGKILL when it was killed.
int purge_and_kill(const std::string& dir, long delay_us) {
  pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ts::exec_program(ts::varnolt_program(), {ts::kReliabilityCutoff, dir});
  }
  if (delay_us >= 0) {
    timespec t{delay_us / 1000000, (delay_us % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// The shortest of three uninterrupted runs, started the same way.
long run_length_us(const ts::DirImage& image, const std::string& dir) {
  using clock = std::chrono::steady_clock;
  long best = -1;
  for (int i = 0; i < 3; ++i) {
    image.restore();
    auto t0 = clock::now();
    EXPECT_EQ(purge_and_kill(dir, -1), 0);
    long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0).count());
    if (best < 0 || us < best) best = us;
  }
  return best;
}

TEST(KillNine, PurgeKilledAtRandomMomentsLeavesWhatTheCheckNames) {
  const ts::ReliabilityArea fixture(40);
  ASSERT_EQ(fixture.error(), "");
  const auto& [items, area, before, kept, image] = fixture;

  const long length = run_length_us(image, area.path());
  ASSERT_GT(length, 0);
  const ts::AreaSnapshot purged = area.snapshot();

  std::mt19937 rng(20240611);
  // Evenly over the length of a whole run.  A run that ends before its
  // moment (the machine got faster) is not counted as a kill, and the
  // later moments are drawn over a somewhat shorter length.
  long span = length;

  std::map<std::string, int> tally;
  int killed = 0, damaged = 0, finished = 0, runs = 0;
  for (int i = 0; killed < kKills && i < kMostRuns; ++i) {
    ASSERT_TRUE(image.restore());
    long delay = std::uniform_int_distribution<long>(0, span)(rng);
    ++runs;
    SCOPED_TRACE("run " + std::to_string(i) + ", killed after " + std::to_string(delay) + " us of " +
                 std::to_string(length));
    int how = purge_and_kill(area.path(), delay);
    ASSERT_TRUE(how == -SIGKILL || how == 0) << "the purge ended with " << how;
    if (how == -SIGKILL) {
      ++killed;
    } else {
      span = span * 9 / 10 + 1;
    }

    ts::CheckRun c = ts::run_check(area.path());
    ASSERT_TRUE(c.exit_code == 0 || c.exit_code == 1) << c.out;
    EXPECT_EQ(ts::kept_items_differ(before, area.snapshot(), kept), "") << "items that were not due changed";
    if (c.exit_code == 1) {
      ++damaged;
      std::vector<std::string> f = c.faults();
      EXPECT_FALSE(f.empty()) << c.out;
      for (const std::string& line : f) {
        // The kind of fault, without the numbers.
        std::string k;
        for (char ch : line.substr(0, line.find(':')) + ":" + line.substr(line.rfind(": ") + 1)) {
          if (ch >= '0' && ch <= '9') {
            if (k.empty() || k.back() != 'N') k += 'N';
          } else {
            k += ch;
          }
        }
        ++tally[k];
      }
      continue;
    }
    // A clean area after a kill: the next purge finishes the work.  The
    // killed program's claims stay counted in TALVERN.LOK (no program can
    // take them back for it); they do not stop another purge.
    ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {ts::kReliabilityCutoff, area.path()});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    ts::CheckRun c2 = ts::run_check(area.path());
    EXPECT_EQ(c2.exit_code, 0) << c2.out;
    ts::AreaSnapshot after = area.snapshot();
    EXPECT_EQ(ts::kept_items_differ(before, after, kept), "");
    EXPECT_EQ(ts::due_items_left(purged, after), "");
    ++finished;
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("kill -9: %d runs over %ld us, %d killed; %d left damage the check named, %d finished by a rerun\n",
              runs, length, killed, damaged, finished);
  for (const auto& [kind, n] : tally) std::printf("  %4d x %s\n", n, kind.c_str());
  EXPECT_GE(killed, kKills);
}

// A purge killed while it holds its claims leaves them counted; the check
// and a later purge still open the tables, and the counts it finds are the
// killed program's only.
TEST(KillNine, ClaimsOfAKilledPurgeDoNotStopTheNextOne) {
  const std::vector<ts::MailItemSpec> items = ts::reliability_items(40);
  ts::MailArea area(items);
  ASSERT_TRUE(area.ok()) << area.error();
  const std::string lock = area.file("TALVERN.LOK");
  // Early enough that MAILTOCO is open, late enough that it was claimed:
  // try a few moments until a kill lands while the count is raised and
  // leaves the tables sound (a kill in the middle of a change can leave an
  // entry missing, which the check names and the next purge cannot mend;
  // the random-kill test above covers those).
  bool raised = false;
  int open_count = 0;
  const ts::DirImage image(area.path());
  for (int attempt = 0; attempt < 60 && !raised; ++attempt) {
    long delay = 500L << (attempt % 9);
    ASSERT_TRUE(image.restore());
    int how = purge_and_kill(area.path(), delay);
    if (how != -SIGKILL || ts::lock_file_open_count(lock, ts::kMailtocoSlot) <= 0) continue;
    open_count = ts::lock_file_open_count(lock, ts::kMailtocoSlot);
    ts::CheckRun c = ts::run_check(area.path());
    EXPECT_TRUE(c.exit_code == 0 || c.exit_code == 1) << c.out;
    raised = c.exit_code == 0;
  }
  if (!raised) GTEST_SKIP() << "no kill landed while MAILTOCO was claimed and left it sound";
  // The check's own claim is given back.
  EXPECT_EQ(ts::lock_file_open_count(lock, ts::kMailtocoSlot), open_count);
  ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {ts::kReliabilityCutoff, area.path()});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(ts::lock_file_open_count(lock, ts::kMailtocoSlot), open_count);
}

}  // namespace
