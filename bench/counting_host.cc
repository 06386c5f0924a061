/*
 * Measures a run at the host layer: each timed override notes the clock, calls the target host and
 * hands its result back, while add books one call and the elapsed time under its kind. Standard
 * output is not forwarded; write_stdout cuts it into lines and end_line classifies them. Counters
 * accumulate until reset, which therefore belongs before the part to be measured.
 */
#include "bench/counting_host.h"

#include <chrono>

namespace bench {

const char* call_name(Call c) {
  // Kept in the order of Call's enumerators, because the value is the index; kCount itself falls
  // outside and gives "?".
  static const char* const kNames[kCalls] = {"open",   "close",  "read",   "write",
                                             "size",   "lock",   "unlock", "create",
                                             "remove", "exists", "identity", "dup_close"};
  int i = static_cast<int>(c);
  return i >= 0 && i < kCalls ? kNames[i] : "?";
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t CountingHost::total() const {
  uint64_t t = 0;
  for (uint64_t c : counts_) t += c;
  return t;
}

// Also drops an unfinished output line, so that it is not joined to the first line of the next
// run.
void CountingHost::reset() {
  counts_.fill(0);
  nanos_.fill(0);
  line_.clear();
  item_lines_ = locked_lines_ = failed_lines_ = lines_ = 0;
}

// Runs after the target call has returned, so failed calls are counted and timed like successful
// ones.
void CountingHost::add(Call c, uint64_t start_ns) {
  int i = static_cast<int>(c);
  ++counts_[i];
  nanos_[i] += now_ns() - start_ns;
}

int CountingHost::open(const std::string& p, host::Access a, host::OpenInfo* info) {
  uint64_t t = now_ns();
  int r = target().open(p, a, info);
  add(Call::kOpen, t);
  return r;
}

int CountingHost::create(const std::string& p) {
  uint64_t t = now_ns();
  int r = target().create(p);
  add(Call::kCreate, t);
  return r;
}

int CountingHost::close(int fd) {
  uint64_t t = now_ns();
  int r = target().close(fd);
  add(Call::kClose, t);
  return r;
}

long CountingHost::read_at(int fd, void* buf, size_t n, int64_t off) {
  uint64_t t = now_ns();
  long r = target().read_at(fd, buf, n, off);
  add(Call::kRead, t);
  return r;
}

long CountingHost::write_at(int fd, const void* buf, size_t n, int64_t off) {
  uint64_t t = now_ns();
  long r = target().write_at(fd, buf, n, off);
  add(Call::kWrite, t);
  return r;
}

int64_t CountingHost::size(int fd) {
  uint64_t t = now_ns();
  int64_t r = target().size(fd);
  add(Call::kSize, t);
  return r;
}

int CountingHost::dup_close(int fd) {
  uint64_t t = now_ns();
  int r = target().dup_close(fd);
  add(Call::kDupClose, t);
  return r;
}

int CountingHost::sync(int fd) {
  uint64_t t = now_ns();
  int r = target().sync(fd);
  // Booked in the same slot as dup_close, so that kind's count and time cover both calls.
  add(Call::kDupClose, t);
  return r;
}

int CountingHost::remove(const std::string& p) {
  uint64_t t = now_ns();
  int r = target().remove(p);
  add(Call::kRemove, t);
  return r;
}

bool CountingHost::exists(const std::string& p) {
  uint64_t t = now_ns();
  bool r = target().exists(p);
  add(Call::kExists, t);
  return r;
}

int CountingHost::identity(int fd, host::FileId* id) {
  uint64_t t = now_ns();
  int r = target().identity(fd, id);
  add(Call::kIdentity, t);
  return r;
}

int CountingHost::lock_region(int fd, int64_t off, int64_t n) {
  uint64_t t = now_ns();
  int r = target().lock_region(fd, off, n);
  add(Call::kLock, t);
  return r;
}

int CountingHost::unlock_region(int fd, int64_t off, int64_t n) {
  uint64_t t = now_ns();
  int r = target().unlock_region(fd, off, n);
  add(Call::kUnlock, t);
  return r;
}

void CountingHost::end_line() {
  ++lines_;
  // "A To:B/LOCKED" raises lines_, item_lines_ and locked_lines_; "B/LOCKED" raises lines_ alone.
  if (line_.find(" To:") != std::string::npos) {
    ++item_lines_;
    auto ends = [&](const char* s) {
      std::string e(s);
      // The size is tested first because the subtraction would wrap around for a line shorter than
      // the suffix.
      return line_.size() >= e.size() && line_.compare(line_.size() - e.size(), e.size(), e) == 0;
    };
    if (ends("/LOCKED")) ++locked_lines_;
    if (ends("/NOT DELETED")) ++failed_lines_;
  }
  line_.clear();
}

// Text may arrive in pieces: "ab\ncd" ends one line and keeps "cd" until a later newline, so a
// last line without one is not counted. Returning n tells the caller that everything was written.
long CountingHost::write_stdout(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      end_line();
    } else {
      line_.push_back(p[i]);
    }
  }
  return static_cast<long>(n);
}

}  // namespace bench
