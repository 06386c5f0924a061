// Views of the engine's inner state that only tests take: nothing in the
// program decides anything by them.  Included by the tests and by the
// engine files that define them, nowhere else.
#pragma once

#include "engine/internal.h"

// The figures of the hold caches (see cache_counts).
cache_counts dcache_counts();
void reset_dcache_counts();

// Index unlocks (blocks and the root) recorded by defer_unlock and not yet
// performed by release_deferred (at most 35).
int deferred_unlock_count();
