// The progress of a long run, shown on standard error while it is a
// terminal: one line, rewritten in place, such as
//
//   varnolt: 120000 records walked, 5400 removed, 41000 records/s
//
// Nothing is shown when standard error is not a terminal (a log, a pipe,
// cron), nothing before the run has lasted the delay (2 s), and nothing
// ever goes to standard output: the report stays as it is.  The line is
// erased before the report prints to a terminal and when the run ends.
//
// A line is written only by show_progress, which the caller issues where
// it holds no lock (a write to a terminal can block, and another program
// would wait for the lock meanwhile); show_progress itself writes nothing
// while any record lock of the lock file is held.
#pragma once

#include <cstdint>
#include <string>

struct progress_meter {
  const char* program = "";  // the name the line begins with
  bool on = false;           // standard error is a terminal
  int64_t started_ms = 0;
  int64_t next_ms = 0;       // no line before this moment
  int64_t every_ms = 250;    // between two lines
};

// The delay before the first line.
constexpr int64_t kProgressDelayMs = 2000;

// Starts the meter of a run of program.
void start_progress(progress_meter* p, const char* program, int64_t delay_ms = kProgressDelayMs);

// Whether a line is due: the meter is on and its next moment has come.
// Cheap (one clock reading), for a loop over records.
bool progress_due(const progress_meter* p);

// Writes "program: text" as the progress line, when one is due and no
// record lock is held.  The caller issues it where it holds no lock.
void show_progress(progress_meter* p, const std::string& text);

// "R noun/s": count per second since the start of the meter.
std::string progress_rate(const progress_meter* p, uint64_t count, const char* noun);

// Ends the meter: the line shown, if any, is erased.
void end_progress(progress_meter* p);

// Before the report writes: erases the progress line if one stands on the
// terminal that the report goes to as well.
void erase_progress_line();
// Erases the progress line if one stands on the terminal (the end of a
// run, or a warning on standard error).
void erase_line();

// The purge's meter: the records its walk has visited, and how many of
// them it removed (a dry run: found due).
struct purge_progress {
  progress_meter meter;
  uint64_t walked = 0;
};

void start_purge_progress(purge_progress* p);

// One record visited; removed is the count so far.  update_hold_on tells
// that the walk still holds MAILTOCO's update lock across removals: then
// nothing is written.
void note_purge_progress(purge_progress* p, uint64_t removed, bool dry_run, bool update_hold_on);
