// Appending one record image (or a close entry) to the transaction log.
// For a table that is not logged, or with logging off, nothing is written.
#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"

int tlimage(db_table* t, int16_t operation, int16_t type) {
  if (!check_table(t, 0)) return 0;
  if (!engine().log.on || t->logged == 0) return 1;
  if (!tllock()) return 0;
  if (!tlhead(type) || !tlsize(10)) {
    log_commit();
    return 0;
  }
  uint8_t head[10] = {};
  head[0] = static_cast<uint8_t>(operation);
  put16(head + 2, t->log_id);
  put32(head + 6, operation == kLogCloseOperation ? 0 : t->cur_recno);
  if (!log_write(head, sizeof head)) {
    log_commit();
    return 0;
  }
  if (operation != kLogCloseOperation) {
    int32_t n = t->rec_len - t->rec_base;
    if (!tlsize(n) || !log_write(t->rec_buf + t->rec_base, static_cast<size_t>(n))) {
      log_commit();
      return 0;
    }
  } else if (!tlsize(0)) {
    log_commit();
    return 0;
  }
  return log_commit();
}

int log_before_image(db_table* t, int16_t operation) { return tlimage(t, operation, kLogBeforeImage); }
int log_after_image(db_table* t, int16_t operation) { return tlimage(t, operation, kLogAfterImage); }
int log_close_image(db_table* t) { return tlimage(t, kLogCloseOperation, kLogClose); }
