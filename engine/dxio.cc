// Index file primitives: block and header-word transfers, the geometry of
// the current index (entry length and capacity), entry addresses, the node
// block fields, and building an entry's key from a record.
//
// Block n of the index file lies at byte n * 512; the header word of index i
// (its root block number) is the 4 bytes at 4 * i.  Every transfer is one
// positioned read or write of the whole unit.  Nothing read is kept, since
// other programs change the file at any moment, except during a hold of
// the table's update lock (dhold), when a repeated read is answered from
// the hold's cache (dcache).
#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"

namespace {

// Byte offset of the header word of the current index, or -1 when the
// current index has no header word (none selected, or out of 0..127).
int64_t root_word_offset(const db_table* t) {
  if (t->cur_index < 0 || t->cur_index > kFreeHeadWord) return -1;
  return static_cast<int64_t>(t->cur_index) * 4;
}

// The part list of index n, or null when the table has none for it.
const key_part* parts_of(const db_table* t, int16_t n) {
  if (t->key_parts == nullptr || n < 0 || n > t->nkeys) return nullptr;
  return t->key_parts[n];
}

}  // namespace

int index_read_block(db_table* t, uint8_t* buf, int32_t n) {
  if (n < 0) return 0;
  int64_t off = static_cast<int64_t>(n) * kBlockSize;
  return read_held(t->index_fd, buf, kBlockSize, off, &engine().io.index_block_reads, true) == kBlockSize ? 1 : 0;
}

int index_write_block(db_table* t, const uint8_t* buf, int32_t n) {
  if (n < 0) return 0;
  ++engine().io.index_block_writes;
  long put = rom_write(t->index_fd, buf, kBlockSize, static_cast<int64_t>(n) * kBlockSize);
  return put == kBlockSize ? 1 : 0;
}

int index_read_root_word(db_table* t, int32_t* root) {
  *root = 0;
  int64_t off = root_word_offset(t);
  if (off < 0) return 0;
  uint8_t word[4];
  long got = read_held(t->index_fd, word, sizeof word, off, &engine().io.header_word_reads, false);
  if (got != static_cast<long>(sizeof word)) return 0;
  *root = get32(word);
  return 1;
}

int32_t index_read_root(db_table* t) {
  int32_t root = 0;
  index_read_root_word(t, &root);
  return root;
}

void index_write_root(db_table* t, int32_t value) {
  int64_t off = root_word_offset(t);
  if (off < 0) return;
  uint8_t word[4];
  put32(word, value);
  ++engine().io.header_word_writes;
  rom_write(t->index_fd, word, sizeof word, off);
}

int32_t key_length(const db_table* t, int16_t index) {
  const key_part* parts = parts_of(t, index);
  if (parts == nullptr) return 0;
  int32_t sum = 0;
  for (int i = 0; i < kMaxKeyParts && parts[i].length > 0; ++i) sum += parts[i].length;
  return sum;
}

int16_t select_index(db_table* t, int16_t n) {
  t->cur_index = n;
  t->cur_parts = const_cast<key_part*>(parts_of(t, n));
  int32_t len = 4 + key_length(t, n);
  // A key that leaves no room for even one entry gets capacity 0: every
  // node block then fails the count check, so such an index is never
  // walked.  (The entry length is held in 16 bits.)
  int32_t max = (kBlockSize - 6) / (len + 4) / 2 * 2;
  t->entry_len = static_cast<int16_t>(len > 0x7fff ? 0x7fff : len);
  t->max_entries = static_cast<int16_t>(max);
  return t->entry_len;
}

int16_t build_key(db_table* t, int16_t index, uint8_t* key, bool from_record) {
  const key_part* parts = parts_of(t, index);
  if (parts == nullptr) return 0;
  int32_t at = 0;
  for (int i = 0; i < kMaxKeyParts && parts[i].length > 0; ++i) {
    const key_part& p = parts[i];
    int32_t start = static_cast<int32_t>(t->rec_base) + p.offset;
    int32_t len = p.length;
    if (start >= 0 && start + len <= t->rec_len) {
      if (from_record) {
        std::memcpy(key + at, t->rec_buf + start, static_cast<size_t>(len));
      } else {
        std::memcpy(t->rec_buf + start, key + at, static_cast<size_t>(len));
      }
    } else {
      // A part that lies (partly) outside the record: only the bytes inside
      // the record are transferred; the key keeps zeros for the rest.
      for (int32_t j = 0; j < len; ++j) {
        int32_t r = start + j;
        bool inside = r >= 0 && r < t->rec_len;
        if (from_record) {
          key[at + j] = inside ? t->rec_buf[r] : 0;
        } else if (inside) {
          t->rec_buf[r] = key[at + j];
        }
      }
    }
    at += len;
  }
  return static_cast<int16_t>(at > 0x7fff ? 0x7fff : at);
}

void index_block_fault(db_table* t, int16_t operation, int32_t block) {
  set_db_error(operation, kErrIndexBlock, t->path, block);
}

void restate_index_fault(int16_t operation) {
  const db_error& e = db_error_state();
  char name[41];
  std::memcpy(name, e.name, sizeof name);
  set_db_error(operation, kErrIndexBlock, name, e.detail);
}
