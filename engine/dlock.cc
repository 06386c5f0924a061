// Region locks on the index file.  Index blocks are shared with other
// programs only under the table update lock of the shared lock file, so the
// engine's own block and root-word locks are granted at once: this grants
// every request and touches nothing.  It cannot fail, so it returns
// nothing: callers make the protocol's calls and go straight on.
#include "engine/internal.h"

void region_lock(db_table* /*t*/, RegionLock /*mode*/, int64_t /*offset*/, int32_t /*length*/) {}
