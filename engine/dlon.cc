// Switching the transaction log on and off, and the log's state.
#include <cstring>

#include "engine/internal.h"
#include "host/host.h"

log_state g_log = {true, -1, {}, {}, false, {}, {}, -1};

int log_write(const void* buf, size_t n) {
  host::Host& h = host::current_host();
  if (g_log.pos < 0) {
    // No end was found for this open yet (tllock finds it before every
    // image): write at the current end.
    int64_t size = h.size(g_log.fd);
    if (size < 0) {
      set_db_error(kOpCheck, kErrLogWrite, nullptr, h.last_error());
      return 0;
    }
    g_log.pos = size;
  }
  long done = rom_write(g_log.fd, buf, n, g_log.pos);
  if (done > 0) g_log.pos += done;
  if (done != static_cast<long>(n)) {
    set_db_error(kOpCheck, kErrLogWrite, nullptr, done < 0 ? h.last_error() : 0);
    return 0;
  }
  return 1;
}

int dlon(const char* run_name) {
  std::memset(g_log.run_name, 0, sizeof g_log.run_name);
  if (run_name != nullptr) {
    for (int i = 0; i < 63 && run_name[i] != '\0'; ++i) g_log.run_name[i] = run_name[i];
  }
  g_log.on = true;
  g_log.run_started = false;
  return 0;
}

int log_off() {
  g_log.on = false;
  return 0;
}
