// Opening tables: field-list files, the claim in the lock file, the engine
// open and what a failed open leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "host/fault_host.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using testing_support::SampleArea;

// The index is padded to three digits so that names under one prefix share one length, which the
// byte counts in the field-list tests rely on: field_name("F0", 7) gives "F0007", 5 characters.
std::string field_name(const std::string& prefix, int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", i);
  return prefix + digits;
}

std::vector<std::string> names_of(const char* const* p, int count) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.emplace_back(p[i]);
  return v;
}

// Calls split_name_list directly, without a table or a file, so each rule on where a list ends is
// checked apart from the open that uses it.
TEST(SplitNameList, TakesNamesThatEndWithinTheBytesRead) {
  struct Case {
    const char* name;
    std::string bytes;
    int n;  // bytes read (-1: all of them)
    int most;
    std::vector<std::string> expect;
  };
  // The byte strings are built with explicit lengths because they contain NULs, at which a plain
  // literal would be cut. In "scan stops at n" the 4 bytes hold A, NUL, B, NUL, so both names are
  // complete. In "name cut by n" the 3 bytes end inside BC, whose NUL lies beyond them, so only A
  // is taken.
  const Case cases[] = {
      {"two names", std::string("A\0B\0\0", 5), -1, 99, {"A", "B"}},
      {"bytes after the list", std::string("A\0B\0\0C\0\0", 8), -1, 99, {"A", "B"}},
      {"no names", std::string("\0\0", 2), -1, 99, {}},
      {"nothing read", std::string(), -1, 99, {}},
      {"leading empty name", std::string("\0A\0\0", 4), -1, 99, {}},
      {"unfinished name", std::string("A\0B", 3), -1, 99, {"A"}},
      {"list without its end", std::string("AB\0CD\0", 6), -1, 99, {"AB", "CD"}},
      {"scan stops at n", std::string("A\0B\0C\0\0", 7), 4, 99, {"A", "B"}},
      {"name cut by n", std::string("A\0BC\0\0", 6), 3, 99, {"A"}},
      {"most names", std::string("A\0B\0C\0D\0\0", 9), -1, 3, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(1024, 0x55);  // no NUL after the bytes read
    std::memcpy(buf.data(), c.bytes.data(), c.bytes.size());
    int n = c.n >= 0 ? c.n : static_cast<int>(c.bytes.size());
    const char* p[100];
    // Every slot starts with a non-null pointer, so a null found later must have been written by
    // the call.
    for (const char*& q : p) q = "stale";
    int count = split_name_list(p, c.most, buf.data(), n);
    EXPECT_EQ(names_of(p, count), c.expect);
    // The check runs up to and including p[most]: the caller must provide most + 1 slots, here 100
    // for 99 names. With most = 3 and three names found, p[3] must still be null.
    for (int i = count; i <= c.most; ++i) EXPECT_EQ(p[i], nullptr) << i;
  }
}

// A table of many two-byte fields named prefix + 000, prefix + 001, ...:
// room for long lists.
testing_support::DictSpec wide_dict(int fields, const std::string& prefix) {
  // The record is one byte longer than its fields: 130 fields of 2 bytes take 260 bytes, and
  // rec_len becomes 261.
  testing_support::DictSpec s;
  s.rec_base = 1;
  s.rec_len = static_cast<int16_t>(1 + 2 * fields);
  s.org = 5;
  for (int i = 0; i < fields; ++i) s.fields.push_back({field_name(prefix, i), 1, 2, static_cast<int16_t>(2 * i)});
  s.keys = {{1}};
  return s;
}

// Must be given the same prefix as wide_dict for the names to be found in the dictionary.
std::vector<uint8_t> field_names(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(field_name(prefix, i));
  return testing_support::field_list_bytes(names);
}

// An entry of length 0 ends the list. No table, no list and an empty list all give 0, so a test
// that must tell them apart looks at the pointer itself.
int blist_length(const db_table* t) {
  if (t == nullptr || t->blist == nullptr) return 0;
  int n = 0;
  while (t->blist[n].length != 0) ++n;
  return n;
}

class TableOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_reset();
    forget_earlier_error();
    ASSERT_TRUE(area_.ok());
  }
  void TearDown() override {
    // The close comes before access_reset: the reset detaches the lock file but leaves the open
    // count of a claim as it is, while a close gives the claim back.
    if (h_.is_open != 0) table_close(&h_);
    access_reset();
  }

  // The whole handle is cleared, so fields such as index_no must be set after this call, and an
  // open table must be closed before it.
  void use(const char* name, const char* mode = "u") {
    h_ = table_handle{};
    h_.name = name;
    h_.mode = mode;
    h_.dir = area_.dir();
    h_.record = rec_;
  }

  // Makes the table WIDE (130 fields named prefix + 000 ...), writes its
  // field-list file as raw bytes and opens it.
  int16_t open_wide(const std::string& prefix, const std::vector<uint8_t>& list) {
    // EXPECT is used here because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(testing_support::create_empty_table(area_.file("WIDE"), wide_dict(130, prefix)));
    EXPECT_TRUE(testing_support::write_file(area_.file("WIDE.TAL"), list));
    use("WIDE");
    return table_open(&h_);
  }

  SampleArea area_;
  table_handle h_{};
  uint8_t rec_[1024] = {};
};

TEST_F(TableOpenTest, TheFieldListLaysOutTheBuffer) {
  use("mailtoco");
  ASSERT_EQ(table_open(&h_), 0);
  ASSERT_EQ(blist_length(h_.table), 15);
  // Where the sample list puts ITEM_ID, ITEM_SIZE and FILLER.
  const blist_entry* b = h_.table->blist;
  EXPECT_EQ(b[0].app_offset, 0);
  EXPECT_EQ(b[12].app_offset, 185);
  // The two offsets are independent: entry 12 lies at 185 in the application's buffer but at 2 in
  // the record.
  EXPECT_EQ(b[12].rec_offset, 2);
  EXPECT_EQ(b[13].app_offset, 194);
  EXPECT_EQ(b[14].app_offset, 198);
  EXPECT_EQ(b[14].app_offset + b[14].length, 336);
}

TEST_F(TableOpenTest, FieldListFilesWithoutNamesInstallNoBufferList) {
  struct Case {
    const char* name;
    bool write;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"two NULs", true, {0, 0}},
      {"empty file", true, {}},
      {"missing file", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the file of the sample area or of the previous case. Removing a file that does
    // not exist is no error.
    std::filesystem::remove(area_.file("MAILNOTE.TAL"));
    if (c.write) {
      ASSERT_TRUE(testing_support::write_file(area_.file("MAILNOTE.TAL"), c.bytes));
    }
    use("MAILNOTE");
    ASSERT_EQ(table_open(&h_), 0);
    EXPECT_EQ(h_.is_open, 1);
    EXPECT_EQ(h_.table->blist, nullptr);
    // Closed inside the loop because the next use() would overwrite a handle that is still open.
    ASSERT_EQ(table_close(&h_), 0);
  }
}

TEST_F(TableOpenTest, AtMost99NamesAreTaken) {
  // 120 names of 3 characters: 481 bytes, all within the bytes read.
  std::vector<uint8_t> list = field_names("", 120);
  ASSERT_EQ(list.size(), 481u);
  // The table has 130 fields, so all 120 names are known to it and only the limit on names can
  // shorten the list.
  ASSERT_EQ(open_wide("", list), 0);
  EXPECT_EQ(blist_length(h_.table), 99);
}

TEST_F(TableOpenTest, OnlyTheFirst511BytesAreRead) {
  // 100 names of 5 characters (6 bytes each): 600 bytes.  85 names end
  // within the first 511 bytes; the 86th is cut off.
  std::vector<uint8_t> list = field_names("F0", 100);
  list.pop_back();  // 600 bytes without the final empty name
  ASSERT_EQ(list.size(), 600u);
  ASSERT_EQ(open_wide("F0", list), 0);
  // 85 names take 510 bytes, so the last byte read is the first letter of the 86th name, which has
  // no NUL within the bytes read. The count stays below 99, so the byte limit decides here.
  EXPECT_EQ(blist_length(h_.table), 85);

  uint8_t buf[1024];
  std::memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(read_field_list(buf, &h_), 511);
  // The byte after the 511 read keeps its filling: nothing more is read and no NUL is added.
  EXPECT_EQ(buf[511], 0x55);
}

TEST_F(TableOpenTest, AnUnknownFieldNameStillOpens) {
  // The buffer list stops before the name the dictionary lacks.
  std::vector<uint8_t> list = testing_support::field_list_bytes({"F000", "NO_SUCH", "F001"});
  EXPECT_EQ(open_wide("F", list), 0);
  EXPECT_EQ(h_.is_open, 1);
  // F001 is in the dictionary, so a count of 2 would mean that the unknown name had been skipped
  // instead of ending the list.
  EXPECT_EQ(blist_length(h_.table), 1);
}

TEST_F(TableOpenTest, ReadFieldListOfAMissingFile) {
  use("NOTABLE");
  uint8_t buf[1024];
  // A missing list file has its own result, -1, yet table_open does not fail on it, as the
  // "missing file" case above shows. A read that fails does fail the open.
  EXPECT_EQ(read_field_list(buf, &h_), -1);
}

TEST_F(TableOpenTest, ATableWithoutLockFileEntryOpensWithoutClaim) {
  std::vector<testing_support::LockEntrySpec> entries = {{"OTHER", 0, 0}, {"MAILNOTE", 0, 0}};
  ASSERT_TRUE(area_.write_lock_file(entries));
  use("mailtoco");
  ASSERT_EQ(table_open(&h_), 0);
  EXPECT_EQ(h_.is_open, 1);
  EXPECT_EQ(h_.lock_slot, nullptr);
  // Without a claim the lock file does not stay attached either.
  EXPECT_EQ(testing_support::lock_file_attach_count(area_.lock_file()), 0);
}

TEST_F(TableOpenTest, AClaimLastsFromOpenToClose) {
  ASSERT_TRUE(area_.write_lock_file());
  use("mailtoco");
  ASSERT_EQ(table_open(&h_), 0);
  EXPECT_NE(h_.lock_slot, nullptr);
  // Two counts are kept: one of opens for each slot, one of attachments for the whole file. Both
  // must rise with the open and return to 0 with the close.
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 1);
  EXPECT_EQ(testing_support::lock_file_attach_count(area_.lock_file()), 1);
  ASSERT_EQ(table_close(&h_), 0);
  EXPECT_EQ(h_.lock_slot, nullptr);
  EXPECT_EQ(h_.table, nullptr);
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
  EXPECT_EQ(testing_support::lock_file_attach_count(area_.lock_file()), 0);
}

TEST_F(TableOpenTest, AnExclusiveHolderRefusesTheClaim) {
  ASSERT_TRUE(area_.write_lock_file());
  testing_support::LockHolder holder;
  ASSERT_TRUE(holder.start(area_.lock_file(),
                           {{testing_support::lock_exclusive_at(testing_support::kMailtocoSlot), 1}}))
      << holder.reply();
  use("mailtoco");
  EXPECT_EQ(table_open(&h_), kStatusBusy);
  // A refused claim leaves -2 in recno, whereas the failures checked by expect_nothing_left leave
  // -1.
  EXPECT_EQ(h_.recno, -2);
  EXPECT_EQ(h_.is_open, 0);
  EXPECT_EQ(h_.table, nullptr);
  EXPECT_EQ(h_.lock_slot, nullptr);
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
}

// What a failed open leaves behind: no table, no claim, no open file.
class FailedOpenTest : public TableOpenTest {
 protected:
  static int open_files() {
#ifdef _WIN32
    // Under Windows (and wine) there is no descriptor table of the process
    // to count: the other checks of what is left serve there.
    return 0;
#endif
    // The iterator's own descriptor is counted too. It adds the same to each count, so only the
    // comparison of two counts means anything.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }
  // files_before must be counted just before the table_open under test, so that a difference can
  // come only from that open.
  void expect_nothing_left(int files_before) {
    EXPECT_EQ(h_.is_open, 0);
    EXPECT_EQ(h_.table, nullptr);
    EXPECT_EQ(h_.lock_slot, nullptr);
    EXPECT_EQ(h_.recno, -1);
    EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), testing_support::kMailtocoSlot), 0);
    EXPECT_EQ(testing_support::lock_file_attach_count(area_.lock_file()), 0);
    EXPECT_EQ(current_lock_file(), nullptr);
    EXPECT_EQ(open_files(), files_before);
  }
};

TEST_F(FailedOpenTest, PositioningFailureClosesTheTableAndGivesTheClaimBack) {
  ASSERT_TRUE(area_.write_lock_file());
  use("mailtoco");
  // The table itself opens; only the positioning fails, so both the engine's table and the claim
  // have to be undone.
  h_.index_no = 7;  // MAILTOCO has indexes 0 to 2
  int before = open_files();
  EXPECT_EQ(table_open(&h_), kErrIndexRange);
  expect_nothing_left(before);
  // The handle can be opened again.
  h_.index_no = 1;
  // The same handle is used without a new use(), so the failed open must have left its name,
  // directory and record usable.
  EXPECT_EQ(table_open(&h_), 0);
  EXPECT_EQ(h_.recno, 42);  // the entry length of index 1
}

TEST_F(FailedOpenTest, EngineOpenFailureGivesTheClaimBack) {
  ASSERT_TRUE(area_.write_lock_file());
  // The lock file still names the table, so the claim can be made and the failure comes from the
  // engine's open.
  std::filesystem::remove(area_.file("MAILTOCO"));
  use("mailtoco");
  int before = open_files();
  EXPECT_EQ(table_open(&h_), kErrOpen);
  expect_nothing_left(before);
}

TEST_F(FailedOpenTest, AFieldListThatCannotBeReadFailsTheOpen) {
  ASSERT_TRUE(area_.write_lock_file());
  use("mailtoco");
  int before = open_files();
  host::FaultHost faults(host::posix_host());
  host::Host* previous = host::set_host(&faults);
  faults.fail_kind(host::OpKind::kRead, true);
  // The status is kept and checked later: a failing ASSERT at this point would leave the test with
  // the faulty host still installed.
  int16_t status = table_open(&h_);
  faults.fail_kind(host::OpKind::kRead, false);
  // Put back before the checks, and before faults goes out of scope, since the host is held by
  // pointer and TearDown still needs a working one.
  host::set_host(previous);
  EXPECT_EQ(status, kErrOpen);
  EXPECT_EQ(db_error_state().operation, kOpOpen);
  // The name shows which read failed the open: that of the field list, spelled as in the handle,
  // not one of the table.
  EXPECT_NE(std::string(db_error_state().name).find("mailtoco.TAL"), std::string::npos)
      << db_error_state().name;
  expect_nothing_left(before);
}

TEST_F(FailedOpenTest, OverlongPathsFailCleanly) {
  ASSERT_TRUE(area_.write_lock_file());
  // Table paths of 142 characters (both paths too long) and of 138 (only
  // the field-list path, 142 characters, too long).
  std::string dir = area_.dir();
  for (size_t length : {142u, 138u}) {
    SCOPED_TRACE(length);
    // The length counts the directory, so the name only fills up the rest. The directory must be
    // shorter than 138 characters, or the unsigned subtraction wraps round.
    std::string n(length - dir.size(), 'N');
    use("x");
    h_.name = n.c_str();
    int before = open_files();
    EXPECT_EQ(table_open(&h_), kErrOpen);
    EXPECT_EQ(db_error_state().operation, kOpOpen);
    expect_nothing_left(before);
  }
}

}  // namespace
