// The purge walk: MAILTOCO is walked through its index 1 (recipient
// address, then date and time) from the newest entry backwards, and every
// item dated on or before the cut-off day (optionally only those addressed
// to one user) is locked and removed with its note text and enclosures.
// One line is printed for each item removed or found locked.
//
// A dry run walks the same way and prints the same lines, but removes
// nothing: where a real run would remove an item it gives the item's lock
// back and moves to the entry just before it, as the removal leaves the
// walk, and it ends by telling how many items would have been deleted.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/cause.h"
#include "purge/protection.h"
#include "purge/archiving.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "purge/removalfile.h"
#include "purge/progress.h"
#include "purge/exitcodes.h"
#include "purge/text.h"
#include "purge/walkguard.h"

namespace {

constexpr int32_t kLargest = 2147483647;
constexpr size_t kShownSubject = 31;
// Room for the longest item line: date, time, address, subject and both
// suffixes, with a line feed and a NUL.
constexpr size_t kItemLineSize = 256;

// A positioning or step that found nothing more to walk: no earlier entry
// (1009), no current record to step from (1033), or an empty index (1011).
bool nothing_more(int16_t status) {
  return status == kErrNotFound || status == kErrNoPosition || status == kErrIndexEmpty;
}

// Copies a text field of a record buffer (at most size bytes, ended early
// by a NUL) into out, which holds size + 1 bytes.
void field_text(char* out, const uint8_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  out[n] = '\0';
}

// An address part of the buffer equals a requested part (upper case, at
// most 9 characters) without regard to case; trailing blanks do not count,
// as in the index's own comparison of text fields.
bool same_part(const uint8_t* field, const char* wanted) {
  char text[kToAddressSize + 1];
  field_text(text, field, kToAddressSize);
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  size_t w = std::strlen(wanted);
  while (w > 0 && wanted[w - 1] == ' ') --w;
  if (n != w) return false;
  for (size_t i = 0; i < n; ++i) {
    if (host::upper_ascii(text[i]) != host::upper_ascii(wanted[i])) return false;
  }
  return true;
}

bool same_address(const uint8_t* buf, const purge_request& req) {
  return same_part(buf + kToUserid, req.req_userid) &&
         same_part(buf + kToWorkgroup, req.req_workgroup) &&
         same_part(buf + kToDomain, req.req_domain);
}

// The report line of the item in the buffer, without its line feed.
void build_item_line(char* line, size_t size, const uint8_t* buf, bool address_mode) {
  char date[9];
  char time[8];
  format_date(date, get32(buf + kToItemDate));
  format_time(time, get32(buf + kToItemTime));
  char userid[kToAddressSize + 1];
  char workgroup[kToAddressSize + 1];
  char domain[kToAddressSize + 1];
  field_text(userid, buf + kToUserid, kToAddressSize);
  field_text(workgroup, buf + kToWorkgroup, kToAddressSize);
  field_text(domain, buf + kToDomain, kToAddressSize);
  // The address mode shows the USERID upper-cased, as it compares it.
  if (address_mode) host::upper_ascii_in_place(userid);
  char subject[kShownSubject + 1];
  if (buf[kToPrivate] == 'X') {
    std::strcpy(subject, "Private mail item");
  } else {
    field_text(subject, buf + kToSubject, kShownSubject < kToSubjectSize ? kShownSubject : kToSubjectSize);
  }
  join_strings(line, size,
               {date, " ", time, " To:", userid, "@", workgroup, "@", domain, " - ", subject});
}

// The decimal text of v.
std::string number_text(uint64_t v) {
  char digits[24];
  size_t n = sizeof digits - 1;
  digits[n] = '\0';
  do {
    digits[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n > 0);
  return digits + n;
}

// The closing line of a dry run: how many recipient records a real run
// would have deleted (the item lines that are not /LOCKED).
void print_dry_run_count(uint32_t count) {
  print_text(("\n  DRY RUN: " + counted(count, "recipient record", "recipient records") + " would be deleted.\n").c_str());
}

// Opening a table whose index file is missing would create an empty one,
// which over a full data file hides every record from every other program:
// such a table is not opened, in a real run as in a dry run.  True when
// the table's data file exists in dir and its index file does not.
bool index_file_missing(const char* dir, const char* table) {
  char path[kMailAreaPathSize + 16];
  size_t n = join_strings(path, sizeof path, {dir, table});
  if (n >= sizeof path) return false;  // cannot happen: the path is bounded
  host::Host& os = host::current_host();
  if (!os.exists(path)) return false;  // the open fails before any index is made
  join_strings(path, sizeof path, {path, ".i"});
  return !os.exists(path);
}

// The mail-area directory as it is named in messages: its DOS text, or
// "the current directory".
std::string area_name(const char* dir) {
  return dir[0] != '\0' ? std::string(dir) : std::string("the current directory");
}

// What a stop of the walk came from.
bool stop_asked() { return host::stop_signal() != 0 || output_failed(); }

// Why the mail-area directory itself cannot be used (a drive that is not
// mapped, a directory that does not exist, a file given as the area), or
// "" when it can.  Said before anything else about the area: it is the
// cause of everything else that would fail.
std::string area_dir_cause(const char* area_dir) {
  host::Host& os = host::current_host();
  std::string dir = area_dir;
  if (dir.empty()) return "";
  bool mapped = true;
  std::string host_dir = host::map_path(dir, &mapped);
  if (!mapped) {
    char letter = host::upper_ascii(dir[0]);
    return std::string("drive ") + letter + ": is not mapped: set VARNOLT_DRIVE_" + letter;
  }
  if (!os.exists(dir.substr(0, dir.size() - 1)) && !os.exists(dir + ".")) {
    while (host_dir.size() > 1 && host_dir.back() == '/') host_dir.pop_back();
    return "no such directory: " + host_dir;
  }
  if (!os.exists(dir + ".")) {
    // A file, or a directory this account may not enter.
    std::vector<std::string> names;
    if (os.list_dir(dir, &names) != 0 && os.last_error() == ENOTDIR) return "not a directory";
    return "the directory cannot be entered: permission denied";
  }
  return "";
}

// The line after "Unable to open DIR\MAILTOCO.": why, as far as the host
// and the engine can tell, in words.  The first line stays as it always
// was, for the scripts that read it.
void print_open_cause(const char* area_dir, const db_error& engine_error, bool claim_refused) {
  host::Host& os = host::current_host();
  std::string dir = area_dir;
  std::string cause = area_dir_cause(area_dir);
  int unusable_error = 0;
  const char* unusable = db_unusable_change_file(&unusable_error);
  if (!cause.empty()) {
    // the directory itself
  } else if (unusable != nullptr) {
    cause = unusable_protection_words(unusable, "the change file", os.exists(dir + unusable), unusable_error);
  } else if (lock_wait_give_ups() != 0) {
    cause = lock_give_up_words();
  } else if (!os.exists(dir + "MAILTOCO")) {
    cause = "no MAILTOCO there";
  } else if (!os.exists(dir + "MAILTOCO.D")) {
    cause = "the dictionary MAILTOCO.D is missing";
  } else if (!os.exists(dir + "MAILTOCO.TAL")) {
    cause = "the field list MAILTOCO.TAL is missing";
  } else {
    // A file that cannot even be read first, then one that cannot be
    // written.
    for (host::Access access : {host::Access::kReadOnly, host::Access::kReadWrite}) {
      for (const char* f : {"MAILTOCO", "MAILTOCO.I", "MAILTOCO.D", "MAILTOCO.TAL"}) {
        if (access == host::Access::kReadWrite && std::strcmp(f, "MAILTOCO.TAL") == 0) continue;
        int fd = os.open(dir + f, access);
        if (fd >= 0) {
          os.close(fd);
          continue;
        }
        int e = os.last_error();
        if (e == EACCES || e == EPERM || e == EROFS) {
          cause = std::string(f) + ": " + system_error_words(e);
          break;
        }
      }
      if (!cause.empty()) break;
    }
    if (!cause.empty()) {
      // a file the program may not write
    } else if (claim_refused) {
      cause = "held exclusively by another program";
    } else if (engine_error.code > 0) {
      cause = engine_error_words(engine_error, "MAILTOCO");
    }
  }
  if (cause.empty()) return;
  print_text(("  (" + cause + ")\n").c_str());
  if (lock_wait_give_ups() != 0 && cause == lock_give_up_words()) print_warning(("varnolt: " + cause + "\n").c_str());
}

// The tables the purge uses, as the lock file must list them.
const char* const kPurgeTables[] = {"MAILTOCO", "MAILNOTE", "MAILENCL"};
constexpr int kPurgeTableCount = 3;

// Before anything is opened: a missing index file of any of the three
// tables, and the lock file.  A lock file that exists but cannot be used
// is refused (unless --no-locking): the purge would otherwise work as if
// alone beside programs that coordinate.  A missing lock file, one that
// bars every attach, and tables it does not list are what every program
// sees alike: the run goes on, with a warning on standard error.  False
// when the run must end (the message is printed); *mailtoco_listed tells
// whether MAILTOCO's claim must be in force once it is open.
bool check_area(const purge_request& req, bool* mailtoco_listed) {
  const char* dir = req.area_path;
  *mailtoco_listed = false;
  std::string cause = area_dir_cause(dir);
  if (!cause.empty()) {
    print_text((std::string("\n  Unable to open ") + dir + "MAILTOCO.\n").c_str());
    print_text(("  (" + cause + ")\n").c_str());
    return false;
  }
  for (const char* table : kPurgeTables) {
    if (!index_file_missing(dir, table)) continue;
    std::string line = std::string("\n  Unable to open ") + dir + table + ": its index file " +
                       table + ".I is missing.\n";
    print_text(line.c_str());
    return false;
  }
  bool listed[kPurgeTableCount];
  lock_file_probe probe;
  probe_lock_file(dir, kPurgeTables, kPurgeTableCount, listed, &probe);
  switch (probe.state) {
    case kLockFileMissing:
      print_warning(("varnolt: warning: no TALVERN.LOK in " + area_name(dir) +
                     ": working without coordination with other workstations\n")
                        .c_str());
      return true;
    case kLockFileBarred:
      print_warning(("varnolt: warning: TALVERN.LOK in " + area_name(dir) +
                     " bars every attach (attach count -1): working without coordination with "
                     "other workstations\n")
                        .c_str());
      return true;
    case kLockFileUnusable:
      if (req.no_locking) {
        print_warning(("varnolt: warning: TALVERN.LOK in " + area_name(dir) + " cannot be used (" + probe.cause +
                       "): working without coordination with other workstations (--no-locking)\n")
                          .c_str());
        return true;
      }
      print_text((std::string("\n  Unable to open ") + dir + "MAILTOCO.\n").c_str());
      print_text((std::string("  (TALVERN.LOK cannot be used: ") + probe.cause +
                  "; --no-locking runs without coordination)\n")
                     .c_str());
      return false;
    default:
      break;
  }
  for (int k = 0; k < kPurgeTableCount; ++k) {
    if (listed[k]) continue;
    print_warning((std::string("varnolt: warning: ") + kPurgeTables[k] +
                   " is not listed in TALVERN.LOK: its records are not locked\n")
                      .c_str());
  }
  for (const lock_file_probe::unmarked_open& u : probe.unmarked) {
    print_warning(("varnolt: note: " + unmarked_open_text(u) + "\n").c_str());
  }
  *mailtoco_listed = listed[0];
  return true;
}

// Whether MAILTOCO's files in dir can be read but not written (a snapshot,
// a copy mounted read-only): a dry run then opens the table read-only.
bool mailtoco_read_only(const char* dir) {
  host::Host& os = host::current_host();
  bool read_only = false;
  for (const char* f : {"MAILTOCO", "MAILTOCO.I", "MAILTOCO.D"}) {
    std::string path = std::string(dir) + f;
    int fd = os.open(path, host::Access::kReadWrite);
    if (fd >= 0) {
      os.close(fd);
      continue;
    }
    int e = os.last_error();
    if (e != EACCES && e != EPERM && e != EROFS) continue;  // the open will tell
    fd = os.open(path, host::Access::kReadOnly);
    if (fd < 0) return false;
    os.close(fd);
    read_only = true;
  }
  return read_only;
}

// Whether another program holds the record's lock, for a dry run on a
// read-only MAILTOCO: the lock is tested, not taken, with the retries a
// lock with retries gets (bounded by time, so as not to stall the hold).
bool record_held(table_handle* h) { return test_record_lock_retry(h, h->recno) != 0; }

// The counts of a run for its summary (-s).
struct run_counts {
  uint32_t records = 0;   // recipient records deleted (or, dry, that would be)
  uint32_t locked = 0;    // lines with /LOCKED
  uint32_t not_deleted = 0;
  std::vector<std::array<char, kItemIdLength>> items;  // the item of each record counted
  bool remains_counted = false;  // a dry run looked at the note texts and enclosures
};

// A dry run's count of what the items it would empty take with them: an
// item goes with its last MAILTOCO record, so an item goes when every one
// of its records (found through index 0) is among those the walk would
// delete.  Its note blocks are counted through a text stream, its
// enclosure records through MAILENCL and their files' sizes asked of the
// host.  Only reads; MAILNOTE and MAILENCL are opened as the dry run opens
// MAILTOCO and closed again.  Into a->counts.
bool count_dry_run_remains(mail_area* a, std::vector<std::array<char, kItemIdLength>> ids) {
  table_handle* h = a->mailtoco;
  std::sort(ids.begin(), ids.end());
  uint8_t* buf = h->record;
  h->index_no = 0;
  table_set_index(h);
  std::vector<std::array<char, kItemIdLength>> gone;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    const size_t due = j - i;
    std::memset(buf, 0, kMailtocoSize);
    std::memcpy(buf + kToItemId, ids[i].data(), kItemIdLength);
    size_t records = 0;
    bool seeking = true;
    // Bounded by what the walk could have counted: more records than due
    // already means the item stays.
    while (records <= due && table_scan(h, seeking) == 0 && h->recno >= 0 &&
           std::memcmp(buf + kToItemId, ids[i].data(), kItemIdLength) == 0) {
      ++records;
      seeking = false;
    }
    if (records == due) gone.push_back(ids[i]);
    i = j;
  }
  if (gone.empty()) return true;
  bool complete = true;
  if (open_mailnote(a) == 0) {
    for (const auto& id : gone) {
      char text[kItemIdLength + 1];
      std::memcpy(text, id.data(), kItemIdLength);
      text[kItemIdLength] = '\0';
      text_stream* s = open_text_stream(text, "r", a->mailnote);
      if (s == nullptr) continue;
      uint32_t blocks = 1;
      while (next_text_block(s) != nullptr) ++blocks;
      close_text_stream(s);
      ++a->counts.note_texts;
      a->counts.note_blocks += blocks;
    }
    close_mailnote(a);
  } else {
    complete = false;
  }
  if (open_mailencl(a) == 0) {
    host::Host& os = host::current_host();
    for (const auto& id : gone) {
      std::memset(a->mailencl_record, 0, kMailenclSize);
      std::memcpy(a->mailencl_record + kEnclItemId, id.data(), kItemIdLength);
      bool seeking = true;
      while (table_scan(a->mailencl, seeking) == 0 &&
             std::memcmp(a->mailencl_record + kEnclItemId, id.data(), kItemIdLength) == 0 &&
             a->mailencl_record[kEnclItemId + kItemIdLength] == 0) {
        seeking = false;
        ++a->counts.enclosure_records;
        if (!plain_file_name(a->mailencl_record + kEnclFile, kEnclFileSize)) continue;
        char name[kEnclFileSize];
        std::memcpy(name, a->mailencl_record + kEnclFile, kEnclFileSize);
        host::OpenInfo info;
        int fd = os.open(std::string(a->path) + name, host::Access::kReadOnly, &info);
        if (fd < 0) continue;
        os.close(fd);
        ++a->counts.enclosure_files;
        a->counts.enclosure_bytes += static_cast<uint64_t>(info.size > 0 ? info.size : 0);
      }
    }
    close_mailencl(a);
  } else {
    complete = false;
  }
  return complete;
}

void print_summary(const run_counts& c, const removal_tally& t, bool dry, int64_t ms) {
  std::vector<std::array<char, kItemIdLength>> ids = c.items;
  std::sort(ids.begin(), ids.end());
  size_t distinct = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  const char* verb = dry ? " would be deleted" : " deleted";
  std::string seconds = number_text(static_cast<uint64_t>(ms / 1000)) + "." +
                        number_text(static_cast<uint64_t>((ms % 1000) / 100));
  std::string text = "\n  Summary:\n";
  text += "    recipient records" + std::string(verb) + ": " + number_text(c.records) + " (of " +
          counted(static_cast<int64_t>(distinct), "mail item", "mail items") + ")\n";
  text += "    records found locked: " + number_text(c.locked) + "; records not deleted: " +
          number_text(c.not_deleted) + "\n";
  if (!dry || c.remains_counted) {
    text += "    note texts" + std::string(verb) + ": " + number_text(t.note_texts) + " (" +
            counted(t.note_blocks, "block", "blocks") + ")\n";
    text += "    enclosures" + std::string(verb) + ": " + counted(t.enclosure_records, "record", "records") + ", " +
            counted(t.enclosure_files, "file", "files") + " (" +
            counted(static_cast<int64_t>(t.enclosure_bytes), "byte", "bytes") + ")\n";
  } else {
    text += "    note texts and enclosures were not looked at\n";
  }
  text += "    seconds taken: " + seconds + "\n";
  print_text(text.c_str());
}

void print_status_error(int16_t status) {
  char number[8];
  int_to_text(status, number, sizeof number);
  char line[48];
  join_strings(line, sizeof line, {"\n  ERROR ", number, " reading MAILTOCO.\n"});
  print_text(line);
  // The error the engine recorded with the status tells more than the
  // status alone (which file, which system error); a lock wait given up
  // is said on standard error as well, for whoever watches the errors.
  const db_error& e = db_error_state();
  std::string cause = status != kStatusBusy && e.code == status ? engine_error_words(e, "MAILTOCO")
                                                                : status_words(status, "MAILTOCO");
  print_text(("  (" + cause + ")\n").c_str());
  if (status == kStatusBusy) print_warning(("varnolt: " + cause + "\n").c_str());
}

// Whether the record the walk read is, now that its lock is held, still
// the same item for the same recipient with the same date: another program
// may have removed it between the read and the lock, and its record may
// already hold a new item (deleted records are reused).  Reads it again
// into a buffer of its own; the handle's record number is kept.
// kSameItem, kOtherItem (changed, deleted or gone), or the status of a read
// that failed for another reason.
int16_t still_the_item(table_handle* h, const uint8_t* buf) {
  const int32_t r = h->recno;
  int16_t s = item_in_record(h, r, buf);
  h->recno = r;
  return s;
}

// A report line waiting for its hold to end: the line is printed once the
// hold's changes are committed and every lock of the hold is given back
// (never while a lock is held: a reader who stops reading may stop the
// purge, but not the other workstations).
struct held_line {
  std::string text;           // without its suffix and line feed
  char id[kItemIdLength + 1];  // the item of a removal
  bool removal = false;       // a removal (else a line printed as it is)
  bool deleted = false;       // the removal found its record gone
  bool commit_failed = false; // the hold's commit of MAILTOCO failed
  std::string cause;          // why the record was not deleted, if known
};

// MAILTOCO's update lock across consecutive removals and the walk steps
// between them (--hold-ms, --hold-items): taken just after a due item's
// record lock, and given back before the next step or removal once it has
// lasted its time bound, made its number of removals, or filled what it
// may keep (the lock file's list of record locks, the slot of VARNOLT.J).
// While it lasts, what the walk reads of MAILTOCO is read from the file
// once (the engine keeps it for the hold), MAILNOTE and MAILENCL stay open
// and held (begin_side_batch), and the record locks of the removed records
// are kept: the hold's changes of each table are committed as one when it
// ends, MAILTOCO's first, and only then are the record locks given back,
// so that no workstation locks a record whose deletion is not yet on
// disk.  With limit_ms 0 there is no such hold: every delete takes the
// lock for itself.  A dry run removes nothing and takes none.
//
// The time bound is --hold-ms when given; else the larger of hold_ms (10)
// and 150 round trips of the storage (the median time of one read): on a
// local disk 10 ms, on a share of 200 microseconds about 36 ms, long
// enough to batch and short against another workstation's own operation
// there.
//
// An item's note text and enclosures are removed within the hold that
// removes its last MAILTOCO record, with the side tables the hold keeps
// open: on a slow share opening MAILNOTE and MAILENCL costs more than
// removing one item's remains, so remains removed between holds, each with
// opens of their own, would cost several times what they cost within one.
// The side tables are opened just before MAILTOCO's lock is taken (unless
// the two holds before needed neither), so that their opens take nothing
// of the hold's time, and closed after it is given back.  The hold ends
// just before an item whose removal, by the time the removals that opened
// nothing have taken on average so far (before any were timed: as long as
// the hold so far), and with its share of the hold's commit, would carry
// it past its bound: a hold then lasts about its bound, and at most one
// removal more.
//
// A hold that ends is followed by a gap before the lock is taken again: a
// program waiting for the lock asks for it again and again, about once a
// millisecond when it pauses between the requests as begin_update_hold
// does, and taking the lock back at once would leave it only a moment to
// get it.  The gap is kHoldGapMs and twice the time the release of the
// lock took, and at least one round trip: on a network share each request
// is a round trip, so the waiting program's requests come less often than
// once a millisecond, and both the release and our next request travel
// that far.  Locally the release takes microseconds and the gap is
// kHoldGapMs.  What the purge did meanwhile (the remains, the walk's
// steps) counts towards the gap; the rest is paused before the next hold.
constexpr int kHoldGapMs = 1;
constexpr int kLongestHoldGapMs = 100;  // a stalled release does not stall the purge
constexpr int64_t kRoundTripsPerHold = 150;
// Record locks an item may need within a hold: its MAILTOCO record and
// the records of a few enclosures.
constexpr int kRecordLocksPerItem = 1 + 16;

// In microseconds: rounded up to whole milliseconds, the few microseconds
// of a local release would double the local gap.
int64_t hold_gap_us(int64_t release_us) {
  if (release_us < 0) release_us = 0;
  const int64_t gap = int64_t{1000} * kHoldGapMs + 2 * release_us;
  return gap < int64_t{1000} * kLongestHoldGapMs ? gap : int64_t{1000} * kLongestHoldGapMs;
}

struct removal_hold final : removal_hooks {
  table_handle* h = nullptr;
  mail_area* area = nullptr;  // whose MAILNOTE and MAILENCL the batch keeps open
  int32_t limit_ms = 0;
  bool limit_given = false;   // --hold-ms: limit_ms outright
  int32_t limit_items = kDefaultHoldItems;
  bool on = false;
  int64_t since_us = 0;
  int64_t bound_us = 0;       // this hold's time bound
  int32_t items = 0;          // removals in this hold
  int64_t gap_until_us = -1;  // no hold begins before this (a gap owed), -1 none
  int64_t removal_from_us = -1;  // the removal under way began then, -1 none
  int removal_opened = 0;     // side tables open (or refused) when it began
  // The time the removals timed so far took, and how many there were: [0]
  // those that opened no side table, [1] those that opened one.
  int64_t removal_us[2] = {0, 0};
  int64_t removal_count[2] = {0, 0};
  bool batch_open = false;         // MAILTOCO's part ended, the side batch goes on
  int64_t remains_from_us = -1;    // the remains under way began then, -1 none
  int64_t remains_us = 0;          // the time the remains timed within holds took
  int64_t remains_count = 0;       // and how many there were
  bool side_tables_ahead = true;   // open them before the next hold
  bool side_tables_needed = true;  // the last hold needed them
  int64_t commit_us = 0;      // the time the commits of MAILTOCO and its releases took
  int64_t committed = 0;      // the removals they committed
  std::vector<held_line>* lines = nullptr;  // the run's lines not yet printed
  size_t first_line = 0;      // the first of them that this hold's commit decides
  bool commit_failed = false; // a commit of MAILTOCO failed: the walk ends
  std::string commit_cause;

  bool before_remains() override;
  void after_remains() override;
};

int64_t now_us() { return host::current_host().monotonic_us(); }

// The time bound of a hold beginning now, in microseconds.
int64_t hold_bound_us(const removal_hold* b) {
  const int64_t given = int64_t{1000} * b->limit_ms;
  if (b->limit_given) return given;
  const int64_t trips = kRoundTripsPerHold * db_read_round_trip_us();
  return trips > given ? trips : given;
}

// Pauses for what is left of the gap owed after a hold.
void wait_out_gap(removal_hold* b) {
  if (b->gap_until_us < 0) return;
  int64_t rest_us = b->gap_until_us - now_us();
  if (rest_us > 0) host::current_host().pause_ms(static_cast<int>((rest_us + 999) / 1000));
  b->gap_until_us = -1;
}

void begin_removal_hold(removal_hold* b) {
  if (b->on || b->limit_ms <= 0) return;
  wait_out_gap(b);
  // While this hold lasts, the removals take MAILNOTE's and MAILENCL's
  // update locks as well.  That is safe: the other programs take one
  // update lock at a time and never wait for a second one while holding
  // the first, so no cycle of waits can form.
  // MAILNOTE and MAILENCL are opened for the batch before MAILTOCO's
  // lock is taken, unless the two holds before did not need them: on a
  // share their opens take as long as several removals, which the hold's
  // time is then left for.
  begin_side_batch(b->area);
  if (b->side_tables_ahead) open_side_tables(b->area);
  begin_update_hold(b->h);
  b->on = true;
  b->since_us = now_us();
  b->bound_us = hold_bound_us(b);
  b->items = 0;
  b->first_line = b->lines->size();
  b->h->keep_record_locks = true;
}

// Ends the hold: MAILTOCO's changes are committed and its update lock
// given back, then MAILNOTE's and MAILENCL's (end_side_batch), then every
// record lock, and the notes of VARNOLT.J settle.  A failed commit of
// MAILTOCO turns the hold's removals into lines with /NOT DELETED, keeps
// their items noted and ends the walk.
// MAILTOCO's part of ending the hold: its changes committed and its update
// lock given back (a failed commit turns the hold's removals into lines
// with /NOT DELETED and keeps their items noted); the side tables' batch
// goes on until end_hold_batch.
void end_mailtoco_hold(removal_hold* b) {
  if (!b->on) return;
  // The archive's lines of the hold's removals, before their commit.
  if (b->area->archive != nullptr) b->area->archive->sync();
  // The commit first, so that the gap below follows the release alone.
  const int64_t commit_from = now_us();
  int16_t failed = 0;
  if (update_hold_is_real(b->h) && dcommit(b->h->table) < 0) {
    if (b->commit_cause.empty()) b->commit_cause = engine_failure_words("MAILTOCO");
    failed = derror();
  }
  const int64_t before = now_us();
  const int16_t release = end_update_hold(b->h);
  if (failed == 0) failed = release;
  const int64_t released = now_us();
  b->commit_us += released - commit_from;
  b->committed += b->items;
  b->h->keep_record_locks = false;
  if (failed != 0) {
    b->commit_failed = true;
    if (b->commit_cause.empty()) b->commit_cause = engine_failure_words("MAILTOCO");
    for (size_t i = b->first_line; i < b->lines->size(); ++i) {
      held_line& l = (*b->lines)[i];
      if (!l.removal) continue;
      l.commit_failed = true;
      keep_removal_note(l.id);
    }
  }
  b->on = false;
  b->batch_open = true;
  int64_t gap_us = hold_gap_us(released - before);
  const int64_t trip = db_read_round_trip_us();
  if (gap_us < trip) gap_us = trip;
  b->gap_until_us = released + gap_us;
}

// The rest of ending the hold: MAILNOTE's and MAILENCL's changes committed
// and their update locks given back, the record locks given back, the
// side tables closed, and the notes of VARNOLT.J settled.
void end_hold_batch(removal_hold* b) {
  if (!b->batch_open) return;
  b->batch_open = false;
  b->side_tables_ahead = b->area->batch.needed || b->side_tables_needed;
  b->side_tables_needed = b->area->batch.needed;
  end_side_batch(b->area);
  settle_removal_notes();
}

void end_removal_hold(removal_hold* b) {
  end_mailtoco_hold(b);
  end_hold_batch(b);
}

bool hold_outlasts(const removal_hold* b, int64_t more_us) {
  return now_us() + more_us - b->since_us >= b->bound_us;
}

// Whether the hold must end before the next item: its time bound or its
// number of removals.
bool hold_full(removal_hold* b) { return b->items >= b->limit_items; }

// Whether what the hold keeps until its commit has room for another item:
// the lock file's list of record locks (3 a table of the lock file for
// all tables together) and this run's slot of VARNOLT.J.
bool hold_has_room(removal_hold* b) {
  return record_lock_room(b->h) >= kRecordLocksPerItem && removal_note_room();
}

// Commits what the hold changed so far without ending it: MAILTOCO's
// changes, then MAILNOTE's and MAILENCL's; the record locks of what is
// then on disk go back, and the notes of VARNOLT.J settle.  The lines wait
// for the end of the hold all the same (the update locks are still held).
// A failed commit of MAILTOCO ends the hold as end_removal_hold does.
void commit_within_hold(removal_hold* b) {
  if (b->area->archive != nullptr) b->area->archive->sync();  // the lines before their commit
  if (update_hold_is_real(b->h) && dcommit(b->h->table) < 0) {
    if (b->commit_cause.empty()) b->commit_cause = engine_failure_words("MAILTOCO");
    forget_handled_error();  // its words are the hold's commit cause
    for (size_t i = b->first_line; i < b->lines->size(); ++i) {
      held_line& l = (*b->lines)[i];
      if (!l.removal) continue;
      l.commit_failed = true;
      keep_removal_note(l.id);
    }
    b->commit_failed = true;
    end_removal_hold(b);
    return;
  }
  commit_within_batch(b->area);
  settle_removal_notes();
  b->first_line = b->lines->size();
}

// The side tables open (or refused) for the hold.
int side_tables_opened(const mail_area* a) {
  return (a->batch.note_kept || a->batch.note_failed ? 1 : 0) + (a->batch.encl_kept || a->batch.encl_failed ? 1 : 0);
}

// The time one more removal is expected to take within the hold, by the
// removals timed so far that opened no side table (failing those, the
// others; before any was timed, as long as the hold so far): the tables are
// opened before a hold, or early in it by its first removal that reaches
// them, and ending a hold before such a removal would only leave the opens
// to the next hold.  With what it adds to the hold's commit and the commit
// of the removals so far (by the commits' average time per removal; before
// any commit was timed, as long as the hold so far).
int64_t expected_removal_us(const removal_hold* b) {
  int64_t removal = now_us() - b->since_us;
  if (b->removal_count[0] > 0) {
    removal = b->removal_us[0] / b->removal_count[0];
  } else if (b->removal_count[1] > 0) {
    removal = b->removal_us[1] / b->removal_count[1];
  }
  int64_t commit = b->committed > 0 ? b->commit_us * (b->items + 1) / b->committed : now_us() - b->since_us;
  return removal + commit;
}

void end_removal_hold_when_due(removal_hold* b) {
  if (!b->on) return;
  if (!hold_outlasts(b, expected_removal_us(b)) && !hold_full(b)) {
    if (!hold_has_room(b)) commit_within_hold(b);
    if (b->on && hold_has_room(b)) return;
  }
  end_removal_hold(b);
  wait_out_gap(b);
}

// The removals within a hold are timed, apart by whether they opened a
// side table: on a share that costs more than removing one item's remains.
void begin_timed_removal(removal_hold* b) {
  b->removal_from_us = b->on ? now_us() : -1;
  b->removal_opened = side_tables_opened(b->area);
}

void end_timed_removal(removal_hold* b) {
  if (b->removal_from_us < 0 || !b->on) return;
  const int kind = side_tables_opened(b->area) > b->removal_opened ? 1 : 0;
  b->removal_us[kind] += now_us() - b->removal_from_us;
  ++b->removal_count[kind];
  b->removal_from_us = -1;
}

// Just before an item's remains: when they would carry the hold past its
// bound (by the time the remains timed within holds took on average, and
// the hold's commit), MAILTOCO's part of the hold ends here, and the side
// tables' batch goes on for these remains, which do not need MAILTOCO's
// lock; the rest of the hold ends after them.  Under load on a share one
// removal can take several times what the removals before it took, and
// its MAILTOCO part is a fraction of it.  Remains whose MAILTOCO record's
// deletion could not be committed are not removed (their item stays
// noted).
bool removal_hold::before_remains() {
  remains_from_us = on ? now_us() : -1;
  if (!on || remains_count == 0) return true;
  const int64_t commit = committed > 0 ? commit_us * items / committed : now_us() - since_us;
  if (hold_outlasts(this, remains_us / remains_count + commit)) end_mailtoco_hold(this);
  return !commit_failed;
}

// Only remains removed within a hold's batch are timed: outside one they
// include their own commits (with --sync, their fsyncs), which a batch's
// remains leave to its end; counting those would end ever more holds
// before their remains.  (Before the walk's next step, which may take the
// lock for itself.)
void removal_hold::after_remains() {
  if (remains_from_us >= 0) {
    remains_us += now_us() - remains_from_us;
    ++remains_count;
    remains_from_us = -1;
  }
  end_hold_batch(this);
  if (!on) wait_out_gap(this);
}

// One purge run: the request and what its walk has met so far.
struct purge_run {
  explicit purge_run(const purge_request& r) : req(r) { area.path = r.area_path; }
  const purge_request& req;
  int64_t started_ms = 0;
  run_counts counts;
  bool read_only = false;  // a dry run's read-only look at MAILTOCO
  removal_hold hold;       // MAILTOCO's update lock across removals (--hold-ms)
  mail_area area;          // the tables of the mail area
  table_handle* h = nullptr;
  uint8_t* buf = nullptr;
  int32_t last_recno = -1;
  bool none_deleted = true;
  bool positioned_once = false;
  bool failed_removal = false;
  uint32_t would_delete = 0;  // a dry run's count
  bool locked_here = false;   // the walk stands on an item another program holds
  walk_guard met;             // the items the walk has stood on
  run_archive archive;        // --archive
  char line[kItemLineSize];
  std::vector<held_line> lines;  // lines waiting for their hold to end
  bool remains_cause_shown = false;
};

// Prints the lines whose hold has ended (nothing while a hold lasts), and
// after them the cause of a failed commit or of remains that stay, once
// each.  The counts of the summary are taken here, from what is known to
// be on disk.
void print_held_lines(purge_run* run) {
  if (run->hold.on || run->hold.batch_open) return;
  mail_area& area = run->area;
  // The lines of a hold go out in one write (a cause line between them
  // ends it).
  std::string out;
  auto flush = [&] {
    if (!out.empty()) print_text(out.c_str());
    out.clear();
  };
  for (held_line& l : run->lines) {
    std::string text = l.text;
    const bool failed = l.removal && !(l.deleted && !l.commit_failed);
    if (l.removal && !failed) {
      run->none_deleted = false;
      ++run->counts.records;
    } else if (failed) {
      run->failed_removal = true;
      ++run->counts.not_deleted;
      text += "/NOT DELETED";
    }
    out += text + "\n";
    if (failed) {
      flush();
      print_cause_once(l.commit_failed ? run->hold.commit_cause : l.cause);
    } else if (l.removal && area.remains_failed && !run->remains_cause_shown && area.remains_item == l.id) {
      // After the line of the item whose remains stay (whatever the holds).
      run->remains_cause_shown = true;
      flush();
      print_cause_once(area.remains_cause);
    }
  }
  flush();
  run->lines.clear();
  if (area.remains_failed) run->failed_removal = true;
  if (area.remains_failed && !run->remains_cause_shown && area.remains_item.empty()) {
    run->remains_cause_shown = true;
    print_cause_once(area.remains_cause);
  }
}

// A line of the walk: printed at once outside a hold, else when it ends.
void add_line(purge_run* run, const char* text) {
  held_line l;
  l.text = text;
  run->lines.push_back(l);
  print_held_lines(run);
}

// Ends the hold in force, if any, and prints what waited for it.
void end_hold_and_report(purge_run* run) {
  end_removal_hold(&run->hold);
  print_held_lines(run);
}

// How a run ends: its closing text, then the summary when asked for.
// A run stopped by a stop signal or because standard output is gone says
// so (nothing is printed once the output failed) and ends with 9; a
// signal that comes after the walk ended changes nothing.
int end_run(purge_run* run, int code, bool stopped = false) {
  const purge_request& req = run->req;
  end_hold_and_report(run);
  if (run->area.remains_failed && !run->remains_cause_shown) {
    // A cause whose item line was not printed (the walk ended first).
    run->remains_cause_shown = true;
    print_cause_once(run->area.remains_cause);
  }
  if (run->failed_removal || run->hold.commit_failed || run->area.remains_failed) code = kExitFailed;
  // A report that could not be written whole does not end with 0.
  if (output_failed()) code = kExitFailed;
  if (run->area.mailtoco != nullptr) {
    if (req.dry_run && req.summary && !stopped && !stop_asked()) {
      set_catalogue_mode(run->read_only ? "r" : "u");
      run->counts.remains_counted = count_dry_run_remains(&run->area, run->counts.items);
      set_catalogue_mode("u");
    }
    close_mailtoco(&run->area);
  }
  if (req.archive_dir != nullptr && !run->archive.file.close()) {
    print_text(("\n  ARCHIVE FAILED: " + run->archive.file.cause() + ".\n  Nothing more was deleted.\n").c_str());
    code = kExitFailed;
  } else if (stopped && stop_asked()) {
    print_text("\n  INTERRUPTED.\n");
    code = kExitFailed;
  }
  if (req.summary) print_summary(run->counts, run->area.counts, req.dry_run, host::current_host().monotonic_ms() - run->started_ms);
  if (req.summary && req.archive_dir != nullptr) print_text(archive_summary(run->archive).c_str());
  return code;
}

// The closing line of a walk that went through: a dry run's count, or
// that nothing was deleted.
void print_walk_ending(const purge_run& run) {
  if (run.req.dry_run) {
    print_dry_run_count(run.would_delete);
  } else if (run.none_deleted) {
    print_text("\n  NO mail items deleted.\n");
  }
}

// A change of MAILNOTE or MAILENCL that a killed run left pending is
// finished now, even when no item of this run reaches that table: the
// open finishes it (or refuses the table, which the run then reports).
// So is the change marked done last when a power cut lost some of its
// writes: the open looks at it (dchange_pending).
void finish_side_changes(mail_area* a) {
  for (const char* name : {"MAILNOTE", "MAILENCL"}) {
    char path[kMailAreaPathSize + 16];
    if (join_strings(path, sizeof path, {a->path, name}) >= sizeof path) continue;
    if (dchange_file_state(path) != 1 && !dchange_file_done(path)) continue;
    if (name[4] == 'N') {
      if (a->mailnote == nullptr && open_mailnote(a) == 0) close_mailnote(a);
    } else if (a->mailencl == nullptr && open_mailencl(a) == 0) {
      close_mailencl(a);
    }
  }
}

// MAILTOCO opened for the walk (the area checked first): kWalkReady, or the
// exit code of a run that ends here, its lines printed.
constexpr int kWalkReady = -1;
int open_walk_table(purge_run* run) {
  const purge_request& req = run->req;
  // A dry run may look at an area it cannot write: the lock file and
  // MAILTOCO are then opened read-only (record locks are tested, not
  // taken).  A real run never is.
  set_lock_file_read_only_fallback(req.dry_run);
  set_catalogue_mode("u");
  bool mailtoco_listed = false;
  if (!check_area(req, &mailtoco_listed)) return kExitFailed;
  if (!req.dry_run && !req.no_change_files && !check_crash_protection(req.area_path)) return kExitFailed;
  run->read_only = req.dry_run && mailtoco_read_only(req.area_path);
  if (run->read_only) set_catalogue_mode("r");
  if (stop_asked()) return end_run(run, kExitFailed, true);

  // The engine error the open records (its status goes through the
  // dispatcher, which fetches it): the state is cleared first.
  set_db_error(0, 0, nullptr, 0);
  forget_earlier_error();
  int opened = open_mailtoco(&run->area);
  set_catalogue_mode("u");
  const db_error open_error = db_error_state();
  if (opened == kFieldListUnfit) {
    char line[kMailAreaPathSize + 96];
    join_strings(line, sizeof line,
                 {"\n  Unable to use ", req.area_path,
                  "MAILTOCO: its field list MAILTOCO.TAL does not give the fields this program "
                  "reads.\n"});
    print_text(line);
    return kExitFailed;
  }
  if (opened == 0 && mailtoco_listed && run->area.mailtoco->lock_slot == nullptr) {
    // The lock file lists MAILTOCO, yet the open holds no claim in it (it
    // could not be attached after all): no walk without coordination.
    close_mailtoco(&run->area);
    print_text((std::string("\n  Unable to open ") + req.area_path + "MAILTOCO.\n").c_str());
    print_text("  (TALVERN.LOK cannot be used: it could not be attached)\n");
    return kExitFailed;
  }
  if (opened != 0) {
    char line[kMailAreaPathSize + 32];
    join_strings(line, sizeof line, {"\n  Unable to open ", req.area_path, "MAILTOCO.\n"});
    print_text(line);
    print_open_cause(req.area_path, open_error, open_error.code == 0);
    return kExitFailed;
  }
  run->h = run->area.mailtoco;
  run->buf = run->area.mailtoco_record;
  return kWalkReady;
}

// With MAILTOCO open: the archive, and what earlier runs left unfinished
// (the items VARNOLT.J notes, the side tables' pending changes).
// kWalkReady, or the exit code of a run that ends here.
int finish_earlier_runs(purge_run* run) {
  const purge_request& req = run->req;
  if (req.archive_dir != nullptr) {
    if (!open_run_archive(&run->archive, req.archive_dir)) {
      close_mailtoco(&run->area);
      print_text(("\n  Unable to write the archive: " + run->archive.file.cause() + ".\n").c_str());
      return kExitFailed;
    }
    // A dry run writes the lines of what would go, and copies nothing.
    if (!req.dry_run) run->area.archive = &run->archive.file;
  }
  set_removal_file_sync(req.sync);
  bool unfinished = false;
  std::string unfinished_cause;
  if (int journal = finish_interrupted_removals(&run->area, req.dry_run, &unfinished, &unfinished_cause);
      journal != 0 && !req.no_change_files) {
    close_mailtoco(&run->area);
    print_protection_refusal(req.area_path, "the item journal", "VARNOLT.J", journal);
    return kExitFailed;
  }
  if (unfinished) {
    // Items noted by an earlier run whose remains still cannot be removed:
    // they stay noted, and the run ends with 9 whatever its walk does.
    print_cause_once(unfinished_cause);
    run->failed_removal = true;
  }
  run->area.remains_failed = false;
  run->area.remains_cause.clear();
  run->area.remains_item.clear();
  if (!req.dry_run) finish_side_changes(&run->area);
  if (stop_asked()) {
    return end_run(run, kExitFailed, true);
  }
  return kWalkReady;
}

// Starting the walk: the cipher key, the area's lock file, MAILTOCO opened
// and its interrupted removals finished, and in the address mode the
// search key.  kWalkReady, or the exit code of a run that ends here.
int start_walk(purge_run* run) {
  const purge_request& req = run->req;
  const char* why = nullptr;
  if (load_cipher_key(&why) != 0) {
    char line[160];
    join_strings(line, sizeof line,
                 {"\n  ", why != nullptr ? why : "VARNOLT_CIPHER_KEY cannot be used", ".\n"});
    print_text(line);
    return kExitFailed;
  }

  run->started_ms = host::current_host().monotonic_ms();
  start_failure_watch();
  run->area.counts = removal_tally{};
  run->area.measure_enclosures = req.summary && !req.dry_run;
  if (int r = open_walk_table(run); r != kWalkReady) return r;
  if (int r = finish_earlier_runs(run); r != kWalkReady) return r;

  if (req.address_mode) {
    // The search key lies after every item of the address.
    uint8_t* buf = run->buf;
    std::memcpy(buf + kToUserid, req.req_userid, kToAddressSize);
    std::memcpy(buf + kToWorkgroup, req.req_workgroup, kToAddressSize);
    std::memcpy(buf + kToDomain, req.req_domain, kToAddressSize);
    put32(buf + kToItemDate, kLargest);
    put32(buf + kToItemTime, kLargest);
  }
  // The walk goes over index 1: only keys that may order inconsistently
  // need the walk to remember every item it met.
  run->met.keep_items(!db_index_orders_totally(run->h->table, 1));
  run->hold.h = run->h;
  run->hold.area = &run->area;
  run->hold.limit_ms = req.dry_run ? 0 : req.hold_ms;
  run->hold.limit_given = req.hold_ms_given;
  run->hold.limit_items = req.hold_items;
  run->hold.lines = &run->lines;
  return kWalkReady;
}

// What visiting one item tells the pass: go on (while *rc is 0), or the
// pass ends because the run was asked to stop, because the walk left the
// address, or because it came back to a locked item (a new pass begins
// just before it).
enum class visit { kGoOn, kStopped, kAddressEnded, kNewPass, kCommitFailed };

// The removal of the due item the walk stands on (locked, checked, under
// the hold if any): its line waits for the hold's commit (a hold that ends
// before the item's remains commits the record's deletion with it), the
// cause goes with a line whose record stayed.  The status of the walk's
// step from there.
int16_t remove_due_item(purge_run* run, const walk_origin& from) {
  table_handle* h = run->h;
  auto back = [&] { return step_before(h, from); };
  held_line l;
  l.text = run->line;
  l.removal = true;
  std::memcpy(l.id, run->buf + kToItemId, kItemIdLength);
  l.id[kItemIdLength] = '\0';
  run->lines.push_back(l);
  const size_t at = run->lines.size() - 1;
  bool deleted = false;
  if (run->hold.on) ++run->hold.items;
  start_failure_watch();
  begin_timed_removal(&run->hold);
  int16_t rc = walk_step(h, remove_mail_item(&run->area, &deleted, &run->hold), back);
  end_timed_removal(&run->hold);
  run->lines[at].deleted = deleted;
  if (!deleted) {
    const std::string& journal = run->area.delete_cause;
    std::string cause = lock_wait_give_ups() != 0 ? lock_give_up_words()
                        : !journal.empty()       ? journal
                                                 : failure_words("MAILTOCO");
    if (cause.empty()) cause = "the record was still there after its deletion";
    run->lines[at].cause = cause;
  }
  if (h->recno >= 0) table_unlock(h);
  print_held_lines(run);
  return rc;
}

// A due item the walk stands on (from): locked (or, held by another
// program, reported /LOCKED), checked under the hold to be still the item
// read, archived, and removed (or, in a dry run, counted); *rc gets the
// status of the walk's step from there.
visit visit_due_item(purge_run* run, int16_t* rc, const walk_origin& from) {
  const purge_request& req = run->req;
  table_handle* h = run->h;
  uint8_t* buf = run->buf;
  char* line = run->line;
  constexpr size_t kLine = sizeof(purge_run::line);
  auto back = [&] { return step_before(h, from); };
  build_item_line(line, kLine, buf, req.address_mode);
  if (run->read_only ? record_held(h) : table_lock(h, LockMode::Retry) != 0) {
    ++run->counts.locked;
    join_strings(line, kLine, {line, "/LOCKED"});
    add_line(run, line);
    run->locked_here = true;
    return visit::kGoOn;
  }
  begin_removal_hold(&run->hold);
  int16_t same = still_the_item(h, buf);
  same = again_under_hold(h, same, [&] { return still_the_item(h, buf); });
  if (same != kSameItem) {
    table_unlock(h);
    if (same != kOtherItem) {
      *rc = same;  // the record cannot be read again: the run ends with an error
      return visit::kGoOn;
    }
    // Removed by another program since it was read: nothing to do
    // here; the walk goes on just before its entry.
    *rc = walk_step(h, back(), back);
    return visit::kGoOn;
  }
  if (req.summary) {
    std::array<char, kItemIdLength> id;
    std::memcpy(id.data(), buf + kToItemId, kItemIdLength);
    run->counts.items.push_back(id);
  }
  // The line is durable before the deletion reaches the files: at once,
  // unless the hold gathers the deletions for its commit (then the hold's
  // end makes every line of the hold durable first, in one sync).
  if (req.archive_dir != nullptr &&
      (!archive_recipient(&run->archive, &run->area) ||
       (!req.dry_run && !db_gathers_changes(h->table) && !run->archive.file.sync()))) {
    // Nothing that is not archived is deleted: the run ends here.
    table_unlock(h);
    return visit::kStopped;
  }
  if (req.dry_run) {
    // Nothing is removed: the lock goes back at once, and the walk
    // goes on just before the item (its key and record number), where
    // the removal would have left it.
    table_unlock(h);
    ++run->would_delete;
    ++run->counts.records;
    add_line(run, line);
    *rc = walk_step(h, back(), back);
    return visit::kGoOn;
  }
  *rc = remove_due_item(run, from);
  return visit::kGoOn;
}

// Visiting the item the walk stands on: a due item is locked, checked and
// removed (or, in a dry run, counted), its report line printed, and the
// walk steps on; *rc gets the status of that step.
visit visit_item(purge_run* run, int16_t* rc) {
  const purge_request& req = run->req;
  table_handle* h = run->h;
  uint8_t* buf = run->buf;
  end_removal_hold_when_due(&run->hold);
  print_held_lines(run);
  if (run->hold.commit_failed) return visit::kCommitFailed;
  if (stop_asked() || lock_wait_give_ups() != 0) {
    // Between items: the walk ends here, the tables are closed at the end.
    return visit::kStopped;
  }
  if (h->recno < 0) {
    // No current record: the buffer holds nothing new to examine.
    *rc = kErrNotFound;
    return visit::kGoOn;
  }
  if (req.address_mode && !same_address(buf, req)) return visit::kAddressEnded;
  if (run->locked_here && h->recno == run->last_recno) return visit::kNewPass;
  if (run->met.met_again(h->recno, buf)) {
    // The walk came round to an item it has already been on: the index
    // is damaged, and going on would repeat the same steps for ever.
    *rc = kErrIndexBlock;
    return visit::kGoOn;
  }
  run->last_recno = h->recno;
  const walk_origin from = origin_of(h);  // where each step below goes back from
  if (get32(buf + kToItemDate) > req.cutoff_day) {
    *rc = walk_step(h, table_find_previous(h), [&] { return step_before(h, from); });
    return visit::kGoOn;
  }
  return visit_due_item(run, rc, from);
}

// Where a pass of the walk begins: the first pass at the start (the last
// entry of index 1, or in the address mode the entry just before the
// search key), a later one just before the locked item the pass before
// came back to (its key and record number, so that items with the same key
// are still visited).  The status of the positioning; *position_failure
// the status that made it fail, *empty whether index 1 holds no entry.
int16_t position_pass(purge_run* run, bool first_pass, int16_t* position_failure, bool* empty) {
  table_handle* h = run->h;
  uint8_t* buf = run->buf;
  h->index_no = 1;
  table_set_index(h);
  *position_failure = 0;
  *empty = false;
  if (!first_pass) {
    walk_origin from = origin_of(h);
    from.recno = run->last_recno;
    return walk_step(h, step_before(h, from), [&] { return step_before(h, from); });
  }
  // Each positioning that meets what may be another program's change is
  // made again under the update lock (walk_step).
  walk_origin start = origin_of(h);
  auto find = [&] {
    std::memcpy(buf, start.record, kMailtocoSize);
    return table_seek(h);
  };
  auto last = [&] { return table_find_last(h); };
  int16_t p = walk_step(h, table_seek(h), find);
  if (!run->req.address_mode) {
    if (p == kErrNotFound || p == kErrIndexEmpty) {
      // Nothing found from the start: an empty index answers "e" with
      // 1011.
      int16_t e = walk_step(h, last(), last);
      *empty = e == kErrIndexEmpty;
      if (!*empty) *position_failure = p;
    } else if (p != 0) {
      *position_failure = p;
    } else {
      return walk_step(h, last(), last);
    }
  } else if (p == 0) {
    walk_origin from = origin_of(h);
    return walk_step(h, table_find_previous(h), [&] { return step_before(h, from); });
  } else if (p != kErrNotFound && p != kErrIndexEmpty) {
    *position_failure = p;
  } else {
    int16_t e = walk_step(h, last(), last);
    if (e == kErrIndexEmpty) {
      *empty = true;
    } else if (e != 0) {
      *position_failure = e;
    }
  }
  return 0;
}

}  // namespace

int run_purge(const purge_request& req, const char* date_text) {
  (void)date_text;  // already part of the header the command line built

  purge_run run(req);
  int started = start_walk(&run);
  if (started != kWalkReady) return started;
  bool first_pass = true;
  const char* pending = req.report_line;  // the header, printed once
  purge_progress progress;
  start_purge_progress(&progress);

  for (;;) {
    int16_t position_failure = 0;  // the status that made positioning fail
    bool empty = false;            // index 1 holds no entry at all
    int16_t rc = position_pass(&run, first_pass, &position_failure, &empty);

    if (empty) {
      end_hold_and_report(&run);
      // An empty MAILTOCO is a plain result: nothing to delete (this is
      // the first pass, so nothing was counted or deleted yet).
      print_text(pending);
      print_walk_ending(run);
      return end_run(&run, kExitOk);
    }

    if (position_failure != 0) {
      end_hold_and_report(&run);
      if (position_failure != kErrNotFound && position_failure != kErrIndexEmpty) {
        print_status_error(position_failure);
      } else if (!run.positioned_once) {
        print_text("\n  POSITION error getting started.\n");
      } else {
        print_walk_ending(run);
      }
      return end_run(&run, kExitFailed);
    }

    run.positioned_once = true;
    if (*pending != '\0') print_text(pending);
    pending = "";

    run.locked_here = false;
    visit v = visit::kGoOn;
    while (rc == 0 && v == visit::kGoOn) {
      v = visit_item(&run, &rc);
      note_purge_progress(&progress, run.counts.records, req.dry_run, run.hold.on);  // skipped while holding
    }

    if (v == visit::kCommitFailed) {
      // The hold's lines are printed with /NOT DELETED and the cause; what
      // the walk read under the hold is not used again.
      end_hold_and_report(&run);
      return end_run(&run, kExitFailed);
    }
    if (v == visit::kStopped) {
      // A signal in a hold ends the hold with its commit, then the walk.
      end_hold_and_report(&run);
      if (lock_wait_give_ups() != 0 && !stop_asked()) {
        // A wait reached --lock-timeout: everything is given back.
        print_status_error(kStatusBusy);
      }
      return end_run(&run, kExitFailed, true);
    }
    if (v == visit::kNewPass) {
      first_pass = false;
      continue;
    }
    end_hold_and_report(&run);
    if (v != visit::kAddressEnded && !nothing_more(rc)) {
      print_status_error(rc);
      return end_run(&run, kExitFailed);
    }
    if (lock_wait_give_ups() != 0) {
      print_status_error(kStatusBusy);
      return end_run(&run, kExitFailed);
    }
    print_walk_ending(run);
    return end_run(&run, run.failed_removal ? kExitFailed : kExitOk);
  }
}
