// Change files: a redo record of every table change, so that a change cut
// short by a kill, a power cut or a failed write is finished by the next
// program that changes the table, instead of leaving an index or a record
// half written.  The layout and the rule that makes it safe are in
// FORMAT.md ("Change files").
//
// Two ways of holding writes back, both ending in the same record:
//
// - An operation outside a hold of the update lock (one dinsert, dupdate
//   or ddelete): its writes are held in memory in the engine's order, and
//   reads of those places see them.  When it ends, the writes go into the
//   change file NAME.J in one record, then into the table's files in the
//   same order and pieces as the engine made them, then the record is
//   marked done.  Other programs, which may be reading the table at the
//   same moment, see the writes they always saw, in their order.
//
// - A hold (dhold(t, true): this program has the update lock, and no other
//   program changes the table until it gives it back): the writes of every
//   operation of the hold are gathered by place, the latest bytes of each
//   place kept once, and every later read sees them.  Nothing is issued
//   until the hold commits (dcommit, or dhold(t, false), or the hold's
//   changes passing kHoldBytes): one record of every place the hold
//   changed, then each place once, in ascending offset order, adjacent
//   places in one write, then the done mark.
//
// With sync (db_use_change_files), the record is made durable before the
// table writes, the table files before the done mark, and the done mark
// before the hold ends, so that a power cut at any moment leaves either
// nothing of the change, or a durable record that the next program
// finishes, and never a pending record of a change that was whole before
// another program changed the table again.
//
// Change files are used only when switched on (db_use_change_files): the
// purge switches them on for a real run; other users of the engine (the
// sample-area builder, the tests of the engine itself) make exactly the
// calls they always made.
#include <algorithm>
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

// Marks of the two record layouts: 1, one old-bytes checksum per place
// (written by earlier versions, still finished); 2, one per sector.
constexpr char kMark1[4] = {'V', 'C', 'J', '1'};
constexpr char kMark2[4] = {'V', 'C', 'J', '2'};
constexpr int kHeader = 32;
constexpr int kPlaceHead1 = 20;
constexpr int kReadHead1 = 16;
constexpr int kPlaceHead2 = 12;
constexpr int kSectorHead = 12;
constexpr int kRead2 = 20;
constexpr int64_t kSector = 512;
// A hold's changes are committed (and the hold goes on) once what is kept
// of them passes this; a record is never longer than kMostLength, and one
// longer than that is not one this engine wrote.
constexpr size_t kHoldBytes = 1u << 20;
constexpr uint32_t kMostLength = 4u << 20;
constexpr uint8_t kData = 0;
constexpr uint8_t kIndex = 1;

// A write held during an operation outside a hold, in the engine's order.
struct op_write {
  uint8_t file;
  int64_t off;
  std::vector<uint8_t> bytes;
  bool dup_close_after;  // the engine made the data file's length visible here
};

// A read made during an operation, as the file answered it: its bytes are
// the n at `at` of the operation's read_bytes.
struct op_read {
  uint8_t file;
  int64_t off;
  size_t at;
  uint32_t n;
};

// A place a hold changed: its latest bytes (n at `at` of the hold's
// place_bytes), and the file's bytes there before the hold (old_n at
// old_at; fewer when the file ended inside the place).  Kept in a vector
// by offset, so that a look-up is a binary search and no place costs an
// allocation of its own.
struct hold_place {
  int64_t off;
  size_t at;
  uint32_t n;
  size_t old_at;
  uint32_t old_n;
  int64_t end() const { return off + static_cast<int64_t>(n); }
};

// A read that decided what to write: where, and the checksum of its bytes.
struct read_sum {
  uint8_t file;
  int64_t off;
  uint32_t n;
  uint64_t sum;
};

// A read that a hold's changes may rest on: where, and its bytes (the n
// at `at` of the hold's read_bytes).  Its checksum is taken at the commit,
// and only when no place of the hold overlaps it: the recovery judges
// such a read as the place, so the record need not list it.
struct hold_read {
  uint8_t file;
  int64_t off;
  uint32_t n;
  size_t at;
};

// The first place of `places` (in ascending order, never overlapping)
// that ends after off.
std::vector<hold_place>::const_iterator first_ending_after(const std::vector<hold_place>& places, int64_t off) {
  return std::partition_point(places.begin(), places.end(), [off](const hold_place& p) { return p.end() <= off; });
}

bool overlaps_a_place(const std::vector<hold_place>& places, int64_t off, uint32_t n) {
  auto i = first_ending_after(places, off);
  return i != places.end() && i->off < off + static_cast<int64_t>(n);
}

// The reads of a hold already kept, by place: an open-addressing table
// of indexes into read_sums, emptied in one step by a new generation.
class read_set {
 public:
  // Whether the read (file, off, n) is new to the hold; if so it is taken
  // as reads[index], which the caller appends.
  bool add(const std::vector<hold_read>& sums, uint8_t file, int64_t off, uint32_t n, size_t index) {
    if ((index + 1) * 2 > slots_.size()) grow(sums);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(file, off, n) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.gen != gen_) {
        s = slot{gen_, static_cast<uint32_t>(index)};
        return true;
      }
      const hold_read& r = sums[s.index];
      if (r.off == off && r.n == n && r.file == file) return false;
    }
  }
  void clear() {
    if (++gen_ == 0) {  // the generations went round: start afresh
      slots_.assign(slots_.size(), slot{});
      gen_ = 1;
    }
  }

 private:
  struct slot {
    uint32_t gen = 0;  // taken in generation gen_; 0 never is
    uint32_t index = 0;
  };
  static size_t hash(uint8_t file, int64_t off, uint32_t n) {
    uint64_t k = (static_cast<uint64_t>(off) << 1 | file) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((k ^ (k >> 29) ^ n) * 0xBF58476D1CE4E5B9ull >> 32);
  }
  void grow(const std::vector<hold_read>& sums) {
    std::vector<slot> old = std::move(slots_);
    const uint32_t old_gen = gen_;
    slots_.assign(old.empty() ? 64 : old.size() * 2, slot{});
    gen_ = 1;
    const size_t mask = slots_.size() - 1;
    for (const slot& o : old) {
      if (o.gen != old_gen) continue;
      const hold_read& r = sums[o.index];
      size_t i = hash(r.file, r.off, r.n) & mask;
      while (slots_[i].gen == gen_) i = (i + 1) & mask;
      slots_[i] = slot{gen_, o.index};
    }
  }
  std::vector<slot> slots_;
  uint32_t gen_ = 1;
};

}  // namespace

// The change file of one table open for writing (listed in
// engine_state::changes, state.h), and what its operation or hold holds.
struct change_file {
  db_table* t = nullptr;
  int fd = -1;  // -1: it could not be opened or made; changes go unrecorded
  change_file_ptr next;
  // The hold (db_table::hold_serial) in which the file was last found with
  // nothing pending and every change since ended done, or 0.  Within one
  // hold of the update lock no other program changes the table, and only
  // a writer of the table writes its change file, so the next change of
  // that hold need not read the file again to look for a pending record.
  uint32_t clean_in_hold = 0;
  // The operation running (while engine().changes.op is this file).
  std::vector<op_write> writes;  // outside a hold
  std::vector<op_read> reads;    // every read of the operation
  std::vector<uint8_t> read_bytes;  // their bytes
  // The hold's changes not yet committed: the places of each file, which
  // never overlap, in ascending offset order, and their bytes (a place
  // that is merged into a larger one leaves its bytes unused until the
  // commit); the reads that decided them (each once, found through
  // read_seen).
  std::vector<hold_place> places[2];
  std::vector<uint8_t> place_bytes;
  std::vector<hold_read> read_sums;
  std::vector<uint8_t> read_kept;  // their bytes
  read_set read_seen;
  bool grew = false;  // a held record grew the data file
  bool activates = false;  // a held record is active where it was not
  size_t kept = 0;    // bytes kept for the hold's changes
  bool counted = false;  // counted in engine().changes.pending
  // With sync: a commit within a hold marked its record done without
  // making the mark durable.  No other program changes the table while
  // the hold lasts, so the mark is made durable once, when the hold ends
  // or the table closes (or a later record supersedes it).
  bool mark_unsynced = false;
  // The record marked done last was found torn when the table was opened
  // (dchange_pending): the next finishing finishes it, under the lock.
  bool torn_done = false;
};

void change_file_release::operator()(change_file* c) const noexcept {
  std::default_delete<change_file>{}(c);
}

namespace {

change_files& changes() { return engine().changes; }

change_file* file_of(const db_table* t) {
  for (change_file* c = changes().head.get(); c != nullptr; c = c->next.get()) {
    if (c->t == t) return c;
  }
  return nullptr;
}

int fd_of(const db_table* t, uint8_t file) { return file == kData ? t->data_fd : t->index_fd; }

bool file_of_fd(const db_table* t, int fd, uint8_t* file) {
  if (fd == t->data_fd) {
    *file = kData;
    return true;
  }
  if (has_index_file(t) && fd == t->index_fd) {
    *file = kIndex;
    return true;
  }
  return false;
}

// Whether the changes of t are gathered for its hold's commit.
bool gathering(const db_table* t) { return t->held && engine().changes.group; }

bool hold_pending(const change_file* c) { return !c->places[kData].empty() || !c->places[kIndex].empty(); }

// The change file whose hold has changes of the file fd not yet issued.
change_file* holder_of(int fd, uint8_t* file) {
  if (changes().pending == 0) return nullptr;
  for (change_file* c = changes().head.get(); c != nullptr; c = c->next.get()) {
    if (c->counted && file_of_fd(c->t, fd, file)) return c;
  }
  return nullptr;
}

void count_pending(change_file* c) {
  bool now = hold_pending(c);
  if (now != c->counted) changes().pending += now ? 1 : -1;
  c->counted = now;
}

// Drops what the hold of c holds: committed, or given up.
void drop_hold(change_file* c) {
  c->places[kData].clear();
  c->places[kIndex].clear();
  c->place_bytes.clear();
  c->read_sums.clear();
  c->read_kept.clear();
  c->read_seen.clear();
  c->grew = false;
  c->activates = false;
  c->kept = 0;
  count_pending(c);
}

std::string change_path(const char* table_path) { return std::string(table_path) + ".J"; }

// The table's name for messages: the last component of its path.
void note_refusal(const db_table* t) {
  const char* p = t->path;
  for (const char* c = t->path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') p = c + 1;
  }
  char* refused = changes().refused;
  size_t n = 0;
  for (; p[n] != '\0' && n + 1 < sizeof changes().refused; ++n) {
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
  char* out = changes().unusable;
  size_t n = 0;
  for (; from + n < path.size() && n + 1 < sizeof changes().unusable; ++n) {
    out[n] = host::upper_ascii(path[from + n]);
  }
  out[n] = '\0';
  changes().unusable_error = error;
}

bool sync_fd(int fd) {
  return !changes().sync || fd < 0 || host::current_host().sync(fd) == 0;
}

bool mark_done(int fd) {
  static const uint8_t zero[4] = {};
  return host::current_host().write_at(fd, zero, sizeof zero, 4) == static_cast<long>(sizeof zero);
}

int layout_of(const uint8_t* head) {
  if (std::memcmp(head, kMark1, 4) == 0) return 1;
  if (std::memcmp(head, kMark2, 4) == 0) return 2;
  return 0;
}

// The pending record of a change file (with done_too, the record marked
// done as well): 1 with its bytes, 0 none (no file, done, or not a record
// at all), -1 the file cannot be read, -2 a record that is cut short.
int read_pending(int fd, std::vector<uint8_t>* rec, bool done_too = false) {
  host::Host& h = host::current_host();
  uint8_t head[kHeader];
  long got = h.read_at(fd, head, sizeof head, 0);
  if (got < 0) return -1;
  if (got < kHeader || layout_of(head) == 0) return 0;
  if (get_u32(head + 4) != 1 && (!done_too || get_u32(head + 4) != 0)) return 0;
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

// The checksum of a record: of its counts (bytes 8 up to the checksum) and
// of everything after the header.
uint64_t record_checksum(const std::vector<uint8_t>& rec) {
  const size_t sum_at = layout_of(rec.data()) == 2 ? 24 : 16;
  uint64_t a = db_checksum(rec.data() + 8, sum_at - 8);
  uint64_t b = db_checksum(rec.data() + kHeader, rec.size() - kHeader);
  uint8_t both[16];
  put64(both, a);
  put64(both + 8, b);
  return db_checksum(both, sizeof both);
}

uint64_t stored_checksum(const std::vector<uint8_t>& rec) {
  return get_u64(rec.data() + (layout_of(rec.data()) == 2 ? 24 : 16));
}

// One sector's share of a place (a whole place in the first layout): its
// bytes' offset and count, how many of them the file held before, and the
// checksum of those old bytes.
struct parsed_piece {
  int64_t off;
  uint32_t n;
  uint32_t old_n;
  uint64_t old_sum;
};
struct parsed_place {
  uint8_t file;
  int64_t off;
  uint32_t n;
  const uint8_t* bytes;
  std::vector<parsed_piece> pieces;
};
struct parsed_read {
  uint8_t file;
  int64_t off;
  uint32_t n;
  uint64_t sum;
};

// The sectors a place of n bytes at off lies in.
uint32_t sectors_of(int64_t off, uint32_t n) {
  if (n == 0) return 0;
  return static_cast<uint32_t>((off + n - 1) / kSector - off / kSector + 1);
}

bool parse1(const std::vector<uint8_t>& rec, std::vector<parsed_place>* places,
            std::vector<parsed_read>* reads) {
  size_t at = kHeader;
  int np = get_u16(rec.data() + 12);
  int nr = get_u16(rec.data() + 14);
  for (int i = 0; i < np; ++i) {
    if (at + kPlaceHead1 > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_place pl{p[0], get_u32(p + 4), get_u16(p + 2), p + kPlaceHead1, {}};
    uint32_t old_n = get_u16(p + 8);
    if (pl.file > kIndex || old_n > pl.n) return false;
    pl.pieces.push_back(parsed_piece{pl.off, pl.n, old_n, get_u64(p + 12)});
    at += kPlaceHead1;
    if (at + pl.n > rec.size()) return false;
    at += pl.n;
    places->push_back(std::move(pl));
  }
  for (int i = 0; i < nr; ++i) {
    if (at + kReadHead1 > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_read r{p[0], get_u32(p + 4), get_u16(p + 2), get_u64(p + 8)};
    if (r.file > kIndex) return false;
    reads->push_back(r);
    at += kReadHead1;
  }
  return at == rec.size();
}

bool parse2(const std::vector<uint8_t>& rec, std::vector<parsed_place>* places,
            std::vector<parsed_read>* reads) {
  size_t at = kHeader;
  const uint32_t np = get_u32(rec.data() + 12);
  const uint32_t nr = get_u32(rec.data() + 16);
  // Each place and read takes at least its head: counts the length cannot
  // hold are refused before anything is reserved for them.
  if (np > rec.size() / kPlaceHead2 || nr > rec.size() / kRead2) return false;
  for (uint32_t i = 0; i < np; ++i) {
    if (at + kPlaceHead2 > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_place pl{p[0], get_u32(p + 4), get_u32(p + 8), nullptr, {}};
    const uint32_t ns = get_u16(p + 2);
    if (pl.file > kIndex || p[1] != 0 || pl.n == 0 || pl.n > kMostLength ||
        ns != sectors_of(pl.off, pl.n)) {
      return false;
    }
    at += kPlaceHead2;
    if (at + static_cast<size_t>(ns) * kSectorHead + pl.n > rec.size()) return false;
    int64_t from = pl.off;
    const int64_t end = pl.off + pl.n;
    for (uint32_t k = 0; k < ns; ++k) {
      const uint8_t* q = rec.data() + at + static_cast<size_t>(k) * kSectorHead;
      int64_t to = (from / kSector + 1) * kSector;
      if (to > end) to = end;
      parsed_piece piece{from, static_cast<uint32_t>(to - from), get_u16(q), get_u64(q + 4)};
      if (piece.old_n > piece.n) return false;
      pl.pieces.push_back(piece);
      from = to;
    }
    at += static_cast<size_t>(ns) * kSectorHead;
    pl.bytes = rec.data() + at;
    at += pl.n;
    places->push_back(std::move(pl));
  }
  for (uint32_t i = 0; i < nr; ++i) {
    if (at + kRead2 > rec.size()) return false;
    const uint8_t* p = rec.data() + at;
    parsed_read r{p[0], get_u32(p + 4), get_u32(p + 8), get_u64(p + 12)};
    if (r.file > kIndex || r.n > kMostLength) return false;
    reads->push_back(r);
    at += kRead2;
  }
  return at == rec.size();
}

// Splits a record: false when it fails its checksum or its counts do not
// fit its length (it was then cut short before any table write).
bool parse(const std::vector<uint8_t>& rec, std::vector<parsed_place>* places,
           std::vector<parsed_read>* reads) {
  if (stored_checksum(rec) != record_checksum(rec)) return false;
  return layout_of(rec.data()) == 2 ? parse2(rec, places, reads) : parse1(rec, places, reads);
}

bool overlaps(uint8_t fa, int64_t a, int64_t an, uint8_t fb, int64_t b, int64_t bn) {
  return fa == fb && a < b + bn && b < a + an;
}

// Whether the piece k of place p holds, in `now` (the place's bytes as read,
// `got` of them), its old bytes or the new bytes of one of the record's
// writes of the same place (a change outside a hold may write a place more
// than once).
bool piece_holds_old_or_new(const parsed_place& p, size_t k, const std::vector<uint8_t>& now, long got,
                            const std::vector<parsed_place>& places) {
  const parsed_piece& s = p.pieces[k];
  const size_t at = static_cast<size_t>(s.off - p.off);
  const long have = got - static_cast<long>(at);  // bytes of the piece read
  if (have >= static_cast<long>(s.n)) {
    for (const parsed_place& q : places) {
      if (q.file == p.file && q.off == p.off && q.n == p.n &&
          std::memcmp(now.data() + at, q.bytes + at, s.n) == 0) {
        return true;
      }
    }
  }
  if (have < static_cast<long>(s.old_n)) return false;
  if (db_checksum(now.data() + at, s.old_n) != s.old_sum) return false;
  // Past the old end of the file: nothing, or zeros (a later place was
  // written first), or part of the new bytes.
  for (long i = s.old_n; i < have && i < static_cast<long>(s.n); ++i) {
    if (now[at + i] != 0 && now[at + i] != p.bytes[at + i]) return false;
  }
  return true;
}

bool place_holds_old_or_new(db_table* t, const parsed_place& p, const std::vector<parsed_place>& places) {
  std::vector<uint8_t> now(p.n, 0);
  long got = host::current_host().read_at(fd_of(t, p.file), now.data(), p.n, p.off);
  if (got < 0) return false;
  for (size_t k = 0; k < p.pieces.size(); ++k) {
    if (!piece_holds_old_or_new(p, k, now, got, places)) return false;
  }
  return true;
}

bool read_unchanged(db_table* t, const parsed_read& r, const std::vector<parsed_place>& places) {
  for (const parsed_place& p : places) {
    if (overlaps(r.file, r.off, r.n, p.file, p.off, p.n)) return true;  // judged as a place
  }
  std::vector<uint8_t> now(r.n, 0);
  long got = host::current_host().read_at(fd_of(t, r.file), now.data(), r.n, r.off);
  return got == static_cast<long>(r.n) && db_checksum(now.data(), r.n) == r.sum;
}

// Whether the record's change can be finished on t's files: every place
// holds, sector by sector, its old or its new bytes, and every read no
// place covers reads as it did.
bool finishable(db_table* t, const std::vector<parsed_place>& places, const std::vector<parsed_read>& reads) {
  for (const parsed_place& p : places) {
    if (p.file == kIndex && !has_index_file(t)) return false;
    if (!place_holds_old_or_new(t, p, places)) return false;
  }
  for (const parsed_read& r : reads) {
    if (r.file == kIndex && !has_index_file(t)) return false;
    if (!read_unchanged(t, r, places)) return false;
  }
  return true;
}

// Whether this is the process's first look at the change file of c's
// table (kept by the checksum of its path, for a few tables; past them,
// every look is a first one); *slot is where the look is kept, -1 none.
bool first_look(const change_file* c, int* slot) {
  const db_table* t = c->t;
  const std::string path = change_path(t->data_file != nullptr ? t->data_file->name : t->path);
  const uint64_t key = db_checksum(path.data(), path.size());
  change_files& s = changes();
  for (int i = 0; i < s.looked_count; ++i) {
    if (s.looked[i] != key) continue;
    *slot = i;
    return false;
  }
  *slot = -1;
  if (s.looked_count < static_cast<int>(std::size(s.looked))) {
    *slot = s.looked_count++;
    s.looked[*slot] = key;
    s.looked_torn[*slot] = false;
  }
  return true;
}

// What a place of a record marked done holds now, sector by sector.
enum class done_place { kNew, kTorn, kChanged };

// kNew: every sector holds the new bytes (of one of the record's writes of
// the place); kTorn: each holds its old or its new bytes, and some the
// old; kChanged: some sector holds neither, or cannot be read.
done_place judge_done_place(db_table* t, const parsed_place& p, const std::vector<parsed_place>& places) {
  std::vector<uint8_t> now(p.n, 0);
  const long got = host::current_host().read_at(fd_of(t, p.file), now.data(), p.n, p.off);
  if (got < 0) return done_place::kChanged;
  bool stale = false;
  for (size_t k = 0; k < p.pieces.size(); ++k) {
    const parsed_piece& s = p.pieces[k];
    const size_t at = static_cast<size_t>(s.off - p.off);
    bool is_new = false;
    if (got - static_cast<long>(at) >= static_cast<long>(s.n)) {
      for (const parsed_place& q : places) {
        is_new = is_new || (q.file == p.file && q.off == p.off && q.n == p.n &&
                            std::memcmp(now.data() + at, q.bytes + at, s.n) == 0);
      }
    }
    if (is_new) continue;
    if (!piece_holds_old_or_new(p, k, now, got, places)) return done_place::kChanged;
    stale = true;
  }
  return stale ? done_place::kTorn : done_place::kNew;
}

// The record marked done last in c's change file, and what each of its
// places holds now: true when some place is torn (see done_place).
bool last_change_torn(db_table* t, change_file* c, std::vector<uint8_t>* rec, std::vector<parsed_place>* places,
                      std::vector<done_place>* judged) {
  std::vector<parsed_read> reads;
  if (read_pending(c->fd, rec, true) != 1 || get_u32(rec->data() + 4) != 0 || !parse(*rec, places, &reads)) {
    return false;
  }
  bool torn = false;
  for (const parsed_place& p : *places) {
    if (p.file == kIndex && !has_index_file(t)) return false;
    judged->push_back(judge_done_place(t, p, *places));
    torn = torn || judged->back() == done_place::kTorn;
  }
  return torn;
}

// Judges again, under the lock, the change marked done last that
// dchange_pending found torn: 1 whole after all, 0 refused.
//
// Refused, not finished: the old bytes in a place are not proof that the
// write was lost.  Another program may have rewritten the table since -
// the repair rebuilds a whole index file, and a rebuilt block (one sector)
// can come out as it was before the change - and writing the change's
// bytes over it would damage what is now the truth.  Refused, the run
// ends with exit code 9 and names the repair, which discards the record
// (dchange_discard) and mends the table from its records.
int judge_torn_done(db_table* t, change_file* c) {
  std::vector<uint8_t> rec;
  std::vector<parsed_place> places;
  std::vector<done_place> judged;
  return last_change_torn(t, c, &rec, &places, &judged) ? 0 : 1;
}

// 1 finished (or nothing to finish), 0 refused, -1 a file operation failed.
int finish_pending(db_table* t, change_file* c) {
  std::vector<uint8_t> rec;
  int s = read_pending(c->fd, &rec);
  if (s == 0 && c->torn_done) {
    c->torn_done = false;
    return judge_torn_done(t, c);
  }
  if (s == 0) return 1;
  if (s == -1) return -1;
  std::vector<parsed_place> places;
  std::vector<parsed_read> reads;
  if (s == -2 || !parse(rec, &places, &reads)) {
    // Cut short before any table write: nothing to finish.
    return mark_done(c->fd) && sync_fd(c->fd) ? 1 : -1;
  }
  if (!finishable(t, places, reads)) return 0;
  host::Host& h = host::current_host();
  for (const parsed_place& p : places) {
    long put = h.write_at(fd_of(t, p.file), p.bytes, p.n, p.off);
    cache_written(fd_of(t, p.file), p.off, p.bytes, static_cast<size_t>(p.n), put);
    if (put != static_cast<long>(p.n)) return -1;
    int64_t end = p.off + p.n;
    file_object* f = p.file == kData ? t->data_file : t->index_file;
    if (f != nullptr && end > f->known_size) f->known_size = end;
  }
  h.dup_close(t->data_fd);
  if (!sync_fd(t->data_fd) || (has_index_file(t) && !sync_fd(t->index_fd))) return -1;
  return mark_done(c->fd) && sync_fd(c->fd) ? 1 : -1;
}

// The bytes of the file at [off, off + n) as they are now, which for a
// place not yet issued are its old bytes: from what the operation read of
// the file, else from the hold's read cache, else read now.  Fewer than n
// when the file ends inside.
// They are appended to *out; the count appended is returned.
size_t append_file_bytes(const change_file* c, uint8_t file, int64_t off, size_t n, std::vector<uint8_t>* out) {
  const size_t at = out->size();
  for (const op_read& r : c->reads) {
    if (r.file == file && r.off <= off && off + static_cast<int64_t>(n) <= r.off + static_cast<int64_t>(r.n)) {
      const uint8_t* from = c->read_bytes.data() + r.at + (off - r.off);
      out->insert(out->end(), from, from + n);
      return n;
    }
  }
  out->resize(at + n);
  const int fd = fd_of(c->t, file);
  if (cache_read(fd, off, out->data() + at, n)) return n;
  long got = host::current_host().read_at(fd, out->data() + at, n, off);
  const size_t kept = got > 0 ? static_cast<size_t>(got) : 0;
  out->resize(at + kept);
  return kept;
}

std::vector<uint8_t> file_bytes(const change_file* c, uint8_t file, int64_t off, size_t n) {
  std::vector<uint8_t> b;
  append_file_bytes(c, file, off, n, &b);
  return b;
}

// Appends a place to a second-layout record: its head, the checksums of
// its old bytes sector by sector, its new bytes.
void put_place(std::vector<uint8_t>* rec, uint8_t file, int64_t off, const uint8_t* bytes, uint32_t n,
               const uint8_t* old, uint32_t old_size) {
  const uint32_t ns = sectors_of(off, n);
  uint8_t head[kPlaceHead2] = {};
  head[0] = file;
  put16(head + 2, static_cast<int32_t>(ns));
  put32(head + 4, off);
  put32(head + 8, n);
  rec->insert(rec->end(), head, head + kPlaceHead2);
  int64_t from = off;
  const int64_t end = off + n;
  const int64_t old_end = off + static_cast<int64_t>(old_size);
  for (uint32_t k = 0; k < ns; ++k) {
    int64_t to = (from / kSector + 1) * kSector;
    if (to > end) to = end;
    int64_t old_to = to < old_end ? to : old_end;
    uint32_t old_n = old_to > from ? static_cast<uint32_t>(old_to - from) : 0;
    uint8_t sector[kSectorHead] = {};
    put16(sector, static_cast<int32_t>(old_n));
    put64(sector + 4, db_checksum(old + (from - off < static_cast<int64_t>(old_size) ? from - off : 0), old_n));
    rec->insert(rec->end(), sector, sector + kSectorHead);
    from = to;
  }
  rec->insert(rec->end(), bytes, bytes + n);
}

void put_read(std::vector<uint8_t>* rec, const read_sum& r) {
  uint8_t head[kRead2] = {};
  head[0] = r.file;
  put32(head + 4, r.off);
  put32(head + 8, r.n);
  put64(head + 12, r.sum);
  rec->insert(rec->end(), head, head + kRead2);
}

void finish_record(std::vector<uint8_t>* rec, uint32_t places, uint32_t reads) {
  std::memcpy(rec->data(), kMark2, sizeof kMark2);
  put32(rec->data() + 4, 1);
  put32(rec->data() + 8, static_cast<int64_t>(rec->size()));
  put32(rec->data() + 12, places);
  put32(rec->data() + 16, reads);
  put32(rec->data() + 20, 0);
  put64(rec->data() + 24, record_checksum(*rec));
}

// Writes the record rec to the change file of c (made durable with sync):
// false with the error recorded when it could not be.
bool write_record(change_file* c, const std::vector<uint8_t>& rec) {
  host::Host& h = host::current_host();
  if (rec.size() > kMostLength) {
    set_db_error(kOpWriteRecord, kErrCommit, c->t->path, 0);
    return false;
  }
  int error = 0;
  const char* file = c->t->path;
  if (changes().pre_commit != nullptr && !changes().pre_commit(&error, &file)) {
    set_db_error(kOpWriteRecord, kErrCommit, file, error);
    return false;
  }
  if (h.write_at(c->fd, rec.data(), rec.size(), 0) != static_cast<long>(rec.size()) || !sync_fd(c->fd)) {
    set_db_error(kOpWriteRecord, kErrCommit, c->t->path, h.last_error());
    return false;
  }
  c->mark_unsynced = false;  // the new record replaces the one it marked
  return true;
}

// One table write with the cache told; a write that fails is made once
// more: the table's update lock is still held (or, outside a hold, the
// change's own region locks), so no other program wrote there since, and
// a write cut short is mended by writing it whole.
bool table_write(db_table* t, uint8_t file, const uint8_t* bytes, size_t n, int64_t off) {
  host::Host& h = host::current_host();
  const int fd = fd_of(t, file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    long put = h.write_at(fd, bytes, n, off);
    cache_written(fd, off, bytes, n, put);
    if (put == static_cast<long>(n)) return true;
  }
  set_db_error(kOpWriteRecord, kErrCommit, t->path, h.last_error());
  return false;
}

bool offsets_fit(db_table* t, int64_t off, size_t n) {
  if (off >= 0 && off + static_cast<int64_t>(n) <= static_cast<int64_t>(UINT32_MAX)) return true;
  // Past the 32-bit offsets a change file records: refused unwritten.
  set_db_error(kOpWriteRecord, kErrRecordNumber, t->path, 0);
  return false;
}

// Issues the writes of an operation outside a hold through the change file.
bool issue_op(change_file* c) {
  db_table* t = c->t;
  host::Host& h = host::current_host();
  for (const op_write& w : c->writes) {
    if (!offsets_fit(t, w.off, w.bytes.size())) return false;
  }
  std::vector<uint8_t> rec(kHeader, 0);
  std::vector<read_sum> sums;
  for (const op_write& w : c->writes) {
    const std::vector<uint8_t> old = file_bytes(c, w.file, w.off, w.bytes.size());
    put_place(&rec, w.file, w.off, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), old.data(),
              static_cast<uint32_t>(old.size()));
  }
  for (const op_read& r : c->reads) {
    put_read(&rec, read_sum{r.file, r.off, r.n, db_checksum(c->read_bytes.data() + r.at, r.n)});
  }
  finish_record(&rec, static_cast<uint32_t>(c->writes.size()), static_cast<uint32_t>(c->reads.size()));
  if (!write_record(c, rec)) return false;  // nothing of the change reached the table
  for (const op_write& w : c->writes) {
    // Failed twice: the change file keeps the change, and whoever changes
    // the table next (this program's next change, or the next program)
    // finishes it.
    if (!table_write(t, w.file, w.bytes.data(), w.bytes.size(), w.off)) return false;
    if (w.dup_close_after) h.dup_close(t->data_fd);
  }
  if (changes().sync && (!sync_fd(t->data_fd) || (has_index_file(t) && !sync_fd(t->index_fd)))) {
    set_db_error(kOpWriteRecord, kErrCommit, t->path, h.last_error());
    return false;  // the record stays pending and is finished again later
  }
  // A mark that fails leaves a record that finishes as a no-op.
  if (mark_done(c->fd)) sync_fd(c->fd);
  return true;
}

// Makes the done mark of a commit within the hold durable (with sync),
// before another program may change the table.
void sync_mark(change_file* c) {
  if (c->mark_unsynced && !sync_fd(c->fd)) c->clean_in_hold = 0;
  c->mark_unsynced = false;
}

// Builds into *rec the change record of the hold's places of c and of
// the reads no place overlaps: false with the error recorded when a place
// lies past the offsets a change file records or the record cannot be
// had in memory.
bool build_hold_record(change_file* c, std::vector<uint8_t>* rec) {
  db_table* t = c->t;
  uint32_t nplaces = 0;
  for (uint8_t f : {kData, kIndex}) {
    for (const hold_place& p : c->places[f]) {
      if (!offsets_fit(t, p.off, p.n)) return false;
      ++nplaces;
    }
  }
  // The reads no place overlaps, with their checksums.
  std::vector<read_sum> reads;
  for (const hold_read& r : c->read_sums) {
    if (overlaps_a_place(c->places[r.file], r.off, r.n)) continue;
    reads.push_back(read_sum{r.file, r.off, r.n, db_checksum(c->read_kept.data() + r.at, r.n)});
  }
  size_t length = kHeader + reads.size() * kRead2;
  for (uint8_t f : {kData, kIndex}) {
    for (const hold_place& p : c->places[f]) length += kPlaceHead2 + sectors_of(p.off, p.n) * kSectorHead + p.n;
  }
  try {
    rec->reserve(length);
  } catch (const std::bad_alloc&) {
    set_db_error(kOpWriteRecord, kErrNoMemory, t->path, 0);
    return false;
  }
  rec->assign(kHeader, 0);
  for (uint8_t f : {kData, kIndex}) {
    for (const hold_place& p : c->places[f]) {
      put_place(rec, f, p.off, c->place_bytes.data() + p.at, p.n, c->place_bytes.data() + p.old_at, p.old_n);
    }
  }
  for (const read_sum& r : reads) put_read(rec, r);
  finish_record(rec, nplaces, static_cast<uint32_t>(reads.size()));
  return true;
}

// Writes the hold's places of c to the table: each place once, in
// ascending order, a run of adjacent places in one write.  False with the
// error recorded when a write failed (the files after it are not written).
// The index file first when the hold made no record active: a program
// that reads the table meanwhile (without the update lock) then finds
// either an entry to a record that is still there, or no entry, as the
// change-by-change order gave it.  When the hold made records active
// (insertions), their records come first, so that no entry names a
// record not yet written.
bool write_hold_places(change_file* c) {
  db_table* t = c->t;
  host::Host& h = host::current_host();
  const uint8_t first = c->activates ? kData : kIndex;
  std::vector<uint8_t> run;
  for (uint8_t f : {first, static_cast<uint8_t>(1 - first)}) {
    const std::vector<hold_place>& places = c->places[f];
    const uint8_t* bytes = c->place_bytes.data();
    for (size_t i = 0; i < places.size();) {
      const int64_t start = places[i].off;
      size_t j = i + 1;
      while (j < places.size() && places[j].off == places[j - 1].end()) ++j;
      bool ok;
      if (j == i + 1) {
        ok = table_write(t, f, bytes + places[i].at, places[i].n, start);
      } else {
        run.clear();
        for (size_t k = i; k < j; ++k) run.insert(run.end(), bytes + places[k].at, bytes + places[k].at + places[k].n);
        ok = table_write(t, f, run.data(), run.size(), start);
      }
      if (!ok) return false;
      i = j;
    }
    // The file may have grown past the last counted record: make its new
    // length durable (and visible to the other workstations).
    if (f == kData && c->grew) h.dup_close(t->data_fd);
  }
  return true;
}

// With sync: makes durable the table files the hold's commit wrote.
// False with the error recorded when it could not.
bool sync_hold_tables(change_file* c) {
  if (!changes().sync) return true;
  db_table* t = c->t;
  const bool wrote_data = !c->places[kData].empty();
  const bool wrote_index = !c->places[kIndex].empty() && has_index_file(t);
  if ((wrote_data && !sync_fd(t->data_fd)) || (wrote_index && !sync_fd(t->index_fd))) {
    set_db_error(kOpWriteRecord, kErrCommit, t->path, host::current_host().last_error());
    return false;  // the record stays pending and is finished again later
  }
  return true;
}

// Marks the hold's record of c done once the table has its changes.  A
// mark that fails leaves a record that finishes as a no-op, while no
// other program has changed the table; made durable before the hold
// ends, when the next may.
void mark_hold_done(change_file* c, bool ends) {
  if (!mark_done(c->fd)) {
    c->clean_in_hold = 0;
  } else {
    c->mark_unsynced = changes().sync;
    if (ends) sync_mark(c);
  }
}

// Commits the hold's changes of c: 1 done (or nothing to do), 0 failed
// with the error recorded.  Either way they are no longer held.  `ends`:
// the hold ends with this commit, and its done mark must be durable before
// another program may change the table; else the mark is made durable
// when the hold ends (sync_mark).  With sync only the files the commit
// wrote are made durable.  The steps: the change record, written (and
// made durable with sync) before any place; the places; with sync, the
// table files; the done mark.
bool commit_hold(change_file* c, bool ends) {
  if (!hold_pending(c)) {
    if (ends) sync_mark(c);
    return true;
  }
  std::vector<uint8_t> rec;
  const bool ok =
      build_hold_record(c, &rec) && write_record(c, rec) && write_hold_places(c) && sync_hold_tables(c);
  if (ok) {
    mark_hold_done(c, ends);
  } else {
    // The record may be pending: whoever changes the table next looks.
    c->clean_in_hold = 0;
  }
  drop_hold(c);
  return ok;
}

// Notes a record of the data file that the place makes active where it
// was not (a record's first byte; places of the data file are records,
// and record 0 of a table that reuses deleted records is the head of
// their chain, never a record).
void note_activation(change_file* c, uint8_t file, const hold_place& p) {
  const uint8_t* bytes = c->place_bytes.data();
  if (file != kData || p.n == 0 || bytes[p.at] != kRecActive) return;
  if (reuse_deleted(c->t) && p.off < c->t->rec_len) return;
  if (p.old_n == 0 || bytes[p.old_at] != kRecActive) c->activates = true;
}

// Takes a write of an operation in a hold into the hold's places.
void hold_write(change_file* c, uint8_t file, int64_t off, const uint8_t* b, size_t n) {
  std::vector<hold_place>& places = c->places[file];
  const int64_t end = off + static_cast<int64_t>(n);
  // The places the write overlaps: [first, last).  (Places never overlap,
  // so those that end after off are in order of their offsets too.)
  const size_t first = static_cast<size_t>(first_ending_after(places, off) - places.begin());
  size_t last = first;
  while (last < places.size() && places[last].off < end) ++last;
  if (last == first + 1 && places[first].off == off && places[first].n == n) {
    std::memcpy(c->place_bytes.data() + places[first].at, b, n);
    note_activation(c, file, places[first]);
    return;
  }
  // A new place, or one that overlaps others: they become one place
  // covering all of them (their bytes, then the new bytes over them), its
  // old bytes as the file holds them (none of them was issued).
  int64_t from = off;
  int64_t to = end;
  if (last > first) {
    from = std::min(from, places[first].off);
    to = std::max(to, places[last - 1].end());
  }
  std::vector<uint8_t>& bytes = c->place_bytes;
  hold_place merged{from, bytes.size(), static_cast<uint32_t>(to - from), 0, 0};
  bytes.resize(bytes.size() + merged.n);
  for (size_t k = first; k < last; ++k) {
    const hold_place& p = places[k];
    std::memcpy(bytes.data() + merged.at + (p.off - from), bytes.data() + p.at, p.n);
    c->kept -= p.n + p.old_n + 64;
  }
  std::memcpy(bytes.data() + merged.at + (off - from), b, n);
  merged.old_at = bytes.size();
  merged.old_n = static_cast<uint32_t>(append_file_bytes(c, file, from, merged.n, &bytes));
  c->kept += merged.n + merged.old_n + 64;
  note_activation(c, file, merged);
  places.erase(places.begin() + static_cast<std::ptrdiff_t>(first), places.begin() + static_cast<std::ptrdiff_t>(last));
  places.insert(places.begin() + static_cast<std::ptrdiff_t>(first), merged);
  count_pending(c);
}

// Whether the write goes into the operation running on the table: true
// with the file (0 data, 1 index) when fd is one of its table's.
bool op_file(int fd, uint8_t* file) {
  change_file* c = changes().op;
  return c != nullptr && file_of_fd(c->t, fd, file);
}

}  // namespace

void db_use_change_files(bool on, bool sync) {
  change_files& s = changes();
  s.on = on;
  s.sync = sync;
  s.refused[0] = '\0';
  s.unusable[0] = '\0';
  s.unusable_error = 0;
  s.looked_count = 0;  // a new run looks at each change file again
}

const char* db_unusable_change_file(int* error) {
  const change_files& s = changes();
  if (s.unusable[0] == '\0') return nullptr;
  if (error != nullptr) *error = s.unusable_error;
  return s.unusable;
}

void db_group_commit(bool on) { changes().group = on; }

void db_on_pre_commit(bool (*fn)(int* error, const char** file)) { changes().pre_commit = fn; }

bool db_gathers_changes(const db_table* t) { return t != nullptr && changes().on && gathering(t); }

const char* db_refused_change() {
  const char* refused = changes().refused;
  return refused[0] != '\0' ? refused : nullptr;
}

bool change_file_attach(db_table* t) {
  if (!changes().on || (t->mode_flags & (kModeWrite | kModeUpdate | kModeAppend)) == 0) return true;
  change_file_ptr made = zeroed_object<change_file, change_file_release>();
  if (made == nullptr) {
    set_db_error(kOpOpen, kErrNoMemory, t->path, 0);
    return false;
  }
  change_file* c = made.get();
  c->t = t;
  c->fd = -1;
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
    return false;
  }
  c->next = std::move(changes().head);
  changes().head = std::move(made);
  return true;
}

void change_file_detach(db_table* t) {
  for (change_file_ptr* p = &changes().head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->t == t) {
      change_file* c = p->get();
      if (changes().op == c) changes().op = nullptr;
      drop_hold(c);  // committed by dhold(t, false) before, when it could be
      sync_mark(c);
      if (c->fd >= 0) host::current_host().close(c->fd);
      *p = std::move(c->next);  // unlinked and released
      return;
    }
  }
}

void change_files_drop_holds() {
  for (change_file* c = changes().head.get(); c != nullptr; c = c->next.get()) drop_hold(c);
}

int dchange_pending(db_table* t) {
  change_file* c = file_of(t);
  if (c == nullptr || c->fd < 0) return 0;
  uint8_t head[kHeader];
  long got = host::current_host().read_at(c->fd, head, sizeof head, 0);
  if (got != kHeader || layout_of(head) == 0) return 0;
  if (get_u32(head + 4) == 1) return 1;
  // Marked done: once per run and table, whether the files still
  // hold what the change wrote.  Without sync a power cut may keep the
  // done mark and lose (or tear at a sector) a write before it, which no
  // later change need read: the next run would then end on an unsound
  // table as if it were sound.  A place another program changed since
  // holds neither bytes, and is left to it (see judge_torn_done).
  // (A change found torn is judged again at every open of the process,
  // so that a table refused once is not changed by a later open.)
  int slot = -1;
  if (!first_look(c, &slot) && !changes().looked_torn[slot]) return 0;
  std::vector<uint8_t> rec;
  std::vector<parsed_place> places;
  std::vector<done_place> judged;
  c->torn_done = last_change_torn(t, c, &rec, &places, &judged);
  if (slot >= 0) changes().looked_torn[slot] = c->torn_done;
  return c->torn_done ? 1 : 0;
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
  if (s == 1) {
    // As the finishing judges it: a record it would discard is no change.
    std::vector<parsed_place> places;
    std::vector<parsed_read> reads;
    if (!parse(rec, &places, &reads)) s = -2;
  }
  return s == 1 ? 1 : s == -2 ? 2 : s == -1 ? -1 : 0;
}

bool dchange_file_done(const char* table_path) {
  host::Host& h = host::current_host();
  int fd = h.open(change_path(table_path), host::Access::kReadOnly);
  if (fd < 0) return false;
  uint8_t head[kHeader];
  const long got = h.read_at(fd, head, sizeof head, 0);
  h.close(fd);
  return got == kHeader && layout_of(head) != 0 && get_u32(head + 4) == 0;
}

int dchange_finishable(db_table* t) {
  if (!check_table(t, 0)) return -1;
  host::Host& h = host::current_host();
  int fd = h.open(change_path(t->data_file != nullptr ? t->data_file->name : t->path), host::Access::kReadOnly);
  if (fd < 0) return -1;
  std::vector<uint8_t> rec;
  int s = read_pending(fd, &rec);
  h.close(fd);
  std::vector<parsed_place> places;
  std::vector<parsed_read> reads;
  if (s != 1 || !parse(rec, &places, &reads)) return -1;
  return finishable(t, places, reads) ? 1 : 0;
}

int dchange_discard(const char* table_path) {
  host::Host& h = host::current_host();
  int fd = h.open(change_path(table_path), host::Access::kReadWrite);
  if (fd < 0) return dchange_file_state(table_path) == 0 ? 0 : -1;
  std::vector<uint8_t> rec;
  int s = read_pending(fd, &rec, true);
  int r = 0;
  if (s == 1 || s == -2) {
    // No longer a record at all: its places describe files that are now
    // mended otherwise, and no later look may judge them by it.
    static const uint8_t zero[8] = {};
    r = h.write_at(fd, zero, sizeof zero, 0) == static_cast<long>(sizeof zero) && sync_fd(fd) ? 1 : -1;
  }
  if (s == -1) r = -1;
  h.close(fd);
  return r;
}

bool change_begin(db_table* t) {
  change_file* c = file_of(t);
  if (c == nullptr || c->fd < 0 || changes().op != nullptr) return true;
  const bool known_clean = t->held && t->hold_serial != 0 && c->clean_in_hold == t->hold_serial;
  if (!known_clean) {
    c->clean_in_hold = 0;
    if (dfinish_change(t) < 0) return false;
    if (t->held) c->clean_in_hold = t->hold_serial;
  }
  // Another descriptor of the same files with a hold's changes not yet
  // issued: they go first, so that this change is built on them and its
  // writes are not later overwritten by older bytes.
  for (change_file* o = changes().head.get(); o != nullptr && changes().pending > 0; o = o->next.get()) {
    uint8_t file;
    if (o != c && o->counted && file_of_fd(o->t, t->data_fd, &file) && !commit_hold(o, false)) return false;
  }
  changes().op = c;
  c->writes.clear();
  c->reads.clear();
  c->read_bytes.clear();
  return true;
}

bool change_end(db_table* t) {
  change_file* c = changes().op;
  if (c == nullptr || c->t != t) return true;
  changes().op = nullptr;
  bool ok = true;
  if (gathering(t)) {
    // Group commit: the hold's changes wait for its commit, unless they
    // have grown past the bound of memory (the buffers of the places and
    // reads included: places merged into larger ones leave their bytes in
    // theirs).
    if (c->kept > kHoldBytes || c->place_bytes.size() + c->read_kept.size() > 2 * kHoldBytes) {
      ok = commit_hold(c, false);
    }
  } else if (!c->writes.empty()) {
    ok = issue_op(c);
    // A change that did not end done leaves its record for the next change
    // to finish: that one must look again.
    if (!ok) c->clean_in_hold = 0;
  }
  c->writes.clear();
  c->reads.clear();
  c->read_bytes.clear();
  return ok;
}

bool change_holds_write(int fd, const void* buf, size_t n, int64_t off) {
  uint8_t file;
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  if (op_file(fd, &file)) {
    change_file* c = changes().op;
    if (gathering(c->t)) {
      hold_write(c, file, off, b, n);
    } else {
      c->writes.push_back(op_write{file, off, std::vector<uint8_t>(b, b + n), false});
    }
    return true;
  }
  // A write outside an operation to a file a hold has changed: the hold's
  // changes go first, so that they do not later overwrite it.
  if (change_file* h = holder_of(fd, &file)) commit_hold(h, false);
  return false;
}

long change_read(int fd, void* buf, size_t n, int64_t off, long got) {
  uint8_t file;
  uint8_t* b = static_cast<uint8_t*>(buf);
  if (op_file(fd, &file) && got > 0) {
    change_file* c = changes().op;
    c->reads.push_back(op_read{file, off, c->read_bytes.size(), static_cast<uint32_t>(got)});
    c->read_bytes.insert(c->read_bytes.end(), b, b + got);
    if (gathering(c->t) && c->read_seen.add(c->read_sums, file, off, static_cast<uint32_t>(got), c->read_sums.size())) {
      c->read_sums.push_back(hold_read{file, off, static_cast<uint32_t>(got), c->read_kept.size()});
      c->read_kept.insert(c->read_kept.end(), b, b + got);
      c->kept += 96;
    }
  }
  const int64_t end = off + static_cast<int64_t>(n);
  bool zeroed = false;
  // Lays the held bytes [w_off, w_off + len) over the read.
  auto over = [&](int64_t w_off, const uint8_t* w, size_t len) {
    const int64_t wend = w_off + static_cast<int64_t>(len);
    if (w_off >= end || wend <= off) return;
    if (got < 0) {
      if (w_off > off || wend < end) return;  // only a held write of the whole of it answers
      got = 0;
    }
    if (!zeroed && got < static_cast<long>(n)) {
      std::memset(b + got, 0, n - static_cast<size_t>(got));
      zeroed = true;
    }
    int64_t from = w_off > off ? w_off : off;
    int64_t to = wend < end ? wend : end;
    std::memcpy(b + (from - off), w + (from - w_off), static_cast<size_t>(to - from));
    if (to - off > got) got = static_cast<long>(to - off);
  };
  if (op_file(fd, &file) && !gathering(changes().op->t)) {
    for (const op_write& w : changes().op->writes) {
      if (w.file == file) over(w.off, w.bytes.data(), w.bytes.size());
    }
    return got;
  }
  change_file* c = holder_of(fd, &file);
  if (c == nullptr) return got;
  const std::vector<hold_place>& places = c->places[file];
  for (auto i = first_ending_after(places, off); i != places.end() && i->off < end; ++i) {
    over(i->off, c->place_bytes.data() + i->at, i->n);
  }
  return got;
}

int64_t change_size(int fd, int64_t size) {
  uint8_t file;
  if (size < 0) return size;
  if (op_file(fd, &file) && !gathering(changes().op->t)) {
    for (const op_write& w : changes().op->writes) {
      int64_t wend = w.off + static_cast<int64_t>(w.bytes.size());
      if (w.file == file && wend > size) size = wend;
    }
    return size;
  }
  change_file* c = holder_of(fd, &file);
  if (c == nullptr || c->places[file].empty()) return size;
  const int64_t wend = c->places[file].back().end();
  return wend > size ? wend : size;
}

int change_dup_close(int fd) {
  uint8_t file;
  if (op_file(fd, &file) && file == kData) {
    change_file* c = changes().op;
    if (gathering(c->t)) {
      if (hold_pending(c)) {
        c->grew = true;
        return 0;
      }
    } else if (!c->writes.empty()) {
      c->writes.back().dup_close_after = true;
      return 0;
    }
  }
  return host::current_host().dup_close(fd);
}

int dcommit(db_table* t) {
  change_file* c = t != nullptr ? file_of(t) : nullptr;
  if (c == nullptr || !hold_pending(c)) return 1;
  // Within a hold the done mark becomes durable when the hold ends.
  return commit_hold(c, !t->held) ? 1 : -1;
}

void change_hold_ends(db_table* t) {
  change_file* c = file_of(t);
  if (c != nullptr) commit_hold(c, true);
}
