// The monotonic clock of every host: how long something has lasted, in
// milliseconds, unaffected by changes of the time of day.
#include <ctime>

#include "host/host.h"

namespace host {

int64_t Host::clock_ms() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace host
