// Test support: temporary directories and writers for the mail area's
// fixture files (data dictionaries).  Tests build their tables with these
// and then open them through the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp (short path), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes directories below base, each name of at most 200 characters, until
// the path (without a final "/") is exactly length characters long (at
// least base's length + 2), and returns it.
std::string make_deep_dir(const std::string& base, size_t length);

struct FieldSpec {
  std::string name;
  int16_t type = 1;
  int16_t length = 0;
  int16_t offset = 0;    // counted from rec_base
  int16_t count = 1;     // element count
  int16_t elem_len = 0;  // 0: the field's length
};

struct DictSpec {
  int32_t record_count = 0;
  int16_t rec_len = 0;
  int16_t rec_base = 1;
  int16_t org = 5;
  int16_t hash_method = 0;
  int16_t probe_method = 0;
  int16_t flags = 0;  // bit 0: reuse_deleted
  std::vector<FieldSpec> fields;
  // keys[k] lists the 1-based field numbers of index k; nkeys is
  // keys.size() - 1 (at least one key record is always written).
  std::vector<std::vector<int16_t>> keys;
  // Record lengths as written in the file (the defaults are the usual
  // 20, 32 and 16 bytes).
  int header_len = 20;
  int field_len = 32;
  int key_len = 16;
};

// The bytes of a dictionary file for dspec.
std::vector<uint8_t> dictionary_bytes(const DictSpec& dspec);
// Writes table_path + ".d" (a host path). True on success.
bool write_dictionary(const std::string& table_path, const DictSpec& dspec);
// Writes any bytes to a host path.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Reads a whole host file (empty when missing).
std::vector<uint8_t> read_file(const std::string& path);

// The sample dictionaries of the mail area.
DictSpec mailtoco_dict();
DictSpec mailencl_dict();
DictSpec mailnote_dict();

}  // namespace testing_support
