// The purge walk, run in this process: the report, the cut-off and the
// address filter, locked items, items with the same key, and how failures
// of the tables end the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "host/fault_host.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/capture_host.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace {

using namespace testing_support;

std::string header(const MailArea& area, const std::string& date, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before " + date + "\n     from " + area.dos_dir() + "MAILTOCO:\n\n";
}

const char kNone[] = "\n  NO mail items deleted.\n";

// Each test leaves the process as it found it.
class PurgeLoop : public ::testing::Test {
 protected:
  void TearDown() override {
    access_reset();
  }
};

// Record numbers of MAILTOCO's lock bytes in TALVERN.LOK (19 entries,
// MAILTOCO in slot 11).
uint32_t toco_lock_byte(int32_t r) { return 346u + ((static_cast<uint32_t>(r) << 5) | 11u); }

TEST_F(PurgeLoop, ReportsEachRemovedItemAfterTheHeader) {
  MailItemSpec a = item("0000000A", day("3/4/90"), 36001, {kBob, kAnn}, "Quarterly figures");
  a.note = "Figures attached.\r\n";
  a.enclosures = {"0000000A.E01"};
  MailItemSpec b = item("0000000B", day("1/1/95"), 86400, {kBob}, "Cut-off day, last second");
  MailItemSpec c = item("0000000C", day("1/2/95"), 1, {kBob}, "Newer than the cut-off");
  MailItemSpec d = item("0000000D", 0, 0, {kAnn}, "No date, no time");
  MailItemSpec e = item("0000000E", day("7/9/93"), 32701, {kZed}, "Secret");
  e.private_item = true;
  // A subject that fills its whole field, without a NUL.
  MailItemSpec f = item("0000000F", day("7/8/93"), 45001, {kZed}, std::string(114, 'S'));
  for (char& ch : f.subject) ch = static_cast<char>('A' + (&ch - f.subject.data()) % 26);
  MailArea area({a, b, c, d, e, f});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();

  PurgeRun run = run_purge_here({"1/1/95", area.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area, "1/1/95") +
                         " 7/09/93  9:05am To:ZED@SALES@ACME - Private mail item\n"
                         " 7/08/93 12:30pm To:ZED@SALES@ACME - ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE\n"
                         " 1/01/95 11:59pm To:BOB@SALES@ACME - Cut-off day, last second\n"
                         " 3/04/90 10:00am To:BOB@SALES@ACME - Quarterly figures\n"
                         " 3/04/90 10:00am To:ANN@SALES@ACME - Quarterly figures\n"
                         "                 To:ANN@SALES@ACME - No date, no time\n");
  AreaSnapshot after = area.snapshot();
  for (const char* id : {"0000000A", "0000000B", "0000000D", "0000000E", "0000000F"}) {
    EXPECT_TRUE(after.of(id).empty()) << id;
  }
  EXPECT_TRUE(after.of("0000000C") == before.of("0000000C"));
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");
}

// Items and cut-offs of the 2000s: the item date field counts their days
// as any other, and the report shows the year's last two digits.
TEST_F(PurgeLoop, ItemsAndCutOffsOfThe2000s) {
  auto on = [](const char* text) {
    int32_t n = 0;
    EXPECT_TRUE(read_calendar_date(text, &n)) << text;
    return n;
  };
  const std::vector<MailItemSpec> items = {
      item("00000001", on("12/31/1999"), 1, {kBob}, "Last of the 1900s"),
      item("00000002", on("1/1/2000"), 1, {kBob}, "First of the 2000s"),
      item("00000003", on("6/1/2005"), 36001, {kBob}, "Mid 2005"),
      item("00000004", on("1/2/2006"), 1, {kBob}, "After the cut-off"),
      item("00000005", on("12/31/2099"), 1, {kBob}, "Last day"),
  };
  struct Case {
    const char* cutoff;
    std::string lines;
  };
  const Case cases[] = {
      {"1/1/2006",
       " 6/01/05 10:00am To:BOB@SALES@ACME - Mid 2005\n"
       " 1/01/00 12:00am To:BOB@SALES@ACME - First of the 2000s\n"
       "12/31/99 12:00am To:BOB@SALES@ACME - Last of the 1900s\n"},
      {"12/31/2099",
       "12/31/99 12:00am To:BOB@SALES@ACME - Last day\n"
       " 1/02/06 12:00am To:BOB@SALES@ACME - After the cut-off\n"
       " 6/01/05 10:00am To:BOB@SALES@ACME - Mid 2005\n"
       " 1/01/00 12:00am To:BOB@SALES@ACME - First of the 2000s\n"
       "12/31/99 12:00am To:BOB@SALES@ACME - Last of the 1900s\n"},
      {"1/1/05", kNone},  // 1905: nothing is that old
  };
  for (const Case& c : cases) {
    MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    PurgeRun run = run_purge_here({c.cutoff, area.path()});
    EXPECT_EQ(run.exit_code, 0) << c.cutoff;
    EXPECT_EQ(run.out, header(area, c.cutoff) + c.lines) << c.cutoff;
    EXPECT_EQ(area.verify(), "");
  }
}

TEST_F(PurgeLoop, EndingsOfARunThatRemovesNothing) {
  MailArea newer({item("0000000A", day("5/5/96"), 1, {kBob})});
  MailArea empty({});
  ASSERT_TRUE(newer.ok() && empty.ok());
  PurgeRun run = run_purge_here({"1/1/95", newer.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(newer, "1/1/95") + kNone);

  // An empty MAILTOCO is no error: the header, then nothing deleted.
  run = run_purge_here({"1/1/95", empty.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(empty, "1/1/95") + kNone);

  run = run_purge_here({"1/1/95", empty.path(), "bob@sales@acme"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(empty, "1/1/95", "BOB@SALES@ACME") + kNone);

  ::unlink(newer.file("MAILTOCO").c_str());
  run = run_purge_here({"1/1/95", newer.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to open " + newer.dos_dir() + "MAILTOCO.\n  (no MAILTOCO there)\n");
}

// The address mode removes the user's items only: the walk stops at the
// first record of another address, also when only the workgroup or the
// domain differs (the same USERID elsewhere).
TEST_F(PurgeLoop, AddressModeStopsAtTheFirstOtherAddress) {
  const MailAddress bob_admin{"BOB", "ADMIN", "ACME"};
  const MailAddress bob_abc{"BOB", "SALES", "ABC"};
  // Index 1: ABC/SALES/BOB, ACME/ADMIN/BOB, ACME/SALES/BOB, ACME/SALES/ZED.
  std::vector<MailItemSpec> items = {
      item("0000000A", day("1/1/90"), 1, {bob_abc}, "abc"),
      item("0000000B", day("1/1/90"), 1, {bob_admin}, "admin"),
      item("0000000C", day("1/1/90"), 1, {kBob}, "sales 1"),
      item("0000000D", day("2/1/90"), 1, {kBob}, "sales 2"),
      item("0000000E", day("1/1/90"), 1, {kZed}, "zed"),
  };
  struct address_case {
    std::string typed;
    std::string shown;
    std::vector<std::string> removed;
    std::string lines;
  };
  const address_case cases[] = {
      {"bob@sales@acme", "BOB@SALES@ACME", {"0000000C", "0000000D"},
       " 2/01/90 12:00am To:BOB@SALES@ACME - sales 2\n"
       " 1/01/90 12:00am To:BOB@SALES@ACME - sales 1\n"},
      {"BOB@ADMIN@ACME", "BOB@ADMIN@ACME", {"0000000B"},
       " 1/01/90 12:00am To:BOB@ADMIN@ACME - admin\n"},
      {"Bob@Sales@Abc", "BOB@SALES@ABC", {"0000000A"},
       " 1/01/90 12:00am To:BOB@SALES@ABC - abc\n"},
      // The address that sorts last: the walk starts at the last entry.
      {"zed@sales@acme", "ZED@SALES@ACME", {"0000000E"},
       " 1/01/90 12:00am To:ZED@SALES@ACME - zed\n"},
      {"AL@SALES@ACME", "AL@SALES@ACME", {}, kNone},
      {"ZZZ@ZZZ@ZZZ", "ZZZ@ZZZ@ZZZ", {}, kNone},
  };
  for (const address_case& c : cases) {
    MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    AreaSnapshot before = area.snapshot();
    PurgeRun run = run_purge_here({"1/1/95", area.path(), c.typed});
    EXPECT_EQ(run.exit_code, 0) << c.typed;
    EXPECT_EQ(run.out, header(area, "1/1/95", c.shown) + c.lines) << c.typed;
    AreaSnapshot after = area.snapshot();
    for (const MailItemSpec& it : items) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), it.id) != c.removed.end();
      if (gone) {
        EXPECT_TRUE(after.of(it.id).empty()) << c.typed << " " << it.id;
      } else {
        EXPECT_TRUE(after.of(it.id) == before.of(it.id)) << c.typed << " " << it.id;
      }
    }
    EXPECT_EQ(after.lock_file, before.lock_file);
  }
}

// Records with the same key (address, date and time) are all visited: two
// records of one item for the same address, and items to one user in the
// same second, whether the walk removes them or finds one locked.
TEST_F(PurgeLoop, RecordsWithTheSameKeyAreAllVisited) {
  const int32_t d = day("6/1/91");
  MailItemSpec twice = item("0000000A", d, 500, {kBob, kBob}, "twice");
  twice.note = "shared";
  std::vector<MailItemSpec> items = {twice, item("0000000B", d, 500, {kBob}, "same second"),
                                     item("0000000C", d, 500, {kBob}, "same second"),
                                     item("0000000D", d, 400, {kBob}, "earlier")};
  {
    MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    PurgeRun run = run_purge_here({"1/1/95", area.path()});
    EXPECT_EQ(run.exit_code, 0);
    std::string same = " 6/01/91 12:08am To:BOB@SALES@ACME - same second\n";
    EXPECT_EQ(run.out, header(area, "1/1/95") + same + same +
                           " 6/01/91 12:08am To:BOB@SALES@ACME - twice\n"
                           " 6/01/91 12:08am To:BOB@SALES@ACME - twice\n"
                           " 6/01/91 12:06am To:BOB@SALES@ACME - earlier\n");
    EXPECT_TRUE(area.snapshot().items.empty());
    EXPECT_EQ(area.verify(), "");
  }
  {
    // The walk's first record (record 4, item C) is held by another
    // program: it is reported once and stays; the others with its key go.
    MailArea area(items);
    ASSERT_TRUE(area.ok()) << area.error();
    AreaSnapshot before = area.snapshot();
    testing_support::LockHolder holder;
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{toco_lock_byte(4), 1}})) << holder.reply();
    PurgeRun run = run_purge_here({"1/1/95", area.path()});
    holder.stop();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, header(area, "1/1/95") +
                           " 6/01/91 12:08am To:BOB@SALES@ACME - same second/LOCKED\n"
                           " 6/01/91 12:08am To:BOB@SALES@ACME - same second\n"
                           " 6/01/91 12:08am To:BOB@SALES@ACME - twice\n"
                           " 6/01/91 12:08am To:BOB@SALES@ACME - twice\n"
                           " 6/01/91 12:06am To:BOB@SALES@ACME - earlier\n");
    AreaSnapshot after = area.snapshot();
    EXPECT_EQ(after.items.size(), 1u);
    EXPECT_TRUE(after.of("0000000C") == before.of("0000000C"));
    EXPECT_EQ(after.lock_file, before.lock_file);
  }
}

// When the removed record was the first entry of the index, nothing lies
// before it and the walk ends: the buffer's earlier record is not examined
// again (here a locked item that must be reported once only).
TEST_F(PurgeLoop, WalkEndsWhenTheFirstEntryIsRemoved) {
  MailArea area({item("0000000A", day("1/1/90"), 1, {kAnn}, "first"),
                 item("0000000B", day("1/1/90"), 1, {kBob}, "held")});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  testing_support::LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{toco_lock_byte(2), 1}})) << holder.reply();
  PurgeRun run = run_purge_here({"1/1/95", area.path()});
  holder.stop();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(area, "1/1/95") +
                         " 1/01/90 12:00am To:BOB@SALES@ACME - held/LOCKED\n"
                         " 1/01/90 12:00am To:ANN@SALES@ACME - first\n");
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A").empty());
  EXPECT_TRUE(after.of("0000000B") == before.of("0000000B"));
  EXPECT_EQ(after.lock_file, before.lock_file);
}

// A deletion that does not happen is not reported as one.  Every write
// to a table file fails; the lock file works.
class TableWritesFail final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    int fd = HostWrapper::open(p, a, info);
    if (fd >= 0 && p.find("TALVERN.LOK") != std::string::npos) lock_fd_ = fd;
    return fd;
  }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    failed_ = fd != lock_fd_;
    if (failed_) return -1;
    return HostWrapper::write_at(fd, b, n, off);
  }
  int last_error() const override { return failed_ ? EIO : HostWrapper::last_error(); }

 private:
  int lock_fd_ = -1;
  bool failed_ = false;
};

TEST_F(PurgeLoop, DeletionsThatFailAreReportedAndEndWithCode9) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "one");
  a.note = "text";
  a.enclosures = {"0000000A.E01"};
  MailArea area({a, item("0000000B", day("1/1/96"), 1, {kBob}, "newer")});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  PurgeRun run;
  {
    TableWritesFail faults(host::current_host());
    testing_support::ScopedHost scope(&faults);
    run = run_purge_here({"1/1/95", area.path()});
  }
  EXPECT_EQ(run.exit_code, 9);
  // (The item journal cannot be written either: nothing is deleted that
  // a kill could leave unfinished.)
  EXPECT_EQ(run.out, header(area, "1/1/95") +
                         " 1/01/90 12:00am To:BOB@SALES@ACME - one/NOT DELETED\n"
                         "  (an input/output error of the device writing VARNOLT.J)\n"
                         " 1/01/90 12:00am To:ANN@SALES@ACME - one/NOT DELETED\n" + kNone);
  AreaSnapshot after = area.snapshot();
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");

  // When the lock file cannot be written either, the run does not go on
  // without coordination: it is refused before anything changed.
  {
    host::FaultHost faults(host::current_host());
    testing_support::ScopedHost scope(&faults);
    faults.fail_kind(host::OpKind::kWrite, true);
    run = run_purge_here({"1/1/95", area.path()});
  }
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to open " + area.dos_dir() +
                         "MAILTOCO.\n  (TALVERN.LOK cannot be used: it could not be attached)\n");
  EXPECT_EQ(area.snapshot().items, before.items);
}

TEST_F(PurgeLoop, MalformedCipherKeyIsRefusedBeforeAnyTableIsOpened) {
  MailArea area({item("0000000A", day("1/1/90"), 1, {kAnn})});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  for (const char* bad : {"short", "0123456789012345678901234567890123456789012345678",
                          "01234567890123456789012345678901234567890123\x01"}) {
    ::setenv("VARNOLT_CIPHER_KEY", bad, 1);
    test_support::CaptureHost cap;
    std::vector<std::string> args = {"varnolt", "1/1/95", area.path()};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = purge_main(3, argv.data());
    EXPECT_EQ(rc, 9) << bad;
    EXPECT_EQ(cap.opens(), 0) << bad;
    EXPECT_EQ(cap.out(),
              "\n  VARNOLT_CIPHER_KEY must hold exactly 45 printable ASCII characters "
              "(space to tilde).\n");
  }
  ::unsetenv("VARNOLT_CIPHER_KEY");
  const char* why = nullptr;
  ASSERT_EQ(load_cipher_key(&why), 0);
  EXPECT_TRUE(area.snapshot().items == before.items);
}

// The files of an area, to put back between runs.
std::map<std::string, std::vector<uint8_t>> area_files(const MailArea& area) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(area.path())) {
    files[e.path().filename().string()] = testing_support::read_file(e.path().string());
  }
  return files;
}
// The area as area_files found it: the files a run made (its change files
// and item journal) go too, so that each run starts as the first did (a
// change file whose last change the tables no longer hold would refuse
// them: see dchange_pending).
void put_back(const MailArea& area, const std::map<std::string, std::vector<uint8_t>>& files) {
  std::vector<std::filesystem::path> made;
  for (const auto& e : std::filesystem::directory_iterator(area.path())) {
    if (files.count(e.path().filename().string()) == 0) made.push_back(e.path());
  }
  for (const auto& p : made) std::filesystem::remove(p);
  for (const auto& [name, bytes] : files) testing_support::write_file(area.file(name), bytes);
}

// Runs the purge with args once without a fault, counting its host
// operations (more than at_least; clean checks the run), and then once for
// each of those operations and each kind of fault (an error, a short
// transfer), that operation failing: the area is put back before each run
// and check looks at what the run left.  The sweep stops at the first fatal
// failure.  The area is put back at the end.
void sweep_single_faults(const MailArea& area, const std::vector<std::string>& args, uint64_t at_least,
                         const std::function<void(const PurgeRun&)>& clean,
                         const std::function<void(const PurgeRun&)>& check) {
  const auto files = area_files(area);
  uint64_t total = 0;
  {
    host::FaultHost counter(host::current_host());
    testing_support::ScopedHost scope(&counter);
    PurgeRun run = run_purge_here(args);
    clean(run);
    total = counter.ops();
  }
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_GT(total, at_least);
  for (host::Fault kind : {host::Fault::kError, host::Fault::kShort}) {
    for (uint64_t n = 1; n <= total; ++n) {
      access_reset();
      put_back(area, files);
      forget_earlier_error();
      PurgeRun run;
      {
        host::FaultHost faults(host::current_host());
        testing_support::ScopedHost scope(&faults);
        faults.fail_nth(n, kind);
        run = run_purge_here(args);
      }
      SCOPED_TRACE("fault at operation " + std::to_string(n) + "\n" + run.out);
      check(run);
      if (::testing::Test::HasFatalFailure()) break;
    }
  }
  put_back(area, files);
}

// One failing host operation anywhere in a run: the run either ends as a
// normal run whose report is true, or reports the failure and ends with
// code 9.  Whatever happens, an item is never reported removed while its
// record is still there, and items newer than the cut-off are never
// touched.
TEST_F(PurgeLoop, EverySingleHostFailureEndsTheRunTruthfully) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "item A");
  a.note = std::string(600, 'a');
  a.enclosures = {"0000000A.E01", "0000000A.E02"};
  MailItemSpec b = item("0000000B", day("2/1/90"), 1, {kBob}, "item B");
  MailItemSpec c = item("0000000C", day("1/1/97"), 1, {kAnn, kZed}, "item C");
  c.note = "newer";
  c.enclosures = {"0000000C.E01"};
  MailItemSpec d = item("0000000D", day("3/1/90"), 1, {kZed}, "item D");
  MailArea area({a, b, c, d});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();

  const std::regex line_re(R"(^.{8} .{7} To:(\w+)@SALES@ACME - (item \w)(/LOCKED|/NOT DELETED)?$)");
  int errors = 0, not_deleted = 0, locked = 0, normal = 0;
  sweep_single_faults(
      area, {"1/1/95", area.path()}, 20,
      [](const PurgeRun& clean) { ASSERT_EQ(clean.exit_code, 0) << clean.out; },
      [&](const PurgeRun& run) {
        ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 9);
        AreaSnapshot after = area.snapshot();
        ASSERT_TRUE(after.ok) << after.error;

        // Which records were reported, and how.
        std::set<std::string> reported;
        bool any_suffix_failure = false;
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < run.out.size()) {
          size_t nl = run.out.find('\n', at);
          if (nl == std::string::npos) nl = run.out.size();
          lines.push_back(run.out.substr(at, nl - at));
          at = nl + 1;
        }
        for (const std::string& l : lines) {
          std::smatch m;
          if (!std::regex_match(l, m, line_re)) continue;
          std::string key = m[1].str() + "/" + m[2].str();
          EXPECT_TRUE(reported.insert(key).second) << "reported twice: " << l;
          std::string id = "0000000" + m[2].str().substr(5);
          const auto& recs = after.of(id).recipients;
          bool present = false;
          for (const auto& [r, buf] : recs) {
            if (testing_support::buffer_text(buf, kToUserid, kToAddressSize) == m[1].str()) present = true;
          }
          if (m[3].str().empty()) {
            EXPECT_FALSE(present) << "reported removed but still there: " << l;
          } else if (m[3].str() == "/LOCKED") {
            EXPECT_TRUE(present) << l;
            ++locked;
          } else {
            any_suffix_failure = true;
            ++not_deleted;
          }
        }
        bool error_line = run.out.find(" reading MAILTOCO.\n") != std::string::npos;
        if (error_line) {
          ++errors;
          // The error and its cause in words; after them the walk has
          // ended, so no item line follows (a side table's own cause, from
          // the hold's end, may).
          std::smatch m;
          const std::regex error_re(R"(\n  ERROR -?\d+ reading MAILTOCO\.\n  \([^\n]+\)\n)");
          EXPECT_TRUE(std::regex_search(run.out, m, error_re)) << run.out;
          const std::string after_error = m.ready() && !m.empty() ? m.suffix().str() : "";
          for (size_t from = 0; from < after_error.size();) {
            size_t nl = after_error.find('\n', from);
            if (nl == std::string::npos) nl = after_error.size();
            EXPECT_FALSE(std::regex_match(after_error.substr(from, nl - from), line_re)) << run.out;
            from = nl + 1;
          }
          EXPECT_EQ(run.out.find("\n  (engine error"), std::string::npos) << "a number without words";
        }
        if (any_suffix_failure || error_line) {
          EXPECT_EQ(run.exit_code, 9);
        }
        if (run.exit_code == 0) {
          ++normal;
          // Every due record is gone, unless it was reported locked.
          for (const auto& [id, st] : after.items) {
            for (const auto& [r, buf] : st.recipients) {
              if (id == "0000000C") continue;
              std::string key = testing_support::buffer_text(buf, kToUserid, kToAddressSize) + "/item " +
                                id.substr(7);
              EXPECT_EQ(reported.count(key), 1u) << "due record left unreported: " << key;
            }
          }
        }
        EXPECT_TRUE(after.of("0000000C") == before.of("0000000C")) << "a newer item was touched";
      });
  // The sweep reached both kinds of reported failure, and normal runs.
  EXPECT_GT(errors, 0);
  EXPECT_GT(not_deleted, 0);
  EXPECT_GT(normal, 0);
  (void)locked;
}


std::string dry_run_line(int n) {
  return "\n  DRY RUN: " + std::to_string(n) + (n == 1 ? " recipient record" : " recipient records") +
         " would be deleted.\n";
}

// A dry run prints what the real run on the same area then prints, line for
// line, with its own closing line, and leaves every file of the area as it
// was, byte for byte.  A record that another program holds shows /LOCKED in
// both and is not counted.
TEST_F(PurgeLoop, DryRunShowsTheRealRunsLinesAndChangesNothing) {
  MailItemSpec a = item("0000000A", day("3/4/90"), 36001, {kBob, kAnn}, "Quarterly figures");
  a.note = std::string(700, 'n');
  a.enclosures = {"0000000A.E01", "0000000A.E02"};
  MailItemSpec e = item("0000000E", day("7/9/93"), 32701, {kZed}, "Secret");
  e.private_item = true;
  e.enclosures = {"0000000E.E01"};
  const std::vector<MailItemSpec> mixed = {
      a, item("0000000B", day("1/1/95"), 86400, {kBob}, "Cut-off day, last second"),
      item("0000000C", day("1/2/95"), 1, {kBob}, "Newer than the cut-off"),
      item("0000000D", 0, 0, {kAnn}, "No date, no time"), e};
  const int32_t d = day("6/1/91");
  MailItemSpec twice = item("0000000A", d, 500, {kBob, kBob}, "twice");
  twice.note = "shared";
  const std::vector<MailItemSpec> same_key = {twice, item("0000000B", d, 500, {kBob}, "same second"),
                                              item("0000000C", d, 500, {kBob}, "same second"),
                                              item("0000000D", d, 400, {kBob}, "earlier")};
  struct Case {
    const char* name;
    const std::vector<MailItemSpec>& items;
    std::vector<std::string> after_path;  // the arguments after the area
    int32_t held;                         // MAILTOCO record held by another program, 0 none
    int due;                              // the items a real run deletes
  };
  const Case cases[] = {
      {"all items", mixed, {}, 0, 5},
      {"an address", mixed, {"bob@sales@acme"}, 0, 2},
      {"an address without items", mixed, {"al@sales@acme"}, 0, 0},
      {"a cut-off before every dated item", mixed, {}, 0, 1},
      {"same keys", same_key, {}, 0, 5},
      {"same keys, the first one held", same_key, {}, 4, 4},
      {"the first entry of the walk held", same_key, {}, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailArea area(c.items);
    ASSERT_TRUE(area.ok()) << area.error();
    const std::string date = std::string(c.name) == "a cut-off before every dated item" ? "1/1/80" : "1/1/95";
    std::vector<std::string> args = {date, area.path()};
    args.insert(args.end(), c.after_path.begin(), c.after_path.end());
    std::vector<std::string> dry_args = {"-n"};
    dry_args.insert(dry_args.end(), args.begin(), args.end());
    const auto files = area_files(area);

    testing_support::LockHolder holder;
    if (c.held != 0) {
      ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{toco_lock_byte(c.held), 1}})) << holder.reply();
    }
    PurgeRun dry = run_purge_here(dry_args);
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_TRUE(area_files(area) == files) << "the dry run changed a file";

    PurgeRun real = run_purge_here(args);
    holder.stop();
    ASSERT_EQ(real.exit_code, 0) << real.out;
    std::string lines = real.out;
    if (c.due == 0) {
      ASSERT_GE(lines.size(), sizeof kNone - 1);
      EXPECT_EQ(lines.substr(lines.size() - (sizeof kNone - 1)), kNone);
      lines.resize(lines.size() - (sizeof kNone - 1));
    }
    EXPECT_EQ(dry.out, lines + dry_run_line(c.due)) << dry.out << "\n-- real run --\n" << real.out;

    // The count is that of the real run's item lines without /LOCKED.
    int removed = 0, locked = 0;
    const size_t body = lines.find("MAILTOCO:\n\n");
    ASSERT_NE(body, std::string::npos);
    for (size_t at = lines.find(" To:", body); at != std::string::npos; at = lines.find(" To:", at + 1)) {
      size_t nl = lines.find('\n', at);
      if (lines.compare(nl - 7, 7, "/LOCKED") == 0) {
        ++locked;
      } else {
        ++removed;
      }
    }
    EXPECT_EQ(removed, c.due);
    EXPECT_EQ(locked, c.held != 0 ? 1 : 0);
  }
}

// A dry run ends as a real run does when it cannot walk, and it does not
// open a MAILTOCO whose index file is missing (the open would create an
// empty index file).
TEST_F(PurgeLoop, DryRunEndingsAndAMissingIndexFile) {
  MailArea newer({item("0000000A", day("5/5/96"), 1, {kBob})});
  MailArea empty({});
  MailArea no_index({item("0000000A", day("5/5/90"), 1, {kBob})});
  ASSERT_TRUE(newer.ok() && empty.ok() && no_index.ok());

  PurgeRun run = run_purge_here({"-n", "1/1/95", newer.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(newer, "1/1/95") + dry_run_line(0));

  run = run_purge_here({"--dry-run", "1/1/95", empty.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header(empty, "1/1/95") + dry_run_line(0));

  ::unlink(newer.file("MAILTOCO").c_str());
  run = run_purge_here({"-n", "1/1/95", newer.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to open " + newer.dos_dir() + "MAILTOCO.\n  (no MAILTOCO there)\n");

  ASSERT_EQ(::unlink(no_index.file("MAILTOCO.I").c_str()), 0);
  const auto files = area_files(no_index);
  run = run_purge_here({"-n", "1/1/95", no_index.path()});
  EXPECT_EQ(run.exit_code, 9);
  EXPECT_EQ(run.out, "\n  Unable to open " + no_index.dos_dir() +
                         "MAILTOCO: its index file MAILTOCO.I is missing.\n");
  EXPECT_TRUE(area_files(no_index) == files) << "the dry run created or changed a file";
}

// One failing host operation anywhere in a dry run: it ends with code 0
// and its closing line, or with code 9; it never claims that nothing was
// deleted; and it changes no table or enclosure file whatever fails (only
// the lock file's claim counts may stay raised, as after any failed run).
TEST_F(PurgeLoop, DryRunUnderEverySingleHostFailureChangesNoTable) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn, kBob}, "item A");
  a.note = std::string(600, 'a');
  a.enclosures = {"0000000A.E01"};
  MailArea area({a, item("0000000B", day("1/1/97"), 1, {kBob}, "item B"),
                 item("0000000C", day("3/1/90"), 1, {kZed}, "item C")});
  ASSERT_TRUE(area.ok()) << area.error();
  const auto files = area_files(area);
  sweep_single_faults(
      area, {"-n", "1/1/95", area.path()}, 10,
      [](const PurgeRun& clean) {
        ASSERT_EQ(clean.exit_code, 0) << clean.out;
        ASSERT_TRUE(clean.out.ends_with(dry_run_line(3))) << clean.out;
      },
      [&](const PurgeRun& run) {
        ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 9);
        EXPECT_EQ(run.out.find("NO mail items deleted."), std::string::npos);
        if (run.exit_code == 0) {
          EXPECT_NE(run.out.find("\n  DRY RUN: "), std::string::npos);
        }
        auto now = area_files(area);
        now.erase("TALVERN.LOK");
        auto want = files;
        want.erase("TALVERN.LOK");
        EXPECT_TRUE(now == want) << "a table or enclosure file changed";
      });
}

}  // namespace
