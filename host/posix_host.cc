// The POSIX host: the real operating-system calls behind host::Host.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host/host.h"

namespace host {
namespace {

FileId identity_of(const struct stat& st) {
  FileId id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  return id;
}

int open_retrying(const std::string& p, int flags) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Test hook for the crash tests: with VARNOLT_KILL_AT_WRITE=N in the
// environment, the process kills itself with SIGKILL just before its Nth
// positioned write (counted from 1 over the whole process), so that a test
// can stop a run between any two of its writes.  Unset or not a positive
// number: no effect.
void kill_before_write() {
  static long long at = -1;
  static long long count = 0;
  if (at < 0) {
    const char* v = std::getenv("VARNOLT_KILL_AT_WRITE");
    at = v != nullptr ? std::strtoll(v, nullptr, 10) : 0;
    if (at < 0) at = 0;
  }
  if (at > 0 && ++count == at) ::raise(SIGKILL);
}

class PosixHost final : public Host {
 public:
  int open(const std::string& dos_path, Access access, OpenInfo* info) override {
    bool ok = false;
    std::string p = map_path(dos_path, &ok);
    if (!ok || p.empty()) return fail(ENOENT);
    int flags = O_CLOEXEC;
    switch (access) {
      case Access::kReadWrite: flags |= O_RDWR; break;
      case Access::kReadOnly: flags |= O_RDONLY; break;
      case Access::kWriteOnly: flags |= O_WRONLY; break;
    }
    // The path as given opens only when every component exists in exactly
    // that spelling, which is the entry case resolution would choose; so the
    // names are looked up only when it does not.
    int fd = open_retrying(p, flags);
    if (fd < 0) {
      std::string resolved = resolve_case(p);
      if (resolved.empty()) return fail(ENOENT);
      fd = open_retrying(resolved, flags);
    }
    if (fd < 0) return fail(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      if (info == nullptr) return fd;  // only the directory check is lost
      ::close(fd);
      return fail(e);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(EISDIR);
    }
    if (info != nullptr) {
      info->id = identity_of(st);
      info->size = static_cast<int64_t>(st.st_size);
    }
    return fd;
  }

  int create(const std::string& dos_path) override {
    bool ok = false;
    std::string p = map_path(dos_path, &ok);
    if (!ok || p.empty()) return fail(ENOENT);
    // Resolve the directory part; the final component keeps an existing
    // entry's spelling, or is stored in upper case.
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!dir.empty()) dir = resolve_case(dir);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string existing = resolve_case(dir + base);
    struct stat st;
    std::string target;
    if (::lstat(existing.c_str(), &st) == 0) {
      target = existing;
    } else {
      target = dir + upper_ascii(base);
    }
    int fd;
    do {
      fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    return fd;
  }

  int close(int fd) override {
    if (::close(fd) != 0) return fail(errno);
    return 0;
  }

  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    if (off < 0) return fail(EINVAL);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done,
                          static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }

  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    kill_before_write();
    if (off < 0) return fail(EINVAL);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (r == 0) return fail(EIO);
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }

  int64_t size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    return static_cast<int64_t>(st.st_size);
  }

  int dup_close(int fd) override {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return fail(errno);
    if (::close(d) != 0) return fail(errno);
    return 0;
  }

  int sync(int fd) override {
    int r;
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : fail(errno);
  }

  int remove(const std::string& dos_path) override {
    bool ok = false;
    std::string p = map_path(dos_path, &ok);
    if (!ok || p.empty()) return fail(ENOENT);
    // As in open: the exact spelling, when it names the file, is the one
    // case resolution would choose.
    if (::unlink(p.c_str()) == 0) return 0;
    std::string resolved = resolve_case(p);
    if (resolved.empty()) return fail(ENOENT);
    if (::unlink(resolved.c_str()) != 0) return fail(errno);
    return 0;
  }

  bool exists(const std::string& dos_path) override {
    bool ok = false;
    std::string p = map_path(dos_path, &ok);
    if (!ok || p.empty()) return false;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return true;
    std::string resolved = resolve_case(p);
    return !resolved.empty() && ::stat(resolved.c_str(), &st) == 0;
  }

  int identity(int fd, FileId* id) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    *id = identity_of(st);
    return 0;
  }

  int lock_region(int fd, int64_t off, int64_t n) override {
    return region(fd, off, n, F_WRLCK);
  }

  int unlock_region(int fd, int64_t off, int64_t n) override {
    return region(fd, off, n, F_UNLCK);
  }

  int current_drive() override { return 2; }  // C:

  int current_dir(int drive, std::string* out) override {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      err_ = errno;
      return 15;  // invalid drive
    }
    std::string cwd(buf.data());
    std::string root = "/";
    if (drive != current_drive() + 1 && drive >= 1 && drive <= 26) {
      char name[] = "VARNOLT_DRIVE_X";
      name[14] = static_cast<char>('A' + drive - 1);
      const char* d = std::getenv(name);
      if (d == nullptr) return 15;
      root = d;
      if (root.empty() || root.back() != '/') root += '/';
      if (cwd.compare(0, root.size(), root) != 0) {
        out->clear();
        return 0;
      }
    }
    std::string rel = cwd.size() > root.size() ? cwd.substr(root.size()) : std::string();
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    *out = rel;
    return 0;
  }

  int64_t now() override { return static_cast<int64_t>(::time(nullptr)); }

  void pause_ms(int ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  long write_stdout(const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::write(1, static_cast<const char*>(buf) + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }

  int last_error() const override { return err_; }

 private:
  int fail(int e) {
    err_ = e;
    return -1;
  }

  int region(int fd, int64_t off, int64_t n, short type) {
    // A zero length would mean "to the end of the file and beyond" to
    // fcntl; nothing in the program asks for it, so it is granted as empty.
    if (n <= 0) return kLockOk;
    if (off < 0) {
      err_ = EINVAL;
      return 5;
    }
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    fl.l_len = static_cast<off_t>(n);
    fl.l_pid = 0;
    int r;
    do {
      r = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return kLockOk;
    err_ = errno;
    switch (errno) {
      case EAGAIN:
      case EACCES:
        return kLockViolation;
      case EINVAL:
      case ENOLCK:
      case EOPNOTSUPP:
        return kLockUnavailable;
      case EBADF:
        return 6;  // invalid handle
      default:
        return 5;  // access denied
    }
  }

  int err_ = 0;
};

Host* g_host = nullptr;

}  // namespace

Host& posix_host() {
  static PosixHost h;
  return h;
}

Host& current_host() { return g_host != nullptr ? *g_host : posix_host(); }

Host* set_host(Host* h) {
  Host* old = g_host;
  g_host = h;
  return old != nullptr ? old : &posix_host();
}

}  // namespace host
