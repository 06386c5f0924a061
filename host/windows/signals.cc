// Interruption on Windows: the console's control events only note the
// request; the program looks at it between steps and ends in order, so that
// a Ctrl-C, a Ctrl-Break or the closing of the console never cuts a change
// of the shared files in half nor leaves claims in the lock file.  A write
// to a closed pipe fails by itself (ERROR_NO_DATA, EPIPE for the callers):
// there is no signal to ignore.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "host/host.h"

namespace host {
namespace {

std::atomic<int> g_stop{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI note_stop(DWORD event) {
  int signo = 0;
  switch (event) {
    case CTRL_C_EVENT: signo = SIGINT; break;
    case CTRL_BREAK_EVENT: signo = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signo = SIGTERM; break;
    default: return FALSE;
  }
  int none = 0;
  g_stop.compare_exchange_strong(none, signo);
  if (signo == SIGTERM) {
    // The process ends as soon as this handler returns: wait here, so that
    // the program ends in order first (its exit ends this thread too).  The
    // system allows a few seconds at most.
    ::Sleep(20000);
  }
  return TRUE;
}

}  // namespace

int install_stop_signals() { return ::SetConsoleCtrlHandler(note_stop, TRUE) ? 0 : -1; }

int stop_signal() { return g_stop.load(); }

void clear_stop_signal() { g_stop.store(0); }

}  // namespace host
