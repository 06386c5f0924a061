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

long Host::write_stderr(const void* buf, size_t n) { return native_host().write_stderr(buf, n); }

bool Host::stderr_is_terminal() { return native_host().stderr_is_terminal(); }

bool Host::stdout_is_terminal() { return native_host().stdout_is_terminal(); }

int Host::test_region(int fd, int64_t off, int64_t n) { return native_host().test_region(fd, off, n); }

int Host::take_owner(int fd, const std::string& model) { return native_host().take_owner(fd, model); }

Host* set_host(Host* h) {
  Host* old = g_host;
  g_host = h;
  return old != nullptr ? old : &native_host();
}

}  // namespace host
