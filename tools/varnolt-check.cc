// varnolt-check: checks the tables of a mail area for structural faults.
//
//   varnolt-check [MAILDIR] [TABLE...]
//   varnolt-check --repair [--dry-run] [--reset-claims] [MAILDIR] [TABLE...]
//
// MAILDIR is given as for varnolt (a DOS directory text; "/" may stand for
// "\"; empty or absent means the current directory).  The tables default to
// MAILTOCO, MAILENCL and MAILNOTE.  Each table is opened read-only through
// the table access layer, so it is claimed in the shared lock file as any
// reader claims it, checked with the engine's verifier, and closed again.
//
// When MAILTOCO is checked together with MAILNOTE or MAILENCL, the tables
// are also checked against each other: a note block or enclosure record
// whose item has no MAILTOCO record is the rest of a removal that did not
// finish (the purge deletes an item's last recipient record first, then
// its note text and enclosures).
//
// Output: one line per table with its counts, one line per fault found.
// Exit code 0 when every table is clean, 1 when a fault was found, 9 when
// a table cannot be opened or checked (or the arguments are unusable).
//
// The check never writes a data, index or dictionary file.  Opening a
// table whose index file is missing would create an empty one, so such a
// table is refused before it is opened.  Only --repair changes the tables
// (tools/repair.h).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "engine/dict_layout.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cause.h"
#include "purge/cmdline.h"
#include "purge/progress.h"
#include "purge/text.h"
#include "tools/repair.h"
#include "tools/say.h"

namespace {

using tool_output::say;
using tool_output::sayf;

// The check's progress on a terminal (standard error): the table in hand,
// and the records read of it.
progress_meter g_progress;

void usage() {
  say("usage: varnolt-check [MAILDIR] [TABLE...]\n"
      "       varnolt-check --repair [--dry-run] [--reset-claims] [MAILDIR] [TABLE...]\n"
      "\n"
      "Checks the tables of a mail area for structural faults without changing\n"
      "them.  MAILDIR is the mail-area directory, given as for varnolt (for\n"
      "example F:\\MAIL or /srv/mail; default the current directory).  TABLE\n"
      "names the tables to check (default MAILTOCO MAILENCL MAILNOTE).\n"
      "\n"
      "Each table is opened read-only (claimed in TALVERN.LOK as any reader\n"
      "claims it) and checked: every index (block fill, leaf depth, entry\n"
      "order, blocks reachable twice, entries naming deleted or missing\n"
      "records or holding the wrong key, active records missing from an\n"
      "index), the free-block list of the index file and the free-record chain\n"
      "of the data file, and space that neither reaches (index blocks in no\n"
      "tree and not on the free-block list, deleted records not on the chain).\n"
      "One line per table gives its counts; one line per fault names the\n"
      "index (or the index or data file), the block or record, and what is\n"
      "wrong.  A table whose index file is missing is not opened (opening\n"
      "it would create an empty one): it is reported and counts as a table\n"
      "that cannot be opened.\n"
      "\n"
      "When MAILTOCO is checked with MAILNOTE or MAILENCL, note blocks and\n"
      "enclosure records whose item has no MAILTOCO record are reported too:\n"
      "they are what a removal that did not finish leaves behind.\n"
      "\n"
      "Exit code: 0 every table clean, 1 a fault was found, 9 a table cannot\n"
      "be opened or checked.\n"
      "\n"
      "--repair changes the tables: each is claimed exclusively in TALVERN.LOK\n"
      "and its update lock held throughout (a table another program has open\n"
      "is named and nothing is changed, exit code 9).  A table with an index\n"
      "fault gets its index file rebuilt from its active records as a new file,\n"
      "put in place with one rename; a broken free-record chain is linked again\n"
      "from every deleted record.  No record is deleted or changed by that; a\n"
      "record that cannot be read stops the repair of its table.  Once MAILTOCO\n"
      "is sound, note text and enclosures (records and files) of items without\n"
      "a MAILTOCO record are removed as the purge removes them.  Files that no\n"
      "enclosure record names are listed, never deleted.  One line per action\n"
      "and per fault that remains; exit code 0 sound afterwards, 1 faults\n"
      "remain, 9 a table could not be repaired.\n"
      "  --dry-run       print the actions, change nothing\n"
      "  --reset-claims  first set every open count and the attach count in\n"
      "                  TALVERN.LOK to 0: only when no program of the mail\n"
      "                  area is running (a killed program leaves its counts)\n"
      "\n"
      "--version prints the version; \"--\" ends the options, so that the next\n"
      "argument is MAILDIR whatever it begins with.\n");
}

// The text of an engine error code for the messages.
const char* error_text(int16_t code) {
  switch (code) {
    case kErrOpen: return "a file cannot be opened";
    case kErrDictionary: return "the dictionary is damaged";
    case kErrDictRead: return "the dictionary is incomplete";
    case kErrDictMemory: return "no memory for the dictionary";
    case kErrNoMemory:
    case kErrNoMemoryTable:
    case kErrNoMemoryKeys: return "no memory";
    case kErrIndexBlock: return "an index block is damaged or unreadable";
    case kErrIndexRange: return "no such index";
    case kErrNotOpen: return "the table is not open";
    case kStatusBusy: return "another program holds the table exclusively";
    default: return "an unexpected failure of the engine";
  }
}

struct check_result {
  bool opened = false;  // the table could be opened and checked
  bool clean = false;
};

void print_counts(const char* name, const db_table* t, const verify_report& r) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s: %s;", name, counted(r.records, "record", "records").c_str());
  int first = db_table_org(t) == kOrgIndexed ? 0 : 1;
  for (int k = first; k <= db_table_nkeys(t) && k < kMaxIndexes && n < static_cast<int>(sizeof line); ++k) {
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " index %d: %s%s", k,
                       counted(r.entries[k], "entry", "entries").c_str(), k < db_table_nkeys(t) ? "," : ";");
  }
  if (n < static_cast<int>(sizeof line)) {
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %s; %s\n",
                  counted(r.free_blocks, "free block", "free blocks").c_str(),
                  counted(r.free_records, "free record", "free records").c_str());
  }
  say(line);
}

void print_fault(const char* name, const verify_fault& f) {
  char where[96];
  // Faults outside the indexes concern the free-block list of the index
  // file (they name a block) or the data file and its free-record chain.
  int n = f.index >= 0   ? std::snprintf(where, sizeof where, "index %d", f.index)
          : f.block != 0 ? std::snprintf(where, sizeof where, "index file")
                         : std::snprintf(where, sizeof where, "data file");
  if (f.block != 0 && n < static_cast<int>(sizeof where)) {
    n += std::snprintf(where + n, sizeof where - static_cast<size_t>(n), ", block %ld",
                       static_cast<long>(f.block));
  }
  if (f.record != 0 && n < static_cast<int>(sizeof where)) {
    std::snprintf(where + n, sizeof where - static_cast<size_t>(n), ", record %ld",
                  static_cast<long>(f.record));
  }
  char what[sizeof f.what + 1];
  std::memcpy(what, f.what, sizeof f.what);
  what[sizeof f.what] = '\0';
  sayf("%s: fault: %s: %s\n", name, where, what[0] != '\0' ? what : "(not described)");
}

bool report_clean(const verify_report& r) {
  return r.fault_count == 0 && r.lost_blocks == 0 && r.lost_records == 0;
}

// The longest hold of a table's update lock that a check takes at a time,
// and the gap it then leaves to the other programs (as the purge's holds).
constexpr int64_t kCheckHoldUs = 10000;
constexpr int kCheckGapMs = 5;
// Locked passes whose table another program changed in a gap, before the
// check takes one hold for the whole pass.
constexpr int kChunkedPasses = 3;

// A pass under the update lock in short holds: between two holds the
// other programs get their turn, and the pass is void when one of them
// changed the table's files meanwhile (the stamps of the data and index
// files tell it).
struct short_holds {
  table_handle* h;
  int64_t since_us = 0;
  bool held = true;      // false once the pass is void: it ends without the lock
  bool changed = false;
  int gaps = 0;
};

bool stamps_of(const table_handle* h, host::Host::FileStamp* data, host::Host::FileStamp* index) {
  host::Host& os = host::current_host();
  if (os.stamp(h->table->data_fd, data) != 0) return false;
  *index = host::Host::FileStamp{};
  return db_table_index_fd(h->table) < 0 || os.stamp(db_table_index_fd(h->table), index) == 0;
}

void between_holds(void* context) {
  short_holds* s = static_cast<short_holds*>(context);
  host::Host& os = host::current_host();
  if (!s->held || os.monotonic_us() - s->since_us < kCheckHoldUs) return;
  host::Host::FileStamp data_before, index_before, data_after, index_after;
  bool known = stamps_of(s->h, &data_before, &index_before);
  end_update_hold(s->h);
  os.pause_ms(kCheckGapMs);
  ++s->gaps;
  if (known && begin_update_hold(s->h) && stamps_of(s->h, &data_after, &index_after) &&
      data_before == data_after && index_before == index_after) {
    s->since_us = os.monotonic_us();
    return;
  }
  // Changed meanwhile (or not to be told): the rest of the pass runs
  // without the lock, and only to end.
  if (update_hold_is_real(s->h) || s->h->update_holds > 0) end_update_hold(s->h);
  s->held = false;
  s->changed = true;
}

// The table's change file: no pending change, one the next run finishes,
// or one it would refuse.
constexpr int kNoPending = 0;
constexpr int kPendingFinishable = 1;
constexpr int kPendingRefused = 2;
int pending_change(table_handle* h, const char* path) {
  if (dchange_file_state(path) != 1) return kNoPending;
  return dchange_finishable(h->table) == 1 ? kPendingFinishable : kPendingRefused;
}

// Checks the open table h (whose path is path) on a busy mail area: a pass
// without the update lock first, which stops nobody; when it sees a fault
// (or a pending change), the fault is confirmed under the table's update
// lock before it is told: the report is then that of a pass under the lock,
// taken in short holds (one hold for the whole pass only after
// kChunkedPasses passes that other programs' changes made void).  Without
// a real hold (no entry in a usable lock file) the first pass stands.
// dverify's result; *pending: whether an interrupted change is pending and
// whether the next run finishes it.
int verify_table(table_handle* h, const char* path, verify_report* report, int* pending) {
  int faults = dverify(h->table, report);
  *pending = pending_change(h, path);
  if (faults < 0 || (faults == 0 && report_clean(*report) && *pending == kNoPending)) return faults;
  for (int pass = 0; pass <= kChunkedPasses; ++pass) {
    bool chunked = pass < kChunkedPasses;
    if (!begin_update_hold(h)) {
      end_update_hold(h);
      return faults;
    }
    short_holds s{h};
    s.since_us = host::current_host().monotonic_us();
    if (chunked) set_verify_pause(between_holds, &s);
    faults = dverify(h->table, report);
    set_verify_pause(nullptr, nullptr);
    if (s.held) {
      *pending = pending_change(h, path);
      end_update_hold(h);
    }
    if (!s.changed || faults < 0) break;
  }
  return faults;
}

// A closed handle of table name in dir for a read-only look (the check
// changes nothing), on the given index, with record as its buffer.
table_handle read_only_handle(const char* dir, const char* name, uint8_t* record, int16_t index_no) {
  table_handle h{};
  h.name = name;
  h.dir = dir;
  h.mode = "r";
  h.record = record;
  h.recno = -1;
  h.index_no = index_no;
  return h;
}

// Opens table name of dir read-only for the check into *h, on its first
// B-tree index (index 0 is one only in a keyed table).  False (said) when
// a file is missing, the dictionary cannot be read, or the open fails; a
// table whose index file is missing is not opened, since the open would
// create it.
bool open_for_check(const char* dir, const char* name, uint8_t* record, table_handle* h) {
  std::string path_text = std::string(dir) + name;
  const char* path = path_text.c_str();
  host::Host& os = host::current_host();

  if (!os.exists(path)) {
    sayf("%s: cannot open: the data file %s is missing\n", name, path);
    return false;
  }
  int16_t org = 0;
  int16_t nkeys = 0;
  if (!dictionary_shape(path, &org, &nkeys)) {
    sayf("%s: cannot open: the dictionary %s.D is missing or damaged\n", name, path);
    return false;
  }
  std::string index_text = path_text + ".i";
  const char* index_path = index_text.c_str();
  if ((org == kOrgIndexed || nkeys > 0) && !os.exists(index_path)) {
    sayf("%s: cannot open: the index file %s.I is missing (it is not created by a check)\n", name,
         path);
    return false;
  }

  *h = read_only_handle(dir, name, record, org == kOrgIndexed || nkeys < 1 ? 0 : 1);
  int16_t status = table_open(h);
  if (status != 0 || h->is_open == 0) {
    const db_error failure = db_error_state();
    if (h->is_open != 0) table_close(h);
    // Which file and why, where the engine recorded it with the status.
    const std::string why = failure.code == status ? engine_error_words(failure, name) : status_words(status, name);
    sayf("%s: cannot open: %s (%d): %s\n", name, error_text(status), status, why.c_str());
    forget_handled_error();  // said above
    return false;
  }
  // A field list the dictionary does not match leaves an error pending;
  // the check does not use the application buffer.
  forget_earlier_error();
  return true;
}

// Prints what the verifier found in the open table t (name): its counts,
// its faults (the first 64), lost space and a pending change.  Whether the
// table is clean.
bool print_report(const char* name, const db_table* t, const verify_report& report, int faults, int pending) {
  bool clean = faults == 0 && report_clean(report);
  print_counts(name, t, report);
  int32_t shown = report.fault_count < 64 ? report.fault_count : 64;
  for (int32_t i = 0; i < shown; ++i) print_fault(name, report.faults[i]);
  if (report.fault_count > shown) {
    sayf("%s: %s not shown\n", name, counted(report.fault_count - shown, "more fault", "more faults").c_str());
  }
  // Space that nothing reaches: harmless to readers, but never reused.
  if (report.lost_blocks > 0) {
    sayf("%s: fault: index file: %s in no tree and not on the free-block list (lost space)\n", name,
         counted(report.lost_blocks, "block is", "blocks are").c_str());
  }
  if (report.lost_records > 0) {
    sayf("%s: fault: data file: %s not on the free-record chain (lost space)\n", name,
         counted(report.lost_records, "deleted record is", "deleted records are").c_str());
  }
  // A change the next run finishes is pending, not a fault (the faults
  // above may be its half-written places); one it would refuse is.
  if (pending == kPendingFinishable) {
    sayf("%s: pending: change file: an interrupted change that the next run finishes\n", name);
  } else if (pending == kPendingRefused) {
    sayf("%s: fault: change file: an interrupted change is pending that cannot be finished "
         "(varnolt-check --repair discards it)\n", name);
    clean = false;
  }
  return clean;
}

check_result check_table(const char* dir, const char* name, uint8_t* record) {
  check_result res;
  table_handle h{};
  if (!open_for_check(dir, name, record, &h)) return res;
  const std::string path = std::string(dir) + name;
  auto report = std::make_unique<verify_report>();
  int pending = kNoPending;
  int faults = verify_table(&h, path.c_str(), report.get(), &pending);
  if (faults < 0) {
    int16_t code = derror();
    sayf("%s: cannot check: %s (%d)\n", name, error_text(code), code);
  } else {
    res.opened = true;
    res.clean = print_report(name, h.table, *report, faults, pending);
  }
  table_close(&h);
  forget_earlier_error();  // the next table's errors are its own
  return res;
}

// ---------------------------------------------------------------------------
// Tables against each other
// ---------------------------------------------------------------------------

// The item identifier of a mail item: 8 significant characters.
constexpr size_t kItemIdLength = 8;

// An identifier as a NUL-terminated text.
using item_id = std::array<char, kItemIdLength + 1>;

// The identifiers of a table's active records, with their record numbers.
struct id_list {
  std::vector<item_id> ids;
  std::vector<int32_t> recnos;
  bool ok = false;
};

bool id_less(const item_id& a, const item_id& b) { return std::strcmp(a.data(), b.data()) < 0; }

// The identifier text of a key field: up to its first NUL, without
// trailing blanks, at most 8 characters.
void id_text(char* out, const uint8_t* field, size_t len) {
  size_t n = 0;
  while (n < len && n < kItemIdLength && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = '\0';
}

// The item identifiers of the active records of a table: the first part of
// its primary key (index 0), which the three mail tables share.  The table
// is opened read-only as for the check.  read_ids reads them from the open
// table h, with progress shown only when held is false (nothing is
// written while a lock is held).
id_list read_ids(table_handle& h, uint8_t* record, bool held = false) {
  id_list l;
  db_table* t = h.table;
  std::optional<dict_key> key = dtfindk(db_table_dict(t), 0);
  std::optional<dict_field> f = key.has_value() && key->fields[0] > 0 ? dtfindn(db_table_dict(t), key->fields[0]) : std::nullopt;
  int32_t n = dnrec(t);
  if (f.has_value() && n >= 0) {
    const char* names[2] = {f->name, nullptr};
    size_t len = static_cast<size_t>(f->length);
    l.ids.reserve(static_cast<size_t>(n));
    l.recnos.reserve(static_cast<size_t>(n));
    // The buffer then holds exactly the identifier field.
    if (dblist(names, t) >= 0 && len <= kRecordBuffer) {
      l.ok = true;
      for (int32_t r = 1; r <= n; ++r) {
        if (!held && progress_due(&g_progress)) {
          show_progress(&g_progress, std::string(h.name) + ": " + std::to_string(r - 1) + " of " +
                                         counted(n, "record", "records") + " read, " +
                                         progress_rate(&g_progress, static_cast<uint64_t>(r - 1), "records"));
        }
        if (dread(record, r, t) != r) {
          // Only a record known not to be active is passed over: a MAILTOCO
          // record that cannot be read would make its item look orphaned.
          if (derror() == kErrNotActive) continue;
          l.ok = false;
          break;
        }
        item_id id{};
        id_text(id.data(), record, len);
        l.ids.push_back(id);
        l.recnos.push_back(r);
      }
    }
  }
  forget_handled_error();  // a record that cannot be read made the list fail (l.ok)
  if (!l.ok) l = id_list();
  return l;
}

id_list collect_ids(const char* dir, const char* name, uint8_t* record) {
  table_handle h = read_only_handle(dir, name, record, 0);
  if (table_open(&h) != 0 || h.is_open == 0) {
    forget_handled_error();  // an empty list: the caller says the identifiers cannot be read
    return id_list();
  }
  id_list l = read_ids(h, record);
  table_close(&h);
  forget_earlier_error();  // the next table's errors are its own
  return l;
}

// Reports the records of `name` whose item has no MAILTOCO record.  The
// number of such records, or -1 when the table could not be read.
// Whether the table's record i has an item that toco (sorted) lacks.
bool orphaned(const id_list& l, size_t i, const id_list& toco) {
  return !std::binary_search(toco.ids.begin(), toco.ids.end(), l.ids[i], id_less);
}

// A purge removes an item's MAILTOCO records first and its note blocks and
// enclosures after them, so a look without the locks can catch an item
// half removed.  Orphans seen so are read again with both tables' update
// locks held (MAILTOCO's first, as the purge takes them): the identifiers
// of both, as they stand together.  False when that cannot be done (the
// first look then stands).
bool read_ids_held(const char* dir, const char* toco_name, const char* name, uint8_t* record, id_list* toco,
                   id_list* l) {
  table_handle t = read_only_handle(dir, toco_name, record, 0);
  table_handle h = read_only_handle(dir, name, record, 0);
  bool ok = false;
  if (table_open(&t) == 0 && t.is_open != 0) {
    if (table_open(&h) == 0 && h.is_open != 0) {
      bool real = begin_update_hold(&t);
      real = begin_update_hold(&h) && real;
      if (real) {
        id_list a = read_ids(t, record, true);
        id_list b = read_ids(h, record, true);
        ok = a.ok && b.ok;
        if (ok) {
          *toco = std::move(a);
          *l = std::move(b);
        }
      }
      end_update_hold(&h);
      end_update_hold(&t);
      table_close(&h);
    }
    table_close(&t);
  }
  forget_handled_error();  // false: the first look stands
  if (ok) std::sort(toco->ids.begin(), toco->ids.end(), id_less);
  return ok;
}

int32_t report_orphans(const char* dir, const char* toco_name, const char* name, id_list& toco, uint8_t* record) {
  id_list l = collect_ids(dir, name, record);
  if (!l.ok) {
    sayf("%s: cannot read the item identifiers\n", name);
    return -1;
  }
  bool seen = false;
  for (size_t i = 0; i < l.ids.size() && !seen; ++i) seen = orphaned(l, i, toco);
  if (seen) read_ids_held(dir, toco_name, name, record, &toco, &l);
  int32_t orphans = 0;
  for (size_t i = 0; i < l.ids.size(); ++i) {
    if (!orphaned(l, i, toco)) continue;
    if (++orphans <= 64) {
      sayf("%s: fault: data file, record %ld: item %s has no MAILTOCO record (a removal that did not finish)\n",
           name, static_cast<long>(l.recnos[i]), l.ids[i].data());
    }
  }
  if (orphans > 64) sayf("%s: %s not shown\n", name, counted(orphans - 64, "more fault", "more faults").c_str());
  return orphans;
}

// A look at dir's lock file before any table is claimed: open counts that
// no running program holds are told; a damage (its header does not fit
// its size) is told as a fault, and true returned.
bool lock_file_damaged(const char* dir) {
  lock_file_probe probe;
  bool listed = false;
  probe_lock_file(dir, nullptr, 0, &listed, &probe);
  for (const lock_file_probe::unmarked_open& u : probe.unmarked) {
    say(("varnolt-check: note: " + unmarked_open_text(u) + "\n").c_str());
  }
  if (!probe.damaged) return false;
  sayf("TALVERN.LOK: fault: %s\n", probe.cause.c_str());
  return true;
}

// A table name as the lock file and the file names use it: 1 to 12
// characters, no directory separators.
bool usable_name(const char* s) {
  size_t n = std::strlen(s);
  if (n == 0 || n > kMaxTableName) return false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') return false;
  }
  return true;
}

// The options before the arguments: --help (also -h, /? anywhere before a
// "--"), --version, the repair's options, and "--", after which every
// argument is MAILDIR or a table whatever it begins with.  The number of
// arguments the options took, or -1 with *exit_code when the program ends
// here (help, version, or an option refused and said).
int read_options(int argc, char** argv, bool* repairing, repair_options* repair, int* exit_code) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
        std::strcmp(argv[i], "/?") == 0) {
      usage();
      *exit_code = kExitSound;
      return -1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      say("varnolt-check " VARNOLT_VERSION "\n");
      *exit_code = kExitSound;
      return -1;
    }
  }

  // The options of the check, from one table: the reading and the list of
  // a refusal both come from it.  --help and --version were taken above.
  struct check_option {
    const char* name;
    bool* flag;
  };
  const check_option kOptions[] = {
      {"--repair", repairing},
      {"--dry-run", &repair->dry_run},
      {"--reset-claims", &repair->reset_claims},
      {"--help", nullptr},
      {"--version", nullptr},
      {"--", nullptr},
  };
  *exit_code = kExitCannot;
  int options = 0;
  for (int i = 1; i < argc; ++i, ++options) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++options;
      break;
    }
    if (argv[i][0] != '-') break;
    // Anything else that begins with "-" before MAILDIR is refused: a
    // mistyped option (--repiar) must not be taken as the directory.
    const check_option* known = nullptr;
    for (const check_option& o : kOptions) {
      if (std::strcmp(argv[i], o.name) == 0) known = &o;
    }
    if (known == nullptr || known->flag == nullptr) {
      std::string list;
      size_t n = sizeof kOptions / sizeof kOptions[0];
      for (size_t k = 0; k < n; ++k) {
        list += kOptions[k].name;
        list += k + 2 < n ? ", " : k + 1 < n ? " and " : "";
      }
      sayf("varnolt-check: unknown option %s: the options are %s\n",
           argv[i], list.c_str());
      return -1;
    }
    *known->flag = true;
  }
  if ((repair->dry_run || repair->reset_claims) && !*repairing) {
    say("varnolt-check: --dry-run and --reset-claims are options of --repair\n");
    return -1;
  }
  return options;
}

// The directory as a DOS text of any length: backslashes and a final
// separator; a bare drive names its current directory.
std::string area_dir_text(const char* arg) {
  std::string dir_text = arg;
  for (char& c : dir_text) {
    if (c == '/') c = '\\';
  }
  if (!dir_text.empty() && dir_text.back() == ':') dir_text += ".";
  if (!dir_text.empty() && dir_text.back() != '\\') dir_text += '\\';
  return dir_text;
}

// Checks the tables of dir, each on its own and then (with MAILTOCO clean
// among them) MAILNOTE and MAILENCL against it, and says the last line.
// The exit code.
int check_tables(const char* dir, const char* const* tables, int count) {
  std::vector<uint8_t> record_buffer(kRecordBuffer);
  uint8_t* record = record_buffer.data();
  bool all_opened = true;
  bool all_clean = true;
  int faulty = 0;
  int toco = -1;  // the MAILTOCO among the tables, when it checked clean
  std::vector<bool> clean(static_cast<size_t>(count));
  start_progress(&g_progress, "varnolt-check");
  for (int i = 0; i < count; ++i) {
    show_progress(&g_progress, std::string("checking ") + tables[i] + " (" + std::to_string(i + 1) + " of " +
                                   counted(count, "table", "tables") + ")");
    check_result r = check_table(dir, tables[i], record);
    if (!r.opened) all_opened = false;
    if (r.opened && !r.clean) {
      all_clean = false;
      ++faulty;
    }
    clean[i] = r.opened && r.clean;
    if (clean[i] && host::same_text_nocase(tables[i], "MAILTOCO")) toco = i;
  }

  // Note blocks and enclosures whose item is gone from MAILTOCO.
  if (toco >= 0) {
    id_list ids = collect_ids(dir, tables[toco], record);
    if (!ids.ok) {
      sayf("%s: cannot read the item identifiers\n", tables[toco]);
      all_opened = false;
    } else {
      std::sort(ids.ids.begin(), ids.ids.end(), id_less);
      for (int i = 0; i < count; ++i) {
        if (!clean[i] || !(host::same_text_nocase(tables[i], "MAILNOTE") || host::same_text_nocase(tables[i], "MAILENCL"))) continue;
        int32_t orphans = report_orphans(dir, tables[toco], tables[i], ids, record);
        if (orphans < 0) all_opened = false;
        if (orphans > 0) {
          all_clean = false;
          ++faulty;
        }
      }
    }
  }
  end_progress(&g_progress);

  if (!all_opened) {
    sayf("varnolt-check: not every table could be checked%s\n",
         all_clean ? "" : "; faults were found in others");
    return kExitCannot;
  }
  if (!all_clean) {
    sayf("varnolt-check: faults found in %d of %s\n", faulty, counted(count, "table", "tables").c_str());
    return kExitFaults;
  }
  sayf("varnolt-check: %s clean\n", counted(count, "table", "tables").c_str());
  return kExitSound;
}

}  // namespace

int main(int argc, char** argv) {
  set_lock_wait_program("varnolt-check");
  repair_options repair;
  bool repairing = false;
  int exit_code = kExitSound;
  int options = read_options(argc, argv, &repairing, &repair, &exit_code);
  if (options < 0) return exit_code;
  argc -= options;
  argv += options;

  const std::string dir_text = area_dir_text(argc > 1 ? argv[1] : "");
  const char* dir = dir_text.c_str();

  static const char* const kDefaults[] = {"MAILTOCO", "MAILENCL", "MAILNOTE"};
  const char* const* tables = kDefaults;
  int count = 3;
  if (argc > 2) {
    tables = argv + 2;
    count = argc - 2;
  }
  for (int i = 0; i < count; ++i) {
    if (!usable_name(tables[i])) {
      sayf("varnolt-check: \"%s\" is not a table name (1 to 12 characters, no directory)\n", tables[i]);
      return kExitCannot;
    }
  }

  // A damaged lock file is a fault of the area that neither a check nor a
  // repair can work around: the tables' slots and record-lock places cannot
  // be trusted, and the file is made outside this program, so the repair
  // does not guess at it either.
  if (lock_file_damaged(dir)) {
    say(repairing ? "varnolt-check: repair: nothing was changed: TALVERN.LOK is damaged, and it is not "
                    "repaired here (the table list of the mail area cannot be told from it)\n"
                  : "varnolt-check: the tables were not checked: TALVERN.LOK is damaged\n");
    return kExitCannot;
  }

  try {
    if (repairing) return run_repair(dir, tables, count, repair);
    return check_tables(dir, tables, count);
  } catch (const std::bad_alloc&) {
    // The buffers and reports are containers: running out of memory for
    // one ends the run as "cannot", as it did when they were allocated by
    // hand (a repair's changes stay finishable from their change files).
    // Every lock file is let go first: the line is written with no lock
    // held, as every other line is.
    access_reset();
    say("varnolt-check: no memory\n");
    return kExitCannot;
  }
}
