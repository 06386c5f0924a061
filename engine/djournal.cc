// Change files: a redo record of every table change, so that a change cut
// short by a kill (or a failed write) is finished by the next program that
// changes the table, instead of leaving an index or a record half written.
//
// A change (one dinsert, dupdate or ddelete) runs as before, but while it
// runs the writes it makes to the table's data and index files are held in
// memory, in their order, and reads of those places see the held bytes.
// When it ends, the held writes go first into the table's change file
// NAME.J (beside the data file NAME), in one write, and then into the
// table's files in the same order and in the same pieces as the engine
// makes them; then the change file is marked done with one small write.
// Other programs see exactly the writes they always saw, in their order.
//
// The change file: little-endian,
//     header, 32 bytes:
//       0   "VCJ1"
//       4   state: 1 pending, 0 done (the mark is this word alone)
//       8   length of the whole record in bytes
//       12  number of places (16 bits), number of reads (16 bits)
//       16  db_checksum of bytes 8..15 and of bytes 32..length-1
//       24  zero
//     each place: file (0 data, 1 index), 0, length n (16 bits), byte
//       offset (32 bits), length of the old bytes there (16 bits, less
//       than n when the file ended inside the place), 0 (16 bits),
//       db_checksum of the old bytes (64 bits), then the n new bytes;
//     each read: file, 0, length (16 bits), byte offset (32 bits),
//       db_checksum of the bytes read (64 bits).
// The reads are the blocks, header words and records the change read to
// decide what to write, as the file held them.
//
// Finishing.  A pending record with a good checksum is finished, under the
// table's update lock, when every place holds its old bytes or its new
// bytes (a place the file ended in may hold zeros past the old bytes) and
// every read that no place covers reads as it did: no other program wrote
// there since.  Finishing writes every place again in order and marks the
// record done.  Otherwise the table is left alone and no change is made to
// it (kErrChangeFile).  A record that is incomplete or fails its checksum
// was cut short before any table write: it is marked done.
//
// Change files are used only when switched on (db_use_change_files): the
// purge switches them on for a real run; other users of the engine (the
// sample-area builder, the tests of the engine itself) make exactly the
// calls they always made.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "host/host.h"

namespace {

constexpr char kMark[4] = {'V', 'C', 'J', '1'};
constexpr int kHeader = 32;
constexpr int kPlaceHead = 20;
constexpr int kReadHead = 16;
// A change touches a few dozen blocks at most; a record longer than this
// is not one this engine wrote.
constexpr uint32_t kMostLength = 4u << 20;
constexpr uint8_t kData = 0;
constexpr uint8_t kIndex = 1;

}  // namespace

// The change file of one table open for writing (listed in
// engine_state::changes, state.h, with the held change).
struct change_file {
  db_table* t;
  int fd;  // -1: it could not be opened or made; changes go unrecorded
  change_file* next;
  // The hold (db_table::hold_serial) in which the file was last found with
  // nothing pending and every change since ended done, or 0.  Within one
  // hold of the update lock no other program changes the table, and only
  // a writer of the table writes its change file, so the next change of
  // that hold need not read the file again to look for a pending record.
  uint32_t clean_in_hold = 0;
};

namespace {

// The change being held (engine_state::changes).
change_scope& scope() { return engine().changes.scope; }

change_file* file_of(const db_table* t) {
  for (change_file* c = engine().changes.head; c != nullptr; c = c->next) {
    if (c->t == t) return c;
  }
  return nullptr;
}

int fd_of(const db_table* t, uint8_t file) { return file == kData ? t->data_fd : t->index_fd; }

bool scoped_file(int fd, uint8_t* file) {
  if (!scope().active) return false;
  if (fd == scope().t->data_fd) {
    *file = kData;
    return true;
  }
  if (has_index_file(scope().t) && fd == scope().t->index_fd) {
    *file = kIndex;
    return true;
  }
  return false;
}

std::string change_path(const char* table_path) { return std::string(table_path) + ".J"; }

// The table's name for messages: the last component of its path.
void note_refusal(const db_table* t) {
  const char* p = t->path;
  for (const char* c = t->path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') p = c + 1;
  }
  char* refused = engine().changes.refused;
  size_t n = 0;
  for (; p[n] != '\0' && n + 1 < sizeof engine().changes.refused; ++n) {
    char ch = p[n];
    refused[n] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  refused[n] = '\0';
  set_db_error(kOpCheck, kErrChangeFile, t->path, 0);
}

// Notes the change file of path (its last component, upper case) that
// could not be opened or made, with the system error number.
void note_unusable(const std::string& path, int error) {
  size_t from = path.find_last_of("\\/:");
  from = from == std::string::npos ? 0 : from + 1;
  char* out = engine().changes.unusable;
  size_t n = 0;
  for (; from + n < path.size() && n + 1 < sizeof engine().changes.unusable; ++n) {
    out[n] = host::upper_ascii(path[from + n]);
  }
  out[n] = '\0';
  engine().changes.unusable_error = error;
}

bool sync_fd(int fd) {
  return !engine().changes.sync || fd < 0 || host::current_host().sync(fd) == 0;
}

bool mark_done(int fd) {
  static const uint8_t zero[4] = {};
  return host::current_host().write_at(fd, zero, sizeof zero, 4) == static_cast<long>(sizeof zero);
}

// The pending record of a change file: 1 with its bytes, 0 none (no file,
// done, or not a record at all), -1 the file cannot be read, -2 a pending
// record that is cut short or fails its checksum.
int read_pending(int fd, std::vector<uint8_t>* rec) {
  host::Host& h = host::current_host();
  uint8_t head[kHeader];
  long got = h.read_at(fd, head, sizeof head, 0);
  if (got < 0) return -1;
  if (got < kHeader || std::memcmp(head, kMark, sizeof kMark) != 0 || get_u32(head + 4) != 1) {
    return 0;
  }
  uint32_t length = get_u32(head + 8);
  if (length < kHeader || length > kMostLength) return -2;
  rec->assign(length, 0);
  std::memcpy(rec->data(), head, kHeader);
  if (length > kHeader) {
    got = h.read_at(fd, rec->data() + kHeader, length - kHeader, kHeader);
    if (got < 0) return -1;
    if (static_cast<uint32_t>(got) != length - kHeader) return -2;
  }
  return 1;
}

uint64_t record_checksum(const std::vector<uint8_t>& rec) {
  uint64_t a = db_checksum(rec.data() + 8, 8);
  uint64_t b = db_checksum(rec.data() + kHeader, rec.size() - kHeader);
  uint8_t both[16];
  put32(both, static_cast<int64_t>(a & 0xFFFFFFFFu));
  put32(both + 4, static_cast<int64_t>(a >> 32));
  put32(both + 8, static_cast<int64_t>(b & 0xFFFFFFFFu));
  put32(both + 12, static_cast<int64_t>(b >> 32));
  return db_checksum(both, sizeof both);
}

uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<int64_t>(v & 0xFFFFFFFFu));
  put32(p + 4, static_cast<int64_t>(v >> 32));
}

struct parsed_place {
  uint8_t file;
  int64_t off;
  const uint8_t* bytes;
  uint16_t n;
  uint16_t old_n;
  uint64_t old_sum;
};
struct parsed_read {
  uint8_t file;
  int64_t off;
  uint16_t n;
  uint64_t sum;
};

// Splits a record whose checksum was found good; false when its counts do
// not fit its length (then it is treated as cut short).
bool parse(const std::vector<uint8_t>& rec, std::vector<parsed_place>* places,
           std::vector<parsed_read>* reads) {
  size_t at = kHeader;
  int np = get_u16(rec.data() + 12);
  int nr = get_u16(rec.data() + 14);
  for (int i = 0; i < np; ++i) {
    if (at + kPlaceHead > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_place pl{p[0], get_u32(p + 4), p + kPlaceHead, get_u16(p + 2), get_u16(p + 8),
                    get64(p + 12)};
    if (pl.file > kIndex || pl.old_n > pl.n) return false;
    at += kPlaceHead;
    if (at + pl.n > rec.size()) return false;
    at += pl.n;
    places->push_back(pl);
  }
  for (int i = 0; i < nr; ++i) {
    if (at + kReadHead > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_read r{p[0], get_u32(p + 4), get_u16(p + 2), get64(p + 8)};
    if (r.file > kIndex) return false;
    reads->push_back(r);
    at += kReadHead;
  }
  return at == rec.size();
}

bool overlaps(uint8_t fa, int64_t a, int64_t an, uint8_t fb, int64_t b, int64_t bn) {
  return fa == fb && a < b + bn && b < a + an;
}

// Whether the place holds its old bytes now, or the new bytes of one of the
// change's writes there (a change may write a block more than once).
bool place_holds_old_or_new(db_table* t, const parsed_place& p,
                            const std::vector<parsed_place>& places) {
  std::vector<uint8_t> now(p.n, 0);
  long got = host::current_host().read_at(fd_of(t, p.file), now.data(), p.n, p.off);
  if (got < 0) return false;
  if (got == p.n) {
    for (const parsed_place& q : places) {
      if (q.file == p.file && q.off == p.off && q.n == p.n &&
          std::memcmp(now.data(), q.bytes, p.n) == 0) {
        return true;
      }
    }
  }
  if (got < p.old_n) return false;
  if (db_checksum(now.data(), p.old_n) != p.old_sum) return false;
  // Past the old end of the file: nothing, or zeros (a later place was
  // written first), or part of the new bytes.
  for (long i = p.old_n; i < got; ++i) {
    if (now[i] != 0 && now[i] != p.bytes[i]) return false;
  }
  return true;
}

bool read_unchanged(db_table* t, const parsed_read& r, const std::vector<parsed_place>& places) {
  for (const parsed_place& p : places) {
    if (overlaps(r.file, r.off, r.n, p.file, p.off, p.n)) return true;  // judged as a place
  }
  std::vector<uint8_t> now(r.n, 0);
  long got = host::current_host().read_at(fd_of(t, r.file), now.data(), r.n, r.off);
  return got == r.n && db_checksum(now.data(), r.n) == r.sum;
}

// 1 finished (or nothing to finish), 0 refused, -1 a file operation failed.
int finish_pending(db_table* t, change_file* c) {
  std::vector<uint8_t> rec;
  int s = read_pending(c->fd, &rec);
  if (s == 0) return 1;
  if (s == -1) return -1;
  std::vector<parsed_place> places;
  std::vector<parsed_read> reads;
  if (s == -2 || get64(rec.data() + 16) != record_checksum(rec) || !parse(rec, &places, &reads)) {
    // Cut short before any table write: nothing to finish.
    return mark_done(c->fd) ? 1 : -1;
  }
  for (const parsed_place& p : places) {
    if (p.file == kIndex && !has_index_file(t)) return 0;
    if (!place_holds_old_or_new(t, p, places)) return 0;
  }
  for (const parsed_read& r : reads) {
    if (r.file == kIndex && !has_index_file(t)) return 0;
    if (!read_unchanged(t, r, places)) return 0;
  }
  host::Host& h = host::current_host();
  for (const parsed_place& p : places) {
    long put = h.write_at(fd_of(t, p.file), p.bytes, p.n, p.off);
    cache_written(fd_of(t, p.file), p.off, p.bytes, static_cast<size_t>(p.n), put);
    if (put != p.n) return -1;
    int64_t end = p.off + p.n;
    file_object* f = p.file == kData ? t->data_file : t->index_file;
    if (f != nullptr && end > f->known_size) f->known_size = end;
  }
  h.dup_close(t->data_fd);
  if (!sync_fd(t->data_fd) || (has_index_file(t) && !sync_fd(t->index_fd))) return -1;
  return mark_done(c->fd) ? 1 : -1;
}

// The old bytes of a held place: from what the change read of the file,
// else read now (the change's own writes are still held, so the file holds
// what it held before the change).  Their length is less than the place's
// when the file ends inside it.
std::vector<uint8_t> old_bytes(const held_write& w) {
  for (const read_note& r : scope().reads) {
    if (r.file == w.file && r.off <= w.off &&
        w.off + static_cast<int64_t>(w.bytes.size()) <= r.off + static_cast<int64_t>(r.bytes.size())) {
      auto from = r.bytes.begin() + (w.off - r.off);
      return std::vector<uint8_t>(from, from + static_cast<int64_t>(w.bytes.size()));
    }
  }
  std::vector<uint8_t> b(w.bytes.size(), 0);
  long got = host::current_host().read_at(fd_of(scope().t, w.file), b.data(), b.size(), w.off);
  b.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return b;
}

std::vector<uint8_t> build_record(std::vector<std::vector<uint8_t>>* olds) {
  std::vector<uint8_t> rec(kHeader, 0);
  for (const held_write& w : scope().writes) {
    olds->push_back(old_bytes(w));
    const std::vector<uint8_t>& old = olds->back();
    uint8_t head[kPlaceHead] = {};
    head[0] = w.file;
    put16(head + 2, static_cast<int32_t>(w.bytes.size()));
    put32(head + 4, w.off);
    put16(head + 8, static_cast<int32_t>(old.size()));
    put64(head + 12, db_checksum(old.data(), old.size()));
    rec.insert(rec.end(), head, head + kPlaceHead);
    rec.insert(rec.end(), w.bytes.begin(), w.bytes.end());
  }
  for (const read_note& r : scope().reads) {
    uint8_t head[kReadHead] = {};
    head[0] = r.file;
    put16(head + 2, static_cast<int32_t>(r.bytes.size()));
    put32(head + 4, r.off);
    put64(head + 8, db_checksum(r.bytes.data(), r.bytes.size()));
    rec.insert(rec.end(), head, head + kReadHead);
  }
  std::memcpy(rec.data(), kMark, sizeof kMark);
  put32(rec.data() + 4, 1);
  put32(rec.data() + 8, static_cast<int64_t>(rec.size()));
  put16(rec.data() + 12, static_cast<int32_t>(scope().writes.size()));
  put16(rec.data() + 14, static_cast<int32_t>(scope().reads.size()));
  put64(rec.data() + 16, record_checksum(rec));
  return rec;
}

// Issues the held writes through the change file.
bool issue_held(change_file* c) {
  db_table* t = scope().t;
  host::Host& h = host::current_host();
  for (const held_write& w : scope().writes) {
    if (w.off < 0 || w.off + static_cast<int64_t>(w.bytes.size()) > static_cast<int64_t>(UINT32_MAX)) {
      // Past the 32-bit offsets a change file records: refused unwritten.
      set_db_error(kOpWriteRecord, kErrRecordNumber, t->path, 0);
      return false;
    }
  }
  std::vector<std::vector<uint8_t>> olds;
  std::vector<uint8_t> rec = build_record(&olds);
  if (rec.size() > kMostLength ||
      h.write_at(c->fd, rec.data(), rec.size(), 0) != static_cast<long>(rec.size()) ||
      !sync_fd(c->fd)) {
    // Nothing of the change reached the table.
    set_db_error(kOpWriteRecord, kErrShortTransfer, t->path, h.last_error());
    return false;
  }
  // A write that fails is made once more with the ones after it: the
  // table's update lock is still held, so no other program wrote there
  // since, and a write cut short is mended by writing it whole.
  bool retried = false;
  const db_error before = db_error_state();
  for (size_t i = 0; i < scope().writes.size(); ++i) {
    const held_write& w = scope().writes[i];
    long put = h.write_at(fd_of(t, w.file), w.bytes.data(), w.bytes.size(), w.off);
    cache_written(fd_of(t, w.file), w.off, w.bytes.data(), w.bytes.size(), put);
    if (put != static_cast<long>(w.bytes.size())) {
      set_db_error(w.file == kData ? kOpWriteRecord : kOpCheck,
                   w.file == kData ? kErrShortTransfer : kErrIndexBlock, t->path,
                   w.file == kData ? (put < 0 ? h.last_error() : 0)
                                   : static_cast<int32_t>(w.off / kBlockSize));
      // Failed again: the change file keeps the change, and whoever
      // changes the table next (this program's next change, or the next
      // program) finishes it.
      if (retried) return false;
      retried = true;
      --i;
      continue;
    }
    if (w.dup_close_after) h.dup_close(t->data_fd);
  }
  if (retried) {
    // The retry made the change whole: its failure is not the change's.
    if (before.pending) {
      set_db_error(before.operation, before.code, before.name, before.detail);
    } else {
      derror();
    }
  }
  if (engine().changes.sync &&
      (!sync_fd(t->data_fd) || (has_index_file(t) && !sync_fd(t->index_fd)))) {
    return true;  // written; the record stays pending and is finished again later
  }
  mark_done(c->fd);  // a mark that fails leaves a record that finishes as a no-op
  return true;
}

}  // namespace

void db_use_change_files(bool on, bool sync) {
  change_files& s = engine().changes;
  s.on = on;
  s.sync = sync;
  s.refused[0] = '\0';
  s.unusable[0] = '\0';
  s.unusable_error = 0;
}

const char* db_unusable_change_file(int* error) {
  const change_files& s = engine().changes;
  if (s.unusable[0] == '\0') return nullptr;
  if (error != nullptr) *error = s.unusable_error;
  return s.unusable;
}

const char* db_refused_change() {
  const char* refused = engine().changes.refused;
  return refused[0] != '\0' ? refused : nullptr;
}

bool change_file_attach(db_table* t) {
  if (!engine().changes.on || (t->mode_flags & (kModeWrite | kModeUpdate | kModeAppend)) == 0) return true;
  change_file* c = new (std::nothrow) change_file{t, -1, engine().changes.head, 0};
  if (c == nullptr) {
    set_db_error(kOpOpen, kErrNoMemory, t->path, 0);
    return false;
  }
  host::Host& h = host::current_host();
  // Beside the data file as it was found (its name matched without regard
  // to case): the name of the change file then matches as given, and is
  // not looked up in the directory at every open.
  const char* data = t->data_file != nullptr ? t->data_file->name : t->path;
  std::string path = change_path(data);
  c->fd = h.open(path, host::Access::kReadWrite);
  int error = c->fd < 0 ? h.last_error() : 0;
  if (c->fd < 0 && h.exists(path)) {
    // Made by another program since the open (else the open tells again).
    c->fd = h.open(path, host::Access::kReadWrite);
    error = c->fd < 0 ? h.last_error() : 0;
  } else if (c->fd < 0) {
    c->fd = h.create(path);
    error = c->fd < 0 ? h.last_error() : 0;
    // Made by this program for every program of the area: it takes the
    // data file's owner and mode, so that the others can open it as well.
    if (c->fd >= 0) h.take_owner(c->fd, data);
  }
  if (c->fd < 0) {
    note_unusable(path, error);
    set_db_error(kOpOpen, kErrOpen, path.c_str(), error);
    delete c;
    return false;
  }
  engine().changes.head = c;
  return true;
}

void change_file_detach(db_table* t) {
  for (change_file** p = &engine().changes.head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->t == t) {
      change_file* c = *p;
      *p = c->next;
      if (c->fd >= 0) host::current_host().close(c->fd);
      delete c;
      return;
    }
  }
}

int dchange_pending(db_table* t) {
  change_file* c = file_of(t);
  if (c == nullptr || c->fd < 0) return 0;
  uint8_t head[kHeader];
  long got = host::current_host().read_at(c->fd, head, sizeof head, 0);
  return got == kHeader && std::memcmp(head, kMark, sizeof kMark) == 0 && get_u32(head + 4) == 1
             ? 1
             : 0;
}

int dfinish_change(db_table* t) {
  change_file* c = file_of(t);
  if (c == nullptr || c->fd < 0) return 0;
  int r = finish_pending(t, c);
  if (r == 0) {
    note_refusal(t);
    return -1;
  }
  if (r < 0) {
    set_db_error(kOpCheck, kErrChangeFile, t->path, host::current_host().last_error());
    return -1;
  }
  return 1;
}

int dchange_file_state(const char* table_path) {
  host::Host& h = host::current_host();
  int fd = h.open(change_path(table_path), host::Access::kReadOnly);
  if (fd < 0) return 0;
  std::vector<uint8_t> rec;
  int s = read_pending(fd, &rec);
  h.close(fd);
  if (s == 1 && get64(rec.data() + 16) != record_checksum(rec)) s = -2;
  return s == 1 ? 1 : s == -2 ? 2 : s == -1 ? -1 : 0;
}

int dchange_discard(const char* table_path) {
  host::Host& h = host::current_host();
  int fd = h.open(change_path(table_path), host::Access::kReadWrite);
  if (fd < 0) return dchange_file_state(table_path) == 0 ? 0 : -1;
  std::vector<uint8_t> rec;
  int s = read_pending(fd, &rec);
  int r = 0;
  if (s == 1 || s == -2) r = mark_done(fd) ? 1 : -1;
  if (s == -1) r = -1;
  h.close(fd);
  return r;
}

bool change_begin(db_table* t) {
  change_file* c = file_of(t);
  if (c == nullptr || c->fd < 0 || scope().active) return true;
  const bool known_clean = t->held && t->hold_serial != 0 && c->clean_in_hold == t->hold_serial;
  if (!known_clean) {
    c->clean_in_hold = 0;
    if (dfinish_change(t) < 0) return false;
    if (t->held) c->clean_in_hold = t->hold_serial;
  }
  scope().active = true;
  scope().t = t;
  scope().writes.clear();
  scope().reads.clear();
  return true;
}

bool change_end(db_table* t) {
  if (!scope().active || scope().t != t) return true;
  scope().active = false;
  if (scope().writes.empty()) return true;
  change_file* c = file_of(t);
  bool ok = issue_held(c);
  // A change that did not end done leaves its record for the next change
  // to finish: that one must look again.
  if (!ok && c != nullptr) c->clean_in_hold = 0;
  scope().writes.clear();
  scope().reads.clear();
  return ok;
}

bool change_holds_write(int fd, const void* buf, size_t n, int64_t off) {
  uint8_t file;
  if (!scoped_file(fd, &file)) return false;
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  scope().writes.push_back(held_write{file, off, std::vector<uint8_t>(b, b + n), false});
  return true;
}

long change_read(int fd, void* buf, size_t n, int64_t off, long got) {
  uint8_t file;
  if (!scoped_file(fd, &file)) return got;
  uint8_t* b = static_cast<uint8_t*>(buf);
  if (got > 0) {
    scope().reads.push_back(read_note{file, off, std::vector<uint8_t>(b, b + got)});
  }
  const int64_t end = off + static_cast<int64_t>(n);
  bool zeroed = false;
  for (const held_write& w : scope().writes) {
    const int64_t wend = w.off + static_cast<int64_t>(w.bytes.size());
    if (w.file != file || w.off >= end || wend <= off) continue;
    if (got < 0) {
      if (w.off > off || wend < end) continue;  // only a held write of the whole of it answers
      got = 0;
    }
    if (!zeroed && got < static_cast<long>(n)) {
      std::memset(b + got, 0, n - static_cast<size_t>(got));
      zeroed = true;
    }
    int64_t from = w.off > off ? w.off : off;
    int64_t to = wend < end ? wend : end;
    std::memcpy(b + (from - off), w.bytes.data() + (from - w.off), static_cast<size_t>(to - from));
    if (to - off > got) got = static_cast<long>(to - off);
  }
  return got;
}

int64_t change_size(int fd, int64_t size) {
  uint8_t file;
  if (size < 0 || !scoped_file(fd, &file)) return size;
  for (const held_write& w : scope().writes) {
    int64_t wend = w.off + static_cast<int64_t>(w.bytes.size());
    if (w.file == file && wend > size) size = wend;
  }
  return size;
}

int change_dup_close(int fd) {
  uint8_t file;
  if (scoped_file(fd, &file) && file == kData && !scope().writes.empty()) {
    scope().writes.back().dup_close_after = true;
    return 0;
  }
  return host::current_host().dup_close(fd);
}
