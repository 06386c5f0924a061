// The real program's dry run on sample areas built by mkarea, named as an
// administrator names them (a short relative path): "varnolt -n" prints
// the lines the real run then prints, ends with its count, and leaves
// every file of the area as it was, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/dict_writer.h"

namespace {

using namespace testing_support;

// Every file of a directory by name.
std::map<std::string, std::vector<uint8_t>> files_of(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files[e.path().filename().string()] = read_file(e.path().string());
  }
  return files;
}

std::string header(const std::string& date, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before " + date + "\n     from demo-area\\MAILTOCO:\n\n";
}

int item_lines(const std::string& lines) {
  int n = 0;
  for (char c : lines) n += c == '\n';
  return n;
}

TEST(DryRun, ShowsWhatTheRealRunThenDoesAndChangesNothing) {
  TempDir top;
  const std::string area = top.file("demo-area");
  ASSERT_EQ(::mkdir(area.c_str(), 0700), 0);
  PurgeRun built = run_program(mkarea_program(), {"demo-area", "--seed", "5", "--items", "150"}, top.path());
  ASSERT_EQ(built.exit_code, 0) << built.out;
  AreaSnapshot before = snapshot_of(area);
  ASSERT_TRUE(before.ok) << before.error;

  // An address that has due and newer items: the recipient of the walk's
  // first record.
  std::vector<WalkEntry> walk = walk_order(before);
  ASSERT_FALSE(walk.empty());
  const MailAddress who = walk.front().to;
  const std::string typed = who.userid + "@" + who.workgroup + "@" + who.domain;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const MailAddress* address;
  };
  const Case cases[] = {
      {"all items", {"12/31/93", "demo-area"}, nullptr},
      {"one address", {"12/31/95", "demo-area", typed}, &who},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaSnapshot now = snapshot_of(area);
    ASSERT_TRUE(now.ok) << now.error;
    ExpectedPurge want = expected_purge(now, parse_date_text(c.args[0].c_str()), c.address);
    ASSERT_FALSE(want.lines.empty());
    const std::string head = header(c.args[0], c.address != nullptr ? typed : "");
    const auto files = files_of(area);

    std::vector<std::string> dry_args = {"-n"};
    dry_args.insert(dry_args.end(), c.args.begin(), c.args.end());
    PurgeRun dry = run_program(varnolt_program(), dry_args, top.path());
    EXPECT_EQ(dry.exit_code, 0);
    const int lines = item_lines(want.lines);
    EXPECT_EQ(dry.out, head + want.lines + "\n  DRY RUN: " + std::to_string(lines) +
                           (lines == 1 ? " recipient record" : " recipient records") + " would be deleted.\n");
    EXPECT_TRUE(files_of(area) == files) << "the dry run changed a file of the area";

    PurgeRun real = run_program(varnolt_program(), c.args, top.path());
    EXPECT_EQ(real.exit_code, 0);
    EXPECT_EQ(real.out, head + want.lines);
    EXPECT_EQ(purge_outcome(area, now, want.removed), "");
  }
}

// The program's own --help: the usage text and more, exit code 0, and the
// options it names are the ones it takes.
TEST(DryRun, HelpOfTheRealProgram) {
  PurgeRun help = run_program(varnolt_program(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // --help begins with the usage text's first line itself.
  EXPECT_EQ(help.out.rfind("USAGE: VARNOLT [delete date]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("-n, --dry-run"), std::string::npos);
  PurgeRun plain = run_program(varnolt_program(), {"-h"});
  EXPECT_EQ(plain.exit_code, 9);
  EXPECT_LT(plain.out.size(), help.out.size());
  EXPECT_EQ("\n\n" + help.out.substr(0, plain.out.size() - 2), plain.out);
  PurgeRun bad = run_program(varnolt_program(), {"--dryrun", "12/31/93", "demo-area"});
  EXPECT_EQ(bad.exit_code, 9);
  EXPECT_EQ(bad.out.rfind("\n  Unknown option --dryrun: ", 0), 0u) << bad.out;
}

}  // namespace
