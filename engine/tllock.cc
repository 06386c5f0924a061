// Finding the end of the transaction log (starting an empty log with its
// file header), and making what was written durable.
#include "engine/internal.h"
#include "host/host.h"

int tllock() {
  if (!g_log.on) return 1;
  host::Host& h = host::current_host();
  int64_t size = h.size(g_log.fd);
  if (size < 0) {
    set_db_error(kOpCheck, kErrLogEnd, nullptr, h.last_error());
    return 0;
  }
  g_log.pos = size;
  if (size == 0) {
    if (!tlsize(2248) || !tlsize(300)) {
      log_commit();
      return 0;
    }
  }
  return 1;
}

int log_commit() {
  if (!g_log.on) return 1;
  host::Host& h = host::current_host();
  if (h.dup_close(g_log.fd) != 0) {
    set_db_error(kOpCheck, kErrLogWrite, nullptr, h.last_error());
    return 0;
  }
  return 1;
}
