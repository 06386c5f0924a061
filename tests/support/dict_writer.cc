/*
 * Writes table dictionaries in their binary form and supplies the file and directory helpers that
 * tests build on. A DictSpec is turned into a run of length-prefixed records, header first, then
 * fields, then keys, and write_dictionary stores the bytes beside the table. The ready-made specs
 * at the end describe three mail tables; in them field offsets start after the rec_base bytes, and
 * keys name fields by number from 1.
 */
#include "tests/support/dict_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/codec.h"

namespace testing_support {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vt-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // When no directory could be made, path_ is the shared /tmp itself, which must not be deleted.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// Adds names of at most 200 characters until the path has exactly the wanted length. From 10 to
// 400 characters, the first name takes 200 (path 211) and the second 188 (path 400). A base
// already that long is used as it is.
std::string make_deep_dir(const std::string& base, size_t length) {
  std::string p = base;
  char letter = 'a';
  while (p.size() < length) {
    // With room 201, a name of 200 would leave one character, enough for a "/" but no name; taking
    // 150 leaves room for a last name of 50.
    size_t room = length - p.size() - 1;  // after the "/"
    // Never leave a rest of 1 or less, which no further name could fill.
    size_t take = room > 200 ? (room - 200 < 2 ? 150 : 200) : room;
    p += "/" + std::string(take, letter);
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  std::filesystem::create_directories(p);
  return p;
}

namespace {

void push16(std::vector<uint8_t>& v, int32_t x) {
  uint8_t b[2];
  put16(b, x);
  v.insert(v.end(), b, b + 2);
}

void push_record(std::vector<uint8_t>& v, std::vector<uint8_t> rec, int len) {
  // The body is cut or zero-filled to len, so the prefix always matches the bytes that follow; it
  // does not count its own two bytes.
  rec.resize(static_cast<size_t>(len), 0);
  push16(v, len);
  v.insert(v.end(), rec.begin(), rec.end());
}

}  // namespace

std::vector<uint8_t> dictionary_bytes(const DictSpec& s) {
  std::vector<uint8_t> v;
  push16(v, 2);
  std::vector<uint8_t> h(20, 0);
  put32(&h[0], s.record_count);
  put16(&h[4], s.rec_len);
  put16(&h[6], s.rec_base);
  put16(&h[8], s.org);
  put16(&h[10], s.hash_method);
  put16(&h[12], s.probe_method);
  // This is the highest key number, not the count: three keys give 2. No keys and one key both
  // give 0, which is why an empty key record is added further down.
  put16(&h[14], static_cast<int32_t>(s.keys.empty() ? 0 : s.keys.size() - 1));
  put16(&h[16], static_cast<int32_t>(s.fields.size()));
  put16(&h[18], s.flags);
  push_record(v, h, s.header_len);
  for (const FieldSpec& f : s.fields) {
    std::vector<uint8_t> r(32, 0);
    // Names are cut at 16 bytes, and shorter ones stay zero-filled.
    std::memcpy(&r[0], f.name.data(), std::min<size_t>(f.name.size(), 16));
    put16(&r[18], f.type);
    put16(&r[20], f.length);
    put16(&r[22], f.offset);
    put16(&r[24], f.count);
    // An elem_len of 0 stands for a field whose element is as long as the field.
    put16(&r[26], f.elem_len != 0 ? f.elem_len : f.length);
    push_record(v, r, s.field_len);
  }
  std::vector<std::vector<int16_t>> keys = s.keys;
  if (keys.empty()) keys.push_back({});
  for (const auto& k : keys) {
    std::vector<uint8_t> r(16, 0);
    // A key record holds up to eight field numbers; unused places stay 0.
    for (size_t i = 0; i < k.size() && i < 8; ++i) put16(&r[2 * i], k[i]);
    push_record(v, r, s.key_len);
  }
  return v;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so the file is closed even after a failed write, and its result counts
  // because buffered bytes may only reach the disk then.
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool write_dictionary(const std::string& table_path, const DictSpec& dspec) {
  return write_file(table_path + ".d", dictionary_bytes(dspec));
}

DictSpec mailtoco_dict() {
  DictSpec s;
  // The last field ends at 203 + 138 = 341, and the 2 bytes of rec_base make 343; a changed field
  // length must keep this sum.
  s.rec_len = 343;
  s.rec_base = 2;
  s.org = 5;
  s.flags = 1;
  s.fields = {
      {"ITEM_ID", 1, 8, 0},       {"TO_USERID", 1, 10, 8},   {"TO_WORKGROUP", 1, 10, 18},
      {"TO_DOMAIN", 1, 10, 28},   {"ITEM_DATE", 4, 4, 38},   {"ITEM_TIME", 4, 4, 42},
      {"ITEM_TYPE", 2, 2, 46},    {"ITEM_FLAGS", 1, 8, 48},  {"SUBJECT", 1, 114, 56},
      {"ITEM_STATUS", 1, 7, 170}, {"PRIVATE", 1, 1, 177},    {"PRIORITY", 6, 1, 178},
      {"FROM_NAME", 1, 14, 179},  {"ITEM_SIZE", 8, 4, 193},  {"RESERVED", 1, 6, 197},
      {"FILLER", 1, 138, 203},
  };
  // The second key runs from domain through workgroup to user, then date and time, so its order
  // differs from that of the fields.
  s.keys = {{1}, {4, 3, 2, 5, 6}, {5, 6, 1}};
  return s;
}

DictSpec mailencl_dict() {
  DictSpec s;
  s.rec_len = 129;
  s.rec_base = 1;
  s.org = 5;
  s.flags = 0;
  s.fields = {
      {"ENCL_ITEM_ID", 7, 9, 0}, {"ENCL_FILE", 7, 13, 9}, {"ENCL_DATE", 4, 4, 22},
      {"ENCL_SIZE", 8, 4, 26},   {"ENCL_TYPE", 2, 2, 30}, {"ENCL_DESC", 1, 62, 32},
      {"FILLER", 1, 34, 94},
  };
  s.keys = {{1, 2}};
  return s;
}

DictSpec mailnote_dict() {
  DictSpec s;
  s.rec_len = 512;
  s.rec_base = 1;
  s.org = 5;
  s.flags = 1;
  s.fields = {
      {"NOTE_ID", 1, 10, 0},      {"BLOCK_NO", 2, 2, 10}, {"CIPHER_STATE", 2, 2, 12},
      {"PREV_BLOCK", 2, 2, 14},   {"TEXT", 1, 495, 16},
  };
  s.keys = {{1, 2}};
  return s;
}

}  // namespace testing_support
