// The process-wide host and the defaults of the Host interface, the same on
// every platform: each default is the native host's own answer.
#include "host/host.h"

namespace host {
namespace {

Host* g_host = nullptr;

}  // namespace

Host& current_host() { return g_host != nullptr ? *g_host : native_host(); }

int64_t Host::monotonic_ms() { return native_host().monotonic_ms(); }

int64_t Host::monotonic_us() { return native_host().monotonic_us(); }

void Host::pause_us(int us) { native_host().pause_us(us); }

long Host::write_stderr(const void* buf, size_t n) { return native_host().write_stderr(buf, n); }

bool Host::stderr_is_terminal() { return native_host().stderr_is_terminal(); }

bool Host::stdout_is_terminal() { return native_host().stdout_is_terminal(); }

int Host::test_region(int fd, int64_t off, int64_t n) { return native_host().test_region(fd, off, n); }

// A host without shared locks marks nothing, and one without stamps tells
// none: the callers then rely on neither.
int Host::lock_region_shared(int, int64_t, int64_t) { return kLockUnavailable; }

int Host::stamp(int, FileStamp*) { return -1; }

int Host::take_owner(int fd, const std::string& model) { return native_host().take_owner(fd, model); }

int Host::create_local(const std::string& path, bool fresh) { return native_host().create_local(path, fresh); }

int Host::make_dir(const std::string& path) { return native_host().make_dir(path); }

int Host::sync_dir(const std::string& path) { return native_host().sync_dir(path); }

int Host::to_utf8(const std::string& codepage, const std::string& in, std::string* out) {
  return native_host().to_utf8(codepage, in, out);
}

Host* set_host(Host* h) {
  Host* old = g_host;
  g_host = h;
  return old != nullptr ? old : &native_host();
}

}  // namespace host
