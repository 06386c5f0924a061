// sharefs: a FUSE passthrough file system that behaves like a slow network
// share, for the share benchmark (bench/run --share).
//
//   varnolt-sharefs BACKING MOUNTPOINT DELAY_US STATS_FILE
//
// Serves the directory BACKING at MOUNTPOINT (in the foreground, until it
// is unmounted).  Every request the kernel sends waits DELAY_US
// microseconds before it is answered, as a round trip to a file server
// would (waited out on the processor, so that it is that long); nothing is cached in the kernel: attributes, directory entries
// and missing names are asked for again each time (timeouts 0), and file
// contents go straight to the backing files (direct I/O, no page cache).
//
// Byte-range locks are forwarded to the backing files.  The kernel names
// the owner of each lock request: the open file description for an
// open-file-description lock (what varnolt and its peers take), the
// process for a classic POSIX lock.  Each owner gets its own backing open
// of the file, and its locks are taken there as open-file-description
// locks, so that two owners conflict exactly as they would on the backing
// file system and one owner's locks never conflict with themselves.  The
// locks of an open go when the client closes it (its backing opens are
// closed); a POSIX lock owner's locks also go when it closes the file (the
// kernel's flush).  One difference is left: one process's classic POSIX
// locks through two different opens of a file conflict here, which they
// would not locally.  flock() locks are forwarded to the open's backing
// file.
//
// STATS_FILE (outside the mount) is made and mapped shared; it holds one
// unsigned 64-bit little-endian counter per request kind, in the order of
// kKindNames below, counted as the requests arrive, and then as many again
// for the requests of processes named "varnolt-probe" (the benchmark's
// other writer, whose requests are not the purge's).  bench/run reads it
// before and after a run.  The lock requests that libfuse itself makes
// when a file is flushed are part of that flush request and not counted
// twice.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

enum Kind {
  kGetattr,
  kReaddir,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kLock,
  kFlock,
  kUnlink,
  kTruncate,
  kOther,
  kKinds
};
// The names bench/run prints (same order as Kind).
const char* const kKindNames[kKinds] = {"getattr", "readdir", "open",  "create", "read",
                                        "write",   "flush",   "release", "fsync", "lock",
                                        "flock",   "unlink",  "truncate", "other"};

std::string g_backing;
long g_delay_us = 0;
std::atomic<uint64_t>* g_counts = nullptr;
// Set by the flush handler for the unlock that libfuse makes right after it
// within the same request.
thread_local bool t_in_flush = false;

// Whether the process asking is the benchmark's probe (looked up once per
// process).
bool from_probe() {
  static std::mutex m;
  static std::map<pid_t, bool> known;
  pid_t pid = fuse_get_context()->pid;
  std::lock_guard<std::mutex> hold(m);
  auto it = known.find(pid);
  if (it != known.end()) return it->second;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  char name[32] = {};
  FILE* f = std::fopen(path, "r");
  if (f != nullptr) {
    if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
    std::fclose(f);
  }
  bool probe = std::strncmp(name, "varnolt-probe", 13) == 0;
  known[pid] = probe;
  return probe;
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One request: counted, then held for the delay.  The delay is waited out
// on the processor: a sleep of a few hundred microseconds oversleeps by
// tens of microseconds on a busy machine, which would count as part of
// the share's latency.
void request(Kind k) {
  g_counts[from_probe() ? kKinds + k : k].fetch_add(1, std::memory_order_relaxed);
  if (g_delay_us <= 0) return;
  int64_t until = now_ns() + g_delay_us * 1000;
  while (now_ns() < until) {
  }
}

std::string real(const char* path) { return g_backing + path; }

// An open file: its backing handle, and one more backing handle per lock
// owner that has asked for a byte-range lock through it.
struct OpenFile {
  int fd = -1;
  std::string path;
  std::mutex m;
  std::map<uint64_t, int> lock_fds;
};

OpenFile* of(struct fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

int sf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  request(kGetattr);
  int r = fi != nullptr ? fstat(of(fi)->fd, st) : lstat(real(path).c_str(), st);
  return r == 0 ? 0 : -errno;
}

int sf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  request(kReaddir);
  DIR* d = opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(d);
  return 0;
}

int finish_open(const char* path, int fd, struct fuse_file_info* fi) {
  if (fd < 0) return -errno;
  OpenFile* f = new OpenFile;
  f->fd = fd;
  f->path = real(path);
  fi->fh = reinterpret_cast<uint64_t>(f);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int sf_open(const char* path, struct fuse_file_info* fi) {
  request(kOpen);
  return finish_open(path, open(real(path).c_str(), fi->flags & ~O_CREAT), fi);
}

int sf_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  request(kCreate);
  return finish_open(path, open(real(path).c_str(), fi->flags | O_CREAT, mode), fi);
}

int sf_read(const char*, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  request(kRead);
  ssize_t r = pread(of(fi)->fd, buf, n, off);
  return r < 0 ? -errno : static_cast<int>(r);
}

int sf_write(const char*, const char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  request(kWrite);
  ssize_t r = pwrite(of(fi)->fd, buf, n, off);
  return r < 0 ? -errno : static_cast<int>(r);
}

int sf_flush(const char*, struct fuse_file_info*) {
  request(kFlush);
  t_in_flush = true;
  return 0;
}

int sf_release(const char*, struct fuse_file_info* fi) {
  request(kRelease);
  OpenFile* f = of(fi);
  for (auto& e : f->lock_fds) close(e.second);
  close(f->fd);
  delete f;
  return 0;
}

int sf_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  request(kFsync);
  int r = datasync ? fdatasync(of(fi)->fd) : fsync(of(fi)->fd);
  return r == 0 ? 0 : -errno;
}

int sf_lock(const char*, struct fuse_file_info* fi, int cmd, struct flock* lk) {
  bool part_of_flush = t_in_flush;
  t_in_flush = false;
  if (!part_of_flush) request(kLock);
  OpenFile* f = of(fi);
  std::lock_guard<std::mutex> hold(f->m);
  auto it = f->lock_fds.find(fi->lock_owner);
  int fd = -1;
  if (it != f->lock_fds.end()) {
    fd = it->second;
  } else if (lk->l_type == F_UNLCK && cmd != F_GETLK) {
    return 0;  // this owner holds nothing through this open
  } else {
    fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    f->lock_fds[fi->lock_owner] = fd;
  }
  struct flock l = *lk;
  l.l_pid = 0;
  int ofd_cmd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  if (fcntl(fd, ofd_cmd, &l) != 0) return -errno;
  if (cmd == F_GETLK) {
    *lk = l;
    if (lk->l_type != F_UNLCK) lk->l_pid = 0;
  }
  return 0;
}

int sf_flock(const char*, struct fuse_file_info* fi, int op) {
  request(kFlock);
  return flock(of(fi)->fd, op) == 0 ? 0 : -errno;
}

int sf_unlink(const char* path) {
  request(kUnlink);
  return unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

int sf_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  request(kTruncate);
  int r = fi != nullptr ? ftruncate(of(fi)->fd, size) : truncate(real(path).c_str(), size);
  return r == 0 ? 0 : -errno;
}

int sf_mkdir(const char* path, mode_t mode) {
  request(kOther);
  return mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int sf_rmdir(const char* path) {
  request(kOther);
  return rmdir(real(path).c_str()) == 0 ? 0 : -errno;
}

int sf_rename(const char* from, const char* to, unsigned int flags) {
  request(kOther);
  if (flags != 0) return -EINVAL;
  return rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int sf_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  request(kOther);
  int r = fi != nullptr ? fchmod(of(fi)->fd, mode) : chmod(real(path).c_str(), mode);
  return r == 0 ? 0 : -errno;
}

int sf_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  request(kOther);
  int r = fi != nullptr ? futimens(of(fi)->fd, tv) : utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int sf_statfs(const char* path, struct statvfs* st) {
  request(kOther);
  return statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int sf_access(const char* path, int mask) {
  request(kOther);
  return access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

void* sf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Nothing cached in the kernel, as on a share whose files other
  // workstations change at any moment.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->ac_attr_timeout_set = 1;
  cfg->ac_attr_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->hard_remove = 1;  // an unlinked open file is gone, not renamed
  cfg->use_ino = 1;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: varnolt-sharefs BACKING MOUNTPOINT DELAY_US STATS_FILE\n");
    return 2;
  }
  char* b = realpath(argv[1], nullptr);
  if (b == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  g_backing = b;
  std::free(b);
  g_delay_us = std::strtol(argv[3], nullptr, 10);

  int sfd = open(argv[4], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t bytes = sizeof(uint64_t) * 2 * kKinds;
  if (sfd < 0 || ftruncate(sfd, static_cast<off_t>(bytes)) != 0) {
    std::perror(argv[4]);
    return 2;
  }
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, sfd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }
  g_counts = static_cast<std::atomic<uint64_t>*>(m);

  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = sf_getattr;
  ops.readdir = sf_readdir;
  ops.open = sf_open;
  ops.create = sf_create;
  ops.read = sf_read;
  ops.write = sf_write;
  ops.flush = sf_flush;
  ops.release = sf_release;
  ops.fsync = sf_fsync;
  ops.lock = sf_lock;
  ops.flock = sf_flock;
  ops.unlink = sf_unlink;
  ops.truncate = sf_truncate;
  ops.mkdir = sf_mkdir;
  ops.rmdir = sf_rmdir;
  ops.rename = sf_rename;
  ops.chmod = sf_chmod;
  ops.utimens = sf_utimens;
  ops.statfs = sf_statfs;
  ops.access = sf_access;
  ops.init = sf_init;

  char prog[] = "varnolt-sharefs";
  char fg[] = "-f";
  char o[] = "-o";
  char opts[] = "fsname=varnolt-sharefs,subtype=varnolt-sharefs";
  char* fargv[] = {prog, argv[2], fg, o, opts, nullptr};
  return fuse_main(5, fargv, &ops, nullptr);
}
