// The table catalogue: handles with their record buffers, and pushed
// handles on one engine table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_testing.h"
#include "access/state.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using testing_support::kMailtocoBuffer;
using testing_support::SampleArea;

// Byte offset of the 8-character item id in the MAILTOCO buffer.
constexpr int kItemId = 185;

// Gives each test its own sample area and one pair of variables, h_ and rec_, on which open_table
// pushes a handle and close_table pops one.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_reset();
    forget_earlier_error();
    ASSERT_TRUE(area_.ok());
    ASSERT_TRUE(area_.write_lock_file());
    // open_table is given only a table name, so the directory has to be set before the first open.
    set_catalogue_dir(area_.dir());
  }
  // Each close puts the enclosing handle back in h_, or null after the last, so the loop also
  // unwinds pushed handles that a failed test left open.
  void TearDown() override {
    while (h_ != nullptr) close_table(&h_, &rec_);
    access_reset();
  }

  // Stores a record that is zero except for its id, zero-padded so that ids sort as their numbers
  // do: 2 becomes "00000002". A failed ASSERT in here ends only the helper, not the calling test.
  void insert(int i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08d", i);
    std::memset(rec_, 0, kMailtocoBuffer);
    std::memcpy(rec_ + kItemId, id, 8);
    ASSERT_EQ(table_insert(h_), 0);
  }
  // The key is built in the record buffer itself, so the record held there before is overwritten.
  void find(int i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08d", i);
    std::memset(rec_, 0, kMailtocoBuffer);
    std::memcpy(rec_ + kItemId, id, 8);
    ASSERT_EQ(table_seek(h_), 0);
  }
  std::string item() const { return std::string(reinterpret_cast<const char*>(rec_ + kItemId), 8); }

  SampleArea area_;
  table_handle* h_ = nullptr;
  // Points at the current handle's own buffer, so it is valid only until that handle is closed.
  uint8_t* rec_ = nullptr;
};

TEST_F(CatalogueTest, OpenTableGivesAnOpenHandleWithItsBuffer) {
  ASSERT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), 0);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(rec_, h_->record);
  EXPECT_STREQ(h_->mode, "u");
  EXPECT_STREQ(h_->dir, area_.dir());
  EXPECT_STREQ(h_->name, "mailtoco");
  EXPECT_EQ(table_handle_index_no(h_), 0);
  EXPECT_EQ(table_handle_is_open(h_), 1);
  EXPECT_NE(h_->table, nullptr);
  EXPECT_NE(h_->lock_slot, nullptr);
  // The buffer is the handle's own, zero-filled and of the size asked for.
  for (int i = 0; i < kMailtocoBuffer; ++i) ASSERT_EQ(rec_[i], 0) << i;
  // Touches every byte asked for, so that a shorter buffer would be overrun here, where a memory
  // checker can see it.
  std::memset(rec_, 0x5A, kMailtocoBuffer);

  EXPECT_EQ(close_table(&h_, &rec_), 0);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(rec_, nullptr);
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
}

TEST_F(CatalogueTest, ARefusedClaimLeavesBothVariablesNone) {
  testing_support::LockHolder holder;
  ASSERT_TRUE(holder.start(area_.lock_file(),
                           {{testing_support::lock_exclusive_at(testing_support::kMailtocoSlot), 1}}))
      << holder.reply();
  // rec_ starts out non-null, so finding it null afterwards shows that the refused open cleared
  // it.
  uint8_t dummy = 0;
  rec_ = &dummy;
  EXPECT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), -2);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(rec_, nullptr);
}

// The result is -2, as for a refused claim: the return value alone does not tell the two apart.
TEST_F(CatalogueTest, AnEngineFailureLeavesBothVariablesNone) {
  EXPECT_EQ(open_table(&h_, &rec_, 64, "NOTABLE"), -2);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(rec_, nullptr);
}

TEST_F(CatalogueTest, ALayoutLargerThanTheBufferIsRefused) {
  // Without its field list MAILTOCO fills 341 bytes; with RESERVED listed
  // as well, 342.  Either would overrun the 336-byte buffer.
  std::vector<std::string> longer = testing_support::mailtoco_field_list();
  longer.insert(longer.begin() + 14, "RESERVED");
  struct Case {
    const char* name;
    bool write;
    std::vector<std::string> names;
  };
  // The order matters: the second case's field list stays in place after the loop, where its
  // 342-byte layout exactly fits the 342-byte buffer.
  const Case cases[] = {{"no field list", false, {}}, {"RESERVED listed", true, longer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list that is already missing is no error here; the first case then opens with none.
    std::filesystem::remove(area_.file("MAILTOCO.TAL"));
    if (c.write) {
      ASSERT_TRUE(testing_support::write_field_list(area_.file("MAILTOCO"), c.names));
    }
    EXPECT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), -2);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(rec_, nullptr);
    EXPECT_EQ(derror(), kErrDictionary);
    // A refused open must leave neither a claim on the table nor an attachment to the lock file
    // behind.
    EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
    EXPECT_EQ(testing_support::lock_file_attach_count(area_.lock_file()), 0);
  }
  // A buffer large enough for the layout is taken.
  ASSERT_EQ(open_table(&h_, &rec_, 342, "mailtoco"), 0);
  // A pushed handle with a smaller buffer is refused and the variables stay
  // on the enclosing handle.
  table_handle* outer = h_;
  uint8_t* outer_rec = rec_;
  // The size is checked for each handle, even with the table already open: 336 bytes are too few
  // for 342.
  EXPECT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), -2);
  EXPECT_EQ(h_, outer);
  EXPECT_EQ(rec_, outer_rec);
}

TEST_F(CatalogueTest, PushedHandlesShareTheEngineTable) {
  ASSERT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), 0);
  // The ids and record numbers run alike from 1 to 4, so item "00000002" is expected in record 2.
  for (int i = 1; i <= 4; ++i) insert(i);
  find(2);
  table_handle* outer = h_;
  uint8_t* outer_rec = rec_;
  ASSERT_EQ(table_handle_recno(outer), 2);

  // h_ still holds the outer handle, which makes this open a push instead of a first open.
  ASSERT_EQ(open_table(&h_, &rec_, kMailtocoBuffer, "mailtoco"), 0);
  EXPECT_NE(h_, outer);
  EXPECT_NE(rec_, outer_rec);
  EXPECT_EQ(rec_, h_->record);
  EXPECT_EQ(h_->table, outer->table);
  EXPECT_EQ(h_->lock_slot, outer->lock_slot);
  EXPECT_EQ(table_handle_index_no(h_), 0);
  // The pushed handle starts on the engine's current record.
  EXPECT_EQ(table_handle_recno(h_), 2);
  // Two handles, yet one claim: the lock file counts the engine table, not the handles on it.
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 1);

  // It moves on its own buffer; the outer one keeps its record.
  ASSERT_EQ(table_find_last(h_), 0);
  EXPECT_EQ(table_handle_recno(h_), 4);
  EXPECT_EQ(item(), "00000004");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(outer_rec + kItemId), 8), "00000002");

  // Closing it returns to the outer handle, repositioned on record 2.
  EXPECT_EQ(close_table(&h_, &rec_), 0);
  EXPECT_EQ(h_, outer);
  EXPECT_EQ(rec_, outer_rec);
  EXPECT_EQ(table_handle_is_open(h_), 1);
  // The inner handle had moved on to record 4, so the close has to bring the position back to 2.
  EXPECT_EQ(table_handle_recno(h_), 2);
  // Stepping on to record 3 shows that the engine itself was repositioned, not just the number in
  // the handle; from record 4 there would be no next record.
  ASSERT_EQ(table_find_next(h_), 0);
  EXPECT_EQ(table_handle_recno(h_), 3);
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 1);

  // Only this close, of the last handle, gives up the claim.
  EXPECT_EQ(close_table(&h_, &rec_), 0);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
}

TEST_F(CatalogueTest, TablesOpenInTheCatalogueDirectory) {
  // A null directory reads back as an empty string, not as a null pointer.
  set_catalogue_dir(nullptr);
  EXPECT_STREQ(catalogue_dir(), "");
  set_catalogue_dir(area_.dir());
  EXPECT_STREQ(catalogue_dir(), area_.dir());
  ASSERT_EQ(open_table(&h_, &rec_, 511, "MAILNOTE"), 0);
  // On two char pointers EXPECT_EQ compares addresses: the handle must refer to the catalogue's
  // own string, where EXPECT_STREQ would accept a copy.
  EXPECT_EQ(h_->dir, catalogue_dir());
}

}  // namespace
