// The real program on small mail areas: which items a run removes, what it
// prints and how it ends, with and without a user address.  After every
// run the area must hold exactly what was not removed, the tables must
// pass the engine's verifier and TALVERN.LOK must be as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "purge/purge.h"
#include "tests/support/area_fixture.h"

namespace {

using namespace testing_support;

// Builds mail areas from item specs, runs the program on them through varnolt() and compares exit
// code, printed text and what is left behind. The usual path is to take a snapshot before the run,
// derive the expected removals and lines from it with expected_purge(), then let purge_outcome()
// compare the area with that snapshot; an empty string means they agree. The snapshot has to come
// first, because the run changes the area. header() and kNone supply the fixed text around the
// item lines, and sample_items() the shared set of items.
PurgeRun varnolt(const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::vector<std::string>& env = {}) {
  return run_program(varnolt_program(), args, cwd, env);
}

// An empty `to` selects the wording for a run without an address. MAILTOCO is appended directly,
// so dos_dir must bring its own trailing separator: "m:.\" gives "from m:.\MAILTOCO:", and an
// empty string gives the bare file name.
std::string header(const std::string& dos_dir, const std::string& date, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before " + date + "\n     from " + dos_dir + "MAILTOCO:\n\n";
}

const char kNone[] = "\n  NO mail items deleted.\n";

// These two differ from BOB@SALES@ACME in one part each, workgroup here and domain below, so a
// match on the user name alone would remove too much.
const MailAddress kBobAdmin{"BOB", "ADMIN", "ACME"};
const MailAddress kBobAbc{"BOB", "SALES", "ABC"};

// With a cut-off of 1/1/95 only 0000000C stays. Items A and C have two recipients, so a run for
// one address also meets items shared with somebody else.
std::vector<MailItemSpec> sample_items() {
  // Times count seconds from 1, so 36001 is 10 * 3600 + 1 and prints as 10:00am, while 86400 below
  // is the last second of the day.
  MailItemSpec a = item("0000000A", day("3/4/90"), 36001, {kBob, kAnn}, "Quarterly figures");
  a.note = std::string(1200, 'q');
  a.enclosures = {"0000000A.E01", "0000000A.E02"};
  MailItemSpec b = item("0000000B", day("1/1/95"), 86400, {kBob}, "On the cut-off day");
  b.note = "last second of the day";
  MailItemSpec c = item("0000000C", day("1/2/95"), 1, {kBob, kZed}, "Newer than the cut-off");
  c.note = "stays";
  c.enclosures = {"0000000C.E01"};
  // Date 0 sorts before any real date, so this item is due even with the cut-off 12/31/87.
  MailItemSpec d = item("0000000D", 0, 0, {kAnn}, "No date at all");
  MailItemSpec e = item("0000000E", day("2/2/90"), 3600, {kBobAdmin}, "Same user, other workgroup");
  MailItemSpec f = item("0000000F", day("2/2/90"), 3600, {kBobAbc}, "Same user, other domain");
  MailItemSpec g = item("00000010", day("5/5/92"), 50000, {kZed}, "Private");
  g.private_item = true;
  g.enclosures = {"00000010.E01"};
  return {a, b, c, d, e, f, g};
}

struct walk_case {
  const char* name;
  std::vector<std::string> args;  // after the area path
  std::string shown_address;      // as the header shows it
  // Null together with a non-empty args means that the run is expected to remove nothing.
  const MailAddress* address;     // for the expected report
  const char* date;
};

TEST(Walk, RemovesExactlyTheDueItemsAndReportsThemInWalkOrder) {
  const walk_case cases[] = {
      {"all items", {}, "", nullptr, "1/1/95"},
      {"an address", {"bob@sales@acme"}, "BOB@SALES@ACME", &kBob, "1/1/95"},
      {"same USERID, other workgroup", {"BOB@ADMIN@ACME"}, "BOB@ADMIN@ACME", &kBobAdmin, "1/1/95"},
      {"same USERID, other domain", {"Bob@Sales@Abc"}, "BOB@SALES@ABC", &kBobAbc, "1/1/95"},
      {"the address that sorts last", {"ZED@SALES@ACME"}, "ZED@SALES@ACME", &kZed, "1/1/95"},
      {"an address without items", {"CAT@SALES@ACME"}, "CAT@SALES@ACME", nullptr, "1/1/95"},
      {"only the undated item is old enough", {}, "", nullptr, "12/31/87"},
      {"an item on the cut-off day goes whatever its time", {}, "", nullptr, "1/2/95"},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    MailArea area(sample_items());
    ASSERT_TRUE(area.ok()) << area.error();
    AreaSnapshot before = area.snapshot();
    ASSERT_TRUE(before.ok) << before.error;
    // The arguments go in the order date, area path, optional address.
    std::vector<std::string> args = {c.date, area.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PurgeRun run = varnolt(args);

    ExpectedPurge want;
    // For an address without items `want` stays empty. Calling expected_purge() with its null
    // address would instead compute the result for all items.
    if (c.args.empty() || c.address != nullptr) {
      want = expected_purge(before, day(c.date), c.address);
    }
    // Keeps a case from passing emptily: one that names an address must have something to remove.
    EXPECT_FALSE(want.removed.empty() && c.address != nullptr);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, header(area.dos_dir(), c.date, c.shown_address) +
                           (want.lines.empty() ? kNone : want.lines));
    EXPECT_EQ(purge_outcome(area.path(), before, want.removed), "");
  }
}

// The expected lines are written out by hand, so this checks the layout independently of
// expected_purge(). The undated item gets 17 blanks where date and time would stand, which keeps
// "To:" in the same column. A private item shows a fixed text in place of its subject; its time
// 50000 is 13:53, printed as 1:53pm.
TEST(Walk, ShowsTheItemLineFields) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  PurgeRun run = varnolt({"1/1/95", area.path(), "ann@sales@acme"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area.dos_dir(), "1/1/95", "ANN@SALES@ACME") +
                         " 3/04/90 10:00am To:ANN@SALES@ACME - Quarterly figures\n"
                         "                 To:ANN@SALES@ACME - No date at all\n");
  run = varnolt({"1/1/95", area.path(), "ZED@SALES@ACME"});
  EXPECT_EQ(run.out, header(area.dos_dir(), "1/1/95", "ZED@SALES@ACME") +
                         " 5/05/92  1:53pm To:ZED@SALES@ACME - Private mail item\n");
}

// Two of these runs succeed with the "NO mail items" text, one because both items are too new and
// one because there are none. The third cannot open MAILTOCO and ends with 9, without the usual
// header.
TEST(Walk, RunsThatFindNothingToWalk) {
  MailArea newer({item("0000000A", day("6/6/96"), 1, {kBob}, "new"),
                  item("0000000B", day("7/7/97"), 1, {kAnn}, "newer")});
  MailArea empty({});
  MailArea gone({item("0000000A", day("1/1/90"), 1, {kBob})});
  ASSERT_TRUE(newer.ok() && empty.ok() && gone.ok());
  // Removed only after the fixture has built a complete area, so the missing table is the only
  // difference.
  ASSERT_EQ(::unlink(gone.file("MAILTOCO").c_str()), 0);

  AreaSnapshot before = newer.snapshot();
  PurgeRun run = varnolt({"1/1/95", newer.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(newer.dos_dir(), "1/1/95") + kNone);
  EXPECT_EQ(purge_outcome(newer.path(), before, {}), "");

  std::vector<uint8_t> lock = read_file(empty.file("TALVERN.LOK"));
  run = varnolt({"1/1/95", empty.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(empty.dos_dir(), "1/1/95") + kNone);
  EXPECT_EQ(read_file(empty.file("TALVERN.LOK")), lock);
  EXPECT_EQ(verify_area(empty.path()), "");

  lock = read_file(gone.file("TALVERN.LOK"));
  run = varnolt({"1/1/95", gone.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to open " + gone.dos_dir() + "MAILTOCO.\n  (no MAILTOCO there)\n");
  EXPECT_EQ(read_file(gone.file("TALVERN.LOK")), lock) << "the claim is given back";
}

// The mail-area path is a DOS path: a mapped drive letter, a relative
// directory, any case of the file names.
TEST(Walk, MailAreaPathForms) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  // Computed once and used for all three areas: they hold the same items, and the item lines don't
  // contain the path. `before` is taken again for each area, since purge_outcome() compares an
  // area with its own earlier state.
  ExpectedPurge want = expected_purge(before, day("1/1/95"));

  // The drive letter is mapped through the environment, and the header shows the path as typed,
  // "m:.\", not the directory behind it.
  PurgeRun run = varnolt({"1/1/95", "m:"}, "", {"VARNOLT_DRIVE_M=" + area.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header("m:.\\", "1/1/95") + want.lines);
  EXPECT_EQ(purge_outcome(area.path(), before, want.removed), "");

  MailArea other(sample_items());
  ASSERT_TRUE(other.ok());
  before = other.snapshot();
  // Keeps only the last path component. With /tmp as working directory this finds the area only if
  // the fixture creates it directly under /tmp.
  std::string base = other.path().substr(other.path().rfind('/') + 1);
  run = varnolt({"1/1/95", base}, "/tmp");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(base + "\\", "1/1/95") + want.lines);
  EXPECT_EQ(purge_outcome(other.path(), before, want.removed), "");

  // No path: the current directory.
  MailArea here(sample_items());
  ASSERT_TRUE(here.ok());
  before = here.snapshot();
  run = varnolt({"1/1/95"}, here.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header("", "1/1/95") + want.lines);
  EXPECT_EQ(purge_outcome(here.path(), before, want.removed), "");
}

TEST(Walk, MalformedCipherKeyStopsTheRunBeforeAnyTable) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  // "too short" has 9 characters instead of 45. The output is the message alone, and the empty
  // removal list below requires an untouched area.
  PurgeRun run = varnolt({"1/1/95", area.path()}, "", {"VARNOLT_CIPHER_KEY=too short"});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out,
            "\n  VARNOLT_CIPHER_KEY must hold exactly 45 printable ASCII characters (space to "
            "tilde).\n");
  EXPECT_EQ(purge_outcome(area.path(), before, {}), "");

  // A well-formed key of its own is accepted.
  run = varnolt({"1/1/80", area.path()}, "", {"VARNOLT_CIPHER_KEY=" + std::string(45, 'K')});
  EXPECT_EQ(run.exit_code, 0) << run.out;
}

}  // namespace
