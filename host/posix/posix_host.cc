// The POSIX host: the real operating-system calls behind host::Host.
#include <dirent.h>
#include <iconv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/whole_read.h"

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

// The directory's spelling of paths that did not open as given but did in
// upper case.  The program builds its table file names itself ("mailtoco"
// and ".TAL", ".d", ".i"); the mail area stores them upper-case, as a DOS
// file server does, so without this every table open costs a failed open
// and a look-up of each component of its path, every time.
//
// Only a spelling whose components are each the given one or its upper-case
// form is kept: upper case comes first in byte order among the spellings
// that differ from the given one, so it stays the one case resolution
// chooses unless a file of exactly the given spelling appears beside it,
// which a DOS server cannot hold.  A remembered spelling that no longer
// opens is forgotten and the path is looked up again; so is one whose file
// this program deleted.  The memo is small and fixed: when it is full, it
// starts again empty.
class SpellingMemo {
 public:
  const std::string* find(const std::string& given) const {
    for (const auto& e : entries_) {
      if (e.first == given) return &e.second;
    }
    return nullptr;
  }

  void remember(const std::string& given, const std::string& found) {
    if (found == given || !upper_case_of(given, found)) return;
    for (auto& e : entries_) {
      if (e.first == given) {
        e.second = found;
        return;
      }
    }
    if (entries_.size() >= kMostEntries) entries_.clear();
    entries_.emplace_back(given, found);
  }

  void forget(const std::string& given) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == given) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  // Drops every entry that leads to the file at path (either spelling).
  void forget_file(const std::string& path) {
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].first == path || entries_[i].second == path) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

 private:
  static constexpr size_t kMostEntries = 64;

  // Whether found is given with some components upper-cased (the same
  // separators, each component as given or in upper case).
  static bool upper_case_of(const std::string& given, const std::string& found) {
    if (given.size() != found.size()) return false;
    size_t start = 0;
    while (start <= given.size()) {
      size_t end = given.find('/', start);
      if (end == std::string::npos) end = given.size();
      if (found.compare(start, end - start, given, start, end - start) != 0) {
        std::string upper = upper_ascii(given.substr(start, end - start));
        if (found.compare(start, end - start, upper) != 0) return false;
      }
      if (end < given.size() && found[end] != '/') return false;
      start = end + 1;
    }
    return true;
  }

  std::vector<std::pair<std::string, std::string>> entries_;
};

// stat of a host path, its components matched without regard to case
// when they do not exist as spelt.
bool stat_nocase(const std::string& p, struct stat* st) {
  if (::stat(p.c_str(), st) == 0) return true;
  std::string resolved = resolve_case(p);
  return !resolved.empty() && resolved != p && ::stat(resolved.c_str(), st) == 0;
}

// The process's file-creation mask, read without changing it where the
// system tells it (changing it for a moment would let a file made meanwhile
// by another thread get too open a mode).
mode_t process_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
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
    // names are looked up only when it does not.  A spelling that was found
    // by upper-casing the given one is remembered and tried first the next
    // time (see SpellingMemo).
    int fd = -1;
    const std::string* known = spellings_.find(p);
    if (known != nullptr) {
      fd = open_retrying(*known, flags);
      if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) spellings_.forget(p);
    }
    if (fd < 0) fd = open_retrying(p, flags);
    if (fd < 0) {
      std::string resolved = resolve_case(p);
      if (resolved.empty()) return fail(ENOENT);
      fd = open_retrying(resolved, flags);
      if (fd >= 0) spellings_.remember(p, resolved);
    }
    if (fd < 0) return fail(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      if (info == nullptr) {
        sizes_.forget(fd);
        return fd;  // only the directory check is lost
      }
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
    sizes_.learn(fd, static_cast<int64_t>(st.st_size));
    return fd;
  }

  int create(const std::string& dos_path) override {
    bool ok = false;
    std::string p = map_path(dos_path, &ok);
    if (!ok || p.empty()) return fail(ENOENT);
    std::string target = new_name(p);
    int fd;
    do {
      fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    spellings_.remember(p, target);
    sizes_.learn(fd, 0);
    return fd;
  }

  int take_owner(int fd, const std::string& model) override {
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return fail(errno);
    bool ok = false;
    std::string p = map_path(model, &ok);
    struct stat st;
    bool found = ok && !p.empty() && stat_nocase(p, &st) && S_ISREG(st.st_mode);
    mode_t mode;
    if (found) {
      // The owner and the group, as far as the process may: a process that
      // may not give the file away may still give it a group it belongs to.
      if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
          ::fchown(fd, st.st_uid, st.st_gid) != 0 && mine.st_gid != st.st_gid) {
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      }
      mode = st.st_mode & 0777;
    } else {
      std::string dir = ok ? p : std::string();
      size_t slash = dir.find_last_of('/');
      dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
      struct stat ds;
      if (!stat_nocase(dir, &ds)) return fail(errno != 0 ? errno : ENOENT);
      mode = (ds.st_mode & 0666) & ~process_umask();
    }
    if ((mine.st_mode & 0777) != mode && ::fchmod(fd, mode) != 0) return fail(errno);
    return 0;
  }

  int close(int fd) override {
    sizes_.forget(fd);  // the handle is gone even when closing fails
    if (::close(fd) != 0) return fail(errno);
    return 0;
  }

  // Asked again after a read cut short inside the file (see read_whole).
  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    if (off < 0) return fail(EINVAL);
    auto part = [fd](char* to, size_t count, int64_t at) -> long {
      ssize_t r;
      do {
        r = ::pread(fd, to, count, static_cast<off_t>(at));
      } while (r < 0 && errno == EINTR);
      return static_cast<long>(r);
    };
    long got = read_whole(part, static_cast<char*>(buf), n, off, sizes_.known(fd));
    if (got < 0) return fail(errno);
    sizes_.after_read(fd, off, n, got);
    return got;
  }

  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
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
    if (n > 0) sizes_.after_write(fd, off + static_cast<int64_t>(done));
    return static_cast<long>(done);
  }

  int64_t size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    sizes_.learn(fd, static_cast<int64_t>(st.st_size));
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
    if (::unlink(p.c_str()) == 0) {
      spellings_.forget_file(p);
      return 0;
    }
    std::string resolved = resolve_case(p);
    if (resolved.empty()) return fail(ENOENT);
    if (::unlink(resolved.c_str()) != 0) return fail(errno);
    spellings_.forget_file(resolved);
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

  int rename(const std::string& from, const std::string& to) override {
    bool ok_from = false;
    bool ok_to = false;
    std::string f = map_path(from, &ok_from);
    std::string t = map_path(to, &ok_to);
    if (!ok_from || !ok_to || f.empty() || t.empty()) return fail(ENOENT);
    std::string source = resolve_case(f);
    if (::rename(source.c_str(), new_name(t).c_str()) != 0) return fail(errno);
    // The source name is gone: no remembered spelling may lead to it.
    spellings_.forget_file(source);
    return 0;
  }

  int list_dir(const std::string& dos_dir, std::vector<std::string>* names) override {
    bool ok = false;
    std::string p = dos_dir.empty() ? std::string(".") : map_path(dos_dir, &ok);
    if (!dos_dir.empty() && (!ok || p.empty())) return fail(ENOENT);
    std::string resolved = resolve_case(p);
    DIR* dp = ::opendir(resolved.empty() ? "." : resolved.c_str());
    if (dp == nullptr) return fail(errno);
    names->clear();
    while (struct dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names->push_back(n);
    }
    ::closedir(dp);
    std::sort(names->begin(), names->end());
    return 0;
  }

  int stamp(int fd, FileStamp* out) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    sizes_.learn(fd, static_cast<int64_t>(st.st_size));
    out->size = static_cast<int64_t>(st.st_size);
    out->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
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

  bool unlock_spans_locks() override { return true; }
  int lock_region_shared(int fd, int64_t off, int64_t n) override { return region(fd, off, n, F_RDLCK); }

  int current_drive() override { return 2; }  // C:

  int current_dir(int drive, std::string* out) override {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      err_ = errno;
      return kDosInvalidDrive;
    }
    std::string cwd(buf.data());
    std::string root = "/";
    if (drive != current_drive() + 1 && drive >= 1 && drive <= 26) {
      char name[] = "VARNOLT_DRIVE_X";
      name[14] = static_cast<char>('A' + drive - 1);
      const char* d = std::getenv(name);
      if (d == nullptr) return kDosInvalidDrive;
      // A mapped drive's current directory is its root, whatever the
      // process's working directory: "F:" names the mapped directory
      // itself, as map_path takes it.
      out->clear();
      return 0;
    }
    std::string rel = cwd.size() > root.size() ? cwd.substr(root.size()) : std::string();
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::replace(rel.begin(), rel.end(), '/', '\\');
    *out = rel;
    return 0;
  }

  int64_t now() override { return static_cast<int64_t>(::time(nullptr)); }

  int64_t monotonic_ms() override {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  int64_t monotonic_us() override {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  void pause_ms(int ms) override {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  void pause_us(int us) override {
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  long write_stdout(const void* buf, size_t n) override { return write_fd(1, buf, n); }
  long write_stderr(const void* buf, size_t n) override { return write_fd(2, buf, n); }
  bool stderr_is_terminal() override { return ::isatty(2) == 1; }
  bool stdout_is_terminal() override { return ::isatty(1) == 1; }

  int test_region(int fd, int64_t off, int64_t n) override {
    if (n <= 0) return kLockOk;
    if (off < 0) {
      err_ = EINVAL;
      return kDosAccessDenied;
    }
    struct flock fl;
    int r = ofd_lock(fd, F_OFD_GETLK, F_WRLCK, off, n, &fl);  // would a lock of our own be granted?
    if (r == 0) return fl.l_type == F_UNLCK ? kLockOk : kLockViolation;
    err_ = errno;
    return lock_failure(errno);
  }

  int create_local(const std::string& path, bool fresh) override {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    sizes_.learn(fd, 0);
    return fd;
  }

  int make_dir(const std::string& path) override { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : fail(errno); }

  int sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    int r;
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    return r == 0 ? 0 : fail(e);
  }

  int to_utf8(const std::string& codepage, const std::string& in, std::string* out) override {
    iconv_t cd = ::iconv_open("UTF-8", codepage.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return fail(errno);
    out->clear();
    char room[1024];
    char* from = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
      char* to = room;
      size_t space = sizeof room;
      size_t r = ::iconv(cd, &from, &left, &to, &space);
      out->append(room, static_cast<size_t>(to - room));
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // A byte the code page does not define (or a sequence cut off at
      // the end): it stands as the replacement character.
      out->append("\xEF\xBF\xBD");
      ++from;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    return 0;
  }


  int last_error() const override { return err_; }

 private:
  // Writes all n bytes to standard output (1) or error (2), asking again
  // after a signal or a partial write.
  long write_fd(int to, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::write(to, static_cast<const char*>(buf) + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }

  int fail(int e) {
    err_ = e;
    return -1;
  }

  // The host path a new file of that name gets: the directory part
  // resolved, and the final component as an existing entry spells it, or
  // in upper case.
  static std::string new_name(const std::string& p) {
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!dir.empty()) dir = resolve_case(dir);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string existing = resolve_case(dir + base);
    struct stat st;
    if (::lstat(existing.c_str(), &st) == 0) return existing;
    return dir + upper_ascii(base);
  }
  SpellingMemo spellings_;
  KnownSizes sizes_;

  // One open-file-description lock request (cmd F_OFD_SETLK or
  // F_OFD_GETLK) for n bytes at off, asked again when a signal cut it
  // short; fcntl's result, with *fl as it answered.
  static int ofd_lock(int fd, int cmd, short type, int64_t off, int64_t n, struct flock* fl) {
    *fl = {};
    fl->l_type = type;
    fl->l_whence = SEEK_SET;
    fl->l_start = static_cast<off_t>(off);
    fl->l_len = static_cast<off_t>(n);
    fl->l_pid = 0;
    int r;
    do {
      r = ::fcntl(fd, cmd, fl);
    } while (r != 0 && errno == EINTR);
    return r;
  }

  int region(int fd, int64_t off, int64_t n, short type) {
    // A zero length would mean "to the end of the file and beyond" to
    // fcntl; nothing in the program asks for it, so it is granted as empty.
    if (n <= 0) return kLockOk;
    if (off < 0) {
      err_ = EINVAL;
      return kDosAccessDenied;
    }
    struct flock fl;
    int r = ofd_lock(fd, F_OFD_SETLK, type, off, n, &fl);
    if (r == 0) return kLockOk;
    err_ = errno;
    if (errno == EAGAIN || errno == EACCES) return kLockViolation;  // another open file holds part of it
    return lock_failure(errno);
  }

  // The DOS code of a lock request or query that failed for another reason
  // than another open file's lock.
  static int lock_failure(int e) {
    switch (e) {
      case EINVAL:
      case ENOLCK:
      case EOPNOTSUPP:
        return kLockUnavailable;  // the file system keeps no byte-range locks
      case EBADF:
        return kDosInvalidHandle;
      default:
        return kDosAccessDenied;
    }
  }

  int err_ = 0;
};

}  // namespace

Host& native_host() {
  static PosixHost h;
  return h;
}

}  // namespace host
