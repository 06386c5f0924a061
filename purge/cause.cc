// Why something failed, in words (see cause.h).
#include "purge/cause.h"

#include <cerrno>
#include <cstring>

#include "access/access.h"
#include "host/host.h"
#include "purge/text.h"

namespace {

// Turns engine error states, status codes, system error numbers and abandoned lock waits into
// sentences for the report. The engine and status paths meet in engine_error_words, which picks
// the table's name, then the sentence by error code, and borrows system_error_words when the error
// carries a system number. Lock waits are worded apart, from what the lock layer remembers of the
// last one given up. The one state kept here is the cause printed last, which print_cause_once
// compares with and forget_printed_cause clears.
std::string decimal(int64_t v) {
  if (v < 0) return "-" + decimal(-v);
  std::string s;
  // The body runs before the test, so 0 gives "0" and not an empty string.
  do {
    s.insert(s.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
  return s;
}

// The table an error's path names, else the one given.
std::string table_named(const db_error& e, const std::string& table) {
  // A name of the state's full 40 characters may be a longer path cut
  // short, whose last component is not the file's name.
  const size_t n = strnlen(e.name, sizeof e.name);
  std::string t = n > 0 && n < sizeof e.name - 1 ? file_name_of(e.name) : std::string();
  // Also reached when the recorded path ends in a separator, since file_name_of then returns an
  // empty name.
  return t.empty() ? table : t;
}

// A file name without the suffix of one of a table's files: the table.
std::string without_suffix(const std::string& file) {
  // Only the last dot counts: "MAILTOCO.I" gives "MAILTOCO", and a name without a dot comes back
  // whole.
  size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

std::string g_printed_cause;

}  // namespace

std::string system_error_words(int error) {
  switch (error) {
    case ENOSPC: return "no space left on the device";
#ifdef EDQUOT
    // Guarded because not every platform's errno.h defines EDQUOT.
    case EDQUOT: return "the disk quota is used up";
#endif
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENOENT: return "no such file or directory";
    case ENOTDIR: return "a part of the path is not a directory";
    case EISDIR: return "it is a directory";
    case EIO: return "an input/output error of the device";
    case EFBIG: return "the file would grow too large";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ENAMETOOLONG: return "the path is too long";
    case EPIPE: return "the reader of the output went away";
    case EBUSY: return "the file is busy";
    case ENOMEM: return "not enough memory";
    default: return "system error " + decimal(error);
  }
}

// Moves p past each separator met, so it ends after the last one. The colon counts too, which
// makes "C:mailtoco.i" give "MAILTOCO.I". Null gives an empty string.
std::string file_name_of(const char* path) {
  if (path == nullptr) return "";
  const char* p = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') p = c + 1;
  }
  return host::upper_ascii(std::string(p));
}

// Keeps two spellings: file with its suffix, for failures of one particular file, and t without
// it, for the table as a whole. The cases that append ".I", ".D" or ".TAL" need t, or a recorded
// "MAILTOCO.I" would read "MAILTOCO.I.I". A detail above 0 is taken as a system error number.
std::string engine_error_words(const db_error& e, const std::string& table) {
  const std::string file = table_named(e, table);
  const std::string t = without_suffix(file);
  const std::string code = decimal(e.code);
  switch (e.code) {
    case kErrShortTransfer:
      if (e.detail > 0) {
        return system_error_words(e.detail) + (e.operation == kOpWriteRecord ? " writing " : " reading ") + t;
      }
      // Without a system number only the direction of the transfer tells the cases apart: a short
      // write was cut off, a short read means the record lies past the table's end.
      if (e.operation == kOpWriteRecord) return "a write to " + t + " was cut short";
      return t + " is shorter than its index says: run varnolt-check";
    case kErrCommit:
      // (The file: a step the program makes before each commit may name
      // its own, VARNOLT.J.)
      if (e.detail > 0) return system_error_words(e.detail) + " writing " + file;
      return "the changes of " + t + " are too many for one change record";
    case kErrRecordNumber:
      return t + " is shorter than its index says: run varnolt-check";
    case kErrIndexBlock:
      return t + ".I is damaged or cannot be read or written: run varnolt-check --repair";
    case kErrChangeFile:
      if (e.detail > 0) return system_error_words(e.detail) + " finishing an interrupted change of " + t;
      return "an interrupted change of " + t + " could not be finished: run varnolt-check --repair";
    case kErrOpen:
      if (e.detail > 0) return file + ": " + system_error_words(e.detail);
      return file + " cannot be opened";
    case kErrCreate:
      if (e.detail > 0) return file + " cannot be made: " + system_error_words(e.detail);
      return file + " cannot be made";
    case kErrDictionary:
      if (e.operation == kOpBlist) return "the field list " + t + ".TAL does not fit the record this program reads";
      return "the dictionary " + t + ".D is damaged (engine error " + code + ")";
    case kErrDictRead:
      return "the dictionary " + t + ".D is incomplete (engine error " + code + ")";
    case kErrNoMemory:
    case kErrNoMemoryTable:
    case kErrNoMemoryKeys:
    case kErrNoMemoryBlist:
    case kErrDictMemory:
      return "not enough memory (engine error " + code + ")";
    case kErrNotOpen:
      return t + " is not open (engine error " + code + ")";
    case kErrNoWrite:
    case kErrNoRead:
      return t + " is not open for that (engine error " + code + ")";
    case kErrKeyChangeFailed:
      return "an index entry of " + t + " could not be added or removed: run varnolt-check";
    case kErrIndexCreate:
      return "the new index file of " + t + " could not be written";
    case kErrNotFound:
    case kErrNotActive:
      return t + " changed while it was read (engine error " + code + ")";
    default:
      return "an unexpected failure of " + t + " (engine error " + code + ")";
  }
}

// Busy and no-current are worded here; other codes go through a zeroed db_error. Its empty name
// makes table_named fall back to table, its zero detail selects the sentences without a system
// cause, and the read operation words a short transfer as a short table.
std::string status_words(int16_t status, const std::string& table) {
  if (status == kStatusBusy) {
    std::string w = lock_give_up_words();
    return w.empty() ? "gave up waiting for " + table + "'s update lock, held by another program" : w;
  }
  if (status == kStatusNoCurrent) return "no record of " + table + " to work on";
  db_error e{};
  e.code = status;
  e.operation = kOpReadRecord;
  return engine_error_words(e, table);
}

void start_failure_watch() { db_watch_failures(); }

// The table given is only a fallback: a usable name in the recorded error takes precedence.
std::string failure_words(const std::string& table) {
  db_error e{};
  if (!db_first_failure(&e)) return "";
  return engine_error_words(e, table);
}

// Compares with the last printed cause alone, so causes A, B, A print three lines. An empty cause
// leaves the remembered one in place.
void print_cause_once(const std::string& cause) {
  if (cause.empty() || cause == g_printed_cause) return;
  g_printed_cause = cause;
  print_text(("  (" + cause + ")\n").c_str());
}

void forget_printed_cause() { g_printed_cause.clear(); }

// Both strings must be non-null when last_lock_give_up returns true, as they are copied at once.
// The three known phrases are matched literally and reworded; another phrase is joined to the
// table name as it stands.
std::string lock_give_up_words() {
  const char* what = nullptr;
  const char* table = nullptr;
  int64_t ms = 0;
  if (!last_lock_give_up(&what, &table, &ms)) return "";
  std::string w = what;
  std::string t = table;
  std::string object;
  if (w == "the update lock of") {
    object = t + "'s update lock";
  } else if (w == "the header of") {
    object = "the header of TALVERN.LOK";
  } else if (w == "the open count of") {
    object = "the open count of " + t + " in TALVERN.LOK";
  } else {
    object = w + (t.empty() ? "" : " " + t);
  }
  // Rounds to the nearest second: 5400 ms gives 5, 5500 gives 6, and a wait under 500 ms reads "0
  // s".
  return "gave up waiting " + decimal((ms + 500) / 1000) + " s for " + object + ", held by another program";
}

std::string unusable_protection_words(const std::string& file, const char* what, bool exists, int error) {
  return std::string(what) + " " + file + " cannot be " + (exists ? "opened for writing" : "made") +
         ": " + system_error_words(error) + "; --no-change-files runs without crash protection";
}
