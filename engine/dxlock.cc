// The lock protocol of the index operations: locks on single blocks and on
// the header word of the current index, and the list of releases that an
// insertion or deletion defers until it reaches a block that cannot split
// or underflow.
#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "engine/state.h"

namespace {

int64_t root_offset(const db_table* t) { return static_cast<int64_t>(t->cur_index) * 4; }

}  // namespace

void index_lock_block(db_table* t, int32_t n) {
  region_lock(t, RegionLock::kLock, static_cast<int64_t>(n) * kBlockSize, kBlockSize);
}

void index_unlock_block(db_table* t, int32_t n) {
  region_lock(t, RegionLock::kRelease, static_cast<int64_t>(n) * kBlockSize, kBlockSize);
}

void index_lock_root(db_table* t) { region_lock(t, RegionLock::kLock, root_offset(t), 4); }

void index_unlock_root(db_table* t) { region_lock(t, RegionLock::kRelease, root_offset(t), 4); }

void defer_unlock(int32_t value) {
  deferred_list& d = engine().deferred;
  if (d.count < kMaxDeferred) d.values[d.count++] = value;
}

void release_deferred(db_table* t) {
  deferred_list& d = engine().deferred;
  for (int i = 0; i < d.count; ++i) {
    if (d.values[i] == -1) {
      index_unlock_root(t);
    } else {
      index_unlock_block(t, d.values[i]);
    }
  }
  d.count = 0;
}

int deferred_unlock_count() { return engine().deferred.count; }
