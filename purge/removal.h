// Removal of one mail item: its MAILTOCO recipient record and, when no other
// recipient record of the item is left, its note text in MAILNOTE and its
// enclosures (MAILENCL records and the files they name).  Also the open and
// close wrappers of the three tables and the mail_area that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "purge/cmdline.h"

// The MAILTOCO application buffer (laid out by MAILTOCO.TAL).
constexpr uint16_t kMailtocoSize = 336;
constexpr size_t kToItemDate = 0;       // signed 32-bit day number, 0 none
constexpr size_t kToItemTime = 4;       // signed 32-bit seconds + 1, 0 none
constexpr size_t kToSubject = 18;       // text, NUL-terminated within 114 bytes
constexpr size_t kToSubjectSize = 114;
constexpr size_t kToDomain = 132;       // texts of 10 bytes: 9 characters
constexpr size_t kToWorkgroup = 142;    // and a NUL
constexpr size_t kToUserid = 152;
constexpr size_t kToAddressSize = 10;
constexpr size_t kToPrivate = 169;      // "X" marks a private item
constexpr size_t kToItemId = 185;       // 8 characters
constexpr size_t kItemIdLength = 8;

// The MAILENCL application buffer (laid out by MAILENCL.TAL).
constexpr uint16_t kMailenclSize = 128;
constexpr size_t kEnclFile = 70;        // file name, NUL-terminated within 13
constexpr size_t kEnclFileSize = 13;
constexpr size_t kEnclItemId = 83;      // item_id and a NUL (9 bytes)
constexpr size_t kEnclItemIdSize = 9;

// The purge's tables of one mail area, in the directory path (a DOS text
// ending in its separator, or empty for the current directory: the
// request's area_path for a purge run).  MAILTOCO
// is open for the whole purge run; MAILENCL and MAILNOTE only within a
// removal that reaches them.  A handle (and its record buffer) is null
// while its table is closed.  MAILNOTE's buffer is its handle's record.
// What the removals of a run took with them, for the summary of the run.
struct removal_tally {
  uint32_t note_texts = 0;         // items whose note text went (one block or more)
  uint32_t note_blocks = 0;        // MAILNOTE text blocks deleted
  uint32_t enclosure_records = 0;  // MAILENCL records deleted
  uint32_t enclosure_files = 0;    // enclosure files deleted
  uint64_t enclosure_bytes = 0;    // their sizes (only while mail_area::measure_enclosures)
};

// The side tables during a batch of removals (begin_side_batch): which of
// them the batch keeps open and holds, which it no longer tries to open,
// and what waits for their commit.
struct side_batch {
  bool active = false;
  bool note_kept = false;    // the batch holds a count of MAILNOTE's open
  bool note_failed = false;  // MAILNOTE's open failed within the batch
  bool note_held = false;    // the batch holds MAILNOTE's update lock
  bool encl_kept = false;    // MAILENCL stays open until the batch ends
  bool encl_failed = false;
  bool encl_held = false;    // the batch holds MAILENCL's update lock
  bool needed = false;       // a removal of the batch reached the side tables
  // Why an open within the batch failed, in words, said for each item whose
  // remains then stay.
  std::string note_cause;
  std::string encl_cause;
  // Items whose note text (enclosure records) went within the batch: kept
  // noted when MAILNOTE's (MAILENCL's) commit fails.
  std::vector<std::string> note_items;
  std::vector<std::string> encl_items;
  // Enclosure files whose records went within the batch, with their
  // items: deleted once MAILENCL's commit has made the records' deletion
  // durable, so that no record outlives its file.
  std::vector<std::pair<std::string, std::string>> files;
};
// MAILNOTE's one open, shared with a reference count by nested users.
struct mailnote_share;
class purge_archive;  // purge/archive.h

struct mail_area {
  const char* path = "";
  table_handle* mailtoco = nullptr;
  uint8_t* mailtoco_record = nullptr;
  table_handle* mailencl = nullptr;
  uint8_t* mailencl_record = nullptr;
  table_handle* mailnote = nullptr;
  mailnote_share* note_share = nullptr;  // open_mailnote / close_mailnote
  side_batch batch;
  removal_tally counts;  // what the removals took with them
  // Whether each enclosure file's size is asked before it is deleted (an
  // open, a size query and a close more per file: only for the summary).
  bool measure_enclosures = false;
  // --archive: the archive that every enclosure file is copied into
  // before it is deleted, and that is made durable before an item's
  // remains go; once it has failed nothing more is deleted.  Null without.
  purge_archive* archive = nullptr;
  // Why the note text or enclosures of an item could not be removed, or a
  // removal could not be noted (the first cause of the run), and whether
  // any was.
  std::string remains_cause;
  bool remains_failed = false;
  std::string current_item;  // the item whose removal is in hand
  std::string delete_cause;  // why the last recipient record was not deleted
  std::string remains_item;  // the item of remains_cause ("" none)
};

// Records the first cause of a failed removal in a.
void note_remains_failure(mail_area* a, const std::string& cause);
// Words for the engine's last error on table (the error state as the
// failed command or commit left it): "no space left on the device
// writing MAILNOTE", "engine error 1018 writing MAILENCL".
std::string engine_failure_words(const char* table);

// The open wrappers refuse a table whose field list does not put the fields
// this program uses where it reads them (a missing or unreadable NAME.TAL,
// unknown names, another order, a buffer larger than the program's): the
// table is closed again and the result is kFieldListUnfit.
constexpr int kFieldListUnfit = -3;

// open_table / close_table of MAILTOCO and MAILENCL of the area a:
// 0 opened, -1 no memory, -2 the open command failed, kFieldListUnfit; the
// close returns the dispatcher's status.
int open_mailtoco(mail_area* a);
int16_t close_mailtoco(mail_area* a);
int open_mailencl(mail_area* a);
int16_t close_mailencl(mail_area* a);
// MAILNOTE has a reference count: 0 opened (or already open, count raised);
// -1 no memory; -2 the open command failed; kFieldListUnfit.  The close
// lowers the count and closes at 0: 0, or -1 when MAILNOTE is not open.
int open_mailnote(mail_area* a);
int close_mailnote(mail_area* a);

// A batch of removals within one hold of MAILTOCO's update lock.  Between
// begin_side_batch and end_side_batch, MAILNOTE and MAILENCL stay open
// (claimed) once a removal has opened them, their update locks are taken
// when first needed and kept, and their record locks are kept: the
// batch's changes of each side table are then committed as one when the
// batch ends.  A side table whose open failed is not tried again: a table
// that another program holds open exclusively costs one refused claim per
// batch, and the later items of the batch keep their note text or
// enclosures (they stay noted).  end_side_batch commits MAILNOTE, then
// MAILENCL, deletes the enclosure files whose records' deletion is then
// durable, and closes what the batch kept open; MAILENCL's record locks
// are given back by the caller (release_record_locks) once the hold is
// over.  It must come after MAILTOCO's commit: a recipient record goes
// before its item's note text, and that before its enclosures.  Without
// a batch every removal opens, holds and closes them itself.
void begin_side_batch(mail_area* a);
void end_side_batch(mail_area* a);
// Within a batch, before its hold of MAILTOCO's update lock is taken:
// opens MAILNOTE and MAILENCL for the batch, as its first removal that
// reaches them would (a failed open is not tried again within the batch).
void open_side_tables(mail_area* a);
// Within a batch, after MAILTOCO's changes so far are committed: commits
// MAILNOTE's and MAILENCL's as end_side_batch does, gives back every
// record lock and deletes the files, keeping the tables open and held.
void commit_within_batch(mail_area* a);

// Whether an enclosure file name taken from a MAILENCL record may be used as
// a file of the mail area: not empty, NUL-terminated within its 13 bytes,
// not "." or "..", without "\", "/" or ":" (a record must not make the
// purge delete a file outside the mail-area directory).
bool plain_file_name(const uint8_t* name, size_t size);
// Deletes the enclosure file name (a plain file name) of the mail area:
// true when it is gone (deleted, or missing already), false when it could
// not be deleted (the cause is noted in a).
bool delete_area_file(mail_area* a, const std::string& name);

// The enclosures of item id (8 characters at most), removed as the purge
// removes them when the item's last recipient record goes: each MAILENCL
// record of the item is locked (with retries), the file it names deleted
// when its name is a plain file name of the mail area (a->path),
// then the record.  h is an open MAILENCL handle whose field list fits
// (mailencl_layout_fits), on index 0; its buffer is overwritten.  The note
// text goes with delete_text (access.h) on a MAILNOTE handle that fits.
// False when an enclosure record could not be deleted (another program
// holds it, or the delete failed).  Within a batch the files are deleted
// when the batch ends; else each before its record, as always.
bool remove_item_enclosures(mail_area* a, const char* id, table_handle* h);
// Whether the field list of an open MAILENCL (MAILNOTE) handle lays out
// its buffer as the removal reads it (the check the open wrappers make).
bool mailencl_layout_fits(const table_handle* h);
bool mailnote_layout_fits(const table_handle* h);


// The fields that tell one item for one recipient from another: the
// primary key (ITEM_ID) and the index-1 key (address, date and time), as
// {offset, length} in the MAILTOCO application buffer.
inline constexpr size_t kItemIdentity[][2] = {{kToItemId, kItemIdLength},     {kToUserid, kToAddressSize},
                                              {kToWorkgroup, kToAddressSize}, {kToDomain, kToAddressSize},
                                              {kToItemDate, 4},               {kToItemTime, 4}};

// What MAILTOCO record r holds now, read again into a buffer of its own
// (the handle's record buffer keeps what it held; its record number is
// left at r): kSameItem when it is active with the item of `was`,
// kOtherItem when it is not active (1016), no longer in the file (1017) or
// holds another item (its place taken by a new record), or the status of
// a read that failed for another reason.
constexpr int16_t kSameItem = 0;
constexpr int16_t kOtherItem = 1;
int16_t item_in_record(table_handle* h, int32_t r, const uint8_t* was);

// Removes the MAILTOCO record the handle stands on (buffer and recno hold
// it, this program holds its record lock, index_no is the walk's index).
// When no other MAILTOCO record of the item remains, the item's note text
// and its enclosures go too.  MAILTOCO is then left on the walk's index,
// positioned on the entry just before the removed one.
//
// *deleted tells whether the record is gone: it is known from the record
// itself (read again after the delete), not from the delete's status.
// Returns the status of the final positioning: 0 when MAILTOCO stands on
// the entry before, 1009 when nothing lies before it (recno -1), or another
// engine status when the positioning failed.
//
// hooks, when given, is told just before the item's note text and
// enclosures are deleted (MAILTOCO's part of the removal is done: the purge
// may end its hold of MAILTOCO's update lock there, and the remains are
// deleted only when it answers true; else the item stays noted) and just
// after, before the walk's next step.
struct removal_hooks {
  virtual bool before_remains() = 0;
  virtual void after_remains() = 0;

 protected:
  ~removal_hooks() = default;
};
int16_t remove_mail_item(mail_area* a, bool* deleted, removal_hooks* hooks = nullptr);

// The note text and enclosures of item id (8 characters and a NUL), as the
// removal of its last recipient record takes them: for finishing a removal
// that an earlier run left half done.  False when some of them could not
// be removed (the cause is in a->remains_cause).
bool remove_item_remains(mail_area* a, const char* id);
