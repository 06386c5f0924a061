// Sample mail areas built by mkarea, purged by the real program: the run
// removes exactly the due records (the report is checked line by line
// against an independent model of the walk), keeps everything else whole,
// and leaves the tables verified and TALVERN.LOK as it was, also for areas
// laid out differently (stored order, rec_base, key order, lock-file
// table order and size, no reuse of deleted records).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/check_fixture.h"
#include "tests/support/dict_writer.h"

namespace {

using namespace testing_support;

std::string header(const std::string& dos_dir, const std::string& date, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before " + date + "\n     from " + dos_dir + "MAILTOCO:\n\n";
}

// An area made by mkarea in a fresh directory.
class BuiltArea {
 public:
  explicit BuiltArea(const std::vector<std::string>& options) {
    std::vector<std::string> args = {dir_.path()};
    args.insert(args.end(), options.begin(), options.end());
    run_ = run_program(mkarea_program(), args);
  }
  const PurgeRun& build() const { return run_; }
  const std::string& path() const { return dir_.path(); }
  std::string dos_dir() const { return dos_of(dir_.path()); }
  std::string file(const std::string& n) const { return dir_.file(n); }
  static std::string dos_of(const std::string& p) {
    std::string d = p;
    for (char& c : d) {
      if (c == '/') c = '\\';
    }
    return d + "\\";
  }

 private:
  TempDir dir_;
  PurgeRun run_;
};

// The names of the files in a directory, and the bytes of one.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::vector<int16_t> key_list(const std::string& text) {
  std::vector<int16_t> v;
  std::istringstream in(text);
  for (std::string f; std::getline(in, f, ',');) v.push_back(static_cast<int16_t>(std::atoi(f.c_str())));
  return v;
}

TEST(SampleArea, HoldsWhatTheSamplePageDescribes) {
  BuiltArea area({"--seed", "11", "--items", "120"});
  ASSERT_EQ(area.build().exit_code, 0) << area.build().out;
  EXPECT_NE(area.build().out.find("items       120"), std::string::npos) << area.build().out;
  std::set<std::string> names = names_in(area.path());
  for (const char* f : {"MAILTOCO", "MAILTOCO.D", "MAILTOCO.I", "MAILTOCO.TAL", "MAILENCL", "MAILENCL.D",
                        "MAILENCL.I", "MAILENCL.TAL", "MAILNOTE", "MAILNOTE.D", "MAILNOTE.I",
                        "MAILNOTE.TAL", "TALVERN.LOK"}) {
    EXPECT_EQ(names.count(f), 1u) << f;
  }
  // The dictionary of MAILTOCO byte for byte as the sample page gives it.
  EXPECT_EQ(read_file(area.file("MAILTOCO.D")), dictionary_bytes(mailtoco_dict()));
  EXPECT_EQ(read_file(area.file("MAILENCL.D")), dictionary_bytes(mailencl_dict()));
  EXPECT_EQ(read_file(area.file("MAILNOTE.D")), dictionary_bytes(mailnote_dict()));
  // The lock file: 19 entries in the given order, all counts 0.
  std::vector<uint8_t> lock = read_file(area.file("TALVERN.LOK"));
  ASSERT_EQ(lock.size(), 4u + 18u * 19u);
  EXPECT_EQ(get16(&lock[0]), 19);
  EXPECT_EQ(get16(&lock[2]), 0);
  std::vector<std::string> lock_names = sample_lock_names();
  for (int i = 0; i < 19; ++i) {
    const uint8_t* e = &lock[4 + 18 * i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e)), lock_names[i]);
    for (int b = 13; b < 18; ++b) EXPECT_EQ(e[b], 0) << lock_names[i];
  }
  EXPECT_EQ(verify_area(area.path()), "");

  AreaSnapshot s = snapshot_of(area.path());
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.items.size(), 120u);
  int priv = 0, undated = 0;
  std::set<std::string> userid_places;
  std::map<std::string, std::set<std::string>> workgroups_of;
  for (const auto& [id, st] : s.items) {
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    ASSERT_GE(st.recipients.size(), 1u);
    ASSERT_LE(st.recipients.size(), 4u);
    const std::vector<uint8_t>& first = st.recipients.begin()->second;
    for (const auto& [r, buf] : st.recipients) {
      // Recipients share id, date, time and subject.
      EXPECT_EQ(get32(&buf[kToItemDate]), get32(&first[kToItemDate]));
      EXPECT_EQ(get32(&buf[kToItemTime]), get32(&first[kToItemTime]));
      EXPECT_EQ(buffer_text(buf, kToSubject, 114), buffer_text(first, kToSubject, 114));
      workgroups_of[buffer_text(buf, kToUserid, 10)].insert(buffer_text(buf, kToWorkgroup, 10) + "@" +
                                                             buffer_text(buf, kToDomain, 10));
    }
    int32_t d = get32(&first[kToItemDate]);
    if (d == 0) {
      ++undated;
    } else {
      EXPECT_GE(d, day("1/1/88"));
      EXPECT_LE(d, day("12/31/99"));
    }
    if (first[kToPrivate] == 'X') ++priv;
    EXPECT_LE(st.enclosures.size(), 3u);
    EXPECT_EQ(st.files.size(), st.enclosures.size()) << "every enclosure has its file";
    for (const auto& [name, bytes] : st.files) {
      EXPECT_EQ(name.substr(0, 8), id);
      EXPECT_FALSE(bytes.empty());
    }
  }
  EXPECT_GT(priv, 0);
  bool shared_userid = false;
  for (const auto& [u, places] : workgroups_of) shared_userid |= places.size() > 1;
  EXPECT_TRUE(shared_userid) << "some USERID occurs in two workgroups";

  // The same seed and size give the same area.
  BuiltArea again({"--seed", "11", "--items", "120"});
  ASSERT_EQ(again.build().exit_code, 0);
  for (const char* f : {"MAILTOCO", "MAILTOCO.I", "MAILENCL", "MAILENCL.I", "MAILNOTE", "MAILNOTE.I"}) {
    EXPECT_EQ(read_file(area.file(f)), read_file(again.file(f))) << f;
  }
}

TEST(SampleArea, RefusesWhatItCannotBuild) {
  PurgeRun run = run_program(mkarea_program(), {});
  EXPECT_NE(run.exit_code, 0);
  run = run_program(mkarea_program(), {"/tmp/vt-no-such-dir-here", "--items", "3"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.out.find("mkarea: cannot create the tables"), std::string::npos) << run.out;
  TempDir d;
  run = run_program(mkarea_program(), {d.path(), "--items", "-4"});
  EXPECT_NE(run.exit_code, 0);
  run = run_program(mkarea_program(), {d.path(), "--index1-order", "4,3,x"});
  EXPECT_NE(run.exit_code, 0);
}

struct layout_case {
  const char* name;
  std::vector<std::string> options;
  std::string key = "4,3,2,5,6";
};

// The whole purge on areas laid out in different ways.
TEST(SampleArea, PurgeRemovesExactlyTheDueRecordsOfAnyLayout) {
  const layout_case cases[] = {
      {"the sample layout", {}},
      {"another stored order and rec_base, no reuse",
       {"--shuffle-offsets", "--rec-base", "5", "--no-reuse"}},
      {"index 1 ordered by date first", {"--index1-order", "5,6,4,3,2"}, "5,6,4,3,2"},
      {"another lock-file order and size", {"--lock-order", "shuffle", "--lock-entries", "40"}},
      {"a small lock file in reverse order", {"--lock-order", "reverse", "--lock-entries", "5"}},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--seed", "5", "--items", "150"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    BuiltArea area(options);
    ASSERT_EQ(area.build().exit_code, 0) << area.build().out;
    AreaSnapshot before = snapshot_of(area.path());
    ASSERT_TRUE(before.ok) << before.error;
    ExpectedPurge want = expected_purge(before, day("6/30/93"), nullptr, key_list(c.key));
    ASSERT_GT(want.removed.size(), 20u);
    ASSERT_LT(want.removed.size(), 350u);

    PurgeRun run = run_program(varnolt_program(), {"6/30/93", area.path()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, header(area.dos_dir(), "6/30/93") + want.lines);
    EXPECT_EQ(purge_outcome(area.path(), before, want.removed), "");
  }
}

// The address mode on a sample area: a USERID that also occurs in another
// workgroup or domain loses only the items of the address asked for.
TEST(SampleArea, AddressModeTakesOnlyThatAddress) {
  BuiltArea area({"--seed", "9", "--items", "250"});
  ASSERT_EQ(area.build().exit_code, 0) << area.build().out;
  AreaSnapshot before = snapshot_of(area.path());
  ASSERT_TRUE(before.ok) << before.error;
  // A USERID with records at more than one address, the address with most
  // records first.
  std::map<std::string, std::map<std::string, int>> places;
  for (const WalkEntry& e : walk_order(before)) {
    places[e.to.userid][e.to.workgroup + "@" + e.to.domain] += 1;
  }
  std::vector<MailAddress> picks;
  for (const auto& [u, p] : places) {
    if (p.size() < 2) continue;
    for (const auto& [place, n] : p) {
      MailAddress a{u, place.substr(0, place.find('@')), place.substr(place.find('@') + 1)};
      picks.push_back(a);
    }
    if (picks.size() >= 4) break;
  }
  ASSERT_GE(picks.size(), 2u) << "the area has a USERID in two places";
  for (const MailAddress& a : picks) {
    SCOPED_TRACE(a.userid + "@" + a.workgroup + "@" + a.domain);
    AreaSnapshot now = snapshot_of(area.path());
    ExpectedPurge want = expected_purge(now, day("12/31/99"), &a);
    std::string typed = a.userid + "@" + a.workgroup + "@" + a.domain;
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    PurgeRun run = run_program(varnolt_program(), {"12/31/99", area.path(), typed});
    EXPECT_EQ(run.exit_code, 0);
    std::string shown = a.userid + "@" + a.workgroup + "@" + a.domain;
    EXPECT_EQ(run.out, header(area.dos_dir(), "12/31/99", shown) +
                           (want.lines.empty() ? "\n  NO mail items deleted.\n" : want.lines));
    EXPECT_EQ(purge_outcome(area.path(), now, want.removed), "");
  }
}

// The demo's way of naming the area: a short relative path from the
// directory above it.
TEST(SampleArea, RelativeAreaPathAsTheDemoGivesIt) {
  TempDir top;
  std::string area = top.file("demo-area");
  ASSERT_EQ(::mkdir(area.c_str(), 0700), 0);
  PurgeRun built = run_program(mkarea_program(), {"demo-area", "--seed", "7", "--items", "80"}, top.path());
  ASSERT_EQ(built.exit_code, 0) << built.out;
  AreaSnapshot before = snapshot_of(area);
  ASSERT_TRUE(before.ok) << before.error;
  ExpectedPurge want = expected_purge(before, day("12/31/93"));
  PurgeRun run = run_program(varnolt_program(), {"12/31/93", "demo-area"}, top.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, header("demo-area\\", "12/31/93") + want.lines);
  EXPECT_EQ(purge_outcome(area, before, want.removed), "");
}

// Paths longer than any room of the program's own: the area far down a
// long host path, reached directly and through a mapped drive, whose
// directory is the drive's root whatever the working directory.
TEST(SampleArea, PathsOfAnyLengthTheHostAllows) {
  TempDir top;
  struct Case {
    const char* what;
    size_t length;            // of the host directory
    std::string area_arg;     // argument 2 of the purge; "" the DOS text of the directory
    const char* cwd_below;    // working directory below the area ("" the test's)
  };
  const Case cases[] = {
      {"direct, 125 characters", 125, "", ""},
      {"drive F: to 700 characters", 700, "F:", ""},
      {"drive F:\\ to 700 characters", 700, "F:\\", ""},
      {"drive F: with the working directory inside it", 700, "F:", "sub"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = make_deep_dir(top.path() + "/" + std::to_string(k++), c.length);
    PurgeRun built = run_program(mkarea_program(), {dir, "--seed", "5", "--items", "60"});
    ASSERT_EQ(built.exit_code, 0) << built.out;
    // Its first line names the directory whole, however long.
    EXPECT_EQ(built.out.rfind("mkarea: mail area " + dir + " (seed 5)\n", 0), 0u) << built.out;
    AreaSnapshot before = snapshot_of(dir);
    ASSERT_TRUE(before.ok) << before.error;
    PurgeRun check = run_program(check_program(), {dir});
    EXPECT_EQ(check.exit_code, 0) << check.out;

    std::string cwd;
#ifdef _WIN32
    // Windows starts no process in a working directory past its old path
    // length limit.
    if (c.cwd_below[0] != '\0') continue;
#endif
    if (c.cwd_below[0] != '\0') {
      cwd = dir + "/" + c.cwd_below;
      ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
    }
    std::string arg = c.area_arg.empty() ? BuiltArea::dos_of(dir) : c.area_arg;
    std::string shown = c.area_arg == "F:" ? "F:.\\" : arg;
    ExpectedPurge want = expected_purge(before, day("12/31/93"));
    PurgeRun run = run_program(varnolt_program(), {"12/31/93", arg}, cwd, {"VARNOLT_DRIVE_F=" + dir});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, header(shown, "12/31/93") + want.lines);
    EXPECT_EQ(purge_outcome(dir, before, want.removed), "");
    check = run_program(check_program(), {dir});
    EXPECT_EQ(check.exit_code, 0) << check.out;
  }
}

// A build that fails removes what it made, so that the next build needs
// no --force; --force takes away the old area's enclosure files, change
// files and removal file, and nothing else of the directory.
TEST(SampleArea, FailedBuildLeavesNothingAndForceReplacesTheWholeArea) {
  {
    TempDir d;
    // A directory where the note table's index file would go: the build
    // fails at its last table.
    ASSERT_EQ(::mkdir(d.file("MAILNOTE.I").c_str(), 0700), 0);
    PurgeRun run = run_program(mkarea_program(), {d.path(), "--items", "20", "--force"});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(names_in(d.path()), std::set<std::string>{"MAILNOTE.I"}) << run.out;
    ASSERT_EQ(::rmdir(d.file("MAILNOTE.I").c_str()), 0);
    run = run_program(mkarea_program(), {d.path(), "--items", "20"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
  }
  BuiltArea area({"--seed", "3", "--items", "200"});
  ASSERT_EQ(area.build().exit_code, 0) << area.build().out;
  size_t enclosures = 0;
  for (const std::string& n : names_in(area.path())) enclosures += n.find(".E") == 8 ? 1 : 0;
  ASSERT_GT(enclosures, 100u);
  for (const char* f : {"VARNOLT.J", "MAILTOCO.J", "MAILNOTE.J", "KEEP.TXT"}) write_file(area.file(f), {1, 2, 3});
  PurgeRun run = run_program(mkarea_program(), {area.path(), "--items", "30", "--no-enclosures", "--force"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::set<std::string> want = {"MAILTOCO", "MAILTOCO.D", "MAILTOCO.I", "MAILTOCO.TAL", "MAILENCL",
                                "MAILENCL.D", "MAILENCL.I", "MAILENCL.TAL", "MAILNOTE", "MAILNOTE.D",
                                "MAILNOTE.I", "MAILNOTE.TAL", "TALVERN.LOK", "KEEP.TXT"};
  EXPECT_EQ(names_in(area.path()), want);
}

}  // namespace
