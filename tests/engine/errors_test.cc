// The engine's error state, the descriptor check every operation makes,
// and the small byte routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/internal.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Only one error is held. The second set_db_error replaces the first, including its detail of 2,
// and derror hands the code out once: reading it ends pending, so the next call gives 0.
TEST(ErrorState, DerrorFetchesOnceAndKeepsTheLastError) {
  clear_engine_error();
  EXPECT_EQ(derror(), 0);
  set_db_error(kOpOpen, kErrOpen, "a.dat", 2);
  set_db_error(kOpBlist, kErrFieldName, "NAME", 0);
  const db_error& e = db_error_state();
  EXPECT_TRUE(e.pending);
  EXPECT_EQ(e.operation, kOpBlist);
  EXPECT_EQ(e.detail, 0);
  EXPECT_STREQ(e.name, "NAME");
  EXPECT_EQ(derror(), kErrFieldName);
  EXPECT_EQ(derror(), 0);
  EXPECT_FALSE(db_error_state().pending);
}

// An expected answer is cleared; any other error stays pending for the
// caller's caller, with its operation and detail.
TEST(ErrorState, ForgetExpectedErrorClearsOnlyTheExpectedCode) {
  // Having no error pending counts as success, just like having the expected one.
  struct Case {
    int16_t pending;  // 0: none pending
    bool cleared, result;
  } cases[] = {{0, true, true}, {kErrNotFound, true, true}, {kErrIndexBlock, false, false}};
  for (const Case& c : cases) {
    clear_engine_error();
    if (c.pending != 0) set_db_error(kOpFindk, c.pending, "t.dat", 7);
    EXPECT_EQ(forget_expected_error(kErrNotFound), c.result) << c.pending;
    EXPECT_EQ(db_error_state().pending, !c.cleared) << c.pending;
    if (!c.cleared) {
      EXPECT_EQ(db_error_state().detail, 7);
      EXPECT_EQ(derror(), c.pending);
    }
  }
  // The next two calls take no code and drop even kErrIndexBlock, which forget_expected_error left
  // pending above.
  set_db_error(kOpFindk, kErrIndexBlock, nullptr, 0);
  forget_handled_error();
  EXPECT_EQ(derror(), 0);
  set_db_error(kOpFindk, kErrIndexBlock, nullptr, 0);
  forget_earlier_error();
  EXPECT_EQ(derror(), 0);
}

TEST(ErrorState, NameIsCutToFortyCharactersAndNullLeavesZeros) {
  std::string fifty(50, 'n');
  // Marks the fortieth character, the last one that must survive the cut.
  fifty[39] = 'L';
  set_db_error(kOpCheck, kErrNoRead, fifty.c_str(), 0);
  const db_error& e = db_error_state();
  EXPECT_EQ(std::strlen(e.name), 40u);
  EXPECT_EQ(e.name[39], 'L');
  set_db_error(kOpCheck, kErrNotOpen, nullptr, 0);
  // Checks the whole array, because a null name must also wipe the characters left by the previous
  // error.
  for (char c : e.name) EXPECT_EQ(c, 0);
  forget_expected_error(kErrNotOpen);
}

// An alignment above 1 makes an odd offset even and does no more: 5 with alignment 4 gives 6, not
// 8. Alignments 0 and 1 leave the offset alone.
TEST(ByteRoutines, Align) {
  struct Case {
    int16_t offset, alignment, want;
  } cases[] = {{5, 4, 6}, {5, 2, 6}, {6, 2, 6}, {5, 1, 5}, {5, 0, 5}, {0, 8, 0}, {-3, 2, -2}};
  for (const Case& c : cases) {
    EXPECT_EQ(align(c.offset, c.alignment), c.want) << c.offset << "," << c.alignment;
  }
}

// The type can outweigh def. Types 1, 6 and 7 keep 5 although def is above 1, while types 4 and 8
// move it to 6 although def is 1.
TEST(ByteRoutines, Dalign) {
  struct Case {
    int16_t offset, type, def, want;
  } cases[] = {{5, 2, 2, 6}, {5, 1, 4, 5}, {5, 4, 1, 6}, {5, 9, 1, 5}, {5, 6, 2, 5},
               {5, 7, 2, 5}, {5, 8, 1, 6}, {5, 3, 4, 6}, {5, 12, 2, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(dalign(c.offset, c.type, c.def), c.want) << "type " << c.type;
  }
}

TEST(ByteRoutines, Dostoerrno) {
  // The index is the code passed in. Numbers outside the table, such as -1 and 1000, give 6, the
  // same as code 0.
  const int want[] = {6, 14, 2, 2, 24, 13, 9, 14, 12, 14, 8, 8, 14, 14, 6, 6, 13, 18, 2, 6};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(dostoerrno(i), want[i]) << i;
  EXPECT_EQ(dostoerrno(-1), 6);
  EXPECT_EQ(dostoerrno(1000), 6);
}

TEST(ByteRoutines, ClrbAndMovbIgnoreCountsBelowOne) {
  uint8_t b[4] = {1, 2, 3, 4};
  clrb(b, 0);
  clrb(b, -5);
  movb(b, "zz", -1);
  EXPECT_EQ(b[0], 1);
  // Clears bytes 1 and 2; the 4 after them shows that the count is not overrun.
  clrb(b + 1, 2);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[3], 4);
  movb(b, "xy", 2);
  EXPECT_EQ(b[0], 'x');
  EXPECT_EQ(b[1], 'y');
}

// Provides a sequential table of three 20-byte records. It has no index, which lets the tests
// provoke kErrNoIndexFile. open reports a failure but still returns the null, since the ASSERT
// macros cannot be used in a function that returns a value.
class CheckTableTest : public ::testing::Test {
 protected:
  CheckTableTest() : files_(simple_dict(20, kOrgSequential), stored_records(3, 20)) {}
  db_table* open(const char* mode) {
    db_table* t = dopen(files_.path().c_str(), mode);
    EXPECT_NE(t, nullptr) << derror();
    return t;
  }
  TableFiles files_;
};

TEST_F(CheckTableTest, RefusalsByNeedsLeaveNoPosition) {
  struct Case {
    const char* mode;
    int needs;
    // In the last case the missing index is reported even though mode "r" allows reading.
    int16_t code;
  } cases[] = {
      {"a", kNeedRead, kErrNoRead},   {"w", kNeedRead, kErrNoRead},
      {"r", kNeedWrite, kErrNoWrite}, {"u", kNeedIndex, kErrNoIndexFile},
      {"r", kNeedIndex | kNeedRead, kErrNoIndexFile},
  };
  for (const Case& c : cases) {
    db_table* t = open(c.mode);
    ASSERT_NE(t, nullptr);
    // A valid position is set first, so the -1 below shows that the refusal discarded it.
    t->cur_recno = 5;
    EXPECT_EQ(check_table(t, c.needs), 0) << c.mode;
    EXPECT_EQ(derror(), c.code) << c.mode;
    EXPECT_EQ(db_error_state().operation, kOpCheck);
    EXPECT_EQ(std::string(db_error_state().name), files_.path().substr(0, 40));
    EXPECT_EQ(t->cur_recno, -1);
    EXPECT_EQ(dclose(t), 1);
  }
}

TEST_F(CheckTableTest, GrantedNeedsKeepThePosition) {
  db_table* t = open("u");
  t->cur_recno = 7;
  EXPECT_EQ(check_table(t, kNeedRead | kNeedWrite), 1);
  EXPECT_EQ(t->cur_recno, 7);
  EXPECT_EQ(t->data_fd, t->data_file->handle);
  dclose(t);
}

TEST_F(CheckTableTest, PublicOperationsRefuseByMode) {
  db_table* t = open("a");
  uint8_t buf[32] = {};
  EXPECT_EQ(dread(buf, 1, t), -1);
  EXPECT_EQ(derror(), kErrNoRead);
  dclose(t);
  t = open("r");
  // dwrite passes the refusal on as -1, and the position set here is lost with it.
  t->cur_recno = 2;
  EXPECT_EQ(dwrite(buf, 1, t), -1);
  EXPECT_EQ(derror(), kErrNoWrite);
  EXPECT_EQ(t->cur_recno, -1);
  dclose(t);
}

TEST_F(CheckTableTest, ClosedOrForeignDescriptorIsNotTouched) {
  db_table* t = open("u");
  ASSERT_EQ(dclose(t), 1);
  EXPECT_EQ(dclose(t), -1);
  EXPECT_EQ(derror(), kErrNotOpen);
  EXPECT_EQ(db_error_state().name[0], 0);

  db_table foreign = {};
  // A refusal for an unknown descriptor, unlike one for the mode, must leave cur_recno alone: 9
  // stays 9.
  foreign.cur_recno = 9;
  EXPECT_EQ(check_table(&foreign, 0), 0);
  EXPECT_EQ(derror(), kErrNotOpen);
  EXPECT_EQ(foreign.cur_recno, 9);
  EXPECT_EQ(check_table(nullptr, 0), 0);
  EXPECT_EQ(derror(), kErrNotOpen);
}

TEST_F(CheckTableTest, DescriptorWhoseFileObjectIsGoneFails) {
  db_table* t = open("u");
  // Takes the file object away while the descriptor stays allocated, so check_table has to notice
  // the missing file and not just look for the descriptor.
  ASSERT_EQ(detach_file(t->data_file->handle), t->data_fd);
  EXPECT_EQ(check_table(t, 0), 0);
  EXPECT_EQ(derror(), kErrNotOpen);
  EXPECT_EQ(dnrec(t), -1);
  // The descriptor can still be released, but once: 0 the first time, -1 the second.
  EXPECT_EQ(free_table(t), 0);
  EXPECT_EQ(free_table(t), -1);
}

TEST_F(CheckTableTest, CheckPosition) {
  db_table* t = open("r");
  // Record 0 is a valid position. A negative one is refused, and -4 is also brought back to -1.
  t->cur_recno = 0;
  EXPECT_EQ(check_position(t), 1);
  t->cur_recno = -4;
  EXPECT_EQ(check_position(t), 0);
  EXPECT_EQ(derror(), kErrNoPosition);
  EXPECT_EQ(db_error_state().operation, kOpCheck);
  EXPECT_EQ(t->cur_recno, -1);
  dclose(t);
}

// Both descriptors are open on the same files at once, so the identifier has to belong to the
// opening, not to the path.
TEST_F(CheckTableTest, OpenTablesGetDistinctLogIdentifiers) {
  db_table* a = open("r");
  db_table* b = open("r");
  EXPECT_NE(a->log_id, b->log_id);
  EXPECT_NE(a->log_id, 0);
  dclose(a);
  dclose(b);
}

}  // namespace
