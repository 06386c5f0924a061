// Shared between the index maintenance modules (dix, dixdel) and the record
// changes (dinsert, dupdate, ddelete).  Not for use elsewhere.
//
// Staged index changes.  One B-tree insertion or deletion reads and writes
// several blocks and header words.  Everything it writes is first staged in
// memory, in the order the algorithm writes it; reads see the staged
// contents.  Only when the whole change has been worked out without meeting
// a damaged or unreadable block are the staged writes issued, in that same
// order and each in one piece, so the file receives exactly the writes the
// algorithm makes.  A change that meets damage is dropped and leaves the
// file as it was.  When one of the writes fails, the blocks and words
// already written are put back to what they held before (as far as the
// file lets us), and kErrIndexBlock is recorded.
//
// Block and root-word locks are taken and released where the algorithms
// take and release them, which may be before the staged writes are issued;
// this relies on the engine's region locks being granted at once (the table
// update lock of the shared lock file keeps writers apart).
#pragma once

#include <cstdint>

#include "engine/internal.h"

// Starts staging a change of t's index file; faults are recorded under
// operation op.  Asks nothing of the file (true).
bool stage_begin(db_table* t, int16_t op);
// Issues the staged writes in order: true, or false with kErrIndexBlock
// recorded (detail: the block whose write failed, 0 for a header word).
bool stage_commit();
// Drops the staged writes.
void stage_discard();
// Faults from now on are recorded under op.
void stage_set_op(int16_t op);
// Whether a change is being staged.
bool stage_active();

// Records kErrIndexBlock for block n under the staged operation.
void stage_fault(int32_t n);
// Reads block n as staged (any content): false with the fault recorded when
// it lies outside the file or cannot be read in full.
bool stage_read_block(int32_t n, uint8_t* buf);
// Reads block n as a tree node: its count must be 1..M (0..M when
// allow_empty), and its children 0..count either all 0 (a leaf) or all
// block numbers of the file past the two header blocks.
bool stage_read_node(int32_t n, uint8_t* buf, bool allow_empty);
// Stages block n.
bool stage_write_block(int32_t n, const uint8_t* buf);
// One level of a change's descent: block b, reached at depth `depth` (the
// root is depth 1), read as a tree node into buf; a descent deeper than
// kMaxDepth is a fault of block b.
bool stage_read_level(int32_t b, int depth, uint8_t* buf);
// The step of a change's descent into child c: c is locked and read as a
// tree node (into scratch_block); when its count lies in lo..hi (it cannot
// split or underflow), the locks deferred above it are released, and c's
// release is deferred.  False, with c unlocked and the fault recorded, when
// it cannot be read.
bool stage_lock_child(db_table* t, int32_t c, int lo, int hi);
// The header word of the current index (t->cur_index; 127 is the free-block
// list's head).
bool stage_read_word(int32_t* value);
bool stage_write_word(int32_t value);
// The start of a descent: locks the root and reads the current index's
// root word.  False, with the root unlocked again and the fault recorded,
// when the word cannot be read.
bool stage_lock_root(db_table* t, int32_t* root);
// Whether block n lies inside the file (asking the file's size only for a
// block beyond those known to exist); false with the fault recorded when
// the size cannot be had.
bool stage_block_in_file(int32_t n);
// Where a block appended now starts: the file's size now, or the end of
// the blocks this change appended when that lies further (the size is
// asked again when the change already knew it); false with the fault
// recorded when the size cannot be had.
bool stage_append_offset(int64_t* size);

// Saving and putting back the selected index (cur_index, cur_parts,
// entry_len, max_entries), which index maintenance leaves as it found it.
struct index_selection {
  int16_t cur_index;
  int16_t entry_len;
  int16_t max_entries;
  key_part* cur_parts;
};
index_selection save_selection(const db_table* t);
void restore_selection(db_table* t, const index_selection& s);


// First index that is a B-tree of the index file: 0 for organisation 5,
// else 1.
inline int16_t first_btree_index(const db_table* t) { return t->org == kOrgIndexed ? 0 : 1; }

// Selects index i and builds the entry of the record in rec_buf (number
// cur_recno) into entry (kSearchEntrySize bytes): true, or false with the
// error recorded under op when the index cannot hold entries (its key
// leaves no room for two entries per block).
bool record_entry(db_table* t, int16_t i, uint8_t* entry, int16_t op);

// The steps of a B-tree insertion (dix.cc) and deletion (dixdel.cc) end
// with an Outcome (internal.h): kDone, kNoRoom, kDuplicate, kUnder,
// kMissing or kIndexFault.

// A B-tree insertion or deletion of entry in index `index` inside a staged
// change, under operation op (add_key_staged, remove_key_staged): index
// `index` is selected; an index whose key leaves no room for two entries
// per block, and the outcome `refused` of the tree step (kDuplicate for an
// insertion, kMissing for a deletion), are kErrKeyChangeFailed (name: the
// table path, detail: the index).  1 when the step was done, else 0 (a
// damaged block has recorded kErrIndexBlock).
using tree_step = Outcome (*)(db_table* t, const uint8_t* entry);
int staged_tree_step(db_table* t, const uint8_t* entry, int16_t index, int16_t op, tree_step step,
                     Outcome refused);

// add_key and remove_key inside a staged change (the caller commits).
int add_key_staged(db_table* t, const uint8_t* entry, int16_t index);
int remove_key_staged(db_table* t, const uint8_t* entry, int16_t index);

// A key change of one index inside a staged change, and the two ways to run
// it: on one index (change_key: staged and committed unless a change is
// already being staged) or on the record's entry of every index as one
// change (change_keys: all or nothing).
using staged_key_change = int (*)(db_table* t, const uint8_t* entry, int16_t index);
int change_key(db_table* t, const uint8_t* entry, int16_t index, int16_t op, staged_key_change fn);
int change_keys(db_table* t, int16_t op, staged_key_change fn);

// Moves the entries of the record cur_recno from the keys of the record
// image `from` to those of the image `to` (rec_len bytes each) in every
// index whose key differs, as one staged change: on failure nothing is
// written.  rec_buf is used as work area and left holding `to`.  Leaves
// the selected index as it was.
int move_entries(db_table* t, const uint8_t* from, const uint8_t* to);

// Largest stored record (rec_len is 16-bit).
constexpr int kMaxRecordLen = 32767;

// The two record images of the record changes, kMaxRecordLen bytes each,
// used by one change at a time:
// - ddelete keeps the record it deletes, as stored, in stored_image, to put
//   its entries back when the deletion stops;
// - dupdate keeps the record as stored in stored_image and as updated in
//   updated_image; update_keys fills both again from its own read of the
//   record (the same bytes: nothing writes the data file in between, and
//   the access layer holds the table's update lock around every change)
//   and moves the entries from the one to the other; dupdate moves them
//   back from the same two when the record cannot be written.
// dinsert, dupdate and ddelete are public operations that no engine module
// calls (the repair's rebuild uses add_keys, which touches neither image),
// and neither the change file's finishing at the start of a change nor
// anything ddelete and dupdate call uses them, so no two changes ever use
// them at once.
extern uint8_t stored_image[kMaxRecordLen];
extern uint8_t updated_image[kMaxRecordLen];
