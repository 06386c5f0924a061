// Test support for the reliability tests: the integrity-check program, a
// deterministic set of mail items (some due for removal at a cut-off, some
// not), an image of a directory's files that can be put back, and the
// items that a purge must never touch.
//
//   MailArea area(reliability_items(20));
//   DirImage image(area.path());            // every file of the area
//   ... run a purge that may be interrupted ...
//   CheckRun c = run_check(area.path());     // varnolt-check on the area
//   image.restore();                         // the area as it was
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/area_fixture.h"

namespace testing_support {

// The check program of this build.
std::string check_program();

// The test helper killat of this build (tests/helpers/killat.cc): runs the
// purge or the repair in its own process and kills itself with SIGKILL
// just before its Nth write or file operation.
//   run_program(killat_program(), {"write", "0", "purge", DATE, DIR})
std::string killat_program();
// What killat counted of a run that went to its end (its last line
// "killat: C operations"), or -1 when the run did not say.
long killat_count(const PurgeRun& r);

// What varnolt-check printed and its exit code.
struct CheckRun {
  int exit_code = -1;
  std::string out;
  // The fault lines ("TABLE: fault: ..."), in order.
  std::vector<std::string> faults() const;
};
// Runs varnolt-check on a directory (a host path), with optional tables.
CheckRun run_check(const std::string& dir, const std::vector<std::string>& tables = {});

// The cut-off date of the reliability items (as typed on a command line)
// and its day number.
extern const char kReliabilityCutoff[];
int32_t reliability_cutoff_day();

// n items with ids R0000000, R0000001, ...: items of even number are dated
// on or before the cut-off, the others after it; every third has two
// recipients, every item a note (every fourth one of three blocks), and
// every other item one or two enclosures.
std::vector<MailItemSpec> reliability_items(int n);

// The ids of the items that are not due at the cut-off.
std::vector<std::string> items_not_due(const std::vector<MailItemSpec>& items);

// What a purge may not change: the snapshot of every item not due must be
// as before.  "" when it is, else what differs.
std::string kept_items_differ(const AreaSnapshot& before, const AreaSnapshot& after,
                              const std::vector<std::string>& ids);

// What a purge that went to its end must have removed: every item that an
// uninterrupted purge removed (those that `purged`, the area after it, no
// longer holds).  "" when none of them is left in after, else
// "ID is due and still there" for each.
std::string due_items_left(const AreaSnapshot& purged, const AreaSnapshot& after);

class DirImage;

// The start of a kill or power-cut test on a sample area: mkarea builds it
// in dir (mkarea dir ARGS...), *before takes its snapshot before any run
// and *image an image of its files, to put it back between runs.  "" when
// made, else why not.
std::string make_sample_area(const std::string& dir, const std::vector<std::string>& mkarea_args,
                             AreaSnapshot* before, std::unique_ptr<DirImage>* image);

// What is wrong with the area in dir after a run that ended 0: "" when the
// check passes, every item of `kept` is as in before, and no item of `due`
// is left; else what is wrong.
std::string sound_and_whole(const std::string& dir, const AreaSnapshot& before,
                            const std::vector<std::string>& kept, const std::vector<std::string>& due);

// Every regular file of a directory, by name.
class DirImage {
 public:
  explicit DirImage(const std::string& dir);
  // Puts the directory back: files made since are removed, every file of
  // the image is written afresh (a new file, not the old one rewritten).
  bool restore() const;
  const std::map<std::string, std::vector<uint8_t>>& files() const { return files_; }
  // Names of the files whose contents differ from the directory's now.
  std::vector<std::string> changed() const;

 private:
  std::string dir_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

// The start of a kill or fault test: a mail area of reliability_items(n),
// its snapshot before any run, the items a purge must keep, and an image
// of its files to put it back.
//
//   const ReliabilityArea fixture(40);
//   ASSERT_EQ(fixture.error(), "");
//   const auto& [items, area, before, kept, image] = fixture;
struct ReliabilityArea {
  explicit ReliabilityArea(int n);
  // "" when the area was made and its snapshot read, else why not.
  std::string error() const;

  std::vector<MailItemSpec> items;
  MailArea area;
  AreaSnapshot before;
  std::vector<std::string> kept;  // items_not_due(items)
  DirImage image;                 // the area as it was made
};

// Whether this build runs under the sanitizers (-DVARNOLT_SANITIZE=ON),
// where every step costs several times as much, and the size of a heavy
// loop for it: for_build(plain, sanitized).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
template <typename T>
constexpr T for_build(T plain, T sanitized) {
  return kSanitizerBuild ? sanitized : plain;
}

}  // namespace testing_support
