// Shared pieces of the benchmark programs: output through the host layer,
// key=value formatting, and reading a table's rows through the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace bench {

// Writes text to standard output through the host layer.
void out(const char* text);

void kv(std::string* line, const std::string& key, int64_t v);
void kv(std::string* line, const std::string& key, uint64_t v);
void kv(std::string* line, const std::string& key, int v);
void kv(std::string* line, const std::string& key, double v);

// A table of the area opened read-only, with an application buffer that is
// the stored record without its engine bytes (no buffer list).
struct rows {
  db_table* t = nullptr;
  uint8_t* buf = nullptr;
  int32_t size = 0;
};
// Opens area/NAME read-only: true, or false with a message printed.
bool open_rows(const char* area, const char* name, const char* mode, rows* r);
void close_rows(rows* r);
// Calls fn with each record number and buffer in the order of index 0;
// false when the walk ended on an error rather than the end of the index.
bool for_each_row(rows* r, const std::function<void(int32_t, const uint8_t*)>& fn);

struct table_counts {
  int64_t mailtoco = 0;
  int64_t mailnote = 0;
  int64_t mailencl = 0;
};
// Counts the entries of index 0 of the three tables of the area.
bool count_rows(const char* area, table_counts* c);

// The arguments of a purge run in the benchmark's process: "varnolt DATE
// AREA", with "--hold-ms $VARNOLT_HOLD_MS" before them when that is set.
class purge_args {
 public:
  purge_args(const char* date, const char* area);
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;  // into words_, then a null
};

// The SQLite side (sqlite_side.cc).
int cmd_sqlite(const char* area, const char* date, const char* db_file);

}  // namespace bench
