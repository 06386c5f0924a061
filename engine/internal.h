// Engine internals shared between the engine's modules (and its tests).
// Not for use outside engine/ except by tests.
#pragma once

#include <vector>

#include "engine/codec.h"
#include "engine/dict_layout.h"
#include "engine/engine.h"
#include "engine/zeroed.h"

// ---------------------------------------------------------------------------
// Table registry and descriptor checks (dtable)
// ---------------------------------------------------------------------------
constexpr int kNeedRead = 1;
constexpr int kNeedWrite = 2;
constexpr int kNeedIndex = 0x10;

db_table* alloc_table();
int free_table(db_table* t);
// 1 when the descriptor may be used for an operation with these needs;
// otherwise 0 with the error recorded (and cur_recno -1 when registered).
int check_table(db_table* t, int needs);
int check_position(db_table* t);
// Whether the table has an index file: organisation 5 or nkeys > 0.
inline bool has_index_file(const db_table* t) { return t->org == kOrgIndexed || t->nkeys > 0; }

// ---------------------------------------------------------------------------
// File objects (dopen)
// ---------------------------------------------------------------------------
// Open modes of attach_file and file_object::mode.
constexpr int kOpenReadOnly = 0;
constexpr int kOpenReadWrite = 2;
// open_mode kOpenReadOnly or kOpenReadWrite.
file_object* attach_file(const char* path, int open_mode);
int detach_file(int handle);
int file_object_fd(const file_object* f);
// Creates an index file of two zero blocks: 1, or -1 with the error recorded.
int create_index_file(const char* index_path);

// ---------------------------------------------------------------------------
// Data records (dio)
// ---------------------------------------------------------------------------
// The byte offset of record n, or -1 when it has no place (or, with
// must_exist, lies at or past the end of the file).
int64_t seek_record(db_table* t, int32_t n, bool must_exist);
int read_record(db_table* t, int32_t n);   // 1 or 0
int write_record(db_table* t, int32_t n);  // 1 or 0
// The end of dread: record n, just read into rec_buf, becomes the current
// record and its fields go to buf; a record that is not active is refused
// (kErrNotActive under kOpRead, detail n).  n, or -1.
int32_t take_record(void* buf, int32_t n, db_table* t);
// The direction of move_fields (the letters are the historical codes).
enum class Move : char {
  kToRecord = 'i',  // application buffer -> rec_buf (reads the buffer only)
  kToBuffer = 'f',  // rec_buf -> application buffer
};
void move_fields(db_table* t, void* buf, Move direction);
inline bool reuse_deleted(const db_table* t) { return (t->file_flags & kReuseDeleted) != 0; }
// Whether a record can carry the link of the free-record chain (4 bytes at
// rec_base).
inline bool link_fits(const db_table* t) { return t->rec_base >= 1 && t->rec_base + 4 <= t->rec_len; }
// The record count that the data file's length gives (as dnrec counts).
int32_t count_of_length(const db_table* t, int64_t length);
// The record count of what is known to be in the data file without asking
// it (the file when attached, and the records read and written since).
int32_t known_record_count(const db_table* t);
// Records that the data file is at least `length` bytes long.
void note_data_length(db_table* t, int64_t length);

// ---------------------------------------------------------------------------
// The read cache of a hold (dcache)
// ---------------------------------------------------------------------------
// The n bytes at off of the file fd as kept during the hold: true with buf
// filled, false when the file must be read (no hold, or not kept).
bool cache_read(int fd, int64_t off, void* buf, size_t n);
// Keeps n bytes read in full at off of fd, when a hold is in force on it.
void cache_keep(int fd, int64_t off, const void* buf, size_t n);
// The engine's read of n bytes at off of the table file fd, for every
// read of a record, an index block or an index header word: from the
// hold's cache, else from the file (counted in *counter, timed for the
// round trip when `timed`, and kept when read in full), then with the
// changes not yet issued laid over it.  The bytes read, -1 when the read
// failed and no held change answers it.
long read_held(int fd, void* buf, size_t n, int64_t off, uint64_t* counter, bool timed);
// A write of n bytes at off of fd that wrote `put` bytes (-1 failed): the
// kept units it overlaps take its bytes, or are dropped when it did not
// complete.  Called by rom_write.
void cache_written(int fd, int64_t off, const void* buf, size_t n, long put);
// What the caches did: answers from the cache and reads it could not
// answer (during holds) since the last reset; the caches in force, their
// bytes and the most units one of them keeps.  Tests read them
// (engine/internal_testing.h).
struct cache_counts {
  uint64_t hits;
  uint64_t misses;
  int files;
  size_t bytes;
  int most_units;
};

// ---------------------------------------------------------------------------
// Index blocks, keys and comparison (dxio, strbcmp)
// ---------------------------------------------------------------------------
int index_read_block(db_table* t, uint8_t* buf, int32_t n);         // 1 or 0
int index_write_block(db_table* t, const uint8_t* buf, int32_t n);  // 1 or 0
int32_t index_read_root(db_table* t);
void index_write_root(db_table* t, int32_t value);
int16_t select_index(db_table* t, int16_t n);
// Entry a (from 0) of a node block of the current index.  (Inline: every
// step of a search within a block takes one.)
inline uint8_t* entry_at(const db_table* t, uint8_t* block, int a) {
  return block + 6 + 4 * t->max_entries + a * t->entry_len;
}
int16_t build_key(db_table* t, int16_t index, uint8_t* key, bool from_record);
// The field type codes of the dictionary (dict_field::type, key_part::type)
// by what dalign and compare_field do with them.  Codes that behave alike
// are kept apart because the dictionary files distinguish them.
enum class FieldType : int16_t {
  kBlankText = 1,          // text padded with blanks (strbcmp); alignment 1
  kInteger = 2,            // signed 16/32-bit integer; element alignment
  kFloat = 3,              // IEEE single/double; element alignment
  kIntegerAligned4 = 4,    // as kInteger, aligned on 4
  kFloatB = 5,             // as kFloat
  kSignedByte = 6,         // one signed byte; alignment 1
  kNulText = 7,            // text ended by NUL (strncmp); alignment 1
  kIntegerAligned4B = 8,   // as kIntegerAligned4
  kIntegerB = 9,           // as kInteger
};
// The field types 1..9 that compare_field, dalign and the field copying
// know.  Table opening refuses a dictionary with any other type.
inline bool known_field_type(int16_t type) {
  return type >= static_cast<int16_t>(FieldType::kBlankText) &&
         type <= static_cast<int16_t>(FieldType::kIntegerB);
}
// A part of a type that is not known never compares equal (1 when its
// bytes are the same), so that no search takes one key for another.
int compare_field(int16_t type, const uint8_t* a, const uint8_t* b, int16_t length);
int compare_entries(const db_table* t, const uint8_t* a, const uint8_t* b, bool tie);
int block_search(const db_table* t, const uint8_t* key, const uint8_t* block, int* slot);
int strbcmp(const uint8_t* a, const uint8_t* b, int n);
// The header word of the current index: 1 with *root set when all 4 bytes
// were read, else 0 with *root = 0 (index_read_root cannot tell a failed
// read from an empty index; this can).
int index_read_root_word(db_table* t, int32_t* root);
// The sum of the part lengths of index n (at most 8 parts, ending at the
// first part of length 0 or less); 0 when the table has no such index.
int32_t key_length(const db_table* t, int16_t index);
// Records kErrIndexBlock (name: the table path, detail: the block number;
// 0 for the header block).
void index_block_fault(db_table* t, int16_t operation, int32_t block);
// Records the pending kErrIndexBlock again under another operation number,
// keeping its name and detail (a public operation restating the fault that
// an inner step found).
void restate_index_fault(int16_t operation);

// Node block fields.
inline int16_t block_count(const uint8_t* b) { return static_cast<int16_t>(b[0] | (b[1] << 8)); }
inline void set_block_count(uint8_t* b, int16_t n) { put16(b, n); }
inline int32_t block_child(const uint8_t* b, int i) { return get32(b + 2 + 4 * i); }
inline void set_block_child(uint8_t* b, int i, int32_t v) { put32(b + 2 + 4 * i, v); }
inline int16_t min_entries(const db_table* t) { return static_cast<int16_t>(t->max_entries / 2); }
// Blocks 0 and 1 (the header words and block 1) are never tree nodes.
constexpr int32_t kFirstNode = 2;

// ---------------------------------------------------------------------------
// Index locks (dxlock, dlock)
// ---------------------------------------------------------------------------
// Locks or releases a region of the index file (the values are the
// historical mode codes).  Always granted at once (see dlock.cc): there is
// nothing to wait for or retry.
enum class RegionLock : int { kRelease = 0, kLock = 1 };
void region_lock(db_table* t, RegionLock mode, int64_t offset, int32_t length);
void index_lock_block(db_table* t, int32_t n);
void index_unlock_block(db_table* t, int32_t n);
void index_lock_root(db_table* t);
void index_unlock_root(db_table* t);
void defer_unlock(int32_t value);
void release_deferred(db_table* t);

// ---------------------------------------------------------------------------
// Index search (dxloc) and record location (dloc)
// ---------------------------------------------------------------------------
//
// The outcome of an engine step below the public operations: of a search or
// look-up (index_descend, index_step, dloc, first_probe, next_probe, and the
// index walks that finish with finish_index_walk), and of a step of a B-tree
// insertion (dix.cc) or deletion (dixdel.cc).  The public operations turn
// it into their own result (a record number, or -1 with the error
// recorded).
enum class Outcome {
  // A search or look-up: a record was found (Found::recno).
  kFound,
  // A search or look-up: nothing there.  A deletion: the entry is missing.
  kMissing,
  // A damaged or unreadable index block stopped the step: a block that
  // could not be read in full, a node whose count lies outside 1..M, a
  // child number below 2, a root word below 0 (or 1), a descent deeper than
  // kMaxDepth, or entries of a leaf out of order.  kErrIndexBlock is then
  // recorded (a search: operation kOpLoc, detail the block number) and the
  // index position is left as it was.  Callers tell "nothing found" from
  // "damaged" by it and report kErrIndexBlock rather than their not-found
  // code.
  kIndexFault,
  // dloc only: a B-tree look-up could not read the record an index entry
  // names; the read's own error (1017, 1018) stays pending.  That is not
  // "no such key": a caller that acts on "not found" (the purge deletes an
  // item's note text when no other recipient record is found) must not
  // take an unreadable record for a missing one.
  kRecordFault,
  // A step of a B-tree change: done; no room (the block is full: its
  // parent must take the entry that moves up); a duplicate entry; the
  // block fell below half (its parent must refill it).  A change step also
  // ends with kMissing or kIndexFault (the error recorded).
  kDone,
  kNoRoom,
  kDuplicate,
  kUnder,
};
// What a search or look-up found.  recno is the record found when the
// outcome is kFound (1 or more); with kMissing it is -1, or the number below
// 1 that a damaged index entry (or a probe past the records) gave, which
// callers take for "nothing" as well; with a fault it is -1.
struct Found {
  int32_t recno;
  Outcome outcome;

  // A record number that a search arrived at, or that a probe gives: kFound
  // for 1 or more, kMissing below.  Number -2 is answered as kIndexFault
  // (with nothing recorded for it): this engine has always taken an entry
  // or probe naming record -2 for a damaged index, and keeps doing so.
  static Found record(int32_t r) {
    if (r >= 1) return {r, Outcome::kFound};
    if (r == -2) return index_fault();
    return {r, Outcome::kMissing};
  }
  static Found missing() { return {-1, Outcome::kMissing}; }
  static Found index_fault() { return {-1, Outcome::kIndexFault}; }
  static Found record_fault() { return {-1, Outcome::kRecordFault}; }
  bool found() const { return outcome == Outcome::kFound; }
  bool index_damaged() const { return outcome == Outcome::kIndexFault; }
};
// Whether the current index is a B-tree that can be searched: a part list
// is selected (dseti did not refuse) and it is a secondary index, or index
// 0 of a keyed file.
inline bool btree_selected(const db_table* t) {
  return t->cur_parts != nullptr && t->cur_index >= 0 && t->cur_index <= t->nkeys &&
         (t->cur_index > 0 || t->org == kOrgIndexed);
}
// Where a descent lands (the values are the historical mode codes).
enum class Descend : int {
  kAtOrAfter = 1,  // the first entry at or after the search entry
  kBefore = 3,     // the last entry before it
};
// The descent to the entry that mode names: kFound with the index position
// on it, kMissing (the index is empty, or no entry lies on that side), or
// kIndexFault.
Found index_descend(db_table* t, const uint8_t* search_entry, Descend mode);
// index_descend for the search entry of record recno with the key of index
// `index` built from rec_buf (dfindi, dfindbi, dsetpos).  A key too long
// for an entry of a block is kIndexFault, with kErrIndexBlock recorded
// under op (detail 0).
Found descend_to_key(db_table* t, int16_t index, int32_t recno, Descend mode, int16_t op);
void index_last_leaf(db_table* t);
// As index_last_leaf: true, or false when a damaged or unreadable block
// stopped it (kErrIndexBlock recorded, the position left as it was).
bool index_last_leaf_ok(db_table* t);
// The direction of index_step (the values are the historical codes).
enum class Step : int { kNext = 2, kPrior = 3 };
// The step from the index position to the next or prior entry: kFound with
// the position on it, kMissing at the end of the index (or without a
// position), or kIndexFault.
Found index_step(db_table* t, Step direction);
// Reads record r, which the entry at the index position names, into buf
// (dread) and checks that the entry holds the record's own key.  A walk
// goes on from the key of the record it stands on, so an entry that lies
// about its record's key would send it back above itself; and a record
// read while another program changes it can disagree with the entry read
// just before.  Such a mismatch is kErrIndexBlock (recorded under op,
// detail the block); the result is r, or -1 with cur_recno -1.
int32_t read_found_record(void* buf, int32_t r, int16_t op, db_table* t);
// The look-up of the record whose key equals the key of index `index` in
// rec_buf (direction 1: the first, 2: the next from the last probe): kFound
// with the record (left in rec_buf), kMissing, kIndexFault when a B-tree
// look-up met a damaged index, kRecordFault when it could not read the
// record an index entry names.
Found dloc(db_table* t, int16_t index, int direction);
// The search of dfindi and dfindbi: the search entry (recno, key fields of
// buf in the current index) through index_descend in the given mode; the
// record found is read into buf.  Failures are recorded under op: 1009 when
// nothing is found, 1042 for a damaged index, 1026 without a selected index.
int32_t find_in_index(void* buf, int32_t recno, Descend mode, int16_t op, db_table* t);
// The checks and the outcome shared by the index walks (dfindi, dfindni,
// dfindpi, dfindli, dfindbi).  index_walk_selected: whether a B-tree is
// selected; if not, 1026 is recorded under op and the table has no
// current record.  finish_index_walk: f as index_descend or index_step
// returned it; a record found is read into buf (read_found_record),
// kIndexFault restates the pending 1042 under op, anything else records
// `missing` (1009, or 1011 for an empty index) under op; failures leave
// the table without a current record and return -1.
bool index_walk_selected(db_table* t, int16_t op);
int32_t finish_index_walk(void* buf, Found f, int16_t op, int16_t missing, db_table* t);
uint32_t hash_key(int16_t method, const uint8_t* key, int n);
// The first and the next record that the look-up of key in index `index`
// looks at (a slot of a hashed file, a record of a sequential one, the
// entry of a B-tree search), also set as t->cur_recno: kFound, kMissing
// when there is none, or kIndexFault (a damaged B-tree index; cur_recno -1).
Found first_probe(db_table* t, const uint8_t* key, int16_t index);
Found next_probe(db_table* t, const uint8_t* key, int16_t index);

// ---------------------------------------------------------------------------
// Index maintenance (dix)
// ---------------------------------------------------------------------------
int add_keys(db_table* t);
int add_key(db_table* t, const uint8_t* entry, int16_t index);
int32_t alloc_block(db_table* t);
void free_block(db_table* t, int32_t n);
int remove_keys(db_table* t);
int remove_key(db_table* t, const uint8_t* entry, int16_t index);
// Moves the entries of the current record from its stored keys to those
// with the fields of buf (the record read again; the images are left in
// stored_image and updated_image, dixpriv.h).
int update_keys(db_table* t, const void* buf);

// ---------------------------------------------------------------------------
// Transaction log (dlon; its state is engine_state::log, state.h)
// ---------------------------------------------------------------------------
// Appends n bytes to the log: 1, or 0 with code 1040 recorded.
int log_write(const void* buf, size_t n);

// ---------------------------------------------------------------------------
// Change files (djournal)
// ---------------------------------------------------------------------------
// The change file of a table opened for writing, while change files are
// switched on: opened (made when missing, with the owner, group and mode
// of the data file) by dopen, closed by dclose.  False when it exists but
// cannot be opened for writing, or cannot be made: crash protection is
// never left out silently, so the open fails (kErrOpen naming the change
// file, its system error as detail; db_unusable_change_file tells it).
bool change_file_attach(db_table* t);
void change_file_detach(db_table* t);
// A change of table t: an interrupted change found in its change file is
// finished first (false with kErrChangeFile recorded when it cannot be);
// the writes of the change are then held until change_end, which records
// them in the change file and issues them in order (false with the error
// recorded when a write failed).  Both do nothing for a table without a
// change file.
bool change_begin(db_table* t);
bool change_end(db_table* t);
template <class F>
int32_t run_change(db_table* t, F change) {
  if (!change_begin(t)) return -1;
  int32_t r = change();
  return change_end(t) ? r : -1;
}
// Hooks of the engine's transfers while a change is held: a write to the
// table's files is held (true: it is taken), a read sees the held bytes
// (the count read as it would be after the held writes), a size counts
// them, and the data file's new length is made visible after the held
// write that made it.
bool change_holds_write(int fd, const void* buf, size_t n, int64_t off);
long change_read(int fd, void* buf, size_t n, int64_t off, long got);
int64_t change_size(int fd, int64_t size);
int change_dup_close(int fd);
// The hold of t ends (dhold(t, false)): what it changed and has not yet
// committed is committed now (its result is in the error state only).
void change_hold_ends(db_table* t);
// Drops what every hold holds, unwritten (part of engine_reset).
void change_files_drop_holds();

// Saving and putting back the engine's error state, so that what a step
// does after a failure (taking back a half-done change, closing a table)
// does not replace the failure the caller is to be told of.  restore_error
// of a state with nothing pending clears what the steps recorded since.
db_error save_error();
void restore_error(const db_error& e);
