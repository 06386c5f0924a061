// Every failure names its cause in words, on the line after it: what
// failed and why, the real cause first, files named as they stand in the
// area, and never an engine error number alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "host/host.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

std::string header(const MailArea& area) {
  return "\n  Deleting ALL mail items dated on or before 1/1/95\n     from " + area.dos_dir() + "MAILTOCO:\n\n";
}

// Six users with one old item each.
std::vector<MailItemSpec> six_items() {
  std::vector<MailItemSpec> v;
  for (int i = 0; i < 6; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", 0x200 + i);
    char user[8];
    std::snprintf(user, sizeof user, "U%02d", i);
    MailItemSpec it = item(id, day("1/1/90"), 1, {{user, "SALES", "ACME"}}, "item");
    it.note = "a note";
    v.push_back(it);
  }
  return v;
}

size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

TEST(FailureWords, EachFailureOfTheRealProgramIsFollowedByItsCause) {
  struct words_case {
    const char* name;
    // Damages the area; returns the MAILDIR argument (a host path).
    std::function<std::string(const MailArea&)> damage;
    // The report holds this text (the area's DOS directory for "@").
    std::string wanted;
    int exit_code;
    size_t cause_lines;  // lines "  (...)" in the report
  };
  const words_case cases[] = {
      {"MAILTOCO cut short",
       [](const MailArea& a) {
         std::filesystem::resize_file(a.file("MAILTOCO"), 2 * 343);
         return a.path();
       },
       "\n  ERROR 1017 reading MAILTOCO.\n  (MAILTOCO is shorter than its index says: run varnolt-check)\n", 9, 1},
      {"the field list missing",
       [](const MailArea& a) {
         std::filesystem::remove(a.file("MAILTOCO.TAL"));
         return a.path();
       },
       "\n  Unable to open @MAILTOCO.\n  (the field list MAILTOCO.TAL is missing)\n", 9, 1},
      // Index 0 damaged: the walk (on index 1) finds every item, and each
      // deletion, which removes the item's entry of index 0, fails: the
      // damaged table is named once, under the first.
      {"a damaged index of MAILTOCO",
       [](const MailArea& a) {
         std::vector<uint8_t> idx = read_file(a.file("MAILTOCO.I"));
         const int32_t root0 = get32(&idx[0]);
         put16(&idx[static_cast<size_t>(root0) * 512], 999);
         write_file(a.file("MAILTOCO.I"), idx);
         return a.path();
       },
       "/NOT DELETED\n  (MAILTOCO.I is damaged or cannot be read or written: run varnolt-check --repair)\n", 9, 1},
      {"a directory that does not exist",
       [](const MailArea& a) { return a.path() + "/nowhere"; },
       "\n  Unable to open @nowhere\\MAILTOCO.\n  (no such directory: ", 9, 1},
      {"a file given as the area",
       [](const MailArea& a) { return a.file("MAILTOCO"); },
       "\n  Unable to open @MAILTOCO\\MAILTOCO.\n  (not a directory)\n", 9, 1},
  };
  const std::regex bare_number(R"(\(engine error \d+\))" "\n");
  for (const words_case& c : cases) {
    SCOPED_TRACE(c.name);
    MailArea area(six_items());
    ASSERT_TRUE(area.ok()) << area.error();
    const std::string dir = c.damage(area);
    PurgeRun run = run_child(varnolt_program(), {"1/1/95", dir});
    std::string wanted = c.wanted;
    if (size_t at = wanted.find('@'); at != std::string::npos) wanted.replace(at, 1, area.dos_dir());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(wanted), std::string::npos) << run.out;
    EXPECT_EQ(count_of(run.out, "\n  ("), c.cause_lines) << run.out;
    EXPECT_FALSE(std::regex_search(run.out, bare_number)) << run.out;
    // The real cause comes alone: nothing about the lock file of a
    // directory that is not there.
    EXPECT_EQ(run.err.find("TALVERN.LOK"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(".i"), std::string::npos) << run.out;
  }
}

TEST(FailureWords, AReportThatCannotBeWrittenIsSaidOnStandardError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  MailArea area(six_items());
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  for (const char* mode : {"-n", "--summary"}) {
    SCOPED_TRACE(mode);
    PurgeRun run = run_child(varnolt_program(), {mode, "1/1/95", area.path()}, {-1, "/dev/full"});
    EXPECT_EQ(run.exit_code, 9);
    EXPECT_EQ(run.err, "varnolt: cannot write the report: no space left on the device\n");
  }
  // The real run stopped at its first line: at most the item in hand went.
  EXPECT_GE(area.snapshot().items.size() + 1, before.items.size());
}

TEST(FailureWords, AFileThatCannotBeOpenedIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as an account the file refuses";
  MailArea area(six_items());
  ASSERT_TRUE(area.ok()) << area.error();
  ASSERT_EQ(::chmod(area.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(area.file("MAILTOCO.I").c_str(), 0), 0);
  PurgeRun check = run_child(check_program(), {area.path()}, {65534, ""});
  EXPECT_NE(check.out.find("MAILTOCO: cannot open: a file cannot be opened (1002): MAILTOCO.I: permission denied\n"),
            std::string::npos)
      << check.out;
  PurgeRun purge = run_child(varnolt_program(), {"-n", "1/1/95", area.path()}, {65534, ""});
  EXPECT_EQ(purge.exit_code, 9);
  EXPECT_NE(purge.out.find("MAILTOCO.\n  (MAILTOCO.I: permission denied)\n"), std::string::npos) << purge.out;
}

// A disk with no room left: a write that would make a file longer fails
// with ENOSPC, a write within a file goes through (as on a full disk).
class FullDisk final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    const int64_t size = HostWrapper::size(fd);
    full_ = size >= 0 && off + static_cast<int64_t>(n) > size;
    if (full_) return -1;
    return HostWrapper::write_at(fd, b, n, off);
  }
  int last_error() const override { return full_ ? ENOSPC : HostWrapper::last_error(); }

 private:
  bool full_ = false;
};

TEST(FailureWords, AFullDiskIsSaidOnceUnderTheFirstItemItStopped) {
  MailArea area(six_items());
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  PurgeRun run;
  {
    FullDisk full(host::current_host());
    ScopedHost scope(&full);
    run = run_purge_here({"1/1/95", area.path()});
  }
  EXPECT_EQ(run.exit_code, 9);
  // (The item journal is written first, before any table: it is the first
  // write that fails.)
  const std::string first = "/NOT DELETED\n  (no space left on the device writing VARNOLT.J)\n";
  ASSERT_EQ(run.out.compare(0, header(area).size(), header(area)), 0) << run.out;
  const size_t line_end = run.out.find('\n', header(area).size());
  EXPECT_EQ(run.out.find(first), line_end - std::string("/NOT DELETED").size()) << run.out;
  EXPECT_EQ(count_of(run.out, "/NOT DELETED\n"), 6u) << run.out;
  EXPECT_EQ(count_of(run.out, "  ("), 1u) << run.out;
  EXPECT_NE(run.out.find("\n  NO mail items deleted.\n"), std::string::npos) << run.out;
  EXPECT_EQ(item_differences(before, area.snapshot()), "");
}

}  // namespace
