// varnolt-check --repair on areas left damaged as an interrupted purge
// leaves them: what it mends, that it refuses a table another program has
// open, what --reset-claims writes, that --dry-run changes nothing, and that
// a repair killed at any moment leaves the old or the new index file, which
// a second repair finishes from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/internal.h"
#include "host/fault_host.h"
#include "tools/repair.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"
#include "tests/support/table_holder.h"

namespace ts = testing_support;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

ts::PurgeRun repair(const std::string& dir, const std::vector<std::string>& options = {},
                    const std::vector<std::string>& tables = {}) {
  std::vector<std::string> args = {"--repair"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir);
  args.insert(args.end(), tables.begin(), tables.end());
  return ts::run_program(ts::check_program(), args);
}

// The orphan of a removal that did not finish: note text and enclosures,
// no recipient record.  Its second enclosure names a file outside the area.
ts::MailItemSpec orphan_item() {
  ts::MailItemSpec o = ts::item("ORPHAN01", 30000, 1, {});
  o.note = "the text of an item whose last recipient record is gone";
  o.enclosures = {"ORPHAN01.E01", "..\\OUT.E02"};
  return o;
}

std::vector<ts::MailItemSpec> area_items() {
  std::vector<ts::MailItemSpec> v = ts::reliability_items(12);
  v.push_back(orphan_item());
  return v;
}

// Record 3 of MAILTOCO loses its index entries but stays active, as a purge
// killed between the two leaves it; and the free-record chain loses its
// head, as a deletion stopped before record 0 was written leaves it.
void damage(const ts::MailArea& a) {
  const std::string path = a.dos_dir() + "MAILTOCO";
  db_table* t = dopen(path.c_str(), "u");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(read_record(t, 3), 1);
  t->cur_recno = 3;
  ASSERT_EQ(remove_keys(t), 1) << derror();
  ASSERT_EQ(read_record(t, 0), 1);
  put32(t->rec_buf + t->rec_base, 0);
  ASSERT_EQ(write_record(t, 0), 1);
  dclose(t);
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(area_.ok()) << area_.error();
    // A purge first, so that MAILTOCO has deleted records on its chain.
    ts::PurgeRun p = ts::run_program(ts::varnolt_program(), {ts::kReliabilityCutoff, area_.path()});
    ASSERT_EQ(p.exit_code, 0) << p.out;
    before_ = area_.snapshot();
    ASSERT_TRUE(before_.ok);
    damage(area_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ts::write_file(area_.file("STRAY.DAT"), {'x'}));
    ts::CheckRun c = ts::run_check(area_.path());
    ASSERT_EQ(c.exit_code, 1) << c.out;
  }
  // Every item but the orphan as it was before the damage.
  std::string items_kept() const {
    ts::AreaSnapshot now = area_.snapshot();
    std::vector<std::string> ids;
    for (const auto& [id, st] : before_.items) {
      if (id != "ORPHAN01") ids.push_back(id);
    }
    return ts::kept_items_differ(before_, now, ids);
  }

  ts::MailArea area_{area_items()};
  ts::AreaSnapshot before_;
};

TEST_F(RepairTest, MendsIndexChainAndInterruptedRemovalsAndListsUnnamedFiles) {
  ts::PurgeRun r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const char* const lines[] = {
      "MAILTOCO: rebuilt the index file from its ",
      "MAILTOCO: rebuilt the free-record chain from its 8 deleted records\n",
      "MAILNOTE: removed the note text of item ORPHAN01 (1 block): the item has no MAILTOCO record\n",
      "and its file ORPHAN01.E01 (the item has no MAILTOCO record)\n",
      "of item ORPHAN01; its file name \"..\\OUT.E02\" is not a plain file name of the mail area, so no file "
      "was deleted",
      "MAILENCL: file STRAY.DAT: no enclosure record names it (left in place)\n",
      "varnolt-check: repair: 5 actions; 3 tables sound\n",
  };
  for (const char* l : lines) EXPECT_TRUE(contains(r.out, l)) << l << "\n" << r.out;
  EXPECT_FALSE(std::filesystem::exists(area_.file("ORPHAN01.E01")));
  EXPECT_TRUE(std::filesystem::exists(area_.file("STRAY.DAT")));
  EXPECT_FALSE(std::filesystem::exists(area_.file("MAILTOCO.$I")));
  EXPECT_TRUE(area_.snapshot().of("ORPHAN01").empty());
  EXPECT_EQ(items_kept(), "");
  ts::CheckRun c = ts::run_check(area_.path());
  EXPECT_EQ(c.exit_code, 0) << c.out;

  // A second repair finds nothing to do and writes nothing.
  const ts::DirImage image(area_.path());
  r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: repair: 0 actions; 3 tables sound\n")) << r.out;
  EXPECT_EQ(image.changed(), std::vector<std::string>{});
  // One table, one action: the counts are said in the singular.
  r = repair(area_.path(), {}, {"MAILTOCO"});
  EXPECT_TRUE(contains(r.out, "varnolt-check: repair: 0 actions; 1 table sound\n")) << r.out;
  ASSERT_TRUE(ts::write_lock_file(area_.path(), ts::sample_lock_entries(), 2));
  r = repair(area_.path(), {"--dry-run", "--reset-claims"}, {"MAILTOCO"});
  EXPECT_TRUE(contains(r.out, "varnolt-check: dry run: 1 action; nothing was changed\n")) << r.out;
}

TEST_F(RepairTest, DryRunPrintsTheActionsAndChangesNothing) {
  const ts::DirImage image(area_.path());
  ts::PurgeRun r = repair(area_.path(), {"--dry-run"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const char* const lines[] = {
      "MAILTOCO: would rebuild the index file from its ",
      "MAILTOCO: would link every deleted record into the free-record chain again\n",
      "MAILNOTE: would remove the note text of item ORPHAN01 (1 block)",
      "would remove enclosure record ",
      "MAILENCL: file STRAY.DAT: no enclosure record names it (left in place)\n",
      "varnolt-check: dry run: 5 actions; nothing was changed\n",
  };
  for (const char* l : lines) EXPECT_TRUE(contains(r.out, l)) << l << "\n" << r.out;
  // Every file as it was, the lock file's counts included.
  EXPECT_EQ(image.changed(), std::vector<std::string>{});
  // The real repair takes as many actions.
  r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: repair: 5 actions; 3 tables sound\n")) << r.out;
}

TEST_F(RepairTest, RebuiltIndexKeepsTheOwnerGroupAndModeOfTheOneItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the index to another account";
  // The area of a service account: its files 0660.
  ASSERT_EQ(::chown(area_.path().c_str(), 65534, 65534), 0);
  for (const auto& e : std::filesystem::directory_iterator(area_.path())) {
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(e.path().c_str(), 0660), 0);
  }
  const std::string index = area_.file("MAILTOCO.I");
  ts::PurgeRun r = repair(area_.path());
  EXPECT_TRUE(contains(r.out, "MAILTOCO: rebuilt the index file from its ")) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // And the account's purge opens it.
  ts::PurgeRun p = ts::run_child(ts::varnolt_program(), {"-n", ts::kReliabilityCutoff, area_.path()}, {65534, ""});
  EXPECT_EQ(p.err.find("permission denied"), std::string::npos) << p.err;
  EXPECT_EQ(p.out.find("Unable to open"), std::string::npos) << p.out;
}

TEST_F(RepairTest, FaultItCannotMendRemainsReportedWithExitCodeOne) {
  // A status byte that is neither active nor deleted: the record is no
  // record the repair may drop or make up.
  std::vector<uint8_t> toco = ts::read_file(area_.file("MAILTOCO"));
  const size_t rec_len = 343;
  ASSERT_GT(toco.size(), 5 * rec_len);
  ASSERT_EQ(toco[5 * rec_len], kRecActive);
  toco[5 * rec_len] = 'x';
  ASSERT_TRUE(ts::write_file(area_.file("MAILTOCO"), toco));
  ts::PurgeRun r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILTOCO: rebuilt the index file from its ")) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILTOCO: fault: data file, record 5: record 5 has status byte 0x78\n")) << r.out;
  // Without a sound MAILTOCO no item can be told to have no recipient
  // record: the orphan stays.
  EXPECT_TRUE(contains(r.out, "MAILNOTE: interrupted removals are not finished while MAILTOCO has faults\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: repair: 2 actions; faults remain in 1 of 3 tables\n")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(area_.file("ORPHAN01.E01")));
  std::vector<uint8_t> now = ts::read_file(area_.file("MAILTOCO"));
  ASSERT_EQ(now.size(), toco.size());
  EXPECT_TRUE(std::equal(now.begin() + 5 * rec_len, now.begin() + 6 * rec_len, toco.begin() + 5 * rec_len));
}

TEST_F(RepairTest, UnreadableRecordStopsTheRepairOfItsTableOnly) {
  // The last MAILNOTE record cut short.
  std::vector<uint8_t> note = ts::read_file(area_.file("MAILNOTE"));
  note.pop_back();
  ASSERT_TRUE(ts::write_file(area_.file("MAILNOTE"), note));
  const std::vector<uint8_t> note_index = ts::read_file(area_.file("MAILNOTE.I"));
  ts::PurgeRun r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 9) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILNOTE: cannot repair: record ")) << r.out;
  EXPECT_TRUE(contains(r.out, " cannot be read (the record is cut short or cannot be transferred, 1018); the table "
                              "is not repaired\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: repair: not every table could be repaired\n")) << r.out;
  EXPECT_EQ(ts::read_file(area_.file("MAILNOTE")), note);
  EXPECT_EQ(ts::read_file(area_.file("MAILNOTE.I")), note_index);
  // The other tables are repaired all the same.
  EXPECT_TRUE(contains(r.out, "MAILTOCO: rebuilt the index file from its ")) << r.out;
  EXPECT_TRUE(contains(r.out, "and its file ORPHAN01.E01 (the item has no MAILTOCO record)\n")) << r.out;
}

// A host under the fault host that swallows the report and counts the
// handles left open.
class QuietCounter final : public ts::HandleCounter {
 public:
  using HandleCounter::HandleCounter;
  long write_stdout(const void*, size_t n) override { return static_cast<long>(n); }
};

int repair_here(host::Host& h, const std::string& dos_dir) {
  ts::ScopedHost scope(&h);
  static const char* const kTables[] = {"MAILTOCO", "MAILENCL", "MAILNOTE"};
  return run_repair(dos_dir.c_str(), kTables, 3, repair_options());
}

// Each file operation of the repair failing, or (reads and writes) cut
// short, in turn: the repair ends with 0, 1 or 9, leaves no handle and no
// lock-file node behind, and a repair without faults then finishes with a
// sound area in which every kept item is as it was.
TEST_F(RepairTest, EveryFailingFileOperationLeavesWhatASecondRepairFinishes) {
  const ts::DirImage image(area_.path());
  QuietCounter counter(host::native_host());
  host::FaultHost faults(counter);
  ASSERT_EQ(repair_here(faults, area_.dos_dir()), 0);
  const uint64_t ops = faults.ops();
  ASSERT_GT(ops, 100u);
  const uint64_t step = ts::for_build(ops / 400 + 1, ops / 40 + 1);
  int ran = 0;
  for (uint64_t n = 1; n <= ops; n += step) {
    for (host::Fault kind : {host::Fault::kError, host::Fault::kShort}) {
      SCOPED_TRACE("operation " + std::to_string(n) + (kind == host::Fault::kError ? " failing" : " cut short"));
      ASSERT_TRUE(image.restore());
      faults.reset_counts();
      faults.fail_nth(n, kind);
      int code = repair_here(faults, area_.dos_dir());
      faults.fail_nth(0, host::Fault::kNone);
      EXPECT_TRUE(code == 0 || code == 1 || code == 9) << code;
      ASSERT_EQ(counter.live(), 0) << "handles left open";
      ASSERT_EQ(lock_file_cache(), nullptr) << "a lock-file node left attached";
      forget_earlier_error();
      ASSERT_EQ(repair_here(counter, area_.dos_dir()), 0);
      ASSERT_EQ(ts::verify_area(area_.path()), "");
      ASSERT_EQ(items_kept(), "");
      ASSERT_TRUE(area_.snapshot().of("ORPHAN01").empty());
      ++ran;
    }
  }
  EXPECT_GT(ran, 0);
}

using ts::TableHolder;

TEST_F(RepairTest, TableAnotherProgramHasOpenIsNamedAndNothingIsChanged) {
  struct Peer {
    const char* table;
    bool exclusive;
  };
  for (const Peer& p : {Peer{"MAILNOTE", false}, Peer{"MAILTOCO", true}}) {
    SCOPED_TRACE(p.table);
    TableHolder holder;
    ASSERT_TRUE(holder.start(area_.path(), p.table, p.exclusive));
    const ts::DirImage image(area_.path());
    ts::PurgeRun r = repair(area_.path());
    EXPECT_EQ(r.exit_code, 9) << r.out;
    EXPECT_TRUE(contains(r.out, std::string(p.table) + ": busy: another program has the table open")) << r.out;
    EXPECT_TRUE(contains(r.out, "varnolt-check: repair: nothing was changed\n")) << r.out;
    EXPECT_EQ(image.changed(), std::vector<std::string>{});
    holder.stop();
  }
  // Not even a missing index file of another table is made while one is
  // busy (opening that table would make an empty one).
  ASSERT_TRUE(std::filesystem::remove(area_.file("MAILENCL.I")));
  {
    TableHolder holder;
    ASSERT_TRUE(holder.start(area_.path(), "MAILTOCO", false));
    ts::PurgeRun r = repair(area_.path(), {}, {"MAILENCL", "MAILTOCO"});
    EXPECT_EQ(r.exit_code, 9) << r.out;
    EXPECT_FALSE(std::filesystem::exists(area_.file("MAILENCL.I")));
  }
  // Once the other program has closed it, the repair goes ahead.
  ts::PurgeRun r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILENCL: rebuilt the index file from its ")) << r.out;
}

TEST_F(RepairTest, ResetClaimsZeroesTheCountsAndNoOtherByte) {
  std::vector<ts::LockEntrySpec> entries = ts::sample_lock_entries();
  for (size_t i = 0; i < entries.size(); ++i) entries[i].counter = static_cast<uint16_t>(1000 + i);
  entries[ts::kMailtocoSlot].open_count = 2;
  entries[ts::kMailenclSlot].open_count = 1;
  entries[3].open_count = 255;
  ASSERT_TRUE(ts::write_lock_file(area_.path(), entries, 4));
  const std::vector<uint8_t> stale = ts::read_file(area_.file("TALVERN.LOK"));
  for (ts::LockEntrySpec& e : entries) e.open_count = 0;
  const std::vector<uint8_t> want = ts::lock_file_bytes(entries, 0);

  ts::PurgeRun r = repair(area_.path());
  EXPECT_EQ(r.exit_code, 9) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILTOCO: busy")) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILENCL: busy")) << r.out;

  r = repair(area_.path(), {"--dry-run", "--reset-claims"});
  // It goes on as if the counts were cleared: the repair's actions follow.
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "MAILTOCO: would rebuild the index file from its ")) << r.out;
  EXPECT_TRUE(contains(r.out, "TALVERN.LOK: would set the open count of MAILTOCO (slot 11) from 2 to 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "TALVERN.LOK: would set the attach count from 4 to 0\n")) << r.out;
  EXPECT_EQ(ts::read_file(area_.file("TALVERN.LOK")), stale);

  r = repair(area_.path(), {"--reset-claims"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "TALVERN.LOK: set the open count of DOMAINS (slot 3) from 255 to 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "TALVERN.LOK: set the open count of MAILENCL (slot 8) from 1 to 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "TALVERN.LOK: set the attach count from 4 to 0\n")) << r.out;
  EXPECT_EQ(ts::read_file(area_.file("TALVERN.LOK")), want);

  // The mark that makes every attach fail is not a count: it stays.
  entries[ts::kMailtocoSlot].open_count = 1;
  ASSERT_TRUE(ts::write_lock_file(area_.path(), entries, -1));
  r = repair(area_.path(), {"--reset-claims"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ts::lock_file_attach_count(area_.file("TALVERN.LOK")), -1);
  EXPECT_EQ(ts::lock_file_open_count(area_.file("TALVERN.LOK"), ts::kMailtocoSlot), 0);
}

TEST(RepairOptions, UnusableArgumentsChangeNothing) {
  ts::MailArea area(ts::reliability_items(2));
  ASSERT_TRUE(area.ok());
  std::vector<ts::LockEntrySpec> entries = ts::sample_lock_entries();
  entries[ts::kMailtocoSlot].open_count = 3;
  ASSERT_TRUE(ts::write_lock_file(area.path(), entries, 2));
  const ts::DirImage image(area.path());
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--dry-run", area.path()}, "are options of --repair"},
      {{"--reset-claims", area.path()}, "are options of --repair"},
      {{"--repair", "--reset-claims", area.path(), "MAILTOCO", "mailtoco"}, "the table mailtoco is named twice"},
      // A mistyped option is refused, never taken as the directory.
      {{"--repiar", area.path()}, "varnolt-check: unknown option --repiar: the options are --repair, --dry-run, "
                                  "--reset-claims, --help, --version and --\n"},
      {{"--repair", "-n", area.path()}, "unknown option -n:"},
      {{"--repair=yes", area.path()}, "unknown option --repair=yes:"},
      {{"-", area.path()}, "unknown option -:"},
  };
  for (const Case& c : cases) {
    ts::PurgeRun r = ts::run_program(ts::check_program(), c.args);
    EXPECT_EQ(r.exit_code, 9) << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    EXPECT_EQ(image.changed(), std::vector<std::string>{});
  }
}

// The repair killed before each of a spread of its file operations: the
// index file is the old one or the new one, and a second repair ends with
// a sound area in which every item that was kept is as it was.
TEST_F(RepairTest, KilledRepairLeavesTheOldOrTheNewIndexAndASecondOneFinishes) {
  const std::vector<uint8_t> old_index = ts::read_file(area_.file("MAILTOCO.I"));
  const ts::DirImage image(area_.path());
  ts::PurgeRun full = ts::run_program(ts::killat_program(), {"op", "0", "repair", area_.path()});
  ASSERT_EQ(full.exit_code, 0) << full.out;
  const std::vector<uint8_t> new_index = ts::read_file(area_.file("MAILTOCO.I"));
  ASSERT_NE(new_index, old_index);
  const long ops = ts::killat_count(full);
  ASSERT_GT(ops, 100);

  const int kills = ts::for_build(120, 20);
  int saw_old = 0, saw_new = 0;
  for (int i = 0; i < kills; ++i) {
    const long k = 1 + (ops - 1) * i / (kills - 1);
    SCOPED_TRACE("killed before operation " + std::to_string(k) + " of " + std::to_string(ops));
    ASSERT_TRUE(image.restore());
    ts::PurgeRun killed = ts::run_program(ts::killat_program(), {"op", std::to_string(k), "repair", area_.path()});
    ASSERT_EQ(killed.exit_code, -1) << killed.out;  // ended by SIGKILL
    const std::vector<uint8_t> now = ts::read_file(area_.file("MAILTOCO.I"));
    ASSERT_TRUE(now == old_index || now == new_index) << "the index file is neither the old nor the new one";
    (now == old_index ? saw_old : saw_new) += 1;
    ts::PurgeRun again = repair(area_.path());
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(ts::read_file(area_.file("MAILTOCO.I")) == new_index);
    ts::CheckRun c = ts::run_check(area_.path());
    ASSERT_EQ(c.exit_code, 0) << c.out;
    ASSERT_EQ(items_kept(), "");
    ASSERT_TRUE(area_.snapshot().of("ORPHAN01").empty());
  }
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
