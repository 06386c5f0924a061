// Loading a table's data dictionary (PATH.d).
//
// A dictionary comes from a shared directory and may be damaged: each
// record is read only as far as its buffer reaches and the rest of it is
// skipped, and the declared counts only decide how many records are read.
// Nothing here trusts the file for the size of an area it writes to.
#include <cstring>
#include <memory>
#include <string>

#include "engine/codec.h"
#include "engine/internal.h"
#include "host/host.h"

namespace {

constexpr int kHeaderSize = 100;

// Sequential reading of the dictionary file, buffered: the file is read in
// windows of kWindow bytes, so that a dictionary of a few hundred bytes
// costs one transfer instead of two per record.  The results are those of
// reading each piece on its own: a piece that the file does not hold in
// full is a short read (error 0), a failed transfer keeps its system error.
constexpr size_t kWindow = 4096;

struct dict_reader {
  int fd;
  int64_t off;
  int32_t error;  // system error of the last failed transfer, 0 for a short one
  int64_t win_off;
  long win_len;   // bytes held in window, 0 none
  uint8_t window[kWindow];
};

bool read_exact(dict_reader* r, void* buf, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (r->win_len <= 0 || r->off < r->win_off || r->off >= r->win_off + r->win_len) {
      long got = host::current_host().read_at(r->fd, r->window, kWindow, r->off);
      if (got <= 0) {
        r->error = got < 0 ? host::current_host().last_error() : 0;
        r->win_len = 0;
        return false;
      }
      r->win_off = r->off;
      r->win_len = got;
    }
    size_t avail = static_cast<size_t>(r->win_off + r->win_len - r->off);
    size_t take = n < avail ? n : avail;
    std::memcpy(out, r->window + (r->off - r->win_off), take);
    out += take;
    n -= take;
    r->off += static_cast<int64_t>(take);
  }
  return true;
}

// Reads one record (a 16-bit length, then that many bytes) into buf, which
// holds cap bytes and is zeroed first.  The bytes past cap are skipped, but
// they must be present in the file like the rest of the record.  The length
// is an unsigned word: a record is at most 65535 bytes.
bool read_record_into(dict_reader* r, uint8_t* buf, int cap, uint16_t* len_out) {
  std::memset(buf, 0, static_cast<size_t>(cap));
  uint8_t word[2];
  if (!read_exact(r, word, 2)) return false;
  uint16_t len = get_u16(word);
  if (len_out != nullptr) *len_out = len;
  int take = len < cap ? len : cap;
  int64_t start = r->off;
  if (!read_exact(r, buf, static_cast<size_t>(take))) return false;
  if (len > take) {
    // The file is an array of bytes: when the record's last byte is there,
    // all of it is.
    uint8_t last;
    r->off = start + len - 1;
    if (!read_exact(r, &last, 1)) return false;
  }
  r->off = start + len;
  return true;
}

// The dictionary read, owned by the result; null with the error recorded.
std::unique_ptr<data_dict> read_dictionary(dict_reader* r) {
  std::unique_ptr<data_dict> d = zeroed_object<data_dict>();
  if (d == nullptr) {
    set_db_error(kOpDictOpen, kErrDictMemory, nullptr, 0);
    return nullptr;
  }
  uint8_t word[2];
  if (!read_exact(r, word, 2) || get16(word) != dict_layout::kVersion) {
    set_db_error(kOpDictOpen, kErrDictionary, nullptr, 0);
    return nullptr;
  }
  uint16_t len = 0;
  if (!read_record_into(r, d->header, kHeaderSize, &len) || len == 0) {
    set_db_error(kOpDictOpen, kErrDictRead, nullptr, r->error);
    return nullptr;
  }
  d->nkeys = get16(d->header + dict_layout::kHeaderNkeys);
  d->nfields = get16(d->header + dict_layout::kHeaderNfields);

  // Negative counts are carried as read (table opening refuses them) and
  // give no records here.
  if (d->nfields > 0) {
    d->fields = zeroed_storage(d->field_store, static_cast<size_t>(d->nfields));
    if (d->fields == nullptr) {
      set_db_error(kOpDictOpen, kErrDictMemory, nullptr, 0);
      return nullptr;
    }
  }
  for (int i = 0; i < d->nfields; ++i) {
    uint8_t rec[dict_layout::kFieldRecordSize];
    // A record shorter than 32 bytes leaves the members it does not reach 0.
    if (!read_record_into(r, rec, dict_layout::kFieldRecordSize, nullptr)) {
      set_db_error(kOpDictOpen, kErrDictRead, nullptr, r->error);
      return nullptr;
    }
    using namespace dict_layout;
    dict_field* f = &d->fields[i];
    std::memcpy(f->name, rec + kFieldName, kFieldNameLength);
    f->name[kFieldNameLength] = '\0';
    f->word16 = get16(rec + kFieldWord16);
    f->type = get16(rec + kFieldType);
    f->length = get16(rec + kFieldLength);
    f->offset = get16(rec + kFieldOffset);
    f->count = get16(rec + kFieldCount);
    f->elem_len = get16(rec + kFieldElemLen);
    f->flag0 = static_cast<int16_t>(rec[kFieldFlags] & 1);
    f->flag1 = static_cast<int16_t>((rec[kFieldFlags] >> 1) & 1);
    f->flag2 = static_cast<int16_t>((rec[kFieldFlags] >> 2) & 1);
    f->word30 = get16(rec + kFieldWord30);
  }

  if (d->nkeys >= 0) {
    d->keys = zeroed_storage(d->key_store, static_cast<size_t>(d->nkeys) + 1);
    if (d->keys == nullptr) {
      set_db_error(kOpDictOpen, kErrDictMemory, nullptr, 0);
      return nullptr;
    }
  }
  for (int k = 0; k <= d->nkeys; ++k) {
    uint8_t rec[dict_layout::kKeyRecordSize];
    if (!read_record_into(r, rec, dict_layout::kKeyRecordSize, nullptr)) {
      set_db_error(kOpDictOpen, kErrDictRead, nullptr, r->error);
      return nullptr;
    }
    for (int i = 0; i < kMaxKeyParts; ++i) d->keys[k].fields[i] = get16(rec + 2 * i);
  }
  return d;
}

}  // namespace

data_dict* dt_open(const char* table_path, const char* mode) {
  if (table_path == nullptr) table_path = "";
  std::string dict_path = std::string(table_path) + ".d";

  host::Host& h = host::current_host();
  int fd = h.open(dict_path.c_str(), host::Access::kReadOnly);
  if (fd < 0) {
    set_db_error(kOpDictOpen, kErrOpen, table_path, h.last_error());
    return nullptr;
  }
  if (mode == nullptr || mode[0] != 'r') {
    set_db_error(kOpDictOpen, kErrDictMode, nullptr, 0);
    h.close(fd);
    return nullptr;
  }
  dict_reader r = {fd, 0, 0, 0, 0, {}};
  std::unique_ptr<data_dict> d = read_dictionary(&r);
  h.close(fd);
  return d.release();  // the caller's, until dtclose
}
