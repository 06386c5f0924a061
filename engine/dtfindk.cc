// A dictionary key by index number (0..nkeys), as a copy of its own that
// stays valid until the next call.
#include "engine/engine.h"

dict_key* dtfindk(data_dict* d, int k) {
  static dict_key copy;
  if (d == nullptr || k < 0 || k > d->nkeys || d->keys == nullptr) return nullptr;
  copy = d->keys[k];
  return &copy;
}
