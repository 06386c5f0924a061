/*
 * Helpers for the benchmark programs: they build a purge command line, format key=value pairs and
 * walk tables through the engine. count_rows opens each table with open_rows, runs for_each_row
 * over it and releases it with close_rows. Each step of a walk overwrites the one record buffer,
 * so a callback that needs a record later must copy it.
 */
#include "bench/bench_common.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace bench {

void out(const char* text) { host::current_host().write_stdout(text, std::strlen(text)); }

purge_args::purge_args(const char* date, const char* area) {
  words_.push_back("varnolt");
  const char* hold = std::getenv("VARNOLT_HOLD_MS");
  if (hold != nullptr && hold[0] != '\0') {
    words_.push_back("--hold-ms");
    words_.push_back(hold);
  }
  words_.push_back(date);
  words_.push_back(area);
  // Taken only once words_ is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (std::string& w : words_) pointers_.push_back(w.data());
  pointers_.push_back(nullptr);
}

void kv(std::string* line, const std::string& key, int64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%" PRId64, v);
  *line += " " + key + "=" + b;
}
void kv(std::string* line, const std::string& key, uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%" PRIu64, v);
  *line += " " + key + "=" + b;
}
// Without this overload an int argument would be ambiguous between the int64_t, uint64_t and
// double ones.
void kv(std::string* line, const std::string& key, int v) { kv(line, key, static_cast<int64_t>(v)); }
void kv(std::string* line, const std::string& key, double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.6f", v);
  *line += " " + key + "=" + b;
}

bool open_rows(const char* area, const char* name, const char* mode, rows* r) {
  std::string path = std::string(area) + "/" + name;
  r->t = dopen(path.c_str(), mode);
  if (r->t == nullptr) {
    std::string m = "varnolt-bench: cannot open " + path + " (engine error " +
                    std::to_string(derror()) + ")\n";
    out(m.c_str());
    return false;
  }
  r->size = r->t->rec_len - r->t->rec_base;
  r->buf = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(r->size)));
  if (r->buf == nullptr) {
    out("varnolt-bench: out of memory\n");
    close_rows(r);
    return false;
  }
  return true;
}

// Copes with the half-opened rows that open_rows passes when its allocation fails, and clears both
// pointers so that a second call does nothing.
void close_rows(rows* r) {
  if (r->t != nullptr) dclose(r->t);
  std::free(r->buf);
  r->t = nullptr;
  r->buf = nullptr;
}

bool for_each_row(rows* r, const std::function<void(int32_t, const uint8_t*)>& fn) {
  if (dseti(0, r->t) < 0) return false;
  // The buffer is the search key as well as the destination, so a record left from an earlier walk
  // would change where this one starts.
  std::memset(r->buf, 0, static_cast<size_t>(r->size));
  int32_t n = dfindi(r->buf, r->t);
  while (n > 0) {
    fn(n, r->buf);
    n = dfindni(r->buf, r->t);
  }
  int16_t e = derror();
  // The walk ends with "not found" (1009), or at once on an empty index.
  return e == kErrNotFound || e == 0;
}

bool count_rows(const char* area, table_counts* c) {
  struct one {
    const char* name;
    int64_t* count;
  } tables[] = {{"MAILTOCO", &c->mailtoco}, {"MAILNOTE", &c->mailnote}, {"MAILENCL", &c->mailencl}};
  // The first failure ends the count; totals already stored for earlier tables stay in c.
  for (const one& t : tables) {
    rows r;
    if (!open_rows(area, t.name, "r", &r)) return false;
    int64_t n = 0;
    bool ok = for_each_row(&r, [&](int32_t, const uint8_t*) { ++n; });
    close_rows(&r);
    if (!ok) return false;
    *t.count = n;
  }
  return true;
}

}  // namespace bench
