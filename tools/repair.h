// The repair of varnolt-check (--repair): brings the tables of a mail area
// back to a sound state from what their data files still say.
//
// 1. Exclusive use.  With reset_claims, every open count and the attach
//    count of TALVERN.LOK are set to 0 first (the administrator states that
//    no program of the mail area is running).  Every table to repair is
//    then claimed exclusively through the lock file, as an exclusive open
//    of the access layer claims it, and its update lock is held until the
//    end.  When another program has one of them open, nothing is changed:
//    the busy table is named and the result is 9.
// 2. Rebuilding.  A table whose check finds any index fault (or lost index
//    blocks) gets its index file built again as a new file from its active
//    records, in record-number order through the engine's own insertion,
//    and put in place with one rename: a repair stopped at any moment
//    leaves the old index file or the new one.  A free-record chain that is
//    broken, loops or misses deleted records is linked again from every
//    deleted record in ascending order.  Records are never deleted or
//    changed by this step; a record that cannot be read is reported and
//    ends the repair of its table.
// 3. Interrupted removals.  Once MAILTOCO is sound, the note text and the
//    enclosures (records and files) of items that have no MAILTOCO record
//    are removed as the purge removes them, enclosure-file-name safety
//    included.  Files of the directory that no enclosure record names (and
//    that are not files of the tables or the lock file) are listed, never
//    deleted.
// 4. The report: one line per action, one per fault that remains, and a
//    last line.  With dry_run the actions are printed and nothing is
//    changed (the claims are taken and given back as by the check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


// The exit codes of varnolt-check (kExitSound, kExitFaults, kExitCannot).
#include "purge/exitcodes.h"

// The longest table name a lock-file entry holds.
constexpr size_t kMaxTableName = 12;
// A record buffer large enough for any stored record (rec_len is a signed
// 16-bit length), whatever layout the field list gives the application.
constexpr size_t kRecordBuffer = 65536;

// The organisation and the number of the last index, from the dictionary
// of the table at path (read only; the check and the repair read no more
// of it before the open).  False when the dictionary cannot be read: the
// caller says so.
bool dictionary_shape(const std::string& path, int16_t* org, int16_t* nkeys);

struct repair_options {
  bool dry_run = false;
  bool reset_claims = false;
};

// Repairs the tables (names of 1 to 12 characters) of the mail-area
// directory dir (a DOS text, empty or ending with a separator) and prints
// the report.  Returns the exit code: 0 when the tables are sound
// afterwards, 1 when faults remain (after a dry run: when there is
// anything to do), 9 when a table could not be repaired (busy, unreadable,
// cannot be opened).
int run_repair(const char* dir, const char* const* tables, int count, const repair_options& options);
