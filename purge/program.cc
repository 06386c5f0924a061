// The whole purge program: the command line read, the purge run, and what
// is said after it about interrupted changes.
#include <string>

#include "access/access.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cause.h"
#include "purge/exitcodes.h"
#include "purge/progress.h"
#include "purge/purge.h"
#include "purge/removalfile.h"
#include "purge/text.h"

// After a run: the line for a table whose interrupted change could not be
// finished (its changes were refused); true when there was one.
static bool report_refused_change() {
  const char* name = db_refused_change();
  if (name == nullptr) return false;
  char line[96];
  join_strings(line, sizeof line,
               {"  ", name, ": an interrupted change could not be finished: run varnolt-check --repair\n"});
  print_text(line);
  return true;
}

// A dry run changes no file, so it finishes no interrupted change either:
// it says which tables of the mail-area directory dir a real run would
// finish one in first.
static void report_pending_changes(const char* dir) {
  for (const char* name : {"MAILTOCO", "MAILNOTE", "MAILENCL"}) {
    char path[kMailAreaPathSize + 16];
    if (join_strings(path, sizeof path, {dir, name}) >= sizeof path) continue;
    if (dchange_file_state(path) != 1) continue;
    char line[96];
    join_strings(line, sizeof line, {"  ", name, ": a real run would first finish an interrupted change.\n"});
    print_text(line);
  }
}

int purge_main(int argc, char** argv) {
  // A stop signal only asks the walk to end after the item in hand;
  // a closed pipe is a failed write, not the end of the process.
  host::clear_stop_signal();
  host::install_stop_signals();
  clear_output_failed();
  clear_lock_wait_give_ups();
  purge_request req;
  int r = parse_command_line(argc, argv, &req);
  if (r == kCmdlineDone) return kExitOk;
  if (r != kCmdlineRun) return r;
  set_lock_wait_limit(req.lock_timeout_s);
  forget_printed_cause();
  db_use_change_files(!req.dry_run && !req.no_change_files, req.sync);
  if (req.no_change_files && !req.dry_run) {
    print_warning("varnolt: warning: running without crash protection (--no-change-files): a run cut "
                  "short may leave tables for varnolt-check --repair\n");
  }
  if (req.dry_run) report_pending_changes(req.area_path);
  int rc = run_purge(req, req.date_text);
  erase_line();  // a walk that ends without a closing text leaves it
  close_removal_file();
  if (report_refused_change()) rc = kExitFailed;
  db_use_change_files(false, false);
  free_purge_request(&req);
  if (output_failed()) {
    // Said where it can still be read, after every table and lock is given
    // back: the report itself is lost.
    const int e = output_error();
    print_warning(("varnolt: cannot write the report: " +
                   (e != 0 ? system_error_words(e) : std::string("it was cut short")) + "\n")
                      .c_str());
    rc = kExitFailed;
  }
  return rc;
}
