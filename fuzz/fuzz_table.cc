// Fuzz target: a whole table.  The input carries three files in sections
// (see fuzz_common.h): the dictionary T.d, the data file T and the index
// file T.i; the tail is a script of operations.  The table is opened for
// update, checked with the verifier, every index is walked both ways,
// records are looked up by key and by number, a few records are inserted,
// updated and deleted, and the table is checked again and closed.
//
// Besides memory errors the target fails on:
//  * a walk that takes more steps than the index file can hold entries
//    (every block past the two header blocks full): each step must move
//    strictly in index order, so a longer walk has gone round;
//  * a verifier whose result disagrees with its own fault count;
//  * on a table the verifier found clean: a walk that does not visit every
//    entry exactly, or engine changes that leave the table faulty;
//  * a rebuilt free-record chain that is not sound, or a rebuilt index file
//    that is not one sound entry per active record in every index.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "fuzz/fuzz_common.h"
#include "host/host.h"

namespace {

// The most entries the index file can hold with the selected index's
// block capacity; set before each index is walked.
int64_t g_most_steps = 0;
void set_most_steps(const db_table* t, size_t index_bytes) {
  int64_t blocks = static_cast<int64_t>(index_bytes / kBlockSize);
  g_most_steps = (blocks > 2 ? blocks - 2 : 0) * (t->max_entries > 0 ? t->max_entries : 0);
}
constexpr int kMostIndexes = 8;
constexpr int kMostOps = 12;

struct Buffer {
  uint8_t* p = nullptr;
  size_t n = 0;
  explicit Buffer(size_t size) : p(static_cast<uint8_t*>(std::calloc(size > 0 ? size : 1, 1))), n(size) {}
  ~Buffer() { std::free(p); }
  void clear() { std::memset(p, 0, n); }
};

int verify(db_table* t, verify_report* rep) {
  std::memset(rep, 0, sizeof *rep);
  int n = dverify(t, rep);
  fuzzing::forget_input_error();
  if (n >= 0 && n != rep->fault_count) fuzzing::fail("dverify result differs from its fault count");
  if (n > 0) {
    int32_t shown = rep->fault_count < 64 ? rep->fault_count : 64;
    for (int32_t i = 0; i < shown; ++i) {
      if (std::memchr(rep->faults[i].what, 0, sizeof rep->faults[i].what) == nullptr) {
        fuzzing::fail("fault text not terminated");
      }
      if (rep->faults[i].what[0] == '\0') fuzzing::fail("fault without a description");
    }
  }
  return n;
}

// Walks index k from its last entry backwards: the number of records
// visited.
int64_t walk_backward(db_table* t, Buffer& buf) {
  int64_t steps = 0;
  buf.clear();
  int32_t r = dfindli(buf.p, t);
  while (r > 0) {
    if (++steps > g_most_steps) fuzzing::fail("backward walk does not end");
    r = dfindpi(buf.p, t);
  }
  fuzzing::forget_input_error();
  return steps;
}

// Walks forwards from the first entry at or after the buffer's key.
int64_t walk_forward(db_table* t, Buffer& buf) {
  int64_t steps = 0;
  int32_t r = dfindi(buf.p, t);
  while (r > 0) {
    if (++steps > g_most_steps) fuzzing::fail("forward walk does not end");
    r = dfindni(buf.p, t);
  }
  fuzzing::forget_input_error();
  return steps;
}

// Walks backwards as the purge does: each time to the entry just before
// the record stood on (its key as read, and its number).
int64_t walk_before(db_table* t, Buffer& buf) {
  int64_t steps = 0;
  buf.clear();
  int32_t r = dfindli(buf.p, t);
  while (r > 0) {
    if (++steps > g_most_steps) fuzzing::fail("backward walk by search does not end");
    r = dfindbi(buf.p, r, t);
  }
  fuzzing::forget_input_error();
  return steps;
}

// The record number of the first entry of index k, found by walking
// backwards from the end; -1 when the index is empty.
int32_t first_record(db_table* t, Buffer& buf) {
  int32_t first = -1;
  int64_t steps = 0;
  int32_t r = dfindli(buf.p, t);
  while (r > 0) {
    first = r;
    if (++steps > g_most_steps) fuzzing::fail("backward walk does not end");
    r = dfindpi(buf.p, t);
  }
  fuzzing::forget_input_error();
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzzing::install_quiet_host();
    ready = true;
  }
  fuzzing::Sections s = fuzzing::split_input(data, size, 3);
  const std::string table = fuzzing::scratch_file("T");
  if (!fuzzing::put_file(table + ".d", s.parts[0]) || !fuzzing::put_file(table, s.parts[1]) ||
      !fuzzing::put_file(table + ".i", s.parts[2])) {
    return 0;
  }
  fuzzing::Script script(s.tail);

  db_table* t = dopen(table.c_str(), "u");
  if (t == nullptr) {
    fuzzing::forget_input_error();
    return 0;
  }
  verify_report* rep = static_cast<verify_report*>(std::calloc(1, sizeof(verify_report)));
  if (rep == nullptr) fuzzing::fail("no memory");
  const int before = verify(t, rep);
  const bool clean = before == 0;

  // The application buffer without a buffer list is the stored record
  // after its engine bytes: exactly that many bytes, so that any copy past
  // it is caught.
  Buffer buf(static_cast<size_t>(t->rec_len - t->rec_base));
  const bool indexed = t->org == kOrgIndexed || t->nkeys > 0;
  const int first_index = t->org == kOrgIndexed ? 0 : 1;

  if (indexed) {
    for (int k = first_index; k <= t->nkeys && k < kMostIndexes; ++k) {
      if (dseti(static_cast<int16_t>(k), t) < 0) {
        fuzzing::forget_input_error();
        continue;
      }
      set_most_steps(t, s.parts[2].size());
      int64_t back = walk_backward(t, buf);
      int64_t by_search = walk_before(t, buf);
      int32_t first = first_record(t, buf);
      int64_t fwd = 0;
      if (first > 0 && dsetpos(first, static_cast<int16_t>(k), t) == first) {
        // dsetpos leaves the index on the record's own entry; count it and
        // every entry after it.
        fwd = 1;
        int32_t r = dfindni(buf.p, t);
        while (r > 0) {
          if (++fwd > g_most_steps) fuzzing::fail("forward walk does not end");
          r = dfindni(buf.p, t);
        }
      }
      fuzzing::forget_input_error();
      if (clean && (back != rep->entries[k] || fwd != rep->entries[k] ||
                    by_search != rep->entries[k])) {
        fuzzing::fail("a walk over a clean index missed or repeated entries");
      }
      // From a key of the script, both ways.
      script.bytes(buf.p, buf.n < 16 ? buf.n : 16);
      walk_forward(t, buf);
      script.bytes(buf.p, buf.n < 16 ? buf.n : 16);
      dfindbi(buf.p, static_cast<int32_t>(script.u16()), t);
      fuzzing::forget_input_error();
    }
  }

  // Look-ups by primary key and by record number.
  script.bytes(buf.p, buf.n < 24 ? buf.n : 24);
  dfindk(buf.p, t);
  fuzzing::forget_input_error();
  int32_t count = dnrec(t);
  fuzzing::forget_input_error();
  for (int i = 0; i < 4; ++i) {
    int32_t n = static_cast<int32_t>(script.u16()) - 2;
    dread(buf.p, n, t);
    dsetpos(n, static_cast<int16_t>(script.byte() % 4), t);
    fuzzing::forget_input_error();
  }

  // Changes: inserts, updates and deletes through the engine.
  for (int op = 0; op < kMostOps && !script.done(); ++op) {
    uint8_t what = script.byte();
    // Stretches of changes as under an update-lock hold: what the engine
    // reads is then answered from the hold's cache.
    if ((what & 0x40) != 0) dhold(t, !t->held);
    switch (what % 4) {
      case 0: {
        buf.clear();
        script.bytes(buf.p, buf.n < 48 ? buf.n : 48);
        dinsert(buf.p, t);
        break;
      }
      case 1: {
        int32_t n = count > 0 ? static_cast<int32_t>(script.u16() % (count + 1)) : 1;
        int16_t k = static_cast<int16_t>(indexed ? first_index + script.byte() % (t->nkeys + 1) : 0);
        if (dsetpos(n, k, t) > 0) ddelete(t);
        break;
      }
      case 2: {
        int32_t n = count > 0 ? static_cast<int32_t>(script.u16() % (count + 1)) : 1;
        if (dread(buf.p, n, t) > 0) {
          size_t at = buf.n > 0 ? script.byte() % buf.n : 0;
          for (size_t i = at; i < buf.n && i < at + 8; ++i) buf.p[i] = script.byte();
          dupdate(buf.p, t);
        }
        break;
      }
      default:
        if (dfindni(buf.p, t) < 0) dfindpi(buf.p, t);
        break;
    }
    fuzzing::forget_input_error();
  }

  if (clean) {
    int after = verify(t, rep);
    if (after != 0) fuzzing::fail("engine changes left a clean table faulty");
  } else {
    verify(t, rep);
  }
  // The repair's rebuilds: whatever the files held, a free-record chain
  // rebuilt is sound, and an index file rebuilt from the records (when it
  // can be) holds exactly one right entry per active record in every index,
  // in sound trees, and no free or lost block.
  int32_t bad = 0;
  if (drebuild_chain(t, &bad) >= 0 && dchain_sound(t) != 1) fuzzing::fail("a rebuilt chain is not sound");
  fuzzing::forget_input_error();
  rebuild_result res;
  const std::string fresh = table + ".$i";
  bool rebuilt = indexed && drebuild_index(t, fresh.c_str(), &res) == 1;
  fuzzing::forget_input_error();
  dclose(t);
  fuzzing::forget_input_error();
  if (rebuilt && host::current_host().rename(fresh, table + ".i") == 0) {
    t = dopen(table.c_str(), "r");
    if (t == nullptr) fuzzing::fail("a table with a rebuilt index does not open");
    if (verify(t, rep) < 0) fuzzing::fail("a rebuilt index cannot be checked");
    if (rep->lost_blocks != 0 || rep->free_blocks != 0) fuzzing::fail("a rebuilt index has free or lost blocks");
    int32_t shown = rep->fault_count < 64 ? rep->fault_count : 64;
    for (int32_t i = 0; i < shown; ++i) {
      if (rep->faults[i].index >= 0 || rep->faults[i].block != 0) fuzzing::fail("a rebuilt index is faulty");
    }
    for (int k = first_index; k <= t->nkeys && k < kMaxIndexes; ++k) {
      if (rep->entries[k] != rep->records) fuzzing::fail("a rebuilt index misses records");
    }
    dclose(t);
    fuzzing::forget_input_error();
  }
  std::free(rep);
  return 0;
}
