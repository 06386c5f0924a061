// The real program on a mail area whose MAILTOCO index has been damaged by
// hand: a failing walk is reported as an error reading MAILTOCO with exit
// code 9, never as a normal end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "purge/purge.h"
#include "tests/support/area_fixture.h"

namespace {

using namespace testing_support;

std::string header(const MailArea& area, const std::string& to = "") {
  return std::string("\n  Deleting ") + (to.empty() ? "ALL mail items" : "mail items To:" + to) +
         " dated on or before 1/1/95\n     from " + area.dos_dir() + "MAILTOCO:\n\n";
}

// Forty users with one item each: index 1 (10 entries a block) has a root
// above several leaves.
std::vector<MailItemSpec> forty_items(const char* date) {
  std::vector<MailItemSpec> v;
  for (int i = 0; i < 40; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", 0x100 + i);
    char user[8];
    std::snprintf(user, sizeof user, "U%02d", i);
    v.push_back(item(id, day(date), 1, {{user, "SALES", "ACME"}}, "item"));
  }
  return v;
}

// Index 1's root block and its children, read from the index file.
struct tree {
  int32_t root = 0;
  std::vector<int32_t> children;
};
tree index1_tree(const std::vector<uint8_t>& idx) {
  tree t;
  if (idx.size() < 1024) return t;
  t.root = get32(&idx[4 * 1]);
  if (t.root < 2 || static_cast<size_t>(t.root + 1) * 512 > idx.size()) return t;
  const uint8_t* b = &idx[static_cast<size_t>(t.root) * 512];
  int16_t count = get16(b);
  for (int i = 0; i <= count && i < 120; ++i) t.children.push_back(get32(b + 2 + 4 * i));
  return t;
}

// Gives block n a count no consistent node has.
void damage(std::vector<uint8_t>* idx, int32_t n) { put16(&(*idx)[static_cast<size_t>(n) * 512], 999); }

TEST(DamagedIndex, WalkFailuresAreErrorsReadingMailtoco) {
  struct damage_case {
    const char* name;
    const char* date;               // of every item
    int which;                      // 0 the root, 1 the second leaf, 2 the last leaf
    std::vector<std::string> args;  // after the date and the path
    bool header;
  };
  const damage_case cases[] = {
      // "p" finds the first entry, "e" cannot reach the last one.
      {"the last entry cannot be found", "1/1/90", 2, {}, true},
      // No positioning at all: neither "p" nor "e" can read the root.
      {"the start of an address cannot be found", "1/1/90", 0, {"U20@SALES@ACME"}, false},
      // The walk passes over newer items until it reaches the damaged leaf
      // (the first positioning only touched the first and the last leaf).
      {"a step of the walk fails", "1/1/97", 1, {}, true},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    MailArea area(forty_items(c.date));
    ASSERT_TRUE(area.ok()) << area.error();
    AreaSnapshot before = area.snapshot();
    std::vector<uint8_t> idx = read_file(area.file("MAILTOCO.I"));
    tree t = index1_tree(idx);
    ASSERT_GE(t.children.size(), 3u) << "index 1 must have two levels";
    int32_t block = c.which == 0 ? t.root : c.which == 1 ? t.children[1] : t.children.back();
    damage(&idx, block);
    ASSERT_TRUE(write_file(area.file("MAILTOCO.I"), idx));

    std::vector<std::string> args = {"1/1/95", area.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PurgeRun run = run_program(varnolt_program(), args);
    EXPECT_EQ(run.exit_code, 9);
    std::string head = c.header ? header(area, c.args.empty() ? "" : "U20@SALES@ACME") : "";
    EXPECT_EQ(run.out, head + "\n  ERROR 1042 reading MAILTOCO.\n"
                                "  (MAILTOCO.I is damaged or cannot be read or written: run varnolt-check --repair)\n");
    AreaSnapshot after = area.snapshot();
    EXPECT_EQ(item_differences(before, after), "") << "nothing may be removed";
    EXPECT_EQ(after.lock_file, before.lock_file);
    EXPECT_EQ(read_file(area.file("MAILTOCO.I")), idx) << "the index is not written";
  }
}

}  // namespace
