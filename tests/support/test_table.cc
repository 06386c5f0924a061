/*
 * Keeps one table's files and its single engine handle together, so that reopening or destroying
 * the fixture closes the handle first.
 */
#include "tests/support/test_table.h"

namespace testing_support {

TestTable::TestTable(const DictSpec& dspec, const std::string& name) : name_(name), spec_(dspec) {
  write_dictionary(data_path(), spec_);
}

// This body runs before the members are destroyed, so the table closes while dir_ still exists.
TestTable::~TestTable() { close(); }

std::string TestTable::dos_path() const {
  std::string d = data_path();
  for (char& c : d) {
    if (c == '/') c = '\\';
  }
  return d;
}

bool TestTable::write_data(const std::vector<DataRecord>& records) const {
  return write_file(data_path(), data_file_bytes(spec_.rec_len, spec_.rec_base, records,
                                                 (spec_.flags & 1) != 0));
}

bool TestTable::write_index(const IndexImage& img) const { return img.write(index_path()); }

db_table* TestTable::open(const char* mode) {
  close();
  t_ = dopen(dos_path().c_str(), mode);
  return t_;
}

void TestTable::close() {
  if (t_ != nullptr) dclose(t_);
  // With t_ null, a second close() does nothing.
  t_ = nullptr;
}

}  // namespace testing_support
