// The purge walk's memory of the items it stood on: the same item in the
// same record twice means the walk came round; another item in a record
// (its place taken by a new record) does not.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/codec.h"
#include "purge/walkguard.h"

namespace {

std::vector<uint8_t> record(const char* id, const char* user, int32_t date, int32_t time,
                            const char* subject = "s") {
  std::vector<uint8_t> b(kMailtocoSize, 0);
  std::memcpy(&b[kToItemId], id, std::strlen(id));
  std::memcpy(&b[kToUserid], user, std::strlen(user));
  std::memcpy(&b[kToWorkgroup], "SALES", 5);
  std::memcpy(&b[kToDomain], "ACME", 4);
  put32(&b[kToItemDate], date);
  put32(&b[kToItemTime], time);
  std::memcpy(&b[kToSubject], subject, std::strlen(subject));
  return b;
}

TEST(WalkGuard, TheSameItemInTheSameRecordIsMetAgain) {
  walk_guard met;
  auto a = record("0000000A", "BOB", 100, 1);
  EXPECT_FALSE(met.met_again(7, a.data()));
  EXPECT_FALSE(met.met_again(3, a.data())) << "another record";
  EXPECT_FALSE(met.met_again(1000000, a.data())) << "a record far on";
  EXPECT_TRUE(met.met_again(7, a.data()));
  // Only the item's identity counts: a changed subject is the same item.
  EXPECT_TRUE(met.met_again(7, record("0000000A", "BOB", 100, 1, "other").data()));
}

TEST(WalkGuard, AnotherItemInARecordIsNew) {
  const std::vector<uint8_t> others[] = {
      record("0000000B", "BOB", 100, 1), record("0000000A", "ANN", 100, 1),
      record("0000000A", "BOB", 101, 1), record("0000000A", "BOB", 100, 2)};
  for (const auto& other : others) {
    walk_guard met;
    EXPECT_FALSE(met.met_again(7, record("0000000A", "BOB", 100, 1).data()));
    EXPECT_FALSE(met.met_again(7, other.data()));
    EXPECT_TRUE(met.met_again(7, other.data()));
  }
}

// Over an index whose keys order totally the guard remembers no items:
// it catches the same item twice in a row, and a walk whose visits outgrow
// the record numbers it met, in constant memory.
TEST(WalkGuard, WithoutItemsItCatchesARepetitionInARowAndEndlessVisits) {
  auto a = record("0000000A", "BOB", 100, 1);
  auto b = record("0000000B", "ANN", 100, 1);
  {
    walk_guard met(false);
    EXPECT_FALSE(met.met_again(7, a.data()));
    EXPECT_TRUE(met.met_again(7, a.data())) << "the same item in the same record in a row";
  }
  {
    walk_guard met(false);
    EXPECT_FALSE(met.met_again(7, a.data()));
    EXPECT_FALSE(met.met_again(7, b.data())) << "another item in the place";
    EXPECT_FALSE(met.met_again(3, a.data()));
    EXPECT_FALSE(met.met_again(7, a.data())) << "not remembered further back";
  }
  {
    // Going round records 1..3 for ever ends within the bound.
    walk_guard met(false);
    int64_t visits = 0;
    bool caught = false;
    while (!caught && visits < 1000000) {
      caught = met.met_again(static_cast<int32_t>(1 + visits % 3), a.data());
      ++visits;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(visits, walk_guard::kVisitsPerRecord * 3 + walk_guard::kSpareVisits + 1);
  }
  {
    // A sound walk over a million records, each met once, is never stopped.
    walk_guard met(false);
    bool caught = false;
    for (int32_t r = 1000000; r >= 1 && !caught; --r) caught = met.met_again(r, a.data());
    EXPECT_FALSE(caught);
  }
}

}  // namespace
