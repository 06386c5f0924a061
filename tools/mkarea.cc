// mkarea: builds a sample mail area for demonstrations, tests and
// benchmarks.
//
//   mkarea [options] DIR [options]
//
// DIR must exist, and must not hold a mail area already (MAILTOCO,
// MAILENCL, MAILNOTE or TALVERN.LOK) unless --force is given: mkarea is
// installed beside the administration tools, and a slip of the directory
// must not overwrite a live mail area.  mkarea writes into it the dictionaries, field-list files
// and data and index files of MAILTOCO, MAILENCL and MAILNOTE, the shared
// lock file TALVERN.LOK and the enclosure files of the items.  The tables
// are filled through the table access layer and the engine's own insert, so
// the indexes are exactly what the engine builds; note text is written
// through text streams (whole-block enciphered form) with the cipher key in
// force (VARNOLT_CIPHER_KEY, or the development default).  The same seed
// and size always give the same area.
//
// Options:
//   --seed N            random seed (default 1)
//   --items N           number of mail items (default 200)
//   --records N         number of MAILTOCO recipient records instead
//                       (items are made until there are N records)
//   --no-reuse          MAILTOCO without reuse of deleted records
//   --rec-base N        MAILTOCO's engine bytes before the fields (default 2)
//   --shuffle-offsets   MAILTOCO's fields stored in another order
//   --index1-order L    field numbers of MAILTOCO's index 1 (default
//                       4,3,2,5,6: domain, workgroup, userid, date, time)
//   --lock-order O      table order of the lock file: "reverse" or "shuffle"
//   --lock-entries N    number of lock-file entries (default 19): more adds
//                       dummy tables, fewer drops tables the purge never uses
//   --no-lockfile       write no TALVERN.LOK
//   --no-notes          write no note text
//   --no-enclosures     write no enclosures
//   --force             build even where a mail area is already
//   --help, --version   describe the program, show its version
//   --                  end of the options: the next argument is DIR
//   --enclosure-files N at most N enclosures (records and files) in all
//                       (default 5000): each new file of the area costs a
//                       look through the whole directory (names match
//                       without regard to case), so very many files make
//                       building slow; later items then get none
//
// Every file operation goes through the host layer.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/dict_layout.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/exitcodes.h"
#include "purge/progress.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "purge/text.h"
#include "tools/say.h"

namespace {

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------
using tool_output::say;
using tool_output::sayf;

// The progress of the filling on a terminal (standard error).
progress_meter g_progress;

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------
constexpr int32_t kMaxRecords = 1000000;
constexpr int kMaxLockEntries = 255;
constexpr int kMaxKeyFields = kMaxKeyParts;  // field numbers of a key record

struct options {
  const char* dir = nullptr;
  uint64_t seed = 1;
  int32_t items = 200;
  int32_t records = 0;  // 0: by items
  bool reuse = true;
  int16_t rec_base = 2;
  bool shuffle_offsets = false;
  int16_t index1[kMaxKeyFields] = {4, 3, 2, 5, 6, 0, 0, 0};
  int lock_order = 0;  // 0 given, 1 reverse, 2 shuffle
  int lock_entries = 19;
  bool lockfile = true;
  bool notes = true;
  bool enclosures = true;
  int32_t enclosure_files = 5000;
  bool force = false;
  bool help = false;     // --help: the usage and the options, exit code 0
  bool version = false;  // --version
};

void usage() {
  say("usage: mkarea DIR [--seed N] [--items N | --records N] [--no-reuse]\n"
      "              [--rec-base N] [--shuffle-offsets] [--index1-order 4,3,2,5,6]\n"
      "              [--lock-order reverse|shuffle] [--lock-entries N] [--no-lockfile]\n"
      "              [--no-notes] [--no-enclosures] [--enclosure-files N] [--force]\n");
}

void help() {
  usage();
  say("\n"
      "Builds a sample mail area in the existing directory DIR: MAILTOCO,\n"
      "MAILENCL and MAILNOTE with their dictionaries, field lists, data and\n"
      "index files, the lock file TALVERN.LOK and the enclosure files.  The\n"
      "same seed and size always give the same area.\n"
      "\n"
      "    --seed N              random seed (default 1)\n"
      "    --items N             number of mail items (default 200)\n"
      "    --records N           number of MAILTOCO records instead\n"
      "    --no-reuse            MAILTOCO without reuse of deleted records\n"
      "    --rec-base N          engine bytes before MAILTOCO's fields (default 2)\n"
      "    --shuffle-offsets     MAILTOCO's fields stored in another order\n"
      "    --index1-order L      fields of MAILTOCO's index 1 (default 4,3,2,5,6)\n"
      "    --lock-order O        lock-file table order: reverse or shuffle\n"
      "    --lock-entries N      number of lock-file tables (default 19)\n"
      "    --no-lockfile         no TALVERN.LOK\n"
      "    --no-notes            no note text\n"
      "    --no-enclosures       no enclosures\n"
      "    --enclosure-files N   at most N enclosures in all (default 5000)\n"
      "    --force               build even where MAILTOCO, MAILENCL, MAILNOTE or\n"
      "                          TALVERN.LOK exist already (they are replaced;\n"
      "                          the old enclosure files, change files and\n"
      "                          VARNOLT.J are removed)\n"
      "    --help, --version     this text; the version\n"
      "    --                    end of the options: the next argument is DIR\n"
      "\n"
      "Exit code: 0 built (and --help, --version); 1 the area could not be\n"
      "written (what it made is removed again); 2 a refused argument, or DIR\n"
      "already holds a mail area.\n"
      "See mkarea(1).\n");
}

bool parse_long(const char* s, long lo, long hi, long* out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_key_list(const char* s, int16_t* fields) {
  int16_t out[kMaxKeyFields] = {};
  int n = 0;
  const char* p = s;
  while (*p != '\0') {
    if (n == kMaxKeyFields) return false;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || v < 1 || v > 16) return false;
    out[n++] = static_cast<int16_t>(v);
    p = end;
    if (*p == ',') ++p;
    else if (*p != '\0') return false;
  }
  if (n == 0) return false;
  std::memcpy(fields, out, sizeof out);
  return true;
}

bool parse_options(int argc, char** argv, options* o) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    if (options_ended) {
      if (o->dir != nullptr) {
        sayf("mkarea: cannot use the argument \"%s\"\n", a);
        return false;
      }
      o->dir = a;
    } else if (std::strcmp(a, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(a, "--help") == 0) {
      o->help = true;
      return true;
    } else if (std::strcmp(a, "--version") == 0) {
      o->version = true;
      return true;
    } else if (std::strcmp(a, "--force") == 0) {
      o->force = true;
    } else if (std::strcmp(a, "--seed") == 0 && parse_long(v, 0, 2147483647L, &n)) {
      o->seed = static_cast<uint64_t>(n);
      ++i;
    } else if (std::strcmp(a, "--items") == 0 && parse_long(v, 0, kMaxRecords, &n)) {
      o->items = static_cast<int32_t>(n);
      o->records = 0;
      ++i;
    } else if (std::strcmp(a, "--records") == 0 && parse_long(v, 1, kMaxRecords, &n)) {
      o->records = static_cast<int32_t>(n);
      ++i;
    } else if (std::strcmp(a, "--no-reuse") == 0) {
      o->reuse = false;
    } else if (std::strcmp(a, "--rec-base") == 0 && parse_long(v, 1, 64, &n)) {
      o->rec_base = static_cast<int16_t>(n);
      ++i;
    } else if (std::strcmp(a, "--shuffle-offsets") == 0) {
      o->shuffle_offsets = true;
    } else if (std::strcmp(a, "--index1-order") == 0 && v != nullptr && parse_key_list(v, o->index1)) {
      ++i;
    } else if (std::strcmp(a, "--lock-order") == 0 && v != nullptr &&
               (std::strcmp(v, "reverse") == 0 || std::strcmp(v, "shuffle") == 0)) {
      o->lock_order = std::strcmp(v, "reverse") == 0 ? 1 : 2;
      ++i;
    } else if (std::strcmp(a, "--lock-entries") == 0 && parse_long(v, 3, kMaxLockEntries, &n)) {
      o->lock_entries = static_cast<int>(n);
      ++i;
    } else if (std::strcmp(a, "--no-lockfile") == 0) {
      o->lockfile = false;
    } else if (std::strcmp(a, "--no-notes") == 0) {
      o->notes = false;
    } else if (std::strcmp(a, "--no-enclosures") == 0) {
      o->enclosures = false;
    } else if (std::strcmp(a, "--enclosure-files") == 0 && parse_long(v, 0, 3 * kMaxRecords, &n)) {
      o->enclosure_files = static_cast<int32_t>(n);
      ++i;
    } else if (a[0] != '-' && o->dir == nullptr) {
      o->dir = a;
    } else {
      sayf("mkarea: cannot use the argument \"%s\"%s\n", a,
           v == nullptr || a[0] != '-' ? "" : " (or its value)");
      return false;
    }
  }
  if (o->dir == nullptr) {
    say("mkarea: no directory given\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Deterministic random numbers (splitmix64)
// ---------------------------------------------------------------------------
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
  bool one_in(uint32_t n) { return below(n) == 0; }
};

// A bijection of 32-bit values: distinct item numbers give distinct ids.
uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// ---------------------------------------------------------------------------
// Files through the host layer
// ---------------------------------------------------------------------------
std::string g_dir;  // the area as a DOS directory text, of any length

// The files this run has made, so that a run that fails removes them again.
std::vector<std::string> g_made;

std::string area_path(const char* name) { return g_dir + name; }

void note_made(const char* name) {
  for (const std::string& m : g_made) {
    if (host::same_text_nocase(m.c_str(), name)) return;
  }
  g_made.push_back(name);
}

// Removes every file this run made: a failed run leaves no half area
// behind (which the next run would refuse to replace without --force).
void remove_made() {
  for (const std::string& m : g_made) host::current_host().remove(area_path(m.c_str()));
  g_made.clear();
}

bool write_area_file(const char* name, const uint8_t* bytes, size_t n) {
  std::string path = area_path(name);
  host::Host& hst = host::current_host();
  int fd = hst.create(path);
  if (fd < 0) return false;
  note_made(name);
  bool ok = n == 0 || hst.write_at(fd, bytes, n, 0) == static_cast<long>(n);
  return hst.close(fd) == 0 && ok;
}

// ---------------------------------------------------------------------------
// Dictionaries and field lists
// ---------------------------------------------------------------------------
struct field_def {
  const char* name;
  int16_t type;
  int16_t length;
  int16_t offset;
};

constexpr int kTocoFields = 16;
field_def g_toco[kTocoFields] = {
    {"ITEM_ID", 1, 8, 0},       {"TO_USERID", 1, 10, 8},  {"TO_WORKGROUP", 1, 10, 18},
    {"TO_DOMAIN", 1, 10, 28},   {"ITEM_DATE", 4, 4, 38},  {"ITEM_TIME", 4, 4, 42},
    {"ITEM_TYPE", 2, 2, 46},    {"ITEM_FLAGS", 1, 8, 48}, {"SUBJECT", 1, 114, 56},
    {"ITEM_STATUS", 1, 7, 170}, {"PRIVATE", 1, 1, 177},   {"PRIORITY", 6, 1, 178},
    {"FROM_NAME", 1, 14, 179},  {"ITEM_SIZE", 8, 4, 193}, {"RESERVED", 1, 6, 197},
    {"FILLER", 1, 138, 203},
};
constexpr int16_t kTocoFieldBytes = 341;

constexpr int kEnclFields = 7;
const field_def kEncl[kEnclFields] = {
    {"ENCL_ITEM_ID", 7, 9, 0}, {"ENCL_FILE", 7, 13, 9}, {"ENCL_DATE", 4, 4, 22},
    {"ENCL_SIZE", 8, 4, 26},   {"ENCL_TYPE", 2, 2, 30}, {"ENCL_DESC", 1, 62, 32},
    {"FILLER", 1, 34, 94},
};

constexpr int kNoteFields = 5;
const field_def kNote[kNoteFields] = {
    {"NOTE_ID", 1, 10, 0}, {"BLOCK_NO", 2, 2, 10}, {"CIPHER_STATE", 2, 2, 12},
    {"PREV_BLOCK", 2, 2, 14}, {"TEXT", 1, 495, 16},
};

struct dict_def {
  int16_t rec_len;
  int16_t rec_base;
  int16_t flags;
  const field_def* fields;
  int nfields;
  const int16_t (*keys)[kMaxKeyFields];
  int nkeys_plus_one;
};

// The dictionary file: the version word, then the header, field and key
// records, each a 16-bit length followed by its bytes.
bool write_dictionary(const char* name, const dict_def& d) {
  using namespace dict_layout;
  size_t size = 2 + (2 + kHeaderRecordSize) + static_cast<size_t>(d.nfields) * (2 + kFieldRecordSize) +
                static_cast<size_t>(d.nkeys_plus_one) * (2 + kKeyRecordSize);
  std::vector<uint8_t> b(size);
  uint8_t* p = b.data();
  put16(p, kVersion);
  p += 2;
  put16(p, kHeaderRecordSize);
  uint8_t* h = p + 2;
  put32(h + kHeaderRecordCount, 0);
  put16(h + kHeaderRecLen, d.rec_len);
  put16(h + kHeaderRecBase, d.rec_base);
  put16(h + kHeaderOrg, kOrgIndexed);
  put16(h + kHeaderHashMethod, 0);
  put16(h + kHeaderProbeMethod, 0);
  put16(h + kHeaderNkeys, d.nkeys_plus_one - 1);
  put16(h + kHeaderNfields, d.nfields);
  put16(h + kHeaderFileFlags, d.flags);
  p += 2 + kHeaderRecordSize;
  for (int i = 0; i < d.nfields; ++i) {
    const field_def& f = d.fields[i];
    put16(p, kFieldRecordSize);
    uint8_t* r = p + 2;
    std::memcpy(r + kFieldName, f.name, std::strlen(f.name));
    put16(r + kFieldType, f.type);
    put16(r + kFieldLength, f.length);
    put16(r + kFieldOffset, f.offset);
    put16(r + kFieldCount, 1);
    put16(r + kFieldElemLen, f.length);
    p += 2 + kFieldRecordSize;
  }
  for (int k = 0; k < d.nkeys_plus_one; ++k) {
    put16(p, kKeyRecordSize);
    for (int j = 0; j < kMaxKeyFields; ++j) put16(p + 2 + 2 * j, d.keys[k][j]);
    p += 2 + kKeyRecordSize;
  }
  return write_area_file(name, b.data(), size);
}

// A field-list file: every name and a NUL, then one more NUL.
bool write_field_list(const char* name, const char* const* names, int n) {
  uint8_t b[512];
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    size_t len = std::strlen(names[i]);
    std::memcpy(b + at, names[i], len + 1);
    at += len + 1;
  }
  b[at++] = 0;
  return write_area_file(name, b, at);
}

const char* const kTocoList[] = {"ITEM_DATE",   "ITEM_TIME", "ITEM_TYPE", "ITEM_FLAGS",
                                 "SUBJECT",     "TO_DOMAIN", "TO_WORKGROUP", "TO_USERID",
                                 "ITEM_STATUS", "PRIVATE",   "PRIORITY",  "FROM_NAME",
                                 "ITEM_ID",     "ITEM_SIZE", "FILLER"};
const char* const kEnclList[] = {"ENCL_DATE", "ENCL_SIZE",    "ENCL_DESC", "ENCL_FILE",
                                 "ENCL_ITEM_ID", "ENCL_TYPE", "FILLER"};
const char* const kNoteList[] = {"NOTE_ID", "BLOCK_NO", "CIPHER_STATE", "PREV_BLOCK", "TEXT"};

// Creates a table's data and index files, empty, through the engine.
bool create_table_files(const char* name) {
  std::string path = area_path(name);
  note_made(name);
  note_made((std::string(name) + ".I").c_str());
  db_table* t = dopen(path.c_str(), "w");
  if (t == nullptr) return false;
  return dclose(t) == 1;
}

bool write_tables(const options& o, rng* r) {
  if (o.shuffle_offsets) {
    // Store the fields in another order: a permutation of the sample
    // layout, packed from offset 0.
    int order[kTocoFields];
    for (int i = 0; i < kTocoFields; ++i) order[i] = i;
    for (int i = kTocoFields - 1; i > 0; --i) {
      int j = static_cast<int>(r->below(static_cast<uint32_t>(i + 1)));
      int tmp = order[i];
      order[i] = order[j];
      order[j] = tmp;
    }
    int16_t at = 0;
    for (int i = 0; i < kTocoFields; ++i) {
      g_toco[order[i]].offset = at;
      at = static_cast<int16_t>(at + g_toco[order[i]].length);
    }
  }
  static int16_t toco_keys[3][kMaxKeyFields] = {{1}, {}, {5, 6, 1}};
  std::memcpy(toco_keys[1], o.index1, sizeof toco_keys[1]);
  static const int16_t encl_keys[1][kMaxKeyFields] = {{1, 2}};
  static const int16_t note_keys[1][kMaxKeyFields] = {{1, 2}};
  dict_def toco{static_cast<int16_t>(o.rec_base + kTocoFieldBytes), o.rec_base,
                static_cast<int16_t>(o.reuse ? kReuseDeleted : 0), g_toco, kTocoFields, toco_keys, 3};
  dict_def encl{129, 1, 0, kEncl, kEnclFields, encl_keys, 1};
  dict_def note{512, 1, kReuseDeleted, kNote, kNoteFields, note_keys, 1};
  return write_dictionary("MAILTOCO.D", toco) && write_dictionary("MAILENCL.D", encl) &&
         write_dictionary("MAILNOTE.D", note) &&
         write_field_list("MAILTOCO.TAL", kTocoList, 15) &&
         write_field_list("MAILENCL.TAL", kEnclList, 7) &&
         write_field_list("MAILNOTE.TAL", kNoteList, 5) && create_table_files("MAILTOCO") &&
         create_table_files("MAILENCL") && create_table_files("MAILNOTE");
}

// ---------------------------------------------------------------------------
// The lock file
// ---------------------------------------------------------------------------
const char* const kLockNames[19] = {"ADDRBOOK", "CALENDAR", "DISTLIST", "DOMAINS",  "FOLDERS",
                                    "GATEWAYS", "GROUPS",   "HOSTS",    "MAILENCL", "MAILFLDR",
                                    "MAILNOTE", "MAILTOCO", "NOTICES",  "OFFICES",  "PHONEMSG",
                                    "POSTOFF",  "RESOURCE", "RULES",    "USERLIST"};

bool write_lock_file(const options& o, rng* r) {
  char names[kMaxLockEntries][13];
  std::memset(names, 0, sizeof names);
  int n = 0;
  if (o.lock_entries >= 19) {
    for (int i = 0; i < 19; ++i) std::strcpy(names[n++], kLockNames[i]);
    for (int i = 19; i < o.lock_entries; ++i) {
      // Dummy tables EXTRA001, EXTRA002, ... (at most 236 of them).
      int x = i - 18;
      char* nm = names[n++];
      std::memcpy(nm, "EXTRA", 5);
      nm[5] = static_cast<char>('0' + x / 100 % 10);
      nm[6] = static_cast<char>('0' + x / 10 % 10);
      nm[7] = static_cast<char>('0' + x % 10);
    }
  } else {
    // Keep the purge's three tables, then as many others as asked for.
    int others = o.lock_entries - 3;
    for (int i = 0; i < 19; ++i) {
      const char* nm = kLockNames[i];
      bool needed = std::strcmp(nm, "MAILTOCO") == 0 || std::strcmp(nm, "MAILENCL") == 0 ||
                    std::strcmp(nm, "MAILNOTE") == 0;
      if (needed || others-- > 0) std::strcpy(names[n++], nm);
    }
  }
  if (o.lock_order == 1) {
    for (int i = 0; i < n / 2; ++i) {
      char tmp[13];
      std::memcpy(tmp, names[i], 13);
      std::memcpy(names[i], names[n - 1 - i], 13);
      std::memcpy(names[n - 1 - i], tmp, 13);
    }
  } else if (o.lock_order == 2) {
    for (int i = n - 1; i > 0; --i) {
      int j = static_cast<int>(r->below(static_cast<uint32_t>(i + 1)));
      char tmp[13];
      std::memcpy(tmp, names[i], 13);
      std::memcpy(names[i], names[j], 13);
      std::memcpy(names[j], tmp, 13);
    }
  }
  uint8_t b[4 + 18 * kMaxLockEntries];
  std::memset(b, 0, sizeof b);
  put16(b, n);
  put16(b + 2, 0);
  for (int i = 0; i < n; ++i) std::memcpy(b + 4 + 18 * i, names[i], 13);
  return write_area_file("TALVERN.LOK", b, 4 + 18 * static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Contents
// ---------------------------------------------------------------------------
struct address {
  char userid[10];
  char workgroup[10];
  char domain[10];
};

constexpr int32_t kFirstDay = 68666;  // 1 January 1988
constexpr int32_t kLastDay = 73048;   // 31 December 1999

void random_name(rng* r, char* out, int min_len, int max_len, bool letters_first) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int len = min_len + static_cast<int>(r->below(static_cast<uint32_t>(max_len - min_len + 1)));
  for (int i = 0; i < len; ++i) {
    uint32_t span = (letters_first && i == 0) ? 26 : 36;
    out[i] = kChars[r->below(span)];
  }
  out[len] = '\0';
}

const char* const kWords[] = {
    "budget",  "meeting", "report", "review",  "project", "agenda",  "minutes", "draft",
    "plan",    "status",  "update", "notes",   "office",  "move",    "lunch",   "friday",
    "quarter", "sales",   "figures", "printer", "network", "backup",  "server",  "policy",
    "holiday", "schedule", "contract", "invoice", "travel", "visit",  "training", "memo"};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Words separated by blanks until the text has about `length` characters
// (never more than size - 1).
void random_words(rng* r, char* out, size_t size, size_t length) {
  size_t at = 0;
  bool first = true;
  while (at < length && at + 1 < size) {
    const char* w = kWords[r->below(kWordCount)];
    size_t wl = std::strlen(w);
    size_t need = wl + (first ? 0 : 1);
    if (at + need >= size || at + need > length + 8) break;
    if (!first) out[at++] = ' ';
    std::memcpy(out + at, w, wl);
    if (first) out[at] = host::upper_ascii(out[at]);
    at += wl;
    first = false;
  }
  out[at] = '\0';
}

// Note text: sentences with DOS line ends, exactly `length` characters.
void random_note(rng* r, char* out, size_t length) {
  size_t at = 0;
  int since_break = 0;
  while (at < length) {
    const char* w = kWords[r->below(kWordCount)];
    for (const char* c = w; *c != '\0' && at < length; ++c) out[at++] = *c;
    if (at < length) {
      if (++since_break >= 8 + static_cast<int>(r->below(6)) && at + 2 <= length) {
        out[at++] = '\r';
        out[at++] = '\n';
        since_break = 0;
      } else {
        out[at++] = ' ';
      }
    }
  }
  out[length] = '\0';
}

struct totals {
  int32_t items = 0;
  int32_t records = 0;
  int32_t private_items = 0;
  int32_t note_items = 0;
  int64_t note_chars = 0;
  int32_t enclosures = 0;
  int32_t undated = 0;
  int32_t first_day = 0;
  int32_t last_day = 0;
};

// Application buffer offsets (the sample field lists) of the fields that
// only mkarea fills.
constexpr size_t kToItemType = 8;
constexpr size_t kToItemFlags = 10;
constexpr size_t kToItemStatus = 162;
constexpr size_t kToPriority = 170;
constexpr size_t kToFromName = 171;
constexpr size_t kToItemSize = 194;
constexpr size_t kEnDate = 0;
constexpr size_t kEnSize = 4;
constexpr size_t kEnDesc = 8;
constexpr size_t kEnType = 92;

struct tables {
  table_handle* toco = nullptr;
  uint8_t* toco_rec = nullptr;
  table_handle* encl = nullptr;
  uint8_t* encl_rec = nullptr;
  table_handle* note = nullptr;
  uint8_t* note_rec = nullptr;
};

bool insert(table_handle* h, const char* what) {
  int16_t s = table_insert(h);
  if (s == 0) return true;
  sayf("mkarea: inserting a %s record failed: status %d\n", what, s);
  return false;
}

// The address book: domains, workgroups in them, users in those; some
// USERIDs occur in two workgroups.  Its size follows the area's.
std::vector<address> address_book(const options& o, rng* r) {
  int32_t scale = o.records > 0 ? o.records : o.items * 5 / 2;
  int32_t nusers = scale / 40;
  if (nusers < 12) nusers = 12;
  if (nusers > 4000) nusers = 4000;
  int32_t nworkgroups = nusers / 8 < 3 ? 3 : nusers / 8;
  int32_t ndomains = nworkgroups / 6 < 2 ? 2 : nworkgroups / 6;
  std::vector<address> wg(static_cast<size_t>(nworkgroups));
  std::vector<address> users(static_cast<size_t>(nusers));
  char domains[64][10];
  if (ndomains > 64) ndomains = 64;
  for (int32_t d = 0; d < ndomains; ++d) random_name(r, domains[d], 3, 9, true);
  for (int32_t w = 0; w < nworkgroups; ++w) {
    random_name(r, wg[w].workgroup, 2, 9, true);
    std::strcpy(wg[w].domain, domains[w % ndomains]);
  }
  for (int32_t u = 0; u < nusers; ++u) {
    address& a = users[u];
    const address& g = wg[r->below(static_cast<uint32_t>(nworkgroups))];
    std::strcpy(a.workgroup, g.workgroup);
    std::strcpy(a.domain, g.domain);
    if (u > 0 && r->one_in(8)) {
      std::strcpy(a.userid, users[r->below(static_cast<uint32_t>(u))].userid);  // same USERID
    } else {
      random_name(r, a.userid, 1, 9, true);
    }
  }
  return users;
}

// One mail item as drawn, before anything of it is written.
struct item_plan {
  char id[9];
  int32_t date;
  int32_t time;
  bool priv;
  char subject[114];
  int nto;           // recipients
  size_t note_len;   // characters of note text (0: none)
  int nencl;         // enclosures
  const address* from;
};

// Draws item i of the area (the draws in this order: the same seed gives
// the same area).
item_plan draw_item(const options& o, rng* r, const std::vector<address>& users, uint32_t id_base, int32_t i,
                    const totals& tot) {
  const uint32_t nusers = static_cast<uint32_t>(users.size());
  item_plan it;
  std::snprintf(it.id, sizeof it.id, "%08X", static_cast<unsigned>(mix32(id_base + static_cast<uint32_t>(i))));
  it.date = kFirstDay + static_cast<int32_t>(r->below(kLastDay - kFirstDay + 1));
  it.time = 1 + static_cast<int32_t>(r->below(86400));
  if (r->one_in(50)) it.date = 0;
  if (r->one_in(50)) it.time = 0;
  it.priv = r->one_in(10);
  size_t subject_len = r->one_in(6) ? 40 + r->below(73) : 8 + r->below(28);
  random_words(r, it.subject, sizeof it.subject, subject_len);
  it.nto = 1 + static_cast<int>(r->below(4));
  if (o.records > 0 && tot.records + it.nto > o.records) it.nto = o.records - tot.records;
  it.note_len = o.notes ? r->below(2001) : 0;
  if (o.notes && r->one_in(5)) it.note_len = 0;
  it.nencl = o.enclosures ? static_cast<int>(r->below(4)) : 0;
  if (it.nencl > o.enclosure_files - tot.enclosures) it.nencl = 0;
  it.from = &users[r->below(nusers)];
  return it;
}

// One MAILTOCO record per recipient, sharing id, date, time, subject.
bool insert_recipients(const item_plan& it, rng* r, const std::vector<address>& users, tables* tb, totals* tot) {
  const uint32_t nusers = static_cast<uint32_t>(users.size());
  uint32_t first_user = r->below(nusers);
  for (int k = 0; k < it.nto; ++k) {
    const address& to = users[(first_user + static_cast<uint32_t>(k) * 7919u) % nusers];
    uint8_t* b = tb->toco_rec;
    std::memset(b, 0, kMailtocoSize);
    put32(b + kToItemDate, it.date);
    put32(b + kToItemTime, it.time);
    put16(b + kToItemType, 1);
    std::memcpy(b + kToItemFlags, "N", 1);
    std::memcpy(b + kToSubject, it.subject, std::strlen(it.subject));
    std::memcpy(b + kToDomain, to.domain, std::strlen(to.domain));
    std::memcpy(b + kToWorkgroup, to.workgroup, std::strlen(to.workgroup));
    std::memcpy(b + kToUserid, to.userid, std::strlen(to.userid));
    std::memcpy(b + kToItemStatus, k == 0 ? "READ" : "NEW", k == 0 ? 4 : 3);
    if (it.priv) b[kToPrivate] = 'X';
    b[kToPriority] = static_cast<uint8_t>(r->below(3));
    std::memcpy(b + kToFromName, it.from->userid, std::strlen(it.from->userid));
    std::memcpy(b + kToItemId, it.id, kItemIdLength);
    put32(b + kToItemSize, static_cast<int32_t>(it.note_len));
    if (!insert(tb->toco, "MAILTOCO")) return false;
    ++tot->records;
  }
  return true;
}

// The item's note text in MAILNOTE, enciphered with the key in force.
bool write_note(const item_plan& it, rng* r, std::vector<char>* note, tables* tb, totals* tot) {
  random_note(r, note->data(), it.note_len);
  text_stream* s = open_text_stream(it.id, "W", tb->note);
  if (s == nullptr) {
    say("mkarea: no memory for a text stream\n");
    return false;
  }
  write_text(note->data(), s);
  close_text_stream(s);
  ++tot->note_items;
  tot->note_chars += static_cast<int64_t>(it.note_len);
  return true;
}

// The item's enclosures: each a file ITEMID.Enn and its MAILENCL record.
bool write_enclosures(const item_plan& it, rng* r, tables* tb, totals* tot) {
  for (int e = 1; e <= it.nencl; ++e) {
    // ITEMID.Enn: 8 + 4 characters and a NUL.
    char file[13];
    std::memcpy(file, it.id, kItemIdLength);
    file[8] = '.';
    file[9] = 'E';
    file[10] = static_cast<char>('0' + e / 10);
    file[11] = static_cast<char>('0' + e % 10);
    file[12] = '\0';
    uint8_t content[64];
    int size = 8 + static_cast<int>(r->below(40));
    for (int c = 0; c < size; ++c) content[c] = static_cast<uint8_t>('A' + r->below(26));
    if (!write_area_file(file, content, static_cast<size_t>(size))) {
      sayf("mkarea: cannot write the enclosure file %s\n", file);
      return false;
    }
    uint8_t* b = tb->encl_rec;
    std::memset(b, 0, kMailenclSize);
    put32(b + kEnDate, it.date);
    put32(b + kEnSize, size);
    random_words(r, reinterpret_cast<char*>(b + kEnDesc), 62, 10 + r->below(40));
    std::memcpy(b + kEnclFile, file, std::strlen(file) + 1);
    std::memcpy(b + kEnclItemId, it.id, kItemIdLength + 1);
    put16(b + kEnType, 1 + static_cast<int32_t>(r->below(3)));
    if (!insert(tb->encl, "MAILENCL")) return false;
    ++tot->enclosures;
  }
  return true;
}

// The item in the totals mkarea prints.
void count_item(const item_plan& it, totals* tot) {
  ++tot->items;
  if (it.priv) ++tot->private_items;
  if (it.date == 0) {
    ++tot->undated;
  } else {
    if (tot->first_day == 0 || it.date < tot->first_day) tot->first_day = it.date;
    if (it.date > tot->last_day) tot->last_day = it.date;
  }
}

// Fills the open tables with the area's items: o.items of them, or as many
// as o.records recipient records take.  False (said) when a write fails.
bool fill(const options& o, rng* r, tables* tb, totals* tot) {
  int32_t target_records = o.records;
  int32_t target_items = o.records > 0 ? kMaxRecords : o.items;
  std::vector<address> users = address_book(o, r);
  std::vector<char> note(2001);

  uint32_t id_base = static_cast<uint32_t>(o.seed * 2654435761u);
  for (int32_t i = 0; i < target_items; ++i) {
    if (target_records > 0 && tot->records >= target_records) break;
    if (progress_due(&g_progress)) {  // between items: no lock is held
      show_progress(&g_progress, counted(tot->items, "item", "items") + ", " +
                                     counted(tot->records, "record", "records") + " written, " +
                                     progress_rate(&g_progress, static_cast<uint64_t>(tot->records), "records"));
    }
    item_plan it = draw_item(o, r, users, id_base, i, *tot);
    if (!insert_recipients(it, r, users, tb, tot)) return false;
    if (it.note_len > 0 && !write_note(it, r, &note, tb, tot)) return false;
    bool ok = write_enclosures(it, r, tb, tot);
    count_item(it, tot);
    if (!ok) return false;
  }
  return true;
}

// The first file of a mail area that the directory already holds (names
// compared without regard to case, as the host matches them), or null.
const char* existing_area_file() {
  static const char* const kNames[] = {
      "TALVERN.LOK", "MAILTOCO", "MAILTOCO.D", "MAILTOCO.I", "MAILTOCO.TAL",
      "MAILENCL",    "MAILENCL.D", "MAILENCL.I", "MAILENCL.TAL", "MAILNOTE",
      "MAILNOTE.D",  "MAILNOTE.I", "MAILNOTE.TAL"};
  for (const char* name : kNames) {
    if (host::current_host().exists(area_path(name))) return name;
  }
  return nullptr;
}

// Before a mail area is replaced: the old area's enclosure files (the
// names its MAILENCL records give) and its change files and removal file,
// which would otherwise stand for changes to tables that are gone.
void remove_old_area() {
  host::Host& hst = host::current_host();
  std::vector<std::string> files;
  // Opened only when all of its files are there: an open would create a
  // missing index file.
  if (hst.exists(area_path("MAILENCL")) && hst.exists(area_path("MAILENCL.D")) &&
      hst.exists(area_path("MAILENCL.I"))) {
    db_table* t = dopen(area_path("MAILENCL").c_str(), "r");
    const char* names[2] = {"ENCL_FILE", nullptr};
    if (t != nullptr && dblist(names, t) >= 0) {
      int32_t n = dnrec(t);
      char name[kEnclFileSize + 1];
      for (int32_t r = 1; r <= n; ++r) {
        std::memset(name, 0, sizeof name);
        if (dread(name, r, t) != r) continue;
        name[kEnclFileSize] = '\0';
        // Only a plain file name of the area, never one of its tables.
        bool plain = name[0] != '\0' && std::strpbrk(name, "\\/:") == nullptr &&
                     std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
        if (plain) files.emplace_back(name);
      }
    }
    if (t != nullptr) dclose(t);
    // What cannot be read of the old MAILENCL only leaves its files in place.
    forget_handled_error();
  }
  for (const char* j : {"MAILTOCO.J", "MAILENCL.J", "MAILNOTE.J", "VARNOLT.J"}) files.emplace_back(j);
  static const char* const kTables[] = {"TALVERN.LOK", "MAILTOCO", "MAILTOCO.D", "MAILTOCO.I", "MAILTOCO.TAL",
                                        "MAILENCL",    "MAILENCL.D", "MAILENCL.I", "MAILENCL.TAL", "MAILNOTE",
                                        "MAILNOTE.D",  "MAILNOTE.I", "MAILNOTE.TAL"};
  for (const std::string& f : files) {
    bool table_file = false;
    for (const char* tname : kTables) table_file = table_file || host::same_text_nocase(tname, f.c_str());
    if (!table_file && hst.exists(area_path(f.c_str()))) hst.remove(area_path(f.c_str()));
  }
}

// Builds the area: kExitBuilt, or kExitNotWritten when it could not be
// written (what it made is then removed again by the caller).
int build_area(const options& o);

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, &o)) {
    usage();
    return kExitRefused;
  }
  if (o.help) {
    help();
    return kExitBuilt;
  }
  if (o.version) {
    say("mkarea " VARNOLT_VERSION "\n");
    return kExitBuilt;
  }
  const char* why = nullptr;
  if (load_cipher_key(&why) != 0) {
    sayf("mkarea: %s\n", why != nullptr ? why : "VARNOLT_CIPHER_KEY cannot be used");
    return kExitRefused;
  }
  g_dir = o.dir;
  for (char& c : g_dir) {
    if (c == '/') c = '\\';
  }
  if (!g_dir.empty() && g_dir.back() == ':') g_dir += ".";
  if (!g_dir.empty() && g_dir.back() != '\\') g_dir += '\\';
  const char* held = existing_area_file();
  if (held != nullptr && !o.force) {
    sayf("mkarea: %s already holds %s: give --force to replace that mail area\n", o.dir, held);
    return kExitRefused;
  }

  if (held != nullptr) remove_old_area();
  int rc = kExitNotWritten;
  try {
    rc = build_area(o);
  } catch (const std::bad_alloc&) {
    // The buffers are values and containers: running out of memory for
    // one ends the build as a failed write does, with what it made removed.
    say("mkarea: not enough memory\n");
  }
  if (rc != kExitBuilt) remove_made();
  return rc;
}

namespace {

int build_area(const options& o) {
  rng r{o.seed * 0x2545F4914F6CDD1Dull + 0x1234567ull};
  if (!write_tables(o, &r)) {
    int16_t e = derror();
    sayf("mkarea: cannot create the tables in %s", o.dir);
    if (e != 0) sayf(" (engine error %d)", e);
    say("\n");
    return kExitNotWritten;
  }

  // The lock file comes first: the tables are filled under its claims, as
  // any program of the mail area works, and give them back when they are
  // closed, so it ends as it was written.  (Without it, every table
  // operation would look for the missing file again.)
  rng lock_rng{o.seed ^ 0x5DEECE66Dull};  // its own: the contents do not depend on it
  if (!write_lock_file(o, &lock_rng)) {
    say("mkarea: cannot write TALVERN.LOK\n");
    return kExitNotWritten;
  }
  set_catalogue_dir(g_dir.c_str());
  tables tb;
  if (open_table(&tb.toco, &tb.toco_rec, kMailtocoSize, "MAILTOCO") != 0 ||
      open_table(&tb.encl, &tb.encl_rec, kMailenclSize, "MAILENCL") != 0 ||
      open_table(&tb.note, &tb.note_rec, kTextBlockSize, "MAILNOTE") != 0) {
    int16_t e = derror();
    sayf("mkarea: cannot open the new tables in %s (status %d)\n", o.dir, e);
    // Those that did open are closed again, so that their open counts in
    // the lock file go back down.
    close_table(&tb.note, &tb.note_rec);
    close_table(&tb.encl, &tb.encl_rec);
    close_table(&tb.toco, &tb.toco_rec);
    return kExitNotWritten;
  }
  totals tot;
  start_progress(&g_progress, "mkarea");
  bool ok = fill(o, &r, &tb, &tot);
  end_progress(&g_progress);
  close_table(&tb.note, &tb.note_rec);
  close_table(&tb.encl, &tb.encl_rec);
  close_table(&tb.toco, &tb.toco_rec);
  if (!ok) return kExitNotWritten;
  if (!o.lockfile) {
    if (host::current_host().remove(area_path("TALVERN.LOK")) != 0) {
      say("mkarea: cannot remove TALVERN.LOK\n");
      return kExitNotWritten;
    }
  }

  char first[9] = "        ";
  char last[9] = "        ";
  if (tot.first_day != 0) format_date(first, tot.first_day);
  if (tot.last_day != 0) format_date(last, tot.last_day);
  sayf("mkarea: mail area %s (seed %llu)\n", o.dir, static_cast<unsigned long long>(o.seed));
  sayf("  items       %ld (%ld private, %ld without a date)\n", static_cast<long>(tot.items),
       static_cast<long>(tot.private_items), static_cast<long>(tot.undated));
  sayf("  records     %ld in MAILTOCO\n", static_cast<long>(tot.records));
  sayf("  notes       %s with note text, %s\n", counted(tot.note_items, "item", "items").c_str(),
       counted(tot.note_chars, "character", "characters").c_str());
  sayf("  enclosures  %ld (MAILENCL records and files)\n", static_cast<long>(tot.enclosures));
  sayf("  dates       day %ld (%s) to day %ld (%s)\n", static_cast<long>(tot.first_day), first,
       static_cast<long>(tot.last_day), last);
  sayf("  lock file   %s\n", o.lockfile ? "TALVERN.LOK" : "none");
  return kExitBuilt;
}

}  // namespace
