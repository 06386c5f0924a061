// Finding the end of the transaction log (starting an empty log with its
// file header), and making what was written durable.
#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

int tllock() {
  log_state& lg = engine().log;
  if (!lg.on) return 1;
  host::Host& h = host::current_host();
  int64_t size = h.size(lg.fd);
  if (size < 0) {
    set_db_error(kOpCheck, kErrLogEnd, nullptr, h.last_error());
    return 0;
  }
  lg.pos = size;
  if (size == 0) {
    if (!tlsize(2248) || !tlsize(300)) {
      log_commit();
      return 0;
    }
  }
  return 1;
}

int log_commit() {
  log_state& lg = engine().log;
  if (!lg.on) return 1;
  host::Host& h = host::current_host();
  if (h.dup_close(lg.fd) != 0) {
    set_db_error(kOpCheck, kErrLogWrite, nullptr, h.last_error());
    return 0;
  }
  return 1;
}
