// The removal file "VARNOLT.J" in the mail area: what lets the next run
// finish an item removal that a killed run left half done.
//
// Removing an item deletes its MAILTOCO recipient records, then, after the
// last of them, its note text (MAILNOTE) and its enclosures (MAILENCL
// records and files).  A run that dies between those steps would leave the
// note text and enclosures of an item that no recipient record names any
// more.  So before the deletion of an item's recipient record can reach
// the table, the purge notes the item in the file: the notes of a hold's
// items are written together, in one write, just before the hold's first
// change record of any table; once the note texts and enclosures of the
// hold's items are gone (their changes committed), the notes go again,
// with the next hold's write.  An item whose note text or enclosures
// could not be removed stays noted.  The next run finishes the removal of
// every noted item that has no recipient record left, before it starts its
// walk, and reports each with "  Finishing the removal of item ID.".
//
// Each run owns one slot of the file, which lists the items it has noted:
// every change of the list is one write of the slot's next copy (two
// copies per slot, so that a write cut short leaves the list before it).
// The layout is in engine/FORMAT.md ("The item journal VARNOLT.J").  The
// first 512 bytes hold the slots of the file's first layout; their entries
// are finished as well, and cleared.
//
// A run owns the slot it writes by holding a lock on the slot's bytes for
// as long as it runs; the lock dies with the process, so a slot with an
// entry whose lock can be had belongs to a run that ended.  Entries of
// slots that another running purge holds are left to it.  On a file
// system without locks every run uses slot 0 and finishes whatever
// entries it finds (an item that still has a recipient record is never
// finished, so a running purge's entry is at worst cleared early).
//
// A dry run neither creates nor writes the file: it reports each entry it
// would finish as "  The removal of item ID would be finished." and leaves
// it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct mail_area;  // purge/removal.h

// The most items one slot lists.
constexpr size_t kRemovalNotesPerSlot = 254;

// Whether each write of the file is made durable (fsync) before the table
// change it guards (--sync).  Set before finish_interrupted_removals.
void set_removal_file_sync(bool on);

// Opens (in a real run, creates when missing) the removal file, finishes
// or (dry run) reports what earlier runs left unfinished, and takes a slot
// for this run.  MAILTOCO must be open.  0, or (a real run) the system
// error number (-1 when none is known) of a file that exists but cannot be
// opened for writing or cannot be made: without it this run could leave no
// note for the next one, and it is refused (see protection.h).  A file
// that cannot be read counts as empty.  *unfinished tells whether a noted
// item's note text or enclosures could not be removed (it stays noted, in
// this run's slot; *cause tells why).
int finish_interrupted_removals(mail_area* a, bool dry_run, bool* unfinished, std::string* cause);

// Notes item id (8 characters) before the deletion of one of its recipient
// records: id is added to the slot's list unless listed already.  The
// list is written, in one write (made durable with --sync), just before
// the first change record of any table is written after it (the engine
// calls write_removal_notes then: db_on_pre_commit), so that a hold's
// notes take one write whenever the engine commits; with `now` (the
// deletion goes to the table at once, as without change files), it is
// written here.  True when the item is noted (or there is no file to note
// it in); false when the slot is full or (now) the write failed: the
// deletion must not go on.
bool note_removal_start(const char* id, bool now);
// Writes the notes added since the last write (none: nothing), made
// durable with --sync.  False when the write failed.
bool write_removal_notes();
// The system error number of the last write of the file that failed (0
// none known).
int removal_file_error();
// Notes the enclosure files of an item before its records are deleted
// (written as note_removal_start's notes are, `now` likewise): the files
// are deleted after the commit, and the next run deletes those of an item
// it finishes.  pairs of {item id, file name}.  True when noted (or no
// file).
bool note_removal_files(const std::vector<std::pair<std::string, std::string>>& files, bool now);
// Whether the slot has room for one more item (and files).
bool removal_note_room();
// What became of noted item id: its remains are gone, or it had other
// recipients (done: its note may go once the hold's changes are
// committed), or its note text or enclosures could not be removed (kept:
// it stays noted for the next run).
void removal_note_done(const char* id);
void keep_removal_note(const char* id);
// The notes of done items go: the list becomes the items still pending
// or kept, written with the next notes or at the close.  Called once what
// the done items' removals changed is committed.
void settle_removal_notes();
// Closes the file (the end of every run), after writing the list once
// more if notes were dropped since.  An entry left pending is looked up
// by the next run.
void close_removal_file();
