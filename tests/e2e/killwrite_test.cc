// The purge killed between two of its writes, at write-count points spread
// over whole runs on a 3000-item area and at every one of the first 150
// writes of one item's removal: each time a second purge, run straight
// after with nothing in between, must end with exit code 0 and leave the
// area sound (varnolt-check passes: no damaged table, no orphan, no change
// pending), nothing due left and every item that was not due as it was.
//
// And the refusal: a change interrupted between its change file and its
// table writes, whose place another program overwrote before the next run,
// is not replayed: the next run says so and ends with exit code 9, and the
// table keeps what the other program wrote.
//
// The kill comes from the test helper killat, which runs the purge in its
// own process through a host that counts the writes; the writes of a run
// are located by running the same purge in this process through a
// recording host (and killat's count of that run must agree).  The kill
// points are split into shards, each its own test, so that ctest runs
// them side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace ts = testing_support;

namespace {

constexpr int kItems = 3000;
constexpr int kSpreadKills = ts::for_build(300, 40);    // over whole runs, all shards together
constexpr int kRemovalWrites = ts::for_build(150, 30);  // of the item's removal
constexpr int kShards = 12;

// One positioned write of a run, as the recording host saw it.
struct WriteNote {
  std::string file;  // the DOS path it was opened by, upper-cased
  int64_t off;
  std::vector<uint8_t> head;  // its first bytes (at most 32)
};

class WriteRecorder final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  std::vector<WriteNote> writes;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return note(target().open(p, a, info), p);
  }
  int create(const std::string& p) override { return note(target().create(p), p); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    const uint8_t* u = static_cast<const uint8_t*>(b);
    writes.push_back(WriteNote{names_[fd], off, std::vector<uint8_t>(u, u + (n < 32 ? n : 32))});
    return target().write_at(fd, b, n, off);
  }

 private:
  int note(int fd, const std::string& p) {
    if (fd >= 0) names_[fd] = host::upper_ascii(p);
    return fd;
  }
  std::map<int, std::string> names_;
};

// The area (mkarea's, 3000 items of which those up to the cut-off, about
// one in six, are due), its image, what an uninterrupted purge leaves, and
// the writes of that purge: made once per test program.
constexpr char kCutoff[] = "12/31/89";
// Every run here takes MAILTOCO's update lock for each deletion alone: how
// long a hold across removals lasts depends on the machine's speed, and a
// kill at write N must meet the same writes as the run that counted them.
constexpr char kHoldOption[] = "--hold-ms=0";

// The command line of killat that runs the purge as the kill tests run it
// and kills it just before its nth write (0: never).
std::vector<std::string> killat_args(size_t n, const std::string& dir) {
  return {"write", std::to_string(n), "purge", kHoldOption, kCutoff, dir};
}

struct Stage {
  ts::TempDir dir;
  ts::AreaSnapshot before;
  ts::AreaSnapshot purged;
  std::vector<std::string> kept;  // the items an uninterrupted purge keeps
  std::vector<std::string> due;   // and those it removes
  std::unique_ptr<ts::DirImage> image;
  std::vector<WriteNote> writes;
  // Where the removal of an item with note text and enclosures begins: the
  // note of its last recipient record in the removal file.
  size_t removal_start = 0;
  std::string error;
};

Stage* make_stage() {
  Stage* st = new Stage;
  st->error = ts::make_sample_area(st->dir.path(), {"--items", std::to_string(kItems), "--seed", "19",
                                                    "--enclosure-files", "150"}, &st->before, &st->image);
  if (!st->error.empty()) return st;
  WriteRecorder rec(host::posix_host());
  {
    ts::ScopedHost scope(&rec);
    ts::PurgeRun r = ts::run_purge_here({kHoldOption, kCutoff, st->dir.path()});
    if (r.exit_code != 0) st->error = "the uninterrupted purge ended with " + std::to_string(r.exit_code);
  }
  access_reset();
  forget_earlier_error();
  st->writes = rec.writes;
  st->purged = ts::snapshot_of(st->dir.path());
  // killat must count the same writes, or its kills would land elsewhere.
  st->image->restore();
  ts::PurgeRun counted = ts::run_program(ts::killat_program(), killat_args(0, st->dir.path()));
  const long killat_writes = ts::killat_count(counted);
  if (st->error.empty() && (counted.exit_code != 0 || killat_writes != static_cast<long>(st->writes.size()))) {
    st->error = "killat counted " + std::to_string(killat_writes) + " writes of a whole run, not " +
                std::to_string(st->writes.size()) + " (exit code " + std::to_string(counted.exit_code) + ")";
  }
  for (const auto& [id, state] : st->before.items) {
    (st->purged.of(id).empty() ? st->due : st->kept).push_back(id);
  }
  // The first removal that deletes enclosure records within its first 150
  // writes: a note of an item in the removal file followed by MAILNOTE and
  // MAILENCL writes.
  for (size_t i = 0; i < st->writes.size() && st->removal_start == 0; ++i) {
    const WriteNote& w = st->writes[i];
    if (!w.file.ends_with("VARNOLT.J") || w.head.size() < 16 || std::memcmp(w.head.data(), "VRJ2", 4) != 0 ||
        get_u16(w.head.data() + 8) == 0) {
      continue;
    }
    bool note = false, encl = false;
    for (size_t j = i + 1; j < st->writes.size() && j <= i + 150; ++j) {
      note = note || st->writes[j].file.ends_with("MAILNOTE");
      encl = encl || st->writes[j].file.ends_with("MAILENCL");
    }
    if (note && encl) st->removal_start = i;
  }
  if (st->removal_start == 0 && st->error.empty()) st->error = "no removal with enclosures was found";
  st->image->restore();
  return st;
}

Stage& stage() {
  static std::unique_ptr<Stage> s(make_stage());
  return *s;
}

// Kills the purge just before its nth write, then runs the purge again and
// checks what it left.  "" when all is well, else what is wrong.
std::string kill_and_finish(size_t n) {
  Stage& st = stage();
  if (!st.image->restore()) return "the area could not be put back";
  const std::string dir = st.dir.path();
  ts::PurgeRun killed = ts::run_program(ts::killat_program(), killat_args(n, dir));
  // run_program tells a run that did not end normally by -1.
  if (killed.exit_code != -1) return "the run was not killed: exit code " + std::to_string(killed.exit_code);
  ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
  if (again.exit_code != 0) return "the second run ended with " + std::to_string(again.exit_code) + ":\n" + again.out;
  std::string wrong = ts::sound_and_whole(dir, st.before, st.kept, st.due);
  return wrong.empty() ? "" : "after the second run, " + wrong;
}

class KillAtWrite : public ::testing::TestWithParam<int> {};

TEST_P(KillAtWrite, SpreadOverWholeRuns) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  const size_t total = st.writes.size();
  ASSERT_GT(total, static_cast<size_t>(kSpreadKills));
  for (int k = GetParam(); k < kSpreadKills; k += kShards) {
    size_t n = 1 + static_cast<size_t>(k) * total / kSpreadKills;
    SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(total) +
                 " (" + st.writes[n - 1].file + ")");
    std::string wrong = kill_and_finish(n);
    ASSERT_EQ(wrong, "");
  }
}

TEST_P(KillAtWrite, EveryWriteOfOneItemsRemoval) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  for (int k = GetParam(); k < kRemovalWrites; k += kShards) {
    size_t n = st.removal_start + 1 + static_cast<size_t>(k);
    ASSERT_LE(n, st.writes.size());
    SCOPED_TRACE("killed before write " + std::to_string(k + 1) + " of the removal (" +
                 st.writes[n - 1].file + ")");
    std::string wrong = kill_and_finish(n);
    ASSERT_EQ(wrong, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, KillAtWrite, ::testing::Range(0, kShards));

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Killed after MAILTOCO's change file took a change and before its first
// index block was written; another program then writes that block.  The
// next run must not replay the change over it.
TEST(KillAtWriteRefusal, AChangeWhosePlaceWasOverwrittenIsRefused) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  // (The table writes of a change follow its record: its data file's
  // first, when they are written in ascending order.)
  size_t n = 0;
  for (size_t j = 0; j < st.writes.size() && n == 0; ++j) {
    if (!st.writes[j].file.ends_with("MAILTOCO.J") || st.writes[j].off != 0) continue;
    for (size_t i = j + 1; i < st.writes.size() && n == 0; ++i) {
      const std::string& f = st.writes[i].file;
      if (!f.ends_with("MAILTOCO") && !f.ends_with("MAILTOCO.I")) break;
      if (f.ends_with("MAILTOCO.I") && st.writes[i].off >= 1024) n = i + 1;  // kill before writes[i]
    }
  }
  ASSERT_GT(n, 0u) << "no change of MAILTOCO's index was found";
  ASSERT_TRUE(st.image->restore());
  const std::string dir = st.dir.path();
  ts::PurgeRun killed = ts::run_program(ts::killat_program(), killat_args(n, dir));
  ASSERT_EQ(killed.exit_code, -1);
  ts::CheckRun pending = ts::run_check(dir);
  EXPECT_NE(pending.out.find("MAILTOCO: pending: change file: an interrupted change that the next run finishes"),
            std::string::npos)
      << pending.out;

  // A dry run changes nothing, so it only says so.
  ts::PurgeRun dry = ts::run_program(ts::varnolt_program(), {"-n", kCutoff, dir});
  EXPECT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_EQ(dry.out.find("  MAILTOCO: a real run would first finish an interrupted change.\n"), 0u) << dry.out;

  // Another program writes the block the change was about to write.
  const std::string index = st.dir.file("MAILTOCO.I");
  const int64_t off = st.writes[n - 1].off;
  std::vector<uint8_t> block(512, 0);
  {
    std::fstream f(index, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(off);
    f.read(reinterpret_cast<char*>(block.data()), 512);
    block[6] ^= 0x5A;  // some other entry bytes
    f.seekp(off);
    f.write(reinterpret_cast<const char*>(block.data()), 512);
  }
  const std::vector<uint8_t> index_before = read_file(index);
  const std::vector<uint8_t> data_before = read_file(st.dir.file("MAILTOCO"));
  // Now the check calls it a fault: the next run would refuse it.
  ts::CheckRun refused = ts::run_check(dir);
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  EXPECT_NE(refused.out.find("MAILTOCO: fault: change file: an interrupted change is pending that cannot be finished"),
            std::string::npos)
      << refused.out;

  ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
  EXPECT_EQ(again.exit_code, 9) << again.out;
  EXPECT_NE(again.out.find("  MAILTOCO: an interrupted change could not be finished: run "
                           "varnolt-check --repair\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(read_file(index), index_before) << "MAILTOCO's index was changed";
  EXPECT_EQ(read_file(st.dir.file("MAILTOCO")), data_before) << "MAILTOCO's data file was changed";

  // The repair cannot finish it either: it discards the change and
  // rebuilds MAILTOCO's index from the records (the killed run's claims
  // are still counted, hence --reset-claims); the next run then goes on.
  ts::PurgeRun repair = ts::run_program(ts::check_program(), {"--repair", "--reset-claims", dir});
  EXPECT_EQ(repair.exit_code, 0) << repair.out;
  EXPECT_NE(repair.out.find("MAILTOCO: discarded the interrupted change"), std::string::npos) << repair.out;
  EXPECT_NE(repair.out.find("MAILTOCO: rebuilt the index file"), std::string::npos) << repair.out;
  ts::PurgeRun last = ts::run_program(ts::varnolt_program(), {kCutoff, dir});
  EXPECT_EQ(last.exit_code, 0) << last.out;
  ts::CheckRun after = ts::run_check(dir);
  EXPECT_EQ(after.exit_code, 0) << after.out;
}

// Killed after MAILNOTE's change file took a change and before the table
// writes: the next run finishes that change even when nothing of it
// reaches MAILNOTE (nothing is due, and the item journal is gone).
TEST(KillAtWriteSideChange, TheNextRunFinishesASideTablesChangeItWouldNotMake) {
  Stage& st = stage();
  ASSERT_EQ(st.error, "");
  size_t n = 0;
  for (size_t i = 1; i < st.writes.size(); ++i) {
    if (st.writes[i - 1].file.ends_with("MAILNOTE.J") && st.writes[i - 1].off == 0 &&
        (st.writes[i].file.ends_with("MAILNOTE") || st.writes[i].file.ends_with("MAILNOTE.I"))) {
      n = i + 1;  // kill before writes[i]
      break;
    }
  }
  ASSERT_GT(n, 0u) << "no change of MAILNOTE was found";
  ASSERT_TRUE(st.image->restore());
  const std::string dir = st.dir.path();
  ts::PurgeRun killed = ts::run_program(ts::killat_program(), killat_args(n, dir));
  ASSERT_EQ(killed.exit_code, -1);
  const std::string pending = "MAILNOTE: pending: change file";
  ts::CheckRun before = ts::run_check(dir);
  ASSERT_NE(before.out.find(pending), std::string::npos) << before.out;
  std::remove(st.dir.file("VARNOLT.J").c_str());
  ts::PurgeRun again = ts::run_program(ts::varnolt_program(), {"1/1/80", dir, "NOBODY@NONE@NONE"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("NO mail items deleted."), std::string::npos) << again.out;
  ts::CheckRun after = ts::run_check(dir);
  EXPECT_EQ(after.out.find(pending), std::string::npos) << after.out;
}

}  // namespace

namespace {

// Counts the syncs and the records written to change files.
class SyncCounter final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int syncs = 0;
  int records = 0;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return note(target().open(p, a, info), p);
  }
  int create(const std::string& p) override { return note(target().create(p), p); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    if (change_files_.count(fd) != 0 && off == 0 && n >= 32) ++records;
    if (item_journals_.count(fd) != 0 && n >= 16) {
      // A list with an entry the one before did not have guards the table
      // writes after it.
      const uint8_t* c = static_cast<const uint8_t*>(b);
      const size_t count = get_u16(c + 8);
      std::set<std::string> entries;
      for (size_t k = 0; k < count && 16 + 16 * (k + 1) <= n; ++k) {
        entries.emplace(reinterpret_cast<const char*>(c + 16 + 16 * k), 16);
      }
      for (const std::string& e : entries) {
        if (listed_.count(e) != 0) continue;
        ++journal_notes;
        guard_unsynced_ = true;
        break;
      }
      listed_ = std::move(entries);
    } else if (item_journals_.count(fd) == 0 && change_files_.count(fd) == 0 && guard_unsynced_ &&
               tables_.count(fd) != 0) {
      ++unguarded_table_writes;
    }
    return target().write_at(fd, b, n, off);
  }
  int sync(int fd) override {
    ++(item_journals_.count(fd) != 0 ? journal_syncs : syncs);
    if (item_journals_.count(fd) != 0) guard_unsynced_ = false;
    return target().sync(fd);
  }
  int journal_syncs = 0;  // of VARNOLT.J
  int journal_notes = 0;  // writes of VARNOLT.J that note more items
  int unguarded_table_writes = 0;  // table writes after such a write before its sync

 private:
  int note(int fd, const std::string& p) {
    change_files_.erase(fd);
    item_journals_.erase(fd);
    tables_.erase(fd);
    const std::string up = host::upper_ascii(p);
    for (const char* t : {"MAILTOCO", "MAILNOTE", "MAILENCL"}) {
      if (fd >= 0 && (up.ends_with(t) || up.ends_with(std::string(t) + ".I"))) tables_[fd] = true;
    }
    if (fd >= 0 && host::upper_ascii(p).ends_with("VARNOLT.J")) {
      item_journals_[fd] = true;
    } else if (fd >= 0 && host::upper_ascii(p).ends_with(".J")) {
      change_files_[fd] = true;
    }
    return fd;
  }
  std::map<int, bool> change_files_;
  std::map<int, bool> item_journals_;
  std::map<int, bool> tables_;  // MAILTOCO's, MAILNOTE's and MAILENCL's data and index files
  std::set<std::string> listed_;  // the entries of the list written last
  bool guard_unsynced_ = false;
};

// --sync: the change file before the table writes, and the table files
// before the record is marked done; without it nothing is synced.
TEST(KillAtWriteSync, SyncMakesEveryChangeDurable) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "--sync" : "without --sync");
    ts::MailArea area(ts::reliability_items(12));
    ASSERT_TRUE(area.ok()) << area.error();
    SyncCounter counter(host::posix_host());
    std::vector<std::string> args = {ts::kReliabilityCutoff, area.path()};
    if (sync) args.insert(args.begin(), "--sync");
    ts::PurgeRun r;
    {
      ts::ScopedHost scope(&counter);
      r = ts::run_purge_here(args);
    }
    access_reset();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_GT(counter.records, 0);
    // The change file twice (its record before the table writes, its done
    // mark before another program may change the table), and the data and
    // index files once each; the item journal after each write that notes
    // items, before the change it guards.
    EXPECT_EQ(counter.syncs, sync ? 4 * counter.records : 0);
    EXPECT_GT(counter.journal_notes, 0);
    if (sync) {
      EXPECT_EQ(counter.unguarded_table_writes, 0);
      EXPECT_LE(counter.journal_syncs, counter.journal_notes);
    } else {
      EXPECT_EQ(counter.journal_syncs, 0);
    }
    EXPECT_EQ(area.verify(), "");
  }
}

}  // namespace
