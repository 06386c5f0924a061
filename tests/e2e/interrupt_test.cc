// The purge program interrupted by SIGINT, SIGTERM or SIGHUP at seeded
// random moments over whole runs (sometimes twice in a row, sometimes in a
// dry run): it finishes the item in hand, closes every table and ends with
// "INTERRUPTED." and exit code 9.  Each time TALVERN.LOK must be byte for
// byte as before, the check must pass (no note text or enclosure left
// without its item), and a second run must finish the work.  The runs are
// spread over shards that ctest runs side by side.
//
// Also: standard output that goes away (a pipe whose reader ended, as with
// "varnolt -n DATE AREA | head -3") stops the run the same way, with
// nothing more printed and the lock file unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"

namespace ts = testing_support;

namespace {

constexpr int kInterruptsPerShard = ts::for_build(11, 4);
constexpr int kShards = 5;
// Most runs end before the signal or take it before the handlers are set
// (the purge of 30 items takes a millisecond or two of a run): enough
// runs that the interrupts wanted are found however fast the purge is.
constexpr int kMostRunsPerShard = 320;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Ended {
  int exit_code = -1;  // or -signal when the signal ended the process
  std::string out;
};

// Starts the purge with the arguments, output into out_path; with
// delay_us >= 0 sends sig after that long, and with second_us >= 0 the
// same signal again that much later.
Ended purge_and_signal(const std::vector<std::string>& args, const std::string& out_path, long delay_us,
                       int sig, long second_us) {
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0) ::_exit(126);
    ::dup2(o, 1);
    ts::exec_program(ts::varnolt_program(), args);
  }
  auto sleep_us = [](long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  };
  if (delay_us >= 0) {
    sleep_us(delay_us);
    ::kill(pid, sig);
    if (second_us >= 0) {
      sleep_us(second_us);
      ::kill(pid, sig);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ended e;
  e.exit_code = WIFSIGNALED(status) ? -WTERMSIG(status) : (WIFEXITED(status) ? WEXITSTATUS(status) : -1000);
  e.out = read_file(out_path);
  return e;
}

class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, FinishesTheItemInHandAndLeavesNoClaim) {
  const int shard = GetParam();
  const ts::ReliabilityArea fixture(30);
  ASSERT_EQ(fixture.error(), "");
  const auto& [items, area, before, kept, image] = fixture;
  const std::string lock(before.lock_file.begin(), before.lock_file.end());
  ts::TempDir scratch;
  const std::string out_path = scratch.file("out");
  const std::vector<std::string> real = {ts::kReliabilityCutoff, area.path()};
  const std::vector<std::string> dry = {"-n", ts::kReliabilityCutoff, area.path()};

  // The shortest of three whole runs.
  long length = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(image.restore());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(purge_and_signal(real, out_path, -1, 0, -1).exit_code, 0);
    long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    if (length < 0 || us < length) length = us;
  }
  const ts::AreaSnapshot purged = area.snapshot();

  std::mt19937 rng(20261224u + static_cast<unsigned>(shard));
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  long span = length;
  int interrupted = 0, runs = 0, early = 0;
  for (; interrupted < kInterruptsPerShard && runs < kMostRunsPerShard; ++runs) {
    ASSERT_TRUE(image.restore());
    const long delay = std::uniform_int_distribution<long>(0, span)(rng);
    const int sig = kSignals[std::uniform_int_distribution<int>(0, 2)(rng)];
    const bool twice = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const bool dry_run = std::uniform_int_distribution<int>(0, 4)(rng) == 0;
    SCOPED_TRACE("shard " + std::to_string(shard) + " run " + std::to_string(runs) + ": signal " +
                 std::to_string(sig) + (twice ? " twice" : "") + (dry_run ? ", dry run" : "") + " after " +
                 std::to_string(delay) + " us of " + std::to_string(length));
    Ended e = purge_and_signal(dry_run ? dry : real, out_path, delay, sig, twice ? 200 : -1);
    if (e.exit_code == -sig) {
      // Before the program took the signal over: nothing was touched.
      EXPECT_TRUE(image.changed().empty()) << "killed before the handlers, yet files changed";
      ++early;
      continue;
    }
    ASSERT_TRUE(e.exit_code == 0 || e.exit_code == 9) << "ended with " << e.exit_code << ": " << e.out;
    if (e.exit_code == 9) {
      EXPECT_TRUE(e.out.ends_with("\n  INTERRUPTED.\n")) << e.out;
      ++interrupted;
    } else {
      EXPECT_EQ(e.out.find("INTERRUPTED"), std::string::npos) << e.out;
      span = span * 9 / 10 + 1;  // the run ended before its moment
    }
    EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock) << "a claim or count was left in the lock file";
    if (dry_run) {
      EXPECT_TRUE(image.changed().empty()) << "the dry run changed the area";
      continue;
    }
    ts::CheckRun c = ts::run_check(area.path());
    EXPECT_EQ(c.exit_code, 0) << c.out;
    EXPECT_EQ(ts::kept_items_differ(before, area.snapshot(), kept), "");
    // The next run finishes the work.
    ts::PurgeRun again = ts::run_program(ts::varnolt_program(), real);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock);
    ts::AreaSnapshot after = area.snapshot();
    EXPECT_EQ(ts::kept_items_differ(before, after, kept), "");
    EXPECT_EQ(ts::due_items_left(purged, after), "");
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("interrupt shard %d: %d runs over %ld us, %d interrupted, %d before the handlers\n", shard, runs,
              length, interrupted, early);
  EXPECT_GE(interrupted, kInterruptsPerShard);
}

INSTANTIATE_TEST_SUITE_P(Shards, Interrupt, ::testing::Range(0, kShards),
                         [](const ::testing::TestParamInfo<int>& i) { return "Shard" + std::to_string(i.param); });

// Standard output goes away after three lines, as with "| head -3": the
// run stops after the item in hand, prints nothing more, ends with 9 and
// leaves the lock file as it was; a dry run changes nothing at all.
TEST(Interrupted, OutputThatGoesAwayStopsTheRun) {
  ts::TempDir top;
  ASSERT_EQ(::mkdir(top.file("area").c_str(), 0755), 0);
  ts::PurgeRun built = ts::run_program(ts::mkarea_program(), {"area", "--seed", "3", "--items", "150"}, top.path());
  ASSERT_EQ(built.exit_code, 0) << built.out;
  const std::string area = top.file("area");
  const ts::DirImage image(area);
  const std::string lock = read_file(area + "/TALVERN.LOK");

  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    ASSERT_TRUE(image.restore());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);  // the report is longer than the pipe holds
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      ::dup2(p[1], 1);
      std::string prog = ts::varnolt_program();
      if (dry) {
        ::execl(prog.c_str(), prog.c_str(), "-n", "12/31/99", area.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(prog.c_str(), prog.c_str(), "12/31/99", area.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(p[1]);
    // Read three lines, then go away.
    int lines = 0;
    char c;
    while (lines < 3 && ::read(p[0], &c, 1) == 1) {
      if (c == '\n') ++lines;
    }
    ::close(p[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(read_file(area + "/TALVERN.LOK"), lock);
    if (dry) {
      EXPECT_TRUE(image.changed().empty());
    } else {
      ts::CheckRun c2 = ts::run_check(area);
      EXPECT_EQ(c2.exit_code, 0) << c2.out;
    }
  }

  // The same through the shell, as an administrator types it.
  ASSERT_TRUE(image.restore());
  std::string cmd = "'" + ts::varnolt_program() + "' -n 12/31/99 '" + area + "' | head -3 > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(area + "/TALVERN.LOK"), lock);
  EXPECT_TRUE(image.changed().empty());
}

}  // namespace
