// Test support for the index search and navigation tests: a keyed table
// with three indexes whose index file the test writes block by block.
//
//   fields  NAME (text, 4 bytes), NUM (2-byte integer), LONG (text, 16 bytes)
//   index 0 NAME  (L 8,  M 42)
//   index 1 NUM   (L 6,  M 50)
//   index 2 LONG  (L 20, M 20)
//
// Records are 23 bytes (status byte, then the fields); the application
// buffer without a buffer list is the 22 field bytes.
#pragma once

#include <string>
#include <vector>

#include "tests/support/dict_writer.h"
#include "tests/support/index_image.h"
#include "tests/support/test_table.h"

namespace testing_support {

constexpr int kNavRecLen = 23;
constexpr int kNavBufLen = 22;

DictSpec nav_dict(int16_t org = 5, int16_t flags = 0);
// Geometries of the three indexes.
IndexGeometry nav_geometry(int index);

// A record of the table; the name is blank-padded to 4 bytes, the long
// text to 16.
DataRecord nav_rec(const std::string& name, int num = 0, const std::string& lng = "",
                   uint8_t status = 0x61);
// Entries of the three indexes.
Entry name_entry(int32_t rec, const std::string& name);
Entry num_entry(int32_t rec, int num);
Entry long_entry(int32_t rec, const std::string& lng);
// A search entry (260 bytes) for index 0 / 1.
std::vector<uint8_t> name_search(int32_t rec, const std::string& name);
std::vector<uint8_t> num_search(int32_t rec, int num);
// An application buffer holding these fields.
std::vector<uint8_t> nav_buffer(const std::string& name, int num = 0, const std::string& lng = "");
// The name held in an application buffer (blanks kept).
std::string buffer_name(const std::vector<uint8_t>& buf);

}  // namespace testing_support
