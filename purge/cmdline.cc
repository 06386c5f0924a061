// The program's command line: the cut-off date, the mail-area directory
// and the optional user address become a purge_request and its report
// header.
#include "purge/cmdline.h"

#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "purge/datetext.h"
#include "purge/text.h"

#ifndef VARNOLT_VERSION
#error "VARNOLT_VERSION must be defined by the build"
#endif

namespace {

const char* const kUsage[] = {
    "\n\nUSAGE: VARNOLT [delete date] {path to Talvern mail Area} {user mail address}\n",
    "    You MUST specify a date to delete items.  ALL mail items \n",
    "        dated on or before this date will be DELETED.  \n",
    "        If you do not specify a path, this program will try \n",
    "        to open the MAILTOCO file in the default directory. \n",
    "        If you specify a user mail address in the form \n",
    "        USERID@WORKGROUP@DOMAIN as the third parameter (the \n",
    "        second parameter MUST be the path to the mail area)\n",
    "        then only mail to that address will be deleted.\n",
};

// What --help prints after the usage text.
const char* const kHelp[] = {
    "\nOptions (only before the date; every argument from the date on is taken\n",
    "as the date, the path or the address, whatever it begins with):\n",
    "    -n, --dry-run  walk the mail area and print the same report as a real\n",
    "                   run, but delete nothing and change no file; the report\n",
    "                   ends with \"DRY RUN: N mail items would be deleted.\"\n",
    "    -s, --summary  end the report with the counts of what was deleted\n",
    "    --no-locking   go on without coordination when TALVERN.LOK exists but\n",
    "                   cannot be used (else such a run is refused)\n",
    "    --lock-timeout SECONDS\n",
    "                   give up waiting for a lock another workstation holds\n",
    "                   after SECONDS (default: wait without limit)\n",
    "    --hold-ms N    keep MAILTOCO's update lock across removals for at most\n",
    "                   N milliseconds (0 to 1000; 0: one removal at a time;\n",
    "                   default 10, or 150 round trips of a slower share)\n",
    "    --hold-items N end a hold after N removals (1 to 254, default 64)\n",
    "    --sync         make each table change durable on disk (fsync) before\n",
    "                   and after its writes: safe against a power loss or a\n",
    "                   crashed file server, at two round trips per change\n",
    "    --help         print this text\n",
    "    --version      print the version\n",
    "    --             end of the options: the next argument is the date\n",
    "\nThe date is month/day/year with a year of the 1900s (12/31/93, 1-5-88,\n",
    "010588, 1/5/1988); 0/0/0 removes only items without a date.\n",
    "\nEnvironment:\n",
    "    VARNOLT_DRIVE_X     the host directory that drive X: stands for (X an\n",
    "                        upper-case letter), e.g. VARNOLT_DRIVE_F=/srv/mail\n",
    "    VARNOLT_CIPHER_KEY  the mail area's note-text key: 45 printable ASCII\n",
    "                        characters (without it a development default)\n",
    "\nExit code: 0 after a normal walk, --help and --version; 9 after the usage\n",
    "text, a refused argument or VARNOLT_CIPHER_KEY, when MAILTOCO cannot be\n",
    "opened or positioned on, after an error while reading it, when an item\n",
    "could not be deleted, or after an interruption (Ctrl-C, SIGTERM, SIGHUP).\n",
    "\nvarnolt-check [MAILDIR] checks the tables of a mail area without changing\n",
    "them.  See varnolt(1) and varnolt-check(1).\n",
};

// The spellings of a request for the plain usage text.  "/?" is no option
// (it does not begin with "-"), so it is recognised in the date's place.
bool is_usage_request(const char* a) {
  return std::strcmp(a, "/?") == 0 || std::strcmp(a, "-?") == 0 || std::strcmp(a, "-h") == 0;
}

// Results of read_option besides the kCmdline* ones: the option was taken
// (and, for kValueTaken, the argument after it as its value).
constexpr int kOptionTaken = -1;
constexpr int kValueTaken = -2;
constexpr int kOptionsEnd = -3;
constexpr int kNotHoldMs = -4;

// --hold-ms N or --hold-ms=N at argv[*at]: the value (decimal, 0 to
// kMostHoldMs) goes into the request and *at onto its last argument.  A
// missing or unusable value is refused with the usage text.
int read_hold_ms(int argc, char** argv, int* at, purge_request* req) {
  static const char kName[] = "--hold-ms";
  const char* a = argv[*at];
  size_t n = sizeof kName - 1;
  if (std::strncmp(a, kName, n) != 0 || (a[n] != '\0' && a[n] != '=')) return kNotHoldMs;
  const char* v = a[n] == '=' ? a + n + 1 : (*at + 1 < argc ? argv[*at + 1] : nullptr);
  int32_t ms = 0;
  bool ok = v != nullptr && *v != '\0';
  for (const char* p = v; ok && *p != '\0'; ++p) {
    ok = *p >= '0' && *p <= '9' && ms <= kMostHoldMs;
    if (ok) ms = ms * 10 + (*p - '0');
  }
  if (!ok || ms > kMostHoldMs) {
    print_text("\n  The option --hold-ms needs a number of milliseconds from 0 to 1000.\n");
    print_usage();
    return kCmdlineUsage;
  }
  req->hold_ms = ms;
  req->hold_ms_given = true;
  if (a[n] == '\0') ++*at;
  return kOptionTaken;
}

// The seconds of --lock-timeout: 0 to kMaxLockTimeout, digits only.
bool read_seconds(const char* v, int32_t* out) {
  if (v == nullptr || *v == '\0') return false;
  int32_t n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (!is_digit(*p)) return false;
    n = 10 * n + (*p - '0');
    if (n > kMaxLockTimeout) return false;
  }
  *out = n;
  return true;
}

// One option argument (it begins with "-" and comes before the date);
// value is the argument after it, or null.
int read_option(const char* a, const char* value, purge_request* req) {
  if (std::strcmp(a, "--") == 0) return kOptionsEnd;
  if (std::strcmp(a, "-n") == 0 || std::strcmp(a, "--dry-run") == 0) {
    req->dry_run = true;
    return kOptionTaken;
  }
  if (std::strcmp(a, "-s") == 0 || std::strcmp(a, "--summary") == 0) {
    req->summary = true;
    return kOptionTaken;
  }
  if (std::strcmp(a, "--no-locking") == 0) {
    req->no_locking = true;
    return kOptionTaken;
  }
  const char kTimeout[] = "--lock-timeout";
  if (std::strncmp(a, kTimeout, sizeof kTimeout - 1) == 0 &&
      (a[sizeof kTimeout - 1] == '\0' || a[sizeof kTimeout - 1] == '=')) {
    bool inline_value = a[sizeof kTimeout - 1] == '=';
    const char* v = inline_value ? a + sizeof kTimeout : value;
    if (!read_seconds(v, &req->lock_timeout_s)) {
      print_text("\n  --lock-timeout needs a number of seconds from 0 to 86400.\n");
      print_usage();
      return kCmdlineUsage;
    }
    return inline_value ? kOptionTaken : kValueTaken;
  }
  if (std::strcmp(a, "--sync") == 0) {
    req->sync = true;
    return kOptionTaken;
  }
  if (std::strcmp(a, "--hold-items") == 0) {
    int32_t n = -1;
    if (!read_seconds(value, &n) || n < 1 || n > kMostHoldItems) {
      print_text("\n  --hold-items needs a number of removals from 1 to 254.\n");
      print_usage();
      return kCmdlineUsage;
    }
    req->hold_items = n;
    return kValueTaken;
  }
  if (std::strcmp(a, "--help") == 0) {
    print_usage();
    print_help();
    return kCmdlineDone;
  }
  if (std::strcmp(a, "--version") == 0) {
    print_text("varnolt " VARNOLT_VERSION "\n");
    return kCmdlineDone;
  }
  if (is_usage_request(a)) {
    print_usage();
    return kCmdlineUsage;
  }
  // Anything else is refused: a mistyped option must not become a date.
  print_text("\n  Unknown option ");
  print_text(a);
  print_text(": the options are -n (--dry-run), -s (--summary), --no-locking,\n"
             "  --lock-timeout SECONDS, --help, --version and --.\n");
  print_usage();
  return kCmdlineUsage;
}

// The length argument 2 has once its separator is appended.
size_t directory_length(const char* dir) {
  size_t n = std::strlen(dir);
  if (n == 0) return 0;
  char last = dir[n - 1];
  if (last == '/' || last == '\\') return n;
  if (last == ':') return n + 2;
  return n + 1;
}

// Puts argument 2 into the request's area_path with backslashes and a
// final separator.  A path that does not fit is refused, not cut: a cut
// path could name another directory.
bool set_area_path(const char* arg, purge_request* req) {
  if (directory_length(arg) >= kMailAreaPathSize) {
    print_text("\n  The path to the mail area is too long: at most 131 characters, "
               "with its final backslash.\n");
    return false;
  }
  std::memcpy(req->area_path, arg, std::strlen(arg) + 1);
  to_backslashes(req->area_path);
  add_trailing_separator(req->area_path, kMailAreaPathSize);
  return true;
}

// Takes argument 3 apart into the request's upper-cased USERID, WORKGROUP
// and DOMAIN.  An address that is not of that form, or whose parts do not
// fit their fields, is refused with a message: cutting or guessing a part
// could select another user's mail.
bool set_address(const char* arg, purge_request* req) {
  const char* problem = nullptr;
  size_t len = std::strlen(arg);
  const char* at1 = std::strchr(arg, '@');
  const char* at2 = at1 != nullptr ? std::strchr(at1 + 1, '@') : nullptr;
  if (len > kAddressMaxLength) {
    problem = "\n  The user mail address is longer than 29 characters.\n";
  } else if (at2 == nullptr || std::strchr(at2 + 1, '@') != nullptr) {
    problem = "\n  The user mail address must have the form USERID@WORKGROUP@DOMAIN.\n";
  }
  if (problem == nullptr) {
    struct part {
      const char* begin;
      size_t len;
      const char* empty;
      const char* too_long;
    };
    const part parts[3] = {
        {arg, static_cast<size_t>(at1 - arg), "\n  The USERID of the user mail address is empty.\n",
         "\n  The USERID of the user mail address is longer than 9 characters.\n"},
        {at1 + 1, static_cast<size_t>(at2 - at1 - 1),
         "\n  The WORKGROUP of the user mail address is empty.\n",
         "\n  The WORKGROUP of the user mail address is longer than 9 characters.\n"},
        {at2 + 1, std::strlen(at2 + 1), "\n  The DOMAIN of the user mail address is empty.\n",
         "\n  The DOMAIN of the user mail address is longer than 9 characters.\n"},
    };
    for (const part& p : parts) {
      if (p.len == 0) {
        problem = p.empty;
      } else if (p.len >= kAddressPartSize) {
        problem = p.too_long;
      }
      if (problem != nullptr) break;
    }
    if (problem == nullptr) {
      char* fields[3] = {req->req_userid, req->req_workgroup, req->req_domain};
      for (int i = 0; i < 3; ++i) {
        std::memcpy(fields[i], parts[i].begin, parts[i].len);
        fields[i][parts[i].len] = '\0';
        host::upper_ascii_in_place(fields[i]);
      }
      req->address_mode = true;
      return true;
    }
  }
  print_text(problem);
  print_usage();
  return false;
}

// Builds the report header into a report_line buffer of its own: at least
// kReportLineSize bytes, more when the date text or the path is long, so
// that the header shows them whole.
bool build_header(purge_request* req, const char* date_text) {
  char lead[64];
  if (req->address_mode) {
    join_strings(lead, sizeof lead,
                 {"\n  Deleting mail items", " To:", req->req_userid, "@", req->req_workgroup, "@",
                  req->req_domain});
  } else {
    join_strings(lead, sizeof lead, {"\n  Deleting ALL mail items"});
  }
  std::initializer_list<const char*> parts = {
      lead, " dated on or before ", date_text, "\n     from ", req->area_path, "MAILTOCO:\n\n"};
  size_t len = join_strings(nullptr, 0, parts);
  size_t size = len + 1 > kReportLineSize ? len + 1 : kReportLineSize;
  char* buf = static_cast<char*>(std::calloc(size, 1));
  if (buf == nullptr) {
    print_text("\n  Not enough memory.\n");
    return false;
  }
  join_strings(buf, size, parts);
  req->report_line = buf;
  req->report_size = size;
  return true;
}

}  // namespace

void print_usage() {
  for (const char* line : kUsage) print_text(line);
}

void print_help() {
  for (const char* line : kHelp) print_text(line);
}

void to_backslashes(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '/') *text = '\\';
  }
}

int16_t add_trailing_separator(char* text, size_t size) {
  size_t n = std::strlen(text);
  if (n == 0 || text[n - 1] == '/' || text[n - 1] == '\\') return -1;
  const char* sep = text[n - 1] == ':' ? ".\\" : "\\";
  size_t add = std::strlen(sep);
  if (n + add >= size) return -2;
  std::memcpy(text + n, sep, add + 1);
  return 0;
}

int parse_command_line(int argc, char** argv, purge_request* req) {
  *req = purge_request{};
  // The options, then the date and what follows it.
  int first = 1;
  for (; first < argc && argv[first] != nullptr && argv[first][0] == '-'; ++first) {
    int r = read_hold_ms(argc, argv, &first, req);
    if (r == kNotHoldMs) {
      const char* value = first + 1 < argc ? argv[first + 1] : nullptr;
      r = read_option(argv[first], value, req);
    }
    if (r == kOptionsEnd) {
      ++first;
      break;
    }
    if (r == kValueTaken) {
      ++first;
      continue;
    }
    if (r != kOptionTaken) {
      *req = purge_request{};
      return r;
    }
  }
  if (first >= argc || argv[first] == nullptr) {
    *req = purge_request{};
    print_usage();
    return kCmdlineUsage;
  }
  const char* date_text = argv[first];
  if (is_usage_request(date_text)) {
    print_usage();
    return kCmdlineUsage;
  }
  // A date that is no calendar date is refused: read as it is typed it
  // could widen the purge (13/45/93 is 2/14/94; 99/99/99 lies past every
  // item).
  if (!read_calendar_date(date_text, &req->cutoff_day)) {
    *req = purge_request{};
    print_text("\n  The date ");
    print_text(date_text);
    print_text(" is not a calendar date: give it as month/day/year, e.g. 12/31/93.\n");
    print_usage();
    return kCmdlineUsage;
  }
  char* const* rest = argv + first;  // rest[0] the date, rest[1] the path, rest[2] the address
  int count = argc - first;
  bool ok = true;
  if (count >= 2 && rest[1] != nullptr) ok = set_area_path(rest[1], req);
  if (ok && count >= 3 && rest[2] != nullptr) ok = set_address(rest[2], req);
  if (ok) ok = build_header(req, date_text);
  if (!ok) {
    *req = purge_request{};
    return kCmdlineUsage;
  }
  req->date_text = date_text;
  return kCmdlineRun;
}

void free_purge_request(purge_request* req) {
  std::free(req->report_line);
  req->report_line = nullptr;
  req->report_size = 0;
}
