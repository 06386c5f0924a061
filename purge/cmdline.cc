// The program's command line: the cut-off date, the mail-area directory
// and the optional user address become a purge_request and its report
// header.
#include "purge/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    "as the date, the path or the address; short ones combine, as in -ns):\n",
    "    -n, --dry-run  walk the mail area and print the same report as a real\n",
    "                   run, but delete nothing and change no file; the report\n",
    "                   ends with \"DRY RUN: N recipient records would be\n",
    "                   deleted.\"\n",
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
    "    --no-change-files\n",
    "                   run without crash protection: no change files, and\n",
    "                   VARNOLT.J only where it can be used (else a change\n",
    "                   file or VARNOLT.J that cannot be used refuses the run)\n",
    "    --archive DIR  write each recipient record into DIR/varnolt-DATE-TIME.jsonl\n",
    "                   (and copy enclosure files to DIR/enclosures/ITEM_ID/)\n",
    "                   before it is deleted; with -n, the lines of what would go\n",
    "    --help         print this text\n",
    "    --version      print the version\n",
    "    --             end of the options: the next argument is the date\n",
    "\nThe date is month/day/year (12/31/93, 1-5-88, 010588, 1/5/1988, 1/1/2005):\n",
    "a two-digit year is one of the 1900s (00 to 29 with a note on standard\n",
    "error), a four-digit one 1900 to 2099; 0/0/0 removes only items without\n",
    "a date.\n",
    "\nOn a terminal, a run of more than 2 s shows its progress on standard error.\n",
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

// Results of an option's reading besides the kCmdline* ones: the option was
// taken, or it ended the options.
constexpr int kOptionTaken = -1;
constexpr int kOptionsEnd = -3;

// --hold-ms N: 0 to kMostHoldMs milliseconds, digits only.
int take_hold_ms(purge_request* req, const char* v) {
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
  return kOptionTaken;
}

// --hold-items N: 1 to kMostHoldItems removals, digits only.
int take_hold_items(purge_request* req, const char* v) {
  int32_t n = 0;
  bool ok = v != nullptr && *v != '\0';
  for (const char* p = v; ok && *p != '\0'; ++p) {
    ok = is_digit(*p) != 0 && n <= kMostHoldItems;
    if (ok) n = 10 * n + (*p - '0');
  }
  if (!ok || n < 1 || n > kMostHoldItems) {
    print_text("\n  --hold-items needs a number of removals from 1 to 254.\n");
    print_usage();
    return kCmdlineUsage;
  }
  req->hold_items = n;
  return kOptionTaken;
}

// --lock-timeout SECONDS: 0 to kMaxLockTimeout, digits only.
int take_lock_timeout(purge_request* req, const char* v) {
  bool ok = v != nullptr && *v != '\0';
  int32_t n = 0;
  for (const char* p = v; ok && *p != '\0'; ++p) {
    ok = is_digit(*p) != 0;
    if (ok) n = 10 * n + (*p - '0');
    if (n > kMaxLockTimeout) ok = false;
  }
  if (!ok) {
    print_text("\n  --lock-timeout needs a number of seconds from 0 to 86400.\n");
    print_usage();
    return kCmdlineUsage;
  }
  req->lock_timeout_s = n;
  return kOptionTaken;
}

// --archive DIR: the directory the archive goes to (a host path).
int take_archive(purge_request* req, const char* v) {
  if (v == nullptr || *v == '\0') {
    print_text("\n  --archive needs the directory the archive goes to.\n");
    print_usage();
    return kCmdlineUsage;
  }
  req->archive_dir = v;
  return kOptionTaken;
}

int take_help(purge_request*, const char*) {
  print_help_usage();
  print_help();
  return kCmdlineDone;
}

int take_version(purge_request*, const char*) {
  print_text("varnolt " VARNOLT_VERSION "\n");
  return kCmdlineDone;
}

int take_end(purge_request*, const char*) { return kOptionsEnd; }

// One option of the command line.  The list of the "Unknown option" line
// and the reading of every option come from this one table, so an option
// added here is known and shown everywhere.
struct option_spec {
  char letter;        // the short form ("-n"), or 0
  const char* name;   // the long form ("--dry-run")
  const char* value;  // the name of its value in the texts, or null: a flag
  int (*take)(purge_request* req, const char* value);  // kOptionTaken or an exit
};

const option_spec kOptions[] = {
    {'n', "--dry-run", nullptr, [](purge_request* r, const char*) { r->dry_run = true; return kOptionTaken; }},
    {'s', "--summary", nullptr, [](purge_request* r, const char*) { r->summary = true; return kOptionTaken; }},
    {0, "--no-locking", nullptr, [](purge_request* r, const char*) { r->no_locking = true; return kOptionTaken; }},
    {0, "--lock-timeout", "SECONDS", take_lock_timeout},
    {0, "--hold-ms", "N", take_hold_ms},
    {0, "--hold-items", "N", take_hold_items},
    {0, "--sync", nullptr, [](purge_request* r, const char*) { r->sync = true; return kOptionTaken; }},
    {0, "--no-change-files", nullptr,
     [](purge_request* r, const char*) { r->no_change_files = true; return kOptionTaken; }},
    {0, "--archive", "DIR", take_archive},
    {0, "--help", nullptr, take_help},
    {0, "--version", nullptr, take_version},
    {0, "--", nullptr, take_end},
};

const option_spec* option_of_letter(char c) {
  for (const option_spec& o : kOptions) {
    if (c != 0 && o.letter == c) return &o;
  }
  return nullptr;
}

// The option a long argument names: its name alone, or "NAME=VALUE" for an
// option with a value (*inline_value then points after the "=").
const option_spec* option_of_name(const char* a, const char** inline_value) {
  *inline_value = nullptr;
  for (const option_spec& o : kOptions) {
    size_t n = std::strlen(o.name);
    if (std::strncmp(a, o.name, n) != 0) continue;
    if (a[n] == '\0') return &o;
    if (a[n] == '=' && o.value != nullptr) {
      *inline_value = a + n + 1;
      return &o;
    }
  }
  return nullptr;
}

// Combined short flags such as "-ns": true when every letter after the "-"
// is the short form of a flag.
bool is_short_flags(const char* a) {
  if (a[0] != '-' || a[1] == '\0' || a[1] == '-') return false;
  for (const char* p = a + 1; *p != '\0'; ++p) {
    const option_spec* o = option_of_letter(*p);
    if (o == nullptr || o->value != nullptr) return false;
  }
  return true;
}

// Refuses an argument in the options' place that is no option, naming
// every option: a mistyped option must not become a date.
int refuse_unknown(const char* a) {
  print_text(unknown_option_text(a).c_str());
  print_usage();
  return kCmdlineUsage;
}

// The option at argv[*at] (it begins with "-" and comes before the date);
// a value given as the next argument moves *at onto it.
int read_option(int argc, char** argv, int* at, purge_request* req) {
  const char* a = argv[*at];
  if (is_usage_request(a)) {
    print_usage();
    return kCmdlineUsage;
  }
  const char* inline_value = nullptr;
  const option_spec* o = a[1] == '-' ? option_of_name(a, &inline_value) : nullptr;
  if (o != nullptr) {
    const char* value = inline_value;
    if (o->value != nullptr && value == nullptr && *at + 1 < argc) value = argv[++*at];
    return o->take(req, value);
  }
  if (!is_short_flags(a)) return refuse_unknown(a);
  for (const char* p = a + 1; *p != '\0'; ++p) {
    int r = option_of_letter(*p)->take(req, nullptr);
    if (r != kOptionTaken) return r;
  }
  return kOptionTaken;
}

// Whether an argument after the date is spelled as an option ("--" aside,
// which after the date is the path it has always named).
bool spelled_as_option(const char* a) {
  if (a == nullptr || a[0] != '-' || std::strcmp(a, "--") == 0) return false;
  const char* inline_value = nullptr;
  return is_usage_request(a) || is_short_flags(a) || (a[1] == '-' && option_of_name(a, &inline_value) != nullptr);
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
bool set_address(const char* arg, purge_request* req, bool usage = true) {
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
  if (usage) print_usage();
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

void print_help_usage() {
  // The usage text's first line without the blank lines it begins with.
  const char* first = kUsage[0];
  while (*first == '\n') ++first;
  print_text(first);
  for (size_t i = 1; i < sizeof kUsage / sizeof kUsage[0]; ++i) print_text(kUsage[i]);
}

size_t option_count() { return sizeof kOptions / sizeof kOptions[0]; }

std::string option_label(size_t i) {
  const option_spec& o = kOptions[i];
  std::string label;
  if (o.letter != 0) label = std::string("-") + o.letter + " (" + o.name + ")";
  else label = o.name;
  if (o.value != nullptr) label += std::string(" ") + o.value;
  return label;
}

std::string unknown_option_text(const char* arg) {
  // "  Unknown option X: the options are A, B, ... and Z.", wrapped at 78
  // columns with every line indented by two blanks.
  std::vector<std::string> words;
  words.push_back("Unknown");
  words.push_back("option");
  words.push_back(std::string(arg) + ":");
  for (const char* w : {"the", "options", "are"}) words.push_back(w);
  size_t n = option_count();
  for (size_t i = 0; i < n; ++i) {
    std::string label = option_label(i);
    if (i + 2 < n) label += ",";
    if (i + 1 == n) label += ".";
    // A label's own blanks stay within one line.
    if (i + 1 == n && n > 1) words.push_back("and");
    words.push_back(label);
  }
  std::string text = "\n";
  std::string line = " ";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "Unknown option X:" stays together on the first line.
    if (i >= 3 && line.size() + 1 + w.size() > 78) {
      text += line + "\n";
      line = " ";
    }
    line += " " + w;
  }
  return text + line + "\n";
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
    int r = read_option(argc, argv, &first, req);
    if (r == kOptionsEnd) {
      ++first;
      break;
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
  // An option typed after the date.  As the path it keeps the meaning it
  // has always had (a directory of that name), with a hint.  As the
  // address, or later, where it would be refused or silently ignored (a
  // "-n" ignored there would make a dry run a real purge), it is refused.
  for (int i = 2; i < count; ++i) {
    if (rest[i] == nullptr || !spelled_as_option(rest[i])) continue;
    *req = purge_request{};
    char line[kMailAreaPathSize + 96];
    join_strings(line, sizeof line, {"\n  The option ", rest[i], " comes after the date: options go before the date.\n"});
    print_text(line);
    print_usage();
    return kCmdlineUsage;
  }
  if (count >= 2 && rest[1] != nullptr && spelled_as_option(rest[1])) {
    char line[kMailAreaPathSize + 96];
    join_strings(line, sizeof line,
                 {"varnolt: ", rest[1], " after the date is read as the mail-area path: options go before the date\n"});
    print_warning(line);
  }
  bool ok = true;
  if (count >= 2 && rest[1] != nullptr) ok = set_area_path(rest[1], req);
  if (ok && count >= 3 && rest[2] != nullptr) ok = set_address(rest[2], req);
  if (ok) ok = build_header(req, date_text);
  if (!ok) {
    *req = purge_request{};
    return kCmdlineUsage;
  }
  // A two-digit year keeps its 1900s meaning (scripts rely on it), but one
  // that may have been meant for the 2000s is pointed out.
  char note[128];
  if (two_digit_year_note(date_text, note, sizeof note)) print_warning(note);
  req->date_text = date_text;
  return kCmdlineRun;
}

bool take_area_path(const char* arg, purge_request* req) { return set_area_path(arg, req); }

bool take_address(const char* arg, purge_request* req) { return set_address(arg, req, false); }

void free_purge_request(purge_request* req) {
  std::free(req->report_line);
  req->report_line = nullptr;
  req->report_size = 0;
}
