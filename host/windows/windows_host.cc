// The Windows host: the real system calls behind host::Host on Windows.
//
// Paths are native: a DOS path text is converted from the OEM code page to
// UTF-16 and given to the system as it is (drive letters, "\\" and names
// matched without regard to case are the system's own), except that a
// drive with VARNOLT_DRIVE_X set is that directory, as on the POSIX host.
// Every file is opened with full sharing, so that the other programs' opens
// of the shared files and our own rename and delete of an open file are not
// refused.  Handles are the system's own, as small non-negative ints.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/whole_read.h"
#include "host/windows/wintext.h"

namespace host {
namespace {

using windows::errno_from_windows;
using windows::oem_from_wide;
using windows::wide_from_oem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One transfer of ReadFile / WriteFile at most (their count is a DWORD).
constexpr size_t kMostPerTransfer = size_t{1} << 30;

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The value of an environment variable, "" when it is not set.
std::wstring env_value(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring v(n, L'\0');
  DWORD got = ::GetEnvironmentVariableW(name, v.data(), n);
  if (got == 0 || got >= n) return std::wstring();
  v.resize(got);
  return v;
}

// The directory VARNOLT_DRIVE_X names for drive letter d (0 = A), or "".
std::wstring drive_mapping(int d) {
  wchar_t name[] = L"VARNOLT_DRIVE_X";
  name[14] = static_cast<wchar_t>(L'A' + d);
  return env_value(name);
}

int drive_index(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a';
  return -1;
}

void upper_in_place(std::wstring* s, size_t from) {
  for (size_t i = from; i < s->size(); ++i) {
    wchar_t& c = (*s)[i];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
}

// Where the final component of a native path starts.
size_t base_start(const std::wstring& p) {
  size_t k = p.size();
  while (k > 0 && !is_sep(p[k - 1]) && !(k == 2 && p[1] == L':')) --k;
  return k;
}

// The native UTF-16 path of a DOS path text; false (with *err set) when
// the text names nothing a file can be.
bool native_path(const std::string& dos_path, std::wstring* out, int* err) {
  *err = ENOENT;
  out->clear();
  if (dos_path.empty()) return false;
  // Wildcards would make a look-up match other files; devices ("\\.\",
  // "\\?\") are not files of the area.
  if (dos_path.find_first_of("*?") != std::string::npos) return false;
  std::string rest = dos_path;
  std::wstring w;
  int d = rest.size() >= 2 && rest[1] == ':' ? drive_index(static_cast<unsigned char>(rest[0])) : -1;
  std::wstring mapped = d >= 0 ? drive_mapping(d) : std::wstring();
  if (!mapped.empty()) {
    w = mapped;
    rest.erase(0, 2);
    if (!rest.empty()) {
      bool rest_sep = rest[0] == '\\' || rest[0] == '/';
      if (!rest_sep && !is_sep(w.back())) w += L'\\';
      if (rest_sep && is_sep(w.back())) rest.erase(0, 1);
    }
  }
  std::wstring tail;
  if (!wide_from_oem(rest, &tail)) return false;
  w += tail;
  std::replace(w.begin(), w.end(), L'/', L'\\');
  // A path past the old length limit is given in its extended form, which
  // the system takes as it is: made absolute and normalised first.
  if (w.size() >= MAX_PATH - 12 && w.compare(0, 4, L"\\\\?\\") != 0) {
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
      *err = errno_from_windows(::GetLastError());
      return false;
    }
    std::wstring full(n, L'\0');
    DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) {
      *err = ENAMETOOLONG;
      return false;
    }
    full.resize(got);
    if (full.compare(0, 2, L"\\\\") == 0) {
      w = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
      w = L"\\\\?\\" + full;
    }
  }
  *out = std::move(w);
  return true;
}

// Byte regions [start, end).
using Regions = std::vector<std::pair<int64_t, int64_t>>;

// A region one handle holds, exclusively or shared.
struct Held {
  int64_t start;
  int64_t end;
  bool exclusive;
};

// The regions of held (of the given mode only, when exclusive_only).
Regions spans(const std::vector<Held>& held, bool exclusive_only) {
  Regions out;
  for (const Held& h : held) {
    if (!exclusive_only || h.exclusive) out.emplace_back(h.start, h.end);
  }
  return out;
}

// The parts of [off, end) that no region of held covers, in order.
Regions uncovered(const Regions& held, int64_t off, int64_t end) {
  Regions sorted = held;
  std::sort(sorted.begin(), sorted.end());
  Regions out;
  int64_t at = off;
  for (const auto& r : sorted) {
    if (r.second <= at || r.first >= end) continue;
    if (r.first > at) out.emplace_back(at, r.first);
    at = std::max(at, r.second);
    if (at >= end) break;
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

OVERLAPPED at_offset(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

bool lock_bytes(HANDLE h, int64_t start, int64_t end, bool exclusive = true) {
  OVERLAPPED ov = at_offset(start);
  uint64_t n = static_cast<uint64_t>(end - start);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(h, flags, 0,
                      static_cast<DWORD>(n & 0xFFFFFFFFu), static_cast<DWORD>(n >> 32), &ov) != 0;
}

bool unlock_bytes(HANDLE h, int64_t start, int64_t end) {
  OVERLAPPED ov = at_offset(start);
  uint64_t n = static_cast<uint64_t>(end - start);
  return ::UnlockFileEx(h, 0, static_cast<DWORD>(n & 0xFFFFFFFFu), static_cast<DWORD>(n >> 32), &ov) != 0;
}

// The DOS code of a failed lock request.
int lock_code(DWORD e) {
  switch (e) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return kLockViolation;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return kLockUnavailable;
    case ERROR_INVALID_HANDLE:
      return kDosInvalidHandle;
    default:
      return kDosAccessDenied;
  }
}

// The information classes of Windows 10's POSIX-like delete and rename
// (the headers name them only for a newer target).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::wstring full_path_of(const std::wstring& p) {
  if (p.compare(0, 4, L"\\\\?\\") == 0) return p;
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  DWORD got = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::wstring();
  full.resize(got);
  return full;
}

// A rename that replaces a file other programs still have open (the POSIX
// way, Windows 10's file systems): the open files go on reading the old
// file, the name is the new one at once.  The system's error code, or 0.
DWORD rename_replacing_open(const std::wstring& from, const std::wstring& to) {
  std::wstring target = full_path_of(to);
  if (target.empty()) return ERROR_INVALID_NAME;
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buf(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // The flags share their place with the older ReplaceIfExists.
  DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  DWORD e = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(bytes)) ? 0 : ::GetLastError();
  if (e == 0) ::FlushFileBuffers(h);
  ::CloseHandle(h);
  return e;
}

// A delete that takes the name away at once even while other programs have
// the file open (the POSIX way); the system's error code, or 0.
DWORD delete_at_once(const std::wstring& p) {
  HANDLE h = ::CreateFileW(p.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  FILE_DISPOSITION_INFO_EX info{};
  info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  DWORD e = ::SetFileInformationByHandle(h, kFileDispositionInfoEx, &info, sizeof info) ? 0 : ::GetLastError();
  ::CloseHandle(h);
  return e;
}

FileId identity_of(const BY_HANDLE_FILE_INFORMATION& fi) {
  FileId id;
  id.dev = fi.dwVolumeSerialNumber;
  id.ino = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return id;
}

class WindowsHost final : public Host {
 public:
  int open(const std::string& dos_path, Access access, OpenInfo* info) override {
    std::wstring p;
    int e = 0;
    if (!native_path(dos_path, &p, &e)) return fail(e);
    DWORD want = 0;
    switch (access) {
      case Access::kReadWrite: want = GENERIC_READ | GENERIC_WRITE; break;
      case Access::kReadOnly: want = GENERIC_READ; break;
      case Access::kWriteOnly: want = GENERIC_WRITE; break;
    }
    HANDLE h = ::CreateFileW(p.c_str(), want, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_open(p);
    int fd = adopt(h);
    if (fd < 0) return fd;
    if (info != nullptr) {
      BY_HANDLE_FILE_INFORMATION fi;
      if (!::GetFileInformationByHandle(h, &fi)) {
        DWORD code = ::GetLastError();
        close(fd);
        return fail_code(code);
      }
      info->id = identity_of(fi);
      info->size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
      sizes_.learn(fd, info->size);
    } else {
      sizes_.forget(fd);  // a handle number may come back
    }
    return fd;
  }

  int create(const std::string& dos_path) override {
    std::wstring p;
    int e = 0;
    if (!native_path(dos_path, &p, &e)) return fail(e);
    // An existing file keeps its name's spelling; a new one is named in
    // upper case, as a DOS server stores it.
    if (::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) upper_in_place(&p, base_start(p));
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_open(p);
    int fd = adopt(h);
    if (fd >= 0) sizes_.learn(fd, 0);
    return fd;
  }

  int close(int fd) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    sizes_.forget(fd);
    {
      std::lock_guard<std::mutex> g(mu_);
      held_.erase(fd);
    }
    if (!::CloseHandle(h)) return fail_last();
    return 0;
  }

  // Asked again after a read cut short inside the file (see read_whole).
  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    if (off < 0) return fail(EINVAL);
    DWORD code = 0;
    // One system read: a count bigger than one ReadFile takes goes in
    // pieces of kMostPerTransfer; a piece cut short ends it, and read_whole
    // decides whether to ask again.
    auto part = [h, &code](char* to, size_t count, int64_t at) -> long {
      size_t done = 0;
      while (done < count) {
        DWORD want = static_cast<DWORD>(std::min(count - done, kMostPerTransfer));
        OVERLAPPED ov = at_offset(at + static_cast<int64_t>(done));
        DWORD got = 0;
        if (!::ReadFile(h, to + done, want, &got, &ov)) {
          code = ::GetLastError();
          if (code == ERROR_HANDLE_EOF) break;
          return -1;
        }
        done += got;
        if (got < want) break;
      }
      return static_cast<long>(done);
    };
    long got = read_whole(part, static_cast<char*>(buf), n, off, sizes_.known(fd));
    if (got < 0) return fail_code(code);
    sizes_.after_read(fd, off, n, got);
    return got;
  }

  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    if (off < 0) return fail(EINVAL);
    size_t done = 0;
    while (done < n) {
      DWORD want = static_cast<DWORD>(std::min(n - done, kMostPerTransfer));
      OVERLAPPED ov = at_offset(off + static_cast<int64_t>(done));
      DWORD put = 0;
      if (!::WriteFile(h, static_cast<const char*>(buf) + done, want, &put, &ov)) return fail_last();
      if (put == 0) return fail(EIO);
      done += put;
    }
    if (n > 0) sizes_.after_write(fd, off + static_cast<int64_t>(done));
    return static_cast<long>(done);
  }

  int64_t size(int fd) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    LARGE_INTEGER n;
    if (!::GetFileSizeEx(h, &n)) return fail_last();
    sizes_.learn(fd, static_cast<int64_t>(n.QuadPart));
    return static_cast<int64_t>(n.QuadPart);
  }

  int dup_close(int fd) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    HANDLE self = ::GetCurrentProcess();
    HANDLE d = nullptr;
    if (!::DuplicateHandle(self, h, self, &d, 0, FALSE, DUPLICATE_SAME_ACCESS)) return fail_last();
    if (!::CloseHandle(d)) return fail_last();
    return 0;
  }

  int sync(int fd) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    if (::FlushFileBuffers(h)) return 0;
    DWORD code = ::GetLastError();
    // A handle without write access has written nothing to flush (fsync of
    // a read-only descriptor succeeds too).
    if (code == ERROR_ACCESS_DENIED) return 0;
    return fail_code(code);
  }

  int remove(const std::string& dos_path) override {
    std::wstring p;
    int e = 0;
    if (!native_path(dos_path, &p, &e)) return fail(e);
    // The name goes at once where the file system can do that; else the
    // system's own delete, after which the name may stay until the last
    // open of the file is closed.
    DWORD code = delete_at_once(p);
    if (code == 0) return 0;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return fail_code(code);
    if (::DeleteFileW(p.c_str())) return 0;
    return fail_open(p);
  }

  bool exists(const std::string& dos_path) override {
    std::wstring p;
    int e = 0;
    if (!native_path(dos_path, &p, &e)) return false;
    return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  int identity(int fd, FileId* id) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) return fail_last();
    *id = identity_of(fi);
    return 0;
  }

  int rename(const std::string& from, const std::string& to) override {
    std::wstring f;
    std::wstring t;
    int e = 0;
    if (!native_path(from, &f, &e) || !native_path(to, &t, &e)) return fail(e);
    // The new name keeps the spelling of the entry it replaces, else its
    // final component is upper case, as create names a new file.
    WIN32_FIND_DATAW fd;
    HANDLE found = ::FindFirstFileW(t.c_str(), &fd);
    size_t base = base_start(t);
    if (found != INVALID_HANDLE_VALUE) {
      ::FindClose(found);
      t = t.substr(0, base) + fd.cFileName;
    } else {
      upper_in_place(&t, base);
    }
    if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD code = ::GetLastError();
    // A file that others hold open is replaced the POSIX way, where the
    // file system can do that.
    if (code == ERROR_ACCESS_DENIED && rename_replacing_open(f, t) == 0) return 0;
    return fail_code(code);
  }

  int list_dir(const std::string& dos_dir, std::vector<std::string>* names) override {
    std::wstring pattern;
    if (!dos_dir.empty()) {
      int e = 0;
      if (!native_path(dos_dir, &pattern, &e)) return fail(e);
      if (!is_sep(pattern.back()) && !(pattern.size() == 2 && pattern[1] == L':')) pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) return fail_code(code);
      names->clear();  // a root directory with nothing in it
      return 0;
    }
    names->clear();
    do {
      std::wstring w = fd.cFileName;
      if (w == L"." || w == L"..") continue;
      std::string n;
      // A name the code page cannot spell comes with '?' in its place: it
      // names no file, so nothing done with it can touch another one.
      oem_from_wide(w, &n);
      names->push_back(std::move(n));
    } while (::FindNextFileW(h, &fd));
    DWORD code = ::GetLastError();
    ::FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return fail_code(code);
    std::sort(names->begin(), names->end());
    return 0;
  }

  // A handle's locks behave as the interface describes, on top of the
  // system's, which refuse a region the same handle holds and release only
  // a region exactly as it was taken: each handle's held regions are kept
  // here, only the parts it does not hold yet are asked for, and a release
  // gives back whole held regions, taking again the parts outside the
  // released range.
  int lock_region(int fd, int64_t off, int64_t n) override { return take(fd, off, n, true); }

  // Shared: any number of handles at once; an exclusive request of
  // another handle (and so its test_region) sees the region as held.
  int lock_region_shared(int fd, int64_t off, int64_t n) override { return take(fd, off, n, false); }

  int unlock_region(int fd, int64_t off, int64_t n) override {
    if (n <= 0) return kLockOk;
    HANDLE h = handle_of(fd);
    if (h == nullptr) return lock_fail(EBADF, 6);
    if (off < 0 || n > INT64_MAX - off) return lock_fail(EINVAL, 5);
    int64_t end = off + n;
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(fd);
    if (it == held_.end()) return kLockOk;  // nothing held: nothing to release
    std::vector<Held>& held = it->second;
    std::vector<Held> keep;
    std::vector<Held> again;
    int result = kLockOk;
    for (const Held& r : held) {
      if (r.end <= off || r.start >= end) {
        keep.push_back(r);
        continue;
      }
      if (!unlock_bytes(h, r.start, r.end)) {
        DWORD code = ::GetLastError();
        result = lock_fail(errno_from_windows(code), lock_code(code));
        keep.push_back(r);
        continue;
      }
      if (r.start < off) again.push_back({r.start, off, r.exclusive});
      if (r.end > end) again.push_back({end, r.end, r.exclusive});
    }
    // The parts of a held region outside the released range stay held.
    for (const Held& r : again) {
      if (lock_bytes(h, r.start, r.end, r.exclusive)) keep.push_back(r);
    }
    held = std::move(keep);
    if (held.empty()) held_.erase(it);
    return result;
  }

  // One release gives back every held region within its range, as above.
  bool unlock_spans_locks() override { return true; }

  // A try-and-release: a read-only handle can take a lock on Windows.  The
  // parts this handle holds itself are free to it, as a lock query says.
  int test_region(int fd, int64_t off, int64_t n) override {
    if (n <= 0) return kLockOk;
    HANDLE h = handle_of(fd);
    if (h == nullptr) return lock_fail(EBADF, 6);
    if (off < 0 || n > INT64_MAX - off) return lock_fail(EINVAL, 5);
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(fd);
    Regions parts = uncovered(it == held_.end() ? Regions() : spans(it->second, false), off, off + n);
    for (const auto& r : parts) {
      if (!lock_bytes(h, r.first, r.second)) {
        DWORD code = ::GetLastError();
        return lock_fail(errno_from_windows(code), lock_code(code));
      }
      unlock_bytes(h, r.first, r.second);
    }
    return kLockOk;
  }

  int current_drive() override {
    std::wstring cwd = current_directory();
    int d = cwd.size() >= 2 && cwd[1] == L':' ? drive_index(cwd[0]) : -1;
    return d >= 0 ? d : 2;  // a network path as the current directory: C:
  }

  int current_dir(int drive, std::string* out) override {
    int d = drive == 0 ? current_drive() : drive - 1;
    if (d < 0 || d > 25) return kDosInvalidDrive;
    std::wstring mapped = drive_mapping(d);
    std::wstring rel;
    if (!mapped.empty()) {
      // A mapped drive's current directory is its root, whatever the
      // process's working directory: "F:" names the mapped directory
      // itself, as the paths take it.
      rel.clear();
    } else {
      wchar_t root[] = L"X:\\";
      root[0] = static_cast<wchar_t>(L'A' + d);
      if (::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return kDosInvalidDrive;
      wchar_t drive_text[] = L"X:";
      drive_text[0] = root[0];
      // The system keeps each drive's current directory; X: alone names it.
      DWORD n = ::GetFullPathNameW(drive_text, 0, nullptr, nullptr);
      if (n == 0) return kDosInvalidDrive;
      std::wstring full(n, L'\0');
      DWORD got = ::GetFullPathNameW(drive_text, n, full.data(), nullptr);
      if (got == 0 || got >= n) return kDosInvalidDrive;
      full.resize(got);
      rel = full.size() > 3 ? full.substr(3) : std::wstring();
    }
    while (!rel.empty() && is_sep(rel.back())) rel.pop_back();
    std::string text;
    if (!oem_from_wide(rel, &text)) {
      err_ = ENOENT;
      return kDosInvalidDrive;
    }
    *out = text;
    return 0;
  }

  int64_t now() override {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
    return static_cast<int64_t>(t / 10000000u) - INT64_C(11644473600);
  }

  int64_t monotonic_ms() override { return monotonic_us() / 1000; }

  int64_t monotonic_us() override {
    LARGE_INTEGER f;
    LARGE_INTEGER c;
    if (!::QueryPerformanceFrequency(&f) || !::QueryPerformanceCounter(&c) || f.QuadPart <= 0) return 0;
    int64_t secs = c.QuadPart / f.QuadPart;
    int64_t rest = c.QuadPart % f.QuadPart;
    return secs * 1000000 + rest * 1000000 / f.QuadPart;
  }

  void pause_ms(int ms) override { ::Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

  // Sleep counts in milliseconds (in practice scheduler ticks): a pause of
  // less than one yields the processor until the time has passed.
  void pause_us(int us) override {
    if (us >= 1000) {
      ::Sleep(static_cast<DWORD>(us / 1000));
      return;
    }
    const int64_t until = monotonic_us() + us;
    while (monotonic_us() < until) ::SwitchToThread();
  }

  long write_stdout(const void* buf, size_t n) override { return write_std(STD_OUTPUT_HANDLE, buf, n); }

  long write_stderr(const void* buf, size_t n) override { return write_std(STD_ERROR_HANDLE, buf, n); }
  bool stderr_is_terminal() override { return is_console(STD_ERROR_HANDLE); }
  bool stdout_is_terminal() override { return is_console(STD_OUTPUT_HANDLE); }

  int stamp(int fd, FileStamp* out) override {
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    FILE_BASIC_INFO basic;
    LARGE_INTEGER n;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || !::GetFileSizeEx(h, &n)) {
      return fail_last();
    }
    // 100 ns units since 1601: nanoseconds since the Unix epoch.
    auto ns = [](LARGE_INTEGER t) { return (t.QuadPart - INT64_C(116444736000000000)) * 100; };
    out->size = static_cast<int64_t>(n.QuadPart);
    sizes_.learn(fd, out->size);
    out->modified_ns = ns(basic.LastWriteTime);
    out->changed_ns = ns(basic.ChangeTime);
    return 0;
  }

  // Files outside the mail area: host paths in the code page of the
  // program's arguments, used as given (no drive mapping, the name's case
  // kept).
  int create_local(const std::string& path, bool fresh) override {
    std::wstring p;
    if (!local_path(path, &p)) return fail(ENOENT);
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             fresh ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_open(p);
    int fd = adopt(h);
    if (fd >= 0) sizes_.learn(fd, 0);
    return fd;
  }

  int make_dir(const std::string& path) override {
    std::wstring p;
    if (!local_path(path, &p)) return fail(ENOENT);
    return ::CreateDirectoryW(p.c_str(), nullptr) ? 0 : fail_last();
  }

  // The file systems of Windows keep their directory entries in their own
  // journal, and a file's flush (sync) makes its entry durable with it:
  // there is nothing more to flush of the directory.  That it is there is
  // still told.
  int sync_dir(const std::string& path) override {
    std::wstring p;
    if (!local_path(path, &p)) return fail(ENOENT);
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail_last();
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(ENOTDIR);
    return 0;
  }

  int to_utf8(const std::string& codepage, const std::string& in, std::string* out) override {
    if (!windows::utf8_from_codepage(windows::codepage_number(codepage), in, out)) return fail(EINVAL);
    return 0;
  }

  // A file made in a directory takes the permissions (the inheritable
  // access entries) the directory passes on, as every other program's file
  // there does; there are no owner and mode bits to copy.
  int take_owner(int fd, const std::string& model) override {
    (void)model;
    HANDLE h = handle_of(fd);
    if (h == nullptr) return fail(EBADF);
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) return fail_last();
    return 0;
  }

  int last_error() const override { return err_; }

 private:
  static std::wstring current_directory() {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::wstring();
    std::wstring cwd(n, L'\0');
    DWORD got = ::GetCurrentDirectoryW(n, cwd.data());
    if (got == 0 || got >= n) return std::wstring();
    cwd.resize(got);
    return cwd;
  }

  // Takes n bytes at off for the handle, exclusively or shared: only the
  // parts it does not hold yet (in a mode at least as strong) are asked for.
  int take(int fd, int64_t off, int64_t n, bool exclusive) {
    if (n <= 0) return kLockOk;
    HANDLE h = handle_of(fd);
    if (h == nullptr) return lock_fail(EBADF, 6);
    if (off < 0 || n > INT64_MAX - off) return lock_fail(EINVAL, 5);
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Held>& held = held_[fd];
    Regions parts = uncovered(spans(held, exclusive), off, off + n);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!lock_bytes(h, parts[i].first, parts[i].second, exclusive)) {
        DWORD code = ::GetLastError();
        for (size_t k = 0; k < i; ++k) unlock_bytes(h, parts[k].first, parts[k].second);
        if (held.empty()) held_.erase(fd);
        return lock_fail(errno_from_windows(code), lock_code(code));
      }
    }
    for (const auto& p : parts) held.push_back({p.first, p.second, exclusive});
    return kLockOk;
  }

  static bool local_path(const std::string& path, std::wstring* out) {
    if (path.empty() || path.find_first_of("*?") != std::string::npos) return false;
    if (!windows::wide_from_ansi(path, out)) return false;
    std::replace(out->begin(), out->end(), L'/', L'\\');
    return true;
  }

  static bool is_console(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(h, &mode) != 0;
  }

  static HANDLE handle_of(int fd) { return fd > 0 ? LongToHandle(fd) : nullptr; }

  // The int a new handle is known by; a file that is not a disk file (a
  // device such as CON or NUL, a pipe) is refused: no file of the area can
  // be one, and reading a console would wait for ever.
  int adopt(HANDLE h) {
    long v = HandleToLong(h);
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return fail(ENOENT);
    }
    if (v <= 0) {
      ::CloseHandle(h);
      return fail(EMFILE);
    }
    return static_cast<int>(v);
  }

  long write_std(DWORD which, const void* buf, size_t n) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(EBADF);
    size_t done = 0;
    while (done < n) {
      DWORD want = static_cast<DWORD>(std::min(n - done, kMostPerTransfer));
      DWORD put = 0;
      // A closed pipe answers ERROR_NO_DATA or ERROR_BROKEN_PIPE: EPIPE.
      if (!::WriteFile(h, static_cast<const char*>(buf) + done, want, &put, nullptr)) return fail_last();
      if (put == 0) return fail(EIO);
      done += put;
    }
    return static_cast<long>(done);
  }

  // The failure of an open, create or delete: a directory is named as one
  // (the system only says access denied).
  int fail_open(const std::wstring& p) {
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attrs = ::GetFileAttributesW(p.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(EISDIR);
    }
    return fail_code(code);
  }

  int fail_last() { return fail_code(::GetLastError()); }
  int fail_code(DWORD code) { return fail(errno_from_windows(code)); }
  int fail(int e) {
    err_ = e;
    return -1;
  }
  int lock_fail(int e, int code) {
    err_ = e;
    return code;
  }

  std::mutex mu_;
  std::map<int, std::vector<Held>> held_;
  KnownSizes sizes_;
  int err_ = 0;
};

}  // namespace

Host& native_host() {
  static WindowsHost h;
  return h;
}

}  // namespace host
