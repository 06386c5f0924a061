// The real program on sample areas with single bytes changed: whatever
// the files hold, the run ends, without printing any item line twice, and
// a damaged index ends it with its error line and exit code 9.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"

namespace ts = testing_support;

namespace {

// Sets single bytes of a file (offset, value).
bool set_bytes(const std::string& path, const std::vector<std::pair<long, int>>& changes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  for (const auto& [off, value] : changes) {
    f.seekp(off);
    f.put(static_cast<char>(value));
  }
  return static_cast<bool>(f);
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct damage_case {
  const char* name;
  std::vector<std::string> mkarea;  // options after the directory
  const char* file;
  std::vector<std::pair<long, int>> changes;
  int exit_code;
  const char* last_line;  // the run's last line
};

TEST(DamagedArea, EveryRunEndsAndNoLineRepeats) {
  const std::vector<std::string> five = {"--seed", "5", "--items", "500"};
  const damage_case cases[] = {
      // A leaf whose entries lead a step back onto the entry it left.
      {"index step going nowhere", five, "MAILTOCO.I", {{65818, 183}}, 9,
       "  (MAILTOCO.I is damaged or cannot be read or written: run varnolt-check --repair)"},
      // TO_WORKGROUP's offset moved: the records' keys no longer match
      // their index entries, so each search before a record it could not
      // delete lands above it again.
      {"records that do not match their entries",
       {"--seed", "4", "--items", "200", "--no-notes", "--no-enclosures"}, "MAILTOCO.D",
       {{116, 10}, {363, 38}, {176, 101}}, 9, "  (MAILTOCO.I is damaged or cannot be read or written: run varnolt-check --repair)"},
      // A note-text index whose look-ups find a block already deleted: the
      // text's remains stay, the walk goes on.
      {"note text index going round", five, "MAILNOTE.I", {{26596, 234}, {14098, 86}, {16679, 182}},
       0, nullptr},
      // TO_DOMAIN's type set to 149: a type no comparison knows.  MAILTOCO
      // is not opened at all, so nothing is left unseen.
      {"unknown field type", five, "MAILTOCO.D", {{146, 149}, {563, 30}, {413, 189}}, 9, nullptr},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    std::vector<std::string> args = {dir.path()};
    args.insert(args.end(), c.mkarea.begin(), c.mkarea.end());
    ts::PurgeRun built = ts::run_program(ts::mkarea_program(), args);
    ASSERT_EQ(built.exit_code, 0) << built.out;
    ASSERT_TRUE(set_bytes(dir.file(c.file), c.changes));

    ts::PurgeRun run = ts::run_program(ts::varnolt_program(), {"12/31/93", dir.path()}, "", {}, 30);
    ASSERT_NE(run.exit_code, -1) << "the run did not end";
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    if (c.last_line != nullptr) {
      EXPECT_EQ(lines.back(), c.last_line);
    }
    std::set<std::string> seen;
    for (const std::string& l : lines) {
      if (l.find(" To:") == std::string::npos) continue;
      EXPECT_TRUE(seen.insert(l).second) << "printed twice: " << l;
    }
  }
}

// The field type the comparison does not know is refused by the open as a
// damaged dictionary: the purge cannot open MAILTOCO and the check cannot
// check it.
TEST(DamagedArea, AnUnknownFieldTypeIsADamagedDictionary) {
  ts::TempDir dir;
  ts::PurgeRun built = ts::run_program(ts::mkarea_program(), {dir.path(), "--items", "20"});
  ASSERT_EQ(built.exit_code, 0) << built.out;
  ASSERT_TRUE(set_bytes(dir.file("MAILTOCO.D"), {{146, 149}}));
  ts::PurgeRun run = ts::run_program(ts::varnolt_program(), {"12/31/93", dir.path()}, "", {}, 30);
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_NE(run.out.find("Unable to open"), std::string::npos) << run.out;
  ts::CheckRun check = ts::run_check(dir.path(), {"MAILTOCO"});
  EXPECT_EQ(check.exit_code, 9) << check.out;
  EXPECT_NE(check.out.find("damaged"), std::string::npos) << check.out;
}

}  // namespace
