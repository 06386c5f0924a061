// The index file and the data file, byte for byte, against a reference
// model (tests/support/ref_index.h) that carries out the B-tree and
// record-numbering algorithms literally.  Seeded random sequences of
// inserts, updates and deletes (many equal keys, ascending and descending
// runs, growth to trees of several levels, shrinking to empty and growing
// again) run on the engine and on the model; after every operation the
// whole index file and the whole data file must be equal, and so must the
// writes the operation made, in their order: each block and header word of
// the index file and each record of the data file.
//
// Other programs read and write the same files: stale bytes beyond a
// block's count, zeroed blocks on allocation, the free-block list order and
// the free-record chain are all part of what must match.
//
// The same runs go once more with the engine told, for stretches of
// operations, that the table's update lock is held (dhold): what it reads
// is then answered from the hold's cache, and every write and every byte
// of both files must still be the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "host/host.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/ref_index.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::DictSpec;
using testing_support::FileWrite;
using host::HostWrapper;
using testing_support::RefCases;
using testing_support::RefTable;
using testing_support::ScopedHost;
using testing_support::TestTable;
using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScaleDown = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kScaleDown = 2;
#else
constexpr int kScaleDown = 1;
#endif
#else
constexpr int kScaleDown = 1;
#endif

// Records every write the engine makes (handle, offset, bytes) and passes
// everything on.
class WriteRecorder : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    const uint8_t* p = static_cast<const uint8_t*>(b);
    log_.push_back({fd, off, Bytes(p, p + n)});
    return HostWrapper::write_at(fd, b, n, off);
  }
  struct Raw {
    int fd;
    int64_t off;
    Bytes bytes;
  };
  void clear() { log_.clear(); }
  // The writes as the model names them: 'i' index file, 'd' data file,
  // '?' any other handle.
  std::vector<FileWrite> named(int index_fd, int data_fd) const {
    std::vector<FileWrite> out;
    for (const Raw& r : log_) {
      char f = r.fd == index_fd ? 'i' : (r.fd == data_fd ? 'd' : '?');
      out.push_back(FileWrite{f, r.off, r.bytes});
    }
    return out;
  }

 private:
  std::vector<Raw> log_;
};

// A whole file in one read (the files are read after every operation).
Bytes slurp(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long n = std::ftell(f);
    if (n > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      out.resize(static_cast<size_t>(n));
      out.resize(std::fread(out.data(), 1, out.size(), f));
    }
  }
  std::fclose(f);
  return out;
}

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// A text field of len bytes: the text, then blanks, or a NUL and then
// garbage (equal under the blank-padded comparison, different bytes).
void put_text(Rng& rng, uint8_t* p, int len, const std::string& s) {
  int n = std::min<int>(len, static_cast<int>(s.size()));
  std::memcpy(p, s.data(), static_cast<size_t>(n));
  int tail = pick(rng, 0, 3);
  for (int i = n; i < len; ++i) p[i] = ' ';
  if (n < len && tail == 0) {
    p[n] = 0;
    for (int i = n + 1; i < len; ++i) p[i] = static_cast<uint8_t>(pick(rng, 0, 255));
  } else if (n < len && tail == 1) {
    for (int i = n; i < len; ++i) p[i] = 0;
  }
}

void put_random_bytes(Rng& rng, uint8_t* p, int len) {
  for (int i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(pick(rng, 0, 255));
}

std::string random_word(Rng& rng, int max_len) {
  int n = pick(rng, 1, max_len);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(pick(rng, 0, 9) == 0 ? pick(rng, 0x80, 0xFF)
                                                                         : pick(rng, 'A', 'z'));
  return s;
}

// Keys for a new record: mostly from a small pool (many equal keys), or
// ascending / descending serial texts (splits at the edges), or random.
struct KeySource {
  std::vector<std::string> pool;
  int serial = 0;
  std::string next(Rng& rng, int max_len) {
    int mode = pick(rng, 0, 19);
    char b[32];
    if (mode < 9) return pool[static_cast<size_t>(pick(rng, 0, static_cast<int>(pool.size()) - 1))];
    if (mode < 14) {
      std::snprintf(b, sizeof b, "K%06d", serial++);
      return b;
    }
    if (mode < 17) {
      std::snprintf(b, sizeof b, "K%06d", 999999 - serial++);
      return b;
    }
    return random_word(rng, max_len);
  }
};

// One table layout for the runs: its dictionary, how a new record's
// application buffer is made and how an update changes one (key 0 stays).
struct Layout {
  const char* name;
  DictSpec dspec;
  std::function<void(Rng&, KeySource&, uint8_t*)> make;
  std::function<void(Rng&, KeySource&, uint8_t*)> change;
};

// Two indexes of 100-byte text keys: L = 104, M = 4 each, sharing the
// free-block list.  K (0..99), K2 (100..199), N (200..203, no key).
Layout text100_layout(int16_t flags) {
  Layout l;
  l.name = "text100";
  l.dspec.rec_len = 205;
  l.dspec.rec_base = 1;
  l.dspec.org = 5;
  l.dspec.flags = flags;
  l.dspec.fields = {{"K", 1, 100, 0}, {"K2", 1, 100, 100}, {"N", 4, 4, 200}};
  l.dspec.keys = {{1}, {2}};
  l.make = [](Rng& rng, KeySource& ks, uint8_t* b) {
    put_text(rng, b, 100, ks.next(rng, 100));
    put_text(rng, b + 100, 100, ks.next(rng, 100));
    put_random_bytes(rng, b + 200, 4);
  };
  l.change = [](Rng& rng, KeySource& ks, uint8_t* b) {
    if (pick(rng, 0, 3) != 0) put_text(rng, b + 100, 100, ks.next(rng, 100));
    put_random_bytes(rng, b + 200, 4);
  };
  return l;
}

// L = 68 / 66 (M = 6), L = 11 (M = 32) and L = 16 (M = 24): integer, text,
// 16-bit integer, signed byte, array and floating-point key parts.
// N (0..3), T (4..63), S (64..65), P (66), A (68..73, three 2-byte
// integers), X (74..81), G (82..85, single), F (86..93, double).
Layout mixed_layout(int16_t flags) {
  Layout l;
  l.name = "mixed";
  l.dspec.rec_len = 95;
  l.dspec.rec_base = 1;
  l.dspec.org = 5;
  l.dspec.flags = flags;
  l.dspec.fields = {{"N", 4, 4, 0},  {"T", 1, 60, 4},       {"S", 2, 2, 64},
                   {"P", 6, 1, 66}, {"A", 2, 6, 68, 3, 2}, {"X", 1, 8, 74},
                   {"G", 3, 4, 82}, {"F", 5, 8, 86}};
  l.dspec.keys = {{1, 2}, {3, 2}, {4, 5}, {7, 8}};
  auto small_int = [](Rng& rng) {
    static const int32_t v[] = {0, 1, -1, 2, 70000, -70000, 2147483647, -2147483647 - 1};
    return v[pick(rng, 0, 7)];
  };
  auto small16 = [](Rng& rng) {
    static const int16_t v[] = {0, 1, -1, 32767, -32768, 300};
    return v[pick(rng, 0, 5)];
  };
  auto signed_byte = [](Rng& rng) {
    static const uint8_t v[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    return v[pick(rng, 0, 4)];
  };
  // No NaN: its order is not defined.  0 and -0 are equal.
  auto put_floats = [](Rng& rng, uint8_t* b) {
    static const double v[] = {0.0, -0.0, 1.5, -2.0, 1e30, -1e-30, 1e300, -1e-310,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    float g = static_cast<float>(v[pick(rng, 0, 9)]);
    double f = v[pick(rng, 0, 9)];
    uint32_t gu;
    uint64_t fu;
    std::memcpy(&gu, &g, 4);
    std::memcpy(&fu, &f, 8);
    put32(b, gu);
    put64(b + 4, fu);
  };
  l.make = [=](Rng& rng, KeySource& ks, uint8_t* b) {
    put32(b, small_int(rng));
    put_text(rng, b + 4, 60, ks.next(rng, 60));
    put16(b + 64, small16(rng));
    b[66] = signed_byte(rng);
    b[67] = static_cast<uint8_t>(pick(rng, 0, 255));
    for (int e = 0; e < 3; ++e) put16(b + 68 + 2 * e, small16(rng));
    put_random_bytes(rng, b + 74, 8);
    put_floats(rng, b + 82);
  };
  l.change = [=](Rng& rng, KeySource&, uint8_t* b) {
    int what = pick(rng, 0, 4);
    if (what == 0) put16(b + 64, small16(rng));
    if (what == 1) b[66] = signed_byte(rng);
    if (what == 2) put16(b + 68 + 2 * pick(rng, 0, 2), small16(rng));
    if (what == 3) put_floats(rng, b + 82);
    put_random_bytes(rng, b + 74, 8);
  };
  return l;
}

// The smallest capacity: a 200-byte text and an integer, L = 208, M = 2
// (h = 1: an underfull block is empty).  W (0..199), N (200..203).
Layout wide_layout(int16_t flags) {
  Layout l;
  l.name = "wide";
  l.dspec.rec_len = 209;
  l.dspec.rec_base = 1;
  l.dspec.org = 5;
  l.dspec.flags = flags;
  l.dspec.fields = {{"W", 1, 200, 0}, {"N", 4, 4, 200}, {"Y", 1, 4, 204}};
  l.dspec.keys = {{1, 2}, {2}};
  l.make = [](Rng& rng, KeySource& ks, uint8_t* b) {
    put_text(rng, b, 200, ks.next(rng, 200));
    put32(b + 200, pick(rng, -2, 2));
    put_random_bytes(rng, b + 204, 4);
  };
  l.change = [](Rng& rng, KeySource&, uint8_t* b) { put_random_bytes(rng, b + 204, 4); };
  return l;
}

// The mail area's recipient table: L = 12 (M = 30), 42 (M = 10) and 20
// (M = 20).  Buffer offsets are the dictionary offsets (rec_base 2).
Layout mailtoco_layout(int16_t flags) {
  Layout l;
  l.name = "mailtoco";
  l.dspec = testing_support::mailtoco_dict();
  l.dspec.flags = flags;
  l.make = [](Rng& rng, KeySource& ks, uint8_t* b) {
    static const char* const users[] = {"ADA", "BOB", "CY", "DEE"};
    static const char* const groups[] = {"SALES", "LAB"};
    put_random_bytes(rng, b, 341);
    put_text(rng, b, 8, ks.next(rng, 8));
    put_text(rng, b + 8, 10, users[pick(rng, 0, 3)]);
    put_text(rng, b + 18, 10, groups[pick(rng, 0, 1)]);
    put_text(rng, b + 28, 10, pick(rng, 0, 5) == 0 ? "REMOTE" : "HQ");
    put32(b + 38, 80000 + pick(rng, 0, 20));
    put32(b + 42, pick(rng, 0, 3) == 0 ? 0 : pick(rng, 1, 86400));
  };
  l.change = [](Rng& rng, KeySource&, uint8_t* b) {
    static const char* const users[] = {"ADA", "BOB", "CY", "DEE", "EVE"};
    int what = pick(rng, 0, 3);
    if (what == 0) put_text(rng, b + 8, 10, users[pick(rng, 0, 4)]);
    if (what == 1) put32(b + 38, 80000 + pick(rng, 0, 20));
    if (what == 2) put32(b + 42, pick(rng, 1, 86400));
    put_random_bytes(rng, b + 56, 114);
  };
  return l;
}

// The mail area's enclosure table: one index on two type 7 texts
// (NUL-terminated, unsigned bytes): L = 26, M = 16.
Layout mailencl_layout(int16_t flags) {
  Layout l;
  l.name = "mailencl";
  l.dspec = testing_support::mailencl_dict();
  l.dspec.flags = flags;
  l.make = [](Rng& rng, KeySource& ks, uint8_t* b) {
    put_random_bytes(rng, b, 128);
    // Bytes after the NUL do not count in a type 7 comparison.
    std::string id = ks.next(rng, 8);
    put_text(rng, b, 9, id);
    b[std::min<size_t>(id.size(), 8)] = 0;
    static const char* const files[] = {"A.TXT", "B.DOC", "\xC4HRE.TXT", "a.txt", ""};
    std::string f = pick(rng, 0, 2) == 0 ? random_word(rng, 12) : files[pick(rng, 0, 4)];
    put_text(rng, b + 9, 13, f);
    if (pick(rng, 0, 1) == 0) b[9 + std::min<size_t>(f.size(), 12)] = 0;
  };
  l.change = [](Rng& rng, KeySource&, uint8_t* b) { put_random_bytes(rng, b + 22, 106); };
  return l;
}

// How a run goes: grow to `grow` records, churn for `churn` operations,
// shrink to empty, grow again to `regrow`.
struct Plan {
  int grow;
  int churn;
  int regrow;
};

// The engine's table and the model side by side; every operation goes to
// both and is compared at once.
class IndexBytes {
 public:
  // With `holds`, the operations run in stretches under dhold, begun and
  // ended at seeded random points.
  IndexBytes(const Layout& layout, uint32_t seed, bool holds = false)
      : layout_(layout), tt_(layout.dspec), ref_(layout.dspec), rng_(seed), holds_(holds),
        hold_rng_(seed ^ 0x9e3779b9u) {
    keys_.pool = {"amber", "AMBER", "amber!", "amberly", "\xE9t\xE9", "b", "", "zz", " lead"};
  }

  // Both sides as after dopen "w": an empty data file and an index file of
  // two zero blocks.  Reading the record to change needs "u", so the table
  // is opened again with it.
  void open_fresh() {
    ASSERT_TRUE(testing_support::write_file(tt_.data_path(), {}));
    ASSERT_NE(tt_.open("w"), nullptr) << derror();
    ASSERT_NE(tt_.open("u"), nullptr) << derror();
    t_ = tt_.table();
    index_path_ = host::resolve_case(tt_.index_path());
    ASSERT_NO_FATAL_FAILURE(compare_files("after opening"));
  }

  // Both sides start again from the given files; `live` are the active
  // records and their application buffers.
  void reopen_with(const Bytes& index, const Bytes& data, const std::map<int32_t, Bytes>& live) {
    tt_.close();
    ASSERT_TRUE(testing_support::write_file(index_path_, index));
    ASSERT_TRUE(testing_support::write_file(tt_.data_path(), data));
    ref_.load(index, data);
    live_ = live;
    ASSERT_NE(tt_.open("u"), nullptr) << derror();
    t_ = tt_.table();
    ASSERT_NO_FATAL_FAILURE(compare_files("after opening"));
  }

  void run(const Plan& plan) {
    ASSERT_NO_FATAL_FAILURE(open_fresh());
    ASSERT_NO_FATAL_FAILURE(phase("grow", 75, 15, [&] { return size() >= plan.grow; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("churn", 45, 45, [] { return false; }, plan.churn));
    ASSERT_NO_FATAL_FAILURE(phase("shrink", 10, 80, [&] { return size() == 0; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("regrow", 70, 20, [&] { return size() >= plan.regrow; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("churn again", 40, 50, [] { return false; }, plan.churn / 2));
    if (holds_) dhold(t_, false);
  }

  // Single operations (for runs from prepared files).  Each returns the
  // engine's result, which must equal the model's.
  Bytes new_buffer() {
    Bytes buf(static_cast<size_t>(ref_.buffer_len()), 0);
    layout_.make(rng_, keys_, buf.data());
    return buf;
  }
  int32_t insert() { return insert(new_buffer()); }
  // (-3 once a comparison has failed, so that the caller's check stops.)
  int32_t insert(const Bytes& buf) {
    int32_t got = -2;
    do_insert(buf, &got);
    return ::testing::Test::HasFatalFailure() ? -3 : got;
  }
  int32_t update(int32_t r, const Bytes& buf) {
    int32_t got = -2;
    do_update(r, buf, false, &got);
    return ::testing::Test::HasFatalFailure() ? -3 : got;
  }
  // The entry of record number r with the key of buf in index i.
  Bytes entry_of(int32_t r, const Bytes& buf, int i) const {
    Bytes e(4, 0);
    put32(e.data(), r);
    for (int16_t f : layout_.dspec.keys[static_cast<size_t>(i)]) {
      const testing_support::FieldSpec& fs = layout_.dspec.fields[static_cast<size_t>(f - 1)];
      e.insert(e.end(), buf.begin() + fs.offset, buf.begin() + fs.offset + fs.length);
    }
    return e;
  }
  // Takes an entry out of index i, or puts one in, on both sides: files
  // that disagree with their records, as a change stopped half-way by
  // another program leaves them.
  void drop_entry(const Bytes& e, int i) {
    begin_op();
    int got = remove_key(t_, e.data(), static_cast<int16_t>(i));
    bool want = ref_.remove_key(e.data(), i);
    ASSERT_EQ(got == 1, want) << where("dropping an entry");
    ASSERT_NO_FATAL_FAILURE(compare_writes("dropping an entry"));
    ASSERT_NO_FATAL_FAILURE(compare_files("dropping an entry"));
  }
  void plant_entry(const Bytes& e, int i) {
    begin_op();
    int got = add_key(t_, e.data(), static_cast<int16_t>(i));
    bool want = ref_.add_key(e.data(), i);
    ASSERT_EQ(got == 1, want) << where("planting an entry");
    ASSERT_NO_FATAL_FAILURE(compare_writes("planting an entry"));
    ASSERT_NO_FATAL_FAILURE(compare_files("planting an entry"));
  }
  int32_t remove(int32_t r) {
    int32_t got = -2;
    do_delete(r, &got);
    return ::testing::Test::HasFatalFailure() ? -3 : got;
  }
  // The trees hold the live records' entries; with `verify`, the engine's
  // verifier finds nothing wrong either.
  void check(bool verify = true) {
    ASSERT_NO_FATAL_FAILURE(check_model());
    if (verify) {
      EXPECT_EQ(testing_support::verify_faults(t_), "") << where("verifying");
    }
  }

  // An operation on files whose indexes disagree with the records, which
  // the engine refuses as a whole: -1 with code 1028 for index `index`
  // under operation `op`, and not a byte written.  (Taken step by step,
  // the written algorithms would change the indexes before the one that
  // fails; the engine changes a record's entries in all indexes or none,
  // so it never leaves entries of an unwritten record or entries that
  // disagree with the stored one.)  The model is not asked.  An insertion
  // that took its place from the free-record chain gives it back, writing
  // records with the bytes they held before (`rewrites`).
  void expect_refused(const std::string& what, const std::function<int32_t()>& op,
                      int16_t operation, int index, bool rewrites = false) {
    begin_op();
    int32_t got = op();
    db_error e = db_error_state();
    int16_t code = derror();
    EXPECT_EQ(got, -1) << where(what);
    EXPECT_EQ(code, kErrKeyChangeFailed) << where(what);
    EXPECT_EQ(e.operation, operation) << where(what);
    EXPECT_EQ(e.detail, index) << where(what);
    for (const FileWrite& w : rec_.named(t_->index_fd, t_->data_fd)) {
      EXPECT_TRUE(rewrites && w.file == 'd')
          << where(what) << ": " << testing_support::describe_write(w, ref_.rec_len());
    }
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }
  void refused_delete(int32_t r, int index) {
    Bytes tmp(static_cast<size_t>(ref_.buffer_len()), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    expect_refused("delete of record " + std::to_string(r), [&] { return ddelete(t_); },
                   kOpRemoveKey, index);
  }
  void refused_update(int32_t r, const Bytes& buf, int index) {
    Bytes tmp(static_cast<size_t>(ref_.buffer_len()), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    expect_refused("update of record " + std::to_string(r),
                   [&] { return dupdate(buf.data(), t_); }, kOpRemoveKey, index);
  }
  void refused_insert(const Bytes& buf, int index) {
    expect_refused("insert", [&] { return dinsert(buf.data(), t_); }, kOpAddKey, index, true);
  }

  const RefCases& cases() const { return ref_.cases(); }
  const RefTable& ref() const { return ref_; }
  const std::map<int32_t, Bytes>& live() const { return live_; }
  long ops() const { return ops_; }
  int size() const { return static_cast<int>(live_.size()); }

 private:
  // Operations with the given percentages of inserts and deletes (the rest
  // updates) until done() or `limit` operations (0: no limit).
  void phase(const char* name, int insert_pct, int delete_pct, const std::function<bool()>& done,
             int limit) {
    phase_ = name;
    for (int n = 0; limit == 0 ? !done() : n < limit; ++n) {
      ASSERT_LT(n, 100000) << "phase " << name << " does not end";
      if (holds_ && pick(hold_rng_, 0, 15) == 0) dhold(t_, !t_->held);
      int x = pick(rng_, 0, 99);
      if (x < insert_pct || live_.empty()) {
        Bytes buf(static_cast<size_t>(ref_.buffer_len()), 0);
        layout_.make(rng_, keys_, buf.data());
        ASSERT_NO_FATAL_FAILURE(do_insert(buf, nullptr));
      } else if (x < insert_pct + delete_pct) {
        ASSERT_NO_FATAL_FAILURE(do_delete(pick_live(), nullptr));
      } else {
        ASSERT_NO_FATAL_FAILURE(do_random_update());
      }
    }
    ASSERT_NO_FATAL_FAILURE(check());
  }

  int32_t pick_live() {
    auto it = live_.begin();
    std::advance(it, pick(rng_, 0, size() - 1));
    return it->first;
  }

  std::string where(const std::string& what) const {
    return std::string(layout_.name) + ", phase " + phase_ + ", operation " +
           std::to_string(ops_) + ": " + what;
  }

  void begin_op() {
    rec_.clear();
    ref_.clear_writes();
    ++ops_;
  }

  void do_insert(const Bytes& buf, int32_t* result) {
    begin_op();
    int32_t got = dinsert(buf.data(), t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.insert(buf.data());
    if (result != nullptr) *result = got;
    std::string what = "insert";
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    if (got > 0) live_[got] = buf;
    ASSERT_NO_FATAL_FAILURE(compare_writes(what));
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }

  void do_delete(int32_t r, int32_t* result) {
    Bytes tmp(static_cast<size_t>(ref_.buffer_len()), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    ASSERT_EQ(tmp, live_[r]);
    begin_op();
    int32_t got = ddelete(t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.remove(r);
    if (result != nullptr) *result = got;
    std::string what = "delete of record " + std::to_string(r);
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    if (got >= 0) live_.erase(r);
    ASSERT_NO_FATAL_FAILURE(compare_writes(what));
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }

  // Mostly changes of other keys and fields; now and then one of key 0,
  // which both sides refuse without writing anything.
  void do_random_update() {
    int32_t r = pick_live();
    Bytes buf = live_[r];
    bool key0 = pick(rng_, 0, 29) == 0;
    if (key0) {
      const testing_support::FieldSpec& f =
          layout_.dspec.fields[static_cast<size_t>(layout_.dspec.keys[0][0] - 1)];
      buf[static_cast<size_t>(f.offset + pick(rng_, 0, f.length - 1))] ^= 0x01;
    } else {
      layout_.change(rng_, keys_, buf.data());
    }
    do_update(r, buf, key0, nullptr);
  }

  void do_update(int32_t r, const Bytes& buf, bool key0, int32_t* result) {
    Bytes tmp(buf.size(), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    begin_op();
    int32_t got = dupdate(buf.data(), t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.update(r, buf.data());
    if (result != nullptr) *result = got;
    std::string what = std::string(key0 ? "key-0 " : "") + "update of record " + std::to_string(r);
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    if (key0) {
      EXPECT_EQ(err, kErrKeyChange) << where(what);
    }
    if (got >= 0) live_[r] = buf;
    ASSERT_NO_FATAL_FAILURE(compare_writes(what));
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }

  void compare_writes(const std::string& what) {
    ASSERT_EQ(ref_.fault(), "") << where(what);
    std::vector<FileWrite> got = rec_.named(t_->index_fd, t_->data_fd);
    const std::vector<FileWrite>& want = ref_.writes();
    if (got == want) return;
    std::string msg;
    size_t n = std::max(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
      const int len = ref_.rec_len();
      std::string g = i < got.size() ? testing_support::describe_write(got[i], len) : "-";
      std::string w = i < want.size() ? testing_support::describe_write(want[i], len) : "-";
      bool same = i < got.size() && i < want.size() && got[i] == want[i];
      msg += (same ? "    " : " !! ") + std::to_string(i) + ": engine " + g + " | model " + w;
      if (!same && i < got.size() && i < want.size() &&
          got[i].bytes.size() == want[i].bytes.size()) {
        for (size_t b = 0; b < got[i].bytes.size(); ++b) {
          if (got[i].bytes[b] != want[i].bytes[b]) {
            msg += " (first difference at byte " + std::to_string(b) + ")";
            break;
          }
        }
      }
      msg += "\n";
    }
    FAIL() << where(what) << ": the writes differ\n" << msg;
  }

  void compare_files(const std::string& what) {
    Bytes idx = slurp(index_path_);
    Bytes dat = slurp(tt_.data_path());
    const Bytes& ri = ref_.index_file();
    const Bytes& rd = ref_.data_file();
    if (idx != ri) {
      size_t b = 0;
      while (b < idx.size() && b < ri.size() && idx[b] == ri[b]) ++b;
      FAIL() << where(what) << ": index files differ from byte " << b << " (block " << b / 512
             << ", offset " << b % 512 << "); sizes " << idx.size() << " / " << ri.size();
    }
    if (dat != rd) {
      size_t b = 0;
      while (b < dat.size() && b < rd.size() && dat[b] == rd[b]) ++b;
      FAIL() << where(what) << ": data files differ from byte " << b << " (record place "
             << b / static_cast<size_t>(ref_.rec_len()) << "); sizes " << dat.size() << " / "
             << rd.size();
    }
  }

  // The model's own trees hold exactly the entries of the live records, in
  // order, in sound B-trees.
  void check_model() {
    for (int i = 0; i <= ref_.nkeys(); ++i) {
      std::string fault;
      std::vector<Bytes> got = ref_.entries(i, &fault);
      ASSERT_EQ(fault, "") << where("model index " + std::to_string(i));
      std::vector<Bytes> want;
      for (const auto& [r, buf] : live_) want.push_back(entry_of(r, buf, i));
      std::sort(want.begin(), want.end(), [&](const Bytes& a, const Bytes& b) {
        return ref_.compare(i, a.data(), b.data(), true) < 0;
      });
      ASSERT_EQ(got, want) << where("model index " + std::to_string(i) + " entries");
    }
  }

  Layout layout_;
  // The engine works through the recorder for the life of the object.
  WriteRecorder rec_{host::native_host()};
  ScopedHost scoped_{&rec_};
  TestTable tt_;
  RefTable ref_;
  db_table* t_ = nullptr;
  std::string index_path_;
  Rng rng_;
  KeySource keys_;
  std::map<int32_t, Bytes> live_;
  std::string phase_ = "single";
  long ops_ = 0;
  bool holds_ = false;
  Rng hold_rng_;
};

// ---------------------------------------------------------------------------
// Long random runs
// ---------------------------------------------------------------------------
struct RunCase {
  const char* name;
  std::function<Layout(int16_t)> layout;
  int16_t flags;
  uint32_t seed;
  Plan plan;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name << ", seed " << c.seed; }

class IndexBytesRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(IndexBytesRun, EveryOperationWritesTheAlgorithmsBytesInOrder) {
  const RunCase& c = GetParam();
  Plan plan{c.plan.grow / kScaleDown, c.plan.churn / kScaleDown, c.plan.regrow / kScaleDown};
  Layout layout = c.layout(c.flags);
  IndexBytes run(layout, c.seed);
  ASSERT_NO_FATAL_FAILURE(run.run(plan));

  // The sequences reached every case of the algorithms.
  const RefCases& k = run.cases();
  struct Seen {
    const char* what;
    long n;
  };
  std::vector<Seen> seen = {{"first root", k.first_roots},
                            {"leaf insert", k.leaf_inserts},
                            {"pass to left sibling", k.rotate_left},
                            {"pass to left sibling, new entry as separator", k.rotate_left_front},
                            {"pass to right sibling", k.rotate_right},
                            {"pass to right sibling, new entry as separator", k.rotate_right_back},
                            {"pass between inner blocks", k.inner_rotations},
                            {"split", k.splits},
                            {"split, new entry in the left half", k.split_low},
                            {"split, new entry moving up", k.split_middle},
                            {"split, new entry in the right half", k.split_high},
                            {"inner split", k.inner_splits},
                            {"split cascading upwards", k.cascades},
                            {"new root", k.new_roots},
                            {"leaf delete", k.leaf_deletes},
                            {"inner delete", k.inner_deletes},
                            {"predecessor from two levels down", k.deep_predecessor},
                            {"borrow from right", k.borrow_right},
                            {"merge with right", k.merge_right},
                            {"borrow from left", k.borrow_left},
                            {"merge with left", k.merge_left},
                            {"underflow of an inner block", k.inner_fixes},
                            {"root collapse", k.root_collapses},
                            {"index emptied", k.emptied},
                            {"block appended", k.blocks_appended},
                            {"block reused", k.blocks_reused}};
  // With M = 4 a borrow always moves a single entry.
  int widest = 0;
  for (int i = 0; i <= run.ref().nkeys(); ++i) widest = std::max(widest, run.ref().max_entries(i));
  if (widest >= 6) seen.push_back({"borrow of several entries", k.multi_borrow});
  if ((c.flags & kReuseDeleted) != 0) {
    seen.push_back({"record number reused", k.records_reused});
    seen.push_back({"chain header cleared", k.chain_dropped});
  }
  for (const Seen& s : seen) EXPECT_GT(s.n, 0) << c.name << ": never reached: " << s.what;
}

// The same runs with holds: the cache changes no byte and no write.
class IndexBytesHeld : public ::testing::TestWithParam<RunCase> {};

TEST_P(IndexBytesHeld, WritesAndFilesAreTheSameUnderHolds) {
  const RunCase& c = GetParam();
  Plan plan{c.plan.grow / kScaleDown, c.plan.churn / kScaleDown, c.plan.regrow / kScaleDown};
  Layout layout = c.layout(c.flags);
  IndexBytes run(layout, c.seed, true);
  reset_dcache_counts();
  ASSERT_NO_FATAL_FAILURE(run.run(plan));
  EXPECT_GT(dcache_counts().hits, 0u) << "no read was answered from a hold";
  EXPECT_EQ(dcache_counts().files, 0);
}

const RunCase kRunCases[] = {
    RunCase{"Text100", text100_layout, 0, 11u, {300, 1200, 150}},
    RunCase{"Text100Reuse", text100_layout, kReuseDeleted, 12u, {300, 1200, 150}},
    RunCase{"Mixed", mixed_layout, 0, 21u, {400, 1200, 200}},
    RunCase{"MixedReuse", mixed_layout, kReuseDeleted, 22u, {400, 1200, 200}},
    RunCase{"Mailtoco", mailtoco_layout, kReuseDeleted, 31u, {700, 1200, 300}},
    RunCase{"MailtocoNoReuse", mailtoco_layout, 0, 32u, {700, 1200, 300}},
    RunCase{"Wide", wide_layout, kReuseDeleted, 51u, {200, 800, 100}},
    RunCase{"Mailencl", mailencl_layout, 0, 41u, {900, 1000, 300}}};

INSTANTIATE_TEST_SUITE_P(
    Layouts, IndexBytesHeld, ::testing::ValuesIn(kRunCases),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Layouts, IndexBytesRun, ::testing::ValuesIn(kRunCases),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Runs from prepared files: the places where the algorithms look at what
// another program may have left (the free-record chain header, the length
// of the index file, the free-block list head).
// ---------------------------------------------------------------------------
struct Prepared {
  const char* name;
  int16_t flags;
  // Changes the files of a table of ten records 1..10 (records 3 and 7
  // deleted and, with reuse, on the chain as 7 -> 3); may drop or add live
  // records.
  std::function<void(Bytes& index, Bytes& data, std::map<int32_t, Bytes>& live, int rec_len)> edit;
};

void PrintTo(const Prepared& c, std::ostream* os) { *os << c.name; }

class IndexBytesPrepared : public ::testing::TestWithParam<Prepared> {};

TEST_P(IndexBytesPrepared, OperationsFromTheseFilesMatchTheAlgorithms) {
  const Prepared& c = GetParam();
  Layout layout = mixed_layout(c.flags);
  IndexBytes run(layout, 7u);
  ASSERT_NO_FATAL_FAILURE(run.open_fresh());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(run.insert(), i + 1);
  ASSERT_EQ(run.remove(3), 3);
  ASSERT_EQ(run.remove(7), 7);

  Bytes index = run.ref().index_file();
  Bytes data = run.ref().data_file();
  std::map<int32_t, Bytes> live = run.live();
  c.edit(index, data, live, layout.dspec.rec_len);
  ASSERT_NO_FATAL_FAILURE(run.reopen_with(index, data, live));

  // Enough inserts to split leaves (and allocate blocks), deletes through
  // the chain, and inserts again that take records from it.
  for (int i = 0; i < 40; ++i) ASSERT_GT(run.insert(), 0);
  for (int32_t r : {4, 12, 20, 5}) ASSERT_EQ(run.remove(r), r);
  for (int i = 0; i < 6; ++i) ASSERT_GT(run.insert(), 0);
  // Odd starting files may leave what the verifier reports (a partial
  // block, a free-list head inside a tree); the trees must be sound.
  ASSERT_NO_FATAL_FAILURE(run.check(false));
}

// ---------------------------------------------------------------------------
// Index files that disagree with the records: an entry missing from an
// index, or one naming a record that does not exist yet.  The put-back
// steps of the record operations then run; they too must write exactly
// what the algorithms write.
// ---------------------------------------------------------------------------
class IndexBytesDisagreeing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(run_.open_fresh());
    for (int i = 0; i < 40; ++i) ASSERT_EQ(run_.insert(), i + 1);
    ASSERT_EQ(run_.remove(6), 6);  // with reuse, record 6 heads the chain
  }
  // Later operations on other records match the algorithms again.
  void carry_on(int32_t skip) {
    for (int32_t r : {2, 9, 17, 33}) {
      if (r != skip) {
        ASSERT_EQ(run_.remove(r), r);
      }
    }
    for (int i = 0; i < 8; ++i) ASSERT_GT(run_.insert(), 0);
  }
  IndexBytes run_{mixed_layout(kReuseDeleted), 5u};
};

TEST_F(IndexBytesDisagreeing, DeleteOfARecordMissingFromAnIndexWritesNothing) {
  Bytes buf = run_.live().at(12);
  ASSERT_NO_FATAL_FAILURE(run_.drop_entry(run_.entry_of(12, buf, 2), 2));
  ASSERT_NO_FATAL_FAILURE(run_.refused_delete(12, 2));
  ASSERT_NO_FATAL_FAILURE(carry_on(12));
}

TEST_F(IndexBytesDisagreeing, UpdateWhoseOldEntryIsMissingWritesNothing) {
  // The update moves the entries of index 1 (S) and index 2 (P); the old
  // entry of index 2 is missing.
  Bytes buf = run_.live().at(12);
  ASSERT_NO_FATAL_FAILURE(run_.drop_entry(run_.entry_of(12, buf, 2), 2));
  Bytes changed = buf;
  put16(changed.data() + 64, static_cast<int16_t>(get16(buf.data() + 64) + 1));
  changed[66] = static_cast<uint8_t>(buf[66] + 1);
  ASSERT_NO_FATAL_FAILURE(run_.refused_update(12, changed, 2));
  ASSERT_NO_FATAL_FAILURE(carry_on(12));
}

TEST_F(IndexBytesDisagreeing, InsertMeetingAnEntryOfItsRecordNumberWritesNothing) {
  // Record 6 comes next from the chain; index 2 holds an entry of record 6
  // with the new record's key already.  The chain is left as it was.
  Bytes buf = run_.new_buffer();
  ASSERT_NO_FATAL_FAILURE(run_.plant_entry(run_.entry_of(6, buf, 2), 2));
  ASSERT_NO_FATAL_FAILURE(run_.refused_insert(buf, 2));
  ASSERT_NO_FATAL_FAILURE(run_.drop_entry(run_.entry_of(6, buf, 2), 2));
  EXPECT_EQ(run_.insert(), 6);
  ASSERT_NO_FATAL_FAILURE(carry_on(0));
}

// Byte offset of record n in a file that reserves record 0.
size_t place(int32_t n, int rec_len) {
  return static_cast<size_t>(n) * static_cast<size_t>(rec_len);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IndexBytesPrepared,
    ::testing::Values(
        Prepared{"AsLeft", kReuseDeleted, [](Bytes&, Bytes&, std::map<int32_t, Bytes>&, int) {}},
        // The head names a record past the last one: the chain is dropped.
        Prepared{"ChainHeadPastTheEnd", kReuseDeleted,
                 [](Bytes&, Bytes& d, std::map<int32_t, Bytes>&, int) { put32(&d[1], 11); }},
        // The head names an active record: the chain is dropped.
        Prepared{"ChainHeadAtAnActiveRecord", kReuseDeleted,
                 [](Bytes&, Bytes& d, std::map<int32_t, Bytes>&, int) { put32(&d[1], 5); }},
        // The head names a never-written record (status 0): it is taken.
        Prepared{"ChainHeadAtAnEmptyRecord", kReuseDeleted,
                 [](Bytes&, Bytes& d, std::map<int32_t, Bytes>&, int len) {
                   d.resize(place(12, len), 0);
                   put32(&d[1], 11);
                 }},
        // Record 0 is no chain header (status d, other bytes left by someone
        // else): inserts append; a delete copies record 0 into the deleted
        // record.
        Prepared{"RecordZeroNotAHeader", kReuseDeleted,
                 [](Bytes&, Bytes& d, std::map<int32_t, Bytes>&, int len) {
                   d[0] = kRecDeleted;
                   for (int i = 5; i < len; ++i) {
                     d[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
                   }
                 }},
        // A data file that ends in part of a record: counted as a record,
        // so the next one goes after it.
        Prepared{"DataFileEndsInPartOfARecord", 0,
                 [](Bytes&, Bytes& d, std::map<int32_t, Bytes>&, int len) {
                   d.resize(d.size() + static_cast<size_t>(len) / 2, 0x5A);
                 }},
        // An index file with a partial block at its end: blocks are
        // appended after it.
        Prepared{"IndexFileWithPartialBlock", kReuseDeleted,
                 [](Bytes& i, Bytes&, std::map<int32_t, Bytes>&, int) {
                   for (int n = 0; n < 100; ++n) i.push_back(static_cast<uint8_t>(0xA0 + n % 16));
                 }},
        // The free-list head names a block that is in a tree: not used.
        Prepared{"FreeHeadNotAFreeBlock", kReuseDeleted,
                 [](Bytes& i, Bytes&, std::map<int32_t, Bytes>&, int) {
                   put32(&i[4 * 127], get32(&i[0]));
                 }}),
    [](const ::testing::TestParamInfo<Prepared>& i) { return std::string(i.param.name); });

}  // namespace
