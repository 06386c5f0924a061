// The buffer list: which fields the application's record buffer holds, in
// which order, and where each is placed.
#include "engine/internal.h"

int32_t dblist(const char* const* names, db_table* t) {
  if (!check_table(t, 0)) return -1;
  if (t->dict == nullptr) {
    set_db_error(kOpBlist, kErrNoDictionary, t->path, 0);
    return -1;
  }
  t->blist = nullptr;
  t->blist_store.clear();
  size_t count = 0;
  if (names != nullptr) {
    while (names[count] != nullptr) ++count;
  }
  blist_entry* list = zeroed_storage(t->blist_store, count + 1);
  if (list == nullptr) {
    set_db_error(kOpBlist, kErrNoMemoryBlist, nullptr, 0);
    return -1;
  }
  t->blist = list;
  int32_t offset = 0;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    std::optional<dict_field> f = dtfind(t->dict, names[i]);
    if (!f.has_value()) {
      set_db_error(kOpBlist, kErrFieldName, names[i], 0);
      return -1;
    }
    int32_t placed = dalign(static_cast<int16_t>(offset), f->type, f->elem_len);
    // Application offsets are 16-bit: a list whose fields add up past that
    // cannot be described (the entries would wrap to negative offsets).
    if (placed < offset || placed + f->length > INT16_MAX) {
      set_db_error(kOpBlist, kErrNoMemoryBlist, nullptr, 0);
      return -1;
    }
    offset = placed;
    // A field of length 0 moves nothing; its entry would read as the end
    // of the list and hide the fields after it.
    if (f->length > 0) {
      list[used].length = f->length;
      list[used].rec_offset = static_cast<int16_t>(f->offset + t->rec_base);
      list[used].app_offset = static_cast<int16_t>(offset);
      list[used].type = f->type;
      ++used;
    }
    offset += f->length;
  }
  return offset;
}
