// Placing a field in the application buffer, and the dictionary of an open
// table.
#include "engine/internal.h"

int16_t dalign(int16_t offset, int16_t type, int16_t def_align) {
  int16_t a;
  switch (static_cast<FieldType>(type)) {
    case FieldType::kBlankText:
    case FieldType::kSignedByte:
    case FieldType::kNulText:
      a = 1;
      break;
    case FieldType::kIntegerAligned4:
    case FieldType::kIntegerAligned4B:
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
