// Test support for the shared lock file: writing a "TALVERN.LOK" with given
// tables, reading its fields back, and another process that holds or probes
// byte-region locks on a file (the lockholder helper program), standing in
// for a program on another workstation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/engine_fixture.h"

namespace testing_support {

// A host with a clock of the test's own, on which another program holds
// one byte of the lock file for a while.  Time passes in the pauses and,
// by request_us, in each request for the byte at held_at; that byte is
// refused (locked or tested) until held_until_us (-1: for good).
// Everything else goes to the base host.
class HeldByteClock final : public host::HostWrapper {
 public:
  explicit HeldByteClock(host::Host& base = host::posix_host()) : HostWrapper(base) {}
  int64_t monotonic_us() override { return now_us; }
  int64_t monotonic_ms() override { return now_us / 1000; }
  void pause_us(int us) override { now_us += clock_moves ? us : 0; }
  void pause_ms(int ms) override { now_us += clock_moves ? 1000 * ms : 0; }
  int lock_region(int fd, int64_t off, int64_t n) override {
    return held(off) ? host::kLockViolation : HostWrapper::lock_region(fd, off, n);
  }
  int test_region(int fd, int64_t off, int64_t n) override {
    return held(off) ? host::kLockViolation : HostWrapper::test_region(fd, off, n);
  }

  uint32_t held_at = 0;
  int64_t held_until_us = -1;
  int64_t request_us = 0;
  bool clock_moves = true;
  // What happened: the requests for the byte, the time of the first
  // refusal (-1 none) and of the latest, and the clock.
  int attempts = 0;
  int64_t first_refusal_us = -1;
  int64_t last_refusal_us = -1;
  int64_t now_us = 0;

 private:
  bool held(int64_t off) {
    if (off != held_at) return false;
    ++attempts;
    now_us += request_us;
    bool refused = held_until_us < 0 || now_us < held_until_us;
    if (refused && first_refusal_us < 0) first_refusal_us = now_us;
    if (refused) last_refusal_us = now_us;
    return refused;
  }
};

// One table entry of a lock file.  The name is copied as it is into the
// 13-byte cell (a 13-character name fills the cell and has no NUL).
struct LockEntrySpec {
  std::string name;
  uint8_t open_count = 0;
  uint16_t counter = 0;
};

// Field offsets of slot i in a lock file.
constexpr uint32_t lock_open_count_at(int i) { return 18u * static_cast<uint32_t>(i) + 17u; }
constexpr uint32_t lock_exclusive_at(int i) { return 18u * static_cast<uint32_t>(i) + 18u; }
constexpr uint32_t lock_update_at(int i) { return 18u * static_cast<uint32_t>(i) + 19u; }
constexpr uint32_t lock_counter_at(int i) { return 18u * static_cast<uint32_t>(i) + 20u; }

// The bytes of a lock file: header (entry count = entries.size(), the given
// attach count) and one 18-byte entry per table, in order.
std::vector<uint8_t> lock_file_bytes(const std::vector<LockEntrySpec>& entries,
                                     int16_t attach_count = 0);
// Writes dir + "/TALVERN.LOK" (dir a host path without a trailing "/").
bool write_lock_file(const std::string& dir, const std::vector<LockEntrySpec>& entries,
                     int16_t attach_count = 0);
// Entries named T0, T1, ... for n tables.
std::vector<LockEntrySpec> numbered_entries(int n);

// Fields read back from a lock file (host path); -1 when the file is too
// short to hold them.
int lock_file_attach_count(const std::string& path);
int lock_file_open_count(const std::string& path, int slot);
int lock_file_counter(const std::string& path, int slot);

struct LockRegion {
  uint32_t offset = 0;
  uint32_t length = 1;
};

// The lockholder helper as a child process holding regions of a file.
//   LockHolder holder;
//   ASSERT_TRUE(holder.start(path, {{216, 1}})) << holder.reply();
//   ... the regions are held by another process ...
//   holder.stop();   // or let the destructor release them
class LockHolder {
 public:
  LockHolder() = default;
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Starts the helper on path (host or DOS path) and waits (at most a few
  // seconds) for its first line; true when it reported that every region
  // is held.  With hold_ms >= 0 the helper releases them by itself after
  // that many milliseconds.
  bool start(const std::string& path, const std::vector<LockRegion>& regions,
             int hold_ms = -1);
  // The first line the helper printed, without its newline ("locked",
  // "refused 33 216:1", "error open", ...); empty if it printed none.
  const std::string& reply() const { return reply_; }
  // Closes the helper's input so that it releases its regions, and waits
  // for it to end.  Its exit status (0 after a release), or -1 when it was
  // not running or did not end normally.
  int stop();
  // Waits for a helper started with hold_ms to end by itself; as stop().
  int wait();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string reply_;
};

// Asks another process which of the regions of a file are free: the lock
// result of each region in order (0 free, 33 held through another open
// file).  Empty when the helper could not run.
std::vector<int> probe_regions(const std::string& path, const std::vector<LockRegion>& regions);

}  // namespace testing_support
