// The engine's error state: one for the whole engine (engine_state::error).
// Every failing step records into it; the caller fetches the code once with
// derror().  Only the last recorded error survives.
#include <cstring>

#include "engine/engine.h"
#include "engine/state.h"

int16_t derror() {
  db_error& e = engine().error;
  if (!e.pending) return 0;
  e.pending = false;
  return e.code;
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
}

const db_error& db_error_state() { return engine().error; }
