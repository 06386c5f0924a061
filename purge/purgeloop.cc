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
#include <cstring>

#include "engine/codec.h"
#include "host/host.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "purge/removalfile.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 9;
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
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    char d = wanted[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    if (c != d) return false;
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
  if (address_mode) {
    // The address mode shows the USERID upper-cased, as it compares it.
    for (char* c = userid; *c != '\0'; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  char subject[kShownSubject + 1];
  if (buf[kToPrivate] == 'X') {
    std::strcpy(subject, "Private mail item");
  } else {
    field_text(subject, buf + kToSubject, kShownSubject < kToSubjectSize ? kShownSubject : kToSubjectSize);
  }
  join_strings(line, size,
               {date, " ", time, " To:", userid, "@", workgroup, "@", domain, " - ", subject});
}

// The closing line of a dry run: how many items a real run would have
// deleted (the item lines that are not /LOCKED).
void print_dry_run_count(uint32_t count) {
  char digits[12];
  size_t n = sizeof digits - 1;
  digits[n] = '\0';
  do {
    digits[--n] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0 && n > 0);
  char line[64];
  join_strings(line, sizeof line, {"\n  DRY RUN: ", digits + n, " mail items would be deleted.\n"});
  print_text(line);
}

// A dry run must not change the area: opening a table whose index file is
// missing would create an empty one, so such a MAILTOCO is not opened.
bool index_file_missing() {
  char path[kMailAreaPathSize + 16];
  size_t n = join_strings(path, sizeof path, {mail_area_path, "MAILTOCO"});
  if (n >= sizeof path) return false;  // cannot happen: the path is bounded
  host::Host& os = host::current_host();
  if (!os.exists(path)) return false;  // the open fails before any index is made
  join_strings(path, sizeof path, {path, ".i"});
  return !os.exists(path);
}

void print_status_error(int16_t status) {
  char number[8];
  int_to_text(status, number, sizeof number);
  char line[48];
  join_strings(line, sizeof line, {"\n  ERROR ", number, " reading MAILTOCO.\n"});
  print_text(line);
}

// Whether the record the walk read is, now that its lock is held, still
// the same item for the same recipient with the same date: another program
// may have removed it between the read and the lock, and its record may
// already hold a new item (deleted records are reused).  Reads it again
// into a buffer of its own; the handle's record number is kept.
// kSameItem, kOtherItem (changed, deleted or gone), or the status of a read
// that failed for another reason.
constexpr int16_t kSameItem = 0;
constexpr int16_t kOtherItem = 1;
int16_t still_the_item(table_handle* h, const uint8_t* buf) {
  uint8_t now[kMailtocoSize];
  uint8_t* keep = h->record;
  int32_t r = h->recno;
  h->record = now;
  int16_t s = table_dispatch('x', h, 0);
  h->record = keep;
  h->recno = r;
  if (s == kErrNotActive || s == kErrRecordNumber) return kOtherItem;
  if (s != 0) return s;
  static const size_t kSame[][2] = {{kToItemId, kItemIdLength}, {kToUserid, kToAddressSize},
                                    {kToWorkgroup, kToAddressSize}, {kToDomain, kToAddressSize},
                                    {kToItemDate, 4},             {kToItemTime, 4}};
  for (const auto& f : kSame) {
    if (std::memcmp(now + f[0], buf + f[0], f[1]) != 0) return kOtherItem;
  }
  return kSameItem;
}

}  // namespace

int run_purge(const purge_request& req, const char* date_text) {
  (void)date_text;  // already part of the header the command line built

  const char* why = nullptr;
  if (load_cipher_key(&why) != 0) {
    char line[160];
    join_strings(line, sizeof line,
                 {"\n  ", why != nullptr ? why : "VARNOLT_CIPHER_KEY cannot be used", ".\n"});
    print_text(line);
    return kExitFailed;
  }

  if (req.dry_run && index_file_missing()) {
    char line[kMailAreaPathSize + 64];
    join_strings(line, sizeof line,
                 {"\n  Unable to open ", mail_area_path, "MAILTOCO: its index file MAILTOCO.I is missing.\n"});
    print_text(line);
    return kExitFailed;
  }

  int opened = open_mailtoco();
  if (opened == kFieldListUnfit) {
    char line[kMailAreaPathSize + 96];
    join_strings(line, sizeof line,
                 {"\n  Unable to use ", mail_area_path,
                  "MAILTOCO: its field list MAILTOCO.TAL does not give the fields this program "
                  "reads.\n"});
    print_text(line);
    return kExitFailed;
  }
  if (opened != 0) {
    char line[kMailAreaPathSize + 32];
    join_strings(line, sizeof line, {"\n  Unable to open ", mail_area_path, "MAILTOCO.\n"});
    print_text(line);
    return kExitFailed;
  }
  table_handle* h = mailtoco_handle;
  uint8_t* buf = mailtoco_record;
  finish_interrupted_removals(req.dry_run);

  if (req.address_mode) {
    // The search key lies after every item of the address.
    std::memcpy(buf + kToUserid, req.req_userid, kToAddressSize);
    std::memcpy(buf + kToWorkgroup, req.req_workgroup, kToAddressSize);
    std::memcpy(buf + kToDomain, req.req_domain, kToAddressSize);
    put32(buf + kToItemDate, kLargest);
    put32(buf + kToItemTime, kLargest);
  }

  int32_t last_recno = -1;
  bool none_deleted = true;
  bool positioned_once = false;
  bool failed_removal = false;
  bool first_pass = true;
  uint32_t would_delete = 0;  // a dry run's count
  const char* pending = req.report_line;  // the header, printed once
  char line[kItemLineSize];

  for (;;) {
    h->index_no = 1;
    table_dispatch('s', h, 0);

    int16_t rc = 0;
    int16_t position_failure = 0;  // the status that made positioning fail
    if (!first_pass) {
      // After a locked item: go on just before it (its key and record
      // number), so that items with the same key are still visited.
      rc = position_before(h, last_recno);
    } else if (!req.address_mode) {
      int16_t p = table_dispatch('p', h, 0);
      if (p != 0) {
        position_failure = p;
      } else {
        rc = table_dispatch('e', h, 0);
      }
    } else {
      int16_t p = table_dispatch('p', h, 0);
      if (p == 0) {
        rc = table_dispatch('b', h, 0);
      } else if (p != kErrNotFound && p != kErrIndexEmpty) {
        position_failure = p;
      } else {
        int16_t e = table_dispatch('e', h, 0);
        if (e != 0) position_failure = e;
      }
    }

    if (position_failure != 0) {
      if (position_failure != kErrNotFound && position_failure != kErrIndexEmpty) {
        print_status_error(position_failure);
      } else if (!positioned_once) {
        print_text("\n  POSITION error getting started.\n");
      } else if (req.dry_run) {
        print_dry_run_count(would_delete);
      } else if (none_deleted) {
        print_text("\n  NO mail items deleted.\n");
      }
      close_mailtoco();
      return kExitFailed;
    }

    positioned_once = true;
    print_text(pending);
    pending = "";

    bool new_pass = false;
    bool address_ended = false;
    while (rc == 0) {
      if (h->recno < 0) {
        // No current record: the buffer holds nothing new to examine.
        rc = kErrNotFound;
        break;
      }
      if (req.address_mode && !same_address(buf, req)) {
        address_ended = true;
        break;
      }
      if (h->recno == last_recno) {
        new_pass = true;
        break;
      }
      last_recno = h->recno;
      if (get32(buf + kToItemDate) > req.cutoff_day) {
        rc = table_dispatch('b', h, 0);
        continue;
      }
      build_item_line(line, sizeof line, buf, req.address_mode);
      if (table_dispatch('l', h, 2) != 0) {
        join_strings(line, sizeof line, {line, "/LOCKED", "\n"});
        print_text(line);
        continue;
      }
      int16_t same = still_the_item(h, buf);
      if (same != kSameItem) {
        table_dispatch('n', h, 0);
        if (same != kOtherItem) {
          rc = same;  // the record cannot be read again: the run ends with an error
          break;
        }
        // Removed by another program since it was read: nothing to do
        // here; the walk goes on just before its entry.
        rc = position_before(h, h->recno);
        continue;
      }
      if (req.dry_run) {
        // Nothing is removed: the lock goes back at once, and the walk
        // goes on just before the item (its key and record number), where
        // the removal would have left it.
        int32_t item = h->recno;
        table_dispatch('n', h, 0);
        ++would_delete;
        join_strings(line, sizeof line, {line, "\n"});
        print_text(line);
        rc = position_before(h, item);
        continue;
      }
      bool deleted = false;
      rc = remove_mail_item(&deleted);
      if (deleted) {
        none_deleted = false;
      } else {
        failed_removal = true;
        join_strings(line, sizeof line, {line, "/NOT DELETED"});
      }
      join_strings(line, sizeof line, {line, "\n"});
      if (h->recno >= 0) table_dispatch('n', h, 0);
      print_text(line);
    }

    if (new_pass) {
      first_pass = false;
      continue;
    }
    if (!address_ended && !nothing_more(rc)) {
      print_status_error(rc);
      close_mailtoco();
      return kExitFailed;
    }
    if (req.dry_run) {
      print_dry_run_count(would_delete);
    } else if (none_deleted) {
      print_text("\n  NO mail items deleted.\n");
    }
    close_mailtoco();
    return failed_removal ? kExitFailed : kExitOk;
  }
}
