// Opening a table: its dictionary, key part lists, index file, buffers and
// data file; and the shared file objects behind the data and index files.
//
// A file object is one open handle per file with a use count, so that two
// tables on the same file share one handle.  Two paths name the same
// object exactly when they name the same file (device and inode).
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

namespace {

// The largest entry a B-tree block can hold at least two of (the index
// algorithms need M >= 2): 4 + 245 key bytes.
constexpr int kMaxEntryLen = 249;

// s followed by suffix in *out: false when there is no memory for it.
bool join_text(const char* s, const char* suffix, std::string* out) {
  try {
    *out = std::string(s) + suffix;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The part of the canonical-name work that can fail: a path relative to a
// drive's current directory needs that directory from DOS (asked once per
// drive while files stay attached: file_registry::known_dirs).
bool check_current_dir(const char* path) {
  int drive;
  const char* rest;
  if (path[0] != '\0' && path[1] == ':') {
    drive = static_cast<unsigned char>(path[0]) & 0x1F;
    rest = path + 2;
  } else {
    drive = host::current_host().current_drive() + 1;
    rest = path;
  }
  if (rest[0] == '/' || rest[0] == '\\') return true;
  host::Host* h = &host::current_host();
  file_registry& files = engine().files;
  if (files.head == nullptr || files.known_dirs_host != h) {
    files.known_dirs = 0;
    files.known_dirs_host = h;
  }
  uint32_t bit = drive >= 0 && drive < 32 ? 1u << drive : 0;
  if (bit != 0 && (files.known_dirs & bit) != 0) return true;
  std::string dir;
  int r = h->current_dir(drive, &dir);
  if (r != 0) {
    set_db_error(kOpOpen, kErrOpen, path, dostoerrno(r));
    return false;
  }
  files.known_dirs |= bit;
  return true;
}

// Opens a new file object for path (whose host form is host_path) after
// no object was found for its file.  fd is the handle already opened.
file_object* new_file_object(const char* path, const std::string& host_path, int fd, int16_t mode,
                             const host::OpenInfo& info) {
  std::unique_ptr<file_object> made = zeroed_object<file_object>();
  if (made == nullptr || !join_text(host_path.c_str(), "", &made->name_store)) {
    set_db_error(kOpOpen, kErrNoMemory, path, 0);
    host::current_host().close(fd);
    return nullptr;
  }
  file_object* f = made.get();
  f->handle = fd;
  f->name = f->name_store.data();
  f->dev = info.id.dev;
  f->ino = info.id.ino;
  f->known_size = info.size > 0 ? info.size : 0;
  f->mode = mode;
  f->use_count = 1;
  f->next = std::move(engine().files.head);
  engine().files.head = std::move(made);
  return f;
}

// Checks what table opening relies on in the dictionary header and fields.
// Each refusal is code 1006 (operation 15) naming the table: the values
// come from a shared file and would otherwise size or place buffers wrongly.
bool check_dictionary(const db_table* t, const data_dict* d) {
  bool ok = true;
  // A record holds at least its status byte.
  if (t->rec_len < 1) ok = false;
  // The engine bytes start with the status byte and must leave room for
  // the fields (the log image is rec_len - rec_base bytes).
  if (t->rec_base < 1 || t->rec_base >= t->rec_len) ok = false;
  // Counts of records in the file cannot be negative.
  if (d->nfields < 0 || t->nkeys < 0) ok = false;
  // The index header has 127 root words: indexes 0..126.
  if (t->nkeys > kMaxIndexes - 1) ok = false;
  // Hashing reduces modulo the slot count: a hashed table needs slots.
  if (t->org == kOrgHashed && t->dict_long < 1) ok = false;
  // Every field lies within the stored record: the buffer list and keys
  // copy it between the record buffer and other areas.
  for (int i = 0; ok && i < d->nfields; ++i) {
    const dict_field& f = d->fields[i];
    if (f.offset < 0 || f.length < 0 ||
        static_cast<int32_t>(t->rec_base) + f.offset + f.length > t->rec_len) {
      ok = false;
    }
    // The key comparison, the buffer placement and the field copying know
    // the types 1 to 9 only; any other type in a shared file is damage (a
    // key of such a field would compare equal to every other).
    if (!known_field_type(f.type)) ok = false;
  }
  if (!ok) set_db_error(kOpOpen, kErrDictionary, t->path, 0);
  return ok;
}

// Checks the key part lists once built: refused with code 1006
// (operation 15) naming the table.
bool check_keys(const db_table* t) {
  for (int k = 0; k <= t->nkeys; ++k) {
    const key_part* parts = t->key_parts[k];
    int32_t len = 4;
    for (int i = 0; i < kMaxKeyParts && parts[i].length > 0; ++i) {
      len += parts[i].length;
    }
    // A block must hold at least two entries (and a key fits the 256 key
    // bytes of a search entry).
    if (len > kMaxEntryLen) {
      set_db_error(kOpOpen, kErrDictionary, t->path, 0);
      return false;
    }
  }
  return true;
}

// Fills the part list of index k from the dictionary's key k.
bool build_key_parts(data_dict* d, key_part* list, int k) {
  std::optional<dict_key> key = dtfindk(d, k);
  if (!key.has_value()) {
    set_db_error(kOpOpen, kErrDictionary, nullptr, 0);
    return false;
  }
  dict_key fields = *key;
  for (int i = 0; i < kMaxKeyParts; ++i) {
    if (fields.fields[i] <= 0) break;
    std::optional<dict_field> f = dtfindn(d, fields.fields[i]);
    if (!f.has_value()) {
      set_db_error(kOpOpen, kErrDictionary, nullptr, 0);
      return false;
    }
    list[i].length = f->length;
    list[i].offset = f->offset;
    list[i].type = f->type;
    list[i].count = f->count;
    list[i].elem_len = f->elem_len;
  }
  return true;
}

bool load_dictionary(db_table* t) {
  // Owned by the descriptor from here on, whether the open goes on or not.
  t->dict_store.reset(dt_open(t->path, "r"));
  data_dict* d = t->dict_store.get();
  if (d == nullptr) return false;
  const uint8_t* h = dtfindh(d);
  using namespace dict_layout;
  t->dict_long = get32(h + kHeaderRecordCount);
  t->rec_len = get16(h + kHeaderRecLen);
  t->rec_base = get16(h + kHeaderRecBase);
  t->org = get16(h + kHeaderOrg);
  t->hash_method = get16(h + kHeaderHashMethod);
  t->probe_method = get16(h + kHeaderProbeMethod);
  t->nkeys = get16(h + kHeaderNkeys);
  t->file_flags = get16(h + kHeaderFileFlags);
  if (!check_dictionary(t, d)) return false;
  t->probe_limit = t->org == kOrgHashed ? t->dict_long / 2 + 1 : 0;

  size_t lists = static_cast<size_t>(t->nkeys) + 1;
  t->key_parts = zeroed_storage(t->key_parts_store, lists);
  t->part_storage = zeroed_storage(t->part_store, lists * kPartSlots);
  if (t->key_parts == nullptr || t->part_storage == nullptr) {
    set_db_error(kOpOpen, kErrNoMemoryKeys, nullptr, 0);
    t->key_parts_store.clear();
    t->part_store.clear();
    t->key_parts = nullptr;
    t->part_storage = nullptr;
    return false;
  }
  for (size_t k = 0; k < lists; ++k) {
    t->key_parts[k] = t->part_storage + k * kPartSlots;
    if (!build_key_parts(d, t->key_parts[k], static_cast<int>(k))) return false;
  }
  if (!check_keys(t)) return false;
  t->dict = d;
  return true;
}

// Opens (and if need be creates) the index file: its handle, or -1.
int open_index_file(db_table* t, const char* mode) {
  std::string path;
  if (!join_text(t->path, ".i", &path)) {
    set_db_error(kOpOpen, kErrNoMemory, t->path, 0);
    return -1;
  }
  const char* index_path = path.c_str();
  int open_mode = mode[0] == 'r' ? kOpenReadOnly : kOpenReadWrite;
  if (mode[0] == 'w' && create_index_file(index_path) < 0) return -1;
  file_object* f = attach_file(index_path, open_mode);
  if (f == nullptr) {
    // Only a missing index file is created.  One that exists but cannot be
    // attached (no access, or attached read-only before) keeps its
    // contents, and the attach error stands.
    if (host::current_host().exists(index_path) || create_index_file(index_path) < 0) return -1;
    f = attach_file(index_path, open_mode);
    if (f == nullptr) return -1;
  }
  t->blk_buf = zeroed_storage(t->blk_store, kBlockSize);
  if (t->blk_buf == nullptr) {
    detach_file(f->handle);
    set_db_error(kOpOpen, kErrNoMemory, t->path, 0);
    return -1;
  }
  t->index_file = f;
  t->index_fd = f->handle;
  t->blk_slot = -1;
  t->cur_parts = nullptr;
  t->cur_index = -1;
  return f->handle;
}

// Undoes a dopen that failed after the descriptor was allocated.
void abandon(db_table* t) {
  if (t->index_file != nullptr) detach_file(t->index_file->handle);
  if (t->data_file != nullptr) detach_file(t->data_file->handle);
  t->index_file = nullptr;
  t->data_file = nullptr;
  free_table(t);
}

}  // namespace

int create_index_file(const char* index_path) {
  host::Host& h = host::current_host();
  int fd = h.create(index_path);
  if (fd < 0) {
    set_db_error(kOpOpen, kErrCreate, index_path, h.last_error());
    return -1;
  }
  static const uint8_t zero[kBlockSize] = {};
  int result = 1;
  for (int b = 0; b < 2; ++b) {
    long n = rom_write(fd, zero, kBlockSize, static_cast<int64_t>(b) * kBlockSize);
    if (n != kBlockSize) {
      set_db_error(kOpOpen, kErrIndexCreate, index_path, n < 0 ? h.last_error() : 0);
      result = -1;
      break;
    }
  }
  h.close(fd);
  return result;
}

file_object* attach_file(const char* path, int open_mode) {
  host::Host& h = host::current_host();
  // The object keeps the name as the host opens it, of any length.
  bool mapped_ok = false;
  std::string host_path = host::map_path(path, &mapped_ok);
  if (!check_current_dir(path)) return nullptr;

  // The open tells the file's identity as well, which finds an object
  // already attached for the same file under another name.
  host::OpenInfo info;
  int fd = h.open(path, host::Access::kReadWrite, &info);
  int16_t mode = kOpenReadWrite;
  int rw_error = 0;
  if (fd < 0) {
    rw_error = h.last_error();
    // Read-only, to use the file when the open mode allows it, or to find
    // an object already attached for it.
    fd = h.open(path, host::Access::kReadOnly, &info);
    mode = kOpenReadOnly;
    if (fd < 0) {
      set_db_error(kOpOpen, kErrOpen, path, open_mode == kOpenReadOnly ? h.last_error() : rw_error);
      return nullptr;
    }
  }
  for (file_object* f = engine().files.head.get(); f != nullptr; f = f->next.get()) {
    if (f->dev != info.id.dev || f->ino != info.id.ino) continue;
    h.close(fd);
    if (info.size > f->known_size) f->known_size = info.size;
    if (open_mode == kOpenReadWrite && f->mode == kOpenReadOnly) {
      set_db_error(kOpOpen, kErrOpen, path, -1);
      return nullptr;
    }
    ++f->use_count;
    return f;
  }
  if (mode == kOpenReadOnly && open_mode == kOpenReadWrite) {
    h.close(fd);
    set_db_error(kOpOpen, kErrOpen, path, rw_error);
    return nullptr;
  }
  return new_file_object(path, host_path, fd, mode, info);
}

int detach_file(int handle) {
  std::unique_ptr<file_object>* link = &engine().files.head;
  while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
  file_object* f = link->get();
  if (f == nullptr) return -1;
  if (--f->use_count <= 0) {
    host::current_host().close(f->handle);
    *link = std::move(f->next);  // unlinked and released
  }
  return handle;
}

int file_object_fd(const file_object* f) {
  for (const file_object* p = engine().files.head.get(); p != nullptr; p = p->next.get()) {
    if (p == f) return p->handle;
  }
  return -1;
}

namespace {

// The open mode's engine open mode and descriptor flags: "r" read-only,
// "a" append, "u" update, "w" write (the data file is made empty first).
// False (recorded) for any other mode, or a data file that cannot be made.
bool read_open_mode(const char* path, const char* mode, int* open_mode, uint8_t* flags) {
  host::Host& h = host::current_host();
  switch (mode[0]) {
    case 'r':
      *open_mode = kOpenReadOnly;
      *flags = kModeRead;
      return true;
    case 'a':
      *open_mode = kOpenReadWrite;
      *flags = kModeAppend;
      return true;
    case 'u':
      *open_mode = kOpenReadWrite;
      *flags = kModeUpdate;
      return true;
    case 'w': {
      *open_mode = kOpenReadWrite;
      *flags = kModeWrite;
      int fd = h.create(path);
      if (fd < 0) {
        set_db_error(kOpOpen, kErrCreate, path, h.last_error());
        return false;
      }
      h.close(fd);
      return true;
    }
    default:
      set_db_error(kOpOpen, kErrMode, mode, 0);
      return false;
  }
}

// Attaches the data file and keeps the table's path.  The data file is
// attached first: a missing one stops the open before the dictionary is
// read or an index file made, and the attach itself tells whether the
// file is there (no separate question to the server).
bool attach_data_file(db_table* t, const char* path, int open_mode) {
  t->data_file = attach_file(path, open_mode);
  if (t->data_file == nullptr) return false;
  t->data_fd = t->data_file->handle;
  try {
    t->path_store = path;
    t->path = t->path_store.data();
  } catch (const std::bad_alloc&) {
    t->path = nullptr;
  }
  if (t->path == nullptr) {
    set_db_error(kOpOpen, kErrNoMemory, path, 0);
    return false;
  }
  return true;
}

// The key buffer, as long as the longest key, and the record buffer.
bool make_buffers(db_table* t, const char* path) {
  int16_t longest = 0;
  for (int16_t k = 0; k <= t->nkeys; ++k) {
    int16_t len = select_index(t, k);
    if (len > longest) longest = len;
  }
  t->key_buf = zeroed_storage(t->key_store, static_cast<size_t>(longest > 0 ? longest : 1));
  t->rec_buf = zeroed_storage(t->rec_store, static_cast<size_t>(t->rec_len > 0 ? t->rec_len : 1));
  if (t->key_buf == nullptr || t->rec_buf == nullptr) {
    set_db_error(kOpOpen, kErrNoMemory, path, 0);
    return false;
  }
  return true;
}

}  // namespace

db_table* dopen(const char* path, const char* mode) {
  if (mode == nullptr) mode = "";
  if (path == nullptr) path = "";
  int open_mode;
  uint8_t flags;
  if (!read_open_mode(path, mode, &open_mode, &flags)) return nullptr;
  db_table* t = alloc_table();
  if (t == nullptr) return nullptr;
  bool opened = attach_data_file(t, path, open_mode) && load_dictionary(t) &&
                (!has_index_file(t) || open_index_file(t, mode) >= 0) && make_buffers(t, path);
  if (opened) {
    t->mode_flags = flags;
    t->cur_recno = 1;
    t->have_current = 0;
    opened = change_file_attach(t);
  }
  if (!opened) {
    abandon(t);
    return nullptr;
  }
  return t;
}
