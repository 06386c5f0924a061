// Releasing a loaded data dictionary.
#include <cstdlib>

#include "engine/engine.h"

int dtclose(data_dict* d) {
  if (d == nullptr) return 0;
  std::free(d->fields);
  std::free(d->keys);
  std::free(d);
  return 0;
}
