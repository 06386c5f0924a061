/*
 * Builds lock file images and runs the lockholder helper, so that a test meets byte-region locks
 * taken by a different process. The writers and readers share one layout: a 4-byte header, then 18
 * bytes per table. LockHolder::start passes the regions as arguments and reads one reply line from
 * the helper's output pipe; the helper then holds on until stop closes its input pipe or its hold
 * time ends. A probe is a short run of the same helper, its reply line parsed into result codes.
 * Both rest on platform-specific functions that spawn, read, close and reap.
 */
#include "tests/support/lockfile_fixture.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/winproc.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "access/access.h"
#include "engine/codec.h"
#include "tests/support/dict_writer.h"

#ifndef _WIN32
extern char** environ;
#endif

#ifndef VARNOLT_TESTS_BIN_DIR
#error "VARNOLT_TESTS_BIN_DIR must name the directory of the test helper programs"
#endif

namespace testing_support {

// Entry i starts at 4 + 18 * i, so entry 1 is at 22 with its open count at 35 and its counter at
// 38, the same places that lock_open_count_at(1) and lock_counter_at(1) give. Bytes not written
// here stay zero.
std::vector<uint8_t> lock_file_bytes(const std::vector<LockEntrySpec>& entries,
                                     int16_t attach_count) {
  std::vector<uint8_t> v(4 + 18 * entries.size(), 0);
  put16(&v[0], static_cast<int32_t>(entries.size()));
  put16(&v[2], attach_count);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &v[4 + 18 * i];
    // A name longer than 13 bytes is cut, so it can't run into the open count; a shorter one is
    // followed by the zeros already there.
    std::memcpy(e, entries[i].name.data(), std::min<size_t>(entries[i].name.size(), 13));
    e[13] = entries[i].open_count;
    put16(e + 16, entries[i].counter);
  }
  return v;
}

bool write_lock_file(const std::string& dir, const std::vector<LockEntrySpec>& entries,
                     int16_t attach_count) {
  return write_file(dir + "/TALVERN.LOK", lock_file_bytes(entries, attach_count));
}

std::vector<LockEntrySpec> numbered_entries(int n) {
  std::vector<LockEntrySpec> v;
  for (int i = 0; i < n; ++i) v.push_back({"T" + std::to_string(i), 0, 0});
  return v;
}

int lock_file_attach_count(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return b.size() >= 4 ? get16(&b[2]) : -1;
}

int lock_file_open_count(const std::string& path, int slot) {
  std::vector<uint8_t> b = read_file(path);
  uint32_t at = lock_open_count_at(slot);
  return b.size() > at ? b[at] : -1;
}

int lock_file_counter(const std::string& path, int slot) {
  std::vector<uint8_t> b = read_file(path);
  uint32_t at = lock_counter_at(slot);
  return b.size() >= at + 2 ? get_u16(&b[at]) : -1;
}

namespace {

std::string helper_path() { return std::string(VARNOLT_TESTS_BIN_DIR) + "/lockholder"; }

// A region {216, 1} becomes the argument 216:1.
std::vector<std::string> region_args(const std::vector<LockRegion>& regions) {
  std::vector<std::string> v;
  for (const LockRegion& r : regions) {
    v.push_back(std::to_string(r.offset) + ":" + std::to_string(r.length));
  }
  return v;
}

#ifdef _WIN32
// The Windows forms: the ints are the handles of the child process and of
// its pipes (Windows handles fit in an int).
int as_int(void* h) { return static_cast<int>(HandleToLong(h)); }
void* as_handle(int v) { return LongToHandle(v); }

pid_t spawn_helper(const std::vector<std::string>& args, int* to_child, int* from_child) {
  WinChild c = win_start(helper_path(), args, "", {}, true);
  if (c.process == nullptr) return -1;
  *to_child = as_int(c.to_child);
  *from_child = as_int(c.from_child);
  return as_int(c.process);
}

bool read_line(int fd, std::string* line, int timeout_ms) {
  WinChild c;
  c.from_child = as_handle(fd);
  return win_read_line(c, line, timeout_ms);
}

void close_end(int fd) { ::CloseHandle(as_handle(fd)); }

int reap(pid_t pid) {
  WinChild c;
  c.process = as_handle(pid);
  return win_wait(&c, -1);
}
#else
// Starts the helper with its input and output on pipes.  The child's pid,
// or -1.
pid_t spawn_helper(const std::vector<std::string>& args, int* to_child, int* from_child) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the children. A stray copy of the write end
  // would stop a helper from seeing the end of its input when the parent closes it.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);

  std::string prog = helper_path();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  // posix_spawn takes writable char pointers; argv points into prog and copy, which must both stay
  // unchanged until it returns.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  *to_child = in[1];
  *from_child = out[0];
  return pid;
}

// Reads one line (without its newline) within about timeout_ms.
bool read_line(int fd, std::string* line, int timeout_ms) {
  line->clear();
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The limit covers the whole line, not each byte: with 5000 ms allowed and 1200 spent, the
    // next poll waits at most 3800.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout_ms - spent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    // One byte at a time, so that nothing after the newline is taken from the pipe.
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of input before a newline counts as failure; the part read so far stays in line.
    if (got <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

void close_end(int fd) { ::close(fd); }

int reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A helper killed by a signal has no exit status and gives -1.
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#endif

constexpr int kStartTimeoutMs = 5000;

}  // namespace

LockHolder::~LockHolder() { stop(); }

bool LockHolder::start(const std::string& path, const std::vector<LockRegion>& regions,
                       int hold_ms) {
  // A holder can be started again: the earlier helper is ended first, so that its pid and pipe
  // ends aren't overwritten.
  stop();
  reply_.clear();
  std::vector<std::string> args;
  // A hold time of 0 is passed on too; a negative one leaves the option out.
  if (hold_ms >= 0) {
    args.push_back("-t");
    args.push_back(std::to_string(hold_ms));
  }
  args.push_back(path);
  for (const std::string& a : region_args(regions)) args.push_back(a);
  pid_ = spawn_helper(args, &to_child_, &from_child_);
  if (pid_ < 0) return false;
  if (!read_line(from_child_, &reply_, kStartTimeoutMs) || reply_ != "locked") {
    // Ends the helper after a refusal, an error or a timeout. stop leaves reply_ alone, so the
    // caller can still print the reason.
    stop();
    return false;
  }
  return true;
}

int LockHolder::stop() {
  if (pid_ <= 0) return -1;
  if (to_child_ >= 0) close_end(to_child_);
  to_child_ = -1;
  int status = reap(pid_);
  // With pid_ back at -1, a second stop or the destructor returns at once instead of waiting for a
  // process already reaped.
  pid_ = -1;
  if (from_child_ >= 0) close_end(from_child_);
  from_child_ = -1;
  return status;
}

int LockHolder::wait() {
  if (pid_ <= 0) return -1;
  // Unlike in stop, the input pipe is still open during this wait, so that the helper runs out its
  // hold time instead of being released early.
  int status = reap(pid_);
  pid_ = -1;
  if (to_child_ >= 0) close_end(to_child_);
  if (from_child_ >= 0) close_end(from_child_);
  to_child_ = -1;
  from_child_ = -1;
  return status;
}

namespace {

std::vector<int> probe_regions_once(const std::string& path, const std::vector<LockRegion>& regions) {
  std::vector<std::string> args = {"-p", path};
  for (const std::string& a : region_args(regions)) args.push_back(a);
  int to = -1;
  int from = -1;
  pid_t pid = spawn_helper(args, &to, &from);
  if (pid < 0) return {};
  std::string line;
  bool ok = read_line(from, &line, kStartTimeoutMs);
  close_end(to);
  close_end(from);
  // reap stands first in the test so that the helper is collected even when no line was read.
  if (reap(pid) != 0 || !ok) return {};
  std::vector<int> codes;
  const char* prefix = "probed";
  if (line.compare(0, std::strlen(prefix), prefix) != 0) return {};
  const char* p = line.c_str() + std::strlen(prefix);
  // "probed 0 33" gives {0, 33}: each space must be followed by a number, or the whole answer is
  // dropped.
  while (*p == ' ') {
    char* e = nullptr;
    long v = std::strtol(p + 1, &e, 10);
    if (e == p + 1) return {};
    codes.push_back(static_cast<int>(v));
    p = e;
  }
  // Codes are matched to regions by position, so an answer with a different count is no use.
  if (codes.size() != regions.size()) return {};
  return codes;
}

}  // namespace

std::vector<int> probe_regions(const std::string& path, const std::vector<LockRegion>& regions) {
  // The probe only looks, so a probe process that could not be started or
  // did not answer (a loaded machine, a slow start under wine) is asked
  // again; what an answer says is never retried.
  std::vector<int> codes;
  // Each try may wait 5000 ms for its line, so three silent ones take about 15 seconds.
  for (int attempt = 0; attempt < 3 && codes.empty(); ++attempt) codes = probe_regions_once(path, regions);
  return codes;
}

}  // namespace testing_support
