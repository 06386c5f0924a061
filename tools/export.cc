// The export of varnolt-export (tools/export.h).
//
//   varnolt-export [--items | --table NAME] [--format jsonl|csv]
//                  [--cutoff DATE] [--user USERID@WORKGROUP@DOMAIN]
//                  [-o FILE] [--] [MAILDIR]
//
// --items (the default) writes one JSON object per mail item: its
// recipient records, its note text deciphered and its enclosures.  With
// --cutoff and --user only the recipient records a purge with that date
// and address would remove are written, and only the items that have one:
// the dates and addresses are read, checked and compared by the purge's
// own code.  --table NAME writes every active record of one table.
//
// The export only reads.  It opens the tables read-only, counts nothing in
// the lock file (a killed export leaves no claim behind), and reads each
// table under a short hold of its update lock per batch of records, so
// that what it shows of a batch is what the table held at one moment while
// other programs write.  Nothing is written to the output while a lock is
// held.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cmdline.h"
#include "purge/datetext.h"
#include "purge/itemread.h"
#include "purge/progress.h"
#include "purge/recordjson.h"
#include "purge/removal.h"
#include "purge/selection.h"
#include "purge/exitcodes.h"
#include "purge/text.h"
#include "tools/export.h"

namespace {

// Records read under one hold of a table's update lock (--table), and mail
// items (--items): each hold lasts a few milliseconds.
constexpr int kBatchRecords = 256;
constexpr size_t kBatchItems = 64;
constexpr size_t kFlushBytes = 1 << 16;

void say_out(const char* text) { host::current_host().write_stdout(text, std::strlen(text)); }

void say_error(const std::string& text) { print_warning(("varnolt-export: " + text + "\n").c_str()); }

const char kUsage[] =
    "usage: varnolt-export [--items | --table NAME] [--format jsonl|csv]\n"
    "                      [--cutoff DATE] [--user USERID@WORKGROUP@DOMAIN]\n"
    "                      [-o FILE] [--] [MAILDIR]\n";

const char kHelp[] =
    "\n"
    "Writes the contents of a mail area without changing it.\n"
    "  --items        one JSON object per mail item (the default): item_id, date,\n"
    "                 time, recipients, note, enclosures\n"
    "  --table NAME   one line or row per active record of table NAME\n"
    "  --format F     jsonl (the default) or csv (with --table)\n"
    "  --cutoff DATE  only what varnolt DATE would delete (month/day/year)\n"
    "  --user ADDR    only what varnolt DATE MAILDIR ADDR would delete\n"
    "  -o FILE        write to FILE instead of standard output\n"
    "Environment: VARNOLT_CODEPAGE (the area's code page, default CP437),\n"
    "VARNOLT_CIPHER_KEY (as for varnolt), VARNOLT_DRIVE_X (as for varnolt).\n"
    "Exit codes: 0 written in full, 9 a failure (named on standard error).\n";

// Where the lines go: standard output or -o FILE, in large writes.  A
// reader that went away (a closed pipe) ends the export quietly.
struct output {
  int fd = -1;  // -o FILE, or -1 for standard output
  int64_t offset = 0;
  std::string pending;
  bool failed = false;
  bool pipe_closed = false;
  int error = 0;

  bool flush() {
    if (failed) return false;
    if (pending.empty()) return true;
    host::Host& os = host::current_host();
    long n = fd >= 0 ? os.write_at(fd, pending.data(), pending.size(), offset)
                     : os.write_stdout(pending.data(), pending.size());
    if (n != static_cast<long>(pending.size())) {
      failed = true;
      error = n < 0 ? os.last_error() : ENOSPC;
      pipe_closed = error == EPIPE;
      return false;
    }
    offset += n;
    pending.clear();
    return true;
  }
  bool add(const std::string& line) {
    pending += line;
    return pending.size() < kFlushBytes || flush();
  }
};

// Records done so far, with a rate and an estimated end, on standard error
// when it is a terminal (purge/progress.h: nothing is shown to a pipe or a
// log file, and nothing while a lock is held).
struct progress {
  progress_meter meter;
  uint64_t done = 0;
  uint64_t total = 0;  // what the tables held at the start, for the estimate

  void start(uint64_t all) {
    start_progress(&meter, "varnolt-export");
    total = all;
  }
  void step(uint64_t n) {
    done += n;
    if (!progress_due(&meter)) return;
    std::string text = std::to_string(done) + " records, " + progress_rate(&meter, done, "records");
    const int64_t ms = host::current_host().monotonic_ms() - meter.started_ms;
    if (total > done && done > 0 && ms > 0) {
      const uint64_t left_s = (total - done) * static_cast<uint64_t>(ms) / done / 1000;
      text += ", about " + std::to_string(left_s) + " s left";
    }
    show_progress(&meter, text);
  }
  void end() { end_progress(&meter); }
};

struct export_request {
  bool table_mode = false;
  std::string table;  // upper case
  bool csv = false;
  const char* output_path = nullptr;
  purge_request sel;  // area_path, cutoff_day, the address
};

constexpr int kParsedRun = 0;
constexpr int kParsedDone = 1;

// A table name: a plain file name of the mail area, without an extension
// (the engine adds ".D" and ".I"), of at most 8 characters.
bool plain_table_name(const std::string& name) {
  if (name.empty() || name.size() > 8) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '$';
    if (!ok) return false;
  }
  return true;
}

int parse(int argc, char** argv, export_request* req) {
  const char* cutoff = nullptr;
  const char* user = nullptr;
  const char* dir = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        say_error(std::string(name) + " needs a value");
        return nullptr;
      }
      return argv[++i];
    };
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      say_out(kUsage);
      say_out(kHelp);
      return kParsedDone;
    } else if (options && a == "--version") {
      say_out("varnolt-export " VARNOLT_VERSION "\n");
      return kParsedDone;
    } else if (options && a == "--items") {
      req->table_mode = false;
    } else if (options && a == "--table") {
      const char* v = value("--table");
      if (v == nullptr) return kExitFailed;
      if (!plain_table_name(v)) {
        say_error(std::string("not a table name: ") + v);
        return kExitFailed;
      }
      req->table_mode = true;
      req->table = host::upper_ascii(v);
    } else if (options && (a == "--format" || a.rfind("--format=", 0) == 0)) {
      const char* v = a == "--format" ? value("--format") : argv[i] + 9;
      if (v == nullptr) return kExitFailed;
      std::string f = v;
      if (f != "jsonl" && f != "csv") {
        say_error("--format is jsonl or csv, not " + f);
        return kExitFailed;
      }
      req->csv = f == "csv";
    } else if (options && a == "--cutoff") {
      if ((cutoff = value("--cutoff")) == nullptr) return kExitFailed;
    } else if (options && a == "--user") {
      if ((user = value("--user")) == nullptr) return kExitFailed;
    } else if (options && a == "-o") {
      if ((req->output_path = value("-o")) == nullptr) return kExitFailed;
    } else if (options && a.size() > 1 && a[0] == '-') {
      say_error("unknown option " + a);
      print_warning(kUsage);
      return kExitFailed;
    } else if (dir == nullptr) {
      dir = argv[i];
    } else {
      say_error(std::string("one mail-area directory only: ") + argv[i]);
      print_warning(kUsage);
      return kExitFailed;
    }
  }
  if (req->csv && !req->table_mode) {
    say_error("--format csv goes with --table: an item holds lists (use jsonl)");
    return kExitFailed;
  }
  // The same checks, and the same texts, as the purge's own.
  req->sel.cutoff_day = INT32_MAX;
  if (cutoff != nullptr && !read_calendar_date(cutoff, &req->sel.cutoff_day)) {
    say_error(std::string("the date ") + cutoff + " is not a calendar date: give it as month/day/year, e.g. 12/31/93");
    return kExitFailed;
  }
  if (dir != nullptr && !take_area_path(dir, &req->sel)) return kExitFailed;
  if (user != nullptr && !take_address(user, &req->sel)) return kExitFailed;
  if (req->table_mode && (cutoff != nullptr || user != nullptr)) {
    say_error("--cutoff and --user select mail items: they go with --items");
    return kExitFailed;
  }
  return kParsedRun;
}

std::string area_name(const char* dir) {
  return dir[0] != '\0' ? std::string(dir) : std::string("the current directory");
}

// Opening a table whose index file is missing would create an empty one:
// such a table is refused before it is opened.
bool index_file_missing(const char* dir, const std::string& table) {
  host::Host& os = host::current_host();
  std::string path = std::string(dir) + table;
  return os.exists(path) && !os.exists(path + ".I");
}

std::string engine_cause() {
  const db_error& e = db_error_state();
  // An open refused without an engine error: the claim was refused.
  if (e.code == 0) return "held exclusively by another program";
  std::string text = "engine error " + std::to_string(e.code);
  if (e.detail != 0 && e.code == kErrOpen) text += " (" + std::string(std::strerror(static_cast<int>(e.detail))) + ")";
  return text;
}

bool stopped() { return host::stop_signal() != 0; }

// The end of an export: what stopped it, told on standard error (a closed
// pipe stops it quietly).
int finish(output* out, progress* shown, bool ok) {
  if (ok) out->flush();
  shown->end();
  if (out->fd >= 0) {
    host::Host& os = host::current_host();
    if (os.close(out->fd) != 0 && !out->failed) {
      out->failed = true;
      out->error = os.last_error();
    }
    out->fd = -1;
  }
  if (out->pipe_closed) return kExitFailed;
  if (out->failed) {
    say_error(std::string("cannot write the output: ") + std::strerror(out->error));
    return kExitFailed;
  }
  if (ok && stopped()) {
    say_error("interrupted");
    return kExitFailed;
  }
  return ok ? kExitOk : kExitFailed;
}

// --table NAME: every active record in record-number order.
int export_table(const export_request& req, output* out, progress* shown) {
  const char* dir = req.sel.area_path;
  if (index_file_missing(dir, req.table)) {
    say_error("cannot open " + std::string(dir) + req.table + ": its index file " + req.table + ".I is missing");
    return finish(out, shown, false);
  }
  set_catalogue_dir(dir);
  table_handle* h = nullptr;
  uint8_t* unused = nullptr;
  set_db_error(0, 0, nullptr, 0);
  forget_earlier_error();  // engine_cause() then tells the open's own failure
  if (open_table(&h, &unused, 0, req.table.c_str()) != 0) {
    say_error("cannot open " + std::string(dir) + req.table + ": " + engine_cause());
    return finish(out, shown, false);
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(application_size(h->table)) + 1);
  h->record = buffer.data();
  std::vector<field_view> fields = table_fields(h->table, req.table == "MAILTOCO");
  std::vector<std::string> header = csv_header(fields);
  int32_t count = dnrec(h->table);
  shown->start(count > 0 ? static_cast<uint64_t>(count) : 0);
  bool ok = !req.csv || out->add(csv_line(header));
  std::string failure;
  int32_t r = 1;
  bool more = true;
  std::vector<json> batch;
  while (ok && more && !stopped()) {
    batch.clear();
    begin_update_hold(h);
    int32_t n = dnrec(h->table);
    if (n < 0) {
      failure = engine_cause();
      more = false;
    }
    for (int k = 0; more && k < kBatchRecords; ++k, ++r) {
      if (r > n) {
        more = false;
        break;
      }
      h->recno = r;
      int16_t st = table_read(h);
      if (st == kErrNotActive) continue;
      if (st == kErrRecordNumber) {
        more = false;
        break;
      }
      if (st != 0) {
        failure = "record " + std::to_string(r) + " cannot be read: engine error " + std::to_string(st);
        more = false;
        break;
      }
      h->recno = r;
      batch.push_back(record_just_read(h, fields));
    }
    end_update_hold(h);
    for (const json& j : batch) {
      ok = out->add(req.csv ? csv_line(csv_cells(j, header)) : json_line(j) + "\n");
      if (!ok) break;
    }
    shown->step(batch.size());
  }
  h->record = nullptr;
  close_table(&h, &unused);
  if (!failure.empty()) {
    say_error(req.table + ": " + failure);
    return finish(out, shown, false);
  }
  return finish(out, shown, ok);
}

// The text of an item identifier field: up to its first NUL.
std::string id_text(const uint8_t* field) {
  size_t n = 0;
  while (n < kItemIdLength && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Opens MAILTOCO, MAILNOTE and MAILENCL of the area for the export.  False
// (said, with nothing left open) when one cannot be opened.
bool open_item_tables(const char* dir, mail_area* area) {
  for (const char* t : {"MAILTOCO", "MAILNOTE", "MAILENCL"}) {
    if (!index_file_missing(dir, t)) continue;
    say_error("cannot open " + std::string(dir) + t + ": its index file " + t + ".I is missing");
    return false;
  }
  area->path = dir;
  set_db_error(0, 0, nullptr, 0);
  forget_earlier_error();  // engine_cause() then tells the open's own failure
  int opened = open_mailtoco(area);
  if (opened != 0) {
    say_error("cannot open " + std::string(dir) + "MAILTOCO: " +
              (opened == kFieldListUnfit ? std::string("its field list MAILTOCO.TAL does not give the fields read")
                                         : engine_cause()));
    return false;
  }
  int note_opened = open_mailnote(area);
  int encl_opened = note_opened == 0 ? open_mailencl(area) : -2;
  if (note_opened != 0 || encl_opened != 0) {
    const char* which = note_opened != 0 ? "MAILNOTE" : "MAILENCL";
    int why = note_opened != 0 ? note_opened : encl_opened;
    say_error("cannot open " + std::string(dir) + which + ": " +
              (why == kFieldListUnfit ? std::string("its field list does not give the fields read") : engine_cause()));
    if (note_opened == 0) close_mailnote(area);
    close_mailtoco(area);
    return false;
  }
  return true;
}

// Where the walk of MAILTOCO's index 0 stands between batches.
struct item_walk {
  uint8_t next_key[kItemIdLength] = {};  // where the next batch begins
  // Every (record, item) met: an index that leads back to one would make
  // the walk go round for ever.
  std::set<std::pair<int32_t, std::string>> met;
  std::string failure;
  bool more = true;
};

// The next batch of items from MAILTOCO, under one hold of its update
// lock (buf: its application buffer): up to kBatchItems items, each with the recipient records the
// selection keeps.  The number of records walked.
uint64_t read_item_batch(table_handle* h, uint8_t* buf, const std::vector<field_view>& to_fields,
                         const purge_request& sel, item_walk* walk, std::vector<item_record>* batch) {
  uint64_t records = 0;
  begin_update_hold(h);
  std::memset(buf, 0, kMailtocoSize);
  std::memcpy(buf + kToItemId, walk->next_key, kItemIdLength);
  int16_t st = table_seek(h);
  for (;;) {
    if (st != 0 || h->recno < 0) {
      if (st != kErrNotFound && st != kErrIndexEmpty && st != kErrNoPosition) {
        walk->failure = "MAILTOCO cannot be read: engine error " + std::to_string(st);
      }
      walk->more = false;
      break;
    }
    std::string id = id_text(buf + kToItemId);
    bool new_item = batch->empty() || id != batch->back().id;
    if (new_item && batch->size() >= kBatchItems) {
      std::memcpy(walk->next_key, buf + kToItemId, kItemIdLength);
      break;
    }
    if (!walk->met.insert({h->recno, id}).second) {
      walk->failure = "the index of MAILTOCO leads back to record " + std::to_string(h->recno);
      walk->more = false;
      break;
    }
    ++records;
    if (new_item) {
      item_record item;
      item.id = id;
      item.day = get32(buf + kToItemDate);
      item.time = get32(buf + kToItemTime);
      batch->push_back(std::move(item));
    }
    if (purge_takes_record(buf, sel)) batch->back().recipients.push_back(record_just_read(h, to_fields));
    st = table_find_next(h);
  }
  end_update_hold(h);
  return records;
}

// The batch's note texts under one hold of MAILNOTE's update lock, and its
// enclosures under one of MAILENCL's.
void read_batch_remains(mail_area* area, const std::vector<field_view>& encl_fields, const char* dir,
                        item_walk* walk, std::vector<item_record>* batch) {
  begin_update_hold(area->mailnote);
  for (item_record& i : *batch) i.note = read_item_note(area->mailnote, i.id.c_str());
  end_update_hold(area->mailnote);
  begin_update_hold(area->mailencl);
  for (item_record& i : *batch) {
    if (!read_item_enclosures(area->mailencl, encl_fields, dir, i.id.c_str(), &i.enclosures) &&
        walk->failure.empty()) {
      walk->failure = "the index of MAILENCL leads back to a record already read";
      walk->more = false;
    }
  }
  end_update_hold(area->mailencl);
}

// --items: MAILTOCO walked through its index 0 (ITEM_ID), a batch of items
// per hold of its update lock; then the batch's note texts under one hold
// of MAILNOTE's, and its enclosures under one of MAILENCL's.
int export_items(const export_request& req, output* out, progress* shown) {
  const char* dir = req.sel.area_path;
  mail_area area;
  if (!open_item_tables(dir, &area)) return finish(out, shown, false);
  table_handle* h = area.mailtoco;
  std::vector<field_view> to_fields = table_fields(h->table, true);
  std::vector<field_view> encl_fields = table_fields(area.mailencl->table, false);
  int32_t count = dnrec(h->table);
  shown->start(count > 0 ? static_cast<uint64_t>(count) : 0);

  h->index_no = 0;
  table_set_index(h);
  item_walk walk;
  bool ok = true;
  std::vector<item_record> batch;
  while (ok && walk.more && !stopped()) {
    batch.clear();
    uint64_t records = read_item_batch(h, area.mailtoco_record, to_fields, req.sel, &walk, &batch);
    std::erase_if(batch, [](const item_record& i) { return i.recipients.empty(); });
    if (!batch.empty()) read_batch_remains(&area, encl_fields, dir, &walk, &batch);
    for (const item_record& i : batch) {
      ok = out->add(json_line(item_json(i)) + "\n");
      if (!ok) break;
    }
    shown->step(records);
  }
  close_mailencl(&area);
  close_mailnote(&area);
  close_mailtoco(&area);
  if (!walk.failure.empty()) {
    say_error(walk.failure);
    return finish(out, shown, false);
  }
  return finish(out, shown, ok);
}

int run_export(int argc, char** argv) {
  host::clear_stop_signal();
  host::install_stop_signals();
  clear_output_failed();
  clear_lock_wait_give_ups();
  // Every message of the purge's code goes to standard error: standard
  // output carries the data.
  report_to_stderr(true);
  set_lock_wait_program("varnolt-export");
  export_request req;
  int r = parse(argc, argv, &req);
  if (r == kParsedDone) return kExitOk;
  if (r != kParsedRun) return kExitFailed;
  const char* why = nullptr;
  if (load_cipher_key(&why) != 0) {
    say_error(why != nullptr ? why : "VARNOLT_CIPHER_KEY cannot be used");
    return kExitFailed;
  }
  std::string cp_why;
  if (load_area_codepage(&cp_why) != 0) {
    say_error(cp_why);
    return kExitFailed;
  }
  output out;
  if (req.output_path != nullptr) {
    out.fd = host::current_host().create_local(req.output_path, false);
    if (out.fd < 0) {
      say_error(std::string("cannot create ") + req.output_path + ": " +
                std::strerror(host::current_host().last_error()));
      return kExitFailed;
    }
  }
  // Read-only, counting nothing in the lock file; a lock file that cannot
  // be written is looked at read-only.
  set_lock_file_look_only(true);
  set_lock_file_read_only_fallback(true);
  set_catalogue_mode("r");
  db_use_change_files(false, false);
  for (const char* t : {"MAILTOCO", "MAILNOTE", "MAILENCL"}) {
    std::string name = req.table_mode ? req.table : t;
    if (dchange_file_state((std::string(req.sel.area_path) + name).c_str()) == 1) {
      say_error("warning: " + name + " in " + area_name(req.sel.area_path) +
                " has an interrupted change that the next writer finishes: the export shows it as it stands");
    }
    if (req.table_mode) break;
  }
  progress shown;
  return req.table_mode ? export_table(req, &out, &shown) : export_items(req, &out, &shown);
}

}  // namespace

int export_main(int argc, char** argv) {
  int rc = run_export(argc, argv);
  // The process-wide settings go back as they were, whatever the end.
  set_lock_file_look_only(false);
  set_lock_file_read_only_fallback(false);
  set_catalogue_mode("u");
  report_to_stderr(false);
  return rc;
}
