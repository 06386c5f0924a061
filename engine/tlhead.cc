// Entry heads of the transaction log, and the run header that goes in
// front of the first entry after each dlon.
#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "host/host.h"

int tlhead(int16_t type) {
  if (!g_log.on) return 1;
  if (!g_log.run_started && !write_run_header()) return 0;
  if (!tlsize(8)) return 0;
  g_log.head[0] = static_cast<uint8_t>(type);
  put32(g_log.head + 2, host::current_host().now());
  return log_write(g_log.head, sizeof g_log.head);
}

int write_run_header() {
  if (g_log.run_started) return 1;
  g_log.run_started = true;
  size_t n = std::strlen(g_log.run_name);
  bool ok = tlhead(kLogRunStart) && tlsize(24) && log_write(g_log.run_block, sizeof g_log.run_block) &&
            tlsize(static_cast<int32_t>(n)) && (n == 0 || log_write(g_log.run_name, n));
  if (!ok) {
    // The next entry tries the whole header again.
    g_log.run_started = false;
    return 0;
  }
  return 1;
}
