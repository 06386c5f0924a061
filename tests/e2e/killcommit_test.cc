// The purge with the engine's group commit killed inside a commit: after
// a hold's change record reached the change file and before its first
// table write, and between its table writes; and, with MAILTOCO's holds,
// between the write of the hold's notes in VARNOLT.J and the change record
// they guard, and between MAILTOCO's commit and MAILNOTE's.  A plain run
// straight after (or the repair, then a plain run) must leave the area
// sound, nothing due left and every item that was not due as it was: the
// record is finished by whoever opens the table next, and the items by
// the next run.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/state.h"
#include "engine/engine.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace ts = testing_support;

namespace {

constexpr int kItems = 600;
constexpr char kCutoff[] = "12/31/89";
constexpr char kHoldOption[] = "--hold-ms=0";
// Holds that end by their number of removals or their lock list's room,
// not by the clock: the kill points fall in the same places every run.
constexpr char kLongHolds[] = "--hold-ms=1000";
constexpr char kGroup[] = "KILLAT_GROUP_COMMIT=1";
constexpr size_t kCommits = ts::for_build<size_t>(4, 2);  // commits killed inside, per table

// The file each write went to (upper-cased DOS path, backslashes) and its
// offset.  Its clock is killat's, a millisecond a reading, so that holds
// end where they end under killat.
class WriteRecorder final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  std::vector<std::pair<std::string, int64_t>> writes;
  int64_t monotonic_ms() override { return ticks_++; }
  int64_t monotonic_us() override { return monotonic_ms() * 1000; }
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return note(target().open(p, a, info), p);
  }
  int create(const std::string& p) override { return note(target().create(p), p); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    writes.emplace_back(names_[fd], off);
    return target().write_at(fd, b, n, off);
  }

 private:
  int note(int fd, const std::string& p) {
    if (fd < 0) return fd;
    std::string name = host::upper_ascii(p);
    for (char& c : name) c = c == '/' ? '\\' : c;
    names_[fd] = name;
    return fd;
  }
  std::map<int, std::string> names_;
  int64_t ticks_ = 0;
};

struct Stage {
  ts::TempDir dir;
  ts::AreaSnapshot before;
  std::vector<std::string> kept, due;
  std::unique_ptr<ts::DirImage> image;
  // Kill points: just before a table write of a commit (1-based write
  // numbers), and what they are.
  std::vector<std::pair<size_t, std::string>> kills;
  std::vector<std::pair<std::string, int64_t>> writes;  // of a whole run
  std::string error;
};

Stage* make_stage(const char* hold) {
  Stage* st = new Stage;
  st->error = ts::make_sample_area(st->dir.path(), {"--items", std::to_string(kItems), "--seed", "29",
                                                    "--enclosure-files", "40"}, &st->before, &st->image);
  if (!st->error.empty()) return st;
  WriteRecorder rec(host::posix_host());
  {
    ts::ScopedHost scope(&rec);
    db_group_commit(true);
    ts::PurgeRun r = ts::run_purge_here({hold, kCutoff, st->dir.path()});
    db_group_commit(false);
    if (r.exit_code != 0) st->error = "the uninterrupted purge ended with " + std::to_string(r.exit_code);
  }
  access_reset();
  forget_earlier_error();
  ts::AreaSnapshot purged = ts::snapshot_of(st->dir.path());
  for (const auto& [id, state] : st->before.items) (purged.of(id).empty() ? st->due : st->kept).push_back(id);
  st->image->restore();
  ts::PurgeRun counted =
      ts::run_program(ts::killat_program(), {"write", "0", "purge", hold, kCutoff, st->dir.path()}, "", {kGroup});
  if (st->error.empty() && ts::killat_count(counted) != static_cast<long>(rec.writes.size())) {
    st->error = "killat counted " + std::to_string(ts::killat_count(counted)) + " writes, not " +
                std::to_string(rec.writes.size());
  }
  st->image->restore();
  st->writes = rec.writes;
  return st;
}

// The commits of each table with at least two table writes: a kill
// before each of their table writes.
Stage* make_commit_stage() {
  Stage* st = make_stage(kHoldOption);
  std::map<std::string, size_t> commits;
  const auto& w = st->writes;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& f = w[i].first;
    if (!f.ends_with(".J") || f.ends_with("VARNOLT.J") || w[i].second != 0) continue;
    const std::string table = f.substr(0, f.size() - 2);
    size_t end = i + 1;
    while (end < w.size() && (w[end].first == table || w[end].first == table + ".I")) ++end;
    if (end - i < 3 || commits[table] >= kCommits) continue;
    ++commits[table];
    for (size_t k = i + 1; k < end; ++k) {
      st->kills.emplace_back(k + 1, "write " + std::to_string(k - i) + " of " + std::to_string(end - i - 1) +
                                        " of a commit of " + table);
    }
  }
  if (st->kills.empty() && st->error.empty()) st->error = "no commit with two table writes was found";
  return st;
}

Stage& stage() {
  static std::unique_ptr<Stage> s(make_commit_stage());
  return *s;
}

bool is_record(const std::pair<std::string, int64_t>& w) {
  return w.first.ends_with(".J") && !w.first.ends_with("VARNOLT.J") && w.second == 0;
}

// With MAILTOCO's holds: a kill just after a write of the hold's notes,
// before the change record it guards; and a kill just after MAILTOCO's
// commit, before the change record of MAILNOTE or MAILENCL that follows
// it (the items' recipient records are gone, their remains are not).
constexpr size_t kNoteKills = ts::for_build<size_t>(4, 2);
Stage* make_hold_stage() {
  Stage* st = make_stage(kLongHolds);
  const auto& w = st->writes;
  size_t notes = 0, remains = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (!is_record(w[i])) continue;
    if (w[i - 1].first.ends_with("VARNOLT.J") && notes < kNoteKills) {
      ++notes;
      st->kills.emplace_back(i + 1, "the change record after the notes' write " + std::to_string(i));
    }
    if (!w[i].first.ends_with("MAILTOCO.J") || remains >= kNoteKills) continue;
    for (size_t k = i + 1; k < w.size() && !w[k].first.ends_with("VARNOLT.J"); ++k) {
      if (!is_record(w[k])) continue;
      if (w[k].first.ends_with("MAILNOTE.J") || w[k].first.ends_with("MAILENCL.J")) {
        ++remains;
        st->kills.emplace_back(k + 1, "the record of " + w[k].first + " after MAILTOCO's commit");
      }
      break;
    }
  }
  if ((notes == 0 || remains == 0) && st->error.empty()) st->error = "no hold's notes and commits were found";
  return st;
}

Stage& hold_stage() {
  static std::unique_ptr<Stage> s(make_hold_stage());
  return *s;
}

std::string sound_and_whole(const Stage& st, const std::string& dir) {
  return ts::sound_and_whole(dir, st.before, st.kept, st.due);
}

TEST(KillInsideACommit, TheNextRunOrTheRepairFinishesIt) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  std::printf("%zu kill points inside commits\n", st.kills.size());
  for (bool repair : {false, true}) {
    for (const auto& [n, what] : st.kills) {
      SCOPED_TRACE(std::string(repair ? "repair, then a run: " : "a run: ") + "killed before " + what);
      ASSERT_TRUE(st.image->restore());
      const std::string dir = st.dir.path();
      ts::PurgeRun killed = ts::run_program(ts::killat_program(),
                                            {"write", std::to_string(n), "purge", kHoldOption, kCutoff, dir}, "",
                                            {kGroup});
      ASSERT_EQ(killed.exit_code, -1) << killed.out;
      if (repair) {
        ts::PurgeRun r = ts::run_program(ts::check_program(), {"--repair", "--reset-claims", dir});
        EXPECT_EQ(r.exit_code, 0) << r.out;
      }
      ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
      EXPECT_EQ(again.exit_code, 0) << again.out;
      EXPECT_EQ(sound_and_whole(st, dir), "");
    }
  }
}

TEST(KillAroundTheNotesOfAHold, TheNextRunFinishesTheItems) {
  Stage& st = hold_stage();
  ASSERT_EQ(st.error, "");
  for (const auto& [n, what] : st.kills) {
    SCOPED_TRACE("killed before " + what);
    ASSERT_TRUE(st.image->restore());
    const std::string dir = st.dir.path();
    ts::PurgeRun killed =
        ts::run_program(ts::killat_program(), {"write", std::to_string(n), "purge", kLongHolds, kCutoff, dir}, "",
                        {kGroup});
    ASSERT_EQ(killed.exit_code, -1) << killed.out;
    ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    // After MAILTOCO's commit the items' remains are left to the next run.
    if (what.ends_with("after MAILTOCO's commit")) {
      EXPECT_NE(again.out.find("  Finishing the removal of item "), std::string::npos) << again.out;
    }
    EXPECT_EQ(sound_and_whole(st, dir), "");
  }
}

}  // namespace
