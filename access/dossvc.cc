// DOS-style file and region-lock services for the shared lock file, over the
// host layer.
//
// The lock-file code speaks in DOS terms: a shared read-write open that never
// creates, a file position per handle that reads, writes and seeks move, and
// byte-region locks that are exclusive, never wait and answer with the DOS
// codes 0 (held), 1 (locking unavailable) and 33 (held by another handle).
//
// On a POSIX host the pieces map as follows:
//  * The open goes through the host, which maps the DOS path (drive letters,
//    backslashes, the case of names) and never creates.
//  * Host transfers are positioned, so each handle's position is kept here,
//    in a small table, and every read or write happens at it and moves it.
//  * Region locks are the host's open-file-description locks: they belong to
//    one open file as a DOS lock belongs to one handle, so two opens conflict
//    even inside one process, and closing one descriptor leaves the locks of
//    another alone.  Asking again for a region that this handle already holds
//    is granted directly, so there is no need for the release-and-retake that
//    a DOS program does; on POSIX that loop would even spin for ever, since
//    unlocking a region one does not hold succeeds there.
//  * Region offsets and lengths are unsigned 32-bit values, as DOS takes
//    them; they are widened, never sign-extended, for the host.
#include <cerrno>
#include <cstdint>

#include "access/access.h"
#include "access/state.h"
#include "host/host.h"

namespace {

// DOS error codes used below.
constexpr int kDosAccessDenied = 5;
constexpr int kDosInvalidHandle = 6;

using handle_position = dos_handle_state::position;

handle_position* find_handle(int fd) {
  if (fd < 0) return nullptr;
  for (handle_position& h : access_layer().dos.handles) {
    if (h.used && h.fd == fd) return &h;
  }
  return nullptr;
}

// Registers a fresh host handle at position 0.  A stale entry of the same
// number (a handle closed behind our back) is reused.
bool register_handle(int fd) {
  handle_position* h = find_handle(fd);
  if (h == nullptr) {
    for (handle_position& e : access_layer().dos.handles) {
      if (!e.used) {
        h = &e;
        break;
      }
    }
  }
  if (h == nullptr) return false;
  h->used = true;
  h->fd = fd;
  h->pos = 0;
  return true;
}

// Highest position a seek may report: the result is a signed 32-bit value in
// which -1 means failure, so positions stay within 0 .. 2^31 - 1.
constexpr int64_t kMaxPosition = INT32_MAX;

}  // namespace

int sys_open_shared(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  host::Host& hst = host::current_host();
  int fd = hst.open(path, host::Access::kReadWrite);
  if (fd < 0) return -1;
  if (!register_handle(fd)) {
    hst.close(fd);
    return -1;
  }
  return fd;
}

int sys_open_read_only(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  host::Host& hst = host::current_host();
  int fd = hst.open(path, host::Access::kReadOnly);
  if (fd < 0) return -1;
  if (!register_handle(fd)) {
    hst.close(fd);
    return -1;
  }
  return fd;
}

int sys_test_region(int fd, uint32_t offset, uint32_t length) {
  return host::current_host().test_region(fd, static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

int sys_lock_region_shared(int fd, uint32_t offset, uint32_t length) {
  return host::current_host().lock_region_shared(fd, static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

int sys_close(int fd) {
  handle_position* h = find_handle(fd);
  if (h != nullptr) h->used = false;
  host::Host& hst = host::current_host();
  if (hst.close(fd) == 0) return 0;
  return hst.last_error() == EBADF ? kDosInvalidHandle : kDosAccessDenied;
}

int32_t sys_read(int fd, void* buf, uint16_t count) {
  handle_position* h = find_handle(fd);
  if (h == nullptr || buf == nullptr) return -1;
  if (count == 0) return 0;
  long n = host::current_host().read_at(fd, buf, count, h->pos);
  if (n < 0 || n > count) return -1;
  h->pos += n;
  return static_cast<int32_t>(n);
}

int32_t sys_write(int fd, const void* buf, uint16_t count) {
  handle_position* h = find_handle(fd);
  if (h == nullptr || buf == nullptr) return -1;
  // A DOS write of no bytes would set the file's length to the position;
  // nothing here asks for that, so it writes nothing and changes nothing.
  if (count == 0) return 0;
  long n = host::current_host().write_at(fd, buf, count, h->pos);
  if (n < 0 || n > count) return -1;
  h->pos += n;
  return static_cast<int32_t>(n);
}

int32_t sys_seek(int fd, int32_t offset, int method) {
  handle_position* h = find_handle(fd);
  if (h == nullptr) return -1;
  int64_t base;
  switch (method) {
    case 0:
      base = 0;
      break;
    case 1:
      base = h->pos;
      break;
    case 2:
      base = host::current_host().size(fd);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  int64_t target = base + static_cast<int64_t>(offset);
  // Never a negative position, and never one the result cannot carry; the
  // handle keeps its position on failure.
  if (target < 0 || target > kMaxPosition) return -1;
  h->pos = target;
  return static_cast<int32_t>(target);
}

int sys_lock_region(int fd, uint32_t offset, uint32_t length) {
  return host::current_host().lock_region(fd, static_cast<int64_t>(offset),
                                          static_cast<int64_t>(length));
}

int sys_unlock_region(int fd, uint32_t offset, uint32_t length) {
  return host::current_host().unlock_region(fd, static_cast<int64_t>(offset),
                                            static_cast<int64_t>(length));
}
