// The round trip of the table files' storage: how long one read request
// takes, timed on the monotonic clock and kept as the median of the
// latest reads, so that a caller can size its holds of a lock to the
// storage (a local disk answers in microseconds, a network share in a
// round trip of the network).
#include <algorithm>
#include <array>

#include "engine/engine.h"
#include "host/host.h"

namespace {

// The latest reads' times, in a ring: enough for a median that one slow
// read (a cold cache, a pause of the host) does not move.
constexpr size_t kSamples = 15;
struct round_trips {
  std::array<int64_t, kSamples> us{};
  size_t count = 0;
  size_t next = 0;
};
round_trips g_trips;

}  // namespace

long db_timed_read(int fd, void* buf, size_t n, int64_t off) {
  host::Host& h = host::current_host();
  const int64_t from = h.monotonic_us();
  long got = h.read_at(fd, buf, n, off);
  const int64_t took = h.monotonic_us() - from;
  g_trips.us[g_trips.next] = took > 0 ? took : 0;
  g_trips.next = (g_trips.next + 1) % kSamples;
  if (g_trips.count < kSamples) ++g_trips.count;
  return got;
}

int64_t db_read_round_trip_us() {
  if (g_trips.count == 0) return 0;
  std::array<int64_t, kSamples> v = g_trips.us;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(g_trips.count / 2);
  std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(g_trips.count));
  return *mid;
}

void db_forget_round_trips() { g_trips = round_trips{}; }
