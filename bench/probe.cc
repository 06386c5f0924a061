// varnolt-probe: another writer, for the share benchmark.  It measures how
// long a program that wants a table's update lock has to wait while a
// purge runs.
//
//   varnolt-probe LOCKFILE TABLE
//
// Opens LOCKFILE (a host or DOS path, through the host layer, as any
// program of the mail area opens it) and finds TABLE's entry in it.  It
// prints "ready" and then, until its standard input ends, repeats: ask for
// the table's update byte until it is granted (a refusal because another
// program holds it is asked again at once), give it back, pause a
// millisecond.  It changes nothing in the file.  At the end it prints
//
//   probe grants=N refusals=R max_wait_us=W mean_wait_us=M
//
// where a wait runs from the first request of a round to the grant.
// Exit code 0, or 2 (usage), 4 (the file cannot be opened or has no such
// table), 5 (a lock request failed otherwise than by a refusal).
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/codec.h"
#include "host/host.h"

namespace {

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void say(const std::string& s) { host::current_host().write_stdout(s.data(), s.size()); }

// Whether standard input has ended (or said anything), waiting at most ms.
bool told_to_stop(int ms) {
  struct pollfd p = {0, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    say("usage: varnolt-probe LOCKFILE TABLE\n");
    return 2;
  }
  host::Host& h = host::current_host();
  int fd = h.open(argv[1], host::Access::kReadWrite);
  if (fd < 0) {
    say("error open\n");
    return 4;
  }
  uint8_t head[4];
  if (h.read_at(fd, head, 4, 0) != 4) {
    say("error read\n");
    return 4;
  }
  int entries = static_cast<int16_t>(get_u16(head));
  int64_t update_at = -1;
  for (int i = 0; i < entries && update_at < 0; ++i) {
    uint8_t cell[13];
    if (h.read_at(fd, cell, 13, 4 + 18 * i) != 13) break;
    if (host::cell_holds_name(cell, 13, argv[2])) update_at = 18 * i + 19;
  }
  if (update_at < 0) {
    say("error no table\n");
    return 4;
  }
  say("ready\n");
  uint64_t grants = 0, refusals = 0, max_wait = 0, total_wait = 0;
  for (;;) {
    uint64_t t0 = now_us();
    int r;
    while ((r = h.lock_region(fd, update_at, 1)) == host::kLockViolation) ++refusals;
    if (r != host::kLockOk) {
      say("error lock " + std::to_string(r) + "\n");
      return 5;
    }
    uint64_t wait = now_us() - t0;
    h.unlock_region(fd, update_at, 1);
    ++grants;
    total_wait += wait;
    if (wait > max_wait) max_wait = wait;
    if (told_to_stop(1)) break;
  }
  h.close(fd);
  say("probe grants=" + std::to_string(grants) + " refusals=" + std::to_string(refusals) +
      " max_wait_us=" + std::to_string(max_wait) +
      " mean_wait_us=" + std::to_string(grants > 0 ? total_wait / grants : 0) + "\n");
  return 0;
}
