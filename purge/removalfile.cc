// The removal file VARNOLT.J: notes of item removals under way, and the
// finishing of those that a run left unfinished (see removalfile.h).
#include "purge/removalfile.h"

#include <cstring>
#include <string>

#include "engine/codec.h"
#include "host/host.h"
#include "purge/cmdline.h"
#include "purge/removal.h"
#include "purge/text.h"

namespace {

constexpr int kSlots = 16;
constexpr int kSlotSize = 32;
constexpr int kFileSize = kSlots * kSlotSize;
constexpr char kMark[4] = {'V', 'R', 'J', '1'};

struct removal_file {
  int fd = -1;
  int slot = -1;        // the slot this run writes, -1 none
  bool locked = false;  // whether this run holds the slot's lock
  bool pending = false; // the slot holds an entry this run wrote
};
removal_file g_file;

// The removal file of the mail-area directory dir.
bool file_path(const char* dir, char* path, size_t size) {
  return join_strings(path, size, {dir, "VARNOLT.J"}) < size;
}

// The item identifier of a slot with a valid entry (9 bytes with a NUL),
// or false for a clear (or torn) slot.
bool slot_entry(const uint8_t* s, char* id) {
  if (std::memcmp(s, kMark, sizeof kMark) != 0) return false;
  if (get_u32(s + 24) != static_cast<uint32_t>(db_checksum(s, 24)) ||
      get_u32(s + 28) != static_cast<uint32_t>(db_checksum(s, 24) >> 32)) {
    return false;
  }
  std::memcpy(id, s + 4, 8);
  id[8] = '\0';
  return id[0] != '\0';
}

bool write_slot(int slot, const uint8_t* bytes) {
  return host::current_host().write_at(g_file.fd, bytes, kSlotSize,
                                       static_cast<int64_t>(slot) * kSlotSize) == kSlotSize;
}

bool clear_slot(int slot) {
  static const uint8_t zero[kSlotSize] = {};
  return write_slot(slot, zero);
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
  table_dispatch('s', h, 0);
  int16_t s = table_dispatch('f', h, 0);
  h->index_no = index;
  table_dispatch('s', h, 0);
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

}  // namespace

int finish_interrupted_removals(mail_area* a, bool dry_run) {
  host::Host& os = host::current_host();
  char path[kMailAreaPathSize + 16];
  if (!file_path(a->path, path, sizeof path)) return 0;
  g_file = removal_file{};
  int fd = os.open(path, host::Access::kReadWrite);
  if (fd < 0) {
    int error = os.last_error();
    if (dry_run) return 0;
    if (os.exists(path)) {
      fd = os.open(path, host::Access::kReadWrite);  // made by another run meanwhile?
      error = os.last_error();
    } else {
      fd = os.create(path);
      error = os.last_error();
      // Made for every account of the area: MAILTOCO's owner and mode.
      if (fd >= 0) os.take_owner(fd, std::string(a->path) + "MAILTOCO");
    }
    if (fd < 0) return error != 0 ? error : -1;
  }
  g_file.fd = fd;
  uint8_t bytes[kFileSize] = {};
  long got = os.read_at(fd, bytes, kFileSize, 0);
  if (got < 0) got = 0;

  bool no_locks = false;
  for (int s = 0; s < kSlots && !no_locks; ++s) {
    char id[9];
    if (s * kSlotSize + kSlotSize > got || !slot_entry(bytes + s * kSlotSize, id)) continue;
    int l = os.lock_region(fd, static_cast<int64_t>(s) * kSlotSize, kSlotSize);
    if (l == host::kLockUnavailable) no_locks = true;
    if (l != host::kLockOk && l != host::kLockUnavailable) continue;  // a running purge's
    int left = has_recipient(a, id);
    if (left == 0) {
      report(id, dry_run);
      if (!dry_run) remove_item_remains(a, id);
    }
    if (left >= 0 && !dry_run) clear_slot(s);
    if (l == host::kLockOk) os.unlock_region(fd, static_cast<int64_t>(s) * kSlotSize, kSlotSize);
  }
  if (dry_run) {
    os.close(fd);
    g_file.fd = -1;
    return 0;
  }
  // This run's slot: the first whose lock can be had.
  for (int s = 0; s < kSlots; ++s) {
    int l = os.lock_region(fd, static_cast<int64_t>(s) * kSlotSize, kSlotSize);
    if (l == host::kLockOk || l == host::kLockUnavailable) {
      g_file.slot = l == host::kLockOk ? s : 0;
      g_file.locked = l == host::kLockOk;
      break;
    }
  }
  return 0;
}

void note_removal_start(const char* id) {
  if (g_file.fd < 0 || g_file.slot < 0) return;
  uint8_t s[kSlotSize] = {};
  std::memcpy(s, kMark, sizeof kMark);
  std::memcpy(s + 4, id, std::strlen(id) < 8 ? std::strlen(id) : 8);
  uint64_t sum = db_checksum(s, 24);
  put32(s + 24, static_cast<int64_t>(sum & 0xFFFFFFFFu));
  put32(s + 28, static_cast<int64_t>(sum >> 32));
  g_file.pending = write_slot(g_file.slot, s) || g_file.pending;
}

void note_removal_done() {
  if (g_file.fd < 0 || g_file.slot < 0 || !g_file.pending) return;
  if (clear_slot(g_file.slot)) g_file.pending = false;
}

void close_removal_file() {
  if (g_file.fd < 0) return;
  host::Host& os = host::current_host();
  // An entry still pending names an item whose last deletion may not have
  // been its last recipient record, or whose deletion failed and may yet be
  // finished (the table's change file): the next run looks it up.
  if (g_file.locked) {
    os.unlock_region(g_file.fd, static_cast<int64_t>(g_file.slot) * kSlotSize, kSlotSize);
  }
  os.close(g_file.fd);
  g_file = removal_file{};
}
