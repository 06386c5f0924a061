// DOS path texts on the host: separators, drive letters and file names
// matched without regard to case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

namespace fs = std::filesystem;

// A temporary directory with files made directly (not through the host, so
// that their names keep the exact case given), removed afterwards.  Drive
// variables set by a test are unset again.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vpXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* v : {"VARNOLT_DRIVE_Q", "VARNOLT_DRIVE_R"}) ::unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Host path below the directory.
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // The same as a DOS text with backslashes.
  std::string dos(const std::string& rel) const {
    std::string s = at(rel);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  void make_dir(const std::string& rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0777), 0) << rel; }
  void make_file(const std::string& rel, const std::string& text) {
    std::ofstream f(at(rel), std::ios::binary);
    f << text;
    ASSERT_TRUE(f.good()) << rel;
  }
  // Entries of a directory below the temporary one, sorted.
  std::vector<std::string> entries(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The contents of the file a DOS path opens through the host, or "<none>"
  // when it does not open.
  static std::string read_dos(const std::string& dos_path) {
    host::Host& h = host::posix_host();
    int fd = h.open(dos_path, host::Access::kReadOnly);
    if (fd < 0) return "<none>";
    char buf[64];
    long n = h.read_at(fd, buf, sizeof buf, 0);
    h.close(fd);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

  std::string dir_;
};

TEST(MapPath, SeparatorsAndDrives) {
  ::setenv("VARNOLT_DRIVE_Q", "/m", 1);
  ::setenv("VARNOLT_DRIVE_R", "/r/", 1);
  struct Case {
    const char* dos;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"a\\b\\c", "a/b/c", true},
      {"\\srv\\mail\\MAILTOCO", "/srv/mail/MAILTOCO", true},
      {"a/b\\c", "a/b/c", true},
      {"Q:\\X", "/m/X", true},
      {"q:\\X", "/m/X", true},
      {"Q:X", "/m/X", true},
      {"Q:", "/m", true},
      {"Q:.\\X", "/m/./X", true},
      {"R:\\X", "/r/X", true},
      {"r:X", "/r/X", true},
      {"S:\\X", "", false},  // no VARNOLT_DRIVE_S
      {"1:\\X", "1:/X", true},  // not a drive letter
      {"Q", "Q", true},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    std::string got = host::map_path(c.dos, &ok);
    EXPECT_EQ(ok, c.ok) << c.dos;
    if (c.ok) {
      EXPECT_EQ(got, c.host) << c.dos;
    }
  }
  ::setenv("VARNOLT_DRIVE_Q", "", 1);  // empty counts as unmapped
  bool ok = true;
  host::map_path("Q:\\X", &ok);
  EXPECT_FALSE(ok);
  ::unsetenv("VARNOLT_DRIVE_Q");
  ::unsetenv("VARNOLT_DRIVE_R");
}

TEST_F(PathTest, NamesMatchWithoutRegardToCase) {
  make_dir("MailArea");
  make_file("MailArea/MAILTOCO.D", "dict");
  for (const char* rel : {"MailArea/MAILTOCO.D", "MailArea/mailtoco.d", "MailArea/Mailtoco.D",
                          "mailarea/mailtoco.d", "MAILAREA/Mailtoco.D"}) {
    EXPECT_EQ(read_dos(dos(rel)), "dict") << rel;
    EXPECT_TRUE(host::posix_host().exists(dos(rel))) << rel;
  }
  EXPECT_EQ(read_dos(dos("mailarea/mailtoco.i")), "<none>");
  EXPECT_FALSE(host::posix_host().exists(dos("nothere/mailtoco.d")));
  // Deleting through another spelling removes the one file.
  EXPECT_EQ(host::posix_host().remove(dos("MAILAREA/mailtoco.D")), 0);
  EXPECT_TRUE(entries("MailArea").empty());
}

TEST_F(PathTest, EachComponentIsLookedUpInItsOwnDirectory) {
  // "a" + "b" also names the file "ab" beside "a": the lookup of "b" must
  // happen inside "a", where only "B" exists.
  make_dir("a");
  make_file("a/B", "inner");
  make_file("ab", "beside");
  EXPECT_EQ(read_dos(dos("a/b")), "inner");
  EXPECT_EQ(read_dos(dos("A/b")), "inner");
}

TEST_F(PathTest, RelativePathsStartAtTheWorkingDirectory) {
  make_dir("Mail");
  make_file("Mail/MAILTOCO", "data");
  std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  std::string got = read_dos("mail\\mailtoco");
  std::string got_dot = read_dos(".\\MAIL\\MailToCo");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(got, "data");
  EXPECT_EQ(got_dot, "data");
}

TEST_F(PathTest, DriveLetterMapsToItsDirectory) {
  make_file("X", "x-file");
  ::setenv("VARNOLT_DRIVE_Q", dir_.c_str(), 1);
  EXPECT_EQ(read_dos("Q:\\X"), "x-file");
  EXPECT_EQ(read_dos("q:X"), "x-file");
  EXPECT_EQ(read_dos("q:\\x"), "x-file");
  // A bare drive with ".\" appended, as a mail-area path reads.
  EXPECT_EQ(read_dos("Q:.\\x"), "x-file");
  // The bare drive names the directory itself: it exists but is no file.
  EXPECT_TRUE(host::posix_host().exists("Q:"));
  EXPECT_LT(host::posix_host().open("Q:", host::Access::kReadOnly), 0);
  // The same with a trailing separator on the variable.
  ::setenv("VARNOLT_DRIVE_Q", (dir_ + "/").c_str(), 1);
  EXPECT_EQ(read_dos("Q:\\X"), "x-file");
  EXPECT_EQ(read_dos("q:X"), "x-file");
}

TEST_F(PathTest, UnmappedDriveOpensNothing) {
  make_file("X", "x-file");
  ::unsetenv("VARNOLT_DRIVE_R");
  host::Host& h = host::posix_host();
  EXPECT_LT(h.open("R:\\X", host::Access::kReadOnly), 0);
  EXPECT_FALSE(h.exists("R:\\X"));
  EXPECT_FALSE(h.exists("R:"));
  EXPECT_LT(h.create("R:\\NEW"), 0);
  EXPECT_LT(h.remove("R:\\X"), 0);
}

TEST_F(PathTest, CreatedNamesAreUpperCase) {
  make_dir("Sub");
  host::Host& h = host::posix_host();
  int fd = h.create(dos("sub/newfile.txt"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(h.write_at(fd, "new", 3, 0), 3);
  h.close(fd);
  EXPECT_EQ(entries("Sub"), std::vector<std::string>{"NEWFILE.TXT"});
  EXPECT_EQ(read_dos(dos("SUB/NewFile.Txt")), "new");

  // Creating an existing name in another case replaces that file rather
  // than adding a second one.
  make_file("Sub/Existing.txt", "old contents");
  fd = h.create(dos("sub/EXISTING.TXT"));
  ASSERT_GE(fd, 0);
  h.close(fd);
  EXPECT_EQ(entries("Sub"), (std::vector<std::string>{"Existing.txt", "NEWFILE.TXT"}));
  EXPECT_EQ(read_dos(dos("Sub/Existing.txt")), "");

  // Through a mapped drive.
  ::setenv("VARNOLT_DRIVE_Q", dir_.c_str(), 1);
  fd = h.create("q:sub\\lock.lok");
  ASSERT_GE(fd, 0);
  h.close(fd);
  EXPECT_EQ(entries("Sub"), (std::vector<std::string>{"Existing.txt", "LOCK.LOK", "NEWFILE.TXT"}));
}

TEST_F(PathTest, NamesDifferingOnlyInCase) {
#ifdef _WIN32
  GTEST_SKIP() << "names that differ only in case cannot both exist on Windows";
#endif
  make_file("Abc", "first");
  make_file("aBC", "second");
  make_dir("Dir");
  make_file("Dir/f", "in Dir");
  make_dir("dIR");
  make_file("dIR/f", "in dIR");
  struct Case {
    const char* rel;
    const char* text;
  };
  const Case cases[] = {
      {"Abc", "first"},  // an exact spelling wins
      {"aBC", "second"},
      {"ABC", "first"},  // else the first in byte order
      {"abc", "first"},
      {"Dir/F", "in Dir"},
      {"dIR/F", "in dIR"},
      {"DIR/f", "in Dir"},
      {"dir/f", "in Dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_dos(dos(c.rel)), c.text) << c.rel;
}

// The open, the existence test and the deletion each try the spelling given
// before looking through the directory; the choice must stay the one above.
TEST_F(PathTest, OpenExistsAndRemoveChooseTheSameEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "names that differ only in case cannot both exist on Windows";
#endif
  host::Host& h = host::posix_host();
  make_file("Abc", "first");
  make_file("aBC", "second");
  make_dir("Sub");
  for (const char* rel : {"Abc", "aBC", "ABC", "abc", "sub", "SUB"}) {
    EXPECT_TRUE(h.exists(dos(rel))) << rel;
  }
  EXPECT_FALSE(h.exists(dos("abd")));

  // The identity and size the open gives are the handle's own.
  host::OpenInfo from_open;
  host::FileId asked;
  int fd = h.open(dos("abc"), host::Access::kReadWrite, &from_open);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(h.identity(fd, &asked), 0);
  EXPECT_TRUE(from_open.id == asked);
  EXPECT_EQ(from_open.size, 5);
  char buf[8];
  EXPECT_EQ(h.read_at(fd, buf, sizeof buf, 0), 5);
  h.close(fd);

  // A directory is no file, however it is opened.
  for (host::Access a : {host::Access::kReadOnly, host::Access::kReadWrite}) {
    host::OpenInfo info;
    EXPECT_LT(h.open(dos("sub"), a, &info), 0);
    EXPECT_LT(h.open(dos("Sub"), a, nullptr), 0);
  }

  // "ABC" names "Abc" (first in byte order); then only "aBC" is left.
  EXPECT_EQ(h.remove(dos("ABC")), 0);
  EXPECT_EQ(entries(""), (std::vector<std::string>{"Sub", "aBC"}));
  EXPECT_EQ(h.remove(dos("abc")), 0);
  EXPECT_EQ(entries(""), (std::vector<std::string>{"Sub"}));
  EXPECT_LT(h.remove(dos("abc")), 0);
}

// A name found in upper case is tried in that spelling first the next time.
// Whatever other programs do to the directory in between, each open must
// still find the entry a fresh look-up would choose, or nothing.
TEST_F(PathTest, RememberedSpellingFollowsTheDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "names that differ only in case cannot both exist on Windows";
#endif
  host::Host& h = host::posix_host();
  make_dir("AREA");
  make_file("AREA/MAILTOCO.TAL", "first");
  const std::string given = dos("area/mailtoco.TAL");
  EXPECT_EQ(read_dos(given), "first");
  EXPECT_EQ(read_dos(given), "first");  // the remembered spelling

  // Replaced by another program under the same name: the new file.
  ASSERT_EQ(::unlink(at("AREA/MAILTOCO.TAL").c_str()), 0);
  make_file("AREA/MAILTOCO.TAL", "second");
  EXPECT_EQ(read_dos(given), "second");

  // Renamed to another spelling: found by the look-up again.
  ASSERT_EQ(::rename(at("AREA/MAILTOCO.TAL").c_str(), at("AREA/MailToco.tal").c_str()), 0);
  EXPECT_EQ(read_dos(given), "second");
  EXPECT_EQ(read_dos(given), "second");

  // Gone: nothing opens, also not a stale handle on an old name.
  ASSERT_EQ(::unlink(at("AREA/MailToco.tal").c_str()), 0);
  EXPECT_EQ(read_dos(given), "<none>");

  // Made upper-case by the host, then deleted through the host: when
  // another program then makes the name in the given spelling and in upper
  // case, the given spelling wins as always.
  int fd = h.create(dos("area/mailnote.i"));
  ASSERT_GE(fd, 0);
  h.close(fd);
  EXPECT_EQ(entries("AREA"), (std::vector<std::string>{"MAILNOTE.I"}));
  EXPECT_EQ(read_dos(dos("area/mailnote.i")), "");
  EXPECT_EQ(h.remove(dos("area/mailnote.i")), 0);
  make_file("AREA/mailnote.i", "exact");
  make_file("AREA/MAILNOTE.I", "upper");
  EXPECT_EQ(read_dos(dos("area/mailnote.i")), "exact");
}

// A read asking for more than the file holds gets the rest of the file,
// wherever it starts.
TEST_F(PathTest, ReadPastTheEndGivesTheRest) {
  make_file("F", std::string(700, 'f'));
  host::Host& h = host::posix_host();
  int fd = h.open(dos("F"), host::Access::kReadOnly);
  ASSERT_GE(fd, 0);
  char buf[4096];
  EXPECT_EQ(h.read_at(fd, buf, sizeof buf, 0), 700);
  EXPECT_EQ(h.read_at(fd, buf, sizeof buf, 650), 50);
  EXPECT_EQ(h.read_at(fd, buf, sizeof buf, 700), 0);
  EXPECT_EQ(h.read_at(fd, buf, sizeof buf, 9000), 0);
  EXPECT_EQ(h.read_at(fd, buf, 700, 0), 700);
  h.close(fd);
}

}  // namespace
