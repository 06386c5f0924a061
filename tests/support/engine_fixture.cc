/*
 * Makes the dictionaries, stored records and table files that engine tests start from. TableFiles
 * writes a DictSpec and the data bytes into a temporary directory of its own, which is removed
 * with the object.
 */
#include "tests/support/engine_fixture.h"

namespace testing_support {

DictSpec simple_dict(int16_t rec_len, int16_t org, int16_t flags) {
  DictSpec s;
  s.rec_len = rec_len;
  s.rec_base = 1;
  s.org = org;
  s.flags = flags;
  int16_t body = static_cast<int16_t>(rec_len - 1);
  // With rec_len 100 the body is 99 bytes: K takes 8 and REST 91. Up to rec_len 9 K fills the body
  // and REST is left out.
  int16_t k = body < 8 ? body : 8;
  s.fields.push_back({"K", 1, k, 0});
  if (body > k) s.fields.push_back({"REST", 1, static_cast<int16_t>(body - k), k});
  if (org == kOrgIndexed) {
    s.keys = {{1}};
  } else {
    s.keys = {{}};
  }
  if (org == kOrgHashed) {
    s.record_count = 101;
    s.keys = {{1}};
  }
  return s;
}

std::vector<uint8_t> stored_record(int rec_len, uint8_t status, uint8_t fill) {
  std::vector<uint8_t> r(static_cast<size_t>(rec_len), fill);
  if (rec_len > 0) r[0] = status;
  return r;
}

std::vector<uint8_t> stored_records(int n, int rec_len, uint8_t status) {
  std::vector<uint8_t> out;
  for (int i = 1; i <= n; ++i) {
    // The cast wraps: record 256 is filled with 0, record 257 with 1.
    std::vector<uint8_t> r = stored_record(rec_len, status, static_cast<uint8_t>(i));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TableFiles::TableFiles(const DictSpec& s, const std::vector<uint8_t>& data, const std::string& name)
    : path_(dir_.file(name)) {
  write_dictionary(path_, s);
  write_file(path_, data);
}

}  // namespace testing_support
