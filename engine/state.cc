// The engine's process-wide state (state.h) and its reset for tests.
#include "engine/state.h"

namespace engine_detail {
// Constant-initialised: ready before any other static initialiser runs.
constinit engine_state the_state{};
}  // namespace engine_detail

void engine_reset() {
  engine_state& s = engine();
  change_files_drop_holds();  // closing must not commit them
  // Tables first: closing one detaches its change file, ends its holds
  // (which drops the read caches) and detaches its files.  Nothing is
  // logged on the way.
  while (db_table* t = s.tables.head.get()) {
    t->logged = 0;
    if (dclose(t) != 1) {
      dhold(t, false);
      change_file_detach(t);
      free_table(t);
    }
  }
  // Files a descriptor no longer names (none, unless a table was lost).
  while (file_object* f = s.files.head.get()) {
    f->use_count = 1;
    detach_file(f->handle);
  }
  log_close();
  s = engine_state{};
}
