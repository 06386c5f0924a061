// The record count of a table: the slot count of a hashed table, otherwise
// derived from the data file's size (record 0 of a table that reuses
// deleted records is the free-record chain's header and not counted).
#include "engine/internal.h"
#include "host/host.h"

int32_t dnrec(db_table* t) {
  if (!check_table(t, 0)) return -1;
  if (t->org == kOrgHashed) return t->dict_long;
  host::Host& h = host::current_host();
  int64_t size = change_size(t->data_fd, h.size(t->data_fd));
  if (size < 0) {
    // Without the size there is no count; reporting 0 records would make
    // the callers treat a live file as empty.
    set_db_error(kOpReadRecord, kErrShortTransfer, t->path, h.last_error());
    return -1;
  }
  note_data_length(t, size);
  t->dict_long = count_of_length(t, size);
  return t->dict_long;
}
