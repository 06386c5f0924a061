// The waits for locks that other programs hold: --lock-timeout bounds the
// run's waiting as a whole, and a run that gave up waits no more than a
// moment in its clean-up.  A clock of the test's own makes the time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "tests/support/engine_fixture.h"

namespace {

using host::HostWrapper;
using testing_support::ScopedHost;

// Time passes only in pause_ms; standard error is kept.
class ClockHost final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int64_t monotonic_ms() override { return now_ms_; }
  int64_t monotonic_us() override { return now_ms_ * 1000; }
  void pause_ms(int ms) override { now_ms_ += ms; }
  long write_stderr(const void* b, size_t n) override {
    err_.append(static_cast<const char*>(b), n);
    return static_cast<long>(n);
  }
  void advance(int64_t ms) { now_ms_ += ms; }
  int64_t now() const { return now_ms_; }
  const std::string& err() const { return err_; }

 private:
  int64_t now_ms_ = 1000000;
  std::string err_;
};

class LockWaitTest : public ::testing::Test {
 protected:
  LockWaitTest() : clock_(host::native_host()), use_(&clock_) { access_reset(); }
  ~LockWaitTest() override { access_reset(); }
  // A wait whose lock stays refused for refused_ms (or for good, -1):
  // the milliseconds it lasted, and whether it was given up.
  struct Outcome {
    int64_t lasted_ms;
    bool given_up;
  };
  Outcome wait_for(int64_t refused_ms) {
    lock_wait w;
    int64_t start = clock_.now();
    for (;;) {
      if (refused_ms >= 0 && clock_.now() - start >= refused_ms) return {clock_.now() - start, false};
      if (!keep_waiting(&w, "the update lock of", "MAILTOCO")) return {clock_.now() - start, true};
    }
  }
  ClockHost clock_;
  ScopedHost use_;
};

TEST_F(LockWaitTest, TheLimitBoundsAllWaitsOfTheRunTogether) {
  struct Case {
    const char* what;
    int32_t limit_s;
    std::vector<int64_t> waits;         // how long each lock stays refused, -1 for good
    std::vector<int64_t> want_lasted;   // each wait's time, within 2 ms
    std::vector<bool> want_given_up;
  };
  const Case cases[] = {
      {"no limit: every wait lasts as long as the lock is held", -1, {3000, 4000}, {3000, 4000}, {false, false}},
      {"two waits of 3 s with a limit of 5 s: the second gives up after 2 s", 5, {3000, 3000},
       {3000, 2000}, {false, true}},
      {"waits under the limit together all end normally", 5, {1000, 1000, 1000}, {1000, 1000, 1000},
       {false, false, false}},
      {"a limit of 0 gives up at the first refusal", 0, {-1}, {0}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lock_wait_give_ups();
    set_lock_wait_limit(c.limit_s);
    for (size_t k = 0; k < c.waits.size(); ++k) {
      Outcome o = wait_for(c.waits[k]);
      EXPECT_NEAR(static_cast<double>(o.lasted_ms), static_cast<double>(c.want_lasted[k]), 2.0) << k;
      EXPECT_EQ(o.given_up, c.want_given_up[k]) << k;
    }
    EXPECT_EQ(lock_wait_give_ups() != 0, c.want_given_up.back());
  }
}

TEST_F(LockWaitTest, AfterAGiveUpTheCleanUpWaitsOnlyForAMoment) {
  set_lock_wait_limit(3);
  ASSERT_TRUE(wait_for(-1).given_up);
  int64_t gave_up_at = clock_.now();
  // A lock held for a moment (another program's claim) is still waited out.
  Outcome moment = wait_for(5);
  EXPECT_FALSE(moment.given_up);
  // Locks held for long are not: each is given up after a moment, and all
  // of them together stay far inside the second the run has to end.
  for (int k = 0; k < 100; ++k) {
    Outcome o = wait_for(-1);
    EXPECT_TRUE(o.given_up);
    EXPECT_LE(o.lasted_ms, 21);
  }
  EXPECT_LE(clock_.now() - gave_up_at, 400);
  // Told once, after 2 s of the first wait; never by the short ones.
  EXPECT_EQ(clock_.err(), "varnolt: waiting for the update lock of MAILTOCO (another workstation holds it)...\n");
}

}  // namespace
