// Switching the transaction log on and off, and appending to it.
#include <cstring>

#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

int log_write(const void* buf, size_t n) {
  log_state& lg = engine().log;
  host::Host& h = host::current_host();
  if (lg.pos < 0) {
    // No end was found for this open yet (tllock finds it before every
    // image): write at the current end.
    int64_t size = h.size(lg.fd);
    if (size < 0) {
      set_db_error(kOpCheck, kErrLogWrite, nullptr, h.last_error());
      return 0;
    }
    lg.pos = size;
  }
  long done = rom_write(lg.fd, buf, n, lg.pos);
  if (done > 0) lg.pos += done;
  if (done != static_cast<long>(n)) {
    set_db_error(kOpCheck, kErrLogWrite, nullptr, done < 0 ? h.last_error() : 0);
    return 0;
  }
  return 1;
}

int dlon(const char* run_name) {
  log_state& lg = engine().log;
  std::memset(lg.run_name, 0, sizeof lg.run_name);
  if (run_name != nullptr) {
    for (int i = 0; i < 63 && run_name[i] != '\0'; ++i) lg.run_name[i] = run_name[i];
  }
  lg.on = true;
  lg.run_started = false;
  return 0;
}

int log_off() {
  engine().log.on = false;
  return 0;
}
