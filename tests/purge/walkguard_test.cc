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

}  // namespace
