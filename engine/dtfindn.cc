// A dictionary field by number (1..nfields), as a copy of its own that
// stays valid until the next call.
#include "engine/engine.h"

dict_field* dtfindn(data_dict* d, int n) {
  static dict_field copy;
  if (d == nullptr || n < 1 || n > d->nfields || d->fields == nullptr) return nullptr;
  copy = d->fields[n - 1];
  return &copy;
}
