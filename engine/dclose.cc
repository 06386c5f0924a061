// Closing a table: the close entry of the transaction log, the file
// attachments and the descriptor.  Records and index blocks were written
// through as they changed, so there is nothing to flush.
#include "engine/internal.h"

int dclose(db_table* t) {
  if (!check_table(t, 0)) return -1;
  dhold(t, false);
  if ((t->mode_flags & (kModeWrite | kModeUpdate | kModeAppend)) != 0 && t->logged != 0) {
    log_close_image(t);  // its result does not stop the close
  }
  change_file_detach(t);
  detach_file(t->data_fd);
  if (has_index_file(t)) detach_file(t->index_fd);
  t->data_file = nullptr;
  t->index_file = nullptr;
  free_table(t);
  return 1;
}
