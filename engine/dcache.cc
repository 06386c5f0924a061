// The read cache of a table's files during a hold of its update lock.
//
// While this program holds a table's update lock no other program changes
// the table's data file or index file (every writer takes the same lock),
// so what was read of them, or written to them, during the hold stays true
// until the lock is given back.  dhold tells the engine when such a hold
// begins and ends; in between, index blocks, index header words and data
// records are kept here as they were read or written, and a repeated read
// of the same bytes is answered from the copy.  Outside a hold there is no
// cache: every read goes to the file.
//
// One cache per open file (file handle), shared by every descriptor of that
// file; it lives from the first hold that begins on the file to the end of
// the last one, and everything in it goes when that hold ends (the room
// of its units is kept for the next hold, which then need not allocate
// it again).  Bounded:
// at most kMaxSlots units and kMaxBytes bytes per file, a unit of at most
// kMaxUnit bytes; when full, a clock sweep gives up a unit that was not
// used since the hand last passed it.
//
// The cache holds the files' bytes, never bytes not yet written: the
// changes a hold has not yet committed are kept by the change files
// (djournal) and laid over what is read.  Every write issued to a file
// tells the cache, which takes the written bytes into every unit they
// overlap (or, when the write did not complete, drops those units, since
// the file's bytes are then unknown).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "engine/state.h"
#include "host/host.h"

namespace {

constexpr int kMaxSlots = 256;
constexpr int kBuckets = 512;  // a power of two
constexpr size_t kMaxUnit = 1024;
constexpr size_t kMaxBytes = 128 * 1024;

struct cache_slot {
  int64_t off = 0;
  size_t len = 0;     // 0: empty
  size_t cap = 0;     // bytes allocated at `bytes`
  int16_t next = -1;  // hash chain, -1 ends it
  bool used = false;  // asked for since the clock hand last passed
  std::unique_ptr<uint8_t[]> bytes;
};

// Room for a unit of n bytes, left as it comes (the unit's bytes are
// copied in at once), or null when there is no memory for it.
std::unique_ptr<uint8_t[]> unit_storage(size_t n) noexcept {
  try {
    return std::make_unique_for_overwrite<uint8_t[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Named in state.h, where engine_state::cache lists them.  The slots own
// their units' bytes, so that releasing the cache releases all of them.
struct file_cache {
  int fd;
  int16_t holds;    // descriptors of this file in a hold
  int16_t count;    // slots in use (0..count-1 have been handed out)
  int16_t hand;     // the clock hand
  size_t bytes;     // allocated at the slots
  int16_t bucket[kBuckets];
  cache_slot slot[kMaxSlots];  // those from count on as made
  file_cache_ptr next;
};

void file_cache_release::operator()(file_cache* c) const noexcept {
  std::default_delete<file_cache>{}(c);
}

namespace {

file_cache* cache_of(int fd) {
  for (file_cache* c = engine().cache.head.get(); c != nullptr; c = c->next.get()) {
    if (c->fd == fd) return c;
  }
  return nullptr;
}

// Units are hashed by the page of kMaxUnit bytes that their first byte
// lies in: a unit is at most kMaxUnit long, so the units that a write can
// overlap start in the pages from the one kMaxUnit - 1 bytes before it to
// its last byte's, and only their chains need to be looked at.
constexpr int kPageShift = 10;
static_assert((size_t{1} << kPageShift) == kMaxUnit, "a page is the largest unit");

int bucket_of_page(int64_t page) {
  return static_cast<int>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> 55) &
         (kBuckets - 1);
}

int bucket_of(int64_t off) { return bucket_of_page(off >> kPageShift); }

int find_slot(const file_cache* c, int64_t off, size_t n) {
  for (int i = c->bucket[bucket_of(off)]; i >= 0; i = c->slot[i].next) {
    if (c->slot[i].off == off && c->slot[i].len == n) return i;
  }
  return -1;
}

void unlink_slot(file_cache* c, int i) {
  int16_t* link = &c->bucket[bucket_of(c->slot[i].off)];
  while (*link >= 0 && *link != i) link = &c->slot[*link].next;
  if (*link == i) *link = c->slot[i].next;
  c->slot[i].len = 0;
  c->slot[i].next = -1;
}

// A slot for a new unit of n bytes: a fresh one while the bounds allow,
// else the first the clock hand finds unused since it last passed.  -1
// when no memory can be had.
int take_slot(file_cache* c, size_t n) {
  int i = -1;
  if (c->count < kMaxSlots && c->bytes + std::max(n, c->slot[c->count].cap) <= kMaxBytes) {
    // Empty; with no bytes, or with those it had in an earlier life of
    // the cache, which now count again.
    i = c->count++;
    c->bytes += c->slot[i].cap;
  } else {
    for (int step = 0; step < 2 * kMaxSlots && i < 0; ++step) {
      cache_slot& s = c->slot[c->hand];
      if (s.len == 0 || !s.used) i = c->hand;
      s.used = false;
      c->hand = static_cast<int16_t>((c->hand + 1) % c->count);
    }
    if (i < 0) i = c->hand;  // cannot happen: the second round finds one
    if (c->slot[i].len != 0) unlink_slot(c, i);
  }
  cache_slot& s = c->slot[i];
  if (s.cap < n) {
    // Within the byte bound: a slot only grows while fresh slots are
    // handed out, and then by the bound's own check.
    if (c->bytes - s.cap + n > kMaxBytes) return -1;
    std::unique_ptr<uint8_t[]> b = unit_storage(n);
    if (b == nullptr) return -1;
    c->bytes = c->bytes - s.cap + n;
    s.bytes = std::move(b);
    s.cap = n;
  }
  return i;
}

void keep_unit(file_cache* c, int64_t off, const void* buf, size_t n) {
  if (n == 0 || n > kMaxUnit) return;
  int i = find_slot(c, off, n);
  if (i < 0) {
    i = take_slot(c, n);
    if (i < 0) return;
    cache_slot& s = c->slot[i];
    s.off = off;
    s.len = n;
    int b = bucket_of(off);
    s.next = c->bucket[b];
    c->bucket[b] = static_cast<int16_t>(i);
  }
  std::memcpy(c->slot[i].bytes.get(), buf, n);
  c->slot[i].used = true;
}

// Unlinks c from the list.  It is kept for the next hold, with the room
// of its units (holds come one after another, and each would otherwise
// allocate its units afresh), while fewer than kSpares are kept; else
// released with its units.
constexpr int kSpares = 8;

void free_cache(file_cache* c) {
  file_cache_ptr* link = &engine().cache.head;
  while (*link != nullptr && link->get() != c) link = &(*link)->next;
  if (*link == nullptr) return;
  file_cache_ptr gone = std::move(*link);
  *link = std::move(c->next);
  int spares = 0;
  for (const file_cache* s = engine().cache.spare.get(); s != nullptr; s = s->next.get()) ++spares;
  if (spares >= kSpares) return;
  gone->next = std::move(engine().cache.spare);
  engine().cache.spare = std::move(gone);
}

// A cache for the file fd, empty: a spare one, else a new one; null when
// there is no memory for it.
file_cache_ptr empty_cache(int fd) {
  file_cache_ptr c = std::move(engine().cache.spare);
  if (c != nullptr) {
    engine().cache.spare = std::move(c->next);
  } else {
    c = zeroed_object<file_cache, file_cache_release>();
    if (c == nullptr) return nullptr;
  }
  c->fd = fd;
  c->holds = 0;
  c->count = 0;
  c->hand = 0;
  c->bytes = 0;
  for (int16_t& b : c->bucket) b = -1;
  for (cache_slot& s : c->slot) {
    s.len = 0;
    s.next = -1;
    s.used = false;
  }
  return c;
}

void hold_file(int fd, bool begin) {
  if (fd < 0) return;
  file_cache* c = cache_of(fd);
  if (begin) {
    if (c == nullptr) {
      file_cache_ptr made = empty_cache(fd);
      if (made == nullptr) return;  // no cache: every read goes to the file
      c = made.get();
      c->next = std::move(engine().cache.head);
      engine().cache.head = std::move(made);
    }
    ++c->holds;
    return;
  }
  if (c != nullptr && --c->holds <= 0) free_cache(c);
}

}  // namespace

void dhold(db_table* t, bool held) {
  if (t == nullptr || t->held == held) return;
  // What the hold changed reaches the files while the cache still knows
  // what they hold.
  if (!held) change_hold_ends(t);
  t->held = held;
  if (held) ++t->hold_serial;
  hold_file(t->data_fd, held);
  if (has_index_file(t) && t->index_fd != t->data_fd) hold_file(t->index_fd, held);
}

bool cache_read(int fd, int64_t off, void* buf, size_t n) {
  if (engine().cache.head == nullptr) return false;
  file_cache* c = cache_of(fd);
  if (c == nullptr) return false;
  int i = find_slot(c, off, n);
  if (i < 0) {
    ++engine().cache.counts.misses;
    return false;
  }
  std::memcpy(buf, c->slot[i].bytes.get(), n);
  c->slot[i].used = true;
  ++engine().cache.counts.hits;
  return true;
}

long read_held(int fd, void* buf, size_t n, int64_t off, uint64_t* counter, bool timed) {
  long got = static_cast<long>(n);
  if (!cache_read(fd, off, buf, n)) {
    ++*counter;
    got = timed ? db_timed_read(fd, buf, n, off) : host::current_host().read_at(fd, buf, n, off);
    if (got == static_cast<long>(n)) cache_keep(fd, off, buf, n);
  }
  return change_read(fd, buf, n, off, got);
}

void cache_keep(int fd, int64_t off, const void* buf, size_t n) {
  if (engine().cache.head == nullptr) return;
  file_cache* c = cache_of(fd);
  if (c != nullptr) keep_unit(c, off, buf, n);
}

void cache_written(int fd, int64_t off, const void* buf, size_t n, long put) {
  if (engine().cache.head == nullptr) return;
  file_cache* c = cache_of(fd);
  if (c == nullptr || n == 0) return;
  bool whole = put >= 0 && static_cast<size_t>(put) == n;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  int64_t end = off + static_cast<int64_t>(n);
  // Every unit the write overlaps takes its bytes (or, when the write did
  // not complete, goes).
  auto take = [&](int i) {
    cache_slot& s = c->slot[i];
    if (s.len == 0) return;
    int64_t s_end = s.off + static_cast<int64_t>(s.len);
    if (s_end <= off || s.off >= end) return;
    if (!whole) {
      unlink_slot(c, i);
      return;
    }
    int64_t from = s.off > off ? s.off : off;
    int64_t to = s_end < end ? s_end : end;
    std::memcpy(s.bytes.get() + (from - s.off), src + (from - off), static_cast<size_t>(to - from));
  };
  int64_t first_page = off >= static_cast<int64_t>(kMaxUnit) - 1
                           ? (off - static_cast<int64_t>(kMaxUnit) + 1) >> kPageShift
                           : 0;
  int64_t last_page = (end - 1) >> kPageShift;
  constexpr int64_t kFewPages = 8;
  if (last_page - first_page >= kFewPages) {
    for (int i = 0; i < c->count; ++i) take(i);
  } else {
    int seen[kFewPages];
    int nseen = 0;
    for (int64_t page = first_page; page <= last_page; ++page) {
      const int b = bucket_of_page(page);
      bool again = false;
      for (int k = 0; k < nseen; ++k) again = again || seen[k] == b;
      if (again) continue;
      seen[nseen++] = b;
      for (int i = c->bucket[b]; i >= 0;) {
        const int next = c->slot[i].next;  // (take may unlink i)
        take(i);
        i = next;
      }
    }
  }
  if (whole) keep_unit(c, off, buf, n);
}

cache_counts dcache_counts() {
  cache_counts r = engine().cache.counts;
  r.files = 0;
  r.bytes = 0;
  for (const file_cache* c = engine().cache.head.get(); c != nullptr; c = c->next.get()) {
    ++r.files;
    r.bytes += c->bytes + sizeof(file_cache);
    int units = 0;
    for (int i = 0; i < c->count; ++i) units += c->slot[i].len != 0 ? 1 : 0;
    if (units > r.most_units) r.most_units = units;
  }
  return r;
}

void reset_dcache_counts() { engine().cache.counts = cache_counts{}; }
