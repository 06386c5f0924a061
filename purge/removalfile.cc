// The removal file VARNOLT.J: notes of item removals under way, and the
// finishing of those that a run left unfinished (see removalfile.h; the
// layout is in engine/FORMAT.md).
#include "purge/removalfile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cmdline.h"
#include "purge/removal.h"
#include "purge/text.h"

namespace {

// The first layout: 16 slots of 32 bytes at the start of the file.
constexpr int kOldSlots = 16;
constexpr int kOldSlotSize = 32;
constexpr int kOldArea = kOldSlots * kOldSlotSize;
constexpr char kOldMark[4] = {'V', 'R', 'J', '1'};

// The slots of item lists: 16 of two copies each, after the old area.
constexpr int kSlots = 16;
constexpr int kCopySize = 4096;
constexpr int kSlotSize = 2 * kCopySize;
constexpr int kHeader = 16;
constexpr int kEntry = 16;
constexpr int kSum = 8;
constexpr char kMark[4] = {'V', 'R', 'J', '2'};
static_assert(kHeader + kEntry * kRemovalNotesPerSlot + kSum <= kCopySize);

int64_t slot_offset(int s) { return kOldArea + static_cast<int64_t>(s) * kSlotSize; }

struct noted_item {
  char id[8];
  uint8_t flags;  // bit 0 archived (kept as read; this program sets none)
  bool done;      // its removal is over: the note goes when settled
  bool kept;      // stays noted when the notes are settled
  std::vector<std::string> files;  // enclosure files to delete after the commit
};
constexpr uint8_t kItemEntry = 0;
constexpr uint8_t kFileEntry = 1;

// The entries a list takes: one per item and one per file.
size_t entries_of(const std::vector<noted_item>& items) {
  size_t n = 0;
  for (const noted_item& i : items) n += 1 + i.files.size();
  return n;
}

struct removal_file {
  int fd = -1;
  int slot = -1;         // the slot this run writes, -1 none
  bool locked = false;   // whether this run holds the slot's lock
  uint32_t serial = 0;   // of the copy written last
  int copy = 0;          // the copy written last (the next write goes to the other)
  std::vector<noted_item> items;  // as the slot lists them now, or will once written
  // Items or files added to `items` since the last write: they are written
  // (and, with --sync, made durable) before the next change of a table
  // reaches its files (write_removal_notes).
  bool guard_pending = false;
  // `items` differs from the list written last (notes dropped since): the
  // drop goes with the next write, or at the close.
  bool dirty = false;
  std::vector<noted_item> written;  // the list as written last
  bool sync = false;
};
removal_file g_file;
bool g_sync = false;
int g_write_error = 0;

bool file_path(const char* dir, char* path, size_t size) {
  return join_strings(path, size, {dir, "VARNOLT.J"}) < size;
}

bool sum_holds(const uint8_t* p, const uint8_t* data, size_t n) {
  return get_u64(p) == db_checksum(data, n);
}

// The item identifier of an old slot with a valid entry (9 bytes with a
// NUL), or false for a clear (or torn) slot.
bool old_slot_entry(const uint8_t* s, char* id) {
  if (std::memcmp(s, kOldMark, sizeof kOldMark) != 0) return false;
  if (!sum_holds(s + 24, s, 24)) return false;
  std::memcpy(id, s + 4, 8);
  id[8] = '\0';
  return id[0] != '\0';
}

// A copy of a slot as read: valid when its mark, count and checksum hold.
struct slot_copy {
  bool valid = false;
  uint32_t serial = 0;
  std::vector<noted_item> items;
};

slot_copy read_copy(const uint8_t* c, long got) {
  slot_copy out;
  if (got < kHeader + kSum || std::memcmp(c, kMark, sizeof kMark) != 0) return out;
  const uint16_t n = get_u16(c + 8);
  if (n > kRemovalNotesPerSlot) return out;
  const long used = kHeader + static_cast<long>(n) * kEntry;
  if (used + kSum > got || !sum_holds(c + used, c, static_cast<size_t>(used))) return out;
  out.valid = true;
  out.serial = get_u32(c + 4);
  for (uint16_t k = 0; k < n; ++k) {
    const uint8_t* e = c + kHeader + k * kEntry;
    if (e[15] == kFileEntry) {
      // A file of the item before it: a plain name within its 13 bytes.
      if (!out.items.empty() && plain_file_name(e, 13)) {
        out.items.back().files.emplace_back(reinterpret_cast<const char*>(e));
      }
      continue;
    }
    noted_item item{};
    std::memcpy(item.id, e, 8);
    item.flags = e[8];
    if (item.id[0] != '\0') out.items.push_back(item);
  }
  return out;
}

// The newer of a slot's two valid copies (serials compared across their
// wrap), and which copy it is; an invalid copy when neither holds.
slot_copy read_slot(const uint8_t* slot, long got, int* which) {
  slot_copy a = read_copy(slot, got);
  slot_copy b = read_copy(slot + kCopySize, got - kCopySize);
  *which = 0;
  if (a.valid && b.valid) {
    if (static_cast<int32_t>(b.serial - a.serial) > 0) {
      *which = 1;
      return b;
    }
    return a;
  }
  if (b.valid) {
    *which = 1;
    return b;
  }
  return a;
}

// Writes the slot's list as its next copy, in one write.  A list that
// guards changes still to come (guard: items or files added) is made
// durable first with --sync; one that only drops notes need not be (a
// lost drop only repeats a finished removal, which finds nothing).
bool write_list(bool guard) {
  uint8_t c[kCopySize] = {};
  std::memcpy(c, kMark, sizeof kMark);
  const uint32_t serial = g_file.serial + 1;
  put32(c + 4, serial);
  const size_t count = entries_of(g_file.items);
  if (count > kRemovalNotesPerSlot) return false;
  put16(c + 8, static_cast<int32_t>(count));
  size_t k = 0;
  for (const noted_item& item : g_file.items) {
    uint8_t* e = c + kHeader + k++ * kEntry;
    std::memcpy(e, item.id, 8);
    e[8] = item.flags;
    e[15] = kItemEntry;
    for (const std::string& f : item.files) {
      e = c + kHeader + k++ * kEntry;
      std::memcpy(e, f.data(), f.size() < 12 ? f.size() : 12);
      e[15] = kFileEntry;
    }
  }
  const size_t used = kHeader + count * kEntry;
  put64(c + used, db_checksum(c, used));
  const int copy = 1 - g_file.copy;
  host::Host& os = host::current_host();
  const int64_t at = slot_offset(g_file.slot) + static_cast<int64_t>(copy) * kCopySize;
  const long n = static_cast<long>(used + kSum);
  if (os.write_at(g_file.fd, c, static_cast<size_t>(n), at) != n ||
      (guard && g_file.sync && os.sync(g_file.fd) != 0)) {
    g_write_error = os.last_error();
    return false;
  }
  g_file.serial = serial;
  g_file.copy = copy;
  g_file.guard_pending = false;
  g_file.dirty = false;
  g_file.written = g_file.items;
  return true;
}

// Whether the list written last names item id (with file f, unless null):
// a note of it guards nothing more until the list is written again.
bool written_with(const char* id, const std::string* f) {
  for (const noted_item& item : g_file.written) {
    if (std::strncmp(item.id, id, 8) != 0) continue;
    return f == nullptr || std::find(item.files.begin(), item.files.end(), *f) != item.files.end();
  }
  return false;
}

// The engine's step before it writes any change record of a table
// (db_on_pre_commit): the notes that guard the change, in one write.
bool notes_before_commit(int* error, const char** file) {
  if (write_removal_notes()) return true;
  *error = g_write_error;
  *file = "VARNOLT.J";
  return false;
}

// Whether item id still has a MAILTOCO record: 1 yes, 0 a look-up that
// positively found none, -1 the look-up failed (the entry then stays for
// a later run).  Leaves MAILTOCO's buffer and index as it found them.
int has_recipient(mail_area* a, const char* id) {
  table_handle* h = a->mailtoco;
  uint8_t keep[kMailtocoSize];
  std::memcpy(keep, a->mailtoco_record, kMailtocoSize);
  int16_t index = h->index_no;
  std::memset(a->mailtoco_record + kToItemId, 0, kItemIdLength);
  std::memcpy(a->mailtoco_record + kToItemId, id, std::strlen(id));
  h->index_no = 0;
  table_set_index(h);
  int16_t s = table_find_key(h);
  h->index_no = index;
  table_set_index(h);
  std::memcpy(a->mailtoco_record, keep, kMailtocoSize);
  if (s == kErrNotFound) return 0;
  return s == 0 ? 1 : -1;
}

void report(const char* id, bool dry_run) {
  char line[96];
  if (dry_run) {
    join_strings(line, sizeof line, {"  The removal of item ", id, " would be finished.\n"});
  } else {
    join_strings(line, sizeof line, {"  Finishing the removal of item ", id, ".\n"});
  }
  print_text(line);
}

// Finishes item id of an earlier run's entry: 1 finished or not due
// (the entry may go), 0 left for a later run (the look-up failed), -1 its
// remains could not be removed (it stays noted).
int finish_item(mail_area* a, const char* id, const std::vector<std::string>& files, bool dry_run) {
  int left = has_recipient(a, id);
  if (left != 0) return left > 0 ? 1 : 0;
  report(id, dry_run);
  if (dry_run) return 0;
  if (!remove_item_remains(a, id)) return -1;
  // Files whose records' deletion was committed before the run ended: no
  // record of the item is left now, so none of them is named any more.
  for (const std::string& f : files) {
    if (!delete_area_file(a, f)) return -1;
  }
  return 1;
}

bool listed(const char* id) {
  for (const noted_item& item : g_file.items) {
    if (std::strncmp(item.id, id, 8) == 0) return true;
  }
  return false;
}

void add_kept(const char* id, uint8_t flags, const std::vector<std::string>& files) {
  if (listed(id) || entries_of(g_file.items) + 1 + files.size() > kRemovalNotesPerSlot) return;
  noted_item item{};
  std::memcpy(item.id, id, std::strlen(id) < 8 ? std::strlen(id) : 8);
  item.flags = flags;
  item.kept = true;
  item.files = files;
  g_file.items.push_back(item);
}

// What earlier runs left that cannot be finished now: kept, in this
// run's slot once it has one.
struct left_item {
  char id[9];
  uint8_t flags;
  std::vector<std::string> files;
};

// One finishing of what earlier runs left: the file as read at its start,
// and what could not be finished.
struct finishing {
  mail_area* a;
  bool dry_run;
  std::string* cause;
  int fd;
  std::vector<uint8_t> bytes = {};  // the whole file as read at the start
  long got = 0;                // how many of those bytes the read gave
  std::vector<left_item> unfinished = {};  // items of slots already given back
  bool all_done = true;

  // Finishes item id (finish_item); one whose remains could not be
  // removed goes to *left.
  int finish(const char* id, uint8_t flags, const std::vector<std::string>& files,
             std::vector<left_item>* left) {
    int r = finish_item(a, id, files, dry_run);
    if (r < 0) {
      all_done = false;
      if (cause->empty()) *cause = a->remains_cause;
      left_item l{};
      std::memcpy(l.id, id, 9);
      l.flags = flags;
      l.files = files;
      left->push_back(l);
    }
    return r;
  }
};

// Opens the removal file of area a into *fd; a real run creates it when
// it is missing.  0 (with *fd < 0 when there is nothing to finish), or the
// system error number (-1 when none is known) of a file that cannot be
// opened or made.
int open_removal_file(mail_area* a, bool dry_run, int* fd) {
  host::Host& os = host::current_host();
  char path[kMailAreaPathSize + 16];
  *fd = -1;
  if (!file_path(a->path, path, sizeof path)) return 0;
  *fd = os.open(path, host::Access::kReadWrite);
  if (*fd >= 0) return 0;
  int error = os.last_error();
  if (dry_run) return 0;
  if (os.exists(path)) {
    *fd = os.open(path, host::Access::kReadWrite);  // made by another run meanwhile?
    error = os.last_error();
  } else {
    *fd = os.create(path);
    error = os.last_error();
    // Made for every account of the area: MAILTOCO's owner and mode.
    if (*fd >= 0) os.take_owner(*fd, std::string(a->path) + "MAILTOCO");
  }
  if (*fd >= 0) return 0;
  return error != 0 ? error : -1;
}

// Reads the whole file at once; what cannot be read counts as empty.
void read_removal_file(finishing& f) {
  constexpr long kFileSize = kOldArea + static_cast<long>(kSlots) * kSlotSize;
  f.bytes.assign(static_cast<size_t>(kFileSize), 0);
  f.got = host::current_host().read_at(f.fd, f.bytes.data(), f.bytes.size(), 0);
  if (f.got < 0) f.got = 0;
}

// The slots of the first layout: each entry whose lock can be had is
// finished and, once done with, cleared.
void finish_old_slots(finishing& f) {
  host::Host& os = host::current_host();
  bool no_locks = false;
  for (int s = 0; s < kOldSlots && !no_locks; ++s) {
    char id[9];
    if (s * kOldSlotSize + kOldSlotSize > f.got || !old_slot_entry(f.bytes.data() + s * kOldSlotSize, id)) continue;
    int l = os.lock_region(f.fd, static_cast<int64_t>(s) * kOldSlotSize, kOldSlotSize);
    if (l == host::kLockUnavailable) no_locks = true;
    if (l != host::kLockOk && l != host::kLockUnavailable) continue;  // a running purge's
    int r = f.finish(id, 0, {}, &f.unfinished);
    if (r != 0 && !f.dry_run) {
      static const uint8_t zero[kOldSlotSize] = {};
      os.write_at(f.fd, zero, kOldSlotSize, static_cast<int64_t>(s) * kOldSlotSize);
    }
    if (l == host::kLockOk) os.unlock_region(f.fd, static_cast<int64_t>(s) * kOldSlotSize, kOldSlotSize);
  }
}

// Slot s becomes this run's (slot 0 where the file system has no locks,
// l being the answer to its lock): it keeps what its list (c, read from
// copy which) and the earlier slots left unfinished, and is written again
// when its list changed.
void take_slot(finishing& f, int s, int l, const slot_copy& c, int which, bool changed,
               const std::vector<left_item>& here) {
  g_file.slot = l == host::kLockUnavailable ? 0 : s;
  g_file.locked = l == host::kLockOk;
  g_file.serial = c.serial;
  g_file.copy = which;
  for (const left_item& i : here) add_kept(i.id, i.flags, i.files);
  // Kept items of earlier slots move into this one.
  for (const left_item& i : f.unfinished) add_kept(i.id, i.flags, i.files);
  f.unfinished.clear();
  if (changed || !c.items.empty()) write_list(false);
}

// Another run's slot that ended (at offset at, its lock's answer l): its
// items are finished, or move to this run's slot (once it has one) or stay
// where they are; a list done with is made invalid.  Its lock is given back.
void settle_other_slot(finishing& f, int64_t at, int l, bool changed, std::vector<left_item> here) {
  host::Host& os = host::current_host();
  if (g_file.slot >= 0) {
    for (const left_item& i : here) add_kept(i.id, i.flags, i.files);
    if (!here.empty()) write_list(true);
    here.clear();
  }
  if (changed && here.empty()) {
    // The other slot's list is done with: its copies are made invalid.
    static const uint8_t zero[kHeader] = {};
    os.write_at(f.fd, zero, kHeader, at);
    os.write_at(f.fd, zero, kHeader, at + kCopySize);
  } else {
    for (const left_item& i : here) f.unfinished.push_back(i);
  }
  if (l == host::kLockOk) os.unlock_region(f.fd, at, kSlotSize);
}

// Finishes the list of slot s, whose lock was answered l; the first such
// slot of a real run becomes this run's.
void finish_slot(finishing& f, int s, int l) {
  const int64_t at = slot_offset(s);
  const long in_slot = f.got - static_cast<long>(at);
  int which = 0;
  slot_copy c = in_slot > 0 ? read_slot(f.bytes.data() + at, in_slot, &which) : slot_copy{};
  bool mine = g_file.slot < 0 && !f.dry_run;
  std::vector<left_item> here;
  bool changed = false;
  for (const noted_item& item : c.items) {
    char id[9];
    std::memcpy(id, item.id, 8);
    id[8] = '\0';
    int r = f.finish(id, item.flags, item.files, &here);
    changed = changed || r != 0;
  }
  if (mine) {
    take_slot(f, s, l, c, which, changed, here);  // keeps its lock
  } else if (f.dry_run) {
    if (l == host::kLockOk) host::current_host().unlock_region(f.fd, at, kSlotSize);
  } else {
    settle_other_slot(f, at, l, changed, std::move(here));
  }
}

// This run's slot: the first whose lock can be had; its list (a run
// that ended) is finished before this run notes anything of its own.
// Other slots whose locks can be had are finished and given back.
void finish_slots(finishing& f) {
  host::Host& os = host::current_host();
  bool no_locks = false;
  for (int s = 0; s < kSlots && !no_locks; ++s) {
    int l = os.lock_region(f.fd, slot_offset(s), kSlotSize);
    if (l == host::kLockUnavailable) no_locks = true;
    if (l != host::kLockOk && l != host::kLockUnavailable) continue;  // a running purge's
    finish_slot(f, s, l);
  }
}

}  // namespace

void set_removal_file_sync(bool on) { g_sync = on; }

int removal_file_error() { return g_write_error; }

int finish_interrupted_removals(mail_area* a, bool dry_run, bool* unfinished_left, std::string* cause) {
  g_file = removal_file{};
  g_file.sync = g_sync;
  *unfinished_left = false;
  int fd = -1;
  const int error = open_removal_file(a, dry_run, &fd);
  if (fd < 0) return error;
  g_file.fd = fd;
  finishing f{a, dry_run, cause, fd};
  read_removal_file(f);
  finish_old_slots(f);
  finish_slots(f);
  if (dry_run) {
    host::current_host().close(fd);
    g_file.fd = -1;
    return 0;
  }
  *unfinished_left = !f.all_done;
  db_on_pre_commit(notes_before_commit);
  return 0;
}

bool write_removal_notes() {
  if (g_file.fd < 0 || g_file.slot < 0 || !g_file.guard_pending) return true;
  return write_list(true);
}

bool note_removal_start(const char* id, bool now) {
  if (g_file.fd < 0 || g_file.slot < 0) return true;
  if (listed(id)) return !now || write_removal_notes();
  if (entries_of(g_file.items) >= kRemovalNotesPerSlot) return false;
  noted_item item{};
  std::memcpy(item.id, id, std::strlen(id) < 8 ? std::strlen(id) : 8);
  g_file.items.push_back(item);
  const bool pending = g_file.guard_pending;
  g_file.dirty = true;
  if (!written_with(id, nullptr)) g_file.guard_pending = true;
  if (!now || !g_file.guard_pending || write_list(true)) return true;
  g_file.items.pop_back();
  g_file.guard_pending = pending;
  return false;
}

// Room kept for one item and the files of a few enclosures.
constexpr size_t kRoomPerItem = 1 + 8;

bool removal_note_room() {
  return g_file.fd < 0 || g_file.slot < 0 || entries_of(g_file.items) + kRoomPerItem <= kRemovalNotesPerSlot;
}

bool note_removal_files(const std::vector<std::pair<std::string, std::string>>& files, bool now) {
  if (g_file.fd < 0 || g_file.slot < 0 || files.empty()) return !now || write_removal_notes();
  std::vector<noted_item> before = g_file.items;
  const bool pending = g_file.guard_pending;
  bool added = false;
  for (const auto& [id, name] : files) {
    for (noted_item& item : g_file.items) {
      if (std::strncmp(item.id, id.c_str(), 8) != 0) continue;
      if (std::find(item.files.begin(), item.files.end(), name) == item.files.end()) {
        item.files.push_back(name);
        g_file.dirty = true;
        added = added || !written_with(id.c_str(), &name);
      }
      break;
    }
  }
  if (!added) return !now || write_removal_notes();
  g_file.guard_pending = true;
  if (!now || write_list(true)) return true;
  g_file.items = std::move(before);
  g_file.guard_pending = pending;
  return false;
}

void removal_note_done(const char* id) {
  for (noted_item& item : g_file.items) {
    if (std::strncmp(item.id, id, 8) == 0) item.done = true;
  }
}

void keep_removal_note(const char* id) {
  for (noted_item& item : g_file.items) {
    if (std::strncmp(item.id, id, 8) == 0) item.kept = true;
  }
}

void settle_removal_notes() {
  if (g_file.fd < 0 || g_file.slot < 0) return;
  std::vector<noted_item> kept;
  for (const noted_item& item : g_file.items) {
    if (item.kept || !item.done) kept.push_back(item);
  }
  if (kept.size() == g_file.items.size()) return;
  // The drop is written with the next notes (one write for both), or at
  // the close.  Until then the file lists the items: a run killed
  // meanwhile leaves the next one to look them up again, and an item
  // with recipients is not touched.
  g_file.items = std::move(kept);
  g_file.dirty = true;
}

void close_removal_file() {
  if (g_file.fd < 0) return;
  db_on_pre_commit(nullptr);
  host::Host& os = host::current_host();
  // The notes dropped since the last write (a list that cannot be
  // shortened stays as it was: see settle_removal_notes).
  if (g_file.dirty && g_file.slot >= 0) write_list(g_file.guard_pending);
  // An entry still pending names an item whose last deletion may not have
  // been its last recipient record, or whose remains could not be
  // removed: the next run looks it up.
  if (g_file.locked) os.unlock_region(g_file.fd, slot_offset(g_file.slot), kSlotSize);
  os.close(g_file.fd);
  g_file = removal_file{};
}
