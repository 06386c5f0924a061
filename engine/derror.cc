// The engine's error state: one for the whole engine.  Every failing step
// records into it; the caller fetches the code once with derror().  Only the
// last recorded error survives.
#include <cstring>

#include "engine/engine.h"

namespace {
db_error g_error = {};
}  // namespace

int16_t derror() {
  if (!g_error.pending) return 0;
  g_error.pending = false;
  return g_error.code;
}

void set_db_error(int16_t operation, int16_t code, const char* name, int32_t detail) {
  g_error.code = code;
  g_error.operation = operation;
  g_error.detail = detail;
  std::memset(g_error.name, 0, sizeof g_error.name);
  if (name != nullptr) {
    for (int i = 0; i < 40 && name[i] != '\0'; ++i) g_error.name[i] = name[i];
  }
  g_error.pending = true;
}

const db_error& db_error_state() { return g_error; }
