#include "fuzz/fuzz_common.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/codec.h"
#include "host/host_wrapper.h"

namespace fuzzing {

namespace {

// Empty until scratch_dir() has made the directory; that emptiness is the test for both making and
// removing it.
std::string g_dir;

// Removes the scratch directory at exit.  The files are deleted through
// the host; only the empty directory itself is removed directly (the host
// layer has no directory operations).
void remove_scratch() {
  if (g_dir.empty()) return;
  if (DIR* d = ::opendir(g_dir.c_str())) {
    // Names are gathered first, so the directory is not changed while readdir is still walking it.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
    // Uses the POSIX host directly, so clean-up does not depend on which host is installed at
    // exit.
    for (const std::string& n : names) host::posix_host().remove(g_dir + "/" + n);
  }
  ::rmdir(g_dir.c_str());
}

// Drops standard output and error: the programs under test print usage
// texts and reports.
class QuietHost final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  // Lock waits are immediate retries under the fuzzer: nothing else holds
  // the scratch files.
  void pause_ms(int) override {}
  void pause_us(int) override {}
  long write_stdout(const void*, size_t n) override { return static_cast<long>(n); }
  long write_stderr(const void*, size_t n) override { return static_cast<long>(n); }
};

}  // namespace

const std::string& scratch_dir() {
  if (g_dir.empty()) {
    // Under fuzz/run, inside the directory it removes afterwards (a crash
    // ends the process before its own clean-up).
    const char* base = std::getenv("VARNOLT_FUZZ_SCRATCH");
    std::string t = std::string(base != nullptr && base[0] != '\0' ? base : "/dev/shm") + "/vfz-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> tmpl(t.begin(), t.end());
    tmpl.push_back('\0');
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) {
      char alt[] = "/tmp/vfz-XXXXXX";
      p = ::mkdtemp(alt);
      if (p == nullptr) fail("no scratch directory");
    }
    g_dir = p;
    // Registered once, as g_dir is set by now. Being registered after g_dir was constructed, the
    // handler runs before its destructor.
    std::atexit(remove_scratch);
  }
  return g_dir;
}

std::string scratch_file(const std::string& name) { return scratch_dir() + "/" + name; }

std::string scratch_dos_dir() {
  std::string d = scratch_dir();
  for (char& c : d) {
    if (c == '/') c = '\\';
  }
  return d + "\\";
}

bool put_file(const std::string& path, const uint8_t* data, size_t n) {
  host::Host& h = host::current_host();
  int fd = h.create(path);
  if (fd < 0) return false;
  bool ok = n == 0 || h.write_at(fd, data, n, 0) == static_cast<long>(n);
  // close comes first in the test so that the descriptor is released even after a failed or short
  // write.
  return h.close(fd) == 0 && ok;
}

void drop_file(const std::string& path) {
  host::Host& h = host::current_host();
  if (h.exists(path)) h.remove(path);
}

Sections split_input(const uint8_t* data, size_t size, int count) {
  Sections s;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> part;
    if (at + 4 <= size) {
      uint32_t len = get_u32(data + at);
      at += 4;
      // Compared with what is left, so a huge length cannot overflow: with 10 bytes and a length
      // of 100, at is 4 and take is 6.
      size_t take = len < size - at ? len : size - at;
      part.assign(data + at, data + at + take);
      at += take;
    } else {
      // One to three stray bytes cannot hold a length; they are dropped and do not reach the tail.
      at = size;
    }
    s.parts.push_back(std::move(part));
  }
  if (at < size) s.tail.assign(data + at, data + size);
  return s;
}

// Splitting the result gives the same pieces back only when count equals parts.size().
std::vector<uint8_t> join_sections(const std::vector<std::vector<uint8_t>>& parts,
                                   const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    uint8_t len[4];
    put32(len, static_cast<int32_t>(p.size()));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void Script::bytes(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = byte();
}

void install_quiet_host() {
  // Static because the host is installed by address and must outlive this call.
  static QuietHost quiet(host::posix_host());
  host::set_host(&quiet);
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  // abort raises a signal the fuzzer records as a crash; it also skips the exit handlers, so the
  // scratch directory stays behind.
  std::abort();
}

}  // namespace fuzzing
