// The ISAM database engine: its public operations and types.
//
// A table is a data dictionary file (PATH.d), a data file of fixed-length
// records (PATH) and, when it has indexes, a B-tree index file of 512-byte
// blocks (PATH.i).  One `db_table` descriptor per open table ties them
// together.
//
// Conventions.  Every public operation returns -1 (or a null descriptor)
// when it fails, after recording the reason in the engine's single error
// state; the caller fetches the reason once with derror().  The engine never
// prints and never ends the program.  Records and index blocks are written
// through at once; nothing read is kept across operations, since other
// programs read and write the same files at any moment, except while the
// caller holds the table's update lock and says so (dhold): then reads are
// kept, and with group commit (db_group_commit) the hold's changes wait
// for its commit (dcommit).
//
// Paths are DOS path texts; the host layer maps them when a file is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Error codes recorded in the error state (the value derror() returns).
// ---------------------------------------------------------------------------
enum : int16_t {
  kErrNoMemoryTable = 1001,    // no memory for a new db_table
  kErrOpen = 1002,             // a file cannot be opened (detail: system error)
  kErrNoDictionary = 1003,     // dblist on a table without dictionary
  kErrCreate = 1004,           // a file cannot be created
  kErrMode = 1005,             // open mode not r, w, a or u
  kErrDictionary = 1006,       // bad dictionary (version, header, key field)
  kErrNoMemoryKeys = 1007,     // no memory for the key part lists
  kErrNotOpen = 1008,          // not an open table, or its file object is gone
  kErrNotFound = 1009,         // a find found no record
  kErrNoRead = 1010,           // reading needs mode r or u
  kErrIndexEmpty = 1011,       // dfindli on an empty index
  kErrHashFull = 1012,         // hashed file full within its probe limit
  kErrNoWrite = 1013,          // writing needs mode w, u or a
  kErrNoCurrent = 1014,        // ddelete/dupdate without a current record
  kErrKeyChange = 1015,        // dupdate would change key 0
  kErrNotActive = 1016,        // the record is not active
  kErrRecordNumber = 1017,     // a record number that has no place
  kErrShortTransfer = 1018,    // a record transfer moved fewer bytes
  kErrNoMemoryBlist = 1019,    // no memory for the buffer list
  kErrIndexCreate = 1021,      // writing the empty blocks of a new index failed
  kErrFieldName = 1023,        // dblist: unknown field name
  kErrNoMemory = 1024,         // no memory for a buffer or file object
  kErrIndexZero = 1025,        // dseti 0 on a table not of organisation 5
  kErrIndexRange = 1026,       // index number outside 0..nkeys
  kErrNoIndexFile = 1027,      // the operation needs an index file
  kErrKeyChangeFailed = 1028,  // adding or removing a key failed
  kErrNoPosition = 1033,       // dfindni/dfindpi without a current position
  kErrDictMode = 1034,         // dt_open mode other than "r"
  kErrDictMemory = 1035,       // no memory for the dictionary, or path too long
  kErrDictRead = 1036,         // a dictionary record read incompletely
  kErrLogOpen = 1039,          // tlopen while another log is open
  kErrLogWrite = 1040,         // a log write or making it durable failed
  kErrLogEnd = 1041,           // the log's end cannot be found
  // An index block could not be read or written in full, or holds values
  // that no consistent index has (a count outside its range where a tree
  // node is expected, a child number below 2 or past the end of the file, a
  // descent deeper than kMaxDepth levels).  The operation stops without
  // changing the files further.  Detail: the block number.
  kErrIndexBlock = 1042,
  // The table's change file holds an interrupted change that cannot be
  // finished: its places or the blocks it read were changed since by
  // another program (or could not be read or written).  The table is
  // left alone and no change is made to it.  Name: the table path.
  kErrChangeFile = 1043,
  // The changes of a hold (or of one change) could not be written: to the
  // change file, to the table's files, or made durable.  What the hold
  // changed is dropped; the change file keeps it when its record was
  // written, and the table's next change finishes it.  Name: the table
  // path.  Detail: the system's error number (28: no space left on the
  // device, 5: an input/output error), 0 when the record would be longer
  // than a change file takes.
  kErrCommit = 1044,
};

// Operation numbers recorded with an error.
enum : int16_t {
  kOpCheck = 0,
  kOpBlist = 1,
  kOpDelete = 3,
  kOpReadRecord = 4,
  kOpFindi = 6,
  kOpFindk = 7,
  kOpFindni = 9,
  kOpInsert = 13,
  kOpLoc = 14,
  kOpOpen = 15,
  kOpRead = 16,
  kOpSetiRange = 20,
  kOpSetiZero = 21,
  kOpWriteRecord = 22,
  kOpUpdate = 23,
  kOpRemoveKey = 28,
  kOpAddKey = 29,
  kOpFindpi = 34,
  kOpFindli = 35,
  kOpSetpos = 38,
  kOpDictOpen = 39,
};

// Record status bytes (byte 0 of every stored record).
constexpr uint8_t kRecActive = 0x61;   // 'a'
constexpr uint8_t kRecDeleted = 0x64;  // 'd'

// File organisations.
constexpr int16_t kOrgSequential = 1;
constexpr int16_t kOrgHashed = 3;
constexpr int16_t kOrgIndexed = 5;

// Index file geometry.
constexpr int kBlockSize = 512;
constexpr int kMaxIndexes = 127;         // header words 0..126 are roots
constexpr int kFreeHeadWord = 127;       // header word 127: free-block list
constexpr int kSearchEntrySize = 260;    // record number + up to 256 key bytes
constexpr int kMaxKeyParts = 8;
constexpr int kMaxDepth = 32;            // deeper than this is a cycle

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

// The engine's single error state.
struct db_error {
  bool pending;
  int16_t code;
  int16_t operation;
  char name[41];  // first 40 characters, NUL-terminated; all zero for none
  int32_t detail;
};

// One component of a key: five 16-bit words copied from the field.
struct key_part {
  int16_t length;    // bytes of the whole part
  int16_t offset;    // field offset counted from rec_base
  int16_t type;      // field type code 1..9
  int16_t count;     // element count (1 for a plain value)
  int16_t elem_len;  // element length
};
constexpr int kPartSlots = 9;  // up to eight parts and an end mark

// A field of the data dictionary, in memory.
struct dict_field {
  char name[16];  // at most 15 significant characters, NUL-terminated
  int16_t type;
  int16_t length;
  int16_t offset;
  int16_t flag0;     // bit 0 of field record byte 28; carried, not used
  int16_t count;
  int16_t elem_len;
  int16_t flag1;     // bit 1 of byte 28; carried, not used
  int16_t word30;    // the word at field record bytes 30..31; carried, not used
  int16_t word16;    // the word at field record bytes 16..17; carried, not used
  int16_t flag2;     // bit 2 of byte 28; carried, not used
};

// A key of the data dictionary: eight 1-based field numbers, 0-filled.
struct dict_key {
  int16_t fields[kMaxKeyParts];
};

// The loaded data dictionary (dt_open; released by dtclose).
struct data_dict {
  uint8_t header[100];  // the header record's bytes as read, zero-filled
  int16_t nfields;      // from header bytes 16..17
  int16_t nkeys;        // from header bytes 14..15
  dict_field* fields;   // nfields entries, null when none
  dict_key* keys;       // nkeys + 1 entries, null when none
  // The storage fields and keys point into, owned by the dictionary.
  std::vector<dict_field> field_store;
  std::vector<dict_key> key_store;
};

// One shared open file, one per distinct file, with a use count.
struct file_object {
  int handle;
  char* name;         // the host path as opened (for messages), in name_store
  uint64_t dev, ino;  // identity: two paths name one object exactly when
                      // they name the same file
  int16_t mode;       // kOpenReadOnly (0) or kOpenReadWrite (2)
  int16_t use_count;
  // The list of file objects (engine state) owns them, each the next.
  std::unique_ptr<file_object> next;
  // The file is at least this long: its size when attached, raised by what
  // was seen of it since (files only grow while attached).  Lets a check
  // that a block number lies inside the file pass without asking.
  int64_t known_size;
  std::string name_store;
};

// One field of the application buffer.
struct blist_entry {
  int16_t length;      // 0 ends the list
  int16_t rec_offset;  // offset in the stored record (dictionary offset + rec_base)
  int16_t app_offset;  // offset in the application buffer
  int16_t type;
};

// Access granted at open (db_table::mode_flags).
constexpr uint8_t kModeRead = 1;
constexpr uint8_t kModeWrite = 2;
constexpr uint8_t kModeUpdate = 4;
constexpr uint8_t kModeAppend = 8;

// One descriptor per open table.
struct db_table {
  char* path;              // copy of the path given to dopen
  int data_fd;             // handle of data_file, taken again by check_table
  int16_t rec_len;         // stored record length, engine bytes included
  int16_t rec_base;        // engine bytes at the front; byte 0 is the status
  int32_t dict_long;       // record count: the dictionary header's long word
                           // (bytes 0..3), the slot count of a hashed table;
                           // otherwise the count dnrec derives from the file
  data_dict* dict;         // the dictionary, held in dict_store
  blist_entry* blist;      // buffer list, null until dblist
  uint8_t* rec_buf;        // one stored record, rec_len bytes
  uint8_t* key_buf;        // as long as the longest index entry
  uint8_t mode_flags;      // kModeRead/Write/Update/Append
  int16_t have_current;
  int32_t cur_recno;       // -1 none; 1 after dopen
  int32_t probe_step;
  int32_t probe_count;
  int32_t probe_limit;
  int16_t file_flags;      // bit 0: reuse_deleted
  int16_t org;
  int16_t hash_method;
  int16_t probe_method;
  int16_t nkeys;           // indexes are 0..nkeys
  key_part** key_parts;    // per index, its list of kPartSlots parts
  int index_fd;
  int16_t cur_index;       // -1 none
  int16_t max_entries;     // M of the selected index
  int16_t entry_len;       // L of the selected index
  int32_t blk_no;          // block copied into blk_buf, 0 none
  uint8_t* blk_buf;        // kBlockSize bytes
  int16_t blk_slot;        // -1: after the last entry of the block
  key_part* cur_parts;     // part list of the selected index
  // Table registry link: the registry owns its descriptors, each the next.
  std::unique_ptr<db_table> next;
  file_object* data_file;
  file_object* index_file;
  uint8_t logged;          // never set in this system
  // Storage of the key part lists (nkeys + 1 lists of kPartSlots parts).
  key_part* part_storage;
  // Identifier of the open table in transaction-log image heads.
  int16_t log_id;
  // This program holds the table's update lock (dhold): what is read of
  // its files may be answered from the hold's read cache.
  bool held;
  // Counts the holds of this descriptor: tells one hold from the next.
  uint32_t hold_serial;

  // The storage the buffer pointers above point into; the descriptor owns
  // it, so that releasing the descriptor (dclose) releases every buffer.
  // Each pointer is null until its storage is made, and is set only where
  // the storage is (re)made: dict, path, blist, key_parts, part_storage,
  // rec_buf, key_buf and blk_buf in that order below.
  std::unique_ptr<data_dict> dict_store;
  std::string path_store;
  std::vector<blist_entry> blist_store;
  std::vector<key_part*> key_parts_store;
  std::vector<key_part> part_store;
  std::vector<uint8_t> rec_store;
  std::vector<uint8_t> key_store;
  std::vector<uint8_t> blk_store;
};

constexpr int16_t kReuseDeleted = 1;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Returns the pending error code and clears it; 0 when none is pending.
int16_t derror();
// Named ways of dropping the pending error where the caller passes it on to
// no one.  Each says why the error may go; a bare derror() whose value is
// thrown away says nothing and is not used.
//
// The pending error is `expected`, an answer the caller asked for (for
// example kErrNotFound from a find that may find nothing): it is cleared
// and true is returned; true also when no error is pending.  Any other
// error stays pending, for the caller's caller to fetch, and false is
// returned.
bool forget_expected_error(int16_t expected);
// The caller has dealt with the pending error: it took the error's words
// from db_error_state() for its own report, or made the failure its own
// result.  Cleared, whatever it is.
void forget_handled_error();
// Clears what an earlier step left pending, so that what is pending after
// the caller's next step is that step's own.
void forget_earlier_error();
// Records an error (the last one recorded wins).
void set_db_error(int16_t operation, int16_t code, const char* name, int32_t detail);
// The error state itself, for callers that want the operation or detail.
const db_error& db_error_state();
// The first failure recorded since db_watch_failures(): an error that is
// not a search's answer (1009 no record found, 1011 an empty index, 1016
// a record not active, 1017 no such record number, 1033 no position).  A
// caller that made several operations tells from it why they failed, when
// later steps recorded other errors since.  True with it in *e; its name
// is the last component of the path recorded (the file, whole).
void db_watch_failures();
bool db_first_failure(db_error* e);

// ---------------------------------------------------------------------------
// Byte routines
// ---------------------------------------------------------------------------
void clrb(void* buf, int32_t n);                       // n zero bytes
void movb(void* dst, const void* src, int32_t n);      // byte by byte, upwards
int16_t align(int16_t offset, int16_t alignment);      // to even when > 1
int dostoerrno(int dos_error);
// The engine's only way of writing a file: n bytes at byte offset off.
// Returns the bytes written, or -1.
long rom_write(int fd, const void* buf, size_t n, int64_t off);

// ---------------------------------------------------------------------------
// Data dictionary (read only)
// ---------------------------------------------------------------------------
data_dict* dt_open(const char* table_path, const char* mode);
int dtclose(data_dict* d);
const uint8_t* dtfindh(data_dict* d);
// Each returns a copy, or nothing when there is no such field or key;
// changing the copy does not change the dictionary.
std::optional<dict_field> dtfindn(data_dict* d, int n);
std::optional<dict_key> dtfindk(data_dict* d, int k);
std::optional<dict_field> dtfind(data_dict* d, const char* name);
int16_t dalign(int16_t offset, int16_t type, int16_t def_align);
data_dict* table_dictionary(db_table* t);

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
db_table* dopen(const char* path, const char* mode);
int dclose(db_table* t);
int32_t dread(void* buf, int32_t n, db_table* t);
int32_t dwrite(const void* buf, int32_t n, db_table* t);
int32_t dnrec(db_table* t);
// names: field names ended by a null pointer.  Returns the application
// buffer size, or -1.
int32_t dblist(const char* const* names, db_table* t);

// Navigation: each returns the record number found (read into buf), or -1.
int dseti(int16_t n, db_table* t);  // the entry length, or -1
int32_t dfindk(void* buf, db_table* t);
int32_t dfindi(void* buf, db_table* t);
int32_t dfindni(void* buf, db_table* t);
int32_t dfindpi(void* buf, db_table* t);
int32_t dfindli(void* buf, db_table* t);
// The entry of the current index immediately before the entry (key of the
// buffer's key fields, recno): equal keys are ordered by record number, so
// this is the entry a backward walk visits next after (key, recno), whether
// that entry still exists or not.  Not found: code 1009 (operation 34).
int32_t dfindbi(void* buf, int32_t recno, db_table* t);
// Whether the last search or step of an index (dfindi, dfindpi, dfindni,
// dfindli, dfindbi, of any table) found its entry next to the entry it
// started from, or next to the search entry, within one read of one leaf
// block.  Then no entry lay between the two at that moment, whatever other
// programs were changing.  Otherwise (a step across blocks, a descent
// from the root, the end of an index, a failure) the blocks were read at
// different moments, and a reader without the update lock may have seen
// parts of another program's change: entries moved between blocks can be
// passed over.
bool dstep_confirmed();
int32_t dsetpos(int32_t n, int16_t index, db_table* t);

// Changes.
int32_t dinsert(const void* buf, db_table* t);
int32_t dupdate(const void* buf, db_table* t);
int32_t ddelete(db_table* t);

// The caller's hold of the table's update lock: dhold(t, true) when this
// program has really locked it (no other program can change the table's
// files until it gives the lock back), dhold(t, false) when the hold ends,
// before the lock is given back.  During the hold the engine keeps what it
// reads and writes of the table's index blocks, index header words and
// data records (the free-record chain head included) and answers repeated
// reads from that copy; when the hold ends all of it is dropped, and
// outside a hold every read goes to the file.  Bounded (256 units, 128 KiB
// per file).  While change files and group commit are on
// (db_use_change_files, db_group_commit) and the table has a change file,
// the changes (dinsert, dupdate, ddelete) of the hold are
// not written at once: they are kept, later reads see them, and they are
// written together when the hold commits (dcommit), or when they pass
// 1 MiB (the hold goes on), as one record of the change file and then each
// changed place once.  Without change files writes go to the file at once,
// as always.  Repeated calls with the same value change nothing; dclose
// ends a hold still in force.  dhold(t, false) commits what the hold has
// not yet committed, but its result is lost: a caller that must know
// whether the changes reached the files calls dcommit first.
void dhold(db_table* t, bool held);
// Writes what the current hold of t changed and has not yet committed
// (group commit): 1 when everything the hold changed is in the files (or
// it changed nothing), -1 with the error recorded (kErrCommit, or
// kErrRecordNumber, kErrNoMemory) when it could not be written.  Either way
// the hold's changes are no longer kept in memory: after a failure the
// files hold what they held before the commit, or (when the change
// record was written) what the table's next change finishes.  The hold
// itself stays in force until dhold(t, false).  Outside a hold: 1.
int dcommit(db_table* t);

// ---------------------------------------------------------------------------
// Transaction log (no table of this system is logged; the format is the
// engine's all the same)
// ---------------------------------------------------------------------------
// Entry types of the log (byte 0 of an entry head).
enum : int16_t {
  kLogBeforeImage = 5,
  kLogAfterImage = 6,
  kLogClose = 8,
  kLogRunStart = 14,
};
// The operation code of a close entry, which carries no record image.
constexpr int16_t kLogCloseOperation = 2;
int dlon(const char* run_name);
int log_off();
int tlopen(const char* path);
int log_close();
int tlimage(db_table* t, int16_t operation, int16_t type);
int log_before_image(db_table* t, int16_t operation);
int log_after_image(db_table* t, int16_t operation);
int log_close_image(db_table* t);
int tllock();
int log_commit();
int tlhead(int16_t type);
int write_run_header();
int tlsize(int32_t n);

// ---------------------------------------------------------------------------
// Verifier: a read-only structural check of one open table.
// ---------------------------------------------------------------------------
struct verify_fault {
  int16_t index;     // index number, -1 for the data file
  int32_t block;     // index block, or 0
  int32_t record;    // record number, or 0
  char what[120];    // what is wrong
};
struct verify_report {
  int32_t records;                   // active records
  int32_t entries[kMaxIndexes];      // entries per index 0..nkeys
  int32_t free_blocks;               // blocks on the free-block list
  int32_t free_records;              // records on the free-record chain
  int32_t fault_count;               // faults found (all of them)
  verify_fault faults[64];           // the first 64 faults
  // Space that no structure reaches, counted but not reported as faults:
  // index blocks from block 2 on that are in no tree and not on the
  // free-block list, and (in a table that reuses deleted records) deleted
  // records that are not on the free-record chain.  A change that stopped
  // half-way leaves them; nothing reads them, but they are never reused.
  int32_t lost_blocks;
  int32_t lost_records;
};
// Checks every index (block fill between M/2 and M outside the root, leaves
// at one depth, ascending entries, no block reachable twice, every entry
// names an active record whose key matches, one entry per active record per
// index) and the free-block list and free-record chain.  Returns the number
// of faults (0 when clean), or -1 when the table cannot be checked at all.
int dverify(db_table* t, verify_report* report);
// A caller that verifies a table under its update lock in short holds:
// pause (when not null) is called with context after every 64 index blocks
// and records that dverify reads, and may end the hold, let other programs
// work, and take it again (it must then make sure that nothing changed the
// table meanwhile, or count the pass as void).  Null: no pauses.
using verify_pause_fn = void (*)(void* context);
void set_verify_pause(verify_pause_fn pause, void* context);

// ---------------------------------------------------------------------------
// Rebuilding from the data file (drebuild), for repairing a table whose
// index file or free-record chain a change that stopped half-way left
// wrong.  The caller holds the table's update lock and has it to itself.
// ---------------------------------------------------------------------------
struct rebuild_result {
  int32_t records;     // active records entered
  int32_t bad_record;  // the record that could not be read or entered, 0 none
};
// Builds, as the new file new_index_path (replacing any file of that name),
// the index file of t that inserting its active records into an empty
// table gives: an empty index file as the engine creates one, then the
// entries of every active record in record-number order through the
// engine's own insertion; its new length is made durable.  Nothing of t's
// own files is written, and t's descriptor is left as it was: once the new
// file is put in place, t must be closed and opened again to use it.
// 1, or -1 with the error recorded (result->bad_record names a record that
// could not be read or entered); the new file is then incomplete.
int drebuild_index(db_table* t, const char* new_index_path, rebuild_result* result);
// Whether the free-record chain of t holds every deleted record exactly
// once, only those, and ends: 1 (also for a table that keeps no chain), 0
// when it is broken, loops or misses a deleted record, -1 when a record
// cannot be read.
int dchain_sound(db_table* t);
// Links every deleted record of t into the free-record chain in ascending
// record-number order (record 0 heads it); only the four link bytes of
// each deleted record and of record 0 are written.  The number of records
// chained (0 for a table that keeps no chain), or -1 with the error
// recorded (*bad_record: the record that could not be read or written).
int32_t drebuild_chain(db_table* t, int32_t* bad_record);

// ---------------------------------------------------------------------------
// I/O counters: how many index blocks, index header words (the root and
// free-list words of block 0) and data records the engine has read and
// written since the last reset, counted at the single places where it
// transfers them.  They cost one increment each and change nothing the
// engine does; the benchmark compares them with the file-system calls the
// host layer sees.
// ---------------------------------------------------------------------------
struct db_io_counts {
  uint64_t index_block_reads;
  uint64_t index_block_writes;
  uint64_t header_word_reads;
  uint64_t header_word_writes;
  uint64_t record_reads;
  uint64_t record_writes;
};
// A copy of the counters, and their reset to zero.
db_io_counts db_io_counters();
void reset_db_io_counters();

// ---------------------------------------------------------------------------
// Checksums (dchecksum): a 64-bit checksum of n bytes for the change files
// and the purge's removal file, which must recognise a torn or altered
// write.  Mixes every byte and the length; any change of the input changes
// the result with overwhelming likelihood (it is not a cryptographic hash:
// it guards against accidents, not against an adversary).
// ---------------------------------------------------------------------------
uint64_t db_checksum(const void* data, size_t n);

// ---------------------------------------------------------------------------
// Change files (djournal): NAME.J beside a table's data file NAME holds a
// redo record of the table's latest change (every place written with its
// new bytes and a checksum of its old bytes, checksums of what the change
// read, a checksum of the whole), written before the change's first table
// write and marked done after its last.  A change cut short is finished by
// the next change of the table (or by dfinish_change) when no other
// program has written its places or what it read since; otherwise the
// table is refused changes (kErrChangeFile).
// ---------------------------------------------------------------------------
// Switches change files on or off for tables opened for writing from now
// on; with sync, the change file is made durable before the table writes
// and the table files before the record is marked done.  Also forgets a
// refusal (db_refused_change) and which change files were looked at
// (dchange_pending: a program calls this once a run).
void db_use_change_files(bool on, bool sync);
// Group commit (off until switched on): while on, the changes of a table
// with a change file made during a hold of its update lock (dhold) wait
// for the hold's commit (dcommit) instead of being written change by
// change.  A program switches it on once it checks what dcommit (or
// end_update_hold) returns and says nothing of a change before its
// commit.  engine_reset switches it off.
void db_group_commit(bool on);
// A step of the program's own that must precede every change that
// reaches a table through its change file: the engine calls fn just before
// it writes a change record (the start of every commit of a hold, and of
// every change made outside one).  When fn returns false (with a system
// error number in *error, 0 none known, and the name of the file it could
// not write in *file) that change is not written: the commit or the
// change fails with kErrCommit naming that file, as when the record
// itself cannot be written.  Null: none.  engine_reset forgets it.
void db_on_pre_commit(bool (*fn)(int* error, const char** file));
// Whether the changes of t are kept for its hold's commit now (group
// commit and change files on, and t in a hold): a caller that must have
// something durable before a change reaches the files may then wait for
// the commit.
bool db_gathers_changes(const db_table* t);
// The name (upper case, as in the path) of the last table whose
// interrupted change could not be finished, or null.
const char* db_refused_change();
// The change file (its name, upper case: "MAILTOCO.J") that an open for
// writing could not open or make, so that the open failed, with the system
// error number in *error (when not null); null when there was none since
// db_use_change_files.
const char* db_unusable_change_file(int* error);
// Whether the change file of t (open for writing) holds a pending record:
// 1 or 0.  One read; and, the first time in the run for the table,
// the record marked done last and its places: 1 as well when the table
// lost some of that change's writes (each sector of a place holds its old
// or its new bytes, some the old: a power cut without sync), which the
// table's next finishing (dfinish_change) then refuses.
int dchange_pending(db_table* t);
// Finishes the pending change of t, if any (or judges the torn change that
// dchange_pending found, refused unless whole after all): 1 finished or
// discarded (cut short), 0 nothing pending (or no change file), -1
// refused or failed with kErrChangeFile recorded.  Call it under the
// table's update lock.
int dfinish_change(db_table* t);
// The state of the change file of the table at path, read without opening
// the table: 0 none or done, 1 a pending change, 2 a pending record cut
// short or damaged (discarded by the next change), -1 unreadable.
int dchange_file_state(const char* table_path);
// Whether the change file of the table at path holds a record marked done
// (whose writes the table's first open for writing in this process looks
// at: see dchange_pending).  One read.
bool dchange_file_done(const char* table_path);
// Whether the pending change in the change file of t (open in any mode) is
// one the table's next change finishes: 1 it is (its places hold their old
// or new bytes, what it read is as it was), 0 it would be refused, -1 no
// pending change that could be finished (none, damaged, unreadable).
// Reads only.
int dchange_finishable(db_table* t);
// Marks the pending record of the change file of the table at path done
// without finishing it (the repair does so when the change cannot be
// finished and the table is rebuilt from its data file instead), or the
// record marked done last, which no later look then judges: 1 a record
// was there, 0 none, -1 the file cannot be written.
int dchange_discard(const char* table_path);

// ---------------------------------------------------------------------------
// Accessors
//
// Read-only views of an open descriptor's state for the access layer and
// the tools, so that they need not know db_table's members.  Each reads
// the member as it stands: no check of the table, no error recorded.
// ---------------------------------------------------------------------------
// The buffer list installed by dblist, ended by an entry of length 0; null
// until dblist.
inline const blist_entry* db_table_blist(const db_table* t) { return t->blist; }
// The stored record length, engine bytes included.
inline int16_t db_table_rec_len(const db_table* t) { return t->rec_len; }
// The engine bytes at the front of a stored record.
inline int16_t db_table_rec_base(const db_table* t) { return t->rec_base; }
// The organisation (kOrgIndexed, kOrgHashed, ...).
inline int16_t db_table_org(const db_table* t) { return t->org; }
// The file flags of the dictionary (kReuseDeleted, ...).
inline int16_t db_table_file_flags(const db_table* t) { return t->file_flags; }
// The highest index number: the indexes are 0..nkeys.
inline int16_t db_table_nkeys(const db_table* t) { return t->nkeys; }
// Whether the entries of index i compare as a total order: no part of its
// key is floating point (a NaN compares equal to every value, so keys
// holding one can order inconsistently).  False for an index that does
// not exist.
bool db_index_orders_totally(const db_table* t, int16_t i);
// The table's dictionary.
inline data_dict* db_table_dict(const db_table* t) { return t->dict; }
// The handle of the index file.
inline int db_table_index_fd(const db_table* t) { return t->index_fd; }

// ---------------------------------------------------------------------------
// The storage's round trip (dround): reads of the table files are timed on
// the host's monotonic clock.  db_timed_read is the engine's read of a
// record or an index block (host read_at, timed); db_read_round_trip_us the
// median time of the latest such reads in microseconds (0 before any);
// db_forget_round_trips starts afresh.
// ---------------------------------------------------------------------------
long db_timed_read(int fd, void* buf, size_t n, int64_t off);
int64_t db_read_round_trip_us();
void db_forget_round_trips();
// The stored record (rec_len bytes, engine bytes first) of the last read
// that found an active record, as the file holds it: every field of the
// dictionary, whatever the buffer list takes of it.  Valid until the next
// operation of the table.
inline const uint8_t* db_table_record_bytes(const db_table* t) { return t->rec_buf; }
