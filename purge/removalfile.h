// The removal file "VARNOLT.J" in the mail area: what lets the next run
// finish an item removal that a killed run left half done.
//
// Removing an item deletes its MAILTOCO recipient records, then, after the
// last of them, its note text (MAILNOTE) and its enclosures (MAILENCL
// records and files).  A run that dies between those steps would leave the
// note text and enclosures of an item that no recipient record names any
// more.  So before it deletes an item's recipient record the purge writes
// the item's identifier into the file, and after the item's note text and
// enclosures are gone it clears the entry again.  The next run finishes
// the removal of every entry it finds whose item has no recipient record
// left, before it starts its walk, and reports each with
// "  Finishing the removal of item ID.".
//
// Format.  512 bytes: 16 slots of 32 bytes, one per purge run working on
// the area at the same time.  A slot is
//     bytes  0..3   "VRJ1"
//     bytes  4..11  the item identifier (8 characters, NUL-padded)
//     bytes 12..23  zero
//     bytes 24..31  db_checksum of bytes 0..23, little-endian
// and 32 zero bytes when clear.  A slot whose mark or checksum is wrong
// (a write that was cut short) counts as clear: its entry was written
// before the recipient record's deletion, so nothing was deleted yet, and
// a clear cut short only repeats a finished removal, which finds nothing.
// Every entry and every clear is one write of one slot.
//
// A run owns the slot it writes by holding a lock on the slot's 32 bytes
// of the file for as long as it runs; the lock dies with the process, so
// a slot with an entry whose lock can be had belongs to a run that ended.
// Entries of slots that another running purge holds are left to it.  On a
// file system without locks every run uses slot 0 and finishes whatever
// entries it finds (an item that still has a recipient record is never
// finished, so a running purge's entry is at worst cleared early).
//
// A dry run neither creates nor writes the file: it reports each entry it
// would finish as "  The removal of item ID would be finished." and leaves
// it.
#pragma once

struct mail_area;  // purge/removal.h

// Opens (in a real run, creates when missing) the removal file, finishes
// or (dry run) reports what earlier runs left unfinished, and takes a slot
// for this run.  MAILTOCO must be open.  0, or (a real run) the system
// error number (-1 when none is known) of a file that exists but cannot be
// opened for writing or cannot be made: without it this run could leave no
// note for the next one, and it is refused (see protection.h).  A file
// that cannot be read counts as empty.
int finish_interrupted_removals(mail_area* a, bool dry_run);
// The entry for item id (8 characters), before its recipient record is
// deleted.
void note_removal_start(const char* id);
// Clears the entry: the item's note text and enclosures are gone.
void note_removal_done();
// Closes the file (the end of every run).  An entry left pending is
// looked up by the next run.
void close_removal_file();
