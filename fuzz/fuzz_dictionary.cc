// Fuzz target: a data dictionary file.  The input is the whole file T.d;
// it is loaded with dt_open and every look-up is exercised: the header,
// every field by number (and the numbers just outside the range), every
// key, and every field by name, with and without subscripts.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "fuzz/fuzz_common.h"

namespace {

// Look-ups by number are bounded: a damaged count may claim 32767 fields.
constexpr int kMostLookups = 600;

void check_field(const dict_field* f) {
  if (f == nullptr) return;
  // The name is terminated within its 16 bytes.
  if (std::memchr(f->name, 0, sizeof f->name) == nullptr) fuzzing::fail("field name not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzzing::install_quiet_host();
    ready = true;
  }
  const std::string table = fuzzing::scratch_file("T");
  if (!fuzzing::put_file(table + ".d", data, size)) return 0;

  data_dict* d = dt_open(table.c_str(), "r");
  if (d == nullptr) {
    fuzzing::forget_input_error();
    // A dictionary in another mode is refused whatever it holds.
    if (dt_open(table.c_str(), "w") != nullptr) fuzzing::fail("dt_open accepted mode w");
    fuzzing::forget_input_error();
    return 0;
  }
  if (dtfindh(d) == nullptr) fuzzing::fail("no header");
  const int nf = d->nfields;
  const int nk = d->nkeys;

  for (int n = -1; n <= nf + 1 && n <= kMostLookups; ++n) {
    std::optional<dict_field> f = dtfindn(d, n);
    if ((f.has_value()) != (n >= 1 && n <= nf)) fuzzing::fail("dtfindn range");
    check_field(f ? &*f : nullptr);
  }
  for (int k = -1; k <= nk + 1 && k <= kMostLookups; ++k) {
    std::optional<dict_key> key = dtfindk(d, k);
    if ((key.has_value()) != (k >= 0 && k <= nk)) fuzzing::fail("dtfindk range");
  }

  static const char* const kSubscripts[] = {"",     "[1]", "[2]",  "[0]", "[-1]", "[",
                                            "[2",   "[]",  "[ 3]", "[+1]", "[99999999999999]",
                                            "[1]x", "]"};
  for (int n = 1; n <= nf && n <= 64; ++n) {
    std::optional<dict_field> f = dtfindn(d, n);
    if (!f.has_value()) fuzzing::fail("dtfindn lost a field");
    char name[sizeof f->name];
    std::memcpy(name, f->name, sizeof name);
    const int16_t count = f->count;
    const int16_t elem_len = f->elem_len;
    const int16_t length = f->length;
    const int16_t offset = f->offset;
    const int16_t type = f->type;
    dalign(static_cast<int16_t>(n), type, elem_len);
    // dtfind takes the first field of a name; a repeated name is checked
    // where it first occurs.
    bool first_of_name = true;
    for (int m = 1; m < n && first_of_name; ++m) {
      std::optional<dict_field> e = dtfindn(d, m);
      if (e.has_value() && std::strcmp(e->name, name) == 0) first_of_name = false;
    }
    if (!first_of_name) continue;
    for (const char* sub : kSubscripts) {
      std::string q = std::string(name) + sub;
      std::optional<dict_field> g = dtfind(d, q.c_str());
      check_field(g ? &*g : nullptr);
      if (g.has_value() && sub[0] == '[') {
        // An element lies within the field it belongs to.
        if (g->count != 1 || g->offset < offset ||
            static_cast<int32_t>(g->offset) + g->length > static_cast<int32_t>(offset) + length) {
          std::fprintf(stderr, "%s: field offset %d length %d count %d element %d; got offset %d length %d\n",
                       q.c_str(), offset, length, count, elem_len, g->offset, g->length);
          fuzzing::fail("element outside its field");
        }
        if (count < 1 || g->length != elem_len) fuzzing::fail("element of a plain field");
      }
    }
  }
  // A name no field can have, and names taken from the raw input.
  dtfind(d, "");
  dtfind(d, "[1]");
  if (size > 0) {
    std::string raw(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
    dtfind(d, raw.c_str());
  }
  dtclose(d);
  fuzzing::forget_input_error();
  return 0;
}
