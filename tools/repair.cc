// The repair of varnolt-check: see repair.h for what it does and in which
// order.  Everything goes through the table access layer and the engine;
// files are touched only through the host layer.
#include "tools/repair.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/dict_layout.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cause.h"
#include "purge/cmdline.h"
#include "purge/removal.h"
#include "purge/text.h"
#include "tools/say.h"

namespace {

constexpr size_t kItemId = 8;
// The new index file is written beside the old one under this extension
// and then renamed over it.
constexpr char kNewIndexExt[] = ".$i";
constexpr int kShownFaults = 64;

using tool_output::format;
using tool_output::say;

// A name from a record or a directory as the report shows it: bytes outside
// printable ASCII become "?", so that no name can break a report line.
std::string shown(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return s;
}

// The text of an id field: up to its first NUL, at most 8 characters.  The
// comparison form drops trailing blanks as well, as the check compares.
std::string raw_id(const uint8_t* field, size_t len) {
  size_t n = 0;
  while (n < len && n < kItemId && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}
std::string compare_id(const std::string& raw) {
  size_t n = raw.size();
  while (n > 0 && raw[n - 1] == ' ') --n;
  return raw.substr(0, n);
}

struct table_state {
  std::string name;
  std::string path;        // dir + name: the engine path
  table_handle h{};
  std::vector<uint8_t> record;  // the handle's buffer (kRecordBuffer bytes once opened)
  bool opened = false;
  bool held = false;
  bool failed = false;     // could not be repaired: the exit code is 9
  bool index_file = false; // the table has an index file
  int16_t org = 0;
  int16_t nkeys = 0;
  bool rebuild_indexes = false;  // an interrupted change was discarded: rebuild whatever the check says
};

struct repair_run {
  std::string dir;
  bool dry = false;
  bool reset_claims = false;
  int actions = 0;
  bool cannot = false;
};

// The tables of one repair in the order given, with the three mail tables
// picked out (null when not given).  The states are made once and never
// move: the handles point into them.
struct repair_set {
  std::vector<table_state> states;
  std::vector<table_state*> all;
  table_state* toco = nullptr;
  table_state* note = nullptr;
  table_state* encl = nullptr;
};

void action(repair_run& run, const std::string& line) {
  ++run.actions;
  say(line + "\n");
}

const char* error_text(int16_t code) {
  switch (code) {
    case kErrOpen: return "a file cannot be opened";
    case kErrCreate: return "a file cannot be created";
    case kErrDictionary: return "the dictionary is damaged";
    case kErrDictRead: return "the dictionary is incomplete";
    case kErrRecordNumber: return "the record lies outside the file";
    case kErrShortTransfer: return "the record is cut short or cannot be transferred";
    case kErrKeyChangeFailed: return "its entry cannot be entered";
    case kErrIndexBlock: return "an index block cannot be written";
    case kErrIndexCreate: return "the new index file cannot be written";
    case kErrNoMemory:
    case kErrNoMemoryTable:
    case kErrNoMemoryKeys: return "no memory";
    default: return "an unexpected failure of the engine";
  }
}

void print_fault(const std::string& name, const verify_fault& f) {
  std::string where = f.index >= 0 ? format("index %d", f.index) : f.block != 0 ? "index file" : "data file";
  if (f.block != 0) where += format(", block %ld", static_cast<long>(f.block));
  if (f.record != 0) where += format(", record %ld", static_cast<long>(f.record));
  char what[sizeof f.what + 1];
  std::memcpy(what, f.what, sizeof f.what);
  what[sizeof f.what] = '\0';
  say(name + ": fault: " + where + ": " + (what[0] != '\0' ? what : "(not described)") + "\n");
}

// ---------------------------------------------------------------------------
// 1. Exclusive use
// ---------------------------------------------------------------------------

void report_claim(void* context, int slot, const char* name, int count) {
  repair_run& run = *static_cast<repair_run*>(context);
  const char* verb = run.dry ? "would set" : "set";
  if (slot < 0) {
    action(run, format("TALVERN.LOK: %s the attach count from %d to 0", verb, count));
  } else {
    action(run, format("TALVERN.LOK: %s the open count of %.13s (slot %d) from %d to 0", verb, name, slot, count));
  }
}

}  // namespace

bool dictionary_shape(const std::string& path, int16_t* org, int16_t* nkeys) {
  data_dict* d = dt_open(path.c_str(), "r");
  if (d == nullptr) {
    forget_handled_error();  // false: the caller says what it means
    return false;
  }
  const uint8_t* hd = dtfindh(d);
  *org = get16(hd + dict_layout::kHeaderOrg);
  *nkeys = get16(hd + dict_layout::kHeaderNkeys);
  dtclose(d);
  return true;
}

namespace {

// Whether the table has an index file by its dictionary and the file is
// missing (false when the dictionary cannot be read: the open says why).
bool index_file_missing(const table_state& s) {
  int16_t org = 0;
  int16_t nkeys = 0;
  if (!dictionary_shape(s.path, &org, &nkeys)) return false;
  bool has_index = org == kOrgIndexed || nkeys > 0;
  return has_index && !host::current_host().exists(s.path + ".i");
}

// The table's handle before its open: its record buffer, the open mode
// (read-only in a dry run) and the index it starts on.
void prepare_handle(const repair_run& run, table_state& s) {
  s.record.assign(kRecordBuffer, 0);
  s.h.name = s.name.c_str();
  s.h.dir = run.dir.c_str();
  s.h.mode = run.dry ? "r" : "u";
  s.h.record = s.record.data();
  s.h.recno = -1;
  s.h.index_no = s.org == kOrgIndexed || s.nkeys < 1 ? 0 : 1;
}

// Opens the prepared handle with the claim.  An interrupted change in the
// table's change file: a real repair's open finishes it (under the update
// lock) while its places still hold their old or new bytes; when it
// cannot, the change is discarded and the table rebuilt from its data
// file, which is the truth.  The status of the (last) open.
int16_t open_finishing_change(repair_run& run, table_state& s, OpenMode claim) {
  const int pending = dchange_file_state(s.path.c_str());
  if (pending == 1 && run.dry) {
    action(run, s.name + ": would finish the interrupted change in " + s.path + ".J, or discard it and rebuild the indexes");
  }
  int16_t status = table_open(&s.h, claim);
  if (status == kErrChangeFile && !run.dry) {
    if (s.h.is_open != 0) table_close(&s.h);
    forget_handled_error();  // the refusal is dealt with here: the change is discarded
    if (dchange_discard(s.path.c_str()) == 1) {
      action(run, s.name + ": discarded the interrupted change in " + s.path +
                      ".J (other writes since left it unfinishable); the indexes are rebuilt from the records");
      s.rebuild_indexes = true;
      s.h.recno = -1;
      status = table_open(&s.h, claim);
    }
  } else if (status == 0 && pending == 1 && !run.dry) {
    action(run, s.name + ": finished the interrupted change in " + s.path + ".J");
  }
  return status;
}

// Says why the table's open failed with status (failure: the engine's
// error state right after it), in words: busy, a change file that cannot
// be used (the repair changes nothing without one), or what the engine
// recorded.
void say_not_opened(const table_state& s, int16_t status, const db_error& failure) {
  if (status == kStatusBusy) {
    say(s.name + ": busy: another program has the table open; nothing was changed (when no program of the "
                 "mail area is running, --reset-claims clears the counts that killed programs left)\n");
    return;
  }
  int error = 0;
  const char* unusable = db_unusable_change_file(&error);
  std::string why;
  if (unusable != nullptr && std::string(unusable) == host::upper_ascii(s.name) + ".J") {
    why = std::string(unusable) + " cannot be opened for writing or made: " + system_error_words(error);
  } else if (failure.code == status) {
    why = engine_error_words(failure, s.name);
  } else {
    why = status_words(status, s.name);
  }
  say(s.name + format(": cannot repair: the table cannot be opened (%d): ", status) + why + "\n");
}

// Opens the table for the repair: claimed exclusively, mode "u".  False
// (with the reason printed) when it cannot be.
bool open_exclusive(repair_run& run, table_state& s) {
  host::Host& os = host::current_host();
  if (!os.exists(s.path)) {
    say(s.name + ": cannot repair: the data file " + s.path + " is missing\n");
    return false;
  }
  if (!dictionary_shape(s.path, &s.org, &s.nkeys)) {
    say(s.name + ": cannot repair: the dictionary " + s.path + ".D is missing or damaged\n");
    return false;
  }
  s.index_file = s.org == kOrgIndexed || s.nkeys > 0;
  const bool missing_index = s.index_file && !os.exists(s.path + ".i");
  if (missing_index && run.dry) {
    // Opening the table would make an empty index file.
    action(run, s.name + ": would build the missing index file " + s.path + ".I from the records");
    return true;
  }
  prepare_handle(run, s);
  // A dry run that was asked to reset the claims has not reset them: the
  // counts it would clear would refuse the exclusive claim, so it claims
  // the table as the check does, and reads only.
  const OpenMode claim = run.dry && run.reset_claims ? OpenMode::Shared : OpenMode::Exclusive;
  int16_t status = open_finishing_change(run, s, claim);
  if (status != 0 || s.h.is_open == 0) {
    const db_error failure = db_error_state();
    if (s.h.is_open != 0) table_close(&s.h);
    forget_handled_error();  // its words are in `failure`, said now
    say_not_opened(s, status, failure);
    return false;
  }
  // The repair does not use the application buffer: a field list the
  // dictionary does not match leaves an error of the open pending.
  forget_earlier_error();
  s.opened = true;
  // The open made an empty index file; the rebuild fills it.
  if (missing_index) action(run, s.name + ": the index file " + s.path + ".I was missing: it is built again from the records");
  return true;
}

// 1. Exclusive use: every table claimed before anything is changed; a
// table that cannot be had stops the whole repair.  Opening a table whose
// index file is missing makes an empty one, so those come last, once every
// other table is had (their own claim comes before the file is made).
// Then each open table's update lock is held until the end.
bool take_exclusive_use(repair_run& run, const std::vector<table_state*>& all) {
  bool all_open = true;
  for (int pass = 0; pass < 2 && all_open; ++pass) {
    for (table_state* s : all) {
      if (index_file_missing(*s) != (pass == 1)) continue;
      if (!open_exclusive(run, *s)) all_open = false;
    }
  }
  if (!all_open) return false;
  for (table_state* s : all) {
    if (!s->opened) continue;
    s->held = true;
    if (!begin_update_hold(&s->h)) {
      say(s->name + ": note: the table has no entry in a usable TALVERN.LOK: it is repaired without coordination\n");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// 2. Rebuilding
// ---------------------------------------------------------------------------

// Reads every record once: 0, or the first record that cannot be read.
int32_t unreadable_record(table_state& s, int16_t* code) {
  db_table* t = s.h.table;
  int32_t count = dnrec(t);
  if (count < 0) {
    *code = derror();
    return -1;
  }
  for (int32_t n = 1; n <= count; ++n) {
    if (dread(s.record.data(), n, t) == n) continue;
    int16_t e = derror();
    if (e == kErrNotActive) continue;
    if (e == kErrRecordNumber && s.org == kOrgHashed) break;  // a short hashed file
    *code = e;
    return n;
  }
  return 0;
}

bool index_faults(table_state& s, const verify_report& r) {
  if (!s.index_file) return false;
  if (r.lost_blocks > 0 || r.fault_count > kShownFaults) return true;
  for (int32_t i = 0; i < r.fault_count && i < kShownFaults; ++i) {
    if (r.faults[i].index >= 0 || r.faults[i].block != 0) return true;
  }
  // An index file too short for its header.
  int64_t size = host::current_host().size(db_table_index_fd(s.h.table));
  return size < 2 * kBlockSize;
}

// The verifier's report of the table, or null when it cannot be checked.
std::unique_ptr<verify_report> verify(table_state& s) {
  auto r = std::make_unique<verify_report>();
  if (dverify(s.h.table, r.get()) < 0) return nullptr;
  return r;
}

bool clean(const verify_report& r) {
  return r.fault_count == 0 && r.lost_blocks == 0 && r.lost_records == 0;
}

void not_repaired(repair_run& run, table_state& s, const std::string& why) {
  say(s.name + ": cannot repair: " + why + "; the table is not repaired\n");
  s.failed = true;
  run.cannot = true;
}

void rebuild_index(repair_run& run, table_state& s, int32_t active) {
  const std::string index_path = s.path + ".i";
  const std::string fresh = s.path + kNewIndexExt;
  if (run.dry) {
    action(run, s.name + ": would rebuild the index file from its " + counted(active, "active record", "active records"));
    return;
  }
  rebuild_result res;
  if (drebuild_index(s.h.table, fresh.c_str(), &res) != 1) {
    int16_t code = derror();
    host::current_host().remove(fresh);
    if (res.bad_record > 0) {
      not_repaired(run, s, format("the index entries of record %ld cannot be made (%s, %d)",
                                  static_cast<long>(res.bad_record), error_text(code), code));
    } else {
      not_repaired(run, s, format("the new index file cannot be written (%s, %d)", error_text(code), code));
    }
    return;
  }
  // The new file takes the owner, group and mode of the one it replaces:
  // the accounts that used the old index use the new one alike.
  host::Host& os = host::current_host();
  int fresh_fd = os.open(fresh, host::Access::kReadWrite);
  if (fresh_fd >= 0) {
    os.take_owner(fresh_fd, os.exists(index_path) ? index_path : s.path);
    os.close(fresh_fd);
  }
  // The table's descriptor lets go of the old file; the claim and the
  // update lock stay.  One rename puts the new file in place.
  table_suspend(&s.h);
  forget_earlier_error();  // the resume below tells whether the table is had again
  bool renamed = host::current_host().rename(fresh, index_path) == 0;
  if (!renamed) host::current_host().remove(fresh);
  int16_t status = table_resume(&s.h);
  if (status != 0 || s.h.table == nullptr) {
    forget_handled_error();  // the status is said
    s.opened = s.h.is_open != 0;
    not_repaired(run, s, format("the table cannot be opened again after its index was rebuilt (%d)", status));
    return;
  }
  forget_earlier_error();  // the resume's own positioning
  if (!renamed) {
    not_repaired(run, s, "the new index file cannot be put in place");
    return;
  }
  action(run, s.name + ": rebuilt the index file from its " + counted(res.records, "active record", "active records"));
}

void rebuild(repair_run& run, table_state& s) {
  if (!s.opened || s.failed) return;
  int16_t code = 0;
  int32_t bad = unreadable_record(s, &code);
  if (bad != 0) {
    not_repaired(run, s, bad < 0 ? format("its records cannot be counted (%d)", code)
                                 : format("record %ld cannot be read (%s, %d)", static_cast<long>(bad),
                                          error_text(code), code));
    return;
  }
  std::unique_ptr<verify_report> r = verify(s);
  if (r == nullptr) {
    not_repaired(run, s, format("it cannot be checked (%d)", derror()));
    return;
  }
  bool indexes = index_faults(s, *r) || s.rebuild_indexes;
  int32_t active = r->records;
  if (indexes) rebuild_index(run, s, active);
  if (s.failed) return;
  // The rebuilt index is the truth now: the record marked done last in
  // the change file no longer describes it (see dchange_pending).
  if (indexes && !run.dry) dchange_discard(s.path.c_str());
  int sound = dchain_sound(s.h.table);
  if (sound < 0) {
    not_repaired(run, s, format("its free-record chain cannot be read (%d)", derror()));
  } else if (sound == 0) {
    if (run.dry) {
      action(run, s.name + ": would link every deleted record into the free-record chain again");
      return;
    }
    int32_t bad_record = 0;
    int32_t n = drebuild_chain(s.h.table, &bad_record);
    int16_t e = derror();
    if (n < 0) {
      not_repaired(run, s, format("the free-record chain cannot be rebuilt at record %ld (%d)",
                                  static_cast<long>(bad_record), e));
    } else {
      action(run, s.name + ": rebuilt the free-record chain from its " + counted(n, "deleted record", "deleted records"));
    }
  }
}

// 2. Rebuilding: a new index file that an earlier repair left goes first,
// then each table's indexes and free-record chain are rebuilt as needed.
void rebuild_tables(repair_run& run, const std::vector<table_state*>& all) {
  host::Host& os = host::current_host();
  for (table_state* s : all) {
    if (!s->opened || !os.exists(s->path + kNewIndexExt)) continue;
    if (!run.dry) os.remove(s->path + kNewIndexExt);
    // Named as it stands in the area: its last component in upper case.
    action(run, s->name + ": " + (run.dry ? "would remove " : "removed ") + s->path + ".$I" +
                    ", left by a repair that did not finish");
  }
  for (table_state* s : all) rebuild(run, *s);
}

// ---------------------------------------------------------------------------
// 3. Interrupted removals
// ---------------------------------------------------------------------------

struct orphan {
  int32_t recno;
  std::string id;    // as stored (up to 8 characters)
  std::string file;  // enclosure file field (13 bytes, up to a NUL)
  bool plain;        // the file name is a plain file name of the mail area
};

// The item identifiers of MAILTOCO's active records: the first field of
// its primary key, read through a buffer list of that field alone.  False
// when they cannot be read.
bool mailtoco_ids(table_state& s, std::set<std::string>* ids) {
  db_table* t = s.h.table;
  std::optional<dict_key> key = dtfindk(db_table_dict(t), 0);
  std::optional<dict_field> f = key.has_value() && key->fields[0] > 0 ? dtfindn(db_table_dict(t), key->fields[0]) : std::nullopt;
  if (!f.has_value()) return false;
  const char* names[2] = {f->name, nullptr};
  size_t len = static_cast<size_t>(f->length);
  int32_t count = dnrec(t);
  if (count < 0 || dblist(names, t) < 0 || len > kRecordBuffer) {
    forget_handled_error();  // false: the identifiers cannot be read
    return false;
  }
  for (int32_t n = 1; n <= count; ++n) {
    if (dread(s.record.data(), n, t) == n) {
      ids->insert(compare_id(raw_id(s.record.data(), len)));
      continue;
    }
    // Only a record known not to be active is passed over: an item whose
    // record could not be read would look like one without recipients,
    // and its note text and enclosures would go.
    if (derror() != kErrNotActive) return false;
  }
  return true;
}

// The records of MAILNOTE or MAILENCL (laid out by their field lists) whose
// item is not in ids; with all_names, the enclosure files every active
// record names.
std::vector<orphan> orphans_of(table_state& s, bool encl, const std::set<std::string>& ids,
                               std::set<std::string>* all_names) {
  std::vector<orphan> out;
  db_table* t = s.h.table;
  int32_t count = dnrec(t);
  for (int32_t n = 1; n <= count; ++n) {
    // A record that cannot be read is no orphan to remove.
    if (dread(s.record.data(), n, t) != n) continue;
    const uint8_t* idf = s.record.data() + (encl ? kEnclItemId : kTbNoteId);
    orphan o{n, raw_id(idf, encl ? kEnclItemIdSize : 10), "", false};
    if (encl) {
      const uint8_t* nf = s.record.data() + kEnclFile;
      size_t k = 0;
      while (k < kEnclFileSize && nf[k] != 0) ++k;
      o.file.assign(reinterpret_cast<const char*>(nf), k);
      o.plain = plain_file_name(nf, kEnclFileSize);
      if (all_names != nullptr && o.plain) all_names->insert(host::upper_ascii(o.file));
    }
    if (ids.count(compare_id(o.id)) == 0) out.push_back(o);
  }
  // A record that cannot be read is no orphan to remove (the check that
  // follows the repair names it).
  forget_handled_error();
  return out;
}

// Whether record n is still the orphan's record.
bool still_there(table_state& s, const orphan& o, bool encl) {
  if (dread(s.record.data(), o.recno, s.h.table) != o.recno) {
    forget_handled_error();  // gone, or no longer readable: not the orphan's record
    return false;
  }
  const uint8_t* idf = s.record.data() + (encl ? kEnclItemId : kTbNoteId);
  return raw_id(idf, encl ? kEnclItemIdSize : 10) == o.id;
}

// Groups the orphans by item, in the order of their first records.
std::vector<std::pair<std::string, std::vector<orphan>>> by_item(const std::vector<orphan>& list) {
  std::vector<std::pair<std::string, std::vector<orphan>>> items;
  std::map<std::string, size_t> at;
  for (const orphan& o : list) {
    auto it = at.find(o.id);
    if (it == at.end()) {
      at[o.id] = items.size();
      items.push_back({o.id, {o}});
    } else {
      items[it->second].second.push_back(o);
    }
  }
  return items;
}

void finish_notes(repair_run& run, table_state& note, const std::set<std::string>& ids) {
  for (const auto& [id, blocks] : by_item(orphans_of(note, false, ids, nullptr))) {
    if (run.dry) {
      action(run, note.name + format(": would remove the note text of item %s (%zu %s): the item has no MAILTOCO record",
                                     shown(id).c_str(), blocks.size(), blocks.size() == 1 ? "block" : "blocks"));
      continue;
    }
    delete_text(id.c_str(), &note.h);
    forget_handled_error();  // what the deletion did is read back below
    size_t left = 0;
    for (const orphan& o : blocks) left += still_there(note, o, false) ? 1 : 0;
    if (left < blocks.size()) {
      size_t gone = blocks.size() - left;
      action(run, note.name + format(": removed the note text of item %s (%zu %s): the item has no MAILTOCO record",
                                     shown(id).c_str(), gone, gone == 1 ? "block" : "blocks"));
    }
  }
}

void finish_enclosures(repair_run& run, table_state& encl, const std::set<std::string>& ids) {
  host::Host& os = host::current_host();
  encl.h.index_no = 0;
  table_set_index(&encl.h);
  forget_earlier_error();  // a failure shows in the reads that follow
  for (const auto& [id, records] : by_item(orphans_of(encl, true, ids, nullptr))) {
    std::vector<bool> existed;
    for (const orphan& o : records) existed.push_back(o.plain && os.exists(run.dir + o.file));
    if (!run.dry) {
      mail_area area;
      area.path = run.dir.c_str();  // the enclosure files' directory
      remove_item_enclosures(&area, id.c_str(), &encl.h);
      // (The files go once their records' deletion is in the table.)
      for (const auto& file : area.batch.files) delete_area_file(&area, file.second);
      forget_handled_error();  // what the removal did is read back below
    }
    for (size_t i = 0; i < records.size(); ++i) {
      const orphan& o = records[i];
      if (!run.dry && still_there(encl, o, true)) continue;  // named among the faults that remain
      std::string what = format("%s enclosure record %ld of item %s", run.dry ? "would remove" : "removed",
                                static_cast<long>(o.recno), shown(id).c_str());
      if (!o.plain) {
        what += "; its file name \"" + shown(o.file) + "\" is not a plain file name of the mail area, so no file " +
                (run.dry ? "would be" : "was") + " deleted";
      } else if (existed[i]) {
        what += " and its file " + shown(o.file);
      } else {
        what += "; its file " + shown(o.file) + (run.dry ? " is" : " was") + " already gone";
      }
      action(run, encl.name + ": " + what + " (the item has no MAILTOCO record)");
    }
  }
}

// Files of the directory that no enclosure record names, besides the files
// of the tables the lock file lists (and of those repaired) and the lock
// file itself.
void list_unnamed_files(repair_run& run, table_state& encl, const std::vector<table_state*>& tables) {
  std::set<std::string> named;
  orphans_of(encl, true, {}, &named);
  std::set<std::string> known = {"TALVERN.LOK", "VARNOLT.J"};
  auto add_table = [&known](std::string n) {
    n = host::upper_ascii(n);
    for (const char* ext : {"", ".D", ".I", ".TAL", ".$I", ".J"}) known.insert(n + ext);
  };
  for (const table_state* s : tables) add_table(s->name);
  const lock_file_node* node = encl.h.lock_slot;
  for (int i = 0; node != nullptr && node->names != nullptr && i < node->entries; ++i) {
    const uint8_t* cell = node->names + 13 * i;
    size_t k = 0;
    while (k < 13 && cell[k] != 0) ++k;
    if (k > 0) add_table(std::string(reinterpret_cast<const char*>(cell), k));
  }
  std::vector<std::string> files;
  if (host::current_host().list_dir(run.dir, &files) != 0) {
    say(encl.name + ": the files of the mail-area directory cannot be listed\n");
    return;
  }
  for (const std::string& f : files) {
    std::string u = host::upper_ascii(f);
    if (known.count(u) != 0 || named.count(u) != 0) continue;
    say(encl.name + ": file " + shown(f) + ": no enclosure record names it (left in place)\n");
  }
}

// 3. Interrupted removals, once MAILTOCO is sound: the note text and
// enclosures of items without MAILTOCO records, then the files no
// enclosure record names.
void finish_interrupted_removals(repair_run& run, const repair_set& set) {
  table_state* toco = set.toco;
  std::set<std::string> ids;
  bool ids_ok = false;
  if (toco != nullptr && toco->opened && !toco->failed) {
    std::unique_ptr<verify_report> r = run.dry ? nullptr : verify(*toco);
    bool sound = run.dry || (r != nullptr && clean(*r));
    if (sound) ids_ok = mailtoco_ids(*toco, &ids);
  }
  for (table_state* s : {set.note, set.encl}) {
    if (s == nullptr || !s->opened || s->failed) continue;
    bool fits = s == set.note ? mailnote_layout_fits(&s->h) : mailencl_layout_fits(&s->h);
    if (!fits) {
      not_repaired(run, *s,
                   "its field list " + s->name + ".TAL does not give the fields the removal reads, so "
                   "interrupted removals are not finished");
      continue;
    }
    if (!ids_ok) {
      if (toco != nullptr && toco->opened && !toco->failed) {
        say(s->name + ": interrupted removals are not finished while MAILTOCO has faults\n");
      }
      continue;
    }
    if (s == set.note) finish_notes(run, *s, ids);
    if (s == set.encl) finish_enclosures(run, *s, ids);
  }
  table_state* encl = set.encl;
  if (encl != nullptr && encl->opened && !encl->failed && ids_ok) list_unnamed_files(run, *encl, set.all);
}

// ---------------------------------------------------------------------------
// 4. What remains
// ---------------------------------------------------------------------------

// Prints the faults of the table that remain: true when it is sound.
bool report_remaining(table_state& s) {
  std::unique_ptr<verify_report> r = verify(s);
  if (r == nullptr) {
    say(s.name + format(": cannot check: %d\n", derror()));
    return false;
  }
  bool ok = clean(*r);
  int32_t shown = r->fault_count < kShownFaults ? r->fault_count : kShownFaults;
  for (int32_t i = 0; i < shown; ++i) print_fault(s.name, r->faults[i]);
  if (r->fault_count > shown) say(s.name + ": " + counted(r->fault_count - shown, "more fault", "more faults") + " not shown\n");
  if (r->lost_blocks > 0) {
    say(s.name + ": fault: index file: " + counted(r->lost_blocks, "block is", "blocks are") +
        " in no tree and not on the free-block list (lost space)\n");
  }
  if (r->lost_records > 0) {
    say(s.name + ": fault: data file: " + counted(r->lost_records, "deleted record is", "deleted records are") +
        " not on the free-record chain (lost space)\n");
  }
  return ok;
}

bool report_orphans(table_state& s, bool encl, const std::set<std::string>& ids) {
  std::vector<orphan> left = orphans_of(s, encl, ids, nullptr);
  for (const orphan& o : left) {
    say(s.name + format(": fault: data file, record %ld: item %s has no MAILTOCO record (a removal that did not finish)\n",
                        static_cast<long>(o.recno), shown(o.id).c_str()));
  }
  return left.empty();
}

// 4. What remains, as the check tells it: the tables on their own, then
// (with a sound MAILTOCO) the orphans of the others.  The number of tables
// with faults.
int report_what_remains(const repair_set& set) {
  std::map<const table_state*, bool> sound;
  for (table_state* s : set.all) {
    if (s->opened && !s->failed) sound[s] = report_remaining(*s);
  }
  std::set<std::string> ids;
  table_state* toco = set.toco;
  bool toco_sound = toco != nullptr && sound.count(toco) != 0 && sound[toco] && mailtoco_ids(*toco, &ids);
  for (table_state* s : {set.note, set.encl}) {
    if (toco_sound && s != nullptr && sound.count(s) != 0 && sound[s]) sound[s] = report_orphans(*s, s == set.encl, ids);
  }
  int faulty = 0;
  for (const auto& [s, ok] : sound) faulty += ok ? 0 : 1;
  return faulty;
}

}  // namespace

namespace {
int repair_tables(const char* dir, const char* const* tables, int count, const repair_options& options);
}  // namespace

int run_repair(const char* dir, const char* const* tables, int count, const repair_options& options) {
  // A real repair records its own table changes as every writer does, and
  // its opens finish (or refuse) what a killed program left in them.
  db_use_change_files(!options.dry_run, false);
  int r = repair_tables(dir, tables, count, options);
  db_use_change_files(false, false);
  return r;
}

namespace {

// Whether a table is named twice (said): an argument that cannot be used
// changes nothing.
bool named_twice(const char* const* tables, int count) {
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < i; ++j) {
      if (host::same_text_nocase(tables[i], tables[j])) {
        say(format("varnolt-check: the table %s is named twice\n", tables[i]));
        return true;
      }
    }
  }
  return false;
}

void name_tables(const repair_run& run, const char* const* tables, int count, repair_set* set) {
  set->states.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    table_state& s = set->states[static_cast<size_t>(i)];
    s.name = tables[i];
    s.path = run.dir + s.name;
    set->all.push_back(&s);
    if (host::same_text_nocase(s.name.c_str(), "MAILTOCO")) set->toco = &s;
    if (host::same_text_nocase(s.name.c_str(), "MAILNOTE")) set->note = &s;
    if (host::same_text_nocase(s.name.c_str(), "MAILENCL")) set->encl = &s;
  }
}

// With --reset-claims: the lock file's counts set to 0 first.  False (said)
// when they cannot be written: then nothing else is done.
bool reset_claims(repair_run& run) {
  int16_t r = reset_lock_claims(run.dir.c_str(), run.dry, report_claim, &run);
  if (r == -1) say("TALVERN.LOK: no lock file to reset (it is missing or its header cannot be read)\n");
  if (r == -2) {
    say("TALVERN.LOK: the counts cannot be written; nothing else was changed\n");
    say("varnolt-check: repair: not every table could be repaired\n");
    return false;
  }
  return true;
}

// Every hold ended and every table closed.
void release_tables(const std::vector<table_state*>& all) {
  for (table_state* s : all) {
    if (s->held) end_update_hold(&s->h);
    if (s->opened || s->h.is_open != 0) table_close(&s->h);
    // The repair's changes were written (and checked) before: a close that
    // fails leaves nothing for its report to say.
    forget_handled_error();
  }
}

// The report's last line, and the exit code.
int last_line(const repair_run& run, bool all_open, int faulty, int count) {
  if (!all_open || run.cannot) {
    say(std::string("varnolt-check: repair: ") + (all_open ? "not every table could be repaired" : "nothing was changed") +
        "\n");
    return kExitCannot;
  }
  if (run.dry) {
    say("varnolt-check: dry run: " + counted(run.actions, "action", "actions") + "; nothing was changed\n");
    return run.actions > 0 ? kExitFaults : kExitSound;
  }
  if (faulty > 0) {
    say("varnolt-check: repair: " + counted(run.actions, "action", "actions") + "; faults remain in " +
        std::to_string(faulty) + " of " + counted(count, "table", "tables") + "\n");
    return kExitFaults;
  }
  say("varnolt-check: repair: " + counted(run.actions, "action", "actions") + "; " + counted(count, "table", "tables") +
      " sound\n");
  return kExitSound;
}

int repair_tables(const char* dir, const char* const* tables, int count, const repair_options& options) {
  if (named_twice(tables, count)) return kExitCannot;
  repair_run run;
  run.dir = dir != nullptr ? dir : "";
  run.dry = options.dry_run;
  run.reset_claims = options.reset_claims;
  if (options.reset_claims && !reset_claims(run)) return kExitCannot;

  repair_set set;
  name_tables(run, tables, count, &set);
  const bool all_open = take_exclusive_use(run, set.all);
  int faulty = 0;
  if (all_open) {
    rebuild_tables(run, set.all);
    finish_interrupted_removals(run, set);
    if (!run.dry) faulty = report_what_remains(set);
  }
  release_tables(set.all);
  return last_line(run, all_open, faulty, count);
}

}  // namespace
