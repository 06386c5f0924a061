// The few POSIX calls the tests use to set up their files and environment,
// for the Windows build of the tests (included before every test source
// there by the build; the Linux build never sees it).  The program itself
// never uses them: it goes through the host.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Files the tests open themselves hold bytes, never text.
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#define O_RDONLY (_O_RDONLY | _O_BINARY)
#define O_WRONLY (_O_WRONLY | _O_BINARY)
#define O_RDWR (_O_RDWR | _O_BINARY)
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

// The C library's copy of the environment and the process's own (which the
// Windows host reads) are both set.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  ::SetEnvironmentVariableA(name, value);
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  ::SetEnvironmentVariableA(name, nullptr);
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }

// Whether a file is there; a program is found with its ".exe" too.
#ifndef X_OK
#define X_OK 1
#endif
inline int varnolt_test_access(const char* path, int mode) {
  if (_access(path, 0) == 0) return 0;
  if (mode & X_OK) return _access((std::string(path) + ".exe").c_str(), 0);
  return -1;
}
#define access(path, mode) varnolt_test_access(path, mode)

// Makes a new directory from a template ending in XXXXXX.  "/tmp/..." is
// the \tmp directory of the current drive, made when missing.
inline char* mkdtemp(char* tmpl) {
  size_t n = std::strlen(tmpl);
  if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (std::strncmp(tmpl, "/tmp/", 5) == 0) _mkdir("/tmp");
  static uint32_t seed = static_cast<uint32_t>(::GetTickCount()) ^ static_cast<uint32_t>(_getpid() << 8);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      tmpl[i] = kLetters[(seed >> 16) % 36];
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

inline long pwrite(int fd, const void* buf, size_t n, int64_t off) {
  if (_lseeki64(fd, off, SEEK_SET) < 0) return -1;
  return _write(fd, buf, static_cast<unsigned>(n));
}

inline long pread(int fd, void* buf, size_t n, int64_t off) {
  if (_lseeki64(fd, off, SEEK_SET) < 0) return -1;
  return _read(fd, buf, static_cast<unsigned>(n));
}


#endif  // _WIN32
