/*
 * Builds small mail areas on disk, reads them back, and works out what a purge should print and
 * leave behind. A MailArea fills three tables and a lock file in a temporary directory, and
 * snapshot_of turns such a directory into an AreaSnapshot, grouping recipients, note blocks,
 * enclosures and files by item id. From a snapshot taken before the run, walk_order and
 * expected_purge predict the report lines and removed records. purge_outcome then applies those
 * removals to the same snapshot and compares the result with a fresh one. The snapshot must
 * therefore be taken before the purge runs, either in this process or as a child program.
 */
#include "tests/support/area_fixture.h"

#ifdef _WIN32
#include "tests/support/winproc.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/datetext.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/capture_host.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

#ifndef VARNOLT_BIN_DIR
#error "VARNOLT_BIN_DIR must name the top build directory"
#endif

namespace testing_support {

// Leaves private_item, note and enclosures at their defaults; a test that needs them sets them on
// the returned spec.
MailItemSpec item(const std::string& id, int32_t date, int32_t time,
                  const std::vector<MailAddress>& to, const std::string& subject) {
  MailItemSpec s;
  s.id = id;
  s.date = date;
  s.time = time;
  s.to = to;
  s.subject = subject;
  return s;
}

int32_t day(const char* text) { return parse_date_text(text); }

std::vector<std::string> sample_lock_names() {
  return {"ADDRBOOK", "CALENDAR", "DISTLIST", "DOMAINS",  "FOLDERS",  "GATEWAYS", "GROUPS",
          "HOSTS",    "MAILENCL", "MAILFLDR", "MAILNOTE", "MAILTOCO", "NOTICES",  "OFFICES",
          "PHONEMSG", "POSTOFF",  "RESOURCE", "RULES",    "USERLIST"};
}

// An unknown id yields a shared empty state instead of an insertion, so a const snapshot can be
// asked about an item that is gone. Otherwise the reference points into this snapshot and lives no
// longer than it does.
const ItemState& AreaSnapshot::of(const std::string& id) const {
  static const ItemState kNone;
  auto it = items.find(id);
  return it == items.end() ? kNone : it->second;
}

// A field filled to its full width has no NUL, so size ends the text there; the check against
// buf.size() also cuts off a field that would run past the buffer.
std::string buffer_text(const std::vector<uint8_t>& buf, size_t offset, size_t size) {
  std::string s;
  for (size_t i = offset; i < offset + size && i < buf.size() && buf[i] != 0; ++i) {
    s += static_cast<char>(buf[i]);
  }
  return s;
}

namespace {

// Copies no terminator and does not pad, so dst must already be zeroed. Text longer than the field
// is cut at size.
void put_text(uint8_t* dst, size_t size, const std::string& s) {
  std::memcpy(dst, s.data(), std::min(size, s.size()));
}

// Restores the catalogue directory a scope changed.
class CatalogueDir {
 public:
  // The initialiser reads the old directory before the body replaces it. prev_ keeps the pointer,
  // not a copy of the text.
  explicit CatalogueDir(const char* dir) : prev_(catalogue_dir()) { set_catalogue_dir(dir); }
  ~CatalogueDir() { set_catalogue_dir(prev_); }

 private:
  const char* prev_;
};

// A status of 0 means success; otherwise error is overwritten and names the table given in what.
bool insert(table_handle* h, const char* what, std::string* error) {
  int16_t s = table_insert(h);
  if (s == 0) return true;
  *error = std::string("inserting into ") + what + " failed with status " + std::to_string(s);
  return false;
}

// Reads every active record of a table through the engine, with the
// table's field list as buffer list.
bool read_table(const std::string& dos_table, const std::vector<std::string>& fields,
                size_t buffer_size, std::vector<std::pair<int32_t, std::vector<uint8_t>>>* out,
                std::string* error) {
  db_table* t = dopen(dos_table.c_str(), "r");
  if (t == nullptr) {
    *error = "cannot open " + dos_table + ": " + std::to_string(derror());
    return false;
  }
  // The name list borrows the characters of fields and must end with a null pointer, which is how
  // dblist finds its end.
  std::vector<const char*> names;
  for (const std::string& f : fields) names.push_back(f.c_str());
  names.push_back(nullptr);
  if (dblist(names.data(), t) < 0) {
    *error = "dblist failed on " + dos_table + ": " + std::to_string(derror());
    dclose(t);
    return false;
  }
  int32_t n = dnrec(t);
  // Record numbers start at 1. A read counts as good when dread returns the number asked for, and
  // that number is stored with the buffer, so gaps left by unreadable records do not shift later
  // ones.
  for (int32_t r = 1; r <= n; ++r) {
    std::vector<uint8_t> buf(buffer_size, 0);
    if (dread(buf.data(), r, t) == r) {
      out->push_back({r, buf});
    } else {
      forget_handled_error();  // a record that cannot be read is left out
    }
  }
  dclose(t);
  return true;
}

}  // namespace

// Works in stages: create the tables and field lists, open them, insert the items, close, write
// the lock file. ok_ turns true only at the very end, so an early return leaves it false with
// error_ saying which stage failed. dos_ can be built from tmp_ because tmp_ is declared first in
// the class.
MailArea::MailArea(const std::vector<MailItemSpec>& items, const AreaOptions& options)
    : dos_(dos_dir_of(tmp_.path())) {
  if (!create_empty_table(tmp_.file("MAILTOCO"), options.mailtoco) ||
      !write_field_list(tmp_.file("MAILTOCO"), mailtoco_field_list()) ||
      !create_empty_table(tmp_.file("MAILENCL"), mailencl_dict()) ||
      !write_field_list(tmp_.file("MAILENCL"), mailencl_field_list()) ||
      !create_empty_table(tmp_.file("MAILNOTE"), mailnote_dict()) ||
      !write_field_list(tmp_.file("MAILNOTE"), mailnote_field_list())) {
    error_ = "cannot create the tables";
    return;
  }
  // The tables are opened below by bare name, so the catalogue directory has to point at this area
  // meanwhile. The destructor puts the old one back on every return path.
  CatalogueDir scope(dos_.c_str());
  table_handle* toco = nullptr;
  uint8_t* toco_rec = nullptr;
  table_handle* encl = nullptr;
  uint8_t* encl_rec = nullptr;
  table_handle* note = nullptr;
  uint8_t* note_rec = nullptr;
  // The handles start as null and the chain stops at its first failure, so the cleanup can tell
  // which of the earlier tables were reached. MAILNOTE is last, and a failure there leaves just
  // the other two to close.
  if (open_table(&toco, &toco_rec, kMailtocoBuffer, "MAILTOCO") != 0 ||
      open_table(&encl, &encl_rec, kMailenclBuffer, "MAILENCL") != 0 ||
      open_table(&note, &note_rec, kMailnoteBuffer, "MAILNOTE") != 0) {
    error_ = "cannot open the new tables: " + std::to_string(derror());
    if (toco != nullptr) close_table(&toco, &toco_rec);
    if (encl != nullptr) close_table(&encl, &encl_rec);
    return;
  }
  bool good = true;
  for (const MailItemSpec& it : items) {
    // An item without recipients skips this loop but still gets its note and enclosures, which
    // gives an area with leftovers that belong to no MAILTOCO record.
    for (const MailAddress& a : it.to) {
      // One record buffer serves every insert. Without clearing it, a subject "Hi" after "Subject"
      // would be stored as "Hibject", since put_text writes no terminator.
      std::memset(toco_rec, 0, kMailtocoBuffer);
      put32(toco_rec + kToItemDate, it.date);
      put32(toco_rec + kToItemTime, it.time);
      put_text(toco_rec + kToSubject, kToSubjectSize, it.subject);
      put_text(toco_rec + kToDomain, kToAddressSize, a.domain);
      put_text(toco_rec + kToWorkgroup, kToAddressSize, a.workgroup);
      put_text(toco_rec + kToUserid, kToAddressSize, a.userid);
      if (it.private_item) toco_rec[kToPrivate] = 'X';
      put_text(toco_rec + kToItemId, kItemIdLength, it.id);
      if (!(good = insert(toco, "MAILTOCO", &error_))) break;
    }
    // The break above leaves just the recipient loop, so the failure has to be tested again to
    // stop the item loop.
    if (!good) break;
    if (!it.note.empty()) {
      // The note text is filed under the item id in the MAILNOTE table, through the handle opened
      // above.
      text_stream* s = open_text_stream(it.id.c_str(), "W", note);
      if (s == nullptr) {
        error_ = "no text stream";
        good = false;
        break;
      }
      write_text(it.note.c_str(), s);
      close_text_stream(s);
    }
    for (const std::string& f : it.enclosures) {
      std::memset(encl_rec, 0, kMailenclBuffer);
      put_text(encl_rec + kEnclFile, kEnclFileSize, f);
      // Stops one byte short of the field, so the zero from the memset stays as the terminator
      // even for an id that is too long.
      put_text(encl_rec + kEnclItemId, kEnclItemIdSize - 1, it.id);
      if (!(good = insert(encl, "MAILENCL", &error_))) break;
      // One byte longer than the field, so a name that fills the field completely still ends with
      // a NUL here.
      uint8_t name[kEnclFileSize + 1] = {};
      std::memcpy(name, f.data(), std::min(f.size(), kEnclFileSize));
      // A name that fails this test gets its record but no file, which lets a test store odd names
      // without writing outside the area.
      if (plain_file_name(name, kEnclFileSize)) {
        std::string content = "enclosure of " + it.id;
        if (!write_file(tmp_.file(f), std::vector<uint8_t>(content.begin(), content.end()))) {
          error_ = "cannot write " + f;
          good = false;
          break;
        }
      }
    }
    if (!good) break;
  }
  // Reached after a failed insert too, so the tables are closed before the error return.
  close_table(&note, &note_rec);
  close_table(&encl, &encl_rec);
  close_table(&toco, &toco_rec);
  if (!good) return;
  if (options.lock_file) {
    std::vector<LockEntrySpec> entries;
    for (const std::string& n : options.lock_names) entries.push_back({n, 0, 0});
    if (!write_lock_file(tmp_.path(), entries)) {
      error_ = "cannot write TALVERN.LOK";
      return;
    }
  }
  ok_ = true;
}

// If a table cannot be read, the result has ok false, the reason in error and no items, because
// items are filled in only after all three reads succeed.
AreaSnapshot snapshot_of(const std::string& host_dir) {
  AreaSnapshot s;
  const std::string dos = dos_dir_of(host_dir);
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> toco;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> encl;
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> note;
  if (!read_table(dos + "MAILTOCO", mailtoco_field_list(), kMailtocoBuffer, &toco, &s.error) ||
      !read_table(dos + "MAILENCL", mailencl_field_list(), kMailenclBuffer, &encl, &s.error) ||
      !read_table(dos + "MAILNOTE", mailnote_field_list(), kMailnoteBuffer, &note, &s.error)) {
    return s;
  }
  // Indexing creates the item on first sight, here and in the two loops below. A note or enclosure
  // whose recipients are gone thus still appears as an item, and a purge that leaves one behind
  // shows up as a difference.
  for (const auto& [r, buf] : toco) s.items[buffer_text(buf, kToItemId, kItemIdLength)].recipients[r] = buf;
  for (const auto& [r, buf] : note) s.items[buffer_text(buf, kTbNoteId, 10)].note_blocks.push_back(buf);
  for (const auto& [r, buf] : encl) {
    ItemState& st = s.items[buffer_text(buf, kEnclItemId, kEnclItemIdSize)];
    st.enclosures.push_back(buf);
    std::string f = buffer_text(buf, kEnclFile, kEnclFileSize);
    uint8_t name[kEnclFileSize] = {};
    std::memcpy(name, buf.data() + kEnclFile, kEnclFileSize);
    std::string path = host_dir + "/" + f;
    // A file that is absent simply has no entry in files, so its deletion is visible when
    // snapshots are compared. The name is tested first, so a stored name that is not plain is not
    // followed to a path.
    if (plain_file_name(name, kEnclFileSize) && ::access(path.c_str(), F_OK) == 0) {
      st.files[f] = read_file(path);
    }
  }
  s.lock_file = read_file(host_dir + "/TALVERN.LOK");
  s.ok = true;
  return s;
}

// Carries on after a table that fails, so one call reports on all three. Each problem adds a part
// ending in "; ", and an empty result means no table had anything to report.
std::string verify_area(const std::string& host_dir) {
  const std::string dos = dos_dir_of(host_dir);
  std::string out;
  for (const char* name : {"MAILTOCO", "MAILENCL", "MAILNOTE"}) {
    db_table* t = dopen((dos + name).c_str(), "r");
    if (t == nullptr) {
      out += std::string(name) + ": cannot open (" + std::to_string(derror()) + "); ";
      continue;
    }
    // Zeroed memory makes fault_count start at 0, and faults[0] is quoted only when that count is
    // above 0.
    verify_report* rep = static_cast<verify_report*>(std::calloc(1, sizeof(verify_report)));
    int n = rep == nullptr ? -1 : dverify(t, rep);
    if (n != 0) {
      out += std::string(name) + ": " + std::to_string(n) + " faults";
      if (rep != nullptr && rep->fault_count > 0) out += std::string(" (") + rep->faults[0].what + ")";
      out += "; ";
    }
    std::free(rep);
    dclose(t);
    forget_earlier_error();
  }
  return out;
}

AreaSnapshot MailArea::snapshot() const { return snapshot_of(path()); }

std::string MailArea::verify() const { return verify_area(path()); }

namespace {

// Blank-padded comparison of two texts of at most n bytes, the order of
// text fields in an index: a NUL ends a text early, the shorter one counts
// as padded with blanks, bytes compare as signed values.
int padded_compare(const uint8_t* a, const uint8_t* b, int n) {
  int i = 0;
  while (i < n && a[i] != 0 && b[i] != 0) {
    // As signed values, bytes from 0x80 up are negative and sort before the blank and all of
    // ASCII.
    int ca = static_cast<int8_t>(a[i]);
    int cb = static_cast<int8_t>(b[i]);
    if (ca != cb) return ca - cb;
    ++i;
  }
  if (i >= n) return 0;
  // At least one text has ended here, so what remains of the other is compared with blanks. If
  // both ended, rest starts at a NUL and the loop does not run.
  const uint8_t* rest = a[i] != 0 ? a : b;
  int sign = a[i] != 0 ? 1 : -1;
  for (; i < n && rest[i] != 0; ++i) {
    int c = static_cast<int8_t>(rest[i]);
    if (c != ' ') return sign * (c - ' ');
  }
  return 0;
}

// Compares two MAILTOCO buffers by one key field, given by its field number. Numbers outside 1 to
// 6 compare as equal and so have no influence on the order.
int compare_key_field(int16_t field, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  switch (field) {
    case 1: return padded_compare(a.data() + kToItemId, b.data() + kToItemId, 8);
    case 2: return padded_compare(a.data() + kToUserid, b.data() + kToUserid, 10);
    case 3: return padded_compare(a.data() + kToWorkgroup, b.data() + kToWorkgroup, 10);
    case 4: return padded_compare(a.data() + kToDomain, b.data() + kToDomain, 10);
    case 5:
    case 6: {
      size_t off = field == 5 ? kToItemDate : kToItemTime;
      int32_t x = get32(a.data() + off);
      int32_t y = get32(b.data() + off);
      // Comparing instead of subtracting avoids overflow when the two values are far apart.
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default: return 0;
  }
}

// Rebuilds the expected report line from the raw record. The flag byte 'X' replaces the subject
// with a fixed text, and other subjects are cut to 31 bytes.
std::string report_line(const std::vector<uint8_t>& buf) {
  char date[9];
  char time[8];
  format_date(date, get32(buf.data() + kToItemDate));
  format_time(time, get32(buf.data() + kToItemTime));
  std::string subject = buf[kToPrivate] == 'X' ? "Private mail item" : buffer_text(buf, kToSubject, 31);
  return std::string(date) + " " + time + " To:" + buffer_text(buf, kToUserid, 10) + "@" +
         buffer_text(buf, kToWorkgroup, 10) + "@" + buffer_text(buf, kToDomain, 10) + " - " + subject +
         "\n";
}

}  // namespace

// Gathers the recipients of all items into one list and sorts it with the largest key first. With
// the default key and the same domain and workgroup, ZED comes before BOB and BOB before ANN.
std::vector<WalkEntry> walk_order(const AreaSnapshot& s, const std::vector<int16_t>& key_fields) {
  struct rec {
    int32_t recno;
    // Points into the snapshot to avoid copying buffers during the sort; s is not changed while
    // the list exists.
    const std::vector<uint8_t>* buf;
    std::string id;
  };
  std::vector<rec> all;
  for (const auto& [id, st] : s.items) {
    for (const auto& [r, buf] : st.recipients) all.push_back({r, &buf, id});
  }
  std::sort(all.begin(), all.end(), [&](const rec& x, const rec& y) {
    for (int16_t f : key_fields) {
      int c = compare_key_field(f, *x.buf, *y.buf);
      if (c != 0) return c > 0;  // descending: the walk goes backwards
    }
    // With equal keys the higher record number comes first, matching the backward direction.
    // Record numbers are unique within the table, so the order is fully determined.
    return x.recno > y.recno;
  });
  std::vector<WalkEntry> out;
  for (const rec& r : all) {
    WalkEntry e;
    e.id = r.id;
    e.recno = r.recno;
    e.date = get32(r.buf->data() + kToItemDate);
    e.to = {buffer_text(*r.buf, kToUserid, 10), buffer_text(*r.buf, kToWorkgroup, 10),
            buffer_text(*r.buf, kToDomain, 10)};
    e.line = report_line(*r.buf);
    out.push_back(e);
  }
  return out;
}

// Filters the walk and keeps its order, so both lines and removed follow the sequence in which the
// records are met.
ExpectedPurge expected_purge(const AreaSnapshot& s, int32_t cutoff_day, const MailAddress* address,
                             const std::vector<int16_t>& key_fields) {
  ExpectedPurge x;
  for (const WalkEntry& e : walk_order(s, key_fields)) {
    if (address != nullptr &&
        (host::upper_ascii(e.to.userid) != host::upper_ascii(address->userid) ||
         host::upper_ascii(e.to.workgroup) != host::upper_ascii(address->workgroup) ||
         host::upper_ascii(e.to.domain) != host::upper_ascii(address->domain))) {
      continue;
    }
    // An entry dated exactly on the cutoff day is still due; only later ones stay.
    if (e.date > cutoff_day) continue;
    std::string line = e.line;
    if (address != nullptr) {
      // The address mode shows the USERID upper-cased.
      size_t at = line.find(" To:") + 4;
      // The replaced stretch has the length of the USERID as it stands in the line, and
      // upper-casing ASCII keeps that length, so the rest of the line does not move. The first "
      // To:" is the marker, since the subject comes later.
      line.replace(at, e.to.userid.size(), host::upper_ascii(e.to.userid));
    }
    x.lines += line;
    x.removed.push_back({e.id, e.recno});
  }
  return x;
}

// Works in two passes, because an item may lose several recipients and only the final count
// decides. If an item has records 3 and 4, removing 3 keeps its note and files, while removing
// both drops the whole item.
AreaSnapshot after_removal(const AreaSnapshot& before,
                           const std::vector<std::pair<std::string, int32_t>>& removed) {
  AreaSnapshot s = before;
  std::set<std::string> touched;
  for (const auto& [id, r] : removed) {
    // An id the snapshot does not know is created empty here and erased again by the second pass,
    // so it leaves no trace.
    s.items[id].recipients.erase(r);
    touched.insert(id);
  }
  for (const std::string& id : touched) {
    if (s.items[id].recipients.empty()) s.items.erase(id);
  }
  return s;
}

// Takes ids from both sides, so an item that is missing and one that is unexpected are both found.
// Equal counts in a printed line mean that the contents differ, not the numbers.
std::string item_differences(const AreaSnapshot& want, const AreaSnapshot& got) {
  std::string out;
  std::set<std::string> ids;
  for (const auto& [id, st] : want.items) ids.insert(id);
  for (const auto& [id, st] : got.items) ids.insert(id);
  for (const std::string& id : ids) {
    const ItemState& a = want.of(id);
    const ItemState& b = got.of(id);
    if (a == b) continue;
    out += id + ": recipients " + std::to_string(a.recipients.size()) + "/" +
           std::to_string(b.recipients.size()) + ", note blocks " +
           std::to_string(a.note_blocks.size()) + "/" + std::to_string(b.note_blocks.size()) +
           ", enclosures " + std::to_string(a.enclosures.size()) + "/" +
           std::to_string(b.enclosures.size()) + ", files " + std::to_string(a.files.size()) + "/" +
           std::to_string(b.files.size()) + " (want/got)\n";
    // Tested after a line is added, so the text is limited to roughly this size and always holds
    // at least the first difference.
    if (out.size() > 2000) break;
  }
  return out;
}

// The expected state is derived from before, so that snapshot must come from the same area ahead
// of the run.
std::string purge_outcome(const std::string& host_dir, const AreaSnapshot& before,
                          const std::vector<std::pair<std::string, int32_t>>& removed) {
  AreaSnapshot after = snapshot_of(host_dir);
  if (!after.ok) return "cannot read the area: " + after.error;
  std::string out = item_differences(after_removal(before, removed), after);
  if (after.lock_file != before.lock_file) out += "TALVERN.LOK changed\n";
  std::string v = verify_area(host_dir);
  if (!v.empty()) out += "dverify: " + v + "\n";
  return out;
}

// Takes a new snapshot on each call and matches the address exactly, case included. With several
// matches the lowest record number wins, as the map is ordered; -1 means no match or an unreadable
// area.
int32_t MailArea::recno_of(const std::string& id, const MailAddress& a) const {
  AreaSnapshot s = snapshot();
  for (const auto& [r, buf] : s.of(id).recipients) {
    if (buffer_text(buf, kToUserid, kToAddressSize) == a.userid &&
        buffer_text(buf, kToWorkgroup, kToAddressSize) == a.workgroup &&
        buffer_text(buf, kToDomain, kToAddressSize) == a.domain) {
      return r;
    }
  }
  return -1;
}

PurgeRun run_purge_here(const std::vector<std::string>& args) {
  PurgeRun run;
  test_support::CaptureHost cap(host::current_host());
  // purge_main takes writable argument strings, so it gets copies and the caller's list stays as
  // it was.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string prog = "varnolt";
  argv.push_back(prog.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The closing null pointer is in the vector but not in the count: one argument gives three
  // entries and an argc of 2.
  run.exit_code = purge_main(static_cast<int>(argv.size() - 1), argv.data());
  run.out = cap.out();
  run.err = cap.err();
  return run;
}

#ifdef _WIN32
PurgeRun run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env, int timeout_s) {
  PurgeRun run;
  WinChild c = win_start(program, args, cwd, env, false);
  if (c.process == nullptr) return run;
  bool ended = win_read_all(c, &run.out, timeout_s * 1000);
  // Once reading has timed out, the wait gets no further time and the exit code is reported as -1.
  int code = win_wait(&c, ended ? timeout_s * 1000 : 0);
  run.exit_code = ended ? code : -1;
  return run;
}
#else
PurgeRun run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env, int timeout_s) {
  PurgeRun run;
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copy that dup2
  // places on descriptor 1 does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Status 126 marks a failed setup step, apart from the 127 that exec_program gives when the
    // program cannot be started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    exec_program(program, args);
  }
  ::close(out[1]);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock is unaffected by changes to the system time, so the limit measures real
    // elapsed time.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_s * 1000L) {
      timed_out = true;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    // Waits just for the time that is left. After a signal the loop starts over and computes this
    // again, so interruptions do not extend the limit.
    int n = ::poll(&p, 1, static_cast<int>(timeout_s * 1000L - spent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 from poll is the timeout; a negative one is an error, which ends the reading
      // without killing the child.
      timed_out = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is the end of output, which comes once every write end is closed; the parent
    // closed its own copy after the fork for this reason.
    if (got <= 0) break;
    run.out.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t r;
  // Waits after a kill as well, so that no zombie process remains.
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  run.exit_code = (!timed_out && r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return run;
}

namespace {
// A temporary file's descriptor, its name in *path; -1 when none.
int temp_file(std::string* path) {
  // Must be a writable array, because mkstemp replaces the X characters with the name it chose.
  char name[] = "/tmp/vt-child-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd >= 0) *path = name;
  return fd;
}
std::string file_text(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}
}  // namespace

// Sends output to files instead of pipes, so the child cannot block on a full pipe while the
// parent waits, and both streams can be read in turn after it ends.
PurgeRun run_child(const std::string& program, const std::vector<std::string>& args,
                   const ChildOptions& options) {
  PurgeRun run;
  std::string out_path, err_path;
  int out = temp_file(&out_path);
  int err = temp_file(&err_path);
  if (!options.out_file.empty() && out >= 0) {
    ::close(out);
    ::unlink(out_path.c_str());
    out_path.clear();
    // Opens without O_CREAT, so the target must already exist. If that fails, no child is started
    // and exit_code stays -1. The cleared out_path is what leaves run.out empty.
    out = ::open(options.out_file.c_str(), O_WRONLY);
  }
  pid_t pid = out >= 0 && err >= 0 ? ::fork() : -1;
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.as_uid >= 0) {
      const auto id = static_cast<uid_t>(options.as_uid);
      // The order matters: after setuid has given up root, the process could no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
    }
    ::alarm(60);
    // The alarm set above survives exec. Ending through that signal is not a normal exit, so the
    // parent reports -1.
    exec_program(program, args);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid > 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    run.exit_code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (!out_path.empty()) {
    run.out = file_text(out_path);
    ::unlink(out_path.c_str());
  }
  if (!err_path.empty()) {
    run.err = file_text(err_path);
    ::unlink(err_path.c_str());
  }
  return run;
}

// Builds the argument list from the caller's strings without copying, which is enough because a
// successful execv replaces the process and a failed one exits at once.
void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

#endif

std::string varnolt_program() { return std::string(VARNOLT_BIN_DIR) + "/varnolt"; }
std::string mkarea_program() { return std::string(VARNOLT_BIN_DIR) + "/mkarea"; }

// The items the valid copies of every list slot of the file name (the
// newer copy of each slot; a torn one does not count).
std::vector<std::string> removal_file_notes(const std::vector<uint8_t>& file) {
  constexpr size_t kOldArea = 512;
  constexpr size_t kCopy = 4096;
  constexpr size_t kListSlot = 2 * kCopy;
  std::vector<std::string> out;
  for (size_t at = kOldArea; at + 16 <= file.size(); at += kListSlot) {
    uint32_t best = 0;
    bool found = false;
    std::vector<std::string> items;
    for (size_t c = at; c < at + kListSlot && c + 16 <= file.size(); c += kCopy) {
      const uint8_t* p = file.data() + c;
      if (std::memcmp(p, "VRJ2", 4) != 0) continue;
      size_t n = get_u16(p + 8);
      size_t used = 16 + 16 * n;
      if (c + used + 8 > file.size()) continue;
      if (get_u64(p + used) != db_checksum(p, used)) {
        continue;
      }
      uint32_t serial = get_u32(p + 4);
      // The signed difference keeps the order right when the serial wraps: 1 after 0xFFFFFFFF
      // gives 2 and counts as newer. The found flag lets the first valid copy in whatever its
      // serial, 0 included.
      if (found && static_cast<int32_t>(serial - best) <= 0) continue;
      found = true;
      best = serial;
      // The newer copy replaces the older list instead of adding to it.
      items.clear();
      for (size_t k = 0; k < n; ++k) {
        // Takes entries whose last byte is 0, and always eight bytes as the id, so a shorter id
        // keeps its filler bytes.
        if (p[16 + 16 * k + 15] == 0) items.emplace_back(reinterpret_cast<const char*>(p + 16 + 16 * k), 8);
      }
    }
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

}  // namespace testing_support
