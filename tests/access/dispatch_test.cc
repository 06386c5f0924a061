// The command dispatcher over real tables and a real lock file, with a
// second process standing in for another workstation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using testing_support::kMailtocoSlot;
using testing_support::LockHolder;
using testing_support::sample_record_lock_at;
using testing_support::SampleArea;

constexpr int kItemId = 185;  // ITEM_ID in the MAILTOCO buffer
// The field takes up to the 114 bytes that set_item copies, so it ends at byte 132, well before
// the item id at 185.
constexpr int kSubject = 18;

// Counts the host's operations while a test runs a few commands.
class CountingHost {
 public:
  // Puts itself in front of the real host and keeps the one it replaces for the destructor to
  // restore. Two of these alive at once must therefore end in reverse order, which block scopes
  // give.
  CountingHost() : fault_(host::posix_host()) { previous_ = host::set_host(&fault_); }
  ~CountingHost() { host::set_host(previous_); }
  host::FaultHost& operator*() { return fault_; }
  host::FaultHost* operator->() { return &fault_; }

 private:
  host::FaultHost fault_;
  host::Host* previous_;
};

// Each test works on one handle, h_, and one record buffer, rec_. The buffer is both the search
// key a find reads and the place where the record found arrives, so set_item before a command and
// item() or subject() after it look at the same bytes.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_reset();
    forget_earlier_error();
    ASSERT_TRUE(area_.ok());
    ASSERT_TRUE(area_.write_lock_file());
  }
  void TearDown() override {
    // Closing comes before the reset, while the layer's state that the handle refers to is still
    // there. A test that closed the table itself, or left it unopened, has is_open 0 here.
    if (h_.is_open != 0) table_dispatch('c', &h_, 0);
    access_reset();
  }

  // Clears the handle first, so a table opened earlier must already be closed or its claim is lost
  // with the old contents. A failed ASSERT in this helper returns from the helper alone; the test
  // body goes on.
  void open(const char* mode = "u") {
    h_ = table_handle{};
    h_.name = "mailtoco";
    h_.mode = mode;
    h_.dir = area_.dir();
    h_.record = rec_;
    ASSERT_EQ(table_dispatch('o', &h_, 0), 0);
  }

  // Clearing the whole buffer pads short ids and subjects with zeros and wipes what an earlier
  // find left there. Longer values are cut to 8 and 114 bytes.
  void set_item(const std::string& id, const std::string& subject = "") {
    std::memset(rec_, 0, sizeof rec_);
    std::memcpy(rec_ + kItemId, id.data(), std::min<size_t>(id.size(), 8));
    std::memcpy(rec_ + kSubject, subject.data(), std::min<size_t>(subject.size(), 114));
  }
  // The id may fill all 8 bytes with no terminator, so it is taken by length; the subject is read
  // up to its first zero.
  std::string item() const { return std::string(reinterpret_cast<const char*>(rec_ + kItemId), 8); }
  std::string subject() const { return std::string(reinterpret_cast<const char*>(rec_ + kSubject)); }

  // Inserts items 00000001 .. 0000000n; they become records 1 .. n.
  void insert_items(int n) {
    // The recno check holds for a table that starts empty. Zero-padded ids sort in the same order
    // as the record numbers, which the tests that step along the index rely on.
    for (int i = 1; i <= n; ++i) {
      char id[9];
      std::snprintf(id, sizeof id, "%08d", i);
      set_item(id, "subject " + std::to_string(i));
      ASSERT_EQ(table_dispatch('w', &h_, 0), 0);
      ASSERT_EQ(h_.recno, i);
    }
  }

  // Positions on item i with "p" (no lock).
  void find_item(int i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08d", i);
    // This wipes rec_, so whatever item() and subject() show afterwards came from the find.
    set_item(id);
    ASSERT_EQ(table_dispatch('p', &h_, 0), 0);
    ASSERT_EQ(h_.recno, i);
  }

  // Whether another process finds record r of MAILTOCO locked.
  bool record_locked(int32_t r) {
    std::vector<int> got = testing_support::probe_regions(area_.lock_file(), {{sample_record_lock_at(r, kMailtocoSlot), 1}});
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. If the probe
    // gives no answer, the failure is recorded and the result is false.
    EXPECT_EQ(got.size(), 1u);
    return !got.empty() && got[0] != 0;
  }

  // Counts by walking the index: an all-zero key makes "p" land on the first entry, then "r" steps
  // until a status other than 0. The walk fills its own buffer, so rec_ keeps its contents, but
  // h_.recno is not put back and the handle has left its record.
  int record_count() {
    int n = 0;
    uint8_t buf[336];
    uint8_t* kept = h_.record;
    h_.record = buf;
    std::memset(buf, 0, sizeof buf);
    for (int16_t st = table_dispatch('p', &h_, 0); st == 0; st = table_dispatch('r', &h_, 0)) ++n;
    h_.record = kept;
    return n;
  }

  SampleArea area_;
  table_handle h_{};
  uint8_t rec_[336] = {};
};

TEST_F(DispatchTest, OpenOnAnOpenHandleAndCloseOnAClosedOneDoNothing) {
  open();
  // Comparing the handle's bytes as a whole catches a change in any field, not just in those a
  // test would think to name.
  table_handle before = h_;
  EXPECT_EQ(table_dispatch('o', &h_, 0), 0);
  EXPECT_EQ(std::memcmp(&before, &h_, sizeof h_), 0);

  ASSERT_EQ(table_dispatch('c', &h_, 0), 0);
  EXPECT_EQ(h_.is_open, 0);
  before = h_;
  EXPECT_EQ(table_dispatch('c', &h_, 0), 0);
  EXPECT_EQ(std::memcmp(&before, &h_, sizeof h_), 0);
}

TEST_F(DispatchTest, CommandsOnAClosedHandleFail) {
  h_ = table_handle{};
  h_.name = "mailtoco";
  h_.mode = "u";
  h_.dir = area_.dir();
  h_.record = rec_;
  h_.recno = 5;
  // "o", "c" and "t" are left out because they have a meaning on a closed handle, and "q" because
  // it is an unknown command that returns 0.
  for (char c : std::string("bdefgklnprsuwxyz")) {
    SCOPED_TRACE(c);
    EXPECT_EQ(table_dispatch(c, &h_, 0), kStatusNotOpen);
    // The 5 is a marker: this refusal leaves recno alone, unlike a failed find, which sets it to
    // -1.
    EXPECT_EQ(h_.recno, 5);
    EXPECT_EQ(h_.is_open, 0);
  }
}

TEST_F(DispatchTest, ReadRememberedRecord) {
  open();
  insert_items(3);
  h_.recno = -1;
  EXPECT_EQ(table_dispatch('x', &h_, 0), kStatusNoCurrent);
  EXPECT_EQ(h_.recno, -1);

  h_.recno = 2;
  // Emptied so that the id checked below can only come from the read.
  std::memset(rec_, 0, sizeof rec_);
  EXPECT_EQ(table_dispatch('x', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 2);
  EXPECT_EQ(item(), "00000002");

  // A record that has no place: the engine's error, recno -1.
  h_.recno = 40;
  EXPECT_EQ(table_dispatch('x', &h_, 0), kErrRecordNumber);
  EXPECT_EQ(h_.recno, -1);
}

TEST_F(DispatchTest, FindsWalkTheCurrentIndex) {
  open();
  insert_items(3);
  set_item("00000002");
  EXPECT_EQ(table_dispatch('p', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 2);
  EXPECT_EQ(subject(), "subject 2");
  EXPECT_EQ(table_dispatch('r', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 3);
  EXPECT_EQ(table_dispatch('r', &h_, 0), kErrNotFound);
  EXPECT_EQ(h_.recno, -1);
  // The step past the end left recno at -1, yet "e" still reaches the highest entry, and "b" goes
  // back from there.
  EXPECT_EQ(table_dispatch('e', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 3);
  EXPECT_EQ(table_dispatch('b', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 2);
  set_item("00000001");
  EXPECT_EQ(table_dispatch('f', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 1);
  set_item("00000009");
  // "f" wants an exact match, so an id past the last entry is not found and the current record is
  // lost.
  EXPECT_EQ(table_dispatch('f', &h_, 0), kErrNotFound);
  EXPECT_EQ(h_.recno, -1);
}

TEST_F(DispatchTest, SetIndexLeavesTheEntryLength) {
  open();
  h_.index_no = 1;
  EXPECT_EQ(table_dispatch('s', &h_, 0), 0);
  // After "s", recno holds a length and no longer names a record; a caller who wants to return to
  // a record must save its number beforehand.
  EXPECT_EQ(h_.recno, 42);
  h_.index_no = 3;
  EXPECT_EQ(table_dispatch('s', &h_, 0), kErrIndexRange);
  EXPECT_EQ(h_.recno, -1);
}

TEST_F(DispatchTest, AFindAgainstALockedRecordRetriesInModeTwo) {
  open();
  insert_items(3);
  LockHolder holder;
  ASSERT_TRUE(holder.start(area_.lock_file(), {{sample_record_lock_at(2, kMailtocoSlot), 1}})) << holder.reply();

  struct Case {
    char command;
    int16_t argument;
  };
  // "l" asks for the lock even with argument 0, while "p" with 0 asks for none, so that pair is
  // tested separately after the loop.
  const Case cases[] = {{'p', 2}, {'p', 1}, {'l', 2}, {'l', 1}, {'l', 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.command) + std::to_string(c.argument));
    // "l" locks the current record and does no search, so the handle has to stand on record 2
    // first. This happens before the counting starts, to keep its operations out of the count.
    if (c.command == 'l') find_item(2);
    set_item("00000002");
    CountingHost counting;
    EXPECT_EQ(table_dispatch(c.command, &h_, c.argument), kStatusBusy);
    // Mode 2 asks again, within its couple of milliseconds.
    uint64_t attempts = counting->count(host::OpKind::kLock);
    // The exact number depends on timing, so the test checks a range: at least one retry, and no
    // more than the bound.
    if (c.argument == 2) {
      EXPECT_GT(attempts, 1u);
      EXPECT_LE(attempts, static_cast<uint64_t>(kRecordRetryAttempts));
    } else {
      EXPECT_EQ(attempts, 1u);
    }
    // The handle stays on the record found, unlocked.
    EXPECT_EQ(h_.recno, 2);
    EXPECT_EQ(item(), "00000002");
  }
  // Without a lock request the record is found as usual.
  set_item("00000002");
  EXPECT_EQ(table_dispatch('p', &h_, 0), 0);
  holder.stop();
  EXPECT_EQ(table_dispatch('l', &h_, 0), 0);
  EXPECT_TRUE(record_locked(2));
}

TEST_F(DispatchTest, FindsTakeTheLockAskedFor) {
  open();
  insert_items(3);
  set_item("00000003");
  ASSERT_EQ(table_dispatch('p', &h_, 1), 0);
  EXPECT_TRUE(record_locked(3));
  EXPECT_FALSE(record_locked(2));
  // Moving to record 2 does not give up the lock on record 3. Locks add up until they are
  // returned, as the checks after "n" show.
  ASSERT_EQ(table_dispatch('b', &h_, 2), 0);
  EXPECT_TRUE(record_locked(2));
  // "n" gives back the current record's lock; "k" all the others.
  ASSERT_EQ(table_dispatch('n', &h_, 0), 0);
  EXPECT_FALSE(record_locked(2));
  EXPECT_TRUE(record_locked(3));
  ASSERT_EQ(table_dispatch('k', &h_, 0), 0);
  EXPECT_FALSE(record_locked(3));
}

TEST_F(DispatchTest, DeleteAndUpdateGiveTheRecordLockBack) {
  open();
  insert_items(3);
  find_item(2);
  ASSERT_EQ(table_dispatch('l', &h_, 1), 0);
  ASSERT_TRUE(record_locked(2));
  // The 8 bytes include the terminator. Without it the old text "subject 2" would show through
  // behind the new one as "changed 2".
  std::memcpy(rec_ + kSubject, "changed", 8);
  EXPECT_EQ(table_dispatch('u', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 2);
  EXPECT_FALSE(record_locked(2));
  // Finding the record again replaces rec_ with the stored bytes, so the check shows what the
  // table holds and not what the test put in the buffer.
  find_item(2);
  EXPECT_EQ(subject(), "changed");

  find_item(3);
  ASSERT_EQ(table_dispatch('l', &h_, 1), 0);
  EXPECT_EQ(table_dispatch('d', &h_, 0), 0);
  // The delete leaves the number of the deleted record in recno although the engine has no current
  // record any more; the second delete turns it into -1.
  EXPECT_EQ(h_.recno, 3);
  EXPECT_FALSE(record_locked(3));
  // The engine's status shows through: no current record after a delete.
  EXPECT_EQ(table_dispatch('d', &h_, 0), kErrNoCurrent);
  EXPECT_EQ(h_.recno, -1);
  EXPECT_EQ(record_count(), 2);
}

TEST_F(DispatchTest, AFailedUnlockAfterADeleteIsBusyWithTheDeleteDone) {
  open();
  insert_items(2);
  find_item(2);
  ASSERT_EQ(table_dispatch('l', &h_, 1), 0);
  {
    CountingHost counting;
    // Every unlock request fails from here on, while the delete itself goes through.
    counting->fail_kind(host::OpKind::kUnlock, true);
    EXPECT_EQ(table_dispatch('d', &h_, 0), kStatusBusy);
    counting->fail_kind(host::OpKind::kUnlock, false);
  }
  // Here busy does not mean that nothing happened: the record is gone, and -2 tells this apart
  // from the -1 of a command that failed. Repeating the delete would be wrong.
  EXPECT_EQ(h_.recno, -2);
  EXPECT_EQ(record_count(), 1);
  // The lock is still held and listed; "k" gives it back.
  EXPECT_TRUE(record_locked(2));
  EXPECT_EQ(table_dispatch('k', &h_, 0), 0);
  EXPECT_FALSE(record_locked(2));
}

TEST_F(DispatchTest, WritesWaitForTheUpdateLock) {
  open();
  LockHolder holder;
  ASSERT_TRUE(holder.start(area_.lock_file(), {{testing_support::lock_update_at(kMailtocoSlot), 1}}, 200))
      << holder.reply();
  set_item("00000001");
  auto start = std::chrono::steady_clock::now();
  CountingHost counting;
  EXPECT_EQ(table_dispatch('w', &h_, 0), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The bound stays well below the 200 given to the holder, since part of its hold passes before
  // the clock is read.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  // Paused between the attempts: far fewer than a busy loop would make.
  EXPECT_GT(counting->count(host::OpKind::kLock), 1u);
  EXPECT_LT(counting->count(host::OpKind::kLock), 1000u);
  EXPECT_EQ(h_.recno, 1);
  holder.wait();
}

TEST_F(DispatchTest, ReadOnlyHandlesChangeNothing) {
  open();
  insert_items(2);
  // open() wipes the handle, so the writable open has to end before the read-only one begins.
  ASSERT_EQ(table_dispatch('c', &h_, 0), 0);
  open("r");
  find_item(2);
  for (char c : std::string("duwlnk")) {
    SCOPED_TRACE(c);
    set_item("00000009");
    CountingHost counting;
    // The status is 0, as for a command that did its work; a caller cannot tell from it that
    // nothing was written or locked.
    EXPECT_EQ(table_dispatch(c, &h_, 2), 0);
    EXPECT_EQ(h_.recno, 2);
    EXPECT_EQ(counting->count(host::OpKind::kLock), 0u);
    EXPECT_EQ(counting->count(host::OpKind::kUnlock), 0u);
    EXPECT_EQ(counting->count(host::OpKind::kWrite), 0u);
  }
  // Finds take no lock either.
  set_item("00000001");
  {
    CountingHost counting;
    EXPECT_EQ(table_dispatch('p', &h_, 2), 0);
    EXPECT_EQ(counting->count(host::OpKind::kLock), 0u);
  }
  EXPECT_EQ(record_count(), 2);
}

TEST_F(DispatchTest, SuspendAndReopenReturnToTheRememberedRecord) {
  open();
  insert_items(4);
  find_item(2);
  ASSERT_EQ(table_dispatch('l', &h_, 1), 0);
  // Kept to show that "y" comes back to the very same lock-file node and has not attached a new
  // one.
  lock_file_node* slot = h_.lock_slot;
  EXPECT_EQ(table_dispatch('z', &h_, 0), 0);
  EXPECT_EQ(h_.is_open, 1);
  EXPECT_EQ(h_.recno, 2);
  EXPECT_TRUE(record_locked(2));
  EXPECT_EQ(testing_support::lock_file_open_count(area_.lock_file(), kMailtocoSlot), 1);

  EXPECT_EQ(table_dispatch('y', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 2);
  EXPECT_EQ(h_.lock_slot, slot);
  EXPECT_TRUE(record_locked(2));
  // Stepping on to record 3 shows that the place in the index was restored as well as the record
  // number.
  EXPECT_EQ(table_dispatch('r', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 3);
}

TEST_F(DispatchTest, TheCounterSteps) {
  std::vector<testing_support::LockEntrySpec> entries = testing_support::sample_lock_entries();
  entries[kMailtocoSlot].counter = 40000;  // -25536 as a signed value
  // Replaces the lock file written by SetUp, which must happen before open() attaches it.
  ASSERT_TRUE(area_.write_lock_file(entries));
  open();
  // The command returns the size of the signed value: 40000 is -25536 in 16 bits and gives 25536.
  // The next value, 40001, is -25535 and gives 25535, so the results fall while the counter in the
  // file rises.
  EXPECT_EQ(table_dispatch('t', &h_, 0), 25536);
  EXPECT_EQ(table_dispatch('t', &h_, 0), 25535);
  EXPECT_EQ(testing_support::lock_file_counter(area_.lock_file(), kMailtocoSlot), 40002);

  // A table without an entry steps the process's own counter; no open
  // handle is needed.
  table_handle other{};
  other.name = "NOENTRY";
  other.mode = "u";
  other.dir = area_.dir();
  uint16_t& fallback_counter = access_layer().locks.fallback_counter;
  fallback_counter = 100;
  EXPECT_EQ(table_dispatch('t', &other, 0), 100);
  EXPECT_EQ(table_dispatch('t', &other, 0), 101);
  EXPECT_EQ(fallback_counter, 102);
}

TEST_F(DispatchTest, TheFirstCommandSeedsTheFallbackCounter) {
  // Unseeded after the fixture's reset.
  const uint16_t& fallback_counter = access_layer().locks.fallback_counter;
  // 0 stands for "not seeded yet".
  ASSERT_EQ(fallback_counter, 0);
  // The clock is read before and after the command, because it may move on in between; the seed
  // may match either reading.
  int64_t t0 = host::current_host().now();
  table_handle closed{};
  EXPECT_EQ(table_dispatch('p', &closed, 0), kStatusNotOpen);
  int64_t t1 = host::current_host().now();
  // Takes the low 16 bits as a signed number and drops the sign: 40000 becomes -25536 and then
  // 25536. The absolute value is formed as an int, so -32768 gives 32768 without overflow.
  auto seed = [](int64_t t) {
    return static_cast<uint16_t>(std::abs(static_cast<int>(static_cast<int16_t>(t & 0xFFFF))));
  };
  // A seed of 0 would look the same as no seed, so the checks below would mean nothing.
  if (seed(t0) == 0 || seed(t1) == 0) GTEST_SKIP() << "the clock's low half is 0 just now";
  EXPECT_TRUE(fallback_counter == seed(t0) || fallback_counter == seed(t1)) << fallback_counter;
  // Once seeded it is left alone.
  uint16_t seeded = fallback_counter;
  table_dispatch('p', &closed, 0);
  EXPECT_EQ(fallback_counter, seeded);
}

TEST_F(DispatchTest, UnknownCommandsChangeNothing) {
  open();
  insert_items(1);
  // An unknown letter returns 0, just like success.
  EXPECT_EQ(table_dispatch('q', &h_, 0), 0);
  EXPECT_EQ(h_.recno, 1);
}

// A host whose file system has no byte-range locks.
class NoLocksHost : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int lock_region(int, int64_t, int64_t) override { return host::kLockUnavailable; }
  int unlock_region(int, int64_t, int64_t) override { return host::kLockUnavailable; }
};

// Another workstation's change of item 2's subject, made straight in the
// data file.
void change_subject_elsewhere(const std::string& data_path, const char* from, const char* to) {
  // Overwrites the first place where the old text occurs, so that text must be unique in the file
  // and the new one equally long; a longer one would run into the bytes that follow. The ASSERTs
  // return from this helper alone, hence ASSERT_NO_FATAL_FAILURE around the calls.
  std::vector<uint8_t> bytes = testing_support::read_file(data_path);
  std::string text(bytes.begin(), bytes.end());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  FILE* f = std::fopen(data_path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(to, 1, std::strlen(to), f), std::strlen(to));
  std::fclose(f);
}

// Only a real hold of the update lock lets the engine answer from what it
// read during the hold, and its end drops that: a change another program
// makes after the hold is seen.  Without an entry in the lock file, or
// without locking, a hold is no hold and every read goes to the file.
TEST_F(DispatchTest, OnlyARealHoldKeepsWhatWasReadAndOnlyUntilItEnds) {
  open();
  insert_items(3);
  const std::string data = host::resolve_case(area_.file("MAILTOCO"));
  {
    CountingHost counting;
    ASSERT_TRUE(begin_update_hold(&h_));
    EXPECT_TRUE(h_.table->held);
    h_.recno = 2;
    ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
    EXPECT_EQ(subject(), "subject 2");
    // Taken after the first read of record 2, so any later increase means the file was read again.
    uint64_t reads = counting->count(host::OpKind::kRead);
    ASSERT_TRUE(begin_update_hold(&h_));  // nested: the same hold
    ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
    // Holds nest: this ends the inner one, and the table stays held until the outer one ends too.
    end_update_hold(&h_);
    EXPECT_TRUE(h_.table->held);
    ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
    EXPECT_EQ(counting->count(host::OpKind::kRead), reads) << "read again within the hold";
    end_update_hold(&h_);
    EXPECT_FALSE(h_.table->held);
  }
  ASSERT_NO_FATAL_FAILURE(change_subject_elsewhere(data, "subject 2", "SUBJECT 2"));
  // recno is still 2, so this reads the same record; the new text can only come from the file.
  ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
  EXPECT_EQ(subject(), "SUBJECT 2") << "the end of the hold did not drop what it kept";

  // Locking unavailable: the hold is not real and keeps nothing.
  {
    NoLocksHost no_locks(host::native_host());
    testing_support::ScopedHost use(&no_locks);
    EXPECT_FALSE(begin_update_hold(&h_));
    EXPECT_FALSE(h_.table->held);
    // This read comes before the change on purpose: had the handle wrongly kept the record, the
    // read after the change would show the old text.
    ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
    ASSERT_NO_FATAL_FAILURE(change_subject_elsewhere(data, "SUBJECT 2", "Subject 2"));
    ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
    EXPECT_EQ(subject(), "Subject 2");
    end_update_hold(&h_);
  }

  // No entry in the lock file: likewise.
  table_dispatch('c', &h_, 0);
  // The table is closed and the layer reset before the lock file is rewritten, so the next open
  // attaches the new contents.
  access_reset();
  std::vector<testing_support::LockEntrySpec> entries = testing_support::sample_lock_entries();
  // The last character is a zero instead of the letter O, so the number of entries stays the same
  // but none matches the table.
  entries[kMailtocoSlot].name = "MAILTOC0";
  ASSERT_TRUE(area_.write_lock_file(entries));
  open();
  EXPECT_FALSE(begin_update_hold(&h_));
  EXPECT_FALSE(h_.table->held);
  // open() cleared the handle, so the record to read has to be named again.
  h_.recno = 2;
  ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
  ASSERT_NO_FATAL_FAILURE(change_subject_elsewhere(data, "Subject 2", "subject 2"));
  ASSERT_EQ(table_dispatch('x', &h_, 0), 0);
  EXPECT_EQ(subject(), "subject 2");
  end_update_hold(&h_);
}

// Record numbers beyond 16 bits: a sequential table of 70010 records.
TEST(DispatchWideRecords, RecordNumbersAbove65535StayWhole) {
  access_reset();
  testing_support::TempDir tmp;
  testing_support::DictSpec dspec;
  dspec.rec_len = 8;
  dspec.rec_base = 1;
  dspec.org = 1;
  dspec.fields = {{"VALUE", 1, 7, 0}};
  dspec.keys = {{1}, {1}};
  ASSERT_TRUE(testing_support::write_file(tmp.file("BIG.D"), testing_support::dictionary_bytes(dspec)));
  const int32_t kRecords = 70010;
  std::vector<uint8_t> data(static_cast<size_t>(kRecords) * 8, 0);
  for (int32_t r = 1; r <= kRecords; ++r) {
    // Record r starts at byte (r - 1) * 8: one status byte, then six digits and their terminator,
    // which fill the 7-byte field.
    uint8_t* p = &data[static_cast<size_t>(r - 1) * 8];
    p[0] = kRecActive;
    std::snprintf(reinterpret_cast<char*>(p + 1), 7, "%06d", r % 1000000);
  }
  ASSERT_TRUE(testing_support::write_file(tmp.file("BIG"), data));
  ASSERT_TRUE(testing_support::write_lock_file(tmp.path(), {{"BIG", 0, 0}}));
  std::string dir = testing_support::dos_dir_of(tmp.path());

  uint8_t rec[8] = {};
  table_handle h{};
  h.name = "BIG";
  h.mode = "u";
  h.dir = dir.c_str();
  h.record = rec;
  h.index_no = 1;
  ASSERT_EQ(table_dispatch('o', &h, 0), 0);
  // 32768 no longer fits a signed 16-bit number, and cut to 16 bits 65536 would become 0 and 70001
  // would become 4465. The locks are kept until the close, and a lock file with one entry has room
  // for 3 * 1 = 3 of them, so a fourth number here would be refused.
  for (int32_t r : {32768, 65536, 70001}) {
    SCOPED_TRACE(r);
    h.recno = r;
    ASSERT_EQ(table_dispatch('x', &h, 0), 0);
    EXPECT_EQ(h.recno, r);
    char want[8];
    std::snprintf(want, sizeof want, "%06d", r);
    EXPECT_STREQ(reinterpret_cast<char*>(rec), want);
    ASSERT_EQ(table_dispatch('g', &h, 0), 0);
    EXPECT_EQ(h.recno, r);
    ASSERT_EQ(table_dispatch('l', &h, 1), 0);
    EXPECT_EQ(h.recno, r);
    // N = 1: slot width 1, record locks from byte 22.
    std::vector<int> got = testing_support::probe_regions(tmp.file("TALVERN.LOK"), {{22u + (static_cast<uint32_t>(r) << 1), 1}});
    // For record 70001 the byte probed is 22 + 140002 = 140024; a number cut to 16 bits would have
    // locked 22 + 8930 = 8952 instead.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0], 0);
  }
  EXPECT_EQ(table_dispatch('c', &h, 0), 0);
  access_reset();
}

}  // namespace
