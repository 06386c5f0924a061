// Test support: small mail areas with exactly the items a test wants, a
// snapshot of an area's contents to compare before and after a purge, and
// runners for the purge (in this process, or the real program as a child).
//
//   MailArea area({item("0000000A", day, 1, {{"BOB", "SALES", "ACME"}})});
//   ASSERT_TRUE(area.ok()) << area.error();
//   AreaSnapshot before = area.snapshot();
//   PurgeRun run = run_varnolt({"1/1/95", area.path()});
//   ... check run.out, run.exit_code, area.snapshot() against before ...
//
// The tables are filled through the access layer and the engine's own
// insert (MAILTOCO records in the order the items and their recipients are
// given, so the k-th record is record number k), note text through text
// streams.  The lock file is written last, so it holds exactly the names
// asked for and all counts 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/dict_writer.h"

namespace testing_support {

struct MailAddress {
  std::string userid;
  std::string workgroup;
  std::string domain;
};

struct MailItemSpec {
  std::string id;  // ITEM_ID: up to 8 characters
  int32_t date = 0;
  int32_t time = 0;
  std::string subject;  // at most 114 bytes (114: no NUL in the field)
  bool private_item = false;
  std::vector<MailAddress> to;  // one MAILTOCO record per recipient
  std::string note;             // empty: no note text
  // ENCL_FILE of each MAILENCL record (at most 13 bytes; 13: no NUL).  A
  // plain name also gets its file in the area, holding "enclosure of ID".
  std::vector<std::string> enclosures;
};

// A shorthand for the common case.
MailItemSpec item(const std::string& id, int32_t date, int32_t time,
                  const std::vector<MailAddress>& to, const std::string& subject = "Subject");

// The recipients most purge tests use, and the day number of a date text
// as typed on a command line (parse_date_text).
inline const MailAddress kAnn{"ANN", "SALES", "ACME"};
inline const MailAddress kBob{"BOB", "SALES", "ACME"};
inline const MailAddress kZed{"ZED", "SALES", "ACME"};
int32_t day(const char* text);

// The 19 tables of the sample lock file, in its slot order.
std::vector<std::string> sample_lock_names();

struct AreaOptions {
  DictSpec mailtoco = mailtoco_dict();
  bool lock_file = true;
  std::vector<std::string> lock_names = sample_lock_names();
};

// Everything of an area that a purge may change, by item id.
struct ItemState {
  std::map<int32_t, std::vector<uint8_t>> recipients;  // recno -> 336-byte buffer
  std::vector<std::vector<uint8_t>> note_blocks;       // 511-byte buffers, in record order
  std::vector<std::vector<uint8_t>> enclosures;        // 128-byte buffers, in record order
  std::map<std::string, std::vector<uint8_t>> files;   // enclosure file -> contents
  bool operator==(const ItemState& o) const {
    return recipients == o.recipients && note_blocks == o.note_blocks &&
           enclosures == o.enclosures && files == o.files;
  }
  bool empty() const {
    return recipients.empty() && note_blocks.empty() && enclosures.empty() && files.empty();
  }
};
struct AreaSnapshot {
  std::map<std::string, ItemState> items;
  std::vector<uint8_t> lock_file;
  bool ok = false;
  std::string error;
  const ItemState& of(const std::string& id) const;
};

class MailArea {
 public:
  explicit MailArea(const std::vector<MailItemSpec>& items, const AreaOptions& options = {});
  MailArea(const MailArea&) = delete;
  MailArea& operator=(const MailArea&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The host directory, without a trailing "/".
  const std::string& path() const { return tmp_.path(); }
  // The directory as a DOS text ending with a backslash.
  const std::string& dos_dir() const { return dos_; }
  std::string file(const std::string& name) const { return tmp_.file(name); }

  AreaSnapshot snapshot() const;
  // dverify on the three tables: "" when all are clean, else what is wrong.
  std::string verify() const;
  // The record number of the MAILTOCO record of item id to address a.
  int32_t recno_of(const std::string& id, const MailAddress& a) const;

 private:
  TempDir tmp_;
  std::string dos_;
  bool ok_ = false;
  std::string error_;
};

// The text of a buffer field: its bytes up to a NUL, at most size of them.
std::string buffer_text(const std::vector<uint8_t>& buf, size_t offset, size_t size);

// The snapshot and the dverify check of any mail area (a host directory).
AreaSnapshot snapshot_of(const std::string& host_dir);
std::string verify_area(const std::string& host_dir);

// One MAILTOCO record as the purge walk meets it.
struct WalkEntry {
  std::string id;
  int32_t recno = 0;
  int32_t date = 0;
  MailAddress to;
  std::string line;  // its report line, with the line feed
};
// The MAILTOCO records of a snapshot in the order of the walk: index 1
// (made of the given MAILTOCO field numbers, 1 ITEM_ID to 6 ITEM_TIME)
// from its last entry back to its first; equal keys by record number.
// The comparison is written here independently of the engine's.
std::vector<WalkEntry> walk_order(const AreaSnapshot& s, const std::vector<int16_t>& key_fields = {
                                                             4, 3, 2, 5, 6});
// The lines a purge prints for the entries due on cutoff_day, in walk
// order; with an address only that address's entries (compared without
// regard to case); and the records it removes.
struct ExpectedPurge {
  std::string lines;
  std::vector<std::pair<std::string, int32_t>> removed;  // (id, recno)
};
ExpectedPurge expected_purge(const AreaSnapshot& s, int32_t cutoff_day,
                             const MailAddress* address = nullptr,
                             const std::vector<int16_t>& key_fields = {4, 3, 2, 5, 6});
// The state an area should have after these records were removed: each
// item loses those recipient records, and an item that loses its last one
// loses its note text, enclosure records and files too.
AreaSnapshot after_removal(const AreaSnapshot& before,
                           const std::vector<std::pair<std::string, int32_t>>& removed);
// Describes how two snapshots' items differ ("" when they are equal).
std::string item_differences(const AreaSnapshot& want, const AreaSnapshot& got);
// After a purge run: "" when the area holds exactly `before` without the
// removed records (and what goes with an item's last one), its lock file is
// byte for byte as before, and dverify passes on its three tables;
// otherwise what is wrong.
std::string purge_outcome(const std::string& host_dir, const AreaSnapshot& before,
                          const std::vector<std::pair<std::string, int32_t>>& removed);

// A purge run: what it printed and its exit code.
struct PurgeRun {
  int exit_code = -1;
  std::string out;
  std::string err;  // standard error (kept by run_purge_here only)
};
// Runs purge_main in this process with argv = {"varnolt", args...},
// capturing standard output (the current host is wrapped for the call).
PurgeRun run_purge_here(const std::vector<std::string>& args);
// Runs a program as a child process (argv[0] = the program), optionally in
// another working directory and with extra environment entries
// ("NAME=value"), capturing its standard output; exit_code is the child's
// exit status, or -1 when it did not end normally within timeout_s.
PurgeRun run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "", const std::vector<std::string>& env = {},
                     int timeout_s = 60);
// Runs a program as a child process with standard output and standard
// error both kept (err), optionally as another user (uid and gid set to
// as_uid, no supplementary groups: the caller must be root) and with
// standard output going to a file instead (out_file, e.g. "/dev/full";
// out then stays empty).  The child is ended after 60 s.
struct ChildOptions {
  int as_uid = -1;
  std::string out_file;
};
PurgeRun run_child(const std::string& program, const std::vector<std::string>& args,
                   const ChildOptions& options = {});
// In a child process just after fork: replaces it with the program
// (argv[0] = the program, then args); exit status 127 when it cannot be
// started.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args);
// The real purge program and the area builder of this build.
std::string varnolt_program();
std::string mkarea_program();

// The items that the item lists of a removal file's bytes (VARNOLT.J)
// name: the newer valid copy of each slot (a torn copy does not count).
std::vector<std::string> removal_file_notes(const std::vector<uint8_t>& file);

}  // namespace testing_support
