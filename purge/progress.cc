// The progress line of a long run on a terminal.
#include "purge/progress.h"

#include <cstring>

#include "access/access.h"
#include "host/host.h"

namespace {

// A progress line stands on the terminal (the cursor at its end).
bool g_line_shown = false;
// The report goes to the same terminal: the line is erased before it
// writes (a report going elsewhere leaves the line in place).
bool g_report_on_terminal = false;

void write_err(const std::string& s) { host::current_host().write_stderr(s.data(), s.size()); }

// Whether this program holds a record lock in some lock file.
bool record_lock_held() {
  for (const lock_file_node* n = lock_file_cache(); n != nullptr; n = n->next) {
    if (n->lock_count > 0) return true;
  }
  return false;
}

}  // namespace

void start_progress(progress_meter* p, const char* program, int64_t delay_ms) {
  host::Host& os = host::current_host();
  p->program = program;
  p->on = os.stderr_is_terminal();
  g_report_on_terminal = p->on && os.stdout_is_terminal();
  p->started_ms = os.monotonic_ms();
  p->next_ms = p->started_ms + delay_ms;
}

bool progress_due(const progress_meter* p) {
  return p->on && host::current_host().monotonic_ms() >= p->next_ms;
}

void show_progress(progress_meter* p, const std::string& text) {
  if (!progress_due(p) || record_lock_held()) return;
  // Back to the start of the line, the text, and the rest of the line
  // cleared (a shorter text leaves nothing of a longer one).
  write_err(std::string("\r") + p->program + ": " + text + "\033[K");
  g_line_shown = true;
  p->next_ms = host::current_host().monotonic_ms() + p->every_ms;
}

std::string progress_rate(const progress_meter* p, uint64_t count, const char* noun) {
  int64_t ms = host::current_host().monotonic_ms() - p->started_ms;
  uint64_t rate = ms > 0 ? count * 1000 / static_cast<uint64_t>(ms) : count;
  return std::to_string(rate) + " " + noun + "/s";
}

void end_progress(progress_meter* p) {
  erase_line();
  p->on = false;
}

void erase_progress_line() {
  if (g_report_on_terminal) erase_line();
}

void erase_line() {
  if (!g_line_shown) return;
  g_line_shown = false;
  write_err("\r\033[K");
}

void start_purge_progress(purge_progress* p) {
  start_progress(&p->meter, "varnolt");
  p->walked = 0;
}

void note_purge_progress(purge_progress* p, uint64_t removed, bool dry_run, bool update_hold_on) {
  ++p->walked;
  if (update_hold_on || !progress_due(&p->meter)) return;
  show_progress(&p->meter, std::to_string(p->walked) + " records walked, " + std::to_string(removed) +
                               (dry_run ? " due, " : " removed, ") + progress_rate(&p->meter, p->walked, "records"));
}
