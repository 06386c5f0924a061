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
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "host/host.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/ref_index.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::DictSpec;
using testing_support::FileWrite;
using testing_support::ForwardHost;
using testing_support::RefCases;
using testing_support::RefTable;
using testing_support::ScopedHost;
using testing_support::TestTable;
using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScaleDown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kScaleDown = 3;
#else
constexpr int kScaleDown = 1;
#endif
#else
constexpr int kScaleDown = 1;
#endif

// Records every write the engine makes (handle, offset, bytes) and passes
// everything on.
class WriteRecorder : public ForwardHost {
 public:
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    const uint8_t* p = static_cast<const uint8_t*>(b);
    log_.push_back({fd, off, Bytes(p, p + n)});
    return ForwardHost::write_at(fd, b, n, off);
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
  DictSpec spec;
  std::function<void(Rng&, KeySource&, uint8_t*)> make;
  std::function<void(Rng&, KeySource&, uint8_t*)> change;
};

// Two indexes of 100-byte text keys: L = 104, M = 4 each, sharing the
// free-block list.  K (0..99), K2 (100..199), N (200..203, no key).
Layout text100_layout(int16_t flags) {
  Layout l;
  l.name = "text100";
  l.spec.rec_len = 205;
  l.spec.rec_base = 1;
  l.spec.org = 5;
  l.spec.flags = flags;
  l.spec.fields = {{"K", 1, 100, 0}, {"K2", 1, 100, 100}, {"N", 4, 4, 200}};
  l.spec.keys = {{1}, {2}};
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

// L = 68 / 66 (M = 6) and L = 11 (M = 32): integer, text, 16-bit integer,
// signed byte and array key parts.  N (0..3), T (4..63), S (64..65),
// P (66), A (68..73, three 2-byte integers), X (74..81).
Layout mixed_layout(int16_t flags) {
  Layout l;
  l.name = "mixed";
  l.spec.rec_len = 83;
  l.spec.rec_base = 1;
  l.spec.org = 5;
  l.spec.flags = flags;
  l.spec.fields = {{"N", 4, 4, 0},  {"T", 1, 60, 4},       {"S", 2, 2, 64},
                   {"P", 6, 1, 66}, {"A", 2, 6, 68, 3, 2}, {"X", 1, 8, 74}};
  l.spec.keys = {{1, 2}, {3, 2}, {4, 5}};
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
  l.make = [=](Rng& rng, KeySource& ks, uint8_t* b) {
    put32(b, small_int(rng));
    put_text(rng, b + 4, 60, ks.next(rng, 60));
    put16(b + 64, small16(rng));
    b[66] = signed_byte(rng);
    b[67] = static_cast<uint8_t>(pick(rng, 0, 255));
    for (int e = 0; e < 3; ++e) put16(b + 68 + 2 * e, small16(rng));
    put_random_bytes(rng, b + 74, 8);
  };
  l.change = [=](Rng& rng, KeySource&, uint8_t* b) {
    int what = pick(rng, 0, 3);
    if (what == 0) put16(b + 64, small16(rng));
    if (what == 1) b[66] = signed_byte(rng);
    if (what == 2) put16(b + 68 + 2 * pick(rng, 0, 2), small16(rng));
    put_random_bytes(rng, b + 74, 8);
  };
  return l;
}

// The mail area's recipient table: L = 12 (M = 30), 42 (M = 10) and 20
// (M = 20).  Buffer offsets are the dictionary offsets (rec_base 2).
Layout mailtoco_layout(int16_t flags) {
  Layout l;
  l.name = "mailtoco";
  l.spec = testing_support::mailtoco_dict();
  l.spec.flags = flags;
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

// How a run goes: grow to `grow` records, churn for `churn` operations,
// shrink to empty, grow again to `regrow`.
struct Plan {
  int grow;
  int churn;
  int regrow;
};

class IndexBytes {
 public:
  IndexBytes(const Layout& layout, uint32_t seed)
      : layout_(layout), tt_(layout.spec), ref_(layout.spec), rng_(seed) {
    keys_.pool = {"amber", "AMBER", "amber!", "amberly", "\xE9t\xE9", "b", "", "zz", " lead"};
  }

  void run(const Plan& plan) {
    ASSERT_TRUE(testing_support::write_file(tt_.data_path(), {}));
    ScopedHost h(&rec_);
    // "w" makes the empty files; reading the record to change needs "u".
    ASSERT_NE(tt_.open("w"), nullptr) << derror();
    ASSERT_NE(tt_.open("u"), nullptr) << derror();
    t_ = tt_.table();
    index_path_ = host::resolve_case(tt_.index_path());
    ASSERT_NO_FATAL_FAILURE(compare_files("after opening"));

    ASSERT_NO_FATAL_FAILURE(phase("grow", 75, 15, [&] { return size() >= plan.grow; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("churn", 45, 45, [] { return false; }, plan.churn));
    ASSERT_NO_FATAL_FAILURE(phase("shrink", 10, 80, [&] { return size() == 0; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("regrow", 70, 20, [&] { return size() >= plan.regrow; }, 0));
    ASSERT_NO_FATAL_FAILURE(phase("churn again", 40, 50, [] { return false; }, plan.churn / 2));
    tt_.close();
  }

  const RefCases& cases() const { return ref_.cases(); }
  long ops() const { return ops_; }

 private:
  int size() const { return static_cast<int>(live_.size()); }

  // Operations with the given percentages of inserts and deletes (the rest
  // updates) until done() or `limit` operations (0: no limit).
  void phase(const char* name, int insert_pct, int delete_pct, const std::function<bool()>& done,
             int limit) {
    phase_ = name;
    for (int n = 0; limit == 0 ? !done() : n < limit; ++n) {
      ASSERT_LT(n, 100000) << "phase " << name << " does not end";
      int x = pick(rng_, 0, 99);
      if (x < insert_pct || live_.empty()) {
        ASSERT_NO_FATAL_FAILURE(do_insert());
      } else if (x < insert_pct + delete_pct) {
        ASSERT_NO_FATAL_FAILURE(do_delete());
      } else {
        ASSERT_NO_FATAL_FAILURE(do_update());
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_model());
    EXPECT_EQ(testing_support::verify_faults(t_), "") << "phase " << name;
  }

  int32_t pick_live() {
    auto it = live_.begin();
    std::advance(it, pick(rng_, 0, size() - 1));
    return it->first;
  }

  std::string where(const std::string& what) const {
    return std::string(layout_.name) + " seed run, phase " + phase_ + ", operation " +
           std::to_string(ops_) + ": " + what;
  }

  void do_insert() {
    Bytes buf(static_cast<size_t>(ref_.buffer_len()), 0);
    layout_.make(rng_, keys_, buf.data());
    rec_.clear();
    ref_.clear_writes();
    ++ops_;
    int32_t got = dinsert(buf.data(), t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.insert(buf.data());
    std::string what = "insert";
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    if (got > 0) live_[got] = buf;
    ASSERT_NO_FATAL_FAILURE(compare_writes(what));
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }

  void do_delete() {
    int32_t r = pick_live();
    Bytes tmp(static_cast<size_t>(ref_.buffer_len()), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    ASSERT_EQ(tmp, live_[r]);
    rec_.clear();
    ref_.clear_writes();
    ++ops_;
    int32_t got = ddelete(t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.remove(r);
    std::string what = "delete of record " + std::to_string(r);
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    live_.erase(r);
    ASSERT_NO_FATAL_FAILURE(compare_writes(what));
    ASSERT_NO_FATAL_FAILURE(compare_files(what));
  }

  void do_update() {
    int32_t r = pick_live();
    Bytes buf = live_[r];
    layout_.change(rng_, keys_, buf.data());
    Bytes tmp(buf.size(), 0);
    ASSERT_EQ(dread(tmp.data(), r, t_), r) << derror();
    rec_.clear();
    ref_.clear_writes();
    ++ops_;
    int32_t got = dupdate(buf.data(), t_);
    int16_t err = got < 0 ? derror() : 0;
    int32_t want = ref_.update(r, buf.data());
    std::string what = "update of record " + std::to_string(r);
    ASSERT_EQ(got, want) << where(what) << " (engine error " << err << ")";
    live_[r] = buf;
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
      std::string g = i < got.size() ? testing_support::describe_write(got[i], ref_.rec_len()) : "-";
      std::string w =
          i < want.size() ? testing_support::describe_write(want[i], ref_.rec_len()) : "-";
      bool same = i < got.size() && i < want.size() && got[i] == want[i];
      msg += (same ? "    " : " !! ") + std::to_string(i) + ": engine " + g + " | model " + w;
      if (!same && i < got.size() && i < want.size() && got[i].bytes.size() == want[i].bytes.size()) {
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
    Bytes idx = testing_support::read_file(index_path_);
    Bytes dat = testing_support::read_file(tt_.data_path());
    if (idx != ref_.index_file()) {
      size_t b = 0;
      while (b < idx.size() && b < ref_.index_file().size() && idx[b] == ref_.index_file()[b]) ++b;
      FAIL() << where(what) << ": index files differ from byte " << b << " (block " << b / 512
             << ", offset " << b % 512 << "); sizes " << idx.size() << " / "
             << ref_.index_file().size();
    }
    if (dat != ref_.data_file()) {
      size_t b = 0;
      while (b < dat.size() && b < ref_.data_file().size() && dat[b] == ref_.data_file()[b]) ++b;
      FAIL() << where(what) << ": data files differ from byte " << b << " (record place "
             << b / static_cast<size_t>(ref_.rec_len()) << "); sizes " << dat.size() << " / "
             << ref_.data_file().size();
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
      for (const auto& [r, buf] : live_) {
        Bytes e(4, 0);
        put32(e.data(), r);
        const std::vector<int16_t>& k = layout_.spec.keys[static_cast<size_t>(i)];
        for (int16_t f : k) {
          const testing_support::FieldSpec& fs = layout_.spec.fields[static_cast<size_t>(f - 1)];
          e.insert(e.end(), buf.begin() + fs.offset, buf.begin() + fs.offset + fs.length);
        }
        want.push_back(e);
      }
      std::sort(want.begin(), want.end(), [&](const Bytes& a, const Bytes& b) {
        return ref_.compare(i, a.data(), b.data(), true) < 0;
      });
      ASSERT_EQ(got, want) << where("model index " + std::to_string(i) + " entries");
    }
  }

  Layout layout_;
  TestTable tt_;
  RefTable ref_;
  WriteRecorder rec_;
  db_table* t_ = nullptr;
  std::string index_path_;
  Rng rng_;
  KeySource keys_;
  std::map<int32_t, Bytes> live_;
  std::string phase_;
  long ops_ = 0;
};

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
  IndexBytes run(c.layout(c.flags), c.seed);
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
                            {"pass to right sibling", k.rotate_right},
                            {"split", k.splits},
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
  if ((c.flags & kReuseDeleted) != 0) {
    seen.push_back({"record number reused", k.records_reused});
    seen.push_back({"chain header cleared", k.chain_dropped});
  }
  for (const Seen& s : seen) EXPECT_GT(s.n, 0) << c.name << ": never reached: " << s.what;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, IndexBytesRun,
    ::testing::Values(RunCase{"Text100", text100_layout, 0, 11u, {300, 1200, 150}},
                      RunCase{"Text100Reuse", text100_layout, kReuseDeleted, 12u, {300, 1200, 150}},
                      RunCase{"Mixed", mixed_layout, 0, 21u, {400, 1200, 200}},
                      RunCase{"MixedReuse", mixed_layout, kReuseDeleted, 22u, {400, 1200, 200}},
                      RunCase{"Mailtoco", mailtoco_layout, kReuseDeleted, 31u, {700, 1200, 300}},
                      RunCase{"MailtocoNoReuse", mailtoco_layout, 0, 32u, {700, 1200, 300}}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
