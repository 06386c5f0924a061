// The engine's error state: one for the whole engine (engine_state::error).
// Every failing step records into it; the caller fetches the code once with
// derror().  Only the last recorded error survives.
#include <cstring>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/state.h"

int16_t derror() {
  db_error& e = engine().error;
  if (!e.pending) return 0;
  e.pending = false;
  return e.code;
}

bool forget_expected_error(int16_t expected) {
  db_error& e = engine().error;
  if (!e.pending) return true;
  if (e.code != expected) return false;
  e.pending = false;
  return true;
}

void forget_handled_error() { engine().error.pending = false; }

void forget_earlier_error() { engine().error.pending = false; }

namespace {
bool search_answer(int16_t code) {
  return code == kErrNotFound || code == kErrIndexEmpty || code == kErrNotActive ||
         code == kErrRecordNumber || code == kErrNoPosition;
}
}  // namespace

void db_watch_failures() { engine().first_failure = db_error{}; }

bool db_first_failure(db_error* e) {
  const db_error& first = engine().first_failure;
  if (!first.pending) return false;
  *e = first;
  return true;
}

void set_db_error(int16_t operation, int16_t code, const char* name, int32_t detail) {
  db_error& e = engine().error;
  e.code = code;
  e.operation = operation;
  e.detail = detail;
  std::memset(e.name, 0, sizeof e.name);
  if (name != nullptr) {
    for (int i = 0; i < 40 && name[i] != '\0'; ++i) e.name[i] = name[i];
  }
  e.pending = true;
  db_error& first = engine().first_failure;
  if (!first.pending && code != 0 && !search_answer(code)) {
    // Kept with the last component of its path, which names the file even
    // where the path is longer than the state's 40 characters.
    first = e;
    std::memset(first.name, 0, sizeof first.name);
    if (name != nullptr) {
      const char* last = name;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':') last = c + 1;
      }
      for (int i = 0; i < 40 && last[i] != '\0'; ++i) first.name[i] = last[i];
    }
  }
}

const db_error& db_error_state() { return engine().error; }

db_error save_error() { return db_error_state(); }

void restore_error(const db_error& e) {
  if (e.pending) {
    set_db_error(e.operation, e.code, e.name, e.detail);
  } else {
    // Nothing was pending at the save: what was recorded since is the
    // bracketed step's, which the caller does not pass on.
    forget_handled_error();
  }
}
