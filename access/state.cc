// The access layer's process-wide state (state.h) and its reset.
#include "access/state.h"

namespace access_detail {
// Constant-initialised: ready before any other static initialiser runs.
constinit access_state the_state{};
}  // namespace access_detail

void access_reset() {
  access_state& s = access_layer();
  while (lock_file_node* n = s.locks.head) {
    n->claims = 0;
    detach_lock_file(n);
  }
  s = access_state{};
}
