// The command line of the purge program:
//
//   VARNOLT [options] [delete date] {path to the mail area} {user mail address}
//
// Options are the arguments before the date that begin with "-": -n or
// --dry-run, -s or --summary, --no-locking, --lock-timeout SECONDS,
// --hold-ms N (or --hold-ms=N), --sync, --no-change-files, --help,
// --version (and -h, -? for the usage text); short flags combine ("-ns"); "--" ends them, so that the
// next argument is the date whatever it begins with.  Every argument from
// the date on is positional, so a command line without options means what
// it always meant; one spelled as an option there gets the hint that
// options go before the date (as the path, on standard error; as the
// address or later, with a refusal).
//
// It is read into a purge_request, which the purge loop then works from,
// the mail-area directory included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "purge/exitcodes.h"

// The room of the mail-area directory (purge_request::area_path), with its
// final separator and the NUL.
constexpr size_t kMailAreaPathSize = 132;

// Size of each address part field: 9 characters and a NUL.
constexpr size_t kAddressPartSize = 10;
// The longest address argument: 29 characters.
constexpr size_t kAddressMaxLength = 29;
// Smallest size of the report line buffer; the header gets a larger one
// when it does not fit (a long date text or path is shown whole).
constexpr size_t kReportLineSize = 256;

// The default of --hold-ms, and its largest value.
constexpr int32_t kDefaultHoldMs = 10;
constexpr int32_t kMostHoldMs = 1000;
// The default of --hold-items, and its largest value.
constexpr int32_t kDefaultHoldItems = 64;
constexpr int32_t kMostHoldItems = 254;

// What the command line hands to the purge loop.
struct purge_request {
  int32_t cutoff_day = 0;     // day number of argument 1
  bool address_mode = false;  // argument 3 was given
  // -n / --dry-run: walk and report as a real run, but remove nothing.
  bool dry_run = false;
  // -s / --summary: end the report with the counts of what went.
  bool summary = false;
  // --no-locking: go on without coordination when TALVERN.LOK exists but
  // cannot be used (a usable one is used all the same).
  bool no_locking = false;
  // --lock-timeout SECONDS: give up a wait for a lock of the lock file or
  // an update lock after that long; -1 waits without limit.
  int32_t lock_timeout_s = -1;
  // --hold-ms N: how long (milliseconds) the purge may keep MAILTOCO's
  // update lock across consecutive removals; 0: one removal at a time.
  int32_t hold_ms = kDefaultHoldMs;
  // Whether --hold-ms was given: else the bound follows the storage's
  // round trip (at least hold_ms).
  bool hold_ms_given = false;
  // --hold-items N: a hold ends after N removals.
  int32_t hold_items = kDefaultHoldItems;
  // --sync: table changes are made durable (fsync) around their writes.
  bool sync = false;
  // --no-change-files: a real run without crash protection (no change
  // files; the item journal only where it can be used), said on stderr.
  bool no_change_files = false;
  // --archive DIR: every recipient record goes into an archive in DIR (a
  // host path, an element of argv) before it is deleted; null without.
  const char* archive_dir = nullptr;
  // The date argument as typed (an element of argv).
  const char* date_text = nullptr;
  // The mail-area directory as a DOS text: empty (the current directory)
  // or ending with a backslash.  Table, field-list, lock and enclosure file
  // names are appended to it directly.  Set from argument 2; the host layer
  // maps it to a host path only when a file is opened.
  char area_path[kMailAreaPathSize] = {};
  char req_userid[kAddressPartSize] = {};     // the parts of argument 3,
  char req_workgroup[kAddressPartSize] = {};  // upper-cased
  char req_domain[kAddressPartSize] = {};
  // The report header, then (reused by the purge loop) each item line.
  // report_size bytes, at least kReportLineSize; allocated by
  // parse_command_line, released by free_purge_request.
  char* report_line = nullptr;
  size_t report_size = 0;
};

// Results of parse_command_line.
constexpr int kCmdlineRun = 0;      // the request is ready: run the purge
constexpr int kCmdlineDone = 1;     // the help or the version was printed: exit code 0
constexpr int kCmdlineVersion = kCmdlineDone;
constexpr int kCmdlineUsage = kExitFailed;  // usage or refusal printed: the exit code

// The longest --lock-timeout: a day.
constexpr int32_t kMaxLockTimeout = 86400;

// Reads argc/argv into *req.  Prints the usage text (no
// date, or -h, -?, /?), the usage text with the help on options,
// environment and exit codes (--help, kCmdlineDone), the version
// (kCmdlineDone), or a one-line refusal of an argument that cannot be used
// (an unknown option, a date that is not a calendar date, an address that
// is not USERID@WORKGROUP@DOMAIN within its limits, a path too long for
// area_path) followed where it helps by the usage text.  Opens
// nothing.  On kCmdlineRun the caller owns req->report_line.
int parse_command_line(int argc, char** argv, purge_request* req);

// The checks of argument 2 (the mail-area directory: into area_path, with
// backslashes and its final separator) and of argument 3 (the address:
// into the upper-cased req_ parts, address_mode set), for the companion
// programs that take the same forms.  False, with the refusal printed
// (without the usage text), when the argument cannot be used.
bool take_area_path(const char* arg, purge_request* req);
bool take_address(const char* arg, purge_request* req);

// Releases what parse_command_line allocated in *req.
void free_purge_request(purge_request* req);

// Prints the usage text, line by line.
void print_usage();

// The usage text as --help begins with it: without its two leading blank
// lines (the text printed on errors keeps them).
void print_help_usage();

// The options the command line knows, each as the texts show it
// ("-n (--dry-run)", "--lock-timeout SECONDS", "--"): option_label(i) for
// i below option_count(), in the order of the one option table that the
// reading of the options uses too.
size_t option_count();
std::string option_label(size_t i);

// The lines that refuse the unknown option arg: they name it and list
// every option (a line feed first, each line indented by two blanks and at
// most 78 columns, the last ending with a line feed).
std::string unknown_option_text(const char* arg);

// Prints what --help adds after the usage text: the options, the
// environment, the exit codes and the companion check program.
void print_help();

// Replaces every "/" of the text by a backslash.
void to_backslashes(char* text);

// Ends a directory text with a separator: an empty text, or one ending with
// "/" or a backslash, is left as it is (-1); one ending with ":" (a bare
// drive) gets ".\" so that it names the drive's current directory (0); any
// other gets "\" (0).  text is a buffer of size bytes; when the separator
// does not fit, the text is left as it is and the result is -2.
int16_t add_trailing_separator(char* text, size_t size);
