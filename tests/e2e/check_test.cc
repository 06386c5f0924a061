// varnolt-check on clean areas and on areas damaged by hand: what it
// reports, its exit codes, and that it changes no table file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/codec.h"
#include "engine/engine.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace ts = testing_support;

namespace {

// Byte positions in the sample tables.
constexpr int kTocoRecLen = 343;  // MAILTOCO: rec_base 2, reuse of deleted records
// A record starts with this many bytes before its first field. Record n begins at byte n * 343, so
// ITEM_ID of record 2 lies at 2 * 343 + 2 = 688.
constexpr int kTocoBase = 2;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Returns -1 when the four bytes do not lie wholly inside the file. Callers that look up a root
// block require at least 2, so a failed read shows up there as well.
int32_t read32(const std::string& path, long off) {
  std::vector<uint8_t> b = ts::read_file(path);
  if (off < 0 || static_cast<size_t>(off) + 4 > b.size()) return -1;
  return get32(b.data() + off);
}

// Overwrites bytes in place and refuses a range that passes the end of the file. The file keeps
// its length, so a wrong offset fails the caller's expectation instead of appending data.
bool patch(const std::string& path, long off, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b = ts::read_file(path);
  if (off < 0 || static_cast<size_t>(off) + bytes.size() > b.size()) return false;
  std::memcpy(b.data() + off, bytes.data(), bytes.size());
  return ts::write_file(path, b);
}

std::vector<uint8_t> le32(int32_t v) {
  std::vector<uint8_t> b(4);
  put32(b.data(), v);
  return b;
}

// Table files, by name: what the check must never change.
std::map<std::string, std::vector<uint8_t>> table_files(const ts::MailArea& a) {
  // Twelve entries, three tables with four files each. TALVERN.LOK is left out, and the test that
  // cares about it compares it separately.
  std::map<std::string, std::vector<uint8_t>> m;
  for (const char* t : {"MAILTOCO", "MAILENCL", "MAILNOTE"}) {
    for (const char* ext : {"", ".D", ".I", ".TAL"}) {
      std::string n = std::string(t) + ext;
      m[n] = ts::read_file(a.file(n));
    }
  }
  return m;
}

class CheckTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on an area that was not
  // built.
  void SetUp() override { ASSERT_TRUE(area_.ok()) << area_.error(); }
  // gtest makes a new fixture object for each test, so a test may damage or purge this area
  // without affecting the others.
  ts::MailArea area_{ts::reliability_items(10)};
};

TEST_F(CheckTest, CleanAreaPassesWithCountsBeforeAndAfterAPurge) {
  // 10 items, every third with two recipients: 14 MAILTOCO records.
  ts::CheckRun c = ts::run_check(area_.path());
  EXPECT_EQ(c.exit_code, 0) << c.out;
  // Each recipient record has one entry in each of the three indexes, so all four counts must
  // agree. A fresh area has nothing on either free list.
  EXPECT_TRUE(contains(c.out,
                       "MAILTOCO: 14 records; index 0: 14 entries, index 1: 14 entries, "
                       "index 2: 14 entries; 0 free blocks; 0 free records\n"))
      << c.out;
  EXPECT_TRUE(contains(c.out, "MAILENCL: ")) << c.out;
  EXPECT_TRUE(contains(c.out, "MAILNOTE: ")) << c.out;
  EXPECT_TRUE(contains(c.out, "varnolt-check: 3 tables clean\n")) << c.out;
  EXPECT_TRUE(c.faults().empty());

  ts::PurgeRun p = ts::run_program(ts::varnolt_program(), {ts::kReliabilityCutoff, area_.path()});
  ASSERT_EQ(p.exit_code, 0) << p.out;
  c = ts::run_check(area_.path());
  EXPECT_EQ(c.exit_code, 0) << c.out;
  // The 5 items due had 7 recipient records; they went to the free-record
  // chain.
  EXPECT_TRUE(contains(c.out, "MAILTOCO: 7 records; index 0: 7 entries, index 1: 7 entries, index 2: 7 entries;"))
      << c.out;
  // The match runs over the line end into the next table's name, which ties the 7 to MAILTOCO's
  // own line. The leading space keeps a count such as 17 from matching.
  EXPECT_TRUE(contains(c.out, " 7 free records\nMAILENCL")) << c.out;
}

TEST_F(CheckTest, LeavesEveryFileAndTheLockFileCountsAsTheyWere) {
  auto before = table_files(area_);
  std::vector<uint8_t> lock_before = ts::read_file(area_.file("TALVERN.LOK"));
  ts::CheckRun c = ts::run_check(area_.path());
  ASSERT_EQ(c.exit_code, 0) << c.out;
  EXPECT_EQ(table_files(area_), before);
  // Claimed and released again: the open counts and the attach count are
  // back where they were.
  EXPECT_EQ(ts::read_file(area_.file("TALVERN.LOK")), lock_before);
}

// A damage done to a clean area, and the fault line that must name it.
struct Damage {
  // Shown as the trace text when an expectation fails for this damage.
  const char* what;
  // Changes the area; returns the start of the fault line expected.
  std::function<std::string(const ts::MailArea&)> apply;
};

// The lambdas use EXPECT rather than ASSERT, because ASSERT returns without a value and these must
// return a string. Each returned text stops before the wording of the fault, so only the place of
// the damage is pinned.
const Damage kDamages[] = {
    {"a record marked deleted while its index entries stay",
     [](const ts::MailArea& a) {
       // Record 3 begins at byte 3 * 343 = 1029, and its first byte is the mark. Writing the file
       // directly leaves the indexes untouched, which deleting through the engine would not.
       EXPECT_TRUE(patch(a.file("MAILTOCO"), 3L * kTocoRecLen, {0x64}));
       return std::string("MAILTOCO: fault: index 0, record 3: ");
     }},
    {"a key field changed under its index entries",
     [](const ts::MailArea& a) {
       // The first byte of ITEM_ID, the key of index 0.
       EXPECT_TRUE(patch(a.file("MAILTOCO"), 2L * kTocoRecLen + kTocoBase, {'Z'}));
       return std::string("MAILTOCO: fault: index 0, record 2: ");
     }},
    {"an index block with an impossible count",
     [](const ts::MailArea& a) {
       // The index file begins with one four-byte root block number per index, so index 1's root
       // is at byte 4.
       int32_t root = read32(a.file("MAILTOCO.I"), 4);  // root of index 1
       EXPECT_GE(root, 2);
       // The count is the block's first two bytes, low byte first: FF 7F reads as 32767, far more
       // entries than 512 bytes can hold.
       EXPECT_TRUE(patch(a.file("MAILTOCO.I"), root * 512L, {0xFF, 0x7F}));
       return "MAILTOCO: fault: index 1, block " + std::to_string(root) + ": ";
     }},
    {"an entry naming a record past the end of the data file",
     [](const ts::MailArea& a) {
       // The entry's record number sits 2 + 17 * 4 = 70 bytes into the block, which the offset
       // below writes as 6 + 4 * 16. Only those four bytes change, and the key after them stays.
       int32_t root = read32(a.file("MAILENCL.I"), 0);
       EXPECT_GE(root, 2);
       // MAILENCL's index 0: entries of 26 bytes, 16 to a block; entry 0
       // after the count and 17 child words.
       EXPECT_TRUE(patch(a.file("MAILENCL.I"), root * 512L + 6 + 4 * 16, le32(999)));
       return std::string("MAILENCL: fault: index 0");
     }},
    {"a tree block on the free-block list",
     [](const ts::MailArea& a) {
       int32_t root = read32(a.file("MAILNOTE.I"), 0);
       EXPECT_GE(root, 2);
       // The last four bytes of the first 512-byte block hold the head of the free-block list.
       // Pointing it at the root makes one block both free and in use.
       EXPECT_TRUE(patch(a.file("MAILNOTE.I"), 508, le32(root)));
       return "MAILNOTE: fault: index file, block " + std::to_string(root) + ": ";
     }},
    {"the free-record chain naming an active record",
     [](const ts::MailArea& a) {
       // Six bytes go to the start of the data file: 61 00, then 01 00 00 00, which makes record 1
       // the head of the free-record chain.
       std::vector<uint8_t> head{0x61, 0};
       std::vector<uint8_t> first = le32(1);
       head.insert(head.end(), first.begin(), first.end());
       EXPECT_TRUE(patch(a.file("MAILTOCO"), 0, head));
       return std::string("MAILTOCO: fault: data file, record 1: ");
     }},
};

TEST_F(CheckTest, NamesEachHandMadeDamageAndChangesNothing) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    // A fresh area for each damage, so that faults do not add up and the summary can demand
    // exactly one faulty table.
    ts::MailArea area(ts::reliability_items(10));
    ASSERT_TRUE(area.ok()) << area.error();
    std::string expected = d.apply(area);
    // Taken after the damage, so the comparison at the end also shows that the check repaired
    // nothing.
    auto before = table_files(area);
    ts::CheckRun c = ts::run_check(area.path());
    EXPECT_EQ(c.exit_code, 1) << c.out;
    bool named = false;
    // One damage may give rise to several fault lines, so it is enough that one of them begins
    // with the expected text.
    for (const std::string& f : c.faults()) named = named || f.rfind(expected, 0) == 0;
    EXPECT_TRUE(named) << "expected a line starting \"" << expected << "\" in:\n" << c.out;
    EXPECT_TRUE(contains(c.out, "varnolt-check: faults found in 1 of 3 tables\n")) << c.out;
    EXPECT_EQ(table_files(area), before);
  }
}

TEST_F(CheckTest, NamesNoteBlocksAndEnclosuresWhoseItemIsGone) {
  // What a removal leaves when it stops after the last recipient record of
  // R0000001 (one recipient, a note of one block, one enclosure) is gone.
  int32_t r = area_.recno_of("R0000001", {"BOB", "SALES", "ACME"});
  ASSERT_GT(r, 0);
  db_table* t = dopen((area_.dos_dir() + "MAILTOCO").c_str(), "u");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dsetpos(r, 0, t), r);
  ASSERT_EQ(ddelete(t), r);
  dclose(t);
  forget_earlier_error();

  ts::CheckRun c = ts::run_check(area_.path());
  EXPECT_EQ(c.exit_code, 1) << c.out;
  std::vector<std::string> f = c.faults();
  ASSERT_EQ(f.size(), 2u) << c.out;
  EXPECT_EQ(f[0].rfind("MAILENCL: fault: data file, record ", 0), 0u) << f[0];
  EXPECT_TRUE(contains(f[0], "item R0000001 has no MAILTOCO record")) << f[0];
  EXPECT_EQ(f[1].rfind("MAILNOTE: fault: data file, record ", 0), 0u) << f[1];
  EXPECT_TRUE(contains(f[1], "item R0000001 has no MAILTOCO record")) << f[1];

  // Checked on their own, the tables are sound.
  c = ts::run_check(area_.path(), {"MAILNOTE", "MAILENCL"});
  EXPECT_EQ(c.exit_code, 0) << c.out;
}

TEST_F(CheckTest, MissingIndexFileIsReportedAndNotCreated) {
  ASSERT_TRUE(std::filesystem::remove(area_.file("MAILENCL.I")));
  ts::CheckRun c = ts::run_check(area_.path());
  EXPECT_EQ(c.exit_code, 9) << c.out;
  EXPECT_TRUE(contains(c.out, "MAILENCL: cannot open: the index file ")) << c.out;
  // Both spellings are looked for, because a file created in lower case would be a different name
  // on a case-sensitive file system.
  EXPECT_FALSE(std::filesystem::exists(area_.file("MAILENCL.I")));
  EXPECT_FALSE(std::filesystem::exists(area_.file("MAILENCL.i")));
  // The other tables are still checked.
  EXPECT_TRUE(contains(c.out, "MAILTOCO: 14 records;")) << c.out;
  EXPECT_TRUE(contains(c.out, "MAILNOTE: ")) << c.out;
}

TEST_F(CheckTest, TablesThatCannotBeOpenedEndWithNine) {
  struct Case {
    const char* what;
    std::vector<std::string> tables;
    const char* file_to_remove;
    const char* expected;
  };
  // The name with a directory has only 10 characters, so the backslash alone must cause its
  // refusal. The long name has 14 and no other flaw.
  const Case cases[] = {
      {"no such table", {"NOSUCH"}, nullptr, "NOSUCH: cannot open: the data file "},
      {"dictionary missing", {"MAILNOTE"}, "MAILNOTE.D", "MAILNOTE: cannot open: the dictionary "},
      {"a name with a directory in it", {"A\\MAILTOCO"}, nullptr, "is not a table name"},
      {"a name longer than 12 characters", {"MAILTOCOMAILTO"}, nullptr, "is not a table name"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Built anew for each case, because a file removed for one case would still be missing in the
    // next.
    ts::MailArea area(ts::reliability_items(2));
    ASSERT_TRUE(area.ok()) << area.error();
    if (k.file_to_remove != nullptr) {
      ASSERT_TRUE(std::filesystem::remove(area.file(k.file_to_remove)));
    }
    ts::CheckRun c = ts::run_check(area.path(), k.tables);
    EXPECT_EQ(c.exit_code, 9) << c.out;
    EXPECT_TRUE(contains(c.out, k.expected)) << c.out;
  }
}

// A lock file whose header does not fit its size is reported by the check
// and the repair alike; neither goes on with it, and the repair does not
// guess at a table list: nothing of the area changes.
TEST_F(CheckTest, DamagedLockFileIsReportedAndNotRepaired) {
  const std::string lock = area_.file("TALVERN.LOK");
  const std::vector<uint8_t> whole = ts::read_file(lock);
  const size_t n = whole[0] | static_cast<size_t>(whole[1]) << 8;
  ASSERT_EQ(whole.size(), 4 + 18 * n);
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {{"cut to half", whole.size() / 2}, {"one byte short", whole.size() - 1},
                        {"grown by a byte", whole.size() + 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> damaged = whole;
    damaged.resize(k.size, 0);
    ASSERT_TRUE(ts::write_file(lock, damaged));
    auto before = table_files(area_);
    const std::string fault = "TALVERN.LOK: fault: it is damaged: its header lists " + std::to_string(n) +
                              " tables, which take " + std::to_string(whole.size()) + " bytes, but the file has " +
                              std::to_string(k.size) + "\n";
    ts::CheckRun c = ts::run_check(area_.path());
    EXPECT_EQ(c.exit_code, 9) << c.out;
    EXPECT_EQ(c.out, fault + "varnolt-check: the tables were not checked: TALVERN.LOK is damaged\n");
    for (const std::vector<std::string>& repair : {std::vector<std::string>{"--repair"},
                                                   std::vector<std::string>{"--repair", "--reset-claims"}}) {
      std::vector<std::string> args = repair;
      args.push_back(area_.path());
      ts::PurgeRun r = ts::run_program(ts::check_program(), args);
      EXPECT_EQ(r.exit_code, 9) << r.out;
      EXPECT_TRUE(contains(r.out, fault)) << r.out;
      EXPECT_TRUE(contains(r.out, "nothing was changed: TALVERN.LOK is damaged")) << r.out;
    }
    EXPECT_EQ(table_files(area_), before);
    EXPECT_EQ(ts::read_file(lock), damaged);
  }
  ASSERT_TRUE(ts::write_file(lock, whole));
  EXPECT_EQ(ts::run_check(area_.path()).exit_code, 0);
}

TEST_F(CheckTest, TableHeldExclusivelyByAnotherProgramCannotBeOpened) {
  ts::LockHolder holder;
  ASSERT_TRUE(holder.start(area_.file("TALVERN.LOK"), {{ts::lock_exclusive_at(ts::kMailtocoSlot), 1}}))
      << holder.reply();
  ts::CheckRun c = ts::run_check(area_.path(), {"MAILTOCO"});
  EXPECT_EQ(c.exit_code, 9) << c.out;
  EXPECT_TRUE(contains(c.out, "MAILTOCO: cannot open: ")) << c.out;
  holder.stop();
  // The same command succeeds once the holder is gone, which shows that the lock, not the area,
  // caused the earlier 9.
  c = ts::run_check(area_.path(), {"MAILTOCO"});
  EXPECT_EQ(c.exit_code, 0) << c.out;
}

TEST_F(CheckTest, TakesTheMailDirectoryAsVarnoltDoes) {
  // A mapped drive letter, a bare drive, lower-case table names.
  ts::PurgeRun r = ts::run_program(ts::check_program(), {"M:", "mailtoco", "mailnote"}, "",
                                   {"VARNOLT_DRIVE_M=" + area_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "mailtoco: 14 records;")) << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: 2 tables clean\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "MAILENCL")) << r.out;
  // A count of 1 is said in the singular in every line.
  ts::MailItemSpec lone = ts::item("ONE00001", ts::day("1/1/90"), 1, {ts::kAnn});
  lone.note = "a short note";
  lone.enclosures = {"ONE00001.E01"};
  ts::MailArea small({lone});
  ASSERT_TRUE(small.ok());
  ts::CheckRun single = ts::run_check(small.path());
  EXPECT_EQ(single.exit_code, 0) << single.out;
  EXPECT_TRUE(contains(single.out, "MAILNOTE: 1 record; index 0: 1 entry; 0 free blocks; 0 free records\n"))
      << single.out;
  for (const char* wrong : {" 1 records", " 1 entries", " 1 free blocks", " 1 free records", " 1 tables"}) {
    EXPECT_FALSE(contains(single.out, wrong)) << wrong << " in " << single.out;
  }
  // One table is one table.
  ts::CheckRun one = ts::run_check(area_.path(), {"MAILTOCO"});
  EXPECT_EQ(one.exit_code, 0) << one.out;
  EXPECT_TRUE(contains(one.out, "varnolt-check: 1 table clean\n")) << one.out;

  // The current directory when no directory is given.
  r = ts::run_program(ts::check_program(), {}, area_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "varnolt-check: 3 tables clean\n")) << r.out;
}

// A plain TEST without the fixture, since help needs no mail area.
TEST(CheckHelp, DescribesItselfAndEndsWithZero) {
  ts::PurgeRun r = ts::run_program(ts::check_program(), {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "usage: varnolt-check [MAILDIR] [TABLE...]")) << r.out;
  EXPECT_TRUE(contains(r.out, "Exit code: 0")) << r.out;
}

}  // namespace
