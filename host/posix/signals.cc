// Interruption: the stop signals only note the request; the program looks
// at it between steps and ends in order, so that a Ctrl-C, a SIGTERM from
// a service manager or a SIGHUP of a closed terminal never cuts a change of
// the shared files in half nor leaves claims in the lock file.
#include <signal.h>

#include <cstring>

#include "host/host.h"

namespace host {
namespace {

volatile sig_atomic_t g_stop = 0;

void note_stop(int signo) {
  if (g_stop == 0) g_stop = signo;
}

}  // namespace

int install_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  int r = 0;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signo, &sa, nullptr) != 0) r = -1;
  }
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) r = -1;
  return r;
}

int stop_signal() { return g_stop; }

void clear_stop_signal() { g_stop = 0; }

}  // namespace host
