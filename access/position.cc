// Positioning a table handle on the entry just before a given one of its
// current index: the step a backward walk takes after it has removed, or
// passed over, the record it stood on.
#include "access/access.h"

int16_t position_before(table_handle* h, int32_t recno) {
  if (h == nullptr || h->is_open == 0) return kStatusNotOpen;
  if (h->lock_slot != nullptr && h->lock_slot != current_lock_file()) select_lock_file(h->lock_slot);
  int32_t r = dfindbi(h->record, recno, h->table);
  h->recno = r;
  if (r != -1) return 0;
  int16_t status = derror();
  // A failed search always records its reason; should none be pending,
  // report "not found" rather than success without a record.
  return status != 0 ? status : static_cast<int16_t>(kErrNotFound);
}
