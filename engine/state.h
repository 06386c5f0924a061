// The engine's process-wide state, in one place.
//
// What it is.  Everything the engine keeps from one call to the next that
// belongs to no single table descriptor (db_table holds what is a table's
// own): the pending error and the first failure watched for, the registry
// of open descriptors, the shared file objects, the transaction log, the
// change files and the changes being held, the staged index change, the
// deferred lock releases, what the last search and probe walk noted, the
// read caches of holds and the I/O counters.  Nothing in it is a copy of
// what a file holds beyond the one operation (or, for the read caches, the
// one hold of the update lock) that read it: the files are shared with
// other programs.
//
// Who may touch it.  The engine's modules, each only its own section (the
// section names the module that owns it; the others go through that
// module's functions).  Tests of the engine may look at it; nothing else
// outside engine/ includes this header.  The engine runs in one thread:
// nothing here is locked.
//
// When it is reset.  A process starts with the values given below.
// engine_reset() puts all of it back to them; it is for tests, between
// cases, and closes what is still open (tables, their files, the log) on
// the way.  The program itself never resets it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/internal.h"

namespace host {
class Host;
}

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------

// The registry of open descriptors (dtable).
struct table_registry {
  // Every descriptor alloc_table made and free_table has not yet released,
  // newest first; the registry owns them (each the next).  Used only to
  // tell a live descriptor from a stale one.
  std::unique_ptr<db_table> head;
  // Last identifier handed out for transaction-log image heads.
  int16_t last_log_id = 0;
};

// The shared file objects (dopen).
struct file_registry {
  // The open file objects, newest first; the list owns them (each the next).
  std::unique_ptr<file_object> head;
  // Drives whose current directory DOS has told (bit d for drive d), and
  // the host that told it.  The program never changes its current
  // directory, so the answer stands while files stay attached: a run asks
  // once, at its first attach, instead of at every table open.  It is
  // forgotten when the last file is detached or another host is in use.
  uint32_t known_dirs = 0;
  const host::Host* known_dirs_host = nullptr;
};

// The transaction log (dlon; used by the tl modules).
struct log_state {
  bool on = true;               // logging switched on (starts on)
  int fd = -1;                  // the open log file, -1 none
  // The log's path, empty when none.  Characters without a NUL: a vector
  // keeps the state constant-initialised for every compiler.
  std::vector<char> path;
  char run_name[64] = {};       // at most 63 characters
  bool run_started = false;     // the run header has been written since dlon
  uint8_t head[8] = {};         // the entry head written before each entry
  uint8_t run_block[24] = {};   // written in every run header; stays zero
  int64_t pos = -1;             // where the next log write goes; -1: the end
};

// Change files (djournal).
struct change_file;  // the change file of one table open for writing, with
                     // the changes its current operation or hold has made
// Releases a change file's state (defined in djournal, where the type is
// complete); its file is closed before.
struct change_file_release {
  void operator()(change_file* c) const noexcept;
};
using change_file_ptr = std::unique_ptr<change_file, change_file_release>;

struct change_files {
  bool on = false;    // switched on by db_use_change_files
  bool sync = false;  // each change made durable before it is marked done
  bool group = false;  // a hold's changes wait for its commit (db_group_commit)
  // One per table open for writing, newest first; each owns the next.
  change_file_ptr head;
  change_file* op = nullptr;    // the one whose operation is running, or null
  int pending = 0;              // change files with changes not yet issued
  // The change files whose last record marked done was looked at in this
  // run (dchange_pending, since db_use_change_files), by the checksum of
  // their paths.
  uint64_t looked[8] = {};
  bool looked_torn[8] = {};  // and whether its last change was found torn
  int looked_count = 0;
  // The program's step before any change record is written (db_on_pre_commit).
  bool (*pre_commit)(int* error, const char** file) = nullptr;
  char refused[41] = {};        // the table whose interrupted change was refused
  // The change file an open for writing could not open or make (its name,
  // upper case) and the system error number: that open failed.
  char unusable[48] = {};
  int unusable_error = 0;
};

// The staged change of an index file (dstage).
struct staged_write {
  bool word;      // a header word rather than a block
  int32_t where;  // block number, or header word number
  int32_t value;  // the word's value
};

// A block as first read by the change.
struct before_block {
  int32_t no;
  uint8_t bytes[kBlockSize];
};

// The staged writes and the file's state before the change.  The vectors
// grow as needed and keep their room for the next change.
struct stage_state {
  bool active = false;
  db_table* t = nullptr;
  int16_t op = 0;
  // The file's size is asked only when a change needs it: to allocate or
  // free a block, or to check a block number beyond the blocks known to
  // exist (those of the file when it was attached, and those read or
  // written since; an index file never shrinks).  Most changes never ask:
  // every question is a round trip to the server.
  bool size_known = false;
  int64_t size = 0;          // the file's size with the staged appends, when known
  int64_t file_size = 0;     // the size as asked, when known
  int64_t appended_end = 0;  // the end of the blocks staged so far
  int32_t seen_blocks = 0;   // blocks 0 .. seen_blocks - 1 are known to be in
                             // the file (staged appends aside)
  int32_t disk_blocks = 0;   // blocks present before the change (INT32_MAX unknown)
  std::vector<staged_write> writes;
  std::vector<uint8_t> data;  // kBlockSize bytes per write (used by block writes)
  // Blocks as first read, and the header words as first read.
  std::vector<before_block> before;
  bool word_known[kFreeHeadWord + 1] = {};
  int32_t word_before[kFreeHeadWord + 1] = {};
};

// The releases an insertion or deletion defers until it reaches a block
// that cannot split or underflow (dxlock).
constexpr int kMaxDeferred = 35;
struct deferred_list {
  int16_t count = 0;
  int32_t values[kMaxDeferred] = {};  // block numbers; -1: the root word
};

// The read caches of holds (dcache).
struct file_cache;  // the cache of one file during holds
// Releases a cache and the units it keeps (defined in dcache, where the
// type is complete).
struct file_cache_release {
  void operator()(file_cache* c) const noexcept;
};
using file_cache_ptr = std::unique_ptr<file_cache, file_cache_release>;
struct cache_state {
  // One per file in a hold, newest first; each cache owns the next.
  file_cache_ptr head;
  // Caches of holds that ended, kept with their units' room for the next
  // holds (at most a few; dcache).
  file_cache_ptr spare;
  cache_counts counts = {};    // hits and misses (files, bytes, units unused)
};

// ---------------------------------------------------------------------------
// The state
// ---------------------------------------------------------------------------
struct engine_state {
  db_error error = {};        // derror: the pending error, only the last survives
  // derror: the first failure since db_watch_failures (answers of a search
  // that found nothing aside).
  db_error first_failure = {};
  table_registry tables;      // dtable
  file_registry files;        // dopen
  log_state log;              // dlon, tlopen, tllock, tlhead, tlimage, tlsize
  change_files changes;       // djournal
  stage_state stage;          // dstage
  deferred_list deferred;     // dxlock
  // dix, dixdel: a block read only to decide whether the locks above it can
  // go (its contents matter only until that decision).
  uint8_t scratch_block[kBlockSize] = {};
  // dxloc: whether the last search or step found its entry next to where
  // it started within one read of one leaf (see dstep_confirmed).
  bool step_confirmed = false;
  // dloc: the first deleted record the last probe walk met, -1 none (a
  // hashed insertion may put its record there).
  int32_t first_deleted = -1;
  cache_state cache;          // dcache
  db_io_counts io = {};       // dstats: counted by dxio and dio
};

namespace engine_detail {
extern engine_state the_state;
}  // namespace engine_detail

// The one way to the state.  Inline, so that a use costs what a use of a
// plain global did.
inline engine_state& engine() { return engine_detail::the_state; }

// Closes every table still open, the files still attached and the log
// file, drops the read caches, the held and staged changes and the
// pending error, and gives every section its starting values again.
// Nothing is written to any table file.  For tests, between cases.
void engine_reset();
