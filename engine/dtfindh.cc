// The header record of a loaded dictionary.
#include "engine/engine.h"

const uint8_t* dtfindh(data_dict* d) { return d != nullptr ? d->header : nullptr; }
