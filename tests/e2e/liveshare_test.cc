// The real program on a live share: what it says when it cannot open the
// mail area, how it treats the lock file (missing, unusable, not listing a
// table, far down a long path), how it waits for another workstation's
// locks, and the summary of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "purge/datetext.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace ts = testing_support;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A run of the real program with standard output and standard error kept
// apart (each in a file of a scratch directory).
struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& args, const std::string& cwd = "",
        const std::vector<std::string>& env = {}) {
  static ts::TempDir scratch;
  const std::string out_path = scratch.file("out"), err_path = scratch.file("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& v : env) ::putenv(const_cast<char*>(v.c_str()));
    ts::exec_program(ts::varnolt_program(), args);
  }
  Ran r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::string header(const std::string& dos_dir, const std::string& date) {
  return "\n  Deleting ALL mail items dated on or before " + date + "\n     from " + dos_dir + "MAILTOCO:\n\n";
}

using ts::day;
using ts::kBob;

// "Unable to open DIR\MAILTOCO." stays as it was; the line after it says
// why.  Nothing is changed, the lock file included.
TEST(LiveShare, OpenFailureNamesItsCause) {
  ts::MailArea area({ts::item("0000000A", day("1/1/90"), 1, {kBob})});
  ASSERT_TRUE(area.ok()) << area.error();
  const std::string lock = read_file(area.file("TALVERN.LOK"));

  Ran r = run({"1/1/95", "/nonexistent/varnolt-area"});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "\n  Unable to open \\nonexistent\\varnolt-area\\MAILTOCO.\n"
                   "  (no such directory: /nonexistent/varnolt-area)\n");

  r = run({"1/1/95", area.file("MAILTOCO")});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_NE(r.out.find("MAILTOCO\\MAILTOCO.\n  (not a directory)\n"), std::string::npos) << r.out;

  r = run({"1/1/95", "Q:\\AREA"});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "\n  Unable to open Q:\\AREA\\MAILTOCO.\n  (drive Q: is not mapped: set VARNOLT_DRIVE_Q)\n");

  ts::TempDir empty_dir;
  r = run({"1/1/95", empty_dir.path()});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_NE(r.out.find("MAILTOCO.\n  (no MAILTOCO there)\n"), std::string::npos) << r.out;

  // Held exclusively: another program holds MAILTOCO's exclusive byte.
  {
    ts::LockHolder holder;
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{ts::lock_exclusive_at(ts::kMailtocoSlot), 1}}))
        << holder.reply();
    r = run({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_NE(r.out.find("MAILTOCO.\n  (held exclusively by another program)\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock);

  // A damaged dictionary.
  const std::string dict = read_file(area.file("MAILTOCO.D"));
  write_file(area.file("MAILTOCO.D"), std::string(dict.size(), '\x7f'));
  r = run({"1/1/95", area.path()});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("MAILTOCO\\.\n  \\(the dictionary MAILTOCO\\.D is damaged "
                                                  "\\(engine error 10[0-9][0-9]\\)\\)\n$")))
      << r.out;
  write_file(area.file("MAILTOCO.D"), dict);
  EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock);
}

// A real run never creates a missing index file: MAILTOCO's, nor that of
// MAILNOTE or MAILENCL whose data file is there.  No file changes.
TEST(LiveShare, MissingIndexFileIsNeverCreated) {
  ts::MailItemSpec a = ts::item("0000000A", day("1/1/90"), 1, {kBob});
  a.note = "text";
  a.enclosures = {"0000000A.E01"};
  for (const char* table : {"MAILTOCO", "MAILNOTE", "MAILENCL"}) {
    for (bool dry : {false, true}) {
      ts::MailArea area({a});
      ASSERT_TRUE(area.ok()) << area.error();
      const std::string lock = read_file(area.file("TALVERN.LOK"));
      ASSERT_EQ(::unlink(area.file(std::string(table) + ".I").c_str()), 0);
      std::vector<std::string> args = {"1/1/95", area.path()};
      if (dry) args.insert(args.begin(), "-n");
      Ran r = run(args);
      EXPECT_EQ(r.exit_code, 9) << table;
      EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() + table + ": its index file " + table +
                           ".I is missing.\n")
          << table;
      struct stat st;
      EXPECT_NE(::stat(area.file(std::string(table) + ".I").c_str(), &st), 0) << table << " was created";
      EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock);
    }
  }
}

// The lock file: missing or not listing a table is what every program sees
// alike (the run goes on, with one warning line each on standard error);
// one that exists but cannot be used is refused unless --no-locking.
TEST(LiveShare, NoSilentRunWithoutCoordination) {
  const std::vector<ts::MailItemSpec> items = {ts::item("0000000A", day("1/1/90"), 1, {kBob}, "old")};
  const std::string line = " 1/01/90 12:00am To:BOB@SALES@ACME - old\n";
  {
    ts::AreaOptions no_lock;
    no_lock.lock_file = false;
    ts::MailArea area(items, no_lock);
    ASSERT_TRUE(area.ok()) << area.error();
    Ran r = run({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, header(area.dos_dir(), "1/1/95") + line);
    EXPECT_EQ(r.err, "varnolt: warning: no TALVERN.LOK in " + area.dos_dir() +
                         ": working without coordination with other workstations\n");
  }
  {
    ts::AreaOptions unlisted;
    unlisted.lock_names = {"MAILTOCO", "MAILENCL", "OTHER"};
    ts::MailArea area(items, unlisted);
    ASSERT_TRUE(area.ok()) << area.error();
    Ran r = run({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, header(area.dos_dir(), "1/1/95") + line);
    EXPECT_EQ(r.err, "varnolt: warning: MAILNOTE is not listed in TALVERN.LOK: its records are not locked\n");
  }
  struct Unusable {
    const char* what;
    std::string cause;
    bool barred;  // an attach count of -1: the run goes on
  };
  const Unusable cases[] = {
      {"a header of 2 bytes", "its header is incomplete", false},
      {"a negative table count", "its header gives a negative number of tables", false},
      {"a directory", "it is a directory", false},
      {"attach count -1", "", true},
      // The header's table count no longer fits the file: damaged.
      {"cut to half its size", "", false},
      {"one byte too many", "", false},
  };
  for (Unusable c : cases) {
    SCOPED_TRACE(c.what);
    ts::MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    const std::string path = area.file("TALVERN.LOK");
    std::string bytes = read_file(path);
    if (std::string(c.what) == "a header of 2 bytes") bytes = bytes.substr(0, 2);
    if (std::string(c.what) == "a negative table count") bytes[1] = '\xff';
    if (c.barred) bytes[2] = bytes[3] = '\xff';
    const size_t n = static_cast<uint8_t>(bytes[0]) | static_cast<size_t>(static_cast<uint8_t>(bytes[1])) << 8;
    if (std::string(c.what) == "cut to half its size") bytes.resize(bytes.size() / 2);
    if (std::string(c.what) == "one byte too many") bytes += '\0';
    if (c.cause.empty() && !c.barred) {
      c.cause = "it is damaged: its header lists " + std::to_string(n) + " tables, which take " +
                std::to_string(4 + 18 * n) + " bytes, but the file has " + std::to_string(bytes.size());
    }
    if (std::string(c.what) == "a directory") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      write_file(path, bytes);
    }
    const ts::AreaSnapshot before = area.snapshot();
    Ran r = run({"1/1/95", area.path()});
    if (c.barred) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, header(area.dos_dir(), "1/1/95") + line);
      EXPECT_NE(r.err.find("bars every attach (attach count -1): working without coordination"),
                std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n  (TALVERN.LOK cannot be used: " +
                         c.cause + "; --no-locking runs without coordination)\n");
    EXPECT_EQ(area.snapshot().items, before.items) << "the refused run changed the area";
    Ran anyway = run({"--no-locking", "1/1/95", area.path()});
    EXPECT_EQ(anyway.exit_code, 0);
    EXPECT_EQ(anyway.out, header(area.dos_dir(), "1/1/95") + line);
    EXPECT_EQ(anyway.err, "varnolt: warning: TALVERN.LOK in " + area.dos_dir() + " cannot be used (" + c.cause +
                              "): working without coordination with other workstations (--no-locking)\n");
  }
}

// A mail-area path of 69 characters (the longest whose table paths the
// engine takes) makes a lock-file path of 80: the lock file is used, so a
// record another program holds stays.
TEST(LiveShare, LongAreaPathKeepsItsLockFile) {
  ts::TempDir top;
  std::string dir = top.path() + "/";
  dir += std::string(68 - dir.size(), 'p');
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(dir.size() + 1, 69u);
  // The area is built elsewhere and copied in.
  ts::MailArea area({ts::item("0000000A", day("1/1/90"), 1, {kBob}, "held"),
                     ts::item("0000000B", day("1/2/90"), 1, {kBob}, "free")});
  ASSERT_TRUE(area.ok()) << area.error();
  const int32_t held = area.recno_of("0000000A", kBob);
  for (const char* f : {"MAILTOCO", "MAILTOCO.D", "MAILTOCO.I", "MAILTOCO.TAL", "MAILNOTE", "MAILNOTE.D",
                        "MAILNOTE.I", "MAILNOTE.TAL", "MAILENCL", "MAILENCL.D", "MAILENCL.I", "MAILENCL.TAL",
                        "TALVERN.LOK"}) {
    write_file(dir + "/" + f, read_file(area.file(f)));
  }
  const std::string lock = read_file(dir + "/TALVERN.LOK");
  ts::LockHolder holder;
  ASSERT_TRUE(holder.start(dir + "/TALVERN.LOK", {{ts::sample_record_lock_at(held, ts::kMailtocoSlot), 1}}))
      << holder.reply();
  Ran r = run({"1/1/95", dir});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" 1/01/90 12:00am To:BOB@SALES@ACME - held/LOCKED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 1/02/90 12:00am To:BOB@SALES@ACME - free\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  holder.stop();
  EXPECT_EQ(read_file(dir + "/TALVERN.LOK"), lock);
}

// A lock that another workstation holds for long is told once on
// standard error after about 2 seconds; the run then goes on when it is
// given back.  With --lock-timeout the wait is given up: everything is
// released, the ERROR line says why, and the exit code is 9.
TEST(LiveShare, WaitingIsToldAndCanBeGivenUp) {
  const std::vector<ts::MailItemSpec> items = {ts::item("0000000A", day("1/1/90"), 1, {kBob}, "old")};
  const std::string told =
      "varnolt: waiting for the update lock of MAILTOCO (another workstation holds it)...\n";
  {
    ts::MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    ts::LockHolder holder;
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{ts::lock_update_at(ts::kMailtocoSlot), 1}}, 3500))
        << holder.reply();
    Ran r = run({"1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, header(area.dos_dir(), "1/1/95") + " 1/01/90 12:00am To:BOB@SALES@ACME - old\n");
    EXPECT_EQ(r.err, told);
    holder.wait();
  }
  {
    ts::MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    const ts::AreaSnapshot before = area.snapshot();
    ts::LockHolder holder;
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{ts::lock_update_at(ts::kMailtocoSlot), 1}}))
        << holder.reply();
    auto started = std::chrono::steady_clock::now();
    Ran r = run({"--lock-timeout", "1", "1/1/95", area.path()});
    double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 9);
    // The whole run: the second of waiting, then within a second more.
    EXPECT_LT(took_s, 2.0);
    // The walk's first positioning already waits for the update lock (it
    // confirms under the lock that nothing lies beyond), so the run gives
    // up before it reaches the item.
    const std::string cause = "gave up waiting 1 s for MAILTOCO's update lock, held by another program";
    EXPECT_EQ(r.out, header(area.dos_dir(), "1/1/95") + "\n  ERROR 99 reading MAILTOCO.\n  (" + cause + ")\n");
    // Given up before it was told: said once it was given up.
    EXPECT_EQ(r.err, "varnolt: " + cause + "\n");
    holder.stop();
    const ts::AreaSnapshot after = area.snapshot();
    EXPECT_EQ(after.items, before.items);
    EXPECT_EQ(after.lock_file, before.lock_file);
  }
  {
    // The open count of MAILTOCO: the claim gives up and nothing is open.
    ts::MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    const std::string lock = read_file(area.file("TALVERN.LOK"));
    ts::LockHolder holder;
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{ts::lock_open_count_at(ts::kMailtocoSlot), 1}}))
        << holder.reply();
    Ran r = run({"--lock-timeout=0", "1/1/95", area.path()});
    EXPECT_EQ(r.exit_code, 9);
    const std::string cause = "gave up waiting 0 s for the open count of MAILTOCO in TALVERN.LOK, held by "
                              "another program";
    EXPECT_EQ(r.out, "\n  Unable to open " + area.dos_dir() + "MAILTOCO.\n  (" + cause + ")\n");
    EXPECT_EQ(r.err, "varnolt: " + cause + "\n");
    holder.stop();
    EXPECT_EQ(read_file(area.file("TALVERN.LOK")), lock);
  }
}

}  // namespace
