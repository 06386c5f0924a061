// Test support: field-list files (NAME.TAL) and empty sample tables.
//
// SampleArea builds the three tables of the sample mail area, MAILTOCO,
// MAILENCL and MAILNOTE, empty in a fresh temporary directory: for each its
// dictionary (NAME.D), an empty data file (NAME) and an empty index file
// (NAME.I), made by the engine's own "w" open, and its field-list file
// (NAME.TAL) in the sample order.  No lock file is written unless the test
// asks for one (write_lock_file: the sample TALVERN.LOK of 19 tables).
//
//   testing_support::SampleArea area;
//   ASSERT_TRUE(area.ok());
//   set_catalogue_dir(area.dir());            // or handle.dir = area.dir()
//   open_table(&h, &rec, kMailtocoBuffer, "mailtoco");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/dict_writer.h"
#include "tests/support/lockfile_fixture.h"

namespace testing_support {

// Application buffer sizes laid down by the sample field lists.
constexpr uint16_t kMailtocoBuffer = 336;
constexpr uint16_t kMailenclBuffer = 128;
constexpr uint16_t kMailnoteBuffer = 511;

// The bytes of a field-list file: every name followed by a NUL, then the
// empty name (one more NUL) that ends the list.
std::vector<uint8_t> field_list_bytes(const std::vector<std::string>& names);
// Writes table_path + ".TAL" (a host path). True on success.
bool write_field_list(const std::string& table_path, const std::vector<std::string>& names);

// The sample field lists (MAILTOCO.TAL: 15 names, RESERVED not listed).
std::vector<std::string> mailtoco_field_list();
std::vector<std::string> mailencl_field_list();
std::vector<std::string> mailnote_field_list();

// The 19 tables of the sample TALVERN.LOK, in slot order (MAILENCL is slot
// 8, MAILNOTE 10, MAILTOCO 11; the slot width is 5 and record locks start at
// byte 346), all counts 0.
std::vector<LockEntrySpec> sample_lock_entries();
constexpr int kMailenclSlot = 8;
constexpr int kMailnoteSlot = 10;
constexpr int kMailtocoSlot = 11;
// The byte that locks record r of slot i in the sample lock file.
constexpr uint32_t sample_record_lock_at(int32_t r, int i) {
  return 346u + ((static_cast<uint32_t>(r) << 5) | static_cast<uint32_t>(i));
}

// The DOS text of a host path: "/tmp/vt-ab/X" gives "\tmp\vt-ab\X".
std::string dos_path_of(const std::string& host_path);
// The DOS text of a host directory: "/tmp/vt-ab" gives "\tmp\vt-ab\".
std::string dos_dir_of(const std::string& host_dir);

// Makes an empty table at table_path (a host path, no extension): the
// dictionary table_path + ".D", then the data and index files through the
// engine's "w" open.  True on success.
bool create_empty_table(const std::string& table_path, const DictSpec& dspec);

class SampleArea {
 public:
  SampleArea();
  SampleArea(const SampleArea&) = delete;
  SampleArea& operator=(const SampleArea&) = delete;

  // Whether all three tables were built.
  bool ok() const { return ok_; }
  // The host directory, without a trailing "/".
  const std::string& path() const { return tmp_.path(); }
  // The directory as a DOS text ending with a backslash (a handle's dir).
  const char* dir() const { return dos_.c_str(); }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return tmp_.file(name); }
  // Writes TALVERN.LOK with the sample entries (or the given ones).
  bool write_lock_file() const { return write_lock_file(sample_lock_entries()); }
  bool write_lock_file(const std::vector<LockEntrySpec>& entries) const {
    return testing_support::write_lock_file(path(), entries);
  }
  // The host path of TALVERN.LOK.
  std::string lock_file() const { return file("TALVERN.LOK"); }

 private:
  TempDir tmp_;
  std::string dos_;
  bool ok_ = false;
};

}  // namespace testing_support
