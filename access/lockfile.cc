// The shared lock file "TALVERN.LOK": how this program coordinates table
// opens, writers and record locks with the other programs that work on the
// same mail area.
//
// The file (little-endian):
//   0        entry_count N (signed 16-bit)
//   2        attach_count (signed 16-bit; -1 makes every attach fail)
//   4 + 18i  entry of table slot i: name (13 bytes, NUL-terminated within
//            them), open_count (8-bit), exclusive byte, update byte,
//            counter (16-bit)
// Its bytes double as region locks: the header (0, 4 bytes), each slot's
// open count, exclusive byte and update byte, and, beyond the entries, one
// byte per record of every table at B + ((r << S) | i), where B = 18N + 4
// and S is the bit length of N.  All these offsets and widths are shared
// with the other programs and must not change.
//
// The program keeps one node per attached lock file (one per directory) in
// a list in attach order; the operations work on the current node.  A table
// that has no entry, or whose directory has no usable lock file, runs
// without coordination: every operation then succeeds without locking.
//
// Waits.  The header and open-count locks are asked for again until they
// are granted, with a pause of about a millisecond between the attempts so
// that a waiting program does not spin a processor.  Only a refusal because
// another program holds the region (33) is waited out: any other error is
// not going to go away by asking again and ends the wait as a failure.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "engine/zeroed.h"
#include "host/host.h"

namespace {

// The lock codes (granted, no locks on this file system, held by another
// open file) are host::kLockOk, host::kLockUnavailable and
// host::kLockViolation; the other DOS codes given here:
constexpr int kDosAccessDenied = 5;
constexpr int kDosWriteFault = 29;
constexpr int kDosReadFault = 30;
// Attempts at the exclusive byte before a claim is refused (about a
// millisecond apart).
constexpr int kClaimAttempts = 20;

constexpr char kLockFileName[] = "TALVERN.LOK";
constexpr int kNameCell = 13;
constexpr int kEntrySize = 18;
constexpr int kHeaderSize = 4;

lock_file_state& state() { return access_layer().locks; }

// File offsets of the fields and lock bytes of slot i.
uint32_t name_offset(int i) { return static_cast<uint32_t>(kEntrySize * i + 4); }
uint32_t open_count_offset(int i) { return static_cast<uint32_t>(kEntrySize * i + 17); }
uint32_t exclusive_offset(int i) { return static_cast<uint32_t>(kEntrySize * i + 18); }
uint32_t update_offset(int i) { return static_cast<uint32_t>(kEntrySize * i + 19); }
uint32_t counter_offset(int i) { return static_cast<uint32_t>(kEntrySize * i + 20); }

// The first byte after the entries, B.
uint32_t record_base(const lock_file_node* n) {
  return static_cast<uint32_t>(kEntrySize) * static_cast<uint32_t>(n->entries) + 4u;
}

// The lock byte of record r in slot i: B + ((r << S) | i), in 32-bit
// arithmetic as the other programs compute it.
uint32_t record_offset(const lock_file_node* n, int32_t r, int i) {
  uint32_t shifted = static_cast<uint32_t>(r) << static_cast<unsigned>(n->shift);
  return record_base(n) + (shifted | static_cast<uint32_t>(i));
}

// The slot a record-lock offset belongs to: (offset - B) mod 2^S.
int record_slot(const lock_file_node* n, uint32_t off) {
  uint32_t mask = (1u << static_cast<unsigned>(n->shift)) - 1u;
  return static_cast<int>((off - record_base(n)) & mask);
}

bool in_cache(const lock_file_node* node) {
  for (const lock_file_node* n = state().head; n != nullptr; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

// Positioned transfers on the lock file: a seek from the start, then the
// read or write.  The byte count, or -1.
int32_t read_bytes(int fd, uint32_t off, void* buf, uint16_t n) {
  if (sys_seek(fd, static_cast<int32_t>(off), 0) != static_cast<int32_t>(off)) return -1;
  return sys_read(fd, buf, n);
}

int32_t write_bytes(int fd, uint32_t off, const void* buf, uint16_t n) {
  if (sys_seek(fd, static_cast<int32_t>(off), 0) != static_cast<int32_t>(off)) return -1;
  return sys_write(fd, buf, n);
}

// Asks for a region until it is granted or locking turns out to be
// unavailable, pausing between attempts while another program holds it
// (told after a while, given up at the wait limit: keep_waiting).  0, 1,
// or the code of an error that asking again would not cure (33 when the
// wait was given up).  what and table name the region for the notice.
int wait_lock(int fd, uint32_t off, uint32_t len, const char* what, const char* table) {
  lock_wait w;
  for (;;) {
    int r = sys_lock_region(fd, off, len);
    if (r != host::kLockViolation) return r;
    if (!keep_waiting(&w, what, table)) return r;
  }
}

constexpr char kHeaderWait[] = "the header of";
constexpr char kCountWait[] = "the open count of";

bool granted(int r) { return r == host::kLockOk || r == host::kLockUnavailable; }

void free_lists(lock_file_node* node) {
  node->name_store = std::vector<uint8_t>();
  node->lock_store = std::vector<uint32_t>();
  node->mark_store = std::vector<int16_t>();
  node->names = nullptr;
  node->locks = nullptr;
  node->marks = nullptr;
}

// The mark of slot i's opens: the lock byte of record 0 (B + i).
uint32_t mark_offset(const lock_file_node* n, int i) { return record_base(n) + static_cast<uint32_t>(i); }

// One more shared claim of slot i through the node; the first takes the
// mark.  A mark that cannot be had is no failure: the claim stands, and
// only what can be told from the marks is less.
void mark_open(lock_file_node* node, int i, table_handle* h) {
  if (node->marks == nullptr || i >= node->entries) return;
  if (node->marks[i]++ == 0) sys_lock_region_shared(node->fd, mark_offset(node, i), 1);
  h->marked = true;
}

void unmark_open(lock_file_node* node, int i, table_handle* h) {
  if (!h->marked) return;
  h->marked = false;
  if (node->marks == nullptr || i >= node->entries || node->marks[i] <= 0) return;
  if (--node->marks[i] == 0) sys_unlock_region(node->fd, mark_offset(node, i), 1);
}

// Room in the lock list: 3 * N offsets, as far as the 16-bit count reaches.
int lock_capacity(const lock_file_node* node) {
  int cap = 3 * node->entries;
  return cap < INT16_MAX ? cap : INT16_MAX;
}

// Removes the offset at index k from the node's lock list.
void drop_lock(lock_file_node* node, int k) {
  for (int j = k; j + 1 < node->lock_count; ++j) node->locks[j] = node->locks[j + 1];
  node->locks[node->lock_count - 1] = 0;
  --node->lock_count;
}

}  // namespace

void set_lock_file_read_only_fallback(bool on) { state().read_only_fallback = on; }
void set_lock_file_look_only(bool on) { state().look_only = on; }
bool lock_file_read_only_fallback() { return state().read_only_fallback; }

lock_file_node* lock_file_cache() { return state().head; }
lock_file_node* current_lock_file() { return state().current; }

int16_t slot_width(int16_t n) {
  int16_t s = 0;
  for (int v = n; v > 0; v >>= 1) ++s;
  return s;
}

void select_lock_file(lock_file_node* node) { state().current = node; }

namespace {

// The header of a lock file, when it can be read whole and describes a
// table list: an attach count of -1 makes every attach fail, and a
// negative entry count describes no list at all.
bool read_header(int fd, uint8_t* header) {
  if (read_bytes(fd, 0, header, kHeaderSize) != kHeaderSize) return false;
  return get16(header + 2) != -1 && get16(header) >= 0;
}

// Gives the node its lists for a file of n entries (the lock list, the
// marks when asked for, the names) and reads the names in.  A file that
// ends inside the names keeps what arrived; the rest of the list stays
// zero.  False, with no list kept, when memory runs out.
bool load_node(int fd, lock_file_node* node, int16_t n, bool with_marks) {
  size_t lock_cells = 3u * static_cast<size_t>(n);
  node->locks = zeroed_storage(node->lock_store, lock_cells > 0 ? lock_cells : 1);
  node->lock_count = 0;
  if (with_marks) {
    node->marks = zeroed_storage(node->mark_store, n > 0 ? static_cast<size_t>(n) : 1);
  }
  if (node->locks != nullptr && (!with_marks || node->marks != nullptr)) {
    node->names = zeroed_storage(node->name_store,
                                 static_cast<size_t>(kNameCell) * static_cast<size_t>(n) + kNameCell);
  }
  if (node->names == nullptr) {
    free_lists(node);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (read_bytes(fd, name_offset(i), node->names + kNameCell * i, kNameCell) != kNameCell) break;
  }
  node->shift = slot_width(n);
  node->entries = n;
  return true;
}

// The attach of a lock file opened read-only: the header and the names are
// read as an attach reads them, but the header is neither locked nor
// rewritten (the attach count stays as it is).  0 or -2.
int16_t open_read_only_node(int fd, lock_file_node* node) {
  uint8_t header[kHeaderSize];
  if (read_header(fd, header) && load_node(fd, node, get16(header), false)) {
    node->read_only = true;
    node->fd = fd;
    return 0;
  }
  sys_close(fd);
  return -2;
}

}  // namespace

int16_t open_lock_file(table_handle* h, lock_file_node* node) {
  std::string path = std::string(h->dir != nullptr ? h->dir : "") + kLockFileName;

  node->names = nullptr;
  node->locks = nullptr;
  node->marks = nullptr;
  node->lock_count = 0;
  int fd = sys_open_shared(path.c_str());
  node->read_only = false;
  node->look_only = false;
  if (fd < 0 && state().read_only_fallback) {
    fd = sys_open_read_only(path.c_str());
    if (fd >= 0) return open_read_only_node(fd, node);
  }
  if (fd < 0) return -1;
  if (state().look_only) {
    // Read as a read-only node reads it; the handle can still lock.
    int16_t r = open_read_only_node(fd, node);
    if (r == 0) {
      node->read_only = false;
      node->look_only = true;
    }
    return r;
  }

  int r = wait_lock(fd, 0, kHeaderSize, kHeaderWait, kLockFileName);
  if (r == host::kLockUnavailable) {
    sys_close(fd);
    return -1;
  }
  if (r == host::kLockOk) {
    uint8_t header[kHeaderSize];
    if (read_header(fd, header) && load_node(fd, node, get16(header), true)) {
      put16(header + 2, get16(header + 2) + 1);
      // The attach counts only once the other programs can see it.
      if (write_bytes(fd, 0, header, kHeaderSize) == kHeaderSize) {
        sys_unlock_region(fd, 0, kHeaderSize);
        node->fd = fd;
        return 0;
      }
      free_lists(node);
    }
    sys_unlock_region(fd, 0, kHeaderSize);
  }
  sys_close(fd);
  return -2;
}

int16_t attach_lock_file(table_handle* h) {
  lock_file_node* node = nullptr;
  // The handle's own node, as long as it is still attached.
  if (h->lock_slot != nullptr && in_cache(h->lock_slot)) node = h->lock_slot;
  for (lock_file_node* n = state().head; node == nullptr && n != nullptr; n = n->next) {
    if (host::same_text_nocase(n->dir, h->dir)) node = n;
  }
  if (node != nullptr) {
    select_lock_file(node);
    return 0;
  }

  std::unique_ptr<lock_file_node> made = zeroed_object<lock_file_node>();
  bool room = made != nullptr;
  if (room) {
    // Everything that can run out of memory before the file is opened, so
    // that an attach made always finds its place.
    try {
      made->dir_store = h->dir != nullptr ? h->dir : "";
      state().nodes.reserve(state().nodes.size() + 1);
    } catch (const std::bad_alloc&) {
      room = false;
    }
  }
  if (!room || open_lock_file(h, made.get()) != 0) {
    state().current = nullptr;
    return -1;
  }
  node = made.get();
  state().nodes.push_back(std::move(made));
  node->dir = node->dir_store.data();
  node->claims = 0;
  node->next = nullptr;
  lock_file_node* tail = state().head;
  while (tail != nullptr && tail->next != nullptr) tail = tail->next;
  node->prev = tail;
  if (tail != nullptr) {
    tail->next = node;
  } else {
    state().head = node;
  }
  state().current = node;
  return 0;
}

void detach_lock_file(lock_file_node* node) {
  if (node == nullptr || node->claims > 0) return;
  int fd = node->fd;
  for (int k = 0; k < node->lock_count; ++k) sys_unlock_region(fd, node->locks[k], 1);

  // A read-only node raised no attach count: there is nothing to lower.
  int r = node->read_only || node->look_only ? host::kLockViolation
                                             : wait_lock(fd, 0, kHeaderSize, kHeaderWait, kLockFileName);
  // Without the header lock the count is left alone rather than rewritten
  // under another program's feet.
  if (granted(r)) {
    uint8_t header[kHeaderSize];
    if (read_bytes(fd, 0, header, kHeaderSize) == kHeaderSize) {
      int attach_count = get16(header + 2) - 1;
      if (attach_count < 0) attach_count = 0;
      put16(header + 2, attach_count);
      write_bytes(fd, 0, header, kHeaderSize);
    }
    sys_unlock_region(fd, 0, kHeaderSize);
  }
  sys_close(fd);

  free_lists(node);
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else if (state().head == node) {
    state().head = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = nullptr;
  node->next = nullptr;
  std::vector<std::unique_ptr<lock_file_node>>& nodes = state().nodes;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->get() == node) {
      nodes.erase(it);  // the node is released
      break;
    }
  }
  state().current = nullptr;
}

int16_t find_table_slot(table_handle* h) {
  if (state().current == nullptr || !host::same_text_nocase(state().current->dir, h->dir)) {
    if (attach_lock_file(h) != 0) {
      state().current = nullptr;
      return -1;
    }
  }
  lock_file_node* node = state().current;
  for (int i = 0; i < node->entries; ++i) {
    const uint8_t* cell = node->names + kNameCell * i;
    if (cell[0] == 0) break;
    if (host::cell_holds_name(cell, kNameCell, h->name)) return static_cast<int16_t>(i);
  }
  // No entry: the file is closed again unless a claim holds it.
  lock_file_node* target = h->lock_slot != nullptr && in_cache(h->lock_slot) ? h->lock_slot : node;
  detach_lock_file(target);
  state().current = nullptr;
  return -1;
}

namespace {

// Gives back the open count of slot i (when held) and its exclusive byte
// (when asked).  The two bytes lie side by side, so both go in one request:
// the other programs see them free at the same moment, as they could have
// seen them after two requests in a row.
void unlock_claim_bytes(int fd, int i, bool count_held, bool exclusive_too) {
  if (count_held && exclusive_too) {
    sys_unlock_region(fd, open_count_offset(i), 2);
  } else if (count_held) {
    sys_unlock_region(fd, open_count_offset(i), 1);
  } else if (exclusive_too) {
    sys_unlock_region(fd, exclusive_offset(i), 1);
  }
}

}  // namespace

namespace {

// The end of a claim: granted (result 0), the handle holds it through
// node; refused, the handle holds no claim, and a node that no claim holds
// is detached again, so that the shared attach count does not stay raised
// for a program that never got a table of this directory.
int16_t end_claim(table_handle* h, lock_file_node* node, int result, bool exclusive) {
  if (result == 0) {
    if (exclusive) ++node->exclusive_claims;
    ++node->claims;
    h->lock_slot = node;
    return 0;
  }
  h->lock_slot = nullptr;
  if (node->claims <= 0) detach_lock_file(node);
  state().current = nullptr;
  return static_cast<int16_t>(result);
}

// A claim through a read-only node: nothing is counted (the file cannot be
// written), but an exclusive open of another program is respected: the
// exclusive byte is tested as a claim tries it (a moment's hold by another
// claim is waited out).  0, or the refusal.
int16_t claim_read_only(table_handle* h, lock_file_node* node, int i, int16_t exclusive) {
  int result = exclusive != 0 ? kDosAccessDenied : sys_test_region(node->fd, exclusive_offset(i), 1);
  for (int tries = 1; result == host::kLockViolation && tries < kClaimAttempts; ++tries) {
    host::current_host().pause_ms(1);
    result = sys_test_region(node->fd, exclusive_offset(i), 1);
  }
  return end_claim(h, node, granted(result) ? 0 : result, false);
}

}  // namespace

int16_t claim_table_slot(table_handle* h, int16_t exclusive) {
  int i = find_table_slot(h);
  if (i < 0) return 0;
  lock_file_node* node = state().current;
  int fd = node->fd;
  if (node->read_only || node->look_only) return claim_read_only(h, node, i, exclusive);

  // Every claim holds the exclusive byte for a moment, so two programs that
  // claim the table at the same time can meet there.  A short, bounded
  // series of attempts tells such a moment from an exclusive open, which
  // holds the byte for as long as the table is open: only the latter is
  // refused.  (A refused claim makes the purge skip an item's note text
  // or enclosures, or stop with a failure.)
  int result = sys_lock_region(fd, exclusive_offset(i), 1);
  for (int tries = 1; result == host::kLockViolation && tries < kClaimAttempts; ++tries) {
    host::current_host().pause_ms(1);
    result = sys_lock_region(fd, exclusive_offset(i), 1);
  }
  if (granted(result)) {
    result = wait_lock(fd, open_count_offset(i), 1, kCountWait, h->name);
    bool count_held = granted(result);
    if (count_held) {
      uint8_t count = 0;
      // A count beyond the end of the file reads as 0.
      int32_t got = read_bytes(fd, open_count_offset(i), &count, 1);
      if (got < 0) {
        result = kDosReadFault;
      } else if (exclusive != 0) {
        result = count;
      } else {
        count = static_cast<uint8_t>(count + 1);
        // The mark comes before the count it answers for, under the same
        // lock of the count, so that a look at both never finds the count
        // of a running program without its mark.
        mark_open(node, i, h);
        // An open that the other programs cannot see is no claim.
        result = write_bytes(fd, open_count_offset(i), &count, 1) == 1 ? 0 : kDosWriteFault;
        if (result != 0) unmark_open(node, i, h);
      }
    }
    unlock_claim_bytes(fd, i, count_held, exclusive == 0 || result != 0);
  }

  return end_claim(h, node, result, exclusive != 0);
}

int16_t release_table_slot(table_handle* h) {
  // Only a handle whose claim is in force has anything to give back.
  if (h->lock_slot == nullptr) return 0;
  int i = unlock_all_records(h);
  if (i < 0) {
    h->lock_slot = nullptr;
    return 0;
  }
  lock_file_node* node = state().current;
  int fd = node->fd;
  if (node->read_only || node->look_only) {
    if (node->claims > 0) --node->claims;
    detach_lock_file(node);
    h->lock_slot = nullptr;
    return 0;
  }

  bool count_held = granted(wait_lock(fd, open_count_offset(i), 1, kCountWait, h->name));
  if (count_held) {
    uint8_t count = 0;
    if (read_bytes(fd, open_count_offset(i), &count, 1) == 1) {
      if (count > 0) --count;
      write_bytes(fd, open_count_offset(i), &count, 1);
    }
  }
  // After the count, still under its lock when that is held.
  unmark_open(node, i, h);
  // Ends an exclusive hold.  Through a node that never made an exclusive
  // claim no exclusive byte is held, and the request would release nothing.
  unlock_claim_bytes(fd, i, count_held, node->exclusive_claims > 0);

  if (node->claims > 0) --node->claims;
  detach_lock_file(node);
  h->lock_slot = nullptr;
  return 0;
}

int16_t lock_record(table_handle* h, int32_t r) {
  int i = find_table_slot(h);
  if (i < 0) return 0;
  lock_file_node* node = state().current;
  if (node->lock_count >= lock_capacity(node)) return -1;
  // Record numbers count from 1: a smaller one would name a byte of some
  // other record lock, or wrap into the table entries.
  if (r < 1) return -1;
  uint32_t off = record_offset(node, r, i);
  for (int k = 0; k < node->lock_count; ++k) {
    if (node->locks[k] == off) return 0;
  }
  int result = sys_lock_region(node->fd, off, 1);
  if (!granted(result)) return static_cast<int16_t>(result);
  node->locks[node->lock_count++] = off;
  return 0;
}

namespace {

// Asks again while another program refuses (see lock_record_retry): short
// pauses, for a window of time from the first refusal, and a cap on the
// attempts for a clock that does not move.
template <typename Attempt>
int16_t retry_while_held(Attempt attempt) {
  int16_t result = attempt();
  if (result == 0 || result == -1) return result;
  host::Host& os = host::current_host();
  const int64_t first_refusal = os.monotonic_us();
  for (int n = 1; n < kRecordRetryAttempts; ++n) {
    os.pause_us(kRecordRetryPauseUs);
    result = attempt();
    if (result == 0 || result == -1) break;
    if (os.monotonic_us() - first_refusal >= kRecordRetryWindowUs) break;
  }
  return result;
}

}  // namespace

int16_t lock_record_retry(table_handle* h, int32_t r, int16_t mode) {
  if (mode != 2) return lock_record(h, r);
  return retry_while_held([&] { return lock_record(h, r); });
}

int16_t test_record_lock(table_handle* h, int32_t r) {
  int i = find_table_slot(h);
  if (i < 0) return 0;
  if (r < 1) return -1;
  lock_file_node* node = state().current;
  int result = sys_test_region(node->fd, record_offset(node, r, i), 1);
  return granted(result) ? 0 : static_cast<int16_t>(result);
}

int16_t test_record_lock_retry(table_handle* h, int32_t r) {
  return retry_while_held([&] { return test_record_lock(h, r); });
}

int16_t unlock_record(table_handle* h, int32_t r) {
  int i = find_table_slot(h);
  if (i < 0 || r < 1) return 0;
  lock_file_node* node = state().current;
  uint32_t off = record_offset(node, r, i);
  for (int k = 0; k < node->lock_count; ++k) {
    if (node->locks[k] != off) continue;
    int result = sys_unlock_region(node->fd, off, 1);
    if (!granted(result)) return static_cast<int16_t>(result);
    drop_lock(node, k);
    return 0;
  }
  return 0;
}

int16_t unlock_all_records(table_handle* h) {
  int i = find_table_slot(h);
  if (i < 0) return -1;
  lock_file_node* node = state().current;
  int k = 0;
  while (k < node->lock_count) {
    if (record_slot(node, node->locks[k]) == i) {
      sys_unlock_region(node->fd, node->locks[k], 1);
      drop_lock(node, k);  // the next offset moves into place k
    } else {
      ++k;
    }
  }
  return static_cast<int16_t>(i);
}

// The record bytes of the lock file lie beyond the entries, every table's
// interleaved with the others' (B + ((r << S) | i)), so the record locks of
// a table never form one run of bytes: where the host's unlock must name
// exactly one region that was locked, each goes back on its own.  Where an
// unlock gives back this file's locks within a range whatever they are
// (host::Host::unlock_spans_locks), one unlock from the lowest to the
// highest record lock of the list does it: this program holds nothing else
// there (the header, the claims and the update bytes all lie before B), an
// unlock never touches another program's locks, and the bytes between are
// either not locked by this program or are in the list being given back.
int16_t release_record_locks(table_handle* h) {
  if (find_table_slot(h) < 0) return -1;
  lock_file_node* node = state().current;
  if (node->lock_count == 0) return 0;
  if (node->lock_count > 1 && host::current_host().unlock_spans_locks()) {
    uint32_t low = node->locks[0];
    uint32_t high = node->locks[0];
    for (int k = 1; k < node->lock_count; ++k) {
      low = node->locks[k] < low ? node->locks[k] : low;
      high = node->locks[k] > high ? node->locks[k] : high;
    }
    if (granted(sys_unlock_region(node->fd, low, high - low + 1))) {
      for (int k = 0; k < node->lock_count; ++k) node->locks[k] = 0;
      node->lock_count = 0;
      return 0;
    }
  }
  while (node->lock_count > 0) {
    sys_unlock_region(node->fd, node->locks[node->lock_count - 1], 1);
    node->locks[--node->lock_count] = 0;
  }
  return 0;
}

int record_lock_room(table_handle* h) {
  if (find_table_slot(h) < 0) return INT16_MAX;
  return lock_capacity(state().current) - state().current->lock_count;
}

int16_t lock_table_update(table_handle* h) {
  int i = find_table_slot(h);
  if (i < 0) return 0;
  int result = sys_lock_region(state().current->fd, update_offset(i), 1);
  return granted(result) ? 0 : static_cast<int16_t>(result);
}

int16_t lock_table_update_held(table_handle* h, bool* held) {
  *held = false;
  int i = find_table_slot(h);
  if (i < 0) return 0;
  int result = sys_lock_region(state().current->fd, update_offset(i), 1);
  *held = result == host::kLockOk;
  return granted(result) ? 0 : static_cast<int16_t>(result);
}

int16_t unlock_table_update(table_handle* h) {
  int i = find_table_slot(h);
  if (i < 0) return 0;
  int result = sys_unlock_region(state().current->fd, update_offset(i), 1);
  return granted(result) ? 0 : static_cast<int16_t>(result);
}

uint16_t next_table_counter(table_handle* h) {
  int i = find_table_slot(h);
  if (i >= 0) {
    uint8_t bytes[2];
    int fd = state().current->fd;
    if (read_bytes(fd, counter_offset(i), bytes, 2) == 2) {
      uint16_t value = get_u16(bytes);
      put16(bytes, static_cast<uint16_t>(value + 1));
      if (write_bytes(fd, counter_offset(i), bytes, 2) == 2) return value;
    }
    // A counter that cannot be read and stepped is not handed out: the
    // process's own counter stands in, as for a table without an entry.
  }
  return state().fallback_counter++;
}

int16_t reset_lock_claims(const char* dir, bool dry_run, claim_report report, void* context) {
  if (dir == nullptr) dir = "";
  std::string path = std::string(dir) + kLockFileName;
  int fd = sys_open_shared(path.c_str());
  if (fd < 0) return -1;
  int16_t result = 0;
  int r = wait_lock(fd, 0, kHeaderSize, kHeaderWait, kLockFileName);
  uint8_t header[kHeaderSize];
  if (!granted(r) || read_bytes(fd, 0, header, kHeaderSize) != kHeaderSize) {
    result = -1;
  } else {
    int16_t n = get16(header);
    int16_t attach_count = get16(header + 2);
    for (int i = 0; i < n && result == 0; ++i) {
      uint8_t cell[kNameCell + 1] = {};
      uint8_t count = 0;
      // The file may end inside the entries: what is not there is 0.
      if (read_bytes(fd, open_count_offset(i), &count, 1) != 1 || count == 0) continue;
      if (read_bytes(fd, name_offset(i), cell, kNameCell) < 0) cell[0] = 0;
      if (report != nullptr) report(context, i, reinterpret_cast<const char*>(cell), count);
      if (dry_run) continue;
      // A count whose lock cannot be had belongs to a program that is
      // running after all: it is left as it is, and nothing more is reset.
      if (!granted(wait_lock(fd, open_count_offset(i), 1, kCountWait, reinterpret_cast<const char*>(cell)))) {
        result = -2;
        continue;
      }
      uint8_t zero = 0;
      if (write_bytes(fd, open_count_offset(i), &zero, 1) != 1) result = -2;
      sys_unlock_region(fd, open_count_offset(i), 1);
    }
    // -1 is no count but the mark that makes every attach fail: it stays.
    if (result == 0 && attach_count != 0 && attach_count != -1) {
      if (report != nullptr) report(context, -1, "", attach_count);
      uint8_t zero[2] = {0, 0};
      if (!dry_run && write_bytes(fd, 2, zero, 2) != 2) result = -2;
    }
  }
  if (granted(r)) sys_unlock_region(fd, 0, kHeaderSize);
  sys_close(fd);
  return result;
}
