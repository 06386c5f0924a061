// Opening and closing the transaction log file.  The log is never created
// here: it must exist already.
#include <cerrno>
#include <cstring>

#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

int tlopen(const char* path) {
  log_state& lg = engine().log;
  if (path == nullptr) path = "";
  if (!lg.path.empty()) {
    if (std::strlen(path) != lg.path.size() || std::memcmp(lg.path.data(), path, lg.path.size()) != 0) {
      set_db_error(kOpCheck, kErrLogOpen, nullptr, 0);
      return 0;
    }
    if (lg.fd != -1) return 1;
  } else {
    // The path is kept for comparing later opens.
    lg.path.assign(path, path + std::strlen(path));
  }
  std::memset(lg.head, 0, sizeof lg.head);
  std::memset(lg.run_block, 0, sizeof lg.run_block);
  host::Host& h = host::current_host();
  int fd = h.open(path, host::Access::kWriteOnly);
  if (fd < 0) {
    set_db_error(kOpCheck, kErrOpen, path, h.last_error());
    // The path stays: the log named first is the log of this run, so a
    // later tlopen of the same path tries it again, and any other log is
    // refused (1039) until it opens.
    return 0;
  }
  lg.fd = fd;
  lg.pos = -1;
  return 1;
}

int log_close() {
  log_state& lg = engine().log;
  if (lg.fd == -1) return 0;
  int r = host::current_host().close(lg.fd);
  lg.fd = -1;
  lg.pos = -1;
  if (r != 0) return 0;
  lg.path.clear();
  return 1;
}
