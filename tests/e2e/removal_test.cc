// The real program removing items with their note text and enclosures,
// while other programs (the lockholder helper standing in for another
// workstation) hold locks in TALVERN.LOK.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using namespace testing_support;

PurgeRun varnolt(const std::vector<std::string>& args) { return run_program(varnolt_program(), args); }

std::string header(const MailArea& area, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before 1/1/95\n     from " + area.dos_dir() + "MAILTOCO:\n\n";
}

// Slots of the sample lock file (19 entries: record locks from byte 346,
// slot width 5).
constexpr uint32_t kEnclSlot = 8;
constexpr uint32_t kTocoSlot = 11;
uint32_t record_lock(uint32_t slot, int32_t r) { return 346u + ((static_cast<uint32_t>(r) << 5) | slot); }
uint32_t exclusive_byte(uint32_t slot) { return 18u * slot + 18u; }

MailItemSpec with_all(MailItemSpec s) {
  s.note = std::string(1500, 'x');
  s.enclosures = {s.id + ".E01", s.id + ".E02", s.id + ".E03"};
  return s;
}

// The first recipient's removal leaves the shared note text and the
// enclosures; the last one's takes them along.
TEST(Removal, NoteAndEnclosuresGoWithTheLastRecipient) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 1, {kBob, kAnn}, "shared")),
                 with_all(item("0000000B", day("1/1/96"), 1, {kBob}, "newer"))});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  int32_t bob = area.recno_of("0000000A", kBob);
  int32_t ann = area.recno_of("0000000A", kAnn);

  PurgeRun run = varnolt({"1/1/95", area.path(), "BOB@SALES@ACME"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area, "BOB@SALES@ACME") + " 1/01/90 12:00am To:BOB@SALES@ACME - shared\n");
  EXPECT_EQ(purge_outcome(area.path(), before, {{"0000000A", bob}}), "");
  ASSERT_EQ(area.snapshot().of("0000000A").files.size(), 3u);

  run = varnolt({"1/1/95", area.path(), "ANN@SALES@ACME"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(purge_outcome(area.path(), before, {{"0000000A", bob}, {"0000000A", ann}}), "");
  for (const char* f : {"0000000A.E01", "0000000A.E02", "0000000A.E03"}) {
    EXPECT_NE(::access(area.file(f).c_str(), F_OK), 0) << f;
  }
}

// Records with the same key: two recipient records of one item for the
// same address, and two items to one user in the same second.
TEST(Removal, RecordsWithTheSameKeyAllGo) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 100, {kBob, kBob}, "twice")),
                 item("0000000B", day("1/1/90"), 100, {kBob}, "same second"),
                 item("0000000C", day("1/1/90"), 100, {kBob}, "same second"),
                 item("0000000D", day("1/1/90"), 100, {kAnn}, "ann")});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  ExpectedPurge want = expected_purge(before, day("1/1/95"));
  ASSERT_EQ(want.removed.size(), 5u);
  PurgeRun run = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area) + want.lines);
  EXPECT_EQ(purge_outcome(area.path(), before, want.removed), "");
  EXPECT_TRUE(area.snapshot().items.empty());
}

// Enclosure names come from records: only a plain file name of the mail
// area is ever deleted; the records go in every case.
TEST(Removal, UnsafeEnclosureNamesLeaveFilesAlone) {
  std::string outside = "W" + std::to_string(1000000 + ::getpid() % 9000000);
  MailItemSpec it = item("0000000A", day("1/1/90"), 1, {kBob}, "names");
  it.enclosures = {"..\\" + outside, "A/B", "D\\B", "0000000A.E01", "..", "ABCDEFGHIJKLM"};
  MailArea area({it});
  ASSERT_TRUE(area.ok()) << area.error();
  ASSERT_TRUE(write_file("/tmp/" + outside, {'o', 'u', 't'}));
  ASSERT_EQ(::mkdir(area.file("A").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(area.file("A/B"), {'a'}));
  ASSERT_EQ(::mkdir(area.file("D").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(area.file("D/B"), {'d'}));
  ASSERT_TRUE(write_file(area.file("ABCDEFGHIJKLM"), {'m'}));
  AreaSnapshot before = area.snapshot();
  PurgeRun run = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(purge_outcome(area.path(), before, {{"0000000A", 1}}), "");
  EXPECT_EQ(read_file("/tmp/" + outside).size(), 3u);
  EXPECT_EQ(read_file(area.file("A/B")).size(), 1u);
  EXPECT_EQ(read_file(area.file("D/B")).size(), 1u);
  EXPECT_EQ(read_file(area.file("ABCDEFGHIJKLM")).size(), 1u);
  EXPECT_NE(::access(area.file("0000000A.E01").c_str(), F_OK), 0);
  ::unlink(("/tmp/" + outside).c_str());
}

// A recipient record that another program holds locked is reported once
// with "/LOCKED" and stays; the run goes on below it and ends normally.
TEST(Removal, LockedRecipientRecordIsReportedAndKept) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "first")),
                 item("0000000B", day("2/1/90"), 1, {kBob}, "held"),
                 item("0000000C", day("3/1/90"), 1, {kBob}, "third")});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  int32_t held = area.recno_of("0000000B", kBob);
  LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{record_lock(kTocoSlot, held), 1}}))
      << holder.reply();
  PurgeRun run = varnolt({"1/1/95", area.path()});
  holder.stop();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area) +
                         " 3/01/90 12:00am To:BOB@SALES@ACME - third\n"
                         " 2/01/90 12:00am To:BOB@SALES@ACME - held/LOCKED\n"
                         " 1/01/90 12:00am To:BOB@SALES@ACME - first\n"
                         " 1/01/90 12:00am To:ANN@SALES@ACME - first\n");
  ExpectedPurge all = expected_purge(before, day("1/1/95"));
  std::vector<std::pair<std::string, int32_t>> removed;
  for (const auto& r : all.removed) {
    if (r.first != "0000000B") removed.push_back(r);
  }
  EXPECT_EQ(purge_outcome(area.path(), before, removed), "");
}

// The next ordinary run finishes an item whose remains stayed: the item is
// still noted in the removal file, and it is gone whole afterwards.
void expect_next_run_finishes(const MailArea& area, const char* id) {
  PurgeRun next = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_NE(next.out.find(std::string("  Finishing the removal of item ") + id + ".\n"), std::string::npos)
      << next.out;
  EXPECT_TRUE(area.snapshot().of(id).empty());
  EXPECT_EQ(verify_area(area.path()), "");
}

// Three enclosures, the second held by another program: its record and
// file stay, the first and third go; the run says why and ends with 9,
// and the next run finishes the item.
TEST(Removal, LockedEnclosureStays) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 1, {kBob}, "three"))});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{record_lock(kEnclSlot, 2), 1}})) << holder.reply();
  PurgeRun run = varnolt({"1/1/95", area.path()});
  holder.stop();
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, header(area) + " 1/01/90 12:00am To:BOB@SALES@ACME - three\n"
                                    "  (an enclosure record of item 0000000A is locked by another program)\n");
  AreaSnapshot want = after_removal(before, {{"0000000A", 1}});
  ItemState& left = want.items["0000000A"];
  left.enclosures = {before.of("0000000A").enclosures[1]};
  left.files = {{"0000000A.E02", before.of("0000000A").files.at("0000000A.E02")}};
  AreaSnapshot after = area.snapshot();
  EXPECT_EQ(item_differences(want, after), "");
  EXPECT_EQ(after.lock_file, before.lock_file);
  expect_next_run_finishes(area, "0000000A");
}

// MAILENCL held exclusively by another program: its claim is refused, so
// the enclosures stay (the run says why and ends with 9); the recipient
// record and the note text go, and the next run finishes the item.
TEST(Removal, EnclosureTableClaimedExclusivelyKeepsTheEnclosures) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 1, {kBob}, "claimed"))});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{exclusive_byte(kEnclSlot), 1}})) << holder.reply();
  PurgeRun run = varnolt({"1/1/95", area.path()});
  holder.stop();
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, header(area) + " 1/01/90 12:00am To:BOB@SALES@ACME - claimed\n"
                                    "  (the enclosures of item 0000000A stay: MAILENCL is held open exclusively "
                                    "by another program)\n");
  AreaSnapshot want = after_removal(before, {{"0000000A", 1}});
  want.items["0000000A"].enclosures = before.of("0000000A").enclosures;
  want.items["0000000A"].files = before.of("0000000A").files;
  AreaSnapshot after = area.snapshot();
  EXPECT_EQ(item_differences(want, after), "");
  EXPECT_EQ(after.lock_file, before.lock_file);
  expect_next_run_finishes(area, "0000000A");
}

// A field list that does not give the fields where the program reads them
// (here the same fields in another order) is refused rather than read in
// another layout.
TEST(Removal, TablesWithAnUnfitFieldListAreLeftAlone) {
  MailArea area({with_all(item("0000000A", day("1/1/90"), 1, {kBob}, "kept"))});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();

  std::vector<uint8_t> list = read_file(area.file("MAILTOCO.TAL"));
  std::vector<std::string> names = mailtoco_field_list();
  std::swap(names[0], names[1]);  // ITEM_TIME before ITEM_DATE
  ASSERT_TRUE(write_field_list(area.file("MAILTOCO"), names));
  PurgeRun run = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to use " + area.dos_dir() +
                         "MAILTOCO: its field list MAILTOCO.TAL does not give the fields this "
                         "program reads.\n");
  EXPECT_EQ(purge_outcome(area.path(), before, {}), "");
  ASSERT_TRUE(write_file(area.file("MAILTOCO.TAL"), list));

  // MAILNOTE's and MAILENCL's field lists name their fields in another
  // order: the note text and the enclosures stay, the run says why and
  // ends with 9; with the field lists mended the next run finishes them.
  const std::vector<uint8_t> note_list = read_file(area.file("MAILNOTE.TAL"));
  const std::vector<uint8_t> encl_list = read_file(area.file("MAILENCL.TAL"));
  ASSERT_TRUE(write_file(area.file("MAILNOTE.TAL"),
                         {'T', 'E', 'X', 'T', 0, 'N', 'O', 'T', 'E', '_', 'I', 'D', 0, 0}));
  ASSERT_TRUE(write_file(area.file("MAILENCL.TAL"),
                         {'E', 'N', 'C', 'L', '_', 'F', 'I', 'L', 'E', 0, 0}));
  run = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, header(area) + " 1/01/90 12:00am To:BOB@SALES@ACME - kept\n"
                                    "  (the note text of item 0000000A stays: the field list MAILNOTE.TAL is "
                                    "missing or does not fit)\n");
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A").recipients.empty());
  EXPECT_EQ(after.of("0000000A").note_blocks, before.of("0000000A").note_blocks);
  EXPECT_EQ(after.of("0000000A").enclosures, before.of("0000000A").enclosures);
  EXPECT_EQ(after.of("0000000A").files, before.of("0000000A").files);

  // Still unfit: the next run cannot finish it either, and says so.
  run = varnolt({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_NE(run.out.find("  (the note text of item 0000000A stays: the field list MAILNOTE.TAL"), std::string::npos)
      << run.out;
  ASSERT_TRUE(write_file(area.file("MAILNOTE.TAL"), note_list));
  ASSERT_TRUE(write_file(area.file("MAILENCL.TAL"), encl_list));
  expect_next_run_finishes(area, "0000000A");
}

}  // namespace
