// The purge killed with SIGKILL at points spread over whole runs (before
// its Nth write, so that kills land inside index changes, and before its
// Nth file operation of any kind), then varnolt-check --repair, then a
// purge to completion.  Each time the area must be sound, nothing due may
// be left, no orphan either, and every record that was not due must still
// be there, unchanged and indexed.
//
// The points are fixed by the run's own counts and a seeded generator, so
// every run kills at the same places.  They are dealt out to shards that
// ctest runs in parallel.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"

namespace ts = testing_support;

namespace {

// Every write of a run (at most this many, evenly spread), and operations
// drawn at random.
constexpr long kWritePoints = ts::for_build(1000L, 40L);
constexpr int kOpPoints = ts::for_build(100, 20);
constexpr int kShards = 6;

// The repair's actions, as counted over the kills.
const char* const kActions[] = {"rebuilt the index file", "rebuilt the free-record chain", "removed the note text",
                                "removed enclosure record"};

struct KillPoint {
  const char* kind;  // "write" or "op"
  long n;
};

class RepairAfterKill : public ::testing::TestWithParam<int> {};

TEST_P(RepairAfterKill, RepairThenPurgeLeavesASoundAreaWithNothingDueAndEveryKeptRecord) {
  const int shard = GetParam();
  const ts::ReliabilityArea fixture(40);
  ASSERT_EQ(fixture.error(), "");
  const auto& [items, area, before, kept, image] = fixture;

  // The length of a whole run, in writes and in operations.
  ts::PurgeRun full = ts::run_program(ts::killat_program(), {"write", "0", "purge", ts::kReliabilityCutoff, area.path()});
  ASSERT_EQ(full.exit_code, 0) << full.out;
  const long writes = ts::killat_count(full);
  const ts::AreaSnapshot purged = area.snapshot();
  ASSERT_TRUE(image.restore());
  full = ts::run_program(ts::killat_program(), {"op", "0", "purge", ts::kReliabilityCutoff, area.path()});
  ASSERT_EQ(full.exit_code, 0) << full.out;
  const long ops = ts::killat_count(full);
  ASSERT_GT(writes, 100);
  ASSERT_GT(ops, writes);

  // Evenly over the writes, at random over the operations.
  std::vector<KillPoint> points;
  const long spread = writes < kWritePoints ? writes : kWritePoints;
  for (long i = 0; i < spread; ++i) points.push_back({"write", 1 + (writes - 1) * i / (spread - 1)});
  std::mt19937 rng(20261224);
  for (int i = 0; i < kOpPoints; ++i) points.push_back({"op", std::uniform_int_distribution<long>(1, ops)(rng)});

  int killed = 0, mended = 0;
  int tally[std::size(kActions)] = {};
  for (size_t i = static_cast<size_t>(shard); i < points.size(); i += kShards) {
    const KillPoint& p = points[i];
    SCOPED_TRACE(std::string("killed before ") + p.kind + " " + std::to_string(p.n));
    ASSERT_TRUE(image.restore());
    ts::PurgeRun k = ts::run_program(ts::killat_program(), {p.kind, std::to_string(p.n), "purge", ts::kReliabilityCutoff,
                                                        area.path()});
    ASSERT_EQ(k.exit_code, -1) << "the purge was not killed: " << k.out;
    ++killed;
    // The killed purge's claims stay counted: no program is running, so
    // the repair is told to clear them.
    ts::PurgeRun r = ts::run_program(ts::check_program(), {"--repair", "--reset-claims", area.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // More than the claims: lines of the tables.
    if (r.out.rfind("MAIL", 0) == 0 || r.out.find("\nMAIL") != std::string::npos) ++mended;
    for (size_t k = 0; k < std::size(kActions); ++k) {
      if (r.out.find(kActions[k]) != std::string::npos) ++tally[k];
    }
    ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {ts::kReliabilityCutoff, area.path()});
    ASSERT_EQ(again.exit_code, 0) << again.out;
    ts::CheckRun c = ts::run_check(area.path());
    ASSERT_EQ(c.exit_code, 0) << r.out << c.out;
    const ts::AreaSnapshot after = area.snapshot();
    ASSERT_TRUE(after.ok) << after.error;
    ASSERT_EQ(ts::kept_items_differ(before, after, kept), "") << r.out;
    ASSERT_EQ(ts::due_items_left(purged, after), "") << r.out;
  }
  std::printf("shard %d: %d kills over %ld writes and %ld operations; %d left damage the repair mended\n", shard,
              killed, writes, ops, mended);
  for (size_t k = 0; k < std::size(kActions); ++k) std::printf("  %4d x %s\n", tally[k], kActions[k]);
  EXPECT_GT(killed, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, RepairAfterKill, ::testing::Range(0, kShards));

}  // namespace
