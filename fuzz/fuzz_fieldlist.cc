// Fuzz target: a field-list file.  The input is MAILTOCO.TAL of a sample
// MAILTOCO table (two records) in the scratch directory; the table is
// opened through the dispatcher as the purge opens it, with the 336-byte
// application buffer the purge gives it, records are read through the
// field list into that buffer, and the table is closed.  The name list is
// also split directly.
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/access.h"
#include "engine/engine.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/dict_writer.h"

namespace {

constexpr uint16_t kBuffer = 336;  // the purge's MAILTOCO buffer

bool make_table() {
  const std::string path = fuzzing::scratch_file("MAILTOCO");
  if (!fuzzing::put_file(path + ".d", testing_support::dictionary_bytes(testing_support::mailtoco_dict()))) {
    return false;
  }
  db_table* t = dopen(path.c_str(), "w");
  if (t == nullptr) return false;
  // Two records without a buffer list: the stored bytes after rec_base.
  std::vector<uint8_t> rec(static_cast<size_t>(t->rec_len - t->rec_base), 'A');
  bool ok = dinsert(rec.data(), t) > 0;
  std::memset(rec.data(), 'B', rec.size());
  ok = ok && dinsert(rec.data(), t) > 0;
  dclose(t);
  fuzzing::forget_input_error();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static std::string dir;
  if (!ready) {
    fuzzing::install_quiet_host();
    if (!make_table()) fuzzing::fail("cannot build the sample table");
    dir = fuzzing::scratch_dos_dir();
    ready = true;
  }
  if (!fuzzing::put_file(fuzzing::scratch_file("MAILTOCO.TAL"), data, size)) return 0;

  // The split on its own, over exactly the bytes given.
  {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    std::memcpy(copy, data, size);
    const char* names[100];
    int n = split_name_list(names, 99, copy, static_cast<int>(size));
    if (n < 0 || n > 99) fuzzing::fail("name count out of range");
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(names[i]);
      if (p < copy || p >= copy + size) fuzzing::fail("name outside the buffer");
      if (std::memchr(p, 0, static_cast<size_t>(copy + size - p)) == nullptr) {
        fuzzing::fail("name not terminated within the buffer");
      }
    }
    for (int i = n; i <= 99; ++i) {
      if (names[i] != nullptr) fuzzing::fail("names after the count");
    }
    std::free(copy);
  }

  // Opened as the purge opens it: through the catalogue, with the buffer
  // size the purge gives.
  set_catalogue_dir(dir.c_str());
  table_handle* h = nullptr;
  uint8_t* record = nullptr;
  if (open_table(&h, &record, kBuffer, "MAILTOCO") == 0) {
    table_find_last(h);
    table_find_previous(h);
    table_find_previous(h);
    std::memset(record, 0, kBuffer);
    table_seek(h);
    table_find_next(h);
    table_find_key(h);
    table_read(h);
    close_table(&h, &record);
  }
  fuzzing::forget_input_error();
  return 0;
}
