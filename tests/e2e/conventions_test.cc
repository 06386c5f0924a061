// The conventions the three programs share: --help and --version end with
// exit code 0, and "--" ends the options so that the next argument is taken
// as it stands; mkarea does not build over a mail area without --force.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"

namespace ts = testing_support;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Conventions, HelpAndVersionOfEveryProgram) {
  struct Program {
    std::string name;
    std::string path;
    std::string help_starts;
  };
  const Program programs[] = {
      {"varnolt", ts::varnolt_program(), "USAGE: VARNOLT [delete date]"},
      {"varnolt-check", ts::check_program(), "usage: varnolt-check "},
      {"mkarea", ts::mkarea_program(), "usage: mkarea DIR "},
  };
  for (const Program& p : programs) {
    ts::PurgeRun help = ts::run_program(p.path, {"--help"});
    EXPECT_EQ(help.exit_code, 0) << p.name;
    EXPECT_EQ(help.out.rfind(p.help_starts, 0), 0u) << p.name << ": " << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << p.name;
    ts::PurgeRun version = ts::run_program(p.path, {"--version"});
    EXPECT_EQ(version.exit_code, 0) << p.name;
    EXPECT_TRUE(std::regex_match(version.out, std::regex(p.name + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << p.name << ": " << version.out;
  }
}

// "--" in front of an argument that begins with "-": a directory of that
// name for mkarea and varnolt-check, a date for varnolt.
TEST(Conventions, DoubleDashEndsTheOptions) {
  ts::TempDir top;
  ASSERT_EQ(::mkdir(top.file("-area").c_str(), 0755), 0);
  ts::PurgeRun built = ts::run_program(ts::mkarea_program(), {"--items", "12", "--", "-area"}, top.path());
  ASSERT_EQ(built.exit_code, 0) << built.out;
  ts::PurgeRun check = ts::run_program(ts::check_program(), {"--", "-area"}, top.path());
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("varnolt-check: 3 tables clean\n"), std::string::npos) << check.out;
  ts::PurgeRun dry = ts::run_program(ts::varnolt_program(), {"-n", "--", "12/31/99", "-area"}, top.path());
  EXPECT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_NE(dry.out.find("DRY RUN: "), std::string::npos) << dry.out;
  // A second DIR after "--" is refused.
  ts::PurgeRun two = ts::run_program(ts::mkarea_program(), {"--", "-area", "other"}, top.path());
  EXPECT_EQ(two.exit_code, 2) << two.out;
}

// mkarea refuses a directory that already holds any file of a mail area,
// and changes none of it; --force builds all the same.
TEST(Conventions, MkareaDoesNotOverwriteAMailArea) {
  for (const char* present : {"TALVERN.LOK", "MAILTOCO", "mailnote.d", "MAILENCL.I", "MailToco.Tal"}) {
    ts::TempDir d;
    {
      std::ofstream(d.file(present)) << "live data";
    }
    ts::PurgeRun run = ts::run_program(ts::mkarea_program(), {d.path(), "--items", "5"});
    EXPECT_EQ(run.exit_code, 2) << present;
    EXPECT_NE(run.out.find("already holds"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--force"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(d.file(present)), "live data") << present;
    struct stat st;
    EXPECT_NE(::stat(d.file("MAILTOCO.D").c_str(), &st), 0) << "a table was written beside " << present;
    ts::PurgeRun forced = ts::run_program(ts::mkarea_program(), {"--force", d.path(), "--items", "5"});
    EXPECT_EQ(forced.exit_code, 0) << forced.out;
    EXPECT_EQ(ts::run_check(d.path()).exit_code, 0);
  }
}

}  // namespace
