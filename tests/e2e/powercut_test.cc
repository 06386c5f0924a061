// The power cut: the purge stopped just before one of its writes, and
// every write not yet synced lost (or each of its 512-byte sectors kept or
// lost at random, a write torn), at points spread over whole runs of a
// 600-item area.  Then a plain run, straight after.
//
// With --sync, what it promises it keeps: the next run ends with exit
// code 0 and leaves the area sound (varnolt-check passes), nothing due
// left, every item that was not due as it was.  Without --sync a cut may
// lose or tear any write of the run: the next run refuses (exit code 9)
// what it meets, including the last change of each table when some of
// its writes were lost, and the repair mends what it leaves.  A torn
// write of an earlier change that no later change reads goes unseen by
// the next run, which then ends 0 on an unsound area: such runs are
// counted and shown, and the repair must mend them.
//
// The cut comes from the test helper killat ("cut", "tear"), which runs
// the purge through the power-cut host (tests/support/powercut_host.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"

namespace ts = testing_support;

namespace {

constexpr int kItems = 600;
constexpr int kCutsPerCase = ts::for_build(24, 6);  // over whole runs, all shards together
constexpr int kShards = 6;
constexpr char kCutoff[] = "12/31/89";
constexpr char kHoldOption[] = "--hold-ms=0";

struct Stage {
  ts::TempDir dir;
  ts::AreaSnapshot before;
  std::vector<std::string> kept, due;
  std::unique_ptr<ts::DirImage> image;
  long writes[2] = {0, 0};  // of a whole run, without and with --sync
  std::string error;
};

std::vector<std::string> purge_args(bool sync, const std::string& dir) {
  std::vector<std::string> a = {kHoldOption, kCutoff, dir};
  if (sync) a.insert(a.begin(), "--sync");
  return a;
}

Stage* make_stage() {
  Stage* st = new Stage;
  st->error = ts::make_sample_area(st->dir.path(), {"--items", std::to_string(kItems), "--seed", "23",
                                                    "--enclosure-files", "40"}, &st->before, &st->image);
  if (!st->error.empty()) return st;
  for (bool sync : {false, true}) {
    std::vector<std::string> args = {"cut", "0", "purge"};
    for (const std::string& a : purge_args(sync, st->dir.path())) args.push_back(a);
    ts::PurgeRun r = ts::run_program(ts::killat_program(), args);
    st->writes[sync] = ts::killat_count(r);
    if (r.exit_code != 0 && st->error.empty()) st->error = "the whole run ended with " + std::to_string(r.exit_code);
    if (sync) {
      ts::AreaSnapshot purged = ts::snapshot_of(st->dir.path());
      for (const auto& [id, state] : st->before.items) (purged.of(id).empty() ? st->due : st->kept).push_back(id);
    }
    st->image->restore();
  }
  return st;
}

Stage& stage() {
  static std::unique_ptr<Stage> s(make_stage());
  return *s;
}

// Runs without --sync that ended 0 on an area the check then found unsound.
int unseen_tear_trials = 0;

// What is wrong with the area after a run that ended 0: "" when sound,
// with nothing due left and every kept item as it was.
std::string sound_and_whole(const std::string& dir) {
  Stage& st = stage();
  return ts::sound_and_whole(dir, st.before, st.kept, st.due);
}

// Cuts the power before the nth write of a run (with the engine's group
// commit, or change by change), then runs the purge again.
std::string cut_and_run(const char* how, bool sync, bool group, long n) {
  Stage& st = stage();
  if (!st.image->restore()) return "the area could not be put back";
  const std::string dir = st.dir.path();
  std::vector<std::string> args = {how, std::to_string(n), "purge"};
  for (const std::string& a : purge_args(sync, dir)) args.push_back(a);
  ts::PurgeRun cut = ts::run_program(ts::killat_program(), args, "", {group ? "KILLAT_GROUP_COMMIT=1" : "KILLAT_GROUP_COMMIT=0"});
  if (cut.exit_code != -1) return "the power was not cut: exit code " + std::to_string(cut.exit_code);
  ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
  if (sync) {
    if (again.exit_code != 0) return "the next run ended with " + std::to_string(again.exit_code) + ":\n" + again.out;
    return sound_and_whole(dir);
  }
  if (again.exit_code == 0) {
    ts::CheckRun c = ts::run_check(dir);
    if (c.exit_code == 0) return "";
    ++unseen_tear_trials;
  }
  ts::PurgeRun repair = ts::run_program(ts::check_program(), {"--repair", "--reset-claims", dir});
  ts::CheckRun c = ts::run_check(dir);
  if (c.exit_code != 0) return "the repair did not mend it:\n" + repair.out + c.out;
  return "";
}

struct CutCase {
  const char* how;
  bool sync;
  bool group;
};

class PowerCutAt : public ::testing::TestWithParam<int> {};

TEST_P(PowerCutAt, TheNextRunLeavesASoundAreaOrRefuses) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  unseen_tear_trials = 0;
  for (const CutCase& c : {CutCase{"cut", true, false}, CutCase{"tear", true, false}, CutCase{"cut", false, false},
                           CutCase{"tear", false, false}, CutCase{"cut", true, true}, CutCase{"tear", true, true},
                           CutCase{"tear", false, true}}) {
    // (A run with group commit writes less, so the points differ; the
    // spread is over the change-by-change run's writes.)
    const long total = st.writes[c.sync];
    ASSERT_GT(total, kCutsPerCase);
    for (int k = GetParam(); k < kCutsPerCase; k += kShards) {
      // Points spread over the run, off the shards' common grid.
      long n = 1 + (static_cast<long>(k) * total + total / 3) / kCutsPerCase;
      SCOPED_TRACE(std::string(c.how) + (c.sync ? " --sync" : "") + (c.group ? ", group commit" : "") +
                   ", before write " + std::to_string(n) + " of " + std::to_string(total));
      std::string wrong = cut_and_run(c.how, c.sync, c.group, n);
      if (wrong == "the power was not cut: exit code 0" && c.group) continue;  // the run ended first
      EXPECT_EQ(wrong, "");
    }
  }
  if (unseen_tear_trials > 0) {
    std::printf("runs without --sync that ended 0 on an unsound area, mended by the repair: %d\n", unseen_tear_trials);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerCutAt, ::testing::Range(0, kShards));

}  // namespace
