// varnolt-trace: where a purge's file-system calls come from.
//
//   varnolt-trace AREA DATE LOG [COUNTERS]
//
// Purges every item of AREA dated on or before DATE in this process, as
// `varnolt-bench purge` does ($VARNOLT_HOLD_MS is the purge's --hold-ms),
// through a host that passes every call on to the POSIX host (a host
// wrapper) and writes one line per file-system call to LOG:
//
//   seq us kind file off n result reqs frames... took
//
// us is the call's start since the purge began, in microseconds; file the
// last component of the file's path; reqs (with COUNTERS, the statistics
// file of varnolt-sharefs) the requests the share received during the call,
// by kind, as "kind=count,..."; frames the return addresses of the call's
// callers, as offsets into the executable ("-" for one outside it); took
// how long the call took, in microseconds ("t=US").
// bench/trace-report turns the log into counts by kind and caller.
//
// Standard output of the purge is swallowed (its lines are counted on the
// last line of the log).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_common.h"
#include "engine/engine.h"
#include "host/host.h"
#include "host/host_wrapper.h"
#include "purge/purge.h"

namespace {

// The request kinds of varnolt-sharefs, in the order of its counters.
const char* const kShareKinds[] = {"getattr", "readdir", "open",  "create", "read",
                                   "write",   "flush",   "release", "fsync", "lock",
                                   "flock",   "unlink",  "truncate", "other"};
constexpr int kShareKindCount = 14;

uintptr_t g_base = 0;  // where the executable is loaded

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TraceHost final : public host::HostWrapper {
 public:
  TraceHost(host::Host& base, FILE* log, const volatile uint64_t* counters)
      : HostWrapper(base), base_(base), log_(log), counters_(counters), t0_(now_us()) {}

  uint64_t lines = 0;

  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    int r = traced("open", last_component(p), a == host::Access::kReadOnly ? 0 : 1, 0,
                   [&] { return base_.open(p, a, info); });
    if (r >= 0) names_[r] = last_component(p);
    return r;
  }
  int create(const std::string& p) override {
    int r = traced("create", last_component(p), 0, 0, [&] { return base_.create(p); });
    if (r >= 0) names_[r] = last_component(p);
    return r;
  }
  int close(int fd) override {
    int r = traced("close", name(fd), 0, 0, [&] { return base_.close(fd); });
    names_.erase(fd);
    return r;
  }
  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    return traced("read", name(fd), off, static_cast<int64_t>(n), [&] { return base_.read_at(fd, buf, n, off); });
  }
  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    return traced("write", name(fd), off, static_cast<int64_t>(n), [&] { return base_.write_at(fd, buf, n, off); });
  }
  int64_t size(int fd) override { return traced("size", name(fd), 0, 0, [&] { return base_.size(fd); }); }
  int dup_close(int fd) override { return traced("dup_close", name(fd), 0, 0, [&] { return base_.dup_close(fd); }); }
  int sync(int fd) override { return traced("sync", name(fd), 0, 0, [&] { return base_.sync(fd); }); }
  int remove(const std::string& p) override {
    return traced("remove", last_component(p), 0, 0, [&] { return base_.remove(p); });
  }
  bool exists(const std::string& p) override {
    return traced("exists", last_component(p), 0, 0, [&] { return base_.exists(p) ? 1 : 0; }) != 0;
  }
  int identity(int fd, host::FileId* id) override {
    return traced("identity", name(fd), 0, 0, [&] { return base_.identity(fd, id); });
  }
  int rename(const std::string& from, const std::string& to) override {
    return traced("rename", last_component(to), 0, 0, [&] { return base_.rename(from, to); });
  }
  int list_dir(const std::string& d, std::vector<std::string>* names) override {
    return traced("list_dir", last_component(d), 0, 0, [&] { return base_.list_dir(d, names); });
  }
  int lock_region(int fd, int64_t off, int64_t n) override {
    return traced("lock", name(fd), off, n, [&] { return base_.lock_region(fd, off, n); });
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    return traced("unlock", name(fd), off, n, [&] { return base_.unlock_region(fd, off, n); });
  }
  int test_region(int fd, int64_t off, int64_t n) override {
    return traced("test", name(fd), off, n, [&] { return base_.test_region(fd, off, n); });
  }
  int lock_region_shared(int fd, int64_t off, int64_t n) override {
    return traced("lock_shared", name(fd), off, n, [&] { return base_.lock_region_shared(fd, off, n); });
  }
  int stamp(int fd, FileStamp* out) override { return traced("stamp", name(fd), 0, 0, [&] { return base_.stamp(fd, out); }); }
  int take_owner(int fd, const std::string& model) override {
    return traced("take_owner", name(fd), 0, 0, [&] { return base_.take_owner(fd, model); });
  }
  void pause_ms(int ms) override {
    traced("pause", "-", ms, 0, [&] {
      base_.pause_ms(ms);
      return 0;
    });
  }
  long write_stdout(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    for (size_t i = 0; i < n; ++i) lines += p[i] == '\n' ? 1 : 0;
    return static_cast<long>(n);
  }
  bool stderr_is_terminal() override { return false; }
  bool stdout_is_terminal() override { return false; }

 private:
  struct Call {
    int64_t start;
    uint64_t before[kShareKindCount];
  };

  static std::string last_component(const std::string& p) {
    size_t s = p.find_last_of("/\\");
    return s == std::string::npos ? p : p.substr(s + 1);
  }
  std::string name(int fd) const {
    auto it = names_.find(fd);
    return it == names_.end() ? "?" : it->second;
  }
  // Makes the call (call() gives its result) between begin and end.
  template <typename F>
  [[gnu::always_inline]] std::invoke_result_t<F> traced(const char* kind, const std::string& file, int64_t off, int64_t n, F call) {
    Call c = begin();
    auto r = call();
    end(c, kind, file, off, n, static_cast<int64_t>(r));
    return r;
  }
  Call begin() {
    Call c;
    c.start = now_us();
    for (int k = 0; k < kShareKindCount; ++k) c.before[k] = counters_ != nullptr ? counters_[k] : 0;
    return c;
  }
  void end(const Call& c, const char* kind, const std::string& file, int64_t off, int64_t n, int64_t result) {
    const int64_t took = now_us() - c.start;
    std::string reqs;
    for (int k = 0; k < kShareKindCount && counters_ != nullptr; ++k) {
      uint64_t d = counters_[k] - c.before[k];
      if (d == 0) continue;
      if (!reqs.empty()) reqs += ",";
      reqs += std::string(kShareKinds[k]) + "=" + std::to_string(d);
    }
    if (reqs.empty()) reqs = "-";
    void* frames[24];
    int depth = backtrace(frames, 24);
    std::fprintf(log_, "%llu %lld %s %s %lld %lld %lld %s", static_cast<unsigned long long>(++seq_),
                 static_cast<long long>(c.start - t0_), kind, file.c_str(), static_cast<long long>(off),
                 static_cast<long long>(n), static_cast<long long>(result), reqs.c_str());
    // Frame 0 is end() itself, 1 the override: the callers start at 2.
    for (int i = 2; i < depth; ++i) {
      Dl_info info;
      if (dladdr(frames[i], &info) != 0 && reinterpret_cast<uintptr_t>(info.dli_fbase) == g_base) {
        // The return address, less one: inside the calling instruction.
        std::fprintf(log_, " %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i]) - g_base - 1));
      } else {
        std::fprintf(log_, " -");
      }
    }
    std::fprintf(log_, " t=%lld\n", static_cast<long long>(took));
  }

  host::Host& base_;
  FILE* log_;
  const volatile uint64_t* counters_;
  int64_t t0_;
  uint64_t seq_ = 0;
  std::map<int, std::string> names_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: varnolt-trace AREA DATE LOG [COUNTERS]\n");
    return 2;
  }
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&main), &self) == 0) return 2;
  g_base = reinterpret_cast<uintptr_t>(self.dli_fbase);
  FILE* log = std::fopen(argv[3], "w");
  if (log == nullptr) {
    std::perror(argv[3]);
    return 2;
  }
  const volatile uint64_t* counters = nullptr;
  if (argc == 5) {
    int fd = ::open(argv[4], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[4]);
      return 2;
    }
    size_t bytes = 2 * kShareKindCount * sizeof(uint64_t);
    void* m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) {
      std::perror("mmap");
      return 2;
    }
    counters = static_cast<const volatile uint64_t*>(m);
  }
  TraceHost trace(host::posix_host(), log, counters);
  bench::purge_args args(argv[2], argv[1]);
  host::Host* before = host::set_host(&trace);
  db_group_commit(true);
  int rc = purge_main(args.argc(), args.argv());
  db_group_commit(false);
  host::set_host(before);
  std::fprintf(log, "# rc=%d lines=%llu\n", rc, static_cast<unsigned long long>(trace.lines));
  std::fclose(log);
  return rc;
}
