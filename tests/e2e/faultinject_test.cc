// I/O faults during a purge: the purge of a small area is run once to
// count its file operations, then again for every operation N with the Nth
// operation failing, and (for reads and writes) with the Nth transfer cut
// short.  Each run must end normally with exit code 0 or 9, leave no file
// handle or lock-file claim behind, and leave the area in a state that the
// integrity check either passes or describes; no item that was not due may
// change.  Where the check passes, a second purge without faults must
// finish the work.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "host/fault_host.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace ts = testing_support;

namespace {

// Records the kind of every operation that the fault host counts, in the
// order it counts them (the fault host passes each to this one).
class KindRecorder final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  std::vector<host::OpKind> kinds;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    log(host::OpKind::kOpen);
    return target().open(p, a, info);
  }
  int create(const std::string& p) override { log(host::OpKind::kOther);
    return target().create(p); }
  int close(int fd) override { log(host::OpKind::kClose);
    return target().close(fd); }
  long read_at(int fd, void* b, size_t n, int64_t off) override {
    log(host::OpKind::kRead);
    return target().read_at(fd, b, n, off);
  }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    log(host::OpKind::kWrite);
    return target().write_at(fd, b, n, off);
  }
  int64_t size(int fd) override { log(host::OpKind::kSize);
    return target().size(fd); }
  int dup_close(int fd) override { log(host::OpKind::kOther);
    return target().dup_close(fd); }
  int remove(const std::string& p) override { log(host::OpKind::kOther);
    return target().remove(p); }
  bool exists(const std::string& p) override { log(host::OpKind::kOther);
    return target().exists(p); }
  int identity(int fd, host::FileId* id) override { log(host::OpKind::kOther);
    return target().identity(fd, id); }
  int lock_region(int fd, int64_t off, int64_t n) override {
    log(host::OpKind::kLock);
    return target().lock_region(fd, off, n);
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    log(host::OpKind::kUnlock);
    return target().unlock_region(fd, off, n);
  }

 private:
  void log(host::OpKind k) { kinds.push_back(k); }
};

struct Outcome {
  int exit_code = -1;
  std::string out;
  int live_handles = 0;
  bool cache_empty = true;
};

// One purge in this process through the given host chain.
// The handle count of a run, on a clock that moves one millisecond each
// time it is asked: how long MAILTOCO's update lock is held across
// removals (--hold-ms) then depends on the run's own steps, not on how fast
// the machine is, so that every run makes the same operations in the same
// order until its failure.
class StepClock final : public ts::HandleCounter {
 public:
  using HandleCounter::HandleCounter;
  int64_t monotonic_ms() override { return ticks_++; }
  int64_t monotonic_us() override { return monotonic_ms() * 1000; }

 private:
  int64_t ticks_ = 0;
};

Outcome purge_through(host::Host& h, const std::string& dir) {
  Outcome o;
  StepClock counter(h);
  {
    ts::ScopedHost scope(&counter);
    ts::PurgeRun r = ts::run_purge_here({ts::kReliabilityCutoff, dir});
    o.exit_code = r.exit_code;
    o.out = r.out;
  }
  o.live_handles = counter.live();
  o.cache_empty = lock_file_cache() == nullptr;
  // Whatever a failed run left attached must not spill into the next one.
  access_reset();
  forget_earlier_error();
  return o;
}

const char* kind_name(host::OpKind k) {
  switch (k) {
    case host::OpKind::kOpen: return "open";
    case host::OpKind::kClose: return "close";
    case host::OpKind::kRead: return "read";
    case host::OpKind::kWrite: return "write";
    case host::OpKind::kSize: return "size";
    case host::OpKind::kLock: return "lock";
    case host::OpKind::kUnlock: return "unlock";
    default: return "other";
  }
}

// The part of a fault line after "TABLE: fault: ...: " that says what is
// wrong, with record and block numbers left out, to tally kinds of damage.
std::string fault_kind(const std::string& line) {
  size_t table_end = line.find(':');
  std::string table = line.substr(0, table_end);
  size_t what = line.find(": ", line.find(": fault: ") + 9);
  std::string text = what == std::string::npos ? line : line.substr(what + 2);
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (out.empty() || out.back() != 'N') out += 'N';
    } else {
      out += c;
    }
  }
  return table + ": " + out;
}

// Operations to step through: all of them in a plain build; a spread in a
// sanitizer build, where each run costs several times as much.
constexpr uint64_t kMostSteps = ts::for_build<uint64_t>(5000, 300);

// The last line of a report that is not an item line, without its
// numbers: how a run that failed said so.
std::string last_message(const std::string& out) {
  std::string last;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line.find(" To:") != std::string::npos && line.find("NOT DELETED") == std::string::npos) continue;
    last = line.find(" To:") != std::string::npos ? "(item line)/NOT DELETED" : line;
  }
  return last;
}

// How many runs to step through: every operation when the purge is small,
// else an even spread (always including the first and last operations).
std::vector<uint64_t> steps(uint64_t count, uint64_t most) {
  std::vector<uint64_t> v;
  if (count <= most) {
    for (uint64_t n = 1; n <= count; ++n) v.push_back(n);
    return v;
  }
  for (uint64_t i = 0; i < most; ++i) v.push_back(1 + i * (count - 1) / (most - 1));
  return v;
}

TEST(FaultInjection, EveryFileOperationOfAPurgeFailingOrCutShort) {
  const ts::ReliabilityArea fixture(20);
  ASSERT_EQ(fixture.error(), "");
  const auto& [items, area, before, kept, image] = fixture;

  // The clean run: its operations, their kinds, and what it leaves.
  KindRecorder recorder(host::posix_host());
  host::FaultHost counting(recorder);
  Outcome clean = purge_through(counting, area.path());
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  ASSERT_EQ(clean.live_handles, 0);
  const uint64_t count = counting.ops();
  ASSERT_EQ(recorder.kinds.size(), count);
  ASSERT_GT(count, 100u);
  ts::CheckRun clean_check = ts::run_check(area.path());
  ASSERT_EQ(clean_check.exit_code, 0) << clean_check.out;
  const ts::AreaSnapshot purged = area.snapshot();

  std::map<std::string, int> tally;     // kinds of damage found, for the log
  std::map<std::string, int> messages;  // how failed runs ended
  int runs = 0, damaged = 0, finished = 0;
  for (host::Fault fault : {host::Fault::kError, host::Fault::kShort}) {
    for (uint64_t n : steps(count, kMostSteps)) {
      host::OpKind kind = recorder.kinds[n - 1];
      bool transfer = kind == host::OpKind::kRead || kind == host::OpKind::kWrite;
      if (fault == host::Fault::kShort && !transfer) continue;  // the same as an error
      const char* fname = fault == host::Fault::kError ? "error" : "short";
      SCOPED_TRACE("operation " + std::to_string(n) + " of " + std::to_string(count) + " (" +
                   kind_name(kind) + ") " + fname);
      ASSERT_TRUE(image.restore());
      host::FaultHost fh(host::posix_host());
      fh.fail_nth(n, fault);
      Outcome o = purge_through(fh, area.path());
      ++runs;
      EXPECT_TRUE(fh.fired());
      EXPECT_TRUE(o.exit_code == 0 || o.exit_code == 9) << o.exit_code << "\n" << o.out;
      if (o.exit_code == 9) {
        // A failure is told, not only signalled by the exit code.
        std::string last = last_message(o.out);
        EXPECT_NE(last, "") << o.out;
        ++messages[last];
      }
      EXPECT_EQ(o.live_handles, 0) << "file handles left open";
      EXPECT_TRUE(o.cache_empty) << "a lock-file node left attached";

      ts::CheckRun c = ts::run_check(area.path());
      ASSERT_TRUE(c.exit_code == 0 || c.exit_code == 1) << c.out;
      std::string lost = ts::kept_items_differ(before, area.snapshot(), kept);
      EXPECT_EQ(lost, "") << "items that were not due changed\n" << o.out;
      if (c.exit_code == 1) {
        ++damaged;
        std::vector<std::string> f = c.faults();
        EXPECT_FALSE(f.empty()) << c.out;
        for (const std::string& line : f) ++tally[fault_kind(line)];
        continue;
      }
      // A clean area: running the purge again finishes the work.  (The
      // tables are checked in this process; the snapshot shows that
      // nothing of a due item is left.)
      Outcome again = purge_through(host::posix_host(), area.path());
      EXPECT_EQ(again.exit_code, 0) << again.out;
      EXPECT_EQ(area.verify(), "");
      ts::AreaSnapshot after = area.snapshot();
      EXPECT_EQ(ts::kept_items_differ(before, after, kept), "");
      EXPECT_EQ(ts::due_items_left(purged, after), "");
      ++finished;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("fault injection: %llu operations, %d runs; %d left damage the check named, %d finished by a rerun\n",
              static_cast<unsigned long long>(count), runs, damaged, finished);
  for (const auto& [kind, n] : tally) std::printf("  %4d x %s\n", n, kind.c_str());
  std::printf("runs that ended with exit code 9, by their last message:\n");
  for (const auto& [m, n] : messages) std::printf("  %4d x %s\n", n, m.c_str());
}

}  // namespace
