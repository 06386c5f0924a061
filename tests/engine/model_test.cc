// Randomized insertions, updates and deletions (seeded, repeatable) on a
// keyed table with four indexes, one of them with a 100-byte key (M = 4, a
// deep tree) and two with many equal keys, compared with a model: the
// record numbers handed out, the verifier's counts and a clean verifier
// report as the table changes, and walks through every index forwards and
// backwards against the model's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "engine/codec.h"
#include "engine/internal.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::DictSpec;
using testing_support::IndexImage;
using testing_support::TestTable;
using testing_support::verify_faults;
using Bytes = std::vector<uint8_t>;

// ID (4-byte integer), A (2-byte integer), T (text 100), X (text 10).
// Index 0 ID (M 42), 1 A (M 50), 2 T (L 104, M 4), 3 A then ID (M 36).
constexpr int kRecLen = 117;
constexpr int kBufLen = 116;
constexpr int kIndexes = 4;

DictSpec model_dict(int16_t flags) {
  DictSpec s;
  s.rec_len = kRecLen;
  s.rec_base = 1;
  s.org = 5;
  s.flags = flags;
  s.fields = {{"ID", 4, 4, 0}, {"A", 2, 2, 4}, {"T", 1, 100, 6}, {"X", 1, 10, 106}};
  s.keys = {{1}, {2}, {3}, {2, 1}};
  return s;
}

struct Rec {
  int32_t id;
  int16_t a;
  std::string t;
  std::string x;
};

Bytes buffer_of(const Rec& r) {
  Bytes b(kBufLen, 0);
  put32(b.data(), r.id);
  put16(b.data() + 4, r.a);
  for (size_t i = 0; i < 100; ++i) b[6 + i] = i < r.t.size() ? static_cast<uint8_t>(r.t[i]) : ' ';
  for (size_t i = 0; i < 10; ++i) b[106 + i] = i < r.x.size() ? static_cast<uint8_t>(r.x[i]) : ' ';
  return b;
}

const char* const kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord",
                              "amberly", "birches", "c", "zz"};

class Model : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    reuse_ = GetParam();
    tt_ = std::make_unique<TestTable>(model_dict(reuse_ ? kReuseDeleted : 0));
    ASSERT_TRUE(testing_support::write_file(tt_->data_path(), {}));
    ASSERT_TRUE(tt_->write_index(IndexImage()));
    t_ = tt_->open("u");
    ASSERT_NE(t_, nullptr);
    rng_.seed(reuse_ ? 20240611u : 19991231u);
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Rec random_rec(int32_t id) {
    Rec r;
    r.id = id;
    r.a = static_cast<int16_t>(pick(-3, 3));
    r.t = kWords[pick(0, 9)];
    r.x = std::string(static_cast<size_t>(pick(0, 10)), static_cast<char>('a' + pick(0, 25)));
    return r;
  }

  // The record numbers in the order of index i.
  std::vector<int32_t> model_order(int i) const {
    std::vector<std::pair<Rec, int32_t>> v;
    for (const auto& [n, r] : recs_) v.push_back({r, n});
    auto key = [i](const std::pair<Rec, int32_t>& p) {
      const Rec& r = p.first;
      switch (i) {
        case 0: return std::make_tuple(r.id, 0, std::string(), p.second);
        case 1: return std::make_tuple(0, static_cast<int>(r.a), std::string(), p.second);
        case 2: return std::make_tuple(0, 0, r.t, p.second);
        default: return std::make_tuple(static_cast<int>(r.a), r.id, std::string(), p.second);
      }
    };
    std::sort(v.begin(), v.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
    std::vector<int32_t> out;
    for (const auto& p : v) out.push_back(p.second);
    return out;
  }

  std::vector<int32_t> walk(int i, bool forwards) {
    std::vector<int32_t> out;
    EXPECT_GT(dseti(static_cast<int16_t>(i), t_), 0);
    Bytes b(kBufLen, 0);
    put32(b.data(), INT32_MIN);
    put16(b.data() + 4, -32768);
    int32_t r = forwards ? dfindi(b.data(), t_) : dfindli(b.data(), t_);
    while (r > 0 && out.size() <= recs_.size()) {
      out.push_back(r);
      r = forwards ? dfindni(b.data(), t_) : dfindpi(b.data(), t_);
    }
    EXPECT_TRUE(forget_expected_error(kErrNotFound));  // the end of the index
    if (!forwards) std::reverse(out.begin(), out.end());
    return out;
  }

  void check_counts(int step) {
    verify_report rep;
    ASSERT_EQ(dverify(t_, &rep), 0) << "step " << step << "\n" << verify_faults(t_);
    EXPECT_EQ(rep.records, static_cast<int32_t>(recs_.size())) << "step " << step;
    for (int i = 0; i < kIndexes; ++i) {
      EXPECT_EQ(rep.entries[i], static_cast<int32_t>(recs_.size())) << "step " << step;
    }
    if (reuse_) {
      EXPECT_EQ(rep.free_records, static_cast<int32_t>(free_.size())) << "step " << step;
    }
  }

  void check_walks(const char* when) {
    for (int i = 0; i < kIndexes; ++i) {
      std::vector<int32_t> want = model_order(i);
      EXPECT_EQ(walk(i, true), want) << when << ": index " << i << " forwards";
      EXPECT_EQ(walk(i, false), want) << when << ": index " << i << " backwards";
    }
  }

  int32_t random_active() {
    auto it = recs_.begin();
    std::advance(it, pick(0, static_cast<int>(recs_.size()) - 1));
    return it->first;
  }

  // Makes record n current through its primary key.
  void position(int32_t n) {
    Bytes b = buffer_of(recs_[n]);
    ASSERT_EQ(dfindk(b.data(), t_), n);
  }

  void step(int s, int insert_pct, int delete_pct) {
    int roll = pick(1, 100);
    if (recs_.empty() || roll <= insert_pct) {
      Rec r = random_rec(next_id_);
      next_id_ += pick(1, 3);
      int32_t want;
      if (reuse_ && !free_.empty()) {
        want = free_.back();
        free_.pop_back();
      } else {
        want = ++written_;
      }
      Bytes b = buffer_of(r);
      ASSERT_EQ(dinsert(b.data(), t_), want) << "step " << s << " error " << derror();
      recs_[want] = r;
    } else if (roll <= insert_pct + delete_pct) {
      int32_t n = random_active();
      position(n);
      ASSERT_EQ(ddelete(t_), n) << "step " << s << " error " << derror();
      recs_.erase(n);
      if (reuse_) free_.push_back(n);
    } else {
      int32_t n = random_active();
      position(n);
      Rec r = random_rec(recs_[n].id);
      if (pick(0, 9) == 0) {
        // A change of the primary key is refused.
        Rec bad = r;
        bad.id = recs_[n].id + 1;
        Bytes b = buffer_of(bad);
        ASSERT_EQ(dupdate(b.data(), t_), -1);
        ASSERT_EQ(derror(), kErrKeyChange);
      }
      Bytes b = buffer_of(r);
      ASSERT_EQ(dupdate(b.data(), t_), n) << "step " << s << " error " << derror();
      recs_[n] = r;
    }
  }

  bool reuse_ = false;
  std::unique_ptr<TestTable> tt_;
  db_table* t_ = nullptr;
  std::mt19937 rng_;
  std::map<int32_t, Rec> recs_;
  std::vector<int32_t> free_;  // the free-record chain, head last
  int32_t written_ = 0;        // records the data file holds
  int32_t next_id_ = 1;
};

TEST_P(Model, RandomChangesMatchTheModel) {
  struct Phase {
    int steps, insert_pct, delete_pct;
  } phases[] = {{2000, 70, 15}, {2200, 15, 70}, {1200, 45, 30}};
  int s = 0;
  for (const Phase& p : phases) {
    for (int k = 0; k < p.steps; ++k, ++s) {
      ASSERT_NO_FATAL_FAILURE(step(s, p.insert_pct, p.delete_pct));
      if (s % 40 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_counts(s));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_counts(s));
    check_walks("after a phase");
  }
  // Empty the table completely: every root collapses.
  while (!recs_.empty()) ASSERT_NO_FATAL_FAILURE(step(s++, 0, 100));
  ASSERT_NO_FATAL_FAILURE(check_counts(s));
  Bytes idx = tt_->index_bytes();
  for (int i = 0; i < kIndexes; ++i) EXPECT_EQ(testing_support::word_of(idx, i), 0);
  verify_report rep;
  ASSERT_EQ(dverify(t_, &rep), 0);
  // Every block but the two header blocks is on the free-block list.
  EXPECT_EQ(rep.free_blocks, static_cast<int32_t>(idx.size() / 512) - 2);
}

// Random damage to the nodes and header words of the index file: every
// change either succeeds or fails leaving both files exactly as they were,
// and nothing crashes or hangs (the verifier included).
TEST_P(Model, RandomlyDamagedIndexNeverHalfChanges) {
  for (int i = 0; i < 150; ++i) ASSERT_NO_FATAL_FAILURE(step(i, 100, 0));
  const Bytes data0 = tt_->data_bytes(), index0 = tt_->index_bytes();
  const int blocks = static_cast<int>(index0.size() / 512);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes idx = index0;
    for (int k = pick(1, 3); k > 0; --k) {
      if (pick(0, 4) == 0) {
        put32(&idx[static_cast<size_t>(4 * pick(0, 3))], pick(-2, blocks + 2));
      } else {
        size_t b = static_cast<size_t>(pick(2, blocks - 1)) * 512;
        if (pick(0, 1) == 0) {
          put16(&idx[b], pick(-2, 60));
        } else {
          put32(&idx[b + 2 + 4 * static_cast<size_t>(pick(0, 50))], pick(-1, blocks + 2));
        }
      }
    }
    ASSERT_TRUE(testing_support::write_file(tt_->data_path(), data0));
    ASSERT_TRUE(testing_support::write_file(tt_->index_path(), idx));
    forget_earlier_error();
    int32_t n = pick(1, 150);
    Bytes buf(kBufLen);
    int32_t r;
    switch (pick(0, 2)) {
      case 0: {
        Bytes b = buffer_of(random_rec(100000 + round));
        r = dinsert(b.data(), t_);
        break;
      }
      case 1:
        ASSERT_EQ(dread(buf.data(), n, t_), n);
        r = ddelete(t_);
        break;
      default: {
        ASSERT_EQ(dread(buf.data(), n, t_), n);
        Rec u = random_rec(get32(buf.data()));
        Bytes b = buffer_of(u);
        r = dupdate(b.data(), t_);
        break;
      }
    }
    if (r < 0) {
      int16_t code = derror();
      EXPECT_TRUE(code == kErrIndexBlock || code == kErrKeyChangeFailed) << code;
      EXPECT_EQ(tt_->index_bytes(), idx) << "round " << round;
      EXPECT_EQ(tt_->data_bytes(), data0) << "round " << round;
      ++refused;
    }
    verify_report rep;
    EXPECT_GE(dverify(t_, &rep), 0);
  }
  EXPECT_GT(refused, 50);
}

INSTANTIATE_TEST_SUITE_P(ReuseDeleted, Model, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reuse" : "Append"; });

}  // namespace
