// The process-wide host, the same on every platform.
#include "host/host.h"

namespace host {
namespace {

Host* g_host = nullptr;

}  // namespace

Host& current_host() { return g_host != nullptr ? *g_host : native_host(); }

Host* set_host(Host* h) {
  Host* old = g_host;
  g_host = h;
  return old != nullptr ? old : &native_host();
}

}  // namespace host
