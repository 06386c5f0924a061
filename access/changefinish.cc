// Finishing a table's interrupted change when the table is opened for
// writing, before anything reads it: under the table's update lock, so that
// no other program's change runs between the check and the writes.
#include "access/access.h"

bool finish_interrupted_change(table_handle* h) {
  if (h->table == nullptr || dchange_pending(h->table) == 0) return true;
  begin_update_hold(h);
  int r = dfinish_change(h->table);
  end_update_hold(h);
  return r >= 0;
}
