// The table catalogue: a table gets its handle and application record
// buffer from open_table and gives them back through close_table.
//
// Each handle lives in one zero-filled block: a link to the enclosing block,
// the handle, then the record buffer.  The caller's handle variable holds
// the block from open_table to close_table.  Opening a handle variable that
// already holds a handle pushes a second handle on the same engine table
// (with its own buffer and remembered record); closing it pops back to the
// enclosing handle, which is repositioned on its remembered record.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "access/access.h"
#include "access/state.h"

namespace {

struct handle_block {
  handle_block* link;  // the enclosing block of a pushed handle, or null
  table_handle handle;
  // the record buffer follows, at kBufferOffset
};

constexpr size_t kBufferOffset = (sizeof(handle_block) + 15) & ~static_cast<size_t>(15);

catalogue_state& state() { return access_layer().catalogue; }

// The storage of a block (the block and its record buffer): zero-filled
// bytes, in which the block lives.
using block_storage = std::unique_ptr<uint8_t[]>;

block_storage new_block(uint16_t size) noexcept {
  try {
    return std::make_unique<uint8_t[]>(kBufferOffset + size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Takes back the storage of a block that open_table handed out.
block_storage storage_of(handle_block* b) { return block_storage(reinterpret_cast<uint8_t*>(b)); }

handle_block* block_of(table_handle* h) {
  return reinterpret_cast<handle_block*>(reinterpret_cast<char*>(h) - offsetof(handle_block, handle));
}

uint8_t* buffer_of(handle_block* b, uint16_t size) {
  return size == 0 ? nullptr : reinterpret_cast<uint8_t*>(b) + kBufferOffset;
}

// Whether the commands of the table stay within a record buffer of size
// bytes.  The engine fills the buffer by the table's layout alone, so a
// buffer that is smaller than the layout would be overrun by every find.
// A handle without a buffer of its own (size 0) gets one from its caller
// for each command.
bool fits(const table_handle* h, uint16_t size) {
  return size == 0 || h->table == nullptr || application_size(h->table) <= static_cast<int32_t>(size);
}

}  // namespace

void set_catalogue_dir(const char* dir) { state().dir = dir != nullptr ? dir : ""; }

const char* catalogue_dir() { return state().dir; }

void set_catalogue_mode(const char* mode) { state().mode = mode != nullptr ? mode : "u"; }
const char* catalogue_mode() { return state().mode; }

int open_table(table_handle** handle_var, uint8_t** record_var, uint16_t size, const char* name) {
  block_storage storage = new_block(size);
  if (storage == nullptr) return -1;
  handle_block* b = reinterpret_cast<handle_block*>(storage.get());
  table_handle* h = &b->handle;

  if (*handle_var != nullptr) {
    table_handle* outer = *handle_var;
    if (!fits(outer, size)) return -2;
    storage.release();  // held by the handle variable from here on
    *h = *outer;
    b->link = block_of(outer);
    h->recno = 0;
    h->index_no = 0;
    h->record = buffer_of(b, size);
    *handle_var = h;
    *record_var = h->record;
    table_goto(h);
    return 0;
  }

  h->name = name;
  h->record = buffer_of(b, size);
  h->mode = state().mode;
  h->dir = state().dir;
  *handle_var = h;
  *record_var = h->record;
  if (table_open(h) == 0) {
    if (fits(h, size)) {
      storage.release();  // held by the handle variable from here on
      return 0;
    }
    int32_t needed = application_size(h->table);
    table_close(h);
    set_db_error(kOpBlist, kErrDictionary, name, needed);
  }
  *handle_var = nullptr;
  *record_var = nullptr;
  return -2;
}

int16_t close_table(table_handle** handle_var, uint8_t** record_var) {
  table_handle* h = *handle_var;
  if (h == nullptr) return kStatusNotOpen;
  handle_block* b = block_of(h);
  block_storage released = storage_of(b);
  if (b->link != nullptr) {
    table_handle* outer = &b->link->handle;
    released.reset();
    *handle_var = outer;
    *record_var = outer->record;
    return table_goto(outer);
  }
  int16_t status = table_close(h);
  released.reset();
  *handle_var = nullptr;
  *record_var = nullptr;
  return status;
}
