// Purges that run while other programs change the same mail area: two
// purges started together, and a purge while another program inserts and
// changes MAILTOCO records through the lock protocol.  A purge reads the
// walk without the update lock and meets the others' changes half done;
// each run must still end normally (exit code 0, no error line, nothing
// reported as not deleted), the area must be sound afterwards, nothing due
// may be left, and nothing that was not due may be lost.
//
// The pairs are split into shards (separate test cases), so that ctest
// runs them side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"

namespace ts = testing_support;

namespace {

constexpr int kPairsPerShard = ts::for_build(10, 2);
constexpr int kWriterRunsPerShard = ts::for_build(3, 1);
constexpr int kShards = 10;
constexpr int kWriterShards = 2;
constexpr char kLastCutoff[] = "12/31/93";
constexpr char kEverything[] = "12/31/99";  // after every date of the area
constexpr int kMostSeconds = 120;

// Starts a program with its standard output going to a file (and its
// standard input from in_fd, or /dev/null).
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
            int in_fd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) ::_exit(126);
  ::dup2(fd, 1);
  int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// The exit code of a child; -1 when it did not end within kMostSeconds
// (it is then killed) or ended by a signal.
int wait_exit(pid_t pid) {
  for (int waited_ms = 0;; waited_ms += 5) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (waited_ms > kMostSeconds * 1000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    timespec t{0, 5000000};
    ::nanosleep(&t, nullptr);
  }
}

std::string contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The count a dry run at the cut-off prints: the records it would delete
// (its report in *out when asked).
long would_delete(const std::string& dir, const char* cutoff, std::string* out = nullptr) {
  ts::PurgeRun r = ts::run_program(ts::varnolt_program(), {"-n", cutoff, dir});
  if (out != nullptr) *out = r.out;
  const std::string tag = "DRY RUN: ";
  size_t at = r.out.rfind(tag);
  if (r.exit_code != 0 || at == std::string::npos) return -1;
  return std::strtol(r.out.c_str() + at + tag.size(), nullptr, 10);
}

// What a run's report must not hold.
void expect_normal_end(const std::string& out, const char* who) {
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << who << ":\n" << out;
  EXPECT_EQ(out.find("/NOT DELETED"), std::string::npos) << who << ":\n" << out;
}

// A 3000-item sample area, its files kept to be put back before each run,
// and its counts: all records, and those due at the last cut-off.
class BusyArea {
 public:
  explicit BusyArea(int seed) {
    ts::PurgeRun built = ts::run_program(
        ts::mkarea_program(), {dir_.path(), "--seed", std::to_string(seed), "--items", "3000",
                               "--enclosure-files", "200"});
    ok_ = built.exit_code == 0;
    if (!ok_) return;
    image_ = std::make_unique<ts::DirImage>(dir_.path());
    all_ = would_delete(dir_.path(), kEverything);
    due_ = would_delete(dir_.path(), kLastCutoff);
    ok_ = all_ > 0 && due_ > 0 && due_ < all_;
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_.path(); }
  bool restore() const { return image_->restore(); }
  long all() const { return all_; }
  long due() const { return due_; }
  std::string scratch(const std::string& name) const { return out_.file(name); }

  // After the runs: the check passes, nothing due at the last cut-off is
  // left, and exactly the records not due (and `added` new ones) remain.
  void expect_sound(long added, const std::string& reports = "") const {
    ts::CheckRun check = ts::run_check(dir());
    EXPECT_EQ(check.exit_code, 0) << check.out;
    std::string left;
    EXPECT_EQ(would_delete(dir(), kLastCutoff, &left), 0) << "due records left:" << left << reports;
    EXPECT_EQ(would_delete(dir(), kEverything), all_ - due_ + added) << "records not due were lost";
  }

 private:
  ts::TempDir dir_;
  ts::TempDir out_;
  std::unique_ptr<ts::DirImage> image_;
  bool ok_ = false;
  long all_ = 0, due_ = 0;
};

class TwoPurgesAtOnce : public ::testing::TestWithParam<int> {};

TEST_P(TwoPurgesAtOnce, BothEndNormallyAndLeaveTheAreaSound) {
  BusyArea area(3);
  ASSERT_TRUE(area.ok());
  static const char* const kEarlier[] = {"12/31/89", "6/30/91", "12/31/92", "12/31/93"};
  for (int i = 0; i < kPairsPerShard; ++i) {
    const int pair = GetParam() * kPairsPerShard + i;
    SCOPED_TRACE("pair " + std::to_string(pair));
    ASSERT_TRUE(area.restore());
    const char* first = kEarlier[pair % 4];
    std::vector<std::string> a = {first, area.dir()};
    std::vector<std::string> b = {kLastCutoff, area.dir()};
    if (pair % 2 == 1) std::swap(a, b);  // either may start first
    pid_t pa = spawn(ts::varnolt_program(), a, area.scratch("a.out"));
    pid_t pb = spawn(ts::varnolt_program(), b, area.scratch("b.out"));
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    int ra = wait_exit(pa);
    int rb = wait_exit(pb);
    std::string oa = contents(area.scratch("a.out"));
    std::string ob = contents(area.scratch("b.out"));
    EXPECT_EQ(ra, 0) << oa;
    EXPECT_EQ(rb, 0) << ob;
    expect_normal_end(oa, "first purge");
    expect_normal_end(ob, "second purge");
    area.expect_sound(0, "\nthe runs:\n" + oa + ob);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, TwoPurgesAtOnce, ::testing::Range(0, kShards));

class PurgeWithWriter : public ::testing::TestWithParam<int> {};

// The writer inserts items dated after the cut-off (taking the places the
// purge frees) and changes the time of records not due, so their entries
// move in indexes 1 and 2 while the walk passes.
TEST_P(PurgeWithWriter, EndsNormallyAndLosesNothingTheWriterWrote) {
  BusyArea area(4);
  ASSERT_TRUE(area.ok());
  const std::string writer = std::string(VARNOLT_TESTS_BIN_DIR) + "/mailwriter";
  for (int i = 0; i < kWriterRunsPerShard; ++i) {
    const int run = GetParam() * kWriterRunsPerShard + i;
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(area.restore());
    int ctl[2];
    ASSERT_EQ(::pipe2(ctl, O_CLOEXEC), 0);
    const std::string wout = area.scratch("writer.out");
    pid_t w = spawn(writer, {area.dir(), std::to_string(run + 1), kLastCutoff}, wout, ctl[0]);
    ::close(ctl[0]);
    ASSERT_GT(w, 0);
    for (int waited = 0; contents(wout).find("ready") == std::string::npos && waited < 10000; ++waited) {
      timespec t{0, 1000000};
      ::nanosleep(&t, nullptr);
    }
    ts::PurgeRun purge = ts::run_program(ts::varnolt_program(), {kLastCutoff, area.dir()}, "", {}, kMostSeconds);
    ::close(ctl[1]);  // the writer stops at the end of its input
    int wr = wait_exit(w);
    std::string wtext = contents(wout);
    EXPECT_EQ(purge.exit_code, 0) << purge.out;
    expect_normal_end(purge.out, "purge");
    EXPECT_EQ(wr, 0) << wtext;
    long inserted = 0;
    for (size_t at = wtext.find("inserted "); at != std::string::npos; at = wtext.find("inserted ", at + 1)) {
      ++inserted;
    }
    EXPECT_GT(inserted, 0) << "the writer did nothing while the purge ran";
    area.expect_sound(inserted, "\nthe purge:\n" + purge.out);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PurgeWithWriter, ::testing::Range(0, kWriterShards));

// varnolt-check on a busy area: while a purge and a writer change
// MAILTOCO, every check reports the area as it is (sound before, during
// and after), because a fault seen without the locks is confirmed under
// them before it is told; and its short holds stop neither of the others.
TEST(CheckOnABusyArea, ReportsNoFaultWhileAPurgeAndAWriterRun) {
  BusyArea area(6);
  ASSERT_TRUE(area.ok());
  ts::CheckRun before = ts::run_check(area.dir());
  ASSERT_EQ(before.exit_code, 0) << before.out;
  const std::string writer = std::string(VARNOLT_TESTS_BIN_DIR) + "/mailwriter";
  int ctl[2];
  ASSERT_EQ(::pipe2(ctl, O_CLOEXEC), 0);
  const std::string wout = area.scratch("writer.out");
  pid_t w = spawn(writer, {area.dir(), "7", kLastCutoff}, wout, ctl[0]);
  ::close(ctl[0]);
  ASSERT_GT(w, 0);
  for (int waited = 0; contents(wout).find("ready") == std::string::npos && waited < 10000; ++waited) {
    timespec t{0, 1000000};
    ::nanosleep(&t, nullptr);
  }
  const std::string pout = area.scratch("purge.out");
  pid_t p = spawn(ts::varnolt_program(), {kLastCutoff, area.dir()}, pout);
  ASSERT_GT(p, 0);
  int checks = 0;
  int purge_exit = -1;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(p, &status, WNOHANG);
    if (r == p) {
      purge_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    ts::CheckRun c = ts::run_check(area.dir());
    ++checks;
    EXPECT_EQ(c.exit_code, 0) << c.out;
    EXPECT_EQ(c.faults(), std::vector<std::string>{}) << c.out;
    if (checks > 200 || ::testing::Test::HasFailure()) {
      purge_exit = wait_exit(p);
      break;
    }
  }
  // A few more while the writer alone goes on.
  for (int k = 0; k < 3; ++k) {
    ts::CheckRun c = ts::run_check(area.dir());
    EXPECT_EQ(c.exit_code, 0) << c.out;
  }
  ::close(ctl[1]);
  EXPECT_EQ(wait_exit(w), 0) << contents(wout);
  EXPECT_EQ(purge_exit, 0) << contents(pout);
  expect_normal_end(contents(pout), "purge");
  EXPECT_GT(checks, 0);
  ts::CheckRun after = ts::run_check(area.dir());
  EXPECT_EQ(after.exit_code, 0) << after.out;
}

}  // namespace
