// How long the purge holds MAILTOCO's update lock (--hold-ms), measured on
// a clock that moves one millisecond per file operation: no hold outlasts
// --hold-ms by more than one removal, holds take several removals when
// allowed, --hold-ms 0 takes the lock for each delete alone as always,
// MAILNOTE and MAILENCL are open only around a hold, a side table that
// another program holds exclusively costs at most one refused claim per
// hold, and every report and every file ends the same whatever the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/engine.h"
#include "purge/purge.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

namespace ts = testing_support;

constexpr uint32_t kTocoUpdate = ts::lock_update_at(ts::kMailtocoSlot);
constexpr uint32_t kNoteExclusive = ts::lock_exclusive_at(ts::kMailnoteSlot);

// A clock of one tick (millisecond) per file operation and per millisecond
// paused (without sleeping), and a log of the lock file's requests: each
// hold of MAILTOCO's update lock (its ticks), the record locks of MAILTOCO,
// the claims' tries of MAILNOTE's exclusive byte, and the open counts of
// the side tables whenever an item's record is locked between holds.
class HoldClock : public host::HostWrapper {
 public:
  explicit HoldClock(std::string lock_file) : HostWrapper(host::native_host()), lock_file_(std::move(lock_file)) {}

  int64_t monotonic_ms() override { return ticks_; }
  // Microseconds of the same clock; a release of MAILTOCO's update lock
  // takes release_cost_us of them (a round trip to a share).
  int64_t monotonic_us() override { return ticks_ * 1000 + extra_us_; }
  void set_release_cost_us(int64_t us) { release_cost_us_ = us; }
  // Each read and write of MAILNOTE's and MAILENCL's files takes this many
  // milliseconds more (their remains are slow to delete, as on a share).
  void set_side_cost_ms(int64_t ms) { side_cost_ = ms; }
  void pause_ms(int ms) override {
    ticks_ += ms;
    if (held_since_ < 0) paused_ += ms;
  }

  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    ++ticks_;
    int fd = HostWrapper::open(p, a, info);
    bool mapped = false;
    std::string name = host::upper_ascii(std::filesystem::path(host::map_path(p, &mapped)).filename().string());
    if (fd >= 0 && name == "TALVERN.LOK") lock_fds_.push_back(fd);
    if (fd >= 0 && (name.rfind("MAILNOTE", 0) == 0 || name.rfind("MAILENCL", 0) == 0)) {
      side_fds_.push_back(fd);
    }
    return fd;
  }
  int close(int fd) override {
    ++ticks_;
    lock_fds_.erase(std::remove(lock_fds_.begin(), lock_fds_.end(), fd), lock_fds_.end());
    side_fds_.erase(std::remove(side_fds_.begin(), side_fds_.end(), fd), side_fds_.end());
    return HostWrapper::close(fd);
  }
  long read_at(int fd, void* b, size_t n, int64_t off) override {
    ++ticks_;
    if (is_side(fd)) ticks_ += side_cost_;
    return HostWrapper::read_at(fd, b, n, off);
  }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    ++ticks_;
    if (is_side(fd)) ticks_ += side_cost_;
    if (held_since_ >= 0 && !is_lock_file(fd)) wrote_ = true;
    return HostWrapper::write_at(fd, b, n, off);
  }
  int64_t size(int fd) override {
    ++ticks_;
    return HostWrapper::size(fd);
  }
  int remove(const std::string& p) override {
    ++ticks_;
    return HostWrapper::remove(p);
  }
  int lock_region(int fd, int64_t off, int64_t n) override {
    ++ticks_;
    int r = HostWrapper::lock_region(fd, off, n);
    if (!is_lock_file(fd) || n != 1) return r;
    if (off == kTocoUpdate && r == host::kLockOk) {
      held_since_ = ticks_;
      gap_before.push_back(released_at_ >= 0 ? ticks_ - released_at_ : -1);
      paused_before.push_back(paused_);
      paused_ = 0;
    }
    if (off == kNoteExclusive) {
      ++note_exclusive_tries[held_since_ >= 0 ? static_cast<long>(holds.size()) : -1L];
    }
    if (off >= ts::sample_record_lock_at(1, 0) &&
        (static_cast<uint32_t>(off) - ts::sample_record_lock_at(0, 0)) % 32 == ts::kMailtocoSlot) {
      record_lock_ticks.push_back(ticks_);
      if (held_since_ < 0) {
        note_open_counts.push_back(ts::lock_file_open_count(lock_file_, ts::kMailnoteSlot));
        encl_open_counts.push_back(ts::lock_file_open_count(lock_file_, ts::kMailenclSlot));
      }
    }
    return r;
  }
  bool unlock_spans_locks() override { return spans_; }
  void set_unlock_spans_locks(bool on) { spans_ = on; }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    ++ticks_;
    if (is_lock_file(fd) && off >= ts::sample_record_lock_at(1, 0)) {
      ++record_unlocks;
      if (held_since_ >= 0) ++record_unlocks_in_hold;
    }
    if (is_lock_file(fd) && off == kTocoUpdate && n == 1 && held_since_ >= 0) {
      holds.push_back(ticks_ - held_since_);
      hold_wrote.push_back(wrote_);
      wrote_ = false;
      held_since_ = -1;
      extra_us_ += release_cost_us_;
      released_at_ = ticks_;
    }
    return HostWrapper::unlock_region(fd, off, n);
  }

  std::vector<int64_t> holds;             // ticks each hold lasted
  // Whether a table was written during each hold: a hold of removals, not
  // one that only made a walk step again under the lock.
  std::vector<bool> hold_wrote;
  std::vector<int64_t> paused_before;     // ms paused since the hold before
  std::vector<int64_t> gap_before;        // ticks since the hold before ended, -1 none
  std::vector<int64_t> record_lock_ticks;  // when MAILTOCO record locks were asked for
  // At each record lock of MAILTOCO taken while no hold is in force (an
  // item's, before its hold begins).
  std::vector<int> note_open_counts;
  std::vector<int> encl_open_counts;
  std::map<long, int> note_exclusive_tries;  // by hold (its index), -1 outside holds
  int record_unlocks = 0;          // requests that give record locks back
  int record_unlocks_in_hold = 0;  // of them, while MAILTOCO's update lock is held

 private:
  bool spans_ = false;
  bool is_lock_file(int fd) const {
    return std::find(lock_fds_.begin(), lock_fds_.end(), fd) != lock_fds_.end();
  }
  bool is_side(int fd) const {
    return std::find(side_fds_.begin(), side_fds_.end(), fd) != side_fds_.end();
  }
  std::string lock_file_;
  std::vector<int> lock_fds_;
  std::vector<int> side_fds_;  // MAILNOTE's and MAILENCL's files
  int64_t side_cost_ = 0;
  int64_t released_at_ = -1;
  int64_t ticks_ = 0;
  int64_t held_since_ = -1;
  int64_t paused_ = 0;
  bool wrote_ = false;
  int64_t release_cost_us_ = 0;
  int64_t extra_us_ = 0;
};

// Every file of a directory, by name, but the change files: their last
// record is the last commit's, which holds as many changes as its hold;
// the removal file only as whether it still notes an item (its bytes tell
// how many holds wrote it).
std::map<std::string, std::vector<uint8_t>> files_of(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool change_file = name.ends_with(".J") && name != "VARNOLT.J";
    if (!e.is_regular_file() || change_file) continue;
    std::vector<uint8_t> bytes = ts::read_file(e.path().string());
    if (name == "VARNOLT.J") bytes = {static_cast<uint8_t>(ts::removal_file_notes(bytes).empty() ? 0 : 1)};
    out[name] = bytes;
  }
  return out;
}

struct HoldRun {
  ts::PurgeRun purge;
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<int64_t> holds;
  long removal_holds = 0;  // the holds in which a table was written
  int64_t shortest_pause = 1 << 30;  // between the end of a removal hold and the next hold
  int64_t longest_pause = 0;
  int64_t shortest_gap = 1 << 30;    // ticks from the end of a removal hold to the next hold
  int64_t longest_step = 0;  // the longest time between two record locks
  std::vector<int> note_open_counts;
  std::vector<int> encl_open_counts;
  std::map<long, int> note_exclusive_tries;
  int record_locks = 0;  // record locks asked for (MAILTOCO's and MAILENCL's)
  int record_unlocks = 0;
  int record_unlocks_in_hold = 0;
};

class PurgeHolds : public ::testing::Test {
 protected:
  void TearDown() override {
    access_reset();
  }

  // A sample area of n items, and its image to purge afresh each time.
  bool make_sample(int n) {
    area_ = std::make_unique<ts::MailArea>(ts::reliability_items(n));
    if (!area_->ok()) return false;
    image_ = std::make_unique<ts::DirImage>(area_->path());
    return true;
  }
  std::unique_ptr<ts::MailArea> area_;
  std::unique_ptr<ts::DirImage> image_;

  // Purges a fresh copy of the area (with `exclusive`, while another
  // process holds MAILNOTE open exclusively).
  // hold_ms < 0: no --hold-ms (the bound follows the round trip); extra
  // options go before the date.
  HoldRun purge(const ts::MailArea& area, const ts::DirImage& image, int hold_ms,
                bool exclusive = false, int64_t release_cost_us = 0, int64_t side_cost_ms = 0,
                std::vector<std::string> extra = {}, bool spans = false) {
    HoldRun run;
    EXPECT_TRUE(image.restore());
    // (restore writes every file afresh: the holder locks the new one.)
    ts::LockHolder holder;
    if (exclusive) {
      EXPECT_TRUE(holder.start(area.file("TALVERN.LOK"), {{kNoteExclusive, 1}})) << holder.reply();
    }
    HoldClock clock(area.file("TALVERN.LOK"));
    clock.set_release_cost_us(release_cost_us);
    clock.set_side_cost_ms(side_cost_ms);
    clock.set_unlock_spans_locks(spans);
    {
      ts::ScopedHost use(&clock);
      std::vector<std::string> args = extra;
      if (hold_ms >= 0) {
        args.push_back("--hold-ms");
        args.push_back(std::to_string(hold_ms));
      }
      args.push_back(ts::kReliabilityCutoff);
      args.push_back(area.dos_dir());
      db_forget_round_trips();
      run.purge = ts::run_purge_here(args);
    }
    access_reset();
    if (exclusive) holder.stop();
    run.files = files_of(area.path());
    run.holds = clock.holds;
    run.removal_holds = std::count(clock.hold_wrote.begin(), clock.hold_wrote.end(), true);
    for (size_t i = 1; i < clock.paused_before.size() && i <= clock.hold_wrote.size(); ++i) {
      if (!clock.hold_wrote[i - 1]) continue;
      run.shortest_gap = std::min(run.shortest_gap, clock.gap_before[i]);
      run.shortest_pause = std::min(run.shortest_pause, clock.paused_before[i]);
      run.longest_pause = std::max(run.longest_pause, clock.paused_before[i]);
    }
    for (size_t i = 1; i < clock.record_lock_ticks.size(); ++i) {
      run.longest_step =
          std::max(run.longest_step, clock.record_lock_ticks[i] - clock.record_lock_ticks[i - 1]);
    }
    run.note_open_counts = clock.note_open_counts;
    run.encl_open_counts = clock.encl_open_counts;
    run.note_exclusive_tries = clock.note_exclusive_tries;
    run.record_unlocks = clock.record_unlocks;
    run.record_unlocks_in_hold = clock.record_unlocks_in_hold;
    return run;
  }
};

TEST_F(PurgeHolds, HoldsAreBoundedByHoldMsAndLeaveEverythingAsOneRemovalPerHold) {
  ASSERT_TRUE(make_sample(60)) << area_->error();
  const ts::MailArea& area = *area_;
  const ts::DirImage& image = *image_;

  // --hold-ms 0: the lock is taken for each delete alone, as always.
  HoldRun alone = purge(area, image, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;
  const long removed = std::count(alone.purge.out.begin(), alone.purge.out.end(), '\n') - 4;
  ASSERT_GT(removed, 20);
  // (Walk steps that could not confirm their neighbours are made again
  // under holds of their own, which write nothing.)
  EXPECT_EQ(alone.removal_holds, removed);

  for (int hold_ms : {5, 40, 200, 1000}) {
    SCOPED_TRACE("--hold-ms " + std::to_string(hold_ms));
    HoldRun r = purge(area, image, hold_ms);
    EXPECT_EQ(r.purge.exit_code, 0);
    EXPECT_EQ(r.purge.out, alone.purge.out);
    EXPECT_TRUE(r.files == alone.files) << "the files end otherwise";
    ASSERT_FALSE(r.holds.empty());
    // Several removals per hold once a removal takes less than the limit,
    // and no hold beyond its limit by more than one step of the walk (a
    // removal, or the look at an item).
    if (hold_ms >= 200) {
      EXPECT_LT(r.removal_holds, removed / 2);
    }
    for (int64_t d : r.holds) EXPECT_LE(d, hold_ms + r.longest_step);
    // Between two holds a gap, for another program waiting for the lock
    // (it asks about once a millisecond).
    if (r.removal_holds > 1) {
      EXPECT_GE(r.shortest_gap, 1);
    }
    // The side tables are open only around a hold (opened just before it):
    // never between holds, where the next item's record lock is taken.
    for (int n : r.note_open_counts) EXPECT_EQ(n, 0);
    for (int n : r.encl_open_counts) EXPECT_EQ(n, 0);
    // With a limit hardly in reach, a few holds for the whole run.
    if (hold_ms == 1000) {
      EXPECT_LE(r.removal_holds, 3);
    }
  }
}

// The gap after a hold is a millisecond and twice the time the release
// took: on a share, where the release is a round trip, another program's
// requests come less often and the gap has to be wider to meet one.  What
// the purge does meanwhile counts towards the gap; the rest is paused.
TEST_F(PurgeHolds, TheGapAfterAHoldGrowsWithTheTimeTheReleaseTook) {
  ASSERT_TRUE(make_sample(40)) << area_->error();
  const ts::MailArea& area = *area_;
  const ts::DirImage& image = *image_;
  HoldRun alone = purge(area, image, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;

  // The release is one file operation, one millisecond of this clock,
  // and release_us more: the gap is 1 ms and twice that, at most 100 ms.
  struct Case {
    int64_t release_us;
    int64_t gap_ms;
  };
  for (const Case& c : {Case{0, 3}, Case{300, 4}, Case{600, 5}, Case{5000, 13}, Case{900000, 100}}) {
    SCOPED_TRACE("a release of " + std::to_string(c.release_us) + " us");
    HoldRun r = purge(area, image, 5, false, c.release_us);
    EXPECT_EQ(r.purge.out, alone.purge.out);
    EXPECT_TRUE(r.files == alone.files) << "the files end otherwise";
    ASSERT_GT(r.removal_holds, 1);
    EXPECT_GE(r.shortest_gap, c.gap_ms);
    EXPECT_LE(r.longest_pause, c.gap_ms);
    if (c.gap_ms >= 13) {
      EXPECT_GT(r.longest_pause, 0) << "the gap was not waited for";
    }
  }
}

// When the side tables are slow (a share), an item's note text and
// enclosures still go within the hold that removes its last recipient
// record, with MAILNOTE and MAILENCL opened once for the hold (before
// MAILTOCO's lock is taken) instead of once for each item: a hold ends
// before an item whose removal would carry it past --hold-ms, going by
// the removals timed so far, so that none lasts more than its limit and
// one removal.
TEST_F(PurgeHolds, RemainsGoWithinTheHoldAndTheSideTablesOpenOncePerHold) {
  ASSERT_TRUE(make_sample(40)) << area_->error();
  const ts::MailArea& area = *area_;
  const ts::DirImage& image = *image_;
  HoldRun alone = purge(area, image, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;

  constexpr int kHoldMs = 200;
  constexpr int64_t kSideCost = 2;  // every read or write of MAILNOTE and MAILENCL
  HoldRun fast = purge(area, image, kHoldMs);
  HoldRun slow = purge(area, image, kHoldMs, false, 0, kSideCost);
  for (const HoldRun* r : {&fast, &slow}) {
    EXPECT_EQ(r->purge.out, alone.purge.out);
    EXPECT_TRUE(r->files == alone.files) << "the files end otherwise";
  }
  ASSERT_GT(slow.removal_holds, 2);
  int alone_claims = 0;
  for (const auto& [hold, n] : alone.note_exclusive_tries) alone_claims += n;
  int slow_claims = 0;
  for (const auto& [hold, n] : slow.note_exclusive_tries) slow_claims += n;
  // Each removal that reaches MAILNOTE opens it without a hold; within
  // holds, one open a hold.
  EXPECT_LE(slow_claims, slow.removal_holds);
  EXPECT_LT(slow_claims, alone_claims) << ::testing::PrintToString(slow.holds);
  int64_t longest = 0;
  for (int64_t d : slow.holds) {
    EXPECT_LE(d, kHoldMs + slow.longest_step);
    longest = std::max(longest, d);
  }
  EXPECT_GT(longest, kHoldMs / 2) << "the holds ended too early";
}

TEST_F(PurgeHolds, ASideTableHeldExclusivelyCostsOneRefusedClaimPerHold) {
  ASSERT_TRUE(make_sample(40)) << area_->error();
  const ts::MailArea& area = *area_;
  const ts::DirImage& image = *image_;

  // The note texts stay: the run says why and ends with 9.
  HoldRun alone = purge(area, image, 0, true);
  ASSERT_EQ(alone.purge.exit_code, 9) << alone.purge.out;
  EXPECT_NE(alone.purge.out.find("stays: MAILNOTE is held open exclusively by another program)\n"), std::string::npos)
      << alone.purge.out;
  int alone_tries = 0;
  for (const auto& [hold, n] : alone.note_exclusive_tries) alone_tries += n;
  EXPECT_GE(alone_tries, 2 * 20) << "MAILNOTE was not refused for each item";

  for (int hold_ms : {200, 1000}) {
    SCOPED_TRACE("--hold-ms " + std::to_string(hold_ms));
    HoldRun held = purge(area, image, hold_ms, true);
    EXPECT_EQ(held.purge.exit_code, 9);
    EXPECT_EQ(held.purge.out, alone.purge.out);
    EXPECT_TRUE(held.files == alone.files) << "the remains differ";
    EXPECT_LT(held.holds.size(), alone.holds.size());
    int tries = 0;
    for (const auto& [hold, n] : held.note_exclusive_tries) {
      // (Between holds each removal claims for itself, as without holds.)
      if (hold >= 0) {
        EXPECT_LE(n, 20) << "more than one refused claim in hold " << hold;
      }
      tries += n;
    }
    EXPECT_LT(tries, alone_tries);
  }
  // The remains are those of a removal whose MAILNOTE open is refused:
  // every note block is still there.
  HoldRun free_run = purge(area, image, 0);
  EXPECT_EQ(free_run.purge.exit_code, 0);
  std::string without_cause = alone.purge.out;
  const size_t cause = without_cause.find("  (the note text of item ");
  ASSERT_NE(cause, std::string::npos);
  without_cause.erase(cause, without_cause.find('\n', cause) + 1 - cause);
  EXPECT_EQ(free_run.purge.out, without_cause);
  EXPECT_FALSE(free_run.files == alone.files);
  EXPECT_TRUE(free_run.files.at("MAILNOTE") != alone.files.at("MAILNOTE"));
}

// --hold-items N: a hold ends after N removals, whatever time is left.
TEST_F(PurgeHolds, AHoldEndsAfterHoldItemsRemovals) {
  ASSERT_TRUE(make_sample(40)) << area_->error();
  HoldRun alone = purge(*area_, *image_, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;
  const long removed = std::count(alone.purge.out.begin(), alone.purge.out.end(), '\n') - 4;
  for (int n : {1, 3, 8}) {
    SCOPED_TRACE("--hold-items " + std::to_string(n));
    HoldRun r = purge(*area_, *image_, 1000, false, 0, 0, {"--hold-items", std::to_string(n)});
    EXPECT_EQ(r.purge.out, alone.purge.out);
    EXPECT_TRUE(r.files == alone.files) << "the files end otherwise";
    EXPECT_EQ(r.removal_holds, (removed + n - 1) / n);
  }
}

// The record locks of a hold's removals are kept until the hold has
// committed and given MAILTOCO's update lock back: none goes back while it
// is held.  Where one unlock gives back every lock in its range, one
// request per hold gives them all back; else one each.
TEST_F(PurgeHolds, RecordLocksAreKeptUntilTheHoldHasCommitted) {
  ASSERT_TRUE(make_sample(40)) << area_->error();
  HoldRun alone = purge(*area_, *image_, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;
  for (bool spans : {false, true}) {
    SCOPED_TRACE(spans ? "one unlock spans them" : "one unlock each");
    HoldRun r = purge(*area_, *image_, 1000, false, 0, 0, {"--hold-items", "8"}, spans);
    EXPECT_EQ(r.purge.out, alone.purge.out);
    EXPECT_TRUE(r.files == alone.files) << "the files end otherwise";
    ASSERT_GT(r.removal_holds, 1);
    EXPECT_EQ(r.record_unlocks_in_hold, 0);
    if (spans) {
      EXPECT_EQ(r.record_unlocks, r.removal_holds);
    } else {
      EXPECT_GE(r.record_unlocks, 8 * (r.removal_holds - 1));
    }
  }
}

// More removals than the lock file's list of record locks has room for (3
// a table of the lock file): the hold commits what it changed so far,
// gives those locks back and goes on under its update locks.
TEST_F(PurgeHolds, AHoldWhoseRecordLocksFillUpCommitsAndGoesOn) {
  ASSERT_TRUE(make_sample(200)) << area_->error();
  HoldRun alone = purge(*area_, *image_, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;
  HoldRun big = purge(*area_, *image_, 1000, false, 0, 0, {"--hold-items", "254"}, true);
  EXPECT_EQ(big.purge.out, alone.purge.out);
  EXPECT_TRUE(big.files == alone.files) << "the files end otherwise";
  EXPECT_GT(big.record_unlocks_in_hold, 0);
}

// Without --hold-ms the time bound is the larger of 10 ms and 150 round
// trips, a round trip being the median time of one read: on this clock a
// read takes a millisecond, so a hold may last about 150 ms.
TEST_F(PurgeHolds, WithoutHoldMsTheBoundFollowsTheRoundTrip) {
  ASSERT_TRUE(make_sample(60)) << area_->error();
  HoldRun alone = purge(*area_, *image_, 0);
  ASSERT_EQ(alone.purge.exit_code, 0) << alone.purge.out;
  HoldRun given = purge(*area_, *image_, 10, false, 0, 0, {"--hold-items", "254"});
  HoldRun r = purge(*area_, *image_, -1, false, 0, 0, {"--hold-items", "254"});
  for (const HoldRun* run : {&given, &r}) {
    EXPECT_EQ(run->purge.out, alone.purge.out);
    EXPECT_TRUE(run->files == alone.files) << "the files end otherwise";
  }
  int64_t longest = 0;
  for (int64_t d : r.holds) longest = std::max(longest, d);
  int64_t longest_given = 0;
  for (int64_t d : given.holds) longest_given = std::max(longest_given, d);
  EXPECT_LE(longest_given, 10 + given.longest_step);
  EXPECT_GT(longest, longest_given);
  EXPECT_GT(longest, 100);
  EXPECT_LE(longest, 150 + r.longest_step);
  EXPECT_LT(r.removal_holds, given.removal_holds);
}

}  // namespace
