// A host for the benchmark: passes every operation to another host, counts
// the file-system calls by kind together with the time they took, and
// swallows standard output (counting the report lines it would have shown),
// so that a purge can run in-process at full speed and be measured.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "host/host_wrapper.h"

namespace bench {

// Kinds of call, finer than host::OpKind: the "other" calls are told apart.
enum class Call : int {
  kOpen = 0,
  kClose,
  kRead,
  kWrite,
  kSize,
  kLock,
  kUnlock,
  kCreate,
  kRemove,
  kExists,
  kIdentity,
  kDupClose,
  kCount
};
constexpr int kCalls = static_cast<int>(Call::kCount);
const char* call_name(Call c);

class CountingHost final : public host::HostWrapper {
 public:
  explicit CountingHost(host::Host& base) : HostWrapper(base) {}

  uint64_t count(Call c) const { return counts_[static_cast<int>(c)]; }
  uint64_t nanos(Call c) const { return nanos_[static_cast<int>(c)]; }
  uint64_t total() const;
  void reset();

  // Report lines seen on standard output: item lines (" To:" in them),
  // those ending in "/LOCKED" or "/NOT DELETED", and all lines.
  uint64_t item_lines() const { return item_lines_; }
  uint64_t locked_lines() const { return locked_lines_; }
  uint64_t failed_lines() const { return failed_lines_; }
  uint64_t lines() const { return lines_; }

  int open(const std::string& p, host::Access a, host::OpenInfo* info) override;
  int create(const std::string& p) override;
  int close(int fd) override;
  long read_at(int fd, void* buf, size_t n, int64_t off) override;
  long write_at(int fd, const void* buf, size_t n, int64_t off) override;
  int64_t size(int fd) override;
  int dup_close(int fd) override;
  int sync(int fd) override;
  int remove(const std::string& p) override;
  bool exists(const std::string& p) override;
  int identity(int fd, host::FileId* id) override;
  int lock_region(int fd, int64_t off, int64_t n) override;
  int unlock_region(int fd, int64_t off, int64_t n) override;
  long write_stdout(const void* buf, size_t n) override;
  // Every other call (renames and listings, which a purge does not make,
  // the marks of table opens, lock queries, the clocks) is passed on
  // uncounted.

 private:
  void add(Call c, uint64_t start_ns);
  void end_line();

  std::array<uint64_t, kCalls> counts_{};
  std::array<uint64_t, kCalls> nanos_{};
  std::string line_;
  uint64_t item_lines_ = 0;
  uint64_t locked_lines_ = 0;
  uint64_t failed_lines_ = 0;
  uint64_t lines_ = 0;
};

// Monotonic clock in nanoseconds.
uint64_t now_ns();

}  // namespace bench
