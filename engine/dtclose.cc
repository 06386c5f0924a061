// Releasing a loaded data dictionary.
#include <memory>

#include "engine/engine.h"

int dtclose(data_dict* d) {
  // dt_open handed over its ownership; the fields and keys go with it.
  std::unique_ptr<data_dict> released(d);
  return 0;
}
