// Text streams and the text cipher.
//
// Text of any length is stored in a text table as a chain of 511-byte text
// blocks keyed by (identifier, block number), each holding 495 text bytes.
// A text_stream reads, writes and deletes the text of one identifier through
// a table handle, one block at a time, enciphering each block's text on the
// way to the table and deciphering it on the way back.
//
// How a block's text is stored depends on its cipher_state:
//   0     the bytes before the first NUL, enciphered from the key index at
//         which the previous block ended (the first block from 0);
//   -1    the bytes before the first NUL, enciphered from key index 0;
//   -100  plain text;
//   other (-2 is what this layer writes) all 495 bytes enciphered from key
//         index 0, the NULs after the text included.
// States 0 and -1 are read but never written here.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "engine/zeroed.h"
#include "host/host.h"

namespace {

constexpr int16_t kStateNone = 0;
constexpr int16_t kStateRead = 1;
constexpr int16_t kStateWrite = 2;

constexpr int16_t kCipherChained = 0;
constexpr int16_t kCipherFromZero = -1;
constexpr int16_t kCipherWholeBlock = -2;
constexpr int16_t kCipherPlain = -100;

// Block numbers are compared as signed 16-bit values by the table's key, so
// no block past this number can be found in order.
constexpr int32_t kLastBlockNumber = 32767;
// The block number that whence 2 of seek_text asks for to find the last
// block of a text.
constexpr uint16_t kSeekEndBlock = 31999;

const char* const kKeyVariable = "VARNOLT_CIPHER_KEY";

// The key in force and its terminating NUL (key index 45).
char* key_text() { return access_layer().text.key.data(); }
constexpr size_t kKeySize = kCipherKeyLength + 1;

bool key_is_valid(const char* key) {
  size_t n = 0;
  for (const char* p = key; *p != '\0'; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E) return false;
    if (n >= static_cast<size_t>(kCipherKeyLength)) return false;
  }
  return n == static_cast<size_t>(kCipherKeyLength);
}

uint8_t* text_of(text_block& b) { return b.bytes + kTbText; }
uint16_t block_no(const text_block& b) { return get_u16(b.bytes + kTbBlockNo); }
void set_block_no(text_block& b, int32_t v) { put16(b.bytes + kTbBlockNo, v); }
int16_t cipher_state(const text_block& b) { return get16(b.bytes + kTbCipherState); }

void clear_text(text_stream* s) { std::memset(text_of(s->block), 0, kTextBytes); }

bool same_id(const text_stream* s, const text_block& b) {
  return std::memcmp(b.bytes + kTbNoteId, s->note_id, sizeof s->note_id) == 0;
}

// The length of the text before the first NUL, at most 495 bytes.
int16_t text_length(const uint8_t* text) {
  int16_t n = 0;
  while (n < kTextBytes && text[n] != 0) ++n;
  return n;
}

// Enciphers or deciphers count bytes from key index k; the next key index.
// With the guard, a byte that comes out as a control character of 1..6 or
// 16..31 is stored as 2.
int16_t cipher(uint8_t* bytes, int16_t count, int16_t k, bool guard) {
  const char* key = key_text();
  for (int16_t i = 0; i < count; ++i) {
    if (k < 0 || k >= kCipherKeyLength || key[k] == '\0') k = 0;
    uint8_t c = static_cast<uint8_t>((bytes[i] ^ static_cast<uint8_t>(key[k])) ^ 0x80);
    if (guard && ((c >= 1 && c <= 6) || (c >= 16 && c <= 31))) c = 2;
    bytes[i] = c;
    ++k;
  }
  return k;
}

// The whole-block form: all 495 bytes from key index 0, without the guard.
int16_t cipher_whole_block(uint8_t* text) { return cipher(text, kTextBytes, 0, false); }

text_stream* next_block(text_stream* s, int16_t* status);

// Issues a command with another buffer as the handle's record.
int16_t dispatch_on(char command, table_handle* h, uint8_t* record) {
  uint8_t* kept = h->record;
  h->record = record;
  int16_t status = table_dispatch(command, h, 0);
  h->record = kept;
  return status;
}

}  // namespace

int load_cipher_key(const char** why) {
  const char* value = std::getenv(kKeyVariable);
  if (value == nullptr) {
    std::memcpy(key_text(), kDevelopmentCipherKey, kKeySize);
    return 0;
  }
  if (!key_is_valid(value)) {
    if (why != nullptr) {
      *why =
          "VARNOLT_CIPHER_KEY must hold exactly 45 printable ASCII characters "
          "(space to tilde)";
    }
    return -1;
  }
  std::memcpy(key_text(), value, kCipherKeyLength);
  key_text()[kCipherKeyLength] = '\0';
  return 0;
}

int set_cipher_key(const char* key) {
  if (key == nullptr || !key_is_valid(key)) return -1;
  std::memcpy(key_text(), key, kCipherKeyLength);
  key_text()[kCipherKeyLength] = '\0';
  return 0;
}

const char* cipher_key_text() { return key_text(); }

int16_t text_cipher(uint8_t* bytes, int16_t count, int16_t k) { return cipher(bytes, count, k, true); }

int16_t stream_command(char command, text_stream* s) {
  return dispatch_on(command, s->handle, s->block.bytes);
}

text_stream* open_text_stream(const char* id, const char* mode, table_handle* h) {
  // Every command of the stream reads into its 511-byte block: a text table
  // laid out for more would overrun it.
  if (h != nullptr && h->table != nullptr && application_size(h->table) > kTextBlockSize) return nullptr;
  std::unique_ptr<text_stream> made = zeroed_object<text_stream>();
  if (made == nullptr) return nullptr;
  text_stream* s = made.get();
  s->handle = h;
  char letter = mode != nullptr ? mode[0] : '\0';
  letter = host::upper_ascii(letter);
  if (letter == 'W') delete_text(id, h);
  for (int i = 0; i < 8 && id != nullptr && id[i] != '\0'; ++i) s->note_id[i] = id[i];
  std::memcpy(s->block.bytes + kTbNoteId, s->note_id, sizeof s->note_id);
  if (letter == 'R' && next_text_block(s) == nullptr) return nullptr;
  return made.release();  // the caller's, until close_text_stream
}

text_stream* next_text_block(text_stream* s) {
  int16_t status = 0;
  return next_block(s, &status);
}

namespace {

// next_text_block, telling the status of its look-up (0 found; 1009 when
// the table has no such block, or a block of another identifier came up).
text_stream* next_block(text_stream* s, int16_t* status) {
  clear_text(s);
  // The header as it stands, so that the end of the text leaves the block
  // on the stream's own text: a look-up that lands on the first block of
  // another identifier reads that block's header into ours.
  uint8_t header[kTbText];
  std::memcpy(header, s->block.bytes, kTbText);
  int32_t wanted = static_cast<int32_t>(block_no(s->block)) + 1;
  set_block_no(s->block, wanted);
  *status = wanted <= kLastBlockNumber ? stream_command('p', s) : static_cast<int16_t>(kErrNotFound);
  if (*status == 0 && !same_id(s, s->block)) *status = kErrNotFound;
  bool found = *status == 0;
  if (!found) {
    std::memcpy(s->block.bytes, header, kTbText);
    std::memcpy(s->block.bytes + kTbNoteId, s->note_id, sizeof s->note_id);
    set_block_no(s->block, wanted);
    clear_text(s);
    s->pos = 0;
    return nullptr;
  }
  load_text_block(s);
  return s;
}

}  // namespace

void load_text_block(text_stream* s) {
  s->pos = 0;
  s->stream_state = kStateRead;
  uint8_t* text = text_of(s->block);
  switch (cipher_state(s->block)) {
    case kCipherPlain:
      break;
    case kCipherChained:
      s->key_index = text_cipher(text, text_length(text), s->key_index);
      break;
    case kCipherFromZero:
      s->key_index = text_cipher(text, text_length(text), 0);
      break;
    default:
      s->key_index = cipher_whole_block(text);
      break;
  }
}

int32_t delete_text(const char* id, table_handle* h, int32_t* failed) {
  // Opened without reading: the first look-up is the loop's own.
  std::unique_ptr<text_stream> stream(open_text_stream(id, "d", h));
  text_stream* s = stream.get();
  if (s == nullptr) return 0;
  // The records already deleted (or tried): a block found twice means that
  // the index leads back to where it was, and the deletion stops there.
  // Every block found is a record read from the file, so this also bounds
  // the walk by what the file holds.
  std::unordered_set<int32_t> met;
  int32_t deleted = 0;
  for (;;) {
    int16_t found = 0;
    if (s->stream_state == kStateNone && next_block(s, &found) == nullptr && found != kErrNotFound &&
        found != kErrIndexEmpty && h->lock_slot != nullptr && !update_hold_is_real(h)) {
      // Another program (another purge removing the same item) may be
      // deleting these blocks at this moment: the look-up is made again
      // under the table's update lock, while no one else changes it.
      set_block_no(s->block, static_cast<int32_t>(block_no(s->block)) - 1);
      begin_update_hold(h);
      next_block(s, &found);
      end_update_hold(h);
    }
    if (s->stream_state == kStateNone) {
      clear_text(s);
      return deleted;
    }
    if (!met.insert(h->recno).second) {
      clear_text(s);
      return -1;
    }
    int16_t status = stream_command('d', s);
    if (status == 0) ++deleted;
    if (status != 0 && failed != nullptr) ++*failed;
    s->stream_state = kStateNone;
    // Two blocks may carry the same number (two writers stored one each):
    // after a delete that succeeded, the next look-up asks for the same
    // number again, so the other one goes too.  A block whose delete failed
    // is passed over as before, so the walk always ends.
    if (status == 0) set_block_no(s->block, static_cast<int32_t>(block_no(s->block)) - 1);
  }
}

char* read_text_line(char* out, int n, text_stream* s) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  if (s == nullptr) return nullptr;
  if (s->stream_state == kStateWrite) {
    flush_text_block(s);
    s->stream_state = kStateNone;
  }
  if (s->stream_state == kStateNone && next_text_block(s) == nullptr) return nullptr;

  int count = 0;
  const uint8_t* text = text_of(s->block);
  while (count < n) {
    if (s->pos >= kTextBytes || text[s->pos] == 0) {
      if (next_text_block(s) == nullptr) break;
      continue;
    }
    char c = static_cast<char>(text[s->pos++]);
    out[count++] = c;
    if (c == '\n') break;
  }
  if (count == 0) return nullptr;
  out[count] = '\0';
  return out;
}

const char* write_text(const char* text, text_stream* s) {
  if (s == nullptr || text == nullptr) return text;
  if (s->stream_state == kStateRead) {
    clear_text(s);
    s->pos = 0;
  }
  s->stream_state = kStateWrite;
  uint8_t* block_text = text_of(s->block);
  for (const char* p = text; *p != '\0'; ++p) {
    if (s->pos >= kTextBytes) flush_text_block(s);
    block_text[s->pos++] = static_cast<uint8_t>(*p);
  }
  return text;
}

int flush_text_block(text_stream* s) {
  text_block& b = s->block;
  put16(b.bytes + kTbPrevBlock, block_no(b));
  set_block_no(b, static_cast<int32_t>(block_no(b)) + 1);

  // Is a block of this number stored already?  Looked up through a copy,
  // so that the block being written is not overwritten by the read.
  text_block probe = b;
  bool stored = dispatch_on('p', s->handle, probe.bytes) == 0 &&
                std::memcmp(probe.bytes, b.bytes, kTbCipherState) == 0;

  if (cipher_state(b) != kCipherPlain) {
    s->key_index = cipher_whole_block(text_of(b));
    put16(b.bytes + kTbCipherState, kCipherWholeBlock);
  }
  stream_command(stored ? 'u' : 'w', s);
  clear_text(s);
  s->pos = 0;
  return 1;
}

int32_t tell_text(text_stream* s) {
  // While text is being written the block in hand is the one after
  // block_no: a flush stores it under block_no + 1.
  int32_t block = static_cast<int32_t>(block_no(s->block));
  if (s->stream_state != kStateWrite) block -= 1;
  return block * kTextBytes + s->pos;
}

int seek_text(text_stream* s, int32_t p, int whence) {
  if (whence < 0 || whence > 2) return 0;
  int32_t before = tell_text(s);
  if (s->stream_state == kStateWrite) flush_text_block(s);
  if (s->stream_state != kStateNone) {
    clear_text(s);
    s->pos = 0;
  }
  s->stream_state = kStateNone;
  std::memcpy(s->block.bytes + kTbNoteId, s->note_id, sizeof s->note_id);

  // Worked out in 64 bits: a position near the end of the 32-bit range
  // plus an offset is refused below, not wrapped around.
  int64_t target = p;
  if (whence == 1) {
    target = static_cast<int64_t>(p) + before;
  } else if (whence == 2) {
    set_block_no(s->block, kSeekEndBlock);
    int16_t st = stream_command('p', s);
    st = stream_command(st != 0 ? 'e' : 'b', s);
    int32_t end = 0;
    if (st == 0 && same_id(s, s->block)) {
      uint8_t text[kTextBytes];
      std::memcpy(text, text_of(s->block), kTextBytes);
      int16_t state = cipher_state(s->block);
      if (state != kCipherChained && state != kCipherFromZero && state != kCipherPlain) {
        cipher_whole_block(text);
      }
      int last = kTextBytes;
      while (last > 0 && text[last - 1] == 0) --last;
      if (last < 1) last = 1;
      end = (static_cast<int32_t>(block_no(s->block)) - 1) * kTextBytes + last;
    }
    // A text without blocks ends at 0.
    target = static_cast<int64_t>(p) + end;
    std::memcpy(s->block.bytes + kTbNoteId, s->note_id, sizeof s->note_id);
    clear_text(s);
  }

  if (target < 0 || target / kTextBytes >= kLastBlockNumber) return -1;
  set_block_no(s->block, static_cast<int32_t>(target / kTextBytes));
  if (next_text_block(s) == nullptr) {
    s->stream_state = kStateNone;
    return -1;
  }
  s->pos = static_cast<int16_t>(target % kTextBytes);
  return 0;
}

void close_text_stream(text_stream* s) {
  if (s == nullptr) return;
  std::unique_ptr<text_stream> released(s);  // open_text_stream handed it over
  if (s->stream_state == kStateWrite) flush_text_block(s);
  clear_text(s);
}
