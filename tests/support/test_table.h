// Test support: one table in a fresh temporary directory, with its
// dictionary, data file and index file written byte by byte, opened through
// the engine.
//
//   TestTable tt(dspec);
//   tt.write_data({rec("A"), rec("B")});
//   tt.write_index(img);
//   db_table* t = tt.open("r");   // closed by the destructor
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/dict_writer.h"
#include "tests/support/index_image.h"

namespace testing_support {

class TestTable {
 public:
  explicit TestTable(const DictSpec& dspec, const std::string& name = "T");
  ~TestTable();
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  const DictSpec& dspec() const { return spec_; }
  // Host paths of the data and index files, and the DOS text of the table.
  std::string data_path() const { return dir_.file(name_); }
  std::string index_path() const { return dir_.file(name_ + ".i"); }
  std::string dos_path() const;

  bool write_data(const std::vector<DataRecord>& records) const;
  bool write_index(const IndexImage& img) const;
  std::vector<uint8_t> data_bytes() const { return read_file(data_path()); }
  std::vector<uint8_t> index_bytes() const { return read_file(index_path()); }

  // Opens the table (closing one opened before); null on failure.
  db_table* open(const char* mode = "r");
  db_table* table() const { return t_; }
  void close();

 private:
  TempDir dir_;
  std::string name_;
  DictSpec spec_;
  db_table* t_ = nullptr;
};

}  // namespace testing_support
