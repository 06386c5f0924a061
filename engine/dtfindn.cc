// A dictionary field by number (1..nfields), as a copy.
#include "engine/engine.h"

std::optional<dict_field> dtfindn(data_dict* d, int n) {
  if (d == nullptr || n < 1 || n > d->nfields || d->fields == nullptr) return std::nullopt;
  return d->fields[n - 1];
}
