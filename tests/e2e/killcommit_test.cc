// The purge with the engine's group commit killed inside a commit: after
// a hold's change record reached the change file and before its first
// table write, and between its table writes.  A plain run straight after
// (or the repair, then a plain run) must leave the area sound, nothing due
// left and every item that was not due as it was: the record is finished
// by whoever opens the table next.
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
constexpr char kGroup[] = "KILLAT_GROUP_COMMIT=1";
constexpr size_t kCommits = ts::for_build<size_t>(4, 2);  // commits killed inside, per table

// The file each write went to (upper-cased DOS path, backslashes) and its
// offset.
class WriteRecorder final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  std::vector<std::pair<std::string, int64_t>> writes;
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
};

struct Stage {
  ts::TempDir dir;
  ts::AreaSnapshot before;
  std::vector<std::string> kept, due;
  std::unique_ptr<ts::DirImage> image;
  // Kill points: just before a table write of a commit (1-based write
  // numbers), and what they are.
  std::vector<std::pair<size_t, std::string>> kills;
  std::string error;
};

Stage* make_stage() {
  Stage* st = new Stage;
  st->error = ts::make_sample_area(st->dir.path(), {"--items", std::to_string(kItems), "--seed", "29",
                                                    "--enclosure-files", "40"}, &st->before, &st->image);
  if (!st->error.empty()) return st;
  WriteRecorder rec(host::posix_host());
  {
    ts::ScopedHost scope(&rec);
    db_group_commit(true);
    ts::PurgeRun r = ts::run_purge_here({kHoldOption, kCutoff, st->dir.path()});
    db_group_commit(false);
    if (r.exit_code != 0) st->error = "the uninterrupted purge ended with " + std::to_string(r.exit_code);
  }
  access_reset();
  forget_earlier_error();
  ts::AreaSnapshot purged = ts::snapshot_of(st->dir.path());
  for (const auto& [id, state] : st->before.items) (purged.of(id).empty() ? st->due : st->kept).push_back(id);
  st->image->restore();
  ts::PurgeRun counted = ts::run_program(ts::killat_program(), {"write", "0", "purge", kHoldOption, kCutoff,
                                                                st->dir.path()}, "", {kGroup});
  if (st->error.empty() && ts::killat_count(counted) != static_cast<long>(rec.writes.size())) {
    st->error = "killat counted " + std::to_string(ts::killat_count(counted)) + " writes, not " +
                std::to_string(rec.writes.size());
  }
  st->image->restore();
  // The commits of each table with at least two table writes: a kill
  // before each of their table writes.
  std::map<std::string, size_t> commits;
  const auto& w = rec.writes;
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
  static std::unique_ptr<Stage> s(make_stage());
  return *s;
}

std::string sound_and_whole(const std::string& dir) {
  Stage& st = stage();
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
      EXPECT_EQ(sound_and_whole(dir), "");
    }
  }
}

}  // namespace
