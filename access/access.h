// The table access layer: the application's view of a table (a table
// handle driven by one-letter commands), opening tables with their field
// lists, the catalogue of open tables, the shared lock file "TALVERN.LOK"
// and the DOS file and region-lock services under it, and text stored as
// chains of enciphered text blocks.
//
// Results: 0 success, -1 failure, -2 refusal; DOS error codes are handed
// through unchanged; the dispatcher turns everything into one 16-bit status.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/engine.h"

struct lock_file_node;

// ---------------------------------------------------------------------------
// Table handle
// ---------------------------------------------------------------------------
struct table_handle {
  db_table* table;          // the engine table while open
  const char* name;         // table name: lock-file entry and file base name
  uint8_t* record;          // application record buffer
  const char* mode;         // engine open mode; "r..." is read-only
  int32_t recno;            // result of the last command; -1 none
  int16_t index_no;         // index used by "s", "g" and the opens
  int16_t is_open;
  lock_file_node* lock_slot;  // node of the claim in force, or null
  const char* dir;          // the table's directory (DOS text, "" or ends in "\")
  // Update-lock holds taken through begin_update_hold, nested; and whether
  // the outermost one really locked the region (see begin_update_hold).
  // Zero in a fresh handle (handles are zero-filled before use).
  int16_t update_holds;
  bool update_hold_real;
  // Set by a caller that commits several deletions as one (a hold of the
  // purge): "d" and "u" then keep the record's lock, which the caller
  // gives back once the change is committed (release_record_locks).
  bool keep_record_locks;
  // The claim in force is marked in the lock file (see lock_file_node).
  bool marked;
};

// ---------------------------------------------------------------------------
// DOS file and region-lock services (dossvc), over the host layer
// ---------------------------------------------------------------------------
// Opens an existing file read-write, shared; never creates. Handle or -1.
int sys_open_shared(const char* path);
// The same, read-only (a lock file this program may only look at).
int sys_open_read_only(const char* path);
// Whether another open file holds a lock on some byte of the region,
// without taking it: 0 free, 1 locking unavailable, 33 held, or another
// DOS code.  Works on a handle opened read-only.
int sys_test_region(int fd, uint32_t offset, uint32_t length);
int sys_close(int fd);                                    // 0 or a DOS code
// Reads/writes at the handle's position: the count (0 at the end), or -1.
int32_t sys_read(int fd, void* buf, uint16_t count);
int32_t sys_write(int fd, const void* buf, uint16_t count);
// Moves the handle's position: the new position, or -1.
int32_t sys_seek(int fd, int32_t offset, int method);
// 0 held; 1 locking unavailable; otherwise a DOS code (33 conflict).
int sys_lock_region(int fd, uint32_t offset, uint32_t length);
int sys_unlock_region(int fd, uint32_t offset, uint32_t length);
// A shared lock (host lock_region_shared): 0 held; 1 unavailable; else a
// DOS code.  Given back with sys_unlock_region.
int sys_lock_region_shared(int fd, uint32_t offset, uint32_t length);

// ---------------------------------------------------------------------------
// Shared lock file (lockfile)
// ---------------------------------------------------------------------------
// The lists (names, locks, marks) and the directory point into the
// node's own storage members (name_store ...), null until made; the
// access state owns every attached node.
struct lock_file_node {
  lock_file_node* prev;
  lock_file_node* next;
  uint8_t* names;       // 13 * N + 13 bytes
  int16_t lock_count;
  uint32_t* locks;      // 3 * N offsets, in the order taken
  int fd;
  int16_t claims;
  char* dir;            // any length
  int16_t entries;      // N
  int16_t shift;        // S
  // Exclusive claims made through this node, never lowered while it lives:
  // while 0, no exclusive byte is held through fd, and a release has no
  // exclusive hold to give back.
  int16_t exclusive_claims;
  // Shared claims in force through this node, per slot (N entries).  While
  // one is, the slot's mark is held: a shared lock on the lock byte of
  // record 0 of the slot, a record no program locks.  A killed program's
  // marks go with it, so that an open count that no mark answers for can
  // be told from one that a running program of this system holds.
  int16_t* marks;
  // Opened read-only (set_lock_file_read_only_fallback): the node only
  // looks.  Nothing of the file is written and no region is locked; a
  // claim tests the exclusive byte, test_record_lock a record's byte.
  bool read_only;
  // Attached by a program that only reads (set_lock_file_look_only): no
  // count of the file is raised or lowered, claims are made as through a
  // read-only node, but the update locks are real region locks.
  bool look_only;
  std::vector<uint8_t> name_store;
  std::vector<uint32_t> lock_store;
  std::vector<int16_t> mark_store;
  std::string dir_store;
};

// Whether a lock file that cannot be opened for writing is opened
// read-only instead (a dry run on a read-only copy of a mail area).  Off by
// default: a program that changes tables must take part in the protocol.
void set_lock_file_read_only_fallback(bool on);
bool lock_file_read_only_fallback();
// Whether lock files attached from now on are attached only to read (an
// export of an area): neither the attach count nor any open count is
// raised, so a program killed while reading leaves no claim behind and
// never stands in the way of another program's exclusive open; an
// exclusive open of another program is still respected (the claim tests
// its byte), and holds of a table's update lock are real when the file can
// be opened for writing.  Off by default.
void set_lock_file_look_only(bool on);
// Whether record r of the table is held by another program, without
// taking it: 0 free (or the table has no entry), otherwise the DOS code
// (33 when another open file holds it).
int16_t test_record_lock(table_handle* h, int32_t r);

// The cache of attached lock files and the current node (for tests).
lock_file_node* lock_file_cache();
lock_file_node* current_lock_file();

// The lock-file API.  Every call works on the lock file of h->dir (the
// node of that directory, attached on first use and then current) and on
// h->name's slot in it.  Common rules:
// - A table without an entry, or whose directory has no lock file, runs
//   without coordination: claims, record locks and update locks then
//   answer 0 and hold nothing.  So does a file system without region
//   locks (host::kLockUnavailable counts as granted).
// - Results are 0 for success and otherwise the DOS code of the refusal
//   (33: another open file holds the byte), unless a call says otherwise.
// - Only the header lock and the open-count locks are waited for
//   (keep_waiting: a pause of about a millisecond between attempts, told
//   after a while, given up at the run's wait limit).  Record locks and
//   the update lock are not waited for here (lock_record_retry's bounded
//   retries aside): waiting for them is the caller's (begin_update_hold,
//   the purge's record loop).
// - Nothing here prints.

// The slot of h's table in the lock file of h->dir, attaching that file
// when the current node is of another directory; the node becomes current.
// -1 when the directory has no usable lock file or the table no entry; the
// node is then detached again unless a claim still holds it, and no node
// is current.
int16_t find_table_slot(table_handle* h);
// Makes the node of h->dir current: h's own node while it is attached,
// else an attached node of the same directory (names compared without
// regard to case), else a new one opened by open_lock_file and appended to
// the list.  0, or -1 (no node current).
int16_t attach_lock_file(table_handle* h);
// Opens dir + "TALVERN.LOK" read-write, shared (never creates it; with the
// read-only fallback on, read-only when that fails), and fills the node: N
// and the 13-byte names, the slot width, empty lock and mark lists.  Under
// the header lock it raises the attach count, and the attach is made only
// once that count is written back.  A read-only node and a look-only
// attach (set_lock_file_look_only) read the header and names without the
// header lock and change no byte.  0; -1 no file, or region locks
// unavailable (the file is closed again); -2 an attach count of -1, a
// negative entry count, no memory, or the header could not be locked,
// read or written (the file is closed again, nothing changed).
int16_t open_lock_file(table_handle* h, lock_file_node* node);
void select_lock_file(lock_file_node* node);
// Detaches a node that no claim holds (while claims > 0 it does nothing):
// gives back every record lock in its list, lowers the attach count under
// the header lock (never below 0; left alone when that lock cannot be had,
// and by a read-only or look-only node, which raised none), closes the
// file, and frees the node when it is an attached one (a node that
// open_lock_file filled for its caller stays the caller's, its lists
// emptied).  No node is current afterwards.
void detach_lock_file(lock_file_node* node);

// Claims: a table open is counted in its slot so that no other program
// opens it exclusively meanwhile, and an exclusive open holds the slot's
// exclusive byte for as long as it lasts.
// - Every claim first takes the exclusive byte.  Another claim holds it
//   only for a moment, so a bounded series of attempts about a
//   millisecond apart (about 20 ms) waits that out; a byte still held
//   then is an exclusive open, and the claim is refused (33).
// - A shared claim (exclusive 0) then, under the open count's lock, writes
//   the count raised by one (a claim the other programs cannot see is no
//   claim: a failed write refuses with 29), takes the slot's mark first
//   (lock_file_node::marks), and gives back the exclusive byte and the
//   count's lock in one request.
// - An exclusive claim reads the open count under its lock and is granted
//   only when it is 0; otherwise the result is that count (the tables open
//   elsewhere).  Granted, it keeps the exclusive byte and raises no count.
//   Through a read-only or look-only node an exclusive claim is refused
//   (5) and a shared one only tests the exclusive byte.
// Granted, h->lock_slot is the node and the node counts the claim; refused,
// h holds no claim and a node that no other claim holds is detached.
int16_t claim_table_slot(table_handle* h, int16_t exclusive);
// Ends h's claim: gives back h's table's record locks, lowers the open
// count under its lock (never below 0; left as it is when that lock cannot
// be had), gives back the mark and, where the node ever made an exclusive
// claim, the exclusive byte, and detaches the node when this was its last
// claim.  A handle without a claim has nothing to give back.  Always 0.
int16_t release_table_slot(table_handle* h);

// Record locks: one byte per record of every table beyond the entries, at
// B + ((r << S) | i).  The node keeps a list of the offsets it holds (3 * N
// at most), so each is taken once and all go back with the claim or the
// detach.
// Takes the lock of record r (from 1) without waiting: 0 held, already in
// the list, or no coordination; -1 the list is full or r < 1; else the DOS
// code (33 another program holds it).
int16_t lock_record(table_handle* h, int32_t r);
// lock_record; with mode 2 a refusal by another program is asked again
// before it stands, with other modes it stands at once.  The retries are
// bounded by time, not by their number alone: they run inside holds of a
// table's update lock, which every other workstation waits for, so they
// last at most kRecordRetryWindowUs after the first refusal (a couple of
// milliseconds, about one round trip to a network share), with pauses of
// kRecordRetryPauseUs between attempts (through the host's clock and
// pause), and never more than kRecordRetryAttempts attempts in all should
// the clock not move.  A record held longer than that is refused; it is
// the caller's to try again in a later hold.  -1 (a full list, r < 1) is
// not asked again.
int16_t lock_record_retry(table_handle* h, int32_t r, int16_t mode);
constexpr int64_t kRecordRetryWindowUs = 2000;
constexpr int kRecordRetryPauseUs = 150;
constexpr int kRecordRetryAttempts = 21;
// test_record_lock, asked again while another program holds the record,
// as lock_record_retry asks in mode 2 (a dry run on a read-only table).
int16_t test_record_lock_retry(table_handle* h, int32_t r);
// Gives back the lock of record r when the list holds it: 0 (also when it
// does not), or the DOS code of a failed unlock (the lock stays listed).
int16_t unlock_record(table_handle* h, int32_t r);
// Gives back every record lock of h's table in the list (other tables'
// stay): the table's slot, or -1 when it has none.
int16_t unlock_all_records(table_handle* h);
// Gives back every record lock held through h's lock file, of every
// table: 0, or -1 when h has no lock file.  See lockfile.cc for when it is
// one request.
int16_t release_record_locks(table_handle* h);
// How many more record locks the lock list of h's lock file has room for
// (a large number when h's table has no entry).
int record_lock_room(table_handle* h);

// The update lock: the slot's update byte, held by every program while it
// changes the table's files, so that while it is held nothing of the
// table changes under the holder (see begin_update_hold).  Asked for once,
// without waiting: 0 held or no coordination; else the DOS code (33 held
// by another program).  Whether it is held is not told: use
// lock_table_update_held where that matters.
int16_t lock_table_update(table_handle* h);
// Gives the update byte back: 0, or the DOS code of a failed unlock.
int16_t unlock_table_update(table_handle* h);
// As lock_table_update, and tells whether the region is really held: false
// when the table has no entry in the lock file or locking is unavailable
// (both answer 0 without holding anything).
int16_t lock_table_update_held(table_handle* h, bool* held);
// The slot's 16-bit counter, stepped by one in the file: the value before.
// Takes no lock of its own: the caller holds the table's update lock.  A
// table without an entry, or a counter that cannot be read and written
// back, is given the process's own counter (fallback_counter) instead.
uint16_t next_table_counter(table_handle* h);
// The slot width S of N entries: the bit length of N.
int16_t slot_width(int16_t n);

// Stale claims: a program that was killed leaves its open counts and its
// attachment counted, and no other program can take them back for it.
// reset_lock_claims sets every open_count and the attach_count of the lock
// file of dir (a directory text as a handle's dir) to 0, under the header
// lock (and each open count under its own lock), writing no other byte and
// only counts that are not 0 already (an attach_count of -1, the mark
// that makes every attach fail, stays); with dry_run it writes nothing.  It
// is for when no program of the mail area is running, and is called before
// this program attaches the file.  report (when not null) is told of every
// count not 0 before: slot -1 for the attach count, else the slot and its
// name.  0 done; -1 no lock file (or it cannot be opened or its header
// read); -2 a count could not be written: a write failed, or the lock of an
// open count could not be had (that count is left as it was, and no later
// count nor the attach_count is reset).
using claim_report = void (*)(void* context, int slot, const char* name, int count);
int16_t reset_lock_claims(const char* dir, bool dry_run, claim_report report, void* context);

// A look at a directory's lock file before its tables are opened
// (lockprobe): missing; usable (opened for writing, region locks work, a
// sound header; or, with the read-only fallback on, opened read-only);
// unusable, with the cause; or barred (an attach count of
// -1: every program's attach fails alike).  For a usable file, listed[k]
// tells whether names[k] has an entry.  Writes nothing, keeps no lock.
// A file whose size is not that of its header and entries is damaged
// (unusable, with damaged set): its slots cannot be trusted.
constexpr int kLockFileMissing = 0;
constexpr int kLockFileUsable = 1;
constexpr int kLockFileUnusable = 2;
constexpr int kLockFileBarred = 3;
struct lock_file_probe {
  int state = kLockFileMissing;
  bool read_only = false;       // usable only to look (the read-only fallback)
  std::string cause;            // unusable: why, as a phrase
  int error = 0;                // the system error behind it, or 0
  // Unusable because damaged: the header's table count does not fit the
  // file's size (4 + 18 bytes a table); the cause tells the numbers.
  bool damaged = false;
  // Usable (and opened for writing): the tables whose open count is not 0
  // while no program holds their mark (see lock_file_node::marks): opens
  // that no running program of this system holds, as a program killed
  // with the table open leaves them.  Told only where the marks can tell
  // it: where region locks work and the count's lock could be had.
  struct unmarked_open {
    std::string name;  // as the lock file names it
    int count;         // the open count
  };
  std::vector<unmarked_open> unmarked;
};
// The sentence that tells of an unmarked open count, without a final stop:
// "TALVERN.LOK counts an open of MAILTOCO that no running program holds:
// ..." with what clears it.
std::string unmarked_open_text(const lock_file_probe::unmarked_open& u);
int probe_lock_file(const char* dir, const char* const* names, int count, bool* listed,
                    lock_file_probe* out);

// ---------------------------------------------------------------------------
// Waiting for a lock another workstation holds (lockwait)
// ---------------------------------------------------------------------------
// One wait: its refused attempts so far, and whether it was told.
struct lock_wait {
  int32_t attempts = 0;
  int64_t since_ms = 0;  // the first refusal, by host monotonic_ms
  int64_t last_ms = 0;   // the latest refusal
  bool told = false;
};
// Called after each refused attempt of a wait for the header or an open
// count of the lock file or a table's update lock.  Pauses about a
// millisecond and returns true; after 2 seconds of refusals it first tells, once,
// on standard error: "PROGRAM: waiting for WHAT TABLE (another workstation
// holds it)...".  With a limit set, the limit bounds all waits of the run
// together: once their time adds up to it, the wait returns false instead
// (it is given up and counted), and after a give-up every later wait gives
// up after 20 ms (a moment's hold of another program's claim), at most
// 300 ms in all, so that the clean-up of a run that is to stop does not
// wait again.
bool keep_waiting(lock_wait* w, const char* what, const char* table);
// The limit in seconds (-1, the default: none), for the run's waits together.
void set_lock_wait_limit(int32_t seconds);
int32_t lock_wait_limit();
// The program named in the notice (default "varnolt").
void set_lock_wait_program(const char* name);
// Waits given up since the start.  Once one was given up no write command
// starts any more: the program is to release everything and stop.
uint32_t lock_wait_give_ups();
// Also starts the run's waiting time afresh.
void clear_lock_wait_give_ups();
// The wait given up last since clear_lock_wait_give_ups: what it waited
// for as keep_waiting was told ("the update lock of"), the table (upper
// case; "" for none) and how long the run had waited by then, all its
// waits together.  False when none was.
bool last_lock_give_up(const char** what, const char** table, int64_t* waited_ms);
// Milliseconds the run's waits have lasted so far, all together.
int64_t lock_wait_spent_ms();

// ---------------------------------------------------------------------------
// Table opening and field-list file (tableopen)
// ---------------------------------------------------------------------------
int32_t open_engine_table(char command, table_handle* h, int16_t exclusive);
// A table just opened for writing whose change file holds an interrupted
// change: the change is finished under the table's update lock.  False
// when it could not be (kErrChangeFile recorded): the open then fails.
bool finish_interrupted_change(table_handle* h);
// The bytes read from dir + name + ".TAL" (0 to 511); -1 when the file
// cannot be opened (or its path is too long); -2 when it was opened but
// could not be read (the open then fails: the buffer layout is unknown),
// with the system's error number in *error when given.
int read_field_list(uint8_t* buf1024, table_handle* h, int* error = nullptr);
void apply_field_list(uint8_t* buf, table_handle* h, int n);
int split_name_list(const char** pointers, int most, const uint8_t* buf, int n);
// The bytes that a find or read of the table fills in the application
// buffer: the end of the last field of its buffer list or, without a list,
// the stored record after the engine bytes.  -1 for no table.
int32_t application_size(const db_table* t);

// ---------------------------------------------------------------------------
// Command dispatcher (dispatch)
// ---------------------------------------------------------------------------
// Status codes besides 0 and the engine's error codes.
constexpr int16_t kStatusBusy = 99;
constexpr int16_t kStatusNoCurrent = 97;
constexpr int16_t kStatusNotOpen = -1;

// The commands, one letter each, with their argument and status.  Every
// command returns 0 on success, kStatusNotOpen for a handle that is not
// open (or null), kStatusBusy when a lock it needs is held elsewhere (or
// a wait was given up), or the engine's error code.  A find reads the
// record it reaches into h->record and makes it current (h->recno, -1 when
// none); its argument asks for that record's lock as "l" does (0 none).
// On a handle opened only for reading (mode "r") the write and record-lock
// commands and a find's lock do nothing.
//
//   o  open the table (h->name in h->dir); argument 1 claims it exclusively.
//      On an open handle: nothing, status 0.
//   c  close the table, give back its claim.  On a closed handle: nothing.
//   z  close the engine table only; claim, record locks and recno stay.
//   y  open the engine table again after "z" and make the remembered
//      record current again (no new claim; argument unused).
//   s  make index h->index_no current.
//   f  find by primary key (the key fields of h->record).  find
//   p  find the first entry of the current index at or after the key
//      fields of h->record.                               find
//   r  find the next entry of the current index.           find
//   b  find the previous entry of the current index.       find
//   e  find the last entry of the current index.           find
//   g  make record h->recno current, index h->index_no positioned on its
//      entry (the record is not copied to h->record).     find
//   x  read record h->recno (kStatusNoCurrent when none).  find
//   w  insert h->record, under the update lock.
//   u  update the current record with h->record, under the update lock;
//      then give back its record lock (unless keep_record_locks).
//   d  delete the current record, as "u" does.
//   l  lock the current record: argument 1 (or 0) one try, 2 retried.
//   n  give back the current record's lock.
//   k  give back all of the handle's record locks.
//   t  step the table's counter under the update lock: the new value
//      (never negative) instead of a status, or kStatusBusy.
// Any other letter does nothing and returns 0.
int16_t table_dispatch(char command, table_handle* h, int16_t argument);

// The lock a find or "l" asks for on the record it reaches: none, one
// attempt, or attempts repeated while another program holds it.
enum class LockMode : int16_t { None = 0, Once = 1, Retry = 2 };
// How "o" claims the table: shared with other programs, or alone.
enum class OpenMode : int16_t { Shared = 0, Exclusive = 1 };

// Typed forms of the commands, for callers outside the dispatcher: each is
// exactly one table_dispatch call with the letter and argument shown above.
inline int16_t table_open(table_handle* h, OpenMode m = OpenMode::Shared) {
  return table_dispatch('o', h, static_cast<int16_t>(m));
}
inline int16_t table_close(table_handle* h) { return table_dispatch('c', h, 0); }
inline int16_t table_suspend(table_handle* h) { return table_dispatch('z', h, 0); }
inline int16_t table_resume(table_handle* h) { return table_dispatch('y', h, 0); }
inline int16_t table_set_index(table_handle* h) { return table_dispatch('s', h, 0); }
inline int16_t table_find_key(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('f', h, static_cast<int16_t>(m));
}
inline int16_t table_seek(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('p', h, static_cast<int16_t>(m));
}
inline int16_t table_find_next(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('r', h, static_cast<int16_t>(m));
}
// One step of a walk from the key: the first step (seeking) is "p", every
// later one "r".
inline int16_t table_scan(table_handle* h, bool seeking) {
  return seeking ? table_seek(h) : table_find_next(h);
}
inline int16_t table_find_previous(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('b', h, static_cast<int16_t>(m));
}
inline int16_t table_find_last(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('e', h, static_cast<int16_t>(m));
}
inline int16_t table_goto(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('g', h, static_cast<int16_t>(m));
}
inline int16_t table_read(table_handle* h, LockMode m = LockMode::None) {
  return table_dispatch('x', h, static_cast<int16_t>(m));
}
inline int16_t table_insert(table_handle* h) { return table_dispatch('w', h, 0); }
inline int16_t table_update(table_handle* h) { return table_dispatch('u', h, 0); }
inline int16_t table_delete(table_handle* h) { return table_dispatch('d', h, 0); }
inline int16_t table_lock(table_handle* h, LockMode m) { return table_dispatch('l', h, static_cast<int16_t>(m)); }
inline int16_t table_unlock(table_handle* h) { return table_dispatch('n', h, 0); }
inline int16_t table_unlock_all(table_handle* h) { return table_dispatch('k', h, 0); }
inline int16_t table_next_counter(table_handle* h) { return table_dispatch('t', h, 0); }

// Holds of a table's update lock.  begin_update_hold takes the lock
// (waiting as the write commands do) unless this handle holds it already;
// holds nest, and the last end_update_hold gives the region back.  The
// write commands take their update lock through these too, so a write
// inside a longer hold neither waits for nor releases the outer hold.
//
// A hold is real when the table has an entry in the lock file and the
// region was locked.  While a real hold lasts no other program changes the
// table's data file, index file or chain head (every writer takes the same
// lock), so what was read of the table during it stays true until the
// hold ends.  A hold that is not real (no entry, locking unavailable)
// promises nothing: nothing read may be trusted past the operation.
// begin_update_hold returns update_hold_is_real(h).
bool begin_update_hold(table_handle* h);
// The last end_update_hold first commits what the hold changed (dcommit)
// and then gives the lock back: 0, or the engine's error code when the
// commit failed (the lock is given back all the same).
int16_t end_update_hold(table_handle* h);
bool update_hold_is_real(const table_handle* h);

// Positions the handle on the entry of its current index immediately before
// the entry (key fields of its record buffer, recno), reading that record
// into the buffer (dfindbi).  Like a find command without a lock: status 0
// with recno the record found; otherwise the engine's error (1009 when
// nothing lies before) with recno -1; -1 when the handle is not open.
int16_t position_before(table_handle* h, int32_t recno);

// ---------------------------------------------------------------------------
// Table catalogue (tableopen)
// ---------------------------------------------------------------------------
// 0 opened; -1 no memory; -2 the open command failed, or the table's
// buffer layout needs more than size bytes (then the table is closed again
// and the error recorded; a pushed handle leaves both variables on the
// enclosing handle).  Size 0: no buffer of its own (the record is none and
// the caller points it at a buffer for each command).
int open_table(table_handle** handle_var, uint8_t** record_var, uint16_t size, const char* name);
int16_t close_table(table_handle** handle_var, uint8_t** record_var);
// The directory that open_table gives fresh handles (their `dir`): a DOS
// text, empty or ending with a separator.  The text is referred to, not
// copied; the purge points it at its mail area's path before opening tables.
// Null means "".
void set_catalogue_dir(const char* dir);
const char* catalogue_dir();
// The engine open mode open_table gives fresh handles: "u" (the default)
// or "r" for a read-only look at tables that cannot be opened for writing
// (a snapshot, a copy mounted read-only).  The text is referred to.
void set_catalogue_mode(const char* mode);
const char* catalogue_mode();

// ---------------------------------------------------------------------------
// Text streams and text cipher (textstream)
// ---------------------------------------------------------------------------
constexpr int kTextBytes = 495;

// A text block as the application buffer holds it (511 bytes): note_id
// (10 bytes, NUL-padded), block_no (16-bit), cipher_state (signed 16-bit),
// prev_block (16-bit), text (495 bytes).  Integers little-endian as in every
// buffer the engine fills; use the codec of engine/codec.h on the offsets.
constexpr int kTbNoteId = 0;
constexpr int kTbBlockNo = 10;
constexpr int kTbCipherState = 12;
constexpr int kTbPrevBlock = 14;
constexpr int kTbText = 16;
constexpr int kTextBlockSize = 511;
struct text_block {
  uint8_t bytes[kTextBlockSize];
};

struct text_stream {
  char note_id[10];
  int16_t stream_state;  // 0 none, 1 read, 2 writing
  int16_t pos;
  int16_t key_index;
  table_handle* handle;
  text_block block;
};

// Loads the cipher key setting (VARNOLT_CIPHER_KEY, or the development
// default). 0 ok; -1 when the setting is malformed (message in *why).
int load_cipher_key(const char** why);
// The length of a cipher key: 45 printable ASCII characters (20h..7Eh).
constexpr int kCipherKeyLength = 45;
// The development default, in force until load_cipher_key or
// set_cipher_key puts another key in place.  Not the key of any real mail
// area: replace it (VARNOLT_CIPHER_KEY) before note text is read or written
// for real.
inline constexpr char kDevelopmentCipherKey[kCipherKeyLength + 1] = "DEVELOPMENT-ONLY varnolt text key, replace it";
// Puts a key in place directly (tests, tools): 0, or -1 when key is not
// exactly 45 printable ASCII characters (the key in force then stays).
int set_cipher_key(const char* key);
// The key in force (45 characters and a NUL).
const char* cipher_key_text();
// Enciphers or deciphers count bytes in place from key index k (the form
// is its own inverse); the key index after them.  A byte that comes out as
// a control character of 1..6 or 16..31 is given as 2.
int16_t text_cipher(uint8_t* bytes, int16_t count, int16_t k);
text_stream* open_text_stream(const char* id, const char* mode, table_handle* h);
text_stream* next_text_block(text_stream* s);
void load_text_block(text_stream* s);
int16_t stream_command(char command, text_stream* s);
// Deletes every text block of the identifier: the number of blocks
// deleted, or -1 when the index led back to a block already met (a
// damaged index; the blocks not yet reached stay).  *failed, when given,
// counts the blocks whose delete failed (they stay).
int32_t delete_text(const char* id, table_handle* h, int32_t* failed = nullptr);
char* read_text_line(char* out, int n, text_stream* s);
const char* write_text(const char* text, text_stream* s);
int flush_text_block(text_stream* s);
int seek_text(text_stream* s, int32_t p, int whence);
int32_t tell_text(text_stream* s);
void close_text_stream(text_stream* s);
