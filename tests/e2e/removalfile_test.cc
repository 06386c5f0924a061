// The removal file VARNOLT.J: an entry that a killed run left names an item
// whose removal the next run finishes before its walk; entries that are
// torn, name an item that still has recipients, or belong to a purge that
// is still running are not acted on; a dry run only says what it would do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"

namespace ts = testing_support;

namespace {

// The first layout's slots (32 bytes, in the first 512 bytes of the file).
constexpr int kSlot = 32;
constexpr int kOldArea = 512;
// The item lists: 16 slots of two 4096-byte copies after the old area.
constexpr int kCopy = 4096;
constexpr int kListSlot = 2 * kCopy;

std::vector<uint8_t> entry_slot(const std::string& id) {
  std::vector<uint8_t> s(kSlot, 0);
  std::memcpy(s.data(), "VRJ1", 4);
  std::memcpy(s.data() + 4, id.data(), id.size());
  uint64_t sum = db_checksum(s.data(), 24);
  put64(s.data() + 24, sum);
  return s;
}

// A copy of an item list: items, each followed by its files.
std::vector<uint8_t> list_copy(uint32_t serial, const std::vector<std::pair<std::string, std::vector<std::string>>>& items) {
  std::vector<uint8_t> c(16, 0);
  std::memcpy(c.data(), "VRJ2", 4);
  put32(c.data() + 4, serial);
  size_t n = 0;
  for (const auto& [id, files] : items) {
    std::vector<uint8_t> e(16, 0);
    std::memcpy(e.data(), id.data(), id.size());
    c.insert(c.end(), e.begin(), e.end());
    ++n;
    for (const std::string& f : files) {
      std::vector<uint8_t> fe(16, 0);
      std::memcpy(fe.data(), f.data(), f.size());
      fe[15] = 1;
      c.insert(c.end(), fe.begin(), fe.end());
      ++n;
    }
  }
  put16(c.data() + 8, static_cast<int32_t>(n));
  uint64_t sum = db_checksum(c.data(), c.size());
  c.resize(c.size() + 8);
  put64(c.data() + c.size() - 8, sum);
  return c;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool all_zero(const std::vector<uint8_t>& b) {
  for (uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

using ts::kAnn;
using ts::kBob;

// A due item, the remains of an item whose recipient records are gone (its
// note text and enclosures), and an item that is not due.
std::vector<ts::MailItemSpec> area_items() {
  ts::MailItemSpec due = ts::item("0000000A", 100, 1, {kBob});
  ts::MailItemSpec remains = ts::item("0000000B", 100, 1, {});
  remains.note = std::string(1200, 'n');
  remains.enclosures = {"0000000B.E01", "0000000B.E02"};
  ts::MailItemSpec kept = ts::item("0000000C", 99999, 1, {kAnn});
  kept.note = "kept";
  kept.enclosures = {"0000000C.E01"};
  return {due, remains, kept};
}

struct Case {
  const char* name;
  std::vector<uint8_t> slot;  // written to slot 3
  bool dry_run;
  bool finished;              // B's remains go, with the report line
  const char* line;           // a line the run prints ("" none expected)
  bool cleared;               // the file ends all zero (else as it began)
};

TEST(RemovalFile, EntriesLeftByAnEarlierRun) {
  std::vector<uint8_t> torn = entry_slot("0000000B");
  torn[30] ^= 1;
  const Case cases[] = {
      {"an entry is finished", entry_slot("0000000B"), false, true,
       "  Finishing the removal of item 0000000B.\n", true},
      {"a torn entry is not acted on", torn, false, false, "", false},
      {"an item with recipients is left to the walk", entry_slot("0000000C"), false, false, "", true},
      {"a dry run tells", entry_slot("0000000B"), true, false,
       "  The removal of item 0000000B would be finished.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::MailArea area(area_items());
    ASSERT_TRUE(area.ok()) << area.error();
    std::vector<uint8_t> file(3 * kSlot, 0);
    file.insert(file.end(), c.slot.begin(), c.slot.end());
    write_file(area.file("VARNOLT.J"), file);
    const ts::AreaSnapshot before = area.snapshot();

    std::vector<std::string> args = {"1/1/90", area.path()};
    if (c.dry_run) args.insert(args.begin(), "-n");
    ts::PurgeRun run = ts::run_program(ts::varnolt_program(), args);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    if (*c.line != '\0') {
      EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.find("Finishing the removal") != std::string::npos, c.finished) << run.out;
    const ts::AreaSnapshot after = area.snapshot();
    EXPECT_EQ(after.of("0000000B").empty(), c.finished);
    EXPECT_EQ(ts::kept_items_differ(before, after, {"0000000C"}), "");
    EXPECT_EQ(after.of("0000000A").empty(), !c.dry_run);
    const std::vector<uint8_t> now = read_file(area.file("VARNOLT.J"));
    ASSERT_GE(now.size(), file.size());
    if (!c.cleared) {
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + static_cast<long>(file.size())), file);
    } else {
      EXPECT_TRUE(all_zero(std::vector<uint8_t>(now.begin(), now.begin() + kOldArea)));
    }
    EXPECT_TRUE(ts::removal_file_notes(now).empty());
    if (!c.dry_run) {
      if (c.finished) {
        EXPECT_EQ(ts::run_check(area.path()).exit_code, 0);
      }
    }
  }
}

// A slot whose lock another process holds is a running purge's: its entry
// is neither finished nor cleared, and this run writes another slot.
TEST(RemovalFile, ASlotOfARunningPurgeIsLeftToIt) {
  ts::MailArea area(area_items());
  ASSERT_TRUE(area.ok()) << area.error();
  std::vector<uint8_t> file = entry_slot("0000000B");
  write_file(area.file("VARNOLT.J"), file);

  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(stop[1]);
    int fd = ::open(area.file("VARNOLT.J").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kSlot;
    char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(stop[0], &c, 1);
    ::_exit(0);
  }
  ::close(stop[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ts::PurgeRun run = ts::run_program(ts::varnolt_program(), {"1/1/90", area.path()});
  ::close(stop[1]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out.find("Finishing"), std::string::npos) << run.out;
  EXPECT_FALSE(area.snapshot().of("0000000B").empty());
  std::vector<uint8_t> now = read_file(area.file("VARNOLT.J"));
  ASSERT_GE(now.size(), static_cast<size_t>(kSlot));
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + kSlot), file);
  EXPECT_TRUE(all_zero(std::vector<uint8_t>(now.begin() + kSlot, now.begin() + kOldArea)));
  EXPECT_TRUE(ts::removal_file_notes(now).empty());
}

// The item lists: a run that ended left its slot's list (the newer of
// its two copies counts; a torn copy leaves the older one); the next run
// finishes the items without recipients, deletes the files noted with
// them, and leaves the list empty.
TEST(RemovalFile, ListsLeftByAnEarlierRun) {
  struct ListCase {
    const char* name;
    std::vector<uint8_t> first;   // copy 0
    std::vector<uint8_t> second;  // copy 1 (empty: none)
    bool finished;                // B's remains go
  };
  std::vector<uint8_t> torn = list_copy(8, {{"0000000C", {}}});
  torn[20] ^= 1;
  const ListCase cases[] = {
      {"one copy names B", list_copy(3, {{"0000000B", {"0000000B.E09"}}}), {}, true},
      {"the newer copy names B", list_copy(3, {{"0000000C", {}}}), list_copy(4, {{"0000000B", {}}}), true},
      {"the newer copy is empty", list_copy(3, {{"0000000B", {}}}), list_copy(4, {}), false},
      {"a torn newer copy leaves the older", list_copy(7, {{"0000000B", {}}}), torn, true},
      {"an item with recipients is left to the walk", list_copy(1, {{"0000000C", {}}}), {}, false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    ts::MailArea area(area_items());
    ASSERT_TRUE(area.ok()) << area.error();
    std::vector<uint8_t> file(kOldArea + 2 * kListSlot, 0);
    // In the second slot, as a run that was not the first left it.
    std::copy(c.first.begin(), c.first.end(), file.begin() + kOldArea + kListSlot);
    std::copy(c.second.begin(), c.second.end(), file.begin() + kOldArea + kListSlot + kCopy);
    write_file(area.file("VARNOLT.J"), file);
    write_file(area.file("0000000B.E09"), {1, 2, 3});
    const ts::AreaSnapshot before = area.snapshot();
    ts::PurgeRun run = ts::run_program(ts::varnolt_program(), {"1/1/90", area.path()});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("  Finishing the removal of item 0000000B.\n") != std::string::npos, c.finished)
        << run.out;
    const ts::AreaSnapshot after = area.snapshot();
    EXPECT_EQ(after.of("0000000B").empty(), c.finished);
    EXPECT_EQ(ts::kept_items_differ(before, after, {"0000000C"}), "");
    const bool noted_file = c.finished && c.second.empty();
    EXPECT_EQ(std::ifstream(area.file("0000000B.E09")).good(), !noted_file);
    EXPECT_TRUE(ts::removal_file_notes(read_file(area.file("VARNOLT.J"))).empty());
    std::remove(area.file("0000000B.E09").c_str());  // (named by no record)
    if (c.finished) {
      EXPECT_EQ(ts::run_check(area.path()).exit_code, 0);
    }
  }
}

}  // namespace
