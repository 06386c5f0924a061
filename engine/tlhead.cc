// Entry heads of the transaction log, and the run header that goes in
// front of the first entry after each dlon.
#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

int tlhead(int16_t type) {
  log_state& lg = engine().log;
  if (!lg.on) return 1;
  if (!lg.run_started && !write_run_header()) return 0;
  if (!tlsize(8)) return 0;
  lg.head[0] = static_cast<uint8_t>(type);
  put32(lg.head + 2, host::current_host().now());
  return log_write(lg.head, sizeof lg.head);
}

int write_run_header() {
  log_state& lg = engine().log;
  if (lg.run_started) return 1;
  lg.run_started = true;
  size_t n = std::strlen(lg.run_name);
  bool ok = tlhead(kLogRunStart) && tlsize(24) && log_write(lg.run_block, sizeof lg.run_block) &&
            tlsize(static_cast<int32_t>(n)) && (n == 0 || log_write(lg.run_name, n));
  if (!ok) {
    // The next entry tries the whole header again.
    lg.run_started = false;
    return 0;
  }
  return 1;
}
