// The shared lock file: its layout (header, entries, lock bytes), the cache
// of attached files, claims, record locks, the update lock and the table
// counter, checked against the file's bytes and against the locks that
// another process sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "host/fault_host.h"
#include "host/host.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace {

using testing_support::lock_counter_at;
using testing_support::lock_exclusive_at;
using testing_support::lock_file_attach_count;
using testing_support::lock_file_bytes;
using testing_support::lock_file_counter;
using testing_support::lock_file_open_count;
using testing_support::lock_open_count_at;
using testing_support::lock_update_at;
using testing_support::LockEntrySpec;
using testing_support::HeldByteClock;
using testing_support::LockHolder;
using testing_support::ScopedHost;
using testing_support::LockRegion;
using testing_support::numbered_entries;
using testing_support::probe_regions;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_lock_file;

// Puts a counting host in front of the real one for the life of the object.
class CountingHost {
 public:
  // The body installs fault_ only after the member has been built around the real host. set_host
  // returns the host that was in place, which is kept so that it can be put back.
  CountingHost() : fault_(host::posix_host()) { old_ = host::set_host(&fault_); }
  // The body runs before the members are destroyed, so the earlier host is back in place before
  // fault_ goes and no pointer to a dead host stays installed. Several tests open an inner block
  // for this object, so that the checks after the block run on the earlier host.
  ~CountingHost() { host::set_host(old_ == &host::posix_host() ? nullptr : old_); }
  host::FaultHost& operator*() { return fault_; }
  host::FaultHost* operator->() { return &fault_; }

 private:
  host::FaultHost fault_;
  host::Host* old_;
};

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_reset();
    dir_ = tmp_.path() + "/";
    lok_ = tmp_.file("TALVERN.LOK");
  }
  void TearDown() override { access_reset(); }

  table_handle handle(const char* name) { return handle_in(name, dir_.c_str()); }
  static table_handle handle_in(const char* name, const char* dir) {
    table_handle h{};
    h.name = name;
    h.dir = dir;
    h.mode = "u";
    return h;
  }
  std::vector<int> probe(const std::vector<LockRegion>& regions) {
    return probe_regions(lok_, regions);
  }

  TempDir tmp_;
  std::string dir_;
  std::string lok_;
};

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST(SlotWidth, IsTheBitLengthOfTheEntryCount) {
  // The width steps up at each power of two: 15 is 1111 in binary and takes 4 bits, 16 is 10000
  // and takes 5. A negative count gives 0, not the width of its bit pattern.
  const struct {
    int16_t n;
    int16_t s;
  } cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, 2},   {4, 3},   {7, 3},    {8, 4},   {15, 4},
               {16, 5}, {19, 5}, {31, 5}, {32, 6},  {255, 8}, {256, 9},  {32767, 15}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(slot_width(c.n), c.s) << "N = " << c.n;
}

// The header takes 4 bytes and an entry 18: 13 of name, then one each for the open count, the
// exclusive byte and the update byte, then 2 of counter. Entry 11 starts at 4 + 11 * 18 = 202, so
// these fields fall at 215, 216, 217 and 218. The record bytes start at 4 + 19 * 18 = 346, and
// record 7 locks 346 + ((7 << 5) | 11) = 581.
TEST_F(LockFileTest, NineteenTablesPlaceSlotElevenAsTheOtherProgramsDo) {
  std::vector<LockEntrySpec> entries = numbered_entries(19);
  entries[11].counter = 0x1234;
  ASSERT_TRUE(write_lock_file(tmp_.path(), entries));
  table_handle h = handle("t11");

  ASSERT_EQ(claim_table_slot(&h, 1), 0);
  ASSERT_NE(current_lock_file(), nullptr);
  EXPECT_EQ(current_lock_file()->entries, 19);
  EXPECT_EQ(current_lock_file()->shift, 5);
  ASSERT_EQ(lock_table_update(&h), 0);
  ASSERT_EQ(lock_record(&h, 7), 0);
  ASSERT_EQ(current_lock_file()->lock_count, 1);
  EXPECT_EQ(current_lock_file()->locks[0], 581u);

  // Another process sees exactly the exclusive byte (216), the update byte
  // (217) and the lock byte of record 7 (581) held.
  EXPECT_EQ(probe({{214, 1}, {215, 1}, {216, 1}, {217, 1}, {218, 2}, {345, 1}, {346, 1},
                   {580, 1}, {581, 1}, {582, 1}}),
            std::vector<int>({0, 0, 33, 33, 0, 0, 0, 0, 33, 0}));

  // The counter lives at 218-219.
  EXPECT_EQ(next_table_counter(&h), 0x1234);
  // The call returns the value from before the step and leaves the file one higher. The neighbours
  // are read as well, to show that the two-byte write stayed inside entry 11.
  EXPECT_EQ(lock_file_counter(lok_, 11), 0x1235);
  EXPECT_EQ(lock_file_counter(lok_, 10), 0);
  EXPECT_EQ(lock_file_counter(lok_, 12), 0);
  EXPECT_EQ(unlock_table_update(&h), 0);
  EXPECT_EQ(release_table_slot(&h), 0);
  // Byte 581 is free too, though nobody unlocked record 7: the release of the table gave it back.
  EXPECT_EQ(probe({{216, 1}, {217, 1}, {581, 1}}), std::vector<int>({0, 0, 0}));

  // A shared claim counts itself at 215.
  ASSERT_EQ(claim_table_slot(&h, 0), 0);
  EXPECT_EQ(lock_file_open_count(lok_, 11), 1);
  std::vector<uint8_t> bytes = read_file(lok_);
  // 346 is the header and the 19 entries and nothing more. The record bytes are offsets past the
  // end of the file, which can be locked without the file growing.
  ASSERT_EQ(bytes.size(), 346u);
  EXPECT_EQ(bytes[215], 1);
  EXPECT_EQ(bytes[lock_open_count_at(10)], 0);
  EXPECT_EQ(bytes[lock_open_count_at(12)], 0);
  EXPECT_EQ(get16(&bytes[2]), 1);  // attach_count
  EXPECT_EQ(release_table_slot(&h), 0);
  EXPECT_EQ(lock_file_open_count(lok_, 11), 0);
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

TEST_F(LockFileTest, RecordLockOffsetsFollowTheSlotWidth) {
  // B + ((r << S) | i) for the last slot of each size.
  const struct {
    int n;
    int32_t r;
    uint32_t offset;
  } cases[] = {
      {1, 1, 22 + 2},          // B 22, S 1
      {2, 1, 40 + (4 | 1)},    // B 40, S 2
      {3, 5, 58 + (20 | 2)},   // B 58, S 2
      {4, 1, 76 + (8 | 3)},    // B 76, S 3
      {7, 3, 130 + (24 | 6)},  // B 130, S 3
      {8, 1, 148 + (16 | 7)},  // B 148, S 4
      {15, 2, 274 + (32 | 14)},  // B 274, S 4
      {16, 2, 292 + (64 | 15)},  // B 292, S 5, not 4
  };
  // For N = 16 and record 2 the byte is 292 + (64 | 15) = 371; a width of 4 would give 292 + (32 |
  // 15) = 339, and programs using different widths would not see each other's locks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(c.n)));
    std::string name = "T" + std::to_string(c.n - 1);
    table_handle h = handle(name.c_str());
    ASSERT_EQ(claim_table_slot(&h, 0), 0);
    ASSERT_EQ(lock_record(&h, c.r), 0);
    // The bytes on both sides are probed as well, so an offset wrong by one or a lock longer than
    // one byte would show.
    EXPECT_EQ(probe({{c.offset - 1, 1}, {c.offset, 1}, {c.offset + 1, 1}}),
              std::vector<int>({0, 33, 0}));
    EXPECT_EQ(release_table_slot(&h), 0);
    // The cache has to be empty before the next pass rewrites the file, because a node kept from
    // this pass would carry the old entry count and slot width into it.
    EXPECT_EQ(lock_file_cache(), nullptr);
  }
}

// A claim result of 0 means that the table may be used, not that it has a slot. With no entries
// lock_slot stays null, and a record lock then reports success without locking anything.
TEST_F(LockFileTest, NoTablesMeansNoCoordination) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), {}));
  table_handle h = handle("T0");
  EXPECT_EQ(claim_table_slot(&h, 0), 0);
  EXPECT_EQ(h.lock_slot, nullptr);
  EXPECT_EQ(lock_record(&h, 1), 0);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(LockFileTest, NamesMatchWithoutRegardToTheCaseOfLetters) {
  // The character '[' is 0x5B and '{' is 0x7B, the same distance apart as 'A' and 'a'. Folding by
  // that one bit for any character would make "a{b" match "A[B", so only letters may be folded.
  // "ABCDEFGHIJKLM" fills its 13-byte cell and leaves no room for a closing zero.
  ASSERT_TRUE(write_lock_file(
      tmp_.path(), {{"MAILTOCO"}, {"MAILENCL"}, {"MAILNOTE"}, {"A[B"}, {"ABCDEFGHIJKLM"}, {"X"}}));
  const struct {
    const char* name;
    int16_t slot;
  } cases[] = {
      {"mailtoco", 0},        {"MailEncl", 1},  {"MAILNOTE", 2}, {"MAILNOT", -1},
      {"MAILTOCOS", -1},      {"a[b", 3},       {"a{b", -1},     {"abcdefghijklm", 4},
      {"ABCDEFGHIJKLMX", -1},  // a full cell ends at its 13th byte
      {"ABCDEFGHIJKL", -1},   {"x", 5},         {"", -1},
  };
  for (const auto& c : cases) {
    table_handle h = handle(c.name);
    EXPECT_EQ(find_table_slot(&h), c.slot) << c.name;
    if (c.slot < 0) {
      // A lookup that misses leaves no current node, even though earlier passes of this loop had
      // attached the file: they made no claim that would keep it.
      EXPECT_EQ(current_lock_file(), nullptr) << c.name;
    }
  }
}

TEST_F(LockFileTest, AnEmptyNameEndsTheList) {
  // "B" is present in the file as entry 2, but the search stops at the empty name in entry 1 and
  // does not reach it.
  ASSERT_TRUE(write_lock_file(tmp_.path(), {{"A"}, {""}, {"B"}}));
  table_handle a = handle("a");
  table_handle b = handle("b");
  EXPECT_EQ(find_table_slot(&a), 0);
  EXPECT_EQ(find_table_slot(&b), -1);
}

TEST_F(LockFileTest, FileEndingInsideTheNamesKeepsWhatArrived) {
  std::vector<uint8_t> bytes = lock_file_bytes({{"AAAA"}, {"BBBBBB"}, {"CCCC"}});
  bytes.resize(4 + 18 + 3);  // slot 1's cell holds "BBB" and ends there
  ASSERT_TRUE(write_file(lok_, bytes));
  const struct {
    const char* name;
    int16_t slot;
  } cases[] = {{"AAAA", 0}, {"BBB", 1}, {"BBBBBB", -1}, {"CCCC", -1}};
  for (const auto& c : cases) {
    table_handle h = handle(c.name);
    EXPECT_EQ(find_table_slot(&h), c.slot) << c.name;
  }
  // The last case of the loop missed and left no current node, so a name that matches is looked up
  // again to get one to inspect.
  table_handle h = handle("AAAA");
  ASSERT_EQ(find_table_slot(&h), 0);
  lock_file_node* n = current_lock_file();
  ASSERT_NE(n, nullptr);
  // The entry count and the slot width come from the header, not from how many entries arrived.
  // The slots keep their meaning even though the file holds one whole entry and three bytes of the
  // next.
  EXPECT_EQ(n->entries, 3);
  EXPECT_EQ(n->shift, 2);
  // The range 26 to 51 covers the name cell of slot 2 and one further cell after the last entry.
  // Both are zero, so both read as the empty name that ends a search.
  for (int k = 26; k < 13 * 3 + 13; ++k) EXPECT_EQ(n->names[k], 0) << k;
  // Four bytes are compared so that the zero after "BBB" is checked too; without it the cut name
  // would run on into whatever followed.
  EXPECT_EQ(std::memcmp(n->names + 13, "BBB", 4), 0);
}

// ---------------------------------------------------------------------------
// Attach and detach
// ---------------------------------------------------------------------------

TEST_F(LockFileTest, UnusableHeadersAttachNothing) {
  std::vector<uint8_t> good = lock_file_bytes(numbered_entries(2));
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 3);
  std::vector<uint8_t> negative_count = good;
  put16(&negative_count[0], -1);
  std::vector<uint8_t> very_negative_count = good;
  put16(&very_negative_count[0], -32768);
  std::vector<uint8_t> no_attach = good;
  put16(&no_attach[2], -1);
  const struct {
    const char* what;
    const std::vector<uint8_t>* bytes;  // null: no file
    int16_t result;
  } cases[] = {
      {"missing", nullptr, -1},
      {"short header", &short_header, -2},
      {"negative entry count", &negative_count, -2},
      {"most negative entry count", &very_negative_count, -2},
      {"attach count -1", &no_attach, -2},
      {"usable", &good, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(lok_);
    if (c.bytes != nullptr) {
      ASSERT_TRUE(write_file(lok_, *c.bytes));
    }
    table_handle h = handle("T0");
    lock_file_node filled{};
    lock_file_node* node = &filled;  // the test's own, never attached
    EXPECT_EQ(open_lock_file(&h, node), c.result);
    if (c.result == 0) {
      EXPECT_EQ(lock_file_attach_count(lok_), 1);
      EXPECT_EQ(node->entries, 2);
      detach_lock_file(node);  // closes the file and empties the lists
    }
    EXPECT_EQ(node->names, nullptr);
    EXPECT_EQ(node->locks, nullptr);
    if (c.bytes != nullptr) {
      // Nothing was changed, and the header is not left locked.
      EXPECT_EQ(read_file(lok_), *c.bytes);
      EXPECT_EQ(probe({{0, 4}}), std::vector<int>({0}));
    }
    // Through the claim: the table opens without coordination.
    EXPECT_EQ(claim_table_slot(&h, 0), 0);
    if (c.result != 0) {
      EXPECT_EQ(h.lock_slot, nullptr);
      EXPECT_EQ(lock_file_cache(), nullptr);
    }
    access_reset();
  }
}

TEST_F(LockFileTest, AttachCountMinusOneLeavesTheTablesUncoordinated) {
  std::vector<uint8_t> bytes = lock_file_bytes(numbered_entries(2), -1);
  ASSERT_TRUE(write_file(lok_, bytes));
  table_handle h = handle("T1");
  access_layer().locks.fallback_counter = 40;
  EXPECT_EQ(claim_table_slot(&h, 1), 0);
  EXPECT_EQ(h.lock_slot, nullptr);
  EXPECT_EQ(lock_record(&h, 3), 0);
  EXPECT_EQ(lock_record_retry(&h, 3, 2), 0);
  EXPECT_EQ(lock_table_update(&h), 0);
  EXPECT_EQ(next_table_counter(&h), 40);
  EXPECT_EQ(unlock_record(&h, 3), 0);
  EXPECT_EQ(unlock_all_records(&h), -1);
  EXPECT_EQ(unlock_table_update(&h), 0);
  EXPECT_EQ(release_table_slot(&h), 0);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(read_file(lok_), bytes);
  EXPECT_EQ(probe({{0, 4}, {35, 1}, {36, 1}, {37, 1}, {40 + (12 | 1), 1}}),
            std::vector<int>({0, 0, 0, 0, 0}));
}

// Counting down from -1 would give -2, so the detach stores 0 instead. That also takes the mark
// off the file, since a later attach accepts a count of 0.
TEST_F(LockFileTest, DetachThatReadsMinusOneWritesZero) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(1), 4));
  table_handle h = handle("T0");
  ASSERT_EQ(claim_table_slot(&h, 0), 0);
  EXPECT_EQ(lock_file_attach_count(lok_), 5);
  // Another program marks the file while the table is open.
  std::vector<uint8_t> bytes = read_file(lok_);
  put16(&bytes[2], -1);
  // The bytes were read back after the claim, so the open count that the release is about to lower
  // is still in them; only the attach count differs.
  ASSERT_TRUE(write_file(lok_, bytes));
  EXPECT_EQ(release_table_slot(&h), 0);
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
  EXPECT_EQ(lock_file_cache(), nullptr);
}

TEST_F(LockFileTest, OneNodePerDirectoryInAttachOrder) {
  std::string d1 = tmp_.file("d1");
  std::string d2 = tmp_.file("d2");
  ASSERT_TRUE(std::filesystem::create_directory(d1));
  ASSERT_TRUE(std::filesystem::create_directory(d2));
  ASSERT_TRUE(write_lock_file(d1, numbered_entries(2)));
  ASSERT_TRUE(write_lock_file(d2, numbered_entries(2)));
  std::string dir1 = d1 + "/";
  std::string dir2 = d2 + "/";
  // On a file system that tells upper from lower case this path does not exist. The claim through
  // it can still get a slot, because the cached node is found by comparing directory names without
  // regard to case.
  std::string dir1_upper = host::upper_ascii(dir1);

  table_handle a = handle_in("T0", dir1.c_str());
  table_handle b = handle_in("T0", dir2.c_str());
  table_handle c = handle_in("T1", dir1_upper.c_str());  // the same directory
  ASSERT_EQ(claim_table_slot(&a, 0), 0);
  ASSERT_EQ(claim_table_slot(&b, 0), 0);
  ASSERT_EQ(claim_table_slot(&c, 0), 0);

  lock_file_node* n1 = lock_file_cache();
  ASSERT_NE(n1, nullptr);
  lock_file_node* n2 = n1->next;
  ASSERT_NE(n2, nullptr);
  EXPECT_EQ(n1->prev, nullptr);
  EXPECT_EQ(n2->prev, n1);
  EXPECT_EQ(n2->next, nullptr);
  EXPECT_STREQ(n1->dir, dir1.c_str());
  EXPECT_STREQ(n2->dir, dir2.c_str());
  // The node counts the claims of this process, two for the first directory, while the attach
  // count in the file goes up once per attached node. That is why the file shows 1 below.
  EXPECT_EQ(n1->claims, 2);
  EXPECT_EQ(n2->claims, 1);
  EXPECT_EQ(a.lock_slot, n1);
  EXPECT_EQ(b.lock_slot, n2);
  EXPECT_EQ(c.lock_slot, n1);
  EXPECT_EQ(lock_file_attach_count(d1 + "/TALVERN.LOK"), 1);
  EXPECT_EQ(lock_file_attach_count(d2 + "/TALVERN.LOK"), 1);
  // The last claim went to the first directory, so its node is current again although the second
  // one was attached later.
  EXPECT_EQ(current_lock_file(), n1);

  // The record locks of a node stay with it whichever node is current.
  ASSERT_EQ(lock_record(&a, 1), 0);
  ASSERT_EQ(lock_record(&b, 1), 0);
  // Making a node current moves no locks: each node keeps its own list and count.
  select_lock_file(n1);
  EXPECT_EQ(current_lock_file(), n1);
  EXPECT_EQ(n1->lock_count, 1);
  EXPECT_EQ(n2->lock_count, 1);

  // The head's detach makes its successor the head.
  EXPECT_EQ(release_table_slot(&a), 0);
  // The claim of c is still in force, so the node stays when a is released. It goes with the
  // second release.
  EXPECT_EQ(lock_file_cache(), n1);
  EXPECT_EQ(release_table_slot(&c), 0);
  EXPECT_EQ(lock_file_cache(), n2);
  EXPECT_EQ(n2->prev, nullptr);
  EXPECT_EQ(lock_file_attach_count(d1 + "/TALVERN.LOK"), 0);
  // Record 1 of slot 0 is byte 44 in both files. The detach of the first directory freed it there
  // and left the same offset held in the second.
  EXPECT_EQ(probe_regions(d1 + "/TALVERN.LOK", {{40 + (4 | 0), 1}}), std::vector<int>({0}));
  EXPECT_EQ(probe_regions(d2 + "/TALVERN.LOK", {{40 + (4 | 0), 1}}), std::vector<int>({33}));
  EXPECT_EQ(release_table_slot(&b), 0);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(lock_file_attach_count(d2 + "/TALVERN.LOK"), 0);
}

TEST_F(LockFileTest, LongDirectoriesKeepTheirLockFile) {
  // No length of the lock-file path of its own drops the lock file: a
  // directory as long as any mail-area path (131 characters) and longer
  // still attaches it.
  const struct {
    size_t dir_len;
    bool attached;
  } cases[] = {{68, true}, {69, true}, {90, true}, {131, true}, {200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir_len);
    size_t base = tmp_.path().size() + 1;
    ASSERT_LT(base + 1, c.dir_len);
    std::string sub = tmp_.path() + "/" + std::string(c.dir_len - base - 1, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    std::string dir = sub + "/";
    ASSERT_EQ(dir.size(), c.dir_len);
    ASSERT_TRUE(write_lock_file(sub, numbered_entries(1)));
    table_handle h = handle_in("T0", dir.c_str());
    EXPECT_EQ(claim_table_slot(&h, 0), 0);
    EXPECT_EQ(h.lock_slot != nullptr, c.attached);
    EXPECT_EQ(lock_file_attach_count(sub + "/TALVERN.LOK"), c.attached ? 1 : 0);
    EXPECT_EQ(lock_file_open_count(sub + "/TALVERN.LOK", 0), c.attached ? 1 : 0);
    EXPECT_EQ(release_table_slot(&h), 0);
    EXPECT_EQ(lock_file_cache(), nullptr);
  }
}

TEST_F(LockFileTest, AttachWaitsForTheHeaderAndClaimForTheOpenCount) {
  // These two locks are waited for until they come free. A held exclusive byte is different: it is
  // tried a limited number of times and then refused.
  const struct {
    const char* what;
    LockRegion held;
  } cases[] = {{"header", {0, 4}}, {"open count", {lock_open_count_at(1), 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
    LockHolder holder;
    ASSERT_TRUE(holder.start(lok_, {c.held}, 100)) << holder.reply();
    // A result of 0 alone would not prove that the lock was respected, so the time is measured
    // too. The holder started before the clock is read and part of its time may be gone by now,
    // hence the loose lower bound.
    auto start = std::chrono::steady_clock::now();
    table_handle h = handle("T1");
    EXPECT_EQ(claim_table_slot(&h, 0), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(lock_file_attach_count(lok_), 1);
    EXPECT_EQ(lock_file_open_count(lok_, 1), 1);
    EXPECT_EQ(release_table_slot(&h), 0);
    EXPECT_EQ(lock_file_open_count(lok_, 1), 0);
  }
}

TEST_F(LockFileTest, LockErrorsOtherThanConflictsAreNotWaitedFor) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
  std::vector<uint8_t> before = read_file(lok_);
  {
    CountingHost counting;
    // The attach opens the file, then asks for the header lock: that one
    // request fails with an error that is no conflict.  Asking again would
    // be granted here; a real error of that kind would not go away.
    counting->fail_nth(2, host::Fault::kError);
    table_handle h = handle("T0");
    EXPECT_EQ(claim_table_slot(&h, 0), 0);  // no usable lock file
    EXPECT_TRUE(counting->fired());
    EXPECT_EQ(h.lock_slot, nullptr);
    EXPECT_EQ(lock_file_cache(), nullptr);
    // A count of 1 shows that the failed header lock was not asked for again. A second request
    // would mean that the error had been taken for a conflict.
    EXPECT_EQ(counting->count(host::OpKind::kLock), 1u);
  }
  EXPECT_EQ(read_file(lok_), before);
}

// ---------------------------------------------------------------------------
// Claims
// ---------------------------------------------------------------------------

TEST_F(LockFileTest, SharedClaimsCountOpensModulo256) {
  // The open count is one byte, so a claim at 255 wraps it to 0. The release then finds 0 and
  // leaves it there; it does not step down to 255.
  const struct {
    uint8_t start;
    int after_claim;
    int after_release;
  } cases[] = {{0, 1, 0}, {3, 4, 3}, {255, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_TRUE(write_lock_file(tmp_.path(), {{"T0"}, {"T1", c.start}}));
    table_handle h = handle("T1");
    ASSERT_EQ(claim_table_slot(&h, 0), 0);
    EXPECT_EQ(lock_file_open_count(lok_, 1), c.after_claim);
    EXPECT_EQ(h.lock_slot, current_lock_file());
    EXPECT_EQ(h.lock_slot->claims, 1);
    // A shared claim keeps neither its exclusive byte nor its count locked.
    EXPECT_EQ(probe({{lock_open_count_at(1), 1}, {lock_exclusive_at(1), 1}}),
              std::vector<int>({0, 0}));
    EXPECT_EQ(release_table_slot(&h), 0);
    EXPECT_EQ(lock_file_open_count(lok_, 1), c.after_release);
    EXPECT_EQ(h.lock_slot, nullptr);
    EXPECT_EQ(lock_file_cache(), nullptr);
    EXPECT_EQ(lock_file_attach_count(lok_), 0);
  }
}

TEST_F(LockFileTest, ExclusiveClaimOnAnOpenTableIsRefusedWithItsCount) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), {{"T0"}, {"T1", 3}}, 2));
  std::vector<uint8_t> before = read_file(lok_);
  table_handle h = handle("T1");
  // The refusal returns the open count itself, here 3. Other refusals return error numbers such as
  // 33 or 29, so a caller can rely on non-zero meaning refused but not on what the number stands
  // for.
  EXPECT_EQ(claim_table_slot(&h, 1), 3);
  EXPECT_EQ(h.lock_slot, nullptr);
  EXPECT_EQ(probe({{0, 4}, {lock_open_count_at(1), 1}, {lock_exclusive_at(1), 1}}),
            std::vector<int>({0, 0, 0}));
  // The refused first claim detached the file again: nothing changed.
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(read_file(lok_), before);
}

TEST_F(LockFileTest, ExclusiveClaimHoldsItsByteUntilTheRelease) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
  table_handle h = handle("T1");
  ASSERT_EQ(claim_table_slot(&h, 1), 0);
  // An exclusive claim is not counted in the file. Other programs learn of it from the held byte
  // alone, and a lock goes away with its process, while a stored count would stay behind.
  EXPECT_EQ(lock_file_open_count(lok_, 1), 0);
  EXPECT_EQ(probe({{lock_open_count_at(1), 1}, {lock_exclusive_at(1), 1}, {lock_exclusive_at(0), 1}}),
            std::vector<int>({0, 33, 0}));
  EXPECT_EQ(release_table_slot(&h), 0);
  EXPECT_EQ(probe({{lock_exclusive_at(1), 1}}), std::vector<int>({0}));
  EXPECT_EQ(lock_file_open_count(lok_, 1), 0);
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

// Each lock request is a round trip to the server, so a claim and a release
// make only the requests that change what another program can see.
TEST_F(LockFileTest, ClaimsAndReleasesMakeOneRequestPerChangeOfTheLocks) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(3)));
  table_handle keep = handle("T0");  // keeps the file attached throughout
  ASSERT_EQ(claim_table_slot(&keep, 0), 0);
  CountingHost counting;
  const struct {
    const char* what;
    const char* table;
    int16_t exclusive;
    uint64_t claim_locks, claim_unlocks, release_locks, release_unlocks;
  } cases[] = {
      // exclusive byte + open count taken, both given back in one request;
      // the release takes the count and gives it back, and has no exclusive
      // hold to end, but gives back the mark of the open (a shared lock
      // the host's counts do not count as a lock).
      {"shared", "T1", 0, 2, 1, 1, 2},
      // the exclusive byte stays held; the release gives back both at once.
      {"exclusive", "T2", 1, 2, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table_handle h = handle(c.table);
    counting->reset_counts();
    ASSERT_EQ(claim_table_slot(&h, c.exclusive), 0);
    EXPECT_EQ(counting->count(host::OpKind::kLock), c.claim_locks);
    EXPECT_EQ(counting->count(host::OpKind::kUnlock), c.claim_unlocks);
    int slot = c.table[1] - '0';
    EXPECT_EQ(probe({{lock_open_count_at(slot), 1}, {lock_exclusive_at(slot), 1}}),
              std::vector<int>({0, c.exclusive != 0 ? 33 : 0}));
    counting->reset_counts();
    ASSERT_EQ(release_table_slot(&h), 0);
    EXPECT_EQ(counting->count(host::OpKind::kLock), c.release_locks);
    EXPECT_EQ(counting->count(host::OpKind::kUnlock), c.release_unlocks);
    EXPECT_EQ(probe({{lock_open_count_at(slot), 1}, {lock_exclusive_at(slot), 1}}),
              std::vector<int>({0, 0}));
    EXPECT_EQ(lock_file_open_count(lok_, slot), 0);
  }
  // After an exclusive claim, a shared release on the same node still ends
  // no hold it does not have: another table's exclusive byte stays held.
  table_handle x = handle("T2");
  table_handle s = handle("T1");
  ASSERT_EQ(claim_table_slot(&x, 1), 0);
  ASSERT_EQ(claim_table_slot(&s, 0), 0);
  ASSERT_EQ(release_table_slot(&s), 0);
  EXPECT_EQ(probe({{lock_exclusive_at(2), 1}, {lock_exclusive_at(1), 1}}),
            std::vector<int>({33, 0}));
  ASSERT_EQ(release_table_slot(&x), 0);
  EXPECT_EQ(probe({{lock_exclusive_at(2), 1}}), std::vector<int>({0}));
  ASSERT_EQ(release_table_slot(&keep), 0);
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

// A shared claim marks the open with a shared lock on the lock byte of
// record 0 of its slot (B + slot), held while any shared claim of the slot
// through the node is in force; an exclusive claim holds its exclusive
// byte instead and makes no mark.
TEST_F(LockFileTest, SharedClaimsMarkTheirOpensWhileInForce) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(3)));
  const uint32_t b = 18 * 3 + 4;
  table_handle first = handle("T1");
  table_handle second = handle("T1");
  table_handle other = handle("T0");
  table_handle exclusive = handle("T2");
  ASSERT_EQ(claim_table_slot(&first, 0), 0);
  ASSERT_EQ(claim_table_slot(&second, 0), 0);
  ASSERT_EQ(claim_table_slot(&exclusive, 1), 0);
  EXPECT_EQ(probe({{b + 1, 1}, {b + 0, 1}, {b + 2, 1}}), std::vector<int>({33, 0, 0}));
  ASSERT_EQ(claim_table_slot(&other, 0), 0);
  EXPECT_EQ(probe({{b + 1, 1}, {b + 0, 1}}), std::vector<int>({33, 33}));
  ASSERT_EQ(release_table_slot(&first), 0);
  EXPECT_EQ(probe({{b + 1, 1}}), std::vector<int>({33}));
  ASSERT_EQ(release_table_slot(&second), 0);
  EXPECT_EQ(probe({{b + 1, 1}, {b + 0, 1}}), std::vector<int>({0, 33}));
  // No record lock reaches a mark: record numbers count from 1.
  EXPECT_EQ(lock_record(&other, 0), -1);
  ASSERT_EQ(release_table_slot(&other), 0);
  ASSERT_EQ(release_table_slot(&exclusive), 0);
  EXPECT_EQ(probe({{b, 3}}), std::vector<int>({0}));
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

TEST_F(LockFileTest, RefusedFirstClaimDetachesTheFile) {
  // The starting count of 3 stands for attachments made by others. The refused claims below must
  // give back their own and leave these three.
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2), 3));
  LockHolder holder;
  ASSERT_TRUE(holder.start(lok_, {{lock_exclusive_at(0), 1}})) << holder.reply();
  table_handle h0 = handle("T0");
  // 33 is the lock conflict passed on to the caller, after the repeated attempts at the exclusive
  // byte.
  EXPECT_EQ(claim_table_slot(&h0, 0), 33);
  EXPECT_EQ(h0.lock_slot, nullptr);
  EXPECT_EQ(current_lock_file(), nullptr);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(lock_file_attach_count(lok_), 3);
  EXPECT_EQ(lock_file_open_count(lok_, 0), 0);

  // With another claim of the directory in force the file stays attached
  // for it, and goes when that claim ends.
  table_handle h1 = handle("T1");
  ASSERT_EQ(claim_table_slot(&h1, 0), 0);
  EXPECT_EQ(claim_table_slot(&h0, 0), 33);
  EXPECT_EQ(h0.lock_slot, nullptr);
  ASSERT_NE(lock_file_cache(), nullptr);
  // The refused claim was not added to the node, so the one claim counted here is that of h1. If
  // it were counted, the release of h1 would not detach the file.
  EXPECT_EQ(lock_file_cache()->claims, 1);
  EXPECT_EQ(lock_file_attach_count(lok_), 4);
  EXPECT_EQ(release_table_slot(&h1), 0);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(lock_file_attach_count(lok_), 3);
  EXPECT_EQ(holder.stop(), 0);
}

TEST_F(LockFileTest, HandleNamingADetachedNodeAttachesAfresh) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
  table_handle h0 = handle("T0");
  table_handle h1 = handle("T1");
  ASSERT_EQ(claim_table_slot(&h1, 0), 0);
  // A handle left naming the node (as after a refused open) ...
  h0.lock_slot = h1.lock_slot;
  EXPECT_EQ(release_table_slot(&h1), 0);
  ASSERT_EQ(lock_file_cache(), nullptr);
  // ... does not use the freed node: the directory's file is attached anew.
  EXPECT_EQ(find_table_slot(&h0), 0);
  ASSERT_NE(current_lock_file(), nullptr);
  EXPECT_EQ(lock_file_cache(), current_lock_file());
  // The lookup attached the file but made no claim, so the node stays in the cache until TearDown
  // empties it.
  EXPECT_EQ(lock_file_attach_count(lok_), 1);
}

TEST_F(LockFileTest, ClaimWhoseCountCannotBeWrittenIsRefused) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), {{"T0", 2}}));
  table_handle h = handle("T0");
  // The lookup attaches the file ahead of time. The claim then starts straight with its own
  // operations, and the number of the one made to fail can be counted from there.
  ASSERT_EQ(find_table_slot(&h), 0);  // attached, no claim yet
  {
    CountingHost counting;
    // The claim's host operations: lock exclusive byte, lock open count,
    // read the count, write it.
    counting->fail_nth(4, host::Fault::kError);
    EXPECT_EQ(claim_table_slot(&h, 0), 29);
    EXPECT_TRUE(counting->fired());
    EXPECT_EQ(counting->count(host::OpKind::kWrite), 2u);  // the count, the detach's header
  }
  EXPECT_EQ(h.lock_slot, nullptr);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(lock_file_open_count(lok_, 0), 2);
  // The attachment came from the earlier lookup, not from the claim, but the refused claim still
  // detaches the file because the node has no claim left to serve.
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
  EXPECT_EQ(probe({{lock_open_count_at(0), 1}, {lock_exclusive_at(0), 1}}),
            std::vector<int>({0, 0}));
}

TEST_F(LockFileTest, ReleaseWithoutAClaimChangesNothing) {
  // The count of 2 belongs to claims of others. A release that lowered it without having made a
  // claim would let an exclusive claim in while the table is still open elsewhere.
  ASSERT_TRUE(write_lock_file(tmp_.path(), {{"T0", 2}}));
  std::vector<uint8_t> before = read_file(lok_);
  table_handle h = handle("T0");
  EXPECT_EQ(release_table_slot(&h), 0);
  EXPECT_EQ(read_file(lok_), before);
  EXPECT_EQ(lock_file_cache(), nullptr);
}

// ---------------------------------------------------------------------------
// Record locks
// ---------------------------------------------------------------------------

class RecordLockTest : public LockFileTest {
 protected:
  // Three tables: B = 58, S = 2.
  void SetUp() override {
    // The base part must run first: it empties the cache and sets the directory and the file path
    // that the lines below use.
    LockFileTest::SetUp();
    ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(3)));
    t0_ = handle("T0");
    t2_ = handle("T2");
    // Both tables lie in one directory, so they share one node and with it one list of record
    // locks. Several tests below depend on that.
    ASSERT_EQ(claim_table_slot(&t0_, 0), 0);
    ASSERT_EQ(claim_table_slot(&t2_, 0), 0);
  }
  // Works the offset out apart from the code under test: record 4 of slot 2 is 58 + ((4 << 2) | 2)
  // = 76. The record number is made unsigned before the shift, because high numbers reach bit 31.
  static uint32_t at(int32_t r, int slot) {
    return 58u + ((static_cast<uint32_t>(r) << 2) | static_cast<uint32_t>(slot));
  }
  // The record locks listed in the directory's node.
  std::vector<uint32_t> listed() {
    // The tests use a single directory, so the head of the cache is the node in question. Null
    // means that it was detached, which is reported as an empty list.
    lock_file_node* n = lock_file_cache();
    if (n == nullptr) return {};
    return std::vector<uint32_t>(n->locks, n->locks + n->lock_count);
  }

  table_handle t0_;
  table_handle t2_;
};

// Holds are not counted. If two parts of a program lock the same record of a table, they share one
// hold, and the first unlock ends it for both.
TEST_F(RecordLockTest, SameRecordTwiceIsOneRequestAndOneUnlockFreesIt) {
  CountingHost counting;
  EXPECT_EQ(lock_record(&t0_, 9), 0);
  EXPECT_EQ(lock_record(&t0_, 9), 0);
  EXPECT_EQ(counting->count(host::OpKind::kLock), 1u);
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(9, 0)}));
  EXPECT_EQ(probe({{at(9, 0), 1}}), std::vector<int>({33}));
  EXPECT_EQ(unlock_record(&t0_, 9), 0);
  EXPECT_EQ(counting->count(host::OpKind::kUnlock), 1u);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(probe({{at(9, 0), 1}}), std::vector<int>({0}));
}

TEST_F(RecordLockTest, UnlockOfARecordNotHeldMakesNoRequest) {
  ASSERT_EQ(lock_record(&t0_, 2), 0);
  CountingHost counting;
  EXPECT_EQ(unlock_record(&t0_, 3), 0);
  // The list is searched by offset, not by record number: record 2 is byte 66 for slot 0 and byte
  // 68 for slot 2, so the unlock for T2 finds nothing.
  EXPECT_EQ(unlock_record(&t2_, 2), 0);  // the same record of another table
  EXPECT_EQ(counting->count(host::OpKind::kLock), 0u);
  EXPECT_EQ(counting->count(host::OpKind::kUnlock), 0u);
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(2, 0)}));
}

TEST_F(RecordLockTest, RecordNumbersBelowOneAreNeverLocked) {
  CountingHost counting;
  // Record 0 is refused as well, though its byte, 58 + 2 = 60, would lie past the entries. A lock
  // answers -1, while an unlock answers 0, since there is nothing to give back.
  const int32_t bad[] = {0, -1, -2, INT32_MIN};
  for (int32_t r : bad) {
    SCOPED_TRACE(r);
    EXPECT_EQ(lock_record(&t2_, r), -1);
    EXPECT_EQ(lock_record_retry(&t2_, r, 2), -1);
    EXPECT_EQ(unlock_record(&t2_, r), 0);
  }
  EXPECT_EQ(counting->count(host::OpKind::kLock), 0u);
  EXPECT_EQ(counting->count(host::OpKind::kUnlock), 0u);
  EXPECT_TRUE(listed().empty());
  // -1 would have named a byte inside the entries (58 - 4 + 2 = 56).
  EXPECT_EQ(probe({{56, 1}, {0, 58}}), std::vector<int>({0, 0}));
}

TEST_F(RecordLockTest, HighRecordNumbersLockUnsignedOffsets) {
  // r << 2 reaches bit 31: the offset is a file position above 2^31.
  const int32_t r = 1 << 29;
  ASSERT_EQ(lock_record(&t2_, r), 0);
  // The sum is 2147483708, above what a signed 32-bit number holds. Kept in one, it would turn
  // negative and no longer name a place in the file.
  EXPECT_EQ(listed(), std::vector<uint32_t>({0x80000000u + 58u + 2u}));
  EXPECT_EQ(probe({{0x80000000u + 60u, 1}}), std::vector<int>({33}));
  EXPECT_EQ(unlock_record(&t2_, r), 0);
  EXPECT_EQ(probe({{0x80000000u + 60u, 1}}), std::vector<int>({0}));
}

TEST_F(RecordLockTest, FullLockListRefusesEvenARecordAlreadyHeld) {
  // Room for 3 * N = 9 offsets for all tables of the directory together.
  for (int32_t r = 1; r <= 5; ++r) ASSERT_EQ(lock_record(&t0_, r), 0) << r;
  for (int32_t r = 1; r <= 4; ++r) ASSERT_EQ(lock_record(&t2_, r), 0) << r;
  EXPECT_EQ(lock_record(&t0_, 6), -1);
  // The check for room comes before the search for a lock already listed. The same call gives 0
  // while there is room, so a caller that locks a record again must be ready for -1 once nine
  // offsets are listed.
  EXPECT_EQ(lock_record(&t0_, 1), -1);
  EXPECT_EQ(lock_record(&t2_, 1), -1);
  // The refused record is free for others: the call did not leave behind a lock that the list does
  // not know of.
  EXPECT_EQ(probe({{at(6, 0), 1}}), std::vector<int>({0}));
  EXPECT_EQ(unlock_record(&t0_, 3), 0);
  EXPECT_EQ(lock_record(&t0_, 6), 0);
  // The freed place went to the end of the list; the order is kept.
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(1, 0), at(2, 0), at(4, 0), at(5, 0), at(1, 2),
                                             at(2, 2), at(3, 2), at(4, 2), at(6, 0)}));
}

TEST_F(RecordLockTest, UnlockAllReleasesOnlyTheTablesOwnLocks) {
  ASSERT_EQ(lock_record(&t0_, 1), 0);
  ASSERT_EQ(lock_record(&t2_, 1), 0);
  ASSERT_EQ(lock_record(&t0_, 2), 0);
  ASSERT_EQ(lock_record(&t0_, 3), 0);
  ASSERT_EQ(lock_record(&t2_, 3), 0);
  // A table's own locks are told by the low S bits of the offset less B: 64 - 58 = 6, and 6 & 3 =
  // 2, so byte 64 belongs to slot 2. The locks that stay move up in the list in their old order.
  EXPECT_EQ(unlock_all_records(&t0_), 0);
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(1, 2), at(3, 2)}));
  EXPECT_EQ(lock_file_cache()->locks[2], 0u);  // freed places are cleared
  EXPECT_EQ(probe({{at(1, 0), 1}, {at(2, 0), 1}, {at(3, 0), 1}, {at(1, 2), 1}, {at(3, 2), 1}}),
            std::vector<int>({0, 0, 0, 33, 33}));
  // The result is the table's slot, not a number of locks: the call for slot 0 released three and
  // returned 0.
  EXPECT_EQ(unlock_all_records(&t2_), 2);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(probe({{at(1, 2), 1}, {at(3, 2), 1}}), std::vector<int>({0, 0}));
}

TEST_F(RecordLockTest, ReleaseGivesBackTheTablesRecordLocks) {
  ASSERT_EQ(lock_record(&t0_, 4), 0);
  ASSERT_EQ(lock_record(&t2_, 4), 0);
  // The caller need not unlock its records before it releases the table. The node lives on for T2,
  // whose lock on the same record stays in force.
  EXPECT_EQ(release_table_slot(&t0_), 0);
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(4, 2)}));
  EXPECT_EQ(probe({{at(4, 0), 1}, {at(4, 2), 1}}), std::vector<int>({0, 33}));
  EXPECT_EQ(release_table_slot(&t2_), 0);
  EXPECT_EQ(probe({{at(4, 2), 1}}), std::vector<int>({0}));
  EXPECT_EQ(lock_file_attach_count(lok_), 0);
}

TEST_F(RecordLockTest, RecordHeldElsewhereIsRetriedOnlyInModeTwo) {
  LockHolder holder;
  ASSERT_TRUE(holder.start(lok_, {{at(7, 2), 1}})) << holder.reply();
  for (int16_t mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    CountingHost counting;
    EXPECT_EQ(lock_record_retry(&t2_, 7, mode), 33);
    // Mode 2 asks again, as often as its couple of milliseconds allow.
    uint64_t attempts = counting->count(host::OpKind::kLock);
    if (mode == 2) {
      EXPECT_GT(attempts, 1u);
      EXPECT_LE(attempts, static_cast<uint64_t>(kRecordRetryAttempts));
    } else {
      EXPECT_EQ(attempts, 1u);
    }
    EXPECT_TRUE(listed().empty());
  }
  // The same record of another table is another byte.
  EXPECT_EQ(lock_record_retry(&t0_, 7, 2), 0);
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_EQ(lock_record_retry(&t2_, 7, 1), 0);
}

// The retries of a record lock run inside holds that other workstations
// wait for: they outlast a moment's hold of another program, and give up
// within a couple of milliseconds of the first refusal, however slow the
// requests, and after a bounded number of attempts if the clock stands.
TEST_F(RecordLockTest, RetriesOutlastAMomentAndStayWithinTheirWindow) {
  constexpr int64_t kWindow = kRecordRetryWindowUs;
  constexpr int64_t kPause = kRecordRetryPauseUs;
  const struct Case {
    const char* what;
    int64_t held_until_us;  // -1 for good
    int64_t request_us;
    bool clock_moves;
    bool tested;  // test_record_lock_retry instead of lock_record_retry
    int16_t want;
    int want_attempts;  // 0: as many as the window holds
  } cases[] = {
      {"held for a moment", 700, 0, true, false, 0, 6},
      {"held for a moment, tested", 700, 0, true, true, 0, 6},
      {"held for good", -1, 0, true, false, 33, 0},
      {"held for good, tested", -1, 0, true, true, 33, 0},
      {"held for good on a slow share", -1, 1000, true, false, 33, 3},
      {"held for good, the clock stands", -1, 0, false, false, 33, kRecordRetryAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldByteClock clock;
    clock.held_at = at(7, 2);
    clock.held_until_us = c.held_until_us;
    clock.request_us = c.request_us;
    clock.clock_moves = c.clock_moves;
    {
      ScopedHost use(&clock);
      EXPECT_EQ(c.tested ? test_record_lock_retry(&t2_, 7) : lock_record_retry(&t2_, 7, 2), c.want);
    }
    int want = c.want_attempts != 0 ? c.want_attempts : 1 + static_cast<int>((kWindow + kPause - 1) / kPause);
    EXPECT_EQ(clock.attempts, want);
    // From the first refusal: the window, one pause and one request more.
    EXPECT_LE(clock.now_us - clock.first_refusal_us, kWindow + kPause + c.request_us);
    EXPECT_EQ(listed().empty(), c.want != 0 || c.tested);
    unlock_all_records(&t2_);
  }
}

TEST_F(RecordLockTest, UnlockThatFailsKeepsTheLockListed) {
  ASSERT_EQ(lock_record(&t0_, 5), 0);
  {
    CountingHost counting;
    // Every unlock request fails until the block ends and the real host is back, so the unlock
    // after the block can succeed.
    counting->fail_kind(host::OpKind::kUnlock, true);
    EXPECT_EQ(unlock_record(&t0_, 5), 5);
  }
  // The entry has to stay because an unlock of a record that is not listed makes no request.
  // Dropped here, the byte would stay held with no unlock of this record able to free it.
  EXPECT_EQ(listed(), std::vector<uint32_t>({at(5, 0)}));
  EXPECT_EQ(probe({{at(5, 0), 1}}), std::vector<int>({33}));
  EXPECT_EQ(unlock_record(&t0_, 5), 0);
  EXPECT_TRUE(listed().empty());
}

// ---------------------------------------------------------------------------
// Update lock and counter
// ---------------------------------------------------------------------------

TEST_F(LockFileTest, UpdateLockIsRefusedWhileAnotherProgramHoldsIt) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
  table_handle h = handle("T1");
  ASSERT_EQ(claim_table_slot(&h, 0), 0);
  LockHolder holder;
  ASSERT_TRUE(holder.start(lok_, {{lock_update_at(1), 1}})) << holder.reply();
  // The conflict comes back as 33 and the claim stays in force, so the caller can ask again later,
  // as is done below once the holder has stopped.
  EXPECT_EQ(lock_table_update(&h), 33);
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_EQ(lock_table_update(&h), 0);
  // The update bytes are 19 for slot 0 and 37 for slot 1, so the lock of one table does not hold
  // up the other.
  EXPECT_EQ(probe({{lock_update_at(0), 1}, {lock_update_at(1), 1}}), std::vector<int>({0, 33}));
  EXPECT_EQ(unlock_table_update(&h), 0);
  EXPECT_EQ(probe({{lock_update_at(1), 1}}), std::vector<int>({0}));
}

TEST_F(LockFileTest, CounterStepsInTheFileAndWraps) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), {{"T0", 0, 7}, {"T1", 0, 0xFFFF}}));
  table_handle t0 = handle("T0");
  table_handle t1 = handle("T1");
  ASSERT_EQ(claim_table_slot(&t0, 0), 0);
  EXPECT_EQ(next_table_counter(&t0), 7);
  EXPECT_EQ(next_table_counter(&t0), 8);
  EXPECT_EQ(lock_file_counter(lok_, 0), 9);
  // T1 has made no claim: the counter needs only an entry in the lock file. The two-byte value is
  // returned as 0xFFFF and wraps to 0 in the file.
  EXPECT_EQ(next_table_counter(&t1), 0xFFFF);
  EXPECT_EQ(lock_file_counter(lok_, 1), 0);
  EXPECT_EQ(release_table_slot(&t0), 0);
  // Stepping T1's counter added no claim to the node, so the release of T0 is the last one and
  // detaches the file.
  EXPECT_EQ(lock_file_cache(), nullptr);
}

TEST_F(LockFileTest, TablesWithoutAnEntryCountWithTheFallbackCounter) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2), 5));
  std::vector<uint8_t> before = read_file(lok_);
  std::string nowhere = tmp_.file("none") + "/";
  table_handle unlisted = handle("NOSUCH");
  table_handle no_file = handle_in("T0", nowhere.c_str());
  access_layer().locks.fallback_counter = 500;
  EXPECT_EQ(next_table_counter(&unlisted), 500);
  EXPECT_EQ(next_table_counter(&no_file), 501);
  EXPECT_EQ(next_table_counter(&unlisted), 502);
  EXPECT_EQ(access_layer().locks.fallback_counter, 503);
  // Each operation attached the file and detached it again.
  EXPECT_EQ(read_file(lok_), before);
  EXPECT_EQ(lock_file_cache(), nullptr);
  access_layer().locks.fallback_counter = 0xFFFF;
  EXPECT_EQ(next_table_counter(&unlisted), 0xFFFF);
  EXPECT_EQ(access_layer().locks.fallback_counter, 0);
}

}  // namespace

// Another program's exclusive open holds the exclusive byte for as long as
// the table is open: a claim tries it a bounded number of times (20, about
// a millisecond apart, to pass over another program's momentary claim) and
// is then refused, leaving the holder's lock and the file as they were.
TEST_F(LockFileTest, ClaimAgainstAHeldExclusiveByteIsRefusedAfterTwentyAttempts) {
  ASSERT_TRUE(write_lock_file(tmp_.path(), numbered_entries(2)));
  std::vector<uint8_t> before = read_file(lok_);
  LockHolder other;
  ASSERT_TRUE(other.start(lok_, {{lock_exclusive_at(1), 1}}));
  table_handle h = handle("T1");
  uint64_t locks = 0;
  int16_t r;
  {
    CountingHost counting;
    r = claim_table_slot(&h, 0);
    // The number is copied out because the counting host is gone at the end of the block.
    locks = counting->count(host::OpKind::kLock);
  }
  EXPECT_EQ(r, 33);
  EXPECT_EQ(h.lock_slot, nullptr);
  // The header for the attach, the exclusive byte 20 times, the header
  // again for the detach of the refused first claim.
  EXPECT_EQ(locks, 1u + 20u + 1u);
  // The open count was not stepped, since the claim never got past the exclusive byte, and the
  // attach count is back where it began.
  EXPECT_EQ(read_file(lok_), before);
  EXPECT_EQ(other.stop(), 0);
}

// ---------------------------------------------------------------------------
// Stale claims
// ---------------------------------------------------------------------------

// Resetting stale claims writes a count only under that count's lock: a
// count whose lock another program holds is that program's own and stays,
// and the reset stops there with a failure instead of reporting success.
TEST_F(LockFileTest, ResetOfStaleClaimsWritesOnlyCountsItHoldsTheLockOf) {
  struct Case {
    const char* what;
    std::vector<LockRegion> held;  // held by another process during the reset
    int16_t want;
    std::vector<int> want_counts;  // slots 0..2 after the reset
    int want_attach;
  };
  const Case cases[] = {
      {"no lock held: every count and the attach count go to 0", {}, 0, {0, 0, 0}, 0},
      {"the count of slot 1 held: it and what follows stay", {{lock_open_count_at(1), 1}}, -2, {0, 4, 5}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LockEntrySpec> entries = numbered_entries(3);
    entries[0].open_count = 2;
    entries[1].open_count = 4;
    entries[2].open_count = 5;
    ASSERT_TRUE(write_lock_file(tmp_.path(), entries, 3));
    LockHolder other;
    if (!c.held.empty()) {
      ASSERT_TRUE(other.start(lok_, c.held)) << other.reply();
    }
    // A wait that is refused gives up at once.
    clear_lock_wait_give_ups();
    set_lock_wait_limit(0);
    int16_t r = reset_lock_claims(dir_.c_str(), false, nullptr, nullptr);
    access_reset();
    if (!c.held.empty()) {
      EXPECT_EQ(other.stop(), 0);
    }
    EXPECT_EQ(r, c.want);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lock_file_open_count(lok_, i), c.want_counts[i]) << i;
    EXPECT_EQ(lock_file_attach_count(lok_), c.want_attach);
  }
}
