// The lock protocol of the index operations: locks on single blocks and on
// the header word of the current index, and the list of releases that an
// insertion or deletion defers until it reaches a block that cannot split
// or underflow.
#include "engine/internal.h"

uint8_t scratch_block[kBlockSize];

namespace {

constexpr int kMaxDeferred = 35;

struct deferred_list {
  int16_t count;
  int32_t values[kMaxDeferred];  // block numbers; -1: the root word
};
deferred_list g_deferred = {};

int64_t root_offset(const db_table* t) { return static_cast<int64_t>(t->cur_index) * 4; }

}  // namespace

void index_lock_block(db_table* t, int32_t n) {
  region_lock(t, 1, static_cast<int64_t>(n) * kBlockSize, kBlockSize);
}

void index_unlock_block(db_table* t, int32_t n) {
  region_lock(t, 0, static_cast<int64_t>(n) * kBlockSize, kBlockSize);
}

void index_lock_root(db_table* t) { region_lock(t, 1, root_offset(t), 4); }

void index_unlock_root(db_table* t) { region_lock(t, 0, root_offset(t), 4); }

void defer_unlock(int32_t value) {
  if (g_deferred.count < kMaxDeferred) g_deferred.values[g_deferred.count++] = value;
}

void release_deferred(db_table* t) {
  for (int i = 0; i < g_deferred.count; ++i) {
    if (g_deferred.values[i] == -1) {
      index_unlock_root(t);
    } else {
      index_unlock_block(t, g_deferred.values[i]);
    }
  }
  g_deferred.count = 0;
}

int deferred_unlock_count() { return g_deferred.count; }
