// varnolt --archive DIR: what a purge removes is in the archive first.
// An export before the purge is the archive and the export after it
// together, without overlap; a dry run writes the preview and deletes
// nothing; a full disk under the archive stops the run before the next
// deletion; and after kills at points spread over whole runs, a second run
// leaves every removed record in the archive exactly once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access.h"
#include "access/state.h"
#include "host/fault_host.h"
#include "purge/purge.h"
#include "tests/support/area_fixture.h"
#include "tests/support/capture_host.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tools/export.h"

namespace {

using namespace testing_support;
using nlohmann::json;

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line without its line feed is no line
    v.push_back(json::parse(line));
  }
  return v;
}

std::string export_of(const std::string& dir) {
  test_support::CaptureHost cap(host::current_host());
  std::string prog = "varnolt-export";
  std::string d = dir;
  char* argv[] = {prog.data(), d.data(), nullptr};
  EXPECT_EQ(export_main(2, argv), 0) << cap.err();
  return cap.out();
}

// The lines of every archive file of dir.
std::vector<json> archive_lines(const std::string& dir) {
  std::vector<json> v;
  if (!std::filesystem::exists(dir)) return v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("varnolt-", 0) != 0 || e.path().extension() != ".jsonl") continue;
    std::vector<uint8_t> bytes = read_file(e.path().string());
    for (json& j : json_lines(std::string(bytes.begin(), bytes.end()))) v.push_back(std::move(j));
  }
  return v;
}

using RecordKey = std::pair<std::string, int32_t>;  // item, record

// How often each recipient record is in the lines.
std::map<RecordKey, int> record_counts(const std::vector<json>& lines) {
  std::map<RecordKey, int> m;
  for (const json& j : lines) {
    for (const json& r : j.at("recipients")) ++m[{j.at("item_id").get<std::string>(), r.at("record").get<int32_t>()}];
  }
  return m;
}

// Items by id with their recipients merged and sorted by record number.
std::map<std::string, json> merged_items(const std::vector<json>& lines) {
  std::map<std::string, json> m;
  for (const json& j : lines) {
    const std::string id = j.at("item_id").get<std::string>();
    auto it = m.find(id);
    if (it == m.end()) {
      m[id] = j;
      continue;
    }
    for (const json& r : j.at("recipients")) it->second["recipients"].push_back(r);
  }
  for (auto& [id, j] : m) {
    std::vector<json> rs(j["recipients"].begin(), j["recipients"].end());
    std::sort(rs.begin(), rs.end(), [](const json& a, const json& b) { return a.at("record") < b.at("record"); });
    j["recipients"] = rs;
  }
  return m;
}

struct ArchivedArea {
  TempDir top;
  std::string area;
  std::string archive;
  ArchivedArea(int items, int seed) : area(top.file("area")), archive(top.file("archive")) {
    ::mkdir(area.c_str(), 0700);
    ::mkdir(archive.c_str(), 0700);
    PurgeRun made = run_program(mkarea_program(), {area, "--items", std::to_string(items), "--seed",
                                                   std::to_string(seed), "--enclosure-files", "50"});
    EXPECT_EQ(made.exit_code, 0) << made.out;
  }
};

// The archive and the export after the purge hold disjoint recipient
// records and together give the export before it; an item that went
// wholly has its enclosure files in the archive.
TEST(Archive, WithTheExportAfterItGivesTheExportBefore) {
  struct Case {
    const char* name;
    bool by_user;
  };
  for (const Case& c : std::vector<Case>{{"by date", false}, {"one user", true}}) {
    SCOPED_TRACE(c.name);
    ArchivedArea a(80, 3);
    const std::vector<json> before_lines = json_lines(export_of(a.area));
    const std::map<std::string, json> before = merged_items(before_lines);
    std::vector<std::string> args = {"-s", "--archive", a.archive, "12/31/95", a.area};
    if (c.by_user) {
      const json& r = before_lines.front().at("recipients").at(0);
      args.push_back(r.at("TO_USERID").get<std::string>() + "@" + r.at("TO_WORKGROUP").get<std::string>() + "@" +
                     r.at("TO_DOMAIN").get<std::string>());
    }
    PurgeRun run = run_purge_here(args);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::vector<json> archived = archive_lines(a.archive);
    ASSERT_FALSE(archived.empty());
    const std::map<std::string, json> after = merged_items(json_lines(export_of(a.area)));
    const std::map<std::string, json> gone = merged_items(archived);
    std::map<RecordKey, int> gone_records = record_counts(archived);
    std::map<RecordKey, int> kept_records = record_counts(json_lines(export_of(a.area)));
    for (const auto& [k, n] : gone_records) {
      EXPECT_EQ(n, 1) << k.first << " " << k.second;
      EXPECT_EQ(kept_records.count(k), 0u) << k.first << " " << k.second;
    }
    EXPECT_NE(run.out.find("    archive: " + a.archive + "/varnolt-"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": " + std::to_string(gone_records.size()) + " recipient record"), std::string::npos)
        << run.out;
    for (const auto& [id, item] : before) {
      SCOPED_TRACE(id);
      std::vector<json> union_recipients;
      if (gone.count(id) != 0) {
        const json& g = gone.at(id);
        EXPECT_EQ(g.at("note"), item.at("note"));
        EXPECT_EQ(g.at("date"), item.at("date"));
        EXPECT_EQ(g.at("enclosures"), item.at("enclosures"));
        for (const json& r : g.at("recipients")) union_recipients.push_back(r);
      }
      if (after.count(id) != 0) {
        EXPECT_EQ(after.at(id).at("note"), item.at("note"));
        for (const json& r : after.at(id).at("recipients")) union_recipients.push_back(r);
      } else {
        // Wholly gone: its enclosure files are in the archive.
        for (const json& e : item.at("enclosures")) {
          if (!e.at("file").at("exists").get<bool>()) continue;
          const std::string copy = a.archive + "/enclosures/" + id + "/" + e.at("file").at("name").get<std::string>();
          ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
          EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(copy)), e.at("file").at("size").get<int64_t>());
        }
      }
      std::sort(union_recipients.begin(), union_recipients.end(),
                [](const json& x, const json& y) { return x.at("record") < y.at("record"); });
      EXPECT_EQ(json(union_recipients), item.at("recipients"));
    }
    EXPECT_FALSE(std::filesystem::exists(a.archive + "/VARNOLT-ARCHIVE.RUN"));
    EXPECT_EQ(verify_area(a.area), "");
  }
}

TEST(Archive, DryRunWritesThePreviewAndDeletesNothing) {
  ArchivedArea a(40, 4);
  const AreaSnapshot before = snapshot_of(a.area);
  PurgeRun dry = run_purge_here({"-n", "--archive", a.archive, "12/31/93", a.area});
  ASSERT_EQ(dry.exit_code, 0) << dry.out;
  const std::map<RecordKey, int> preview = record_counts(archive_lines(a.archive));
  const AreaSnapshot after = snapshot_of(a.area);
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_FALSE(std::filesystem::exists(a.archive + "/enclosures"));
  // What the real run then archives.
  TempDir real;
  PurgeRun run = run_purge_here({"--archive", real.path(), "12/31/93", a.area});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(record_counts(archive_lines(real.path())), preview);
  EXPECT_NE(dry.out.find("DRY RUN: " + std::to_string(preview.size()) + " recipient record"), std::string::npos);
}

// An archive that cannot even be started (its directory missing, or an
// empty --archive) ends the run before anything is deleted.
TEST(Archive, AMissingDirectoryDeletesNothing) {
  ArchivedArea a(10, 9);
  const AreaSnapshot before = snapshot_of(a.area);
  PurgeRun run = run_purge_here({"--archive", a.archive + "/missing", "12/31/99", a.area});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_NE(run.out.find("Unable to write the archive: cannot create the archive " + a.archive + "/missing/varnolt-"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("No such file or directory.\n"), std::string::npos) << run.out;
  PurgeRun empty = run_purge_here({"--archive=", "12/31/99", a.area});
  EXPECT_EQ(empty.exit_code, 9);
  EXPECT_NE(empty.out.find("--archive needs the directory the archive goes to."), std::string::npos) << empty.out;
  const AreaSnapshot after = snapshot_of(a.area);
  EXPECT_EQ(after.items, before.items);
}

// A double that knows the handle of the archive file (its name ends in
// ".jsonl") once the run has made it.
class ArchiveWatch : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int create_local(const std::string& p, bool fresh) override {
    int fd = HostWrapper::create_local(p, fresh);
    if (fd >= 0 && p.size() > 6 && p.compare(p.size() - 6, 6, ".jsonl") == 0) archive_fd_ = fd;
    return fd;
  }

 protected:
  int archive_fd_ = -1;
};

// Syncs of the archive file itself.
class ArchiveSyncs final : public ArchiveWatch {
 public:
  using ArchiveWatch::ArchiveWatch;
  int sync(int fd) override {
    if (fd == archive_fd_) ++syncs;
    return HostWrapper::sync(fd);
  }
  int syncs = 0;
};

// The archive is made durable before the deletions it covers reach the
// files: before each one when deletions are written at once, once per
// hold when the hold gathers them for its commit.
TEST(Archive, DurableOncePerHoldWhenTheHoldGathersTheDeletions) {
  for (bool gathered : {false, true}) {
    SCOPED_TRACE(gathered);
    ArchivedArea a(40, 8);
    const AreaSnapshot before = snapshot_of(a.area);
    const ExpectedPurge want = expected_purge(before, day("12/31/93"));
    ASSERT_GT(want.removed.size(), 10u);
    ArchiveSyncs count(host::native_host());
    db_group_commit(gathered);
    {
      ScopedHost scope(&count);
      PurgeRun run = run_purge_here({"--hold-ms", "1000", "--archive", a.archive, "12/31/93", a.area});
      EXPECT_EQ(run.exit_code, 0) << run.out;
    }
    db_group_commit(false);
    if (gathered) {
      EXPECT_GE(count.syncs, 1);
      EXPECT_LT(count.syncs, static_cast<int>(want.removed.size()) / 4);
    } else {
      EXPECT_EQ(count.syncs, static_cast<int>(want.removed.size()));
    }
    EXPECT_EQ(record_counts(archive_lines(a.archive)).size(), want.removed.size());
    EXPECT_EQ(purge_outcome(a.area, before, want.removed), "");
  }
}

// The disk under the archive fills after some lines: the run stops before
// the next deletion with exit code 9 and the cause, every record it
// deleted is in the archive, and the next run finishes the work.
TEST(Archive, FullDiskStopsTheRunBeforeTheNextDeletion) {
  for (int good : {0, 1, 5, 12}) {
    SCOPED_TRACE(good);
    ArchivedArea a(40, 5);
    const AreaSnapshot before = snapshot_of(a.area);
    const ExpectedPurge want = expected_purge(before, day("12/31/93"));
    ASSERT_GT(want.removed.size(), 13u);
    PurgeRun run;
    {
      host::FaultHost full(host::posix_host());
      // The run marker is one write; the lines follow.
      full.fill_local_disk_after(1 + good);
      ScopedHost scope(&full);
      run = run_purge_here({"--archive", a.archive, "12/31/93", a.area});
    }
    access_reset();
    forget_earlier_error();
    EXPECT_EQ(run.exit_code, 9);
    // A line or an enclosure copy that does not fit.
    EXPECT_NE(run.out.find("ARCHIVE FAILED: cannot "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": No space left on device.\n  Nothing more was deleted.\n"), std::string::npos) << run.out;
    const std::map<RecordKey, int> archived = record_counts(archive_lines(a.archive));
    EXPECT_LE(archived.size(), static_cast<size_t>(good));
    // Exactly the recipient records archived are gone (an item's remains
    // whose enclosure could not be copied stay, noted for the next run).
    std::vector<RecordKey> removed;
    for (const auto& [k, n] : archived) removed.push_back(k);
    const AreaSnapshot now = snapshot_of(a.area);
    const AreaSnapshot model = after_removal(before, removed);
    for (const auto& [id, state] : before.items) EXPECT_EQ(now.of(id).recipients, model.of(id).recipients) << id;
    // The next run, with room again, finishes and archives the rest.
    PurgeRun next = run_purge_here({"--archive", a.archive, "12/31/93", a.area});
    EXPECT_EQ(next.exit_code, 0) << next.out;
    std::map<RecordKey, int> all = record_counts(archive_lines(a.archive));
    EXPECT_EQ(all.size(), want.removed.size());
    for (const auto& [k, n] : all) EXPECT_EQ(n, 1) << k.first << " " << k.second;
    EXPECT_EQ(purge_outcome(a.area, before, want.removed), "");
  }
}

// Counts the writes of a run as killat's "write" count does, and notes
// which of them wrote a line of the archive.
class ArchiveWrites final : public ArchiveWatch {
 public:
  using ArchiveWatch::ArchiveWatch;
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    ++writes;
    if (fd == archive_fd_) lines.push_back(writes);
    return HostWrapper::write_at(fd, b, n, off);
  }
  long writes = 0;
  std::vector<long> lines;  // the write numbers of the archive's lines
};

// Kills at points spread over a whole archived run (every kind of file
// operation counts), and just after lines of the archive were written
// (before the record they hold is deleted), each followed by a second run:
// every record removed is in the archive exactly once, nothing else is,
// the tables hold what an uninterrupted purge leaves and are sound, and
// every enclosure file of an item that went is in the archive.
TEST(Archive, KilledRunsThenASecondRunArchiveEachRecordOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the kills come from killat, a POSIX test helper";
#endif
  ArchivedArea a(30, 6);
  const AreaSnapshot before = snapshot_of(a.area);
  const ExpectedPurge want = expected_purge(before, day("12/31/93"));
  ASSERT_FALSE(want.removed.empty());
  const DirImage image(a.area);
  auto args = [&](const char* kind, long n) {
    return std::vector<std::string>{kind, std::to_string(n), "purge", "--hold-ms=0", "--archive", a.archive,
                                    "12/31/93", a.area};
  };
  auto fresh = [&] {
    ASSERT_TRUE(image.restore());
    std::filesystem::remove_all(a.archive);
    ::mkdir(a.archive.c_str(), 0700);
  };
  PurgeRun counted = run_program(killat_program(), args("op", 0));
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const long ops = killat_count(counted);
  ASSERT_GT(ops, 100);
  // Where the lines are written, in killat's count of writes.
  fresh();
  ArchiveWrites rec(host::native_host());
  {
    ScopedHost scope(&rec);
    ASSERT_EQ(run_purge_here({"--hold-ms=0", "--archive", a.archive, "12/31/93", a.area}).exit_code, 0);
  }
  access_reset();
  forget_earlier_error();
  fresh();
  PurgeRun writes = run_program(killat_program(), args("write", 0));
  ASSERT_EQ(killat_count(writes), rec.writes) << "killat must count the writes this test located";
  ASSERT_EQ(rec.lines.size(), want.removed.size());

  std::vector<std::pair<const char*, long>> kills;
  const int spread = for_build(16, 6);
  for (int k = 1; k <= spread; ++k) kills.push_back({"op", 1 + (ops - 1) * k / (spread + 1)});
  const size_t targets = std::min<size_t>(rec.lines.size(), for_build(8, 3));
  for (size_t k = 0; k < targets; ++k) {
    const long line = rec.lines[k * rec.lines.size() / targets];
    for (long after : {1, 2}) kills.push_back({"write", line + after});
  }
  for (const auto& [kind, at] : kills) {
    SCOPED_TRACE(std::string(kind) + " " + std::to_string(at));
    fresh();
    PurgeRun killed = run_program(killat_program(), args(kind, at));
    ASSERT_EQ(killed.exit_code, -1) << killed.out;  // it died
    PurgeRun second = run_program(varnolt_program(), {"--archive", a.archive, "12/31/93", a.area});
    ASSERT_EQ(second.exit_code, 0) << second.out;
    const std::map<RecordKey, int> archived = record_counts(archive_lines(a.archive));
    std::set<RecordKey> want_set(want.removed.begin(), want.removed.end());
    std::set<RecordKey> got_set;
    for (const auto& [key, n] : archived) {
      EXPECT_EQ(n, 1) << key.first << " " << key.second;
      got_set.insert(key);
    }
    EXPECT_EQ(got_set, want_set);
    // The killed run's claims stay counted in the lock file; the tables
    // hold what an uninterrupted purge leaves, and are sound.
    const AreaSnapshot now = snapshot_of(a.area);
    EXPECT_EQ(item_differences(after_removal(before, want.removed), now), "");
    EXPECT_EQ(verify_area(a.area), "");
    for (const auto& [id, state] : before.items) {
      if (!after_removal(before, want.removed).of(id).empty()) continue;
      for (const auto& [name, bytes] : state.files) {
        const std::string copy = a.archive + "/enclosures/" + id + "/" + name;
        EXPECT_EQ(read_file(copy), bytes) << copy;
      }
    }
  }
}

}  // namespace
