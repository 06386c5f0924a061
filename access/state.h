// The access layer's process-wide state: every section in one struct, with
// one reset, as the engine keeps its own (engine/state.h).  There is one per
// process; the access layer serves one thread.  Each source file works on
// its own section through access_layer().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/access.h"

// lockfile: the attached lock files and the process's own counter.
struct lock_file_state {
  lock_file_node* head = nullptr;     // attached lock files, in attach order
  lock_file_node* current = nullptr;  // the node the operations work on
  // The attached nodes themselves, owned here (head's list links them).
  std::vector<std::unique_ptr<lock_file_node>> nodes;
  bool read_only_fallback = false;    // set_lock_file_read_only_fallback
  bool look_only = false;             // set_lock_file_look_only
  // The counter handed out for a table without an entry, or whose counter
  // in the lock file cannot be stepped; 0 until table_dispatch seeds it from
  // the clock.
  uint16_t fallback_counter = 0;
};

// dossvc: the position of each handle opened by sys_open_shared or
// sys_open_read_only.  A DOS program has only a handful of handles open;
// the lock file needs one per directory.
struct dos_handle_state {
  static constexpr int kMaxHandles = 64;
  struct position {
    bool used = false;
    int fd = -1;
    int64_t pos = 0;
  };
  position handles[kMaxHandles] = {};
};

// lockwait: the run's limit and what its waits have spent.
struct lock_wait_state {
  int32_t limit_s = -1;             // set_lock_wait_limit; -1 none
  uint32_t give_ups = 0;            // lock_wait_give_ups
  int64_t spent_ms = 0;             // all waits of the run together
  int64_t after_give_up_ms = 0;     // all waits since the first give-up
  const char* program = "varnolt";  // set_lock_wait_program
  // The wait given up last, for the words of the failure it causes
  // (last_lock_give_up); given_up_ms -1: none.
  char given_up_what[32] = {};
  char given_up_table[16] = {};
  int64_t given_up_ms = -1;
};

// catalogue: what open_table gives a new handle.
struct catalogue_state {
  const char* dir = "";    // set_catalogue_dir
  const char* mode = "u";  // set_catalogue_mode
};

// textstream: the cipher key in force and its terminating NUL (key index 45).
constexpr std::array<char, kCipherKeyLength + 1> development_key() {
  std::array<char, kCipherKeyLength + 1> key{};
  for (int i = 0; i < kCipherKeyLength; ++i) key[i] = kDevelopmentCipherKey[i];
  return key;
}
struct text_state {
  std::array<char, kCipherKeyLength + 1> key = development_key();
};

struct access_state {
  lock_file_state locks;        // lockfile
  dos_handle_state dos;         // dossvc
  lock_wait_state wait;         // lockwait
  catalogue_state catalogue;    // catalogue
  text_state text;              // textstream
};

namespace access_detail {
extern access_state the_state;
}  // namespace access_detail

// The one way to the state.
inline access_state& access_layer() { return access_detail::the_state; }

// Detaches every lock file still attached, whatever claims it holds (the
// attach count of each is lowered as a detach lowers it; open counts its
// claims raised stay).  Handles still registered after that (none, unless
// a caller lost one) are forgotten, not closed: their numbers may have
// been closed behind this layer's back and given to other files since.
// Every section gets its starting values again:
// no wait limit nor give-up, the development cipher key, the catalogue's
// defaults, the fallback counter unseeded.  Tables opened through the
// catalogue are the caller's to close first.  For tests, between cases and
// between runs of a program within one process.
void access_reset();
