// The host's contract (host/host.h), once for every host: the native host
// of the build (the POSIX host on Linux, the Windows host on Windows, where
// these run under wine) and the fault double passing everything through to
// it.  Each case is what the engine and the access layer rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/fault_host.h"
#include "host/host.h"
#include "tests/support/dict_writer.h"

namespace {

namespace fs = std::filesystem;

struct HostKind {
  const char* name;
  bool through_double;
};

class HostContract : public ::testing::TestWithParam<HostKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(dir_.path()));
    if (GetParam().through_double) {
      double_ = std::make_unique<host::FaultHost>(host::native_host());
      h_ = double_.get();
    } else {
      h_ = &host::native_host();
    }
  }

  host::Host& h() { return *h_; }
  // The DOS text of a name in the test directory.
  std::string dos(const std::string& name) const {
    std::string s = dir_.path() + "/" + name;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  std::string dos_dir() const {
    std::string s = dir_.path();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  void make_file(const std::string& name, const std::string& text) {
    std::ofstream f(fs::path(dir_.path()) / name, std::ios::binary);
    f << text;
    ASSERT_TRUE(f.good()) << name;
  }
  std::string read_all(const std::string& name) {
    int fd = h().open(dos(name), host::Access::kReadOnly);
    if (fd < 0) return "<none>";
    char buf[256];
    long n = h().read_at(fd, buf, sizeof buf, 0);
    h().close(fd);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    EXPECT_EQ(h().list_dir(dos_dir(), &names), 0);
    return names;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<host::FaultHost> double_;
  host::Host* h_ = nullptr;
};

TEST_P(HostContract, PositionedTransfersAndAShortReadOnlyAtTheEnd) {
  int fd = h().create(dos("data"));
  ASSERT_GE(fd, 0) << h().last_error();
  EXPECT_EQ(h().write_at(fd, "hello", 5, 0), 5);
  EXPECT_EQ(h().write_at(fd, "XY", 2, 10), 2);  // past the end: the gap reads as zeros
  EXPECT_EQ(h().size(fd), 12);
  EXPECT_EQ(h().write_at(fd, "J", 1, 0), 1);    // no shared position: offset 0 again
  char buf[16] = {};
  struct Case {
    int64_t off;
    size_t n;
    long want;
    std::string bytes;
  } cases[] = {
      {0, 5, 5, "Jello"},
      {8, 10, 4, std::string("\0\0XY", 4)},  // short: the file ends there
      {12, 4, 0, ""},                        // at the end
      {40, 4, 0, ""},                        // beyond it
  };
  for (const Case& c : cases) {
    long got = h().read_at(fd, buf, c.n, c.off);
    EXPECT_EQ(got, c.want) << "at " << c.off;
    if (got > 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), c.bytes) << "at " << c.off;
    }
  }
  EXPECT_LT(h().read_at(fd, buf, 1, -1), 0);
  EXPECT_EQ(h().last_error(), EINVAL);
  EXPECT_EQ(h().sync(fd), 0);
  EXPECT_EQ(h().dup_close(fd), 0);
  EXPECT_EQ(h().close(fd), 0);
  EXPECT_EQ(read_all("DATA").size(), 12u);
}

// What a handle learnt of its file's size goes stale when the file changes
// by another way: a read through it still gives what the file holds now.
TEST_P(HostContract, AReadFollowsAFileChangedBehindItsHandle) {
  make_file("grows", std::string(100, 'g'));
  make_file("shrinks", std::string(1000, 's'));
  int grows = h().open(dos("grows"), host::Access::kReadOnly);
  int shrinks = h().open(dos("shrinks"), host::Access::kReadOnly);
  ASSERT_GE(grows, 0) << h().last_error();
  ASSERT_GE(shrinks, 0) << h().last_error();
  make_file("grows", std::string(3000, 'G'));
  fs::resize_file(fs::path(dir_.path()) / "shrinks", 200);
  std::vector<char> buf(4096);
  EXPECT_EQ(h().read_at(grows, buf.data(), buf.size(), 0), 3000);
  EXPECT_EQ(std::string(buf.data(), 3), "GGG");
  EXPECT_EQ(h().read_at(shrinks, buf.data(), 511, 0), 200);
  EXPECT_EQ(h().read_at(shrinks, buf.data(), 511, 0), 200);  // and again, from what it learnt
  EXPECT_EQ(h().read_at(shrinks, buf.data(), 16, 500), 0);
  EXPECT_EQ(h().close(grows), 0);
  EXPECT_EQ(h().close(shrinks), 0);
}

TEST_P(HostContract, OpensAndTheirFailures) {
  make_file("Plain", "abc");
  fs::create_directory(fs::path(dir_.path()) / "SUB");
  host::OpenInfo info;
  int fd = h().open(dos("plain"), host::Access::kReadOnly, &info);  // any case
  ASSERT_GE(fd, 0) << h().last_error();
  EXPECT_EQ(info.size, 3);
  host::FileId id;
  ASSERT_EQ(h().identity(fd, &id), 0);
  EXPECT_TRUE(id == info.id);
  EXPECT_LT(h().write_at(fd, "x", 1, 0), 0);  // opened read-only
  EXPECT_EQ(h().sync(fd), 0);                 // nothing written: nothing to make durable
  h().close(fd);

  struct Case {
    const char* name;
    int want_errno;
  } cases[] = {{"missing", ENOENT}, {"NOPE\\inner", ENOENT}, {"SUB", EISDIR}};
  for (const Case& c : cases) {
    EXPECT_LT(h().open(dos(c.name), host::Access::kReadWrite), 0) << c.name;
    EXPECT_EQ(h().last_error(), c.want_errno) << c.name;
  }
  EXPECT_LT(h().create(dos("NOPE\\new")), 0);
  EXPECT_EQ(h().last_error(), ENOENT);
  EXPECT_TRUE(h().exists(dos("PLAIN")));
  EXPECT_FALSE(h().exists(dos("missing")));
}

TEST_P(HostContract, CreateNamesANewFileInUpperCaseAndKeepsAnExistingSpelling) {
  make_file("Kept.txt", "old contents");
  int a = h().create(dos("new.d"));
  ASSERT_GE(a, 0);
  h().close(a);
  int b = h().create(dos("KEPT.TXT"));  // replaces the file, keeps its name
  ASSERT_GE(b, 0);
  EXPECT_EQ(h().size(b), 0);
  h().close(b);
  EXPECT_EQ(listing(), (std::vector<std::string>{"Kept.txt", "NEW.D"}));
}

TEST_P(HostContract, RegionLocksBelongToTheHandle) {
  make_file("LOCKS", std::string(64, '.'));
  int a = h().open(dos("LOCKS"), host::Access::kReadWrite);
  int b = h().open(dos("LOCKS"), host::Access::kReadWrite);
  int r = h().open(dos("LOCKS"), host::Access::kReadOnly);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(r, 0);
  EXPECT_EQ(h().lock_region(a, 10, 5), host::kLockOk);
  EXPECT_EQ(h().lock_region(a, 10, 5), host::kLockOk);  // held: granted again
  EXPECT_EQ(h().lock_region(a, 12, 6), host::kLockOk);  // overlapping its own
  struct Probe {
    int64_t off;
    int64_t n;
    int want;
  } held[] = {{10, 1, host::kLockViolation}, {17, 1, host::kLockViolation}, {5, 10, host::kLockViolation},
              {18, 1, host::kLockOk}, {0, 10, host::kLockOk}};
  for (const Probe& p : held) {
    EXPECT_EQ(h().test_region(r, p.off, p.n), p.want) << "test " << p.off << ":" << p.n;
    EXPECT_EQ(h().test_region(b, p.off, p.n), p.want) << "test " << p.off << ":" << p.n;
  }
  EXPECT_EQ(h().test_region(a, 10, 8), host::kLockOk);  // its own locks do not stand in its way
  EXPECT_EQ(h().lock_region(b, 14, 1), host::kLockViolation);
  EXPECT_EQ(h().lock_region(b, 30, 2), host::kLockOk);
  EXPECT_EQ(h().lock_region(a, 31, 1), host::kLockViolation);

  // A part of a held region is released; the rest stays held.
  EXPECT_EQ(h().unlock_region(a, 10, 4), host::kLockOk);
  EXPECT_EQ(h().lock_region(b, 11, 1), host::kLockOk);
  EXPECT_EQ(h().lock_region(b, 15, 1), host::kLockViolation);
  EXPECT_EQ(h().unlock_region(a, 40, 2), host::kLockOk);  // nothing held there

  // One release over several held regions gives them all back, where the
  // host says so.
  if (h().unlock_spans_locks()) {
    EXPECT_EQ(h().lock_region(b, 40, 1), host::kLockOk);
    EXPECT_EQ(h().lock_region(b, 42, 2), host::kLockOk);
    EXPECT_EQ(h().unlock_region(b, 38, 10), host::kLockOk);
    EXPECT_EQ(h().test_region(r, 40, 4), host::kLockOk);
  }

  // Another handle's close and a duplicate's close leave a's locks alone;
  // a's own close gives them back.
  EXPECT_EQ(h().close(r), 0);
  EXPECT_EQ(h().dup_close(a), 0);
  EXPECT_EQ(h().lock_region(b, 16, 1), host::kLockViolation);
  EXPECT_EQ(h().close(a), 0);
  EXPECT_EQ(h().lock_region(b, 10, 10), host::kLockOk);
  EXPECT_EQ(h().unlock_region(b, 10, 10), host::kLockOk);
  EXPECT_EQ(h().lock_region(b, 0, 0), host::kLockOk);  // an empty region is granted
  EXPECT_EQ(h().close(b), 0);
}

TEST_P(HostContract, SharedLocksAreHeldTogetherAndStandInAnExclusiveOnesWay) {
  make_file("MARKS", std::string(64, '.'));
  int a = h().open(dos("MARKS"), host::Access::kReadWrite);
  int b = h().open(dos("MARKS"), host::Access::kReadWrite);
  int c = h().open(dos("MARKS"), host::Access::kReadWrite);
  int r = h().open(dos("MARKS"), host::Access::kReadOnly);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  ASSERT_GE(r, 0);
  EXPECT_EQ(h().lock_region_shared(a, 20, 2), host::kLockOk);
  EXPECT_EQ(h().lock_region_shared(b, 20, 2), host::kLockOk);  // both at once
  EXPECT_EQ(h().test_region(r, 21, 1), host::kLockViolation);  // seen as held
  EXPECT_EQ(h().lock_region(c, 20, 1), host::kLockViolation);
  EXPECT_EQ(h().unlock_region(a, 20, 2), host::kLockOk);
  EXPECT_EQ(h().lock_region(c, 20, 1), host::kLockViolation);  // b still holds it
  EXPECT_EQ(h().unlock_region(b, 20, 2), host::kLockOk);
  EXPECT_EQ(h().test_region(r, 20, 2), host::kLockOk);
  EXPECT_EQ(h().lock_region(a, 30, 1), host::kLockOk);
  EXPECT_EQ(h().lock_region_shared(b, 30, 1), host::kLockViolation);  // exclusively held
  h().close(c);
  h().close(r);
  h().close(b);
  h().close(a);
}

TEST_P(HostContract, AStampChangesWithEveryWrite) {
  make_file("STAMPED", "abc");
  int a = h().open(dos("STAMPED"), host::Access::kReadWrite);
  int b = h().open(dos("STAMPED"), host::Access::kReadOnly);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  host::Host::FileStamp first;
  host::Host::FileStamp again;
  ASSERT_EQ(h().stamp(b, &first), 0);
  EXPECT_EQ(first.size, 3);
  ASSERT_EQ(h().stamp(b, &again), 0);
  EXPECT_TRUE(first == again);
  h().pause_ms(20);
  EXPECT_EQ(h().write_at(a, "abcd", 4, 0), 4);  // through another handle
  ASSERT_EQ(h().stamp(b, &again), 0);
  EXPECT_FALSE(first == again);
  EXPECT_EQ(again.size, 4);
  h().close(b);
  h().close(a);
}

TEST_P(HostContract, RenameOverAnOpenFileIdentityAndListing) {
  make_file("OLD", "old");
  make_file("NEWER", "new");
  int reader = h().open(dos("OLD"), host::Access::kReadOnly);
  ASSERT_GE(reader, 0);
  host::FileId old_id;
  ASSERT_EQ(h().identity(reader, &old_id), 0);
  int other = h().open(dos("NEWER"), host::Access::kReadOnly);
  host::FileId new_id;
  ASSERT_EQ(h().identity(other, &new_id), 0);
  EXPECT_FALSE(old_id == new_id);

  int renamed = h().rename(dos("NEWER"), dos("old"));
#ifdef _WIN32
  // A Windows file system without the POSIX-like rename (wine's, older
  // ones) refuses to replace a file that is open; nothing is lost then, and
  // the rename goes through once the file is closed.
  if (renamed != 0) {
    EXPECT_EQ(h().last_error(), EACCES);
    EXPECT_EQ(read_all("OLD"), "old");
    EXPECT_EQ(read_all("NEWER"), "new");
    h().close(reader);
    reader = h().open(dos("OLD"), host::Access::kReadOnly);
    h().close(reader);
    reader = -1;
    renamed = h().rename(dos("NEWER"), dos("old"));
  }
#endif
  ASSERT_EQ(renamed, 0) << h().last_error();
  EXPECT_EQ(read_all("OLD"), "new");
  EXPECT_FALSE(h().exists(dos("NEWER")));
  char buf[8];
  if (reader >= 0) {
    EXPECT_EQ(h().read_at(reader, buf, sizeof buf, 0), 3);  // the open file is still the old one
    EXPECT_EQ(std::string(buf, 3), "old");
  }
  int again = h().open(dos("OLD"), host::Access::kReadOnly);
  host::FileId now_id;
  ASSERT_EQ(h().identity(again, &now_id), 0);
  EXPECT_TRUE(now_id == new_id);
  h().close(again);
  h().close(other);
  if (reader >= 0) h().close(reader);

  ASSERT_EQ(h().rename(dos("OLD"), dos("fresh")), 0);  // a new name: upper case
  make_file("b.txt", "");
  EXPECT_EQ(listing(), (std::vector<std::string>{"FRESH", "b.txt"}));
  std::vector<std::string> none;
  EXPECT_LT(h().list_dir(dos("missing"), &none), 0);
  EXPECT_LT(h().rename(dos("missing"), dos("x")), 0);
  EXPECT_EQ(h().last_error(), ENOENT);
}

TEST_P(HostContract, RemoveEvenWhileOpen) {
  make_file("GONE", "x");
  int fd = h().open(dos("GONE"), host::Access::kReadOnly);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(h().remove(dos("gone")), 0) << h().last_error();
#ifndef _WIN32
  EXPECT_FALSE(h().exists(dos("GONE")));
#endif
  // (A Windows file system without the POSIX-like delete keeps the name
  // until the last open of the file is closed.)
  h().close(fd);
  EXPECT_FALSE(h().exists(dos("GONE")));
  EXPECT_LT(h().remove(dos("GONE")), 0);
  EXPECT_EQ(h().last_error(), ENOENT);
}

TEST_P(HostContract, ClocksPauseAndCurrentDirectory) {
  int64_t wall = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(h().now() - wall), 2);
  int64_t t0 = h().monotonic_us();
  int64_t m0 = h().monotonic_ms();
  h().pause_ms(30);
  EXPECT_GE(h().monotonic_us() - t0, 20000);
  EXPECT_GE(h().monotonic_ms() - m0, 20);
  int drive = h().current_drive();
  EXPECT_GE(drive, 0);
  EXPECT_LE(drive, 25);
  std::string cwd = "unset";
  EXPECT_EQ(h().current_dir(0, &cwd), 0);
  EXPECT_EQ(cwd.find('/'), std::string::npos) << cwd;  // a DOS text
  EXPECT_TRUE(cwd.empty() || cwd[0] != '\\') << cwd;
}

TEST_P(HostContract, LocalFilesAndDirectoriesKeepTheirNames) {
  std::string out = dir_.path() + "/Out";
  ASSERT_EQ(h().make_dir(out), 0) << h().last_error();
  EXPECT_LT(h().make_dir(out), 0);
  EXPECT_EQ(h().last_error(), EEXIST);
  std::string file = out + "/Mixed.txt";
  int fd = h().create_local(file, true);
  ASSERT_GE(fd, 0) << h().last_error();
  EXPECT_EQ(h().write_at(fd, "abc", 3, 0), 3);
  EXPECT_EQ(h().sync(fd), 0);
  h().close(fd);
  EXPECT_LT(h().create_local(file, true), 0);  // fresh: never over an existing file
  EXPECT_EQ(h().last_error(), EEXIST);
  fd = h().create_local(file, false);           // else emptied
  ASSERT_GE(fd, 0);
  EXPECT_EQ(h().size(fd), 0);
  h().close(fd);
  EXPECT_EQ(h().sync_dir(out), 0);
  EXPECT_LT(h().sync_dir(out + "/none"), 0);
  EXPECT_LT(h().create_local(out + "/none/x", true), 0);
  EXPECT_EQ(h().last_error(), ENOENT);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"Mixed.txt"}));
}

TEST_P(HostContract, TextOfACodePageToUtf8) {
  struct Case {
    const char* codepage;
    std::string in;
    std::string want;
  } cases[] = {
      {"CP437", "Gr\x81\xE1" "e", "Gr\xC3\xBC\xC3\x9F" "e"},  // u-umlaut, sharp s
      {"cp850", "\x9B", "\xC3\xB8"},                          // o-slash
      {"CP437", "", ""},
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out = "unset";
    ASSERT_EQ(h().to_utf8(c.codepage, c.in, &out), 0) << c.codepage;
    EXPECT_EQ(out, c.want) << c.codepage << " " << c.in;
  }
  std::string out;
  EXPECT_LT(h().to_utf8("NO-SUCH-CODEPAGE", "A", &out), 0);
}

#ifdef _WIN32
constexpr const char* kNative = "windows";
#else
constexpr const char* kNative = "posix";
#endif

INSTANTIATE_TEST_SUITE_P(Hosts, HostContract,
                         ::testing::Values(HostKind{kNative, false}, HostKind{"through_fault_double", true}),
                         [](const ::testing::TestParamInfo<HostKind>& p) { return std::string(p.param.name); });

}  // namespace
