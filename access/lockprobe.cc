// A look at a directory's lock file before any table of it is opened: is it
// there, can this program take part in the protocol through it, and which
// of the tables it is about to use does it list.  The attach itself cannot
// tell a missing lock file from one it cannot use (both leave the tables
// without coordination), so a program that must not work alone beside
// others asks here first.  Nothing is written and no lock is kept.
#include <cerrno>
#include <cstring>
#include <string>

#include "access/access.h"
#include "engine/codec.h"
#include "host/host.h"

namespace {

constexpr char kLockFileName[] = "TALVERN.LOK";
constexpr int kNameCell = 13;
constexpr int kEntrySize = 18;
// Attempts at an open count's lock (about a millisecond apart).
constexpr int kCountAttempts = 20;


const char* open_cause(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return "it cannot be opened for writing: permission denied";
    case EROFS: return "it cannot be opened for writing: read-only file system";
    case EISDIR: return "it is a directory";
    default: return "it cannot be opened for writing";
  }
}

// The error of the read-write open is the one that tells (the read-only
// one fails for the same reason or another that hides it).
void os_error_keep(int* kept, int later) {
  if (*kept == 0) *kept = later;
}

// Whether slot i of a lock file of n entries counts opens that no mark
// answers for: the count is read and the mark tested under the count's
// lock, as claims and releases change both under it.  Noted in out.
void look_for_unmarked_open(host::Host& os, int fd, int n, int i, const uint8_t* cell, lock_file_probe* out) {
  const int64_t count_at = static_cast<int64_t>(kEntrySize) * i + 17;
  const int64_t mark_at = static_cast<int64_t>(kEntrySize) * n + 4 + i;
  // Most counts are 0: those need no lock to be passed over.
  uint8_t first = 0;
  if (os.read_at(fd, &first, 1, count_at) != 1 || first == 0) return;
  int r = os.lock_region(fd, count_at, 1);
  // Another program's claim holds the count for a moment only.
  for (int tries = 1; r == host::kLockViolation && tries < kCountAttempts; ++tries) {
    os.pause_ms(1);
    r = os.lock_region(fd, count_at, 1);
  }
  if (r != host::kLockOk) return;
  uint8_t value = 0;
  bool counted = os.read_at(fd, &value, 1, count_at) == 1 && value != 0;
  bool unmarked = counted && os.test_region(fd, mark_at, 1) == host::kLockOk;
  os.unlock_region(fd, count_at, 1);
  if (!unmarked) return;
  size_t len = 0;
  while (len < kNameCell && cell[len] != 0) ++len;
  out->unmarked.push_back({host::upper_ascii(std::string(reinterpret_cast<const char*>(cell), len)), value});
}

}  // namespace

std::string unmarked_open_text(const lock_file_probe::unmarked_open& u) {
  std::string opens = u.count == 1 ? "an open" : std::to_string(u.count) + " opens";
  return "TALVERN.LOK counts " + opens + " of " + u.name +
         " that no running program holds: varnolt-check --repair --reset-claims clears " +
         (u.count == 1 ? "it" : "them") +
         " (only while no program of the mail area runs; an open by a program that does not mark its "
         "opens, as this system's programs do, looks the same)";
}

int probe_lock_file(const char* dir, const char* const* names, int count, bool* listed,
                    lock_file_probe* out) {
  *out = lock_file_probe{};
  for (int i = 0; i < count; ++i) listed[i] = false;
  std::string path = std::string(dir != nullptr ? dir : "") + kLockFileName;
  host::Host& os = host::current_host();
  if (!os.exists(path)) {
    out->state = kLockFileMissing;
    return out->state;
  }
  int fd = os.open(path, host::Access::kReadWrite);
  if (fd < 0 && lock_file_read_only_fallback()) {
    int e = os.last_error();
    fd = os.open(path, host::Access::kReadOnly);
    if (fd >= 0) {
      out->read_only = true;
    } else {
      os_error_keep(&e, os.last_error());
      out->error = e;
    }
  }
  if (fd < 0) {
    if (out->error == 0) out->error = os.last_error();
    out->cause = open_cause(out->error);
    out->state = kLockFileUnusable;
    return out->state;
  }
  out->state = kLockFileUsable;
  int r = out->read_only ? os.test_region(fd, 0, 4) : os.lock_region(fd, 0, 4);
  if (r == host::kLockOk) {
    if (!out->read_only) os.unlock_region(fd, 0, 4);
  } else if (r == host::kLockUnavailable) {
    out->state = kLockFileUnusable;
    out->cause = "the file system offers no region locks on it";
  } else if (r != host::kLockViolation) {  // held for a moment by another program: lockable
    out->error = os.last_error();
    out->state = kLockFileUnusable;
    out->cause = "it cannot be locked";
  }
  uint8_t header[4];
  if (out->state == kLockFileUsable) {
    long got = os.read_at(fd, header, sizeof header, 0);
    int16_t n = got == 4 ? get16(header) : -1;
    if (got != 4) {
      out->state = kLockFileUnusable;
      out->cause = got < 0 ? "it cannot be read" : "its header is incomplete";
    } else if (n < 0) {
      out->state = kLockFileUnusable;
      out->cause = "its header gives a negative number of tables";
    } else if (int64_t size = os.size(fd), want = 4 + static_cast<int64_t>(kEntrySize) * n; size != want) {
      // A cut or grown file: the other programs' slots and record-lock
      // places would not be where this program looks for them.
      out->state = kLockFileUnusable;
      out->damaged = true;
      out->cause = "it is damaged: its header lists " + std::to_string(n) + (n == 1 ? " table" : " tables") +
                   ", which take " + std::to_string(want) + " bytes, but the file has " + std::to_string(size);
    } else if (get16(header + 2) == -1) {
      out->state = kLockFileBarred;  // every program's attach fails alike
    } else {
      // The names, as an attach reads them: a file that ends early, or an
      // empty cell, ends the list.
      for (int i = 0; i < n; ++i) {
        uint8_t cell[kNameCell];
        if (os.read_at(fd, cell, kNameCell, static_cast<int64_t>(kEntrySize) * i + 4) != kNameCell) break;
        if (cell[0] == 0) break;
        for (int k = 0; k < count; ++k) {
          if (host::cell_holds_name(cell, kNameCell, names[k])) listed[k] = true;
        }
        if (!out->read_only) look_for_unmarked_open(os, fd, n, i, cell, out);
      }
    }
  }
  os.close(fd);
  return out->state;
}
