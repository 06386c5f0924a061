/*
 * Builds the keyed table's dictionary, records, index entries and application buffers for the
 * index tests. Text is fitted to its field width and integers go through put16, so a record's
 * fields and the matching index entry hold the same key bytes. The search entries extend the plain
 * ones with zero bytes.
 */
#include "tests/support/nav_fixture.h"

#include "engine/codec.h"

namespace testing_support {

namespace {
// A longer string is cut to n bytes by the resize, so the fields behind it keep their offsets.
std::vector<uint8_t> padded(const std::string& s, size_t n) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.resize(n, ' ');
  return v;
}
std::vector<uint8_t> int16_bytes(int v) {
  std::vector<uint8_t> b(2);
  put16(b.data(), v);
  return b;
}
}  // namespace

DictSpec nav_dict(int16_t org, int16_t flags) {
  DictSpec s;
  s.rec_len = kNavRecLen;
  s.rec_base = 1;
  s.org = org;
  s.flags = flags;
  s.fields = {{"NAME", 1, 4, 0}, {"NUM", 2, 2, 4}, {"LONG", 1, 16, 6}};
  s.keys = {{1}, {2}, {3}};
  return s;
}

IndexGeometry nav_geometry(int index) { return geometry_for_key(index == 0 ? 4 : index == 1 ? 2 : 16); }

DataRecord nav_rec(const std::string& name, int num, const std::string& lng, uint8_t status) {
  DataRecord r;
  r.status = status;
  r.fields = nav_buffer(name, num, lng);
  return r;
}

Entry name_entry(int32_t rec, const std::string& name) { return entry(rec, padded(name, 4)); }
Entry num_entry(int32_t rec, int num) { return entry(rec, int16_bytes(num)); }
Entry long_entry(int32_t rec, const std::string& lng) { return entry(rec, padded(lng, 16)); }

std::vector<uint8_t> name_search(int32_t rec, const std::string& name) {
  // 260 bytes are the 4-byte record number plus 256 bytes of key space.
  Entry e = name_entry(rec, name);
  e.resize(260, 0);
  return e;
}

std::vector<uint8_t> num_search(int32_t rec, int num) {
  Entry e = num_entry(rec, num);
  e.resize(260, 0);
  return e;
}

std::vector<uint8_t> nav_buffer(const std::string& name, int num, const std::string& lng) {
  // The order must follow the offsets in nav_dict(): 0, 4 and 6.
  std::vector<uint8_t> b = padded(name, 4);
  std::vector<uint8_t> n = int16_bytes(num);
  b.insert(b.end(), n.begin(), n.end());
  std::vector<uint8_t> l = padded(lng, 16);
  b.insert(b.end(), l.begin(), l.end());
  return b;
}

// The buffer must hold at least 4 bytes.
std::string buffer_name(const std::vector<uint8_t>& buf) {
  return std::string(buf.begin(), buf.begin() + 4);
}

}  // namespace testing_support
