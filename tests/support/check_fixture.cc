/*
 * Prepares mail areas for purge tests and judges what a run left behind. A test makes an area,
 * keeps a snapshot and a file image of it, runs a purge that may be cut short, then compares a new
 * snapshot with the old one and puts the files back for the next run. The cut-off day ties the
 * parts together: the generated dates and the list of items to keep are both worked out from it.
 */
#include "tests/support/check_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "purge/datetext.h"
#include "tests/support/dict_writer.h"

#ifndef VARNOLT_BIN_DIR
#error "VARNOLT_BIN_DIR must name the top build directory"
#endif
#ifndef VARNOLT_TESTS_BIN_DIR
#error "VARNOLT_TESTS_BIN_DIR must name the build directory of the tests"
#endif

namespace testing_support {

const char kReliabilityCutoff[] = "12/31/93";

int32_t reliability_cutoff_day() { return parse_date_text(kReliabilityCutoff); }

std::string check_program() {
  // The program is looked for in the top build directory first; the path under tools is returned
  // without a test, so a missing program shows up only when it is run.
  std::string top = std::string(VARNOLT_BIN_DIR) + "/varnolt-check";
  if (::access(top.c_str(), X_OK) == 0) return top;
  return std::string(VARNOLT_BIN_DIR) + "/tools/varnolt-check";
}

std::string killat_program() { return std::string(VARNOLT_TESTS_BIN_DIR) + "/killat"; }

long killat_count(const PurgeRun& r) {
  // The last match is used because earlier output may hold the same word. The 8 is the length of
  // "killat: ", so "killat: 37 operations" gives 37.
  size_t at = r.out.rfind("killat: ");
  return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
}

std::vector<std::string> CheckRun::faults() const {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(": fault: ") != std::string::npos) v.push_back(line);
  }
  return v;
}

CheckRun run_check(const std::string& dir, const std::vector<std::string>& tables) {
  std::vector<std::string> args{dir};
  args.insert(args.end(), tables.begin(), tables.end());
  PurgeRun r = run_program(check_program(), args);
  CheckRun c;
  c.exit_code = r.exit_code;
  c.out = r.out;
  return c;
}

std::vector<MailItemSpec> reliability_items(int n) {
  const int32_t cutoff = reliability_cutoff_day();
  static const MailAddress kPeople[] = {
      {"ANNA", "SALES", "ACME"}, {"BOB", "SALES", "ACME"}, {"CARL", "TECH", "ACME"}, {"DORA", "TECH", "NORTH"}};
  std::vector<MailItemSpec> items;
  for (int i = 0; i < n; ++i) {
    char id[16];
    // The remainder keeps the number to seven digits, so an id has eight characters; ids would
    // repeat after ten million items.
    std::snprintf(id, sizeof id, "R%07d", i % 10000000);
    bool due = i % 2 == 0;
    // Item 0 falls exactly on the cut-off and item 2 is 14 days before it, while item 1 is 4 days
    // after, so both sides of the boundary are covered.
    int32_t date = due ? cutoff - 7 * i : cutoff + 3 + i;
    MailItemSpec s = item(id, date, 1 + 3600 * (i % 24) + 61 * i, {kPeople[i % 4]}, "Subject " + std::to_string(i));
    // The next person in the table is never the same as the first recipient.
    if (i % 3 == 0) s.to.push_back(kPeople[(i + 1) % 4]);
    s.note = "Note of item " + std::string(id) + "\n";
    // The first line has 22 characters, so this makes 1022, more than two text blocks of 495 hold.
    if (i % 4 == 0) s.note += std::string(1000, static_cast<char>('a' + i % 26));
    // Odd items have enclosures, but of the even ones only multiples of six, so due items occur
    // with and without them: item 1 gets one file, items 3 and 6 get two, item 2 none.
    if (i % 2 == 1 || i % 6 == 0) {
      char f[24];
      std::snprintf(f, sizeof f, "%s.E01", id);
      s.enclosures.push_back(f);
      if (i % 3 == 0) {
        std::snprintf(f, sizeof f, "%s.E02", id);
        s.enclosures.push_back(f);
      }
    }
    items.push_back(s);
  }
  return items;
}

std::vector<std::string> items_not_due(const std::vector<MailItemSpec>& items) {
  std::vector<std::string> v;
  const int32_t cutoff = reliability_cutoff_day();
  for (const MailItemSpec& s : items) {
    // The comparison is strict because an item dated on the cut-off day itself is due.
    if (s.date > cutoff) v.push_back(s.id);
  }
  return v;
}

std::string kept_items_differ(const AreaSnapshot& before, const AreaSnapshot& after,
                              const std::vector<std::string>& ids) {
  if (!after.ok) return "the area cannot be read: " + after.error;
  std::string out;
  for (const std::string& id : ids) {
    const ItemState& a = before.of(id);
    const ItemState& b = after.of(id);
    if (a == b) continue;
    // The id is added before the details, so a difference in a part not listed below still gives a
    // non-empty result.
    out += id + ":";
    if (a.recipients != b.recipients) out += " recipients " + std::to_string(b.recipients.size()) + " of " +
                                             std::to_string(a.recipients.size());
    if (a.note_blocks != b.note_blocks) out += " note blocks " + std::to_string(b.note_blocks.size()) + " of " +
                                               std::to_string(a.note_blocks.size());
    if (a.enclosures != b.enclosures) out += " enclosures changed";
    if (a.files != b.files) out += " enclosure files changed";
    out += "; ";
  }
  return out;
}

std::string due_items_left(const AreaSnapshot& purged, const AreaSnapshot& after) {
  std::string out;
  for (const auto& [id, state] : after.items) {
    // What is due is taken from the result of a full purge, not from the dates, so an item that
    // such a purge leaves in place is not reported.
    if (!state.empty() && purged.of(id).empty()) out += id + " is due and still there\n";
  }
  return out;
}

std::string make_sample_area(const std::string& dir, const std::vector<std::string>& mkarea_args,
                             AreaSnapshot* before, std::unique_ptr<DirImage>* image) {
  std::vector<std::string> args = {dir};
  args.insert(args.end(), mkarea_args.begin(), mkarea_args.end());
  PurgeRun made = run_program(mkarea_program(), args);
  // On failure the function returns before touching *before and *image, so the caller must not use
  // them then.
  if (made.exit_code != 0) return "mkarea failed:\n" + made.out;
  *before = snapshot_of(dir);
  *image = std::make_unique<DirImage>(dir);
  return "";
}

std::string sound_and_whole(const std::string& dir, const AreaSnapshot& before,
                            const std::vector<std::string>& kept, const std::vector<std::string>& due) {
  CheckRun c = run_check(dir);
  if (c.exit_code != 0) return "the check:\n" + c.out;
  AreaSnapshot after = snapshot_of(dir);
  // This also reports a snapshot that could not be read, so the loop over due items runs only on a
  // readable one.
  std::string lost = kept_items_differ(before, after, kept);
  if (!lost.empty()) return "items that were not due changed: " + lost;
  for (const std::string& id : due) {
    if (!after.of(id).empty()) return id + " is due and still there";
  }
  return "";
}

// Only the top level is read, without subdirectories. A directory that cannot be opened gives an
// empty image rather than an exception.
DirImage::DirImage(const std::string& dir) : dir_(dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files_[e.path().filename().string()] = read_file(e.path().string());
  }
}

bool DirImage::restore() const {
  std::error_code ec;
  std::vector<std::filesystem::path> now;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (e.is_regular_file()) now.push_back(e.path());
  }
  // Names are collected first, since removing files during the walk could upset the iteration.
  // Removing them all also makes each write below create a new file.
  for (const auto& p : now) std::filesystem::remove(p, ec);
  bool ok = true;
  // The write stands before "&& ok" so that one failure does not stop the remaining files from
  // being restored.
  for (const auto& [name, bytes] : files_) ok = write_file(dir_ + "/" + name, bytes) && ok;
  return ok;
}

std::vector<std::string> DirImage::changed() const {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    auto it = files_.find(name);
    // A file made since the image was taken counts as changed too; files that have vanished are
    // found by the second loop.
    if (it == files_.end() || it->second != read_file(e.path().string())) v.push_back(name);
  }
  for (const auto& [name, bytes] : files_) {
    if (!std::filesystem::exists(dir_ + "/" + name)) v.push_back(name + " (gone)");
  }
  return v;
}

// Members are initialized in the order of their declaration, and each one here uses earlier ones:
// area needs items, and before and image need area. Reordering the declarations would read members
// not yet built.
ReliabilityArea::ReliabilityArea(int n)
    : items(reliability_items(n)),
      area(items),
      before(area.snapshot()),
      kept(items_not_due(items)),
      image(area.path()) {}

std::string ReliabilityArea::error() const {
  if (!area.ok()) return "the area was not made: " + area.error();
  return before.ok ? "" : "the area cannot be read: " + before.error;
}

}  // namespace testing_support
