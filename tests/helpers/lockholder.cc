// lockholder: holds byte-region locks on a file from a separate process, the
// way another workstation's program holds them, so that tests can see how
// this program behaves against a peer.
//
// Usage:
//   lockholder [-t MS] FILE OFFSET:LEN [OFFSET:LEN ...]
//   lockholder -p FILE OFFSET:LEN [OFFSET:LEN ...]
//
// FILE is opened read-write (never created) through the host layer, so a
// host path or a DOS path (with a mapped drive) both work.  OFFSET and LEN
// are unsigned decimal numbers (a 0x prefix for hexadecimal); the regions
// are taken with the host's open-file-description locks, which never wait.
//
// Holding (default):
//   * every region is locked in turn; when all are held it prints
//     "locked\n" and keeps them
//   * until its standard input ends or delivers a line "quit", or, with
//     -t MS, until MS milliseconds have passed (whichever comes first);
//   * it then releases them, prints "released\n" and exits with 0.
//   * If a region is refused it prints "refused CODE OFFSET:LEN\n" (CODE is
//     the lock result, 33 when another open file holds part of it),
//     releases what it took and exits with 3.
// Probing (-p):
//   * each region is locked and at once unlocked again; it prints one line
//     "probed C1 C2 ...\n" with the lock result of every region in order
//     (0 free, 33 held by another open file) and exits with 0.
// Errors: "error usage\n" (exit 2), "error open\n" (the file cannot be
// opened, exit 4).
//
// The output is line-buffered by construction: each line is written at
// once, so a test can wait for it on a pipe.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <thread>
#else
#include <poll.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

struct region {
  int64_t offset;
  int64_t length;
};

void say(const std::string& line) {
  host::current_host().write_stdout(line.data(), line.size());
}

bool parse_number(const char* s, const char** end, int64_t* out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* e = nullptr;
  unsigned long long v = std::strtoull(s, &e, 0);
  if (e == s || errno != 0 || v > UINT32_MAX) return false;
  *out = static_cast<int64_t>(v);
  *end = e;
  return true;
}

bool parse_region(const char* s, region* r) {
  const char* e = nullptr;
  if (!parse_number(s, &e, &r->offset) || *e != ':') return false;
  if (!parse_number(e + 1, &e, &r->length) || *e != '\0' || r->length == 0) return false;
  return true;
}

std::string text_of(const region& r) {
  return std::to_string(r.offset) + ":" + std::to_string(r.length);
}

int64_t now_ms() { return host::current_host().monotonic_ms(); }

#ifdef _WIN32
// Waits until standard input ends or says "quit", or until the deadline
// (-1: none) has passed.  Windows has no wait on a pipe with a time limit:
// a thread of its own reads the input.
void wait_for_release(int64_t deadline) {
  static std::atomic<bool> done{false};
  std::thread([] {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char buf[256];
    DWORD got = 0;
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      for (DWORD k = 0; k < got; ++k) {
        if (buf[k] == '\n') {
          if (line == "quit" || line == "quit\r") {
            done = true;
            return;
          }
          line.clear();
        } else {
          line += buf[k];
        }
      }
    }
    done = true;
  }).detach();
  while (!done && (deadline < 0 || now_ms() < deadline)) ::Sleep(5);
}
#else
// Waits until standard input ends or says "quit", or until the deadline
// (-1: none) has passed.
void wait_for_release(int64_t deadline) {
  std::string line;
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    struct pollfd p = {0, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) continue;  // the deadline is checked above
    char buf[256];
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t k = 0; k < got; ++k) {
      if (buf[k] == '\n') {
        if (line == "quit" || line == "quit\r") return;
        line.clear();
      } else {
        line += buf[k];
      }
    }
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A test that stops reading must not turn the last line into a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  int64_t hold_ms = -1;
  bool probe = false;
  int a = 1;
  for (; a < argc && argv[a][0] == '-' && argv[a][1] != '\0'; ++a) {
    if (std::strcmp(argv[a], "-p") == 0) {
      probe = true;
    } else if (std::strcmp(argv[a], "-t") == 0 && a + 1 < argc) {
      const char* e = nullptr;
      if (!parse_number(argv[++a], &e, &hold_ms) || *e != '\0') {
        say("error usage\n");
        return 2;
      }
    } else {
      say("error usage\n");
      return 2;
    }
  }
  if (argc - a < 2) {
    say("error usage\n");
    return 2;
  }
  const char* file = argv[a++];
  std::vector<region> regions;
  for (; a < argc; ++a) {
    region r;
    if (!parse_region(argv[a], &r)) {
      say("error usage\n");
      return 2;
    }
    regions.push_back(r);
  }

  host::Host& h = host::current_host();
  int fd = h.open(file, host::Access::kReadWrite);
  if (fd < 0) {
    say("error open\n");
    return 4;
  }

  if (probe) {
    std::string line = "probed";
    for (const region& r : regions) {
      int code = h.lock_region(fd, r.offset, r.length);
      if (code == host::kLockOk) h.unlock_region(fd, r.offset, r.length);
      line += " " + std::to_string(code);
    }
    say(line + "\n");
    h.close(fd);
    return 0;
  }

  size_t held = 0;
  for (; held < regions.size(); ++held) {
    const region& r = regions[held];
    int code = h.lock_region(fd, r.offset, r.length);
    if (code != host::kLockOk) {
      for (size_t k = 0; k < held; ++k) h.unlock_region(fd, regions[k].offset, regions[k].length);
      say("refused " + std::to_string(code) + " " + text_of(r) + "\n");
      h.close(fd);
      return 3;
    }
  }
  say("locked\n");
  wait_for_release(hold_ms >= 0 ? now_ms() + hold_ms : -1);
  for (const region& r : regions) h.unlock_region(fd, r.offset, r.length);
  h.close(fd);
  say("released\n");
  return 0;
}
