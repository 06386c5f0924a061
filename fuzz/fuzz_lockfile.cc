// Fuzz target: the shared lock file.  The input carries TALVERN.LOK in its
// first section (see fuzz_common.h); the tail is a script of lock-file
// operations on two table handles of the scratch directory: claims (shared
// and exclusive), record locks and unlocks, update locks, counter steps,
// releases.  Afterwards every handle is released and the cache of
// attached lock files must be empty again.
#include <cstring>
#include <string>

#include "access/access.h"
#include "fuzz/fuzz_common.h"

namespace {

constexpr int kMostOps = 64;

const char* const kNames[] = {"MAILTOCO", "mailnote", "MAILENCL", "X", "ADDRBOOK", ""};

void check_nodes() {
  for (lock_file_node* n = lock_file_cache(); n != nullptr; n = n->next) {
    if (n->lock_count < 0 || n->lock_count > 3 * n->entries) fuzzing::fail("lock list overfilled");
    if (n->next != nullptr && n->next->prev != n) fuzzing::fail("cache list broken");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static std::string dir;
  if (!ready) {
    fuzzing::install_quiet_host();
    dir = fuzzing::scratch_dos_dir();
    ready = true;
  }
  fuzzing::Sections s = fuzzing::split_input(data, size, 1);
  if (!fuzzing::put_file(fuzzing::scratch_file("TALVERN.LOK"), s.parts[0])) return 0;
  fuzzing::Script script(s.tail);

  // Two handles; the second one's name may come from the script.
  char own_name[14] = {};
  table_handle h[2];
  for (table_handle& x : h) {
    std::memset(&x, 0, sizeof x);
    x.dir = dir.c_str();
    x.mode = "u";
    x.recno = -1;
  }
  h[0].name = kNames[script.byte() % 6];
  if (script.byte() & 1) {
    script.bytes(reinterpret_cast<uint8_t*>(own_name), 13);
    h[1].name = own_name;
  } else {
    h[1].name = kNames[script.byte() % 6];
  }
  bool claimed[2] = {false, false};

  for (int op = 0; op < kMostOps && !script.done(); ++op) {
    uint8_t code = script.byte();
    table_handle* x = &h[code & 1];
    bool& c = claimed[code & 1];
    int32_t r = static_cast<int32_t>(script.u32());
    switch ((code >> 1) % 10) {
      case 0:
        if (!c) {
          int16_t refused = claim_table_slot(x, static_cast<int16_t>(code >> 7));
          c = refused == 0;
          if (!c) x->lock_slot = nullptr;
        }
        break;
      case 1: lock_record(x, r); break;
      case 2: lock_record_retry(x, r, static_cast<int16_t>(script.byte() % 3)); break;
      case 3: unlock_record(x, r); break;
      case 4: unlock_all_records(x); break;
      case 5:
        // The dispatcher repeats this until it is granted; nothing else
        // holds the scratch file's regions, so one try is granted.
        lock_table_update(x);
        break;
      case 6: unlock_table_update(x); break;
      case 7: next_table_counter(x); break;
      case 8:
        if (c) {
          release_table_slot(x);
          c = false;
        }
        break;
      default:
        find_table_slot(x);
        break;
    }
    if (x->lock_slot != nullptr && x->lock_slot != current_lock_file()) select_lock_file(x->lock_slot);
    check_nodes();
  }
  for (int i = 0; i < 2; ++i) {
    if (claimed[i]) release_table_slot(&h[i]);
  }
  // Nodes attached without a claim in force (a refused claim leaves one)
  // are detached as the program's end would.
  while (lock_file_node* n = lock_file_cache()) {
    if (n->claims != 0) fuzzing::fail("a claim outlived its release");
    detach_lock_file(n);
    if (lock_file_cache() == n) fuzzing::fail("detach kept the node");
  }
  select_lock_file(nullptr);
  return 0;
}
