// Placing a field in the application buffer, and the dictionary of an open
// table.
#include "engine/internal.h"

int16_t dalign(int16_t offset, int16_t type, int16_t def_align) {
  int16_t a;
  switch (type) {
    case 1:
    case 6:
    case 7:
      a = 1;
      break;
    case 4:
    case 8:
      a = 4;
      break;
    default:
      a = def_align;
      break;
  }
  return align(offset, a);
}

data_dict* table_dictionary(db_table* t) {
  if (!check_table(t, 0)) return nullptr;
  return t->dict;
}
