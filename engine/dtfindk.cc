// A dictionary key by index number (0..nkeys), as a copy.
#include "engine/engine.h"

std::optional<dict_key> dtfindk(data_dict* d, int k) {
  if (d == nullptr || k < 0 || k > d->nkeys || d->keys == nullptr) return std::nullopt;
  return d->keys[k];
}
