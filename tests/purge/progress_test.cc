// The progress line of a long run: only on a terminal, only after its
// delay, rewritten in place at most every quarter second, erased before the
// report writes and at the end, never in the report, and never written
// while the purge holds a lock.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "purge/progress.h"
#include "purge/purge.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"

namespace ts = testing_support;

namespace {

// A host whose standard error is a terminal or not, as the test says, whose
// clock moves on by step_ms at each reading, and which keeps both output
// streams.  It also follows the region locks the program holds and counts
// the writes to standard error made while one is held.
class TerminalHost final : public host::HostWrapper {
 public:
  TerminalHost(bool terminal, int64_t step_ms, bool report_on_terminal = true)
      : HostWrapper(host::native_host()), terminal_(terminal), report_on_terminal_(report_on_terminal), step_ms_(step_ms) {
    prev_ = host::set_host(this);
  }
  ~TerminalHost() override { host::set_host(prev_ == &host::posix_host() ? nullptr : prev_); }

  bool stderr_is_terminal() override { return terminal_; }
  bool stdout_is_terminal() override { return report_on_terminal_; }
  int64_t monotonic_ms() override {
    now_ms_ += step_ms_;
    return now_ms_;
  }
  long write_stdout(const void* b, size_t n) override {
    out_.append(static_cast<const char*>(b), n);
    return static_cast<long>(n);
  }
  long write_stderr(const void* b, size_t n) override {
    err_.append(static_cast<const char*>(b), n);
    // Any write: a progress line, its erasure before a report line, a
    // warning.
    if (!held_.empty()) ++written_while_locked_;
    return static_cast<long>(n);
  }
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    int fd = HostWrapper::open(p, a, info);
    if (fd >= 0 && host::upper_ascii(p).ends_with("TALVERN.LOK")) lock_files_.insert(fd);
    return fd;
  }
  // The locks that other programs wait for are those of the lock file (the
  // run's own slot in its removal notes is no such lock).
  int lock_region(int fd, int64_t off, int64_t n) override {
    int r = HostWrapper::lock_region(fd, off, n);
    if (r == host::kLockOk && lock_files_.count(fd) != 0) {
      for (int64_t b = off; b < off + n; ++b) held_.insert({fd, b});
    }
    return r;
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    // A release may cover several regions taken one by one.
    for (int64_t b = off; b < off + n; ++b) held_.erase({fd, b});
    return HostWrapper::unlock_region(fd, off, n);
  }
  int close(int fd) override {
    for (auto it = held_.begin(); it != held_.end();) it = it->first == fd ? held_.erase(it) : ++it;
    lock_files_.erase(fd);
    return HostWrapper::close(fd);
  }

  void set_step(int64_t ms) { step_ms_ = ms; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int written_while_locked() const { return written_while_locked_; }

 private:
  host::Host* prev_ = nullptr;
  bool terminal_;
  bool report_on_terminal_;
  int64_t step_ms_;
  int64_t now_ms_ = 1000000;
  std::string out_;
  std::string err_;
  std::set<int> lock_files_;                // handles of TALVERN.LOK
  std::set<std::pair<int, int64_t>> held_;  // the bytes locked there, by handle
  int written_while_locked_ = 0;
};

// The progress lines written to standard error (each begins with "\r").
std::vector<std::string> progress_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = err.find('\r', at)) != std::string::npos) {
    size_t end = err.find("\033[K", at);
    if (end == std::string::npos) break;
    std::string line = err.substr(at + 1, end - at - 1);
    if (!line.empty()) lines.push_back(line);
    at = end;
  }
  return lines;
}

TEST(Progress, OnlyOnATerminalAfterTheDelayAndAtMostEveryQuarterSecond) {
  struct Case {
    bool terminal;
    int64_t step_ms;  // the clock's move at each reading
    int shown;        // lines shown of 20 offered, one reading each
  };
  // The first offer reads the clock once at the start; each offer reads it
  // once to see whether a line is due and, when it shows one, twice more.
  const Case cases[] = {
      {false, 1000, 0},  // not a terminal: never, however long the run
      {true, 10, 0},     // the run stays under its 2 s
      {true, 200, 6},    // due from 2 s on, then every other offer (250 ms)
      {true, 1000, 19},  // every offer past the delay
  };
  for (const Case& c : cases) {
    TerminalHost os(c.terminal, c.step_ms);
    progress_meter p;
    start_progress(&p, "tool");
    for (int i = 0; i < 20; ++i) {
      if (progress_due(&p)) show_progress(&p, "step " + std::to_string(i));
    }
    std::vector<std::string> lines = progress_lines(os.err());
    EXPECT_EQ(static_cast<int>(lines.size()), c.shown) << c.terminal << " " << c.step_ms << ": " << os.err();
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("tool: step ", 0), 0u) << l;
    EXPECT_EQ(os.out(), "");
    end_progress(&p);
    if (c.shown > 0) {
      EXPECT_TRUE(os.err().ends_with("\r\033[K")) << "the line is erased at the end";
    } else {
      EXPECT_EQ(os.err(), "");
    }
  }
}

TEST(Progress, TheLineIsErasedBeforeTheReportAndRateIsPerSecond) {
  TerminalHost os(true, 1000);
  progress_meter p;
  start_progress(&p, "varnolt", 0);
  show_progress(&p, "12 records walked");
  print_text("a report line\n");
  // The line was erased before the report wrote; the report is unchanged.
  EXPECT_EQ(os.err(), "\rvarnolt: 12 records walked\033[K\r\033[K");
  EXPECT_EQ(os.out(), "a report line\n");
  print_text("another\n");  // nothing more to erase
  EXPECT_EQ(os.err(), "\rvarnolt: 12 records walked\033[K\r\033[K");
  // 5000 records over the clock's readings since the start.
  os.set_step(0);
  progress_meter q;
  start_progress(&q, "x", 0);
  os.set_step(2000);
  EXPECT_EQ(progress_rate(&q, 5000, "records"), "2500 records/s");
  os.set_step(0);
  progress_meter r;
  start_progress(&r, "x", 0);
  EXPECT_EQ(progress_rate(&r, 7, "records"), "7 records/s");  // no time passed: the count itself
  end_progress(&p);
  end_progress(&q);
  end_progress(&r);
}

// A report that goes to a file leaves the line on the terminal in place;
// the end of the run erases it.
TEST(Progress, AReportElsewhereLeavesTheLine) {
  TerminalHost os(true, 1000, false);
  progress_meter p;
  start_progress(&p, "varnolt", 0);
  show_progress(&p, "12 records walked");
  print_text("a report line\n");
  EXPECT_EQ(os.err(), "\rvarnolt: 12 records walked\033[K");
  print_warning("varnolt: a warning\n");  // a warning starts on a clean line
  EXPECT_EQ(os.err(), "\rvarnolt: 12 records walked\033[K\r\033[Kvarnolt: a warning\n");
  end_progress(&p);
  EXPECT_EQ(os.out(), "a report line\n");
}

TEST(Progress, NothingWhileTheUpdateHoldIsOn) {
  TerminalHost os(true, 1000);
  purge_progress p;
  start_purge_progress(&p);
  for (int i = 0; i < 5; ++i) note_purge_progress(&p, 0, false, true);
  EXPECT_EQ(os.err(), "");
  note_purge_progress(&p, 2, false, false);  // still under 2 s
  EXPECT_EQ(os.err(), "");
  note_purge_progress(&p, 2, false, false);
  ASSERT_EQ(progress_lines(os.err()).size(), 1u);
  EXPECT_TRUE(std::regex_match(progress_lines(os.err())[0],
                               std::regex("varnolt: 7 records walked, 2 removed, [0-9]+ records/s")))
      << os.err();
  note_purge_progress(&p, 2, true, false);
  EXPECT_TRUE(std::regex_match(progress_lines(os.err()).back(),
                               std::regex("varnolt: 8 records walked, 2 due, [0-9]+ records/s")))
      << os.err();
  end_progress(&p.meter);
}

// A whole purge whose clock runs fast: on a terminal it shows its progress
// on standard error, every line written while it holds no region lock,
// and its report is byte for byte that of the same purge without a
// terminal; without a terminal standard error gets no progress at all.
TEST(Progress, APurgeOnATerminalShowsItsProgressOutsideItsLocksAndNotInTheReport) {
  std::string report[2];
  for (bool terminal : {false, true}) {
    for (bool dry : {true, false}) {
     for (const char* hold : {"0", "1000"}) {  // one removal at a time, or holds across them
      SCOPED_TRACE(std::string(terminal ? "terminal" : "no terminal") + (dry ? ", dry run" : "") + ", hold " + hold);
      ts::MailArea area(ts::reliability_items(40));
      ASSERT_TRUE(area.ok());
      std::vector<std::string> args = {"varnolt", "--hold-ms", hold, ts::kReliabilityCutoff, area.path()};
      if (dry) args.insert(args.begin() + 1, "-n");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      TerminalHost os(terminal, 700);
      int rc = purge_main(static_cast<int>(args.size()), argv.data());
      EXPECT_EQ(rc, 0) << os.out() << os.err();
      std::vector<std::string> lines = progress_lines(os.err());
      // The report without the area's own path.
      const std::string shown = std::regex_replace(os.out(), std::regex("from [^\n]*MAILTOCO:"), "from AREA");
      if (!terminal) {
        EXPECT_EQ(os.err().find('\r'), std::string::npos) << os.err();
        report[dry ? 0 : 1] = shown;
        continue;
      }
      EXPECT_EQ(shown, report[dry ? 0 : 1]) << "the progress changed the report";
      ASSERT_GT(lines.size(), 3u) << os.err();
      for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, std::regex(std::string("varnolt: [0-9]+ records walked, [0-9]+ ") +
                                                   (dry ? "due" : "removed") + ", [0-9]+ records/s")))
            << l;
      }
      EXPECT_EQ(os.written_while_locked(), 0) << os.err();
      EXPECT_TRUE(os.err().ends_with("\r\033[K")) << "the last line is erased";
      EXPECT_EQ(os.out().find('\r'), std::string::npos);
     }
    }
  }
}

}  // namespace
