// dinsert, dupdate and ddelete: record places (appending, the free-record
// chain, hashed slots and the linear-probe clean-up), the index entries
// they keep in step, and failures half-way through, which must leave the
// files consistent and report the failure that stopped them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/codec.h"
#include "engine/internal.h"
#include "host/fault_host.h"
#include "tests/support/btree_fixture.h"
#include "tests/support/test_table.h"

namespace {

using testing_support::block_of;
using testing_support::DataRecord;
using testing_support::DictSpec;
using testing_support::IndexImage;
using testing_support::IoLog;
using testing_support::ScopedHost;
using testing_support::TestTable;
using testing_support::verify_faults;
using testing_support::word_of;
using Bytes = std::vector<uint8_t>;

// A keyed table: K (text 8, index 0), N (2-byte integer, index 1), S (text
// 8, index 2) and F (text 10, no index).  Records are 29 bytes; the
// application buffer without a buffer list is the 28 field bytes.
constexpr int kRecLen = 29;
// The fields take 8 + 2 + 8 + 10 = 28 bytes; the status byte in front of them makes up the 29 of
// kRecLen.
constexpr int kBufLen = 28;

// Field offsets count from the first field byte, not from the status byte, so F at 18 with 10
// bytes ends at 28. The key lists hold field numbers counted from 1: index 0 is field 1 (K), index
// 1 field 2 (N), index 2 field 3 (S).
DictSpec chg_dict(int16_t flags = 0) {
  DictSpec s;
  s.rec_len = kRecLen;
  s.rec_base = 1;
  s.org = 5;
  s.flags = flags;
  s.fields = {{"K", 1, 8, 0}, {"N", 2, 2, 8}, {"S", 1, 8, 10}, {"F", 1, 10, 18}};
  s.keys = {{1}, {2}, {3}};
  return s;
}

// Pads with blanks up to len and cuts longer text, so exactly len bytes are written. The caller
// must have at + len bytes in b.
void put_text(Bytes& b, size_t at, const std::string& s, size_t len) {
  for (size_t i = 0; i < len; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

Bytes chg_buf(const std::string& k, int n, const std::string& s, const std::string& f = "") {
  Bytes b(kBufLen, 0);
  put_text(b, 0, k, 8);
  put16(b.data() + 8, n);
  put_text(b, 10, s, 8);
  put_text(b, 18, f, 10);
  return b;
}

// Record n of a data file image (reserve_zero: record n at n * rec_len).
Bytes record_of(const Bytes& file, int n, int rec_len, bool reserve_zero) {
  // With 29-byte records, record 4 starts at 116 when record 0 is reserved for the chain header
  // and at 87 when it is not.
  size_t off = static_cast<size_t>(reserve_zero ? n : n - 1) * rec_len;
  // Bytes past the end of the file stay 0xEE, so a missing or cut-off record can't pass for one
  // filled with zeros.
  Bytes r(static_cast<size_t>(rec_len), 0xEE);
  for (size_t i = 0; i < r.size() && off + i < file.size(); ++i) r[i] = file[off + i];
  return r;
}

Bytes stored(uint8_t status, const Bytes& fields) {
  Bytes r(fields.size() + 1, 0);
  r[0] = status;
  std::copy(fields.begin(), fields.end(), r.begin() + 1);
  return r;
}

// A deleted record: status 0x64, the chain link at byte 1, zeros.
Bytes deleted_with_link(int32_t link) {
  Bytes r(kRecLen, 0);
  r[0] = kRecDeleted;
  put32(r.data() + 1, link);
  return r;
}
// The header of a chain that has been used: active status and the first free record in bytes 1 to
// 4. After the last free record is taken the head is 0 but the status stays active, which differs
// from the all-zero header written into a new file.
Bytes chain_header(int32_t head) {
  Bytes r(kRecLen, 0);
  r[0] = kRecActive;
  put32(r.data() + 1, head);
  return r;
}

// Fixture for the keyed table. A test calls open() to get a fresh table with records 1 to n, makes
// a record current with position(), changes it, and then compares raw file bytes and asks
// verify_faults whether records and index entries still agree.
class Changes : public ::testing::Test {
 protected:
  // Starts from an empty data file and an empty index on every call, so tests can call it again
  // for each case of a loop. Records go in by ascending number, which makes record i hold
  // fields(i); the expected values in the tests rely on that.
  void open(int16_t flags, int records = 0) {
    tt_ = std::make_unique<TestTable>(chg_dict(flags));
    // rec() needs this to find records: with reuse, record 0 is the chain header and shifts the
    // others by one record length.
    reuse_ = (flags & 1) != 0;
    ASSERT_TRUE(testing_support::write_file(tt_->data_path(), {}));
    ASSERT_TRUE(tt_->write_index(IndexImage()));
    t_ = tt_->open("u");
    ASSERT_NE(t_, nullptr);
    for (int i = 1; i <= records; ++i) ASSERT_EQ(insert(i), i) << derror();
    forget_earlier_error();
  }
  // Record i's fields: key "R<i>", N = i % 3 (duplicates), S "S<i>".
  static Bytes fields(int i, const std::string& f = "") {
    // K and S are unique per record, while N repeats: records 1, 4, 7 and 10 all have N = 1. Index
    // 1 therefore has to tell entries with equal keys apart by their record when one is removed.
    return chg_buf("R" + std::to_string(i), i % 3, "S" + std::to_string(i), f);
  }
  int32_t insert(int i) {
    Bytes b = fields(i);
    return dinsert(b.data(), t_);
  }
  // The bytes read are thrown away; the point is that a successful dread makes record n the
  // current one, on which ddelete and dupdate act.
  bool position(int32_t n) {
    Bytes b(kBufLen);
    return dread(b.data(), n, t_) == n;
  }
  Bytes data() const { return tt_->data_bytes(); }
  Bytes index() const { return tt_->index_bytes(); }
  Bytes rec(int n) const { return record_of(data(), n, kRecLen, reuse_); }

  std::unique_ptr<TestTable> tt_;
  db_table* t_ = nullptr;
  bool reuse_ = false;
};

// ---------------------------------------------------------------------------
// Record places
// ---------------------------------------------------------------------------

TEST_F(Changes, WithoutReuseRecordsAlwaysGoAtTheEnd) {
  open(0, 10);
  EXPECT_EQ(insert(11), 11);
  ASSERT_TRUE(position(4));
  size_t size = data().size();
  EXPECT_EQ(ddelete(t_), 4);
  // Without reuse there is no chain, so the link bytes are zero as well and the record is the
  // status byte followed by 28 zeros.
  Bytes want(kRecLen, 0);
  want[0] = kRecDeleted;
  EXPECT_EQ(rec(4), want);
  EXPECT_EQ(data().size(), size);
  // Record 4 is free at this point, yet the new record goes behind record 11.
  EXPECT_EQ(insert(12), 12);
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Changes, DeletedRecordsAreReusedLastInFirstOut) {
  open(kReuseDeleted);
  // The first insertion into an empty file writes an empty chain header
  // (record 0, all zero) and then record 1.
  IoLog log;
  {
    ScopedHost h(&log);
    ASSERT_EQ(insert(1), 1);
  }
  // The log also holds index writes, so it is filtered by file. The order matters: the header at
  // offset 0 has to exist before record 1 is written at 29.
  std::vector<int64_t> offsets;
  for (const auto& o : log.ops()) {
    if (o.kind == 'w' && o.fd == t_->data_fd) offsets.push_back(o.off);
  }
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, kRecLen}));
  EXPECT_EQ(rec(0), Bytes(kRecLen, 0));
  for (int i = 2; i <= 10; ++i) ASSERT_EQ(insert(i), i);

  ASSERT_TRUE(position(4));
  EXPECT_EQ(ddelete(t_), 4);
  EXPECT_EQ(rec(4), deleted_with_link(0));
  EXPECT_EQ(rec(0), chain_header(4));
  // The second deletion goes in front of the first: the header now points to 7, record 7 links to
  // 4, and record 4 ends the chain with link 0.
  ASSERT_TRUE(position(7));
  EXPECT_EQ(ddelete(t_), 7);
  EXPECT_EQ(rec(7), deleted_with_link(4));
  EXPECT_EQ(rec(0), chain_header(7));
  EXPECT_EQ(verify_faults(t_), "");

  // Insertions take the head and move the header on to that record's link: first 7 (head becomes
  // 4), then 4 (head becomes 0). With the chain empty, the third insertion appends record 11 after
  // the ten existing ones.
  EXPECT_EQ(insert(21), 7);
  EXPECT_EQ(rec(0), chain_header(4));
  EXPECT_EQ(insert(22), 4);
  EXPECT_EQ(rec(0), chain_header(0));
  EXPECT_EQ(insert(23), 11);
  EXPECT_EQ(rec(11), stored(kRecActive, fields(23)));
  EXPECT_EQ(verify_faults(t_), "");
}

// A head that does not lead to a deleted record must not be followed. With head 2, the insertion
// would overwrite a live record and take its key text for a link. Instead the new record is
// appended as number 4 and the header is reset to zeros.
TEST_F(Changes, UnusableChainHeadIsDropped) {
  struct {
    const char* what;
    int32_t head;
  } cases[] = {{"past the record count", 99}, {"an active record", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(kReuseDeleted, 3);
    Bytes before2 = rec(2);
    Bytes f = data();
    Bytes h = chain_header(c.head);
    std::copy(h.begin(), h.end(), f.begin());
    // The table stays open while its file is replaced, so the insertion sees the bad head just by
    // reading the header from the file.
    ASSERT_TRUE(testing_support::write_file(tt_->data_path(), f));
    EXPECT_EQ(insert(4), 4);
    EXPECT_EQ(rec(0), Bytes(kRecLen, 0));
    EXPECT_EQ(rec(2), before2);
    EXPECT_EQ(verify_faults(t_), "");
  }
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

TEST_F(Changes, UpdateOfNonKeyFieldsKeepsEveryEntry) {
  open(0, 3);
  ASSERT_TRUE(position(2));
  Bytes before = index();
  Bytes b = fields(2, "changed");
  IoLog log;
  {
    ScopedHost h(&log);
    EXPECT_EQ(dupdate(b.data(), t_), 2);
  }
  // Counting writes is stricter than the byte comparison that follows, which would miss a block
  // rewritten with the same contents.
  EXPECT_EQ(log.writes_on(t_->index_fd), 0);
  EXPECT_EQ(index(), before);
  EXPECT_EQ(rec(2), stored(kRecActive, b));
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Changes, UpdateOfAnIndexTwoKeyMovesOnlyThatEntry) {
  open(0, 3);
  // Selects an index other than the one whose key will change, to show that dupdate leaves the
  // caller's selection alone although it works in index 2.
  ASSERT_EQ(dseti(1, t_), 6);
  ASSERT_TRUE(position(2));
  Bytes before = index();
  // The index file starts with one word per index, holding the number of its root block. Comparing
  // both these words and the root blocks shows that indexes 0 and 1 were not touched.
  int32_t roots[3] = {word_of(before, 0), word_of(before, 1), word_of(before, 2)};
  Bytes b = chg_buf("R2", 2, "ZZ");
  EXPECT_EQ(dupdate(b.data(), t_), 2);
  EXPECT_EQ(t_->cur_index, 1);
  Bytes after = index();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(word_of(after, i), roots[i]);
    EXPECT_EQ(block_of(after, roots[i]), block_of(before, roots[i])) << "index " << i;
  }
  EXPECT_NE(block_of(after, word_of(after, 2)), block_of(before, roots[2]));
  EXPECT_EQ(verify_faults(t_), "");
  // Index 2 now finds the record by its new key.
  ASSERT_EQ(dseti(2, t_), 12);
  Bytes found(kBufLen);
  // The search uses the key field of the selected index, so K and N can stay blank and zero in the
  // probe.
  Bytes probe = chg_buf("", 0, "ZZ");
  EXPECT_EQ(dfindi(probe.data(), t_), 2);
}

TEST_F(Changes, UpdateThatChangesKeyZeroIsRefusedAndWritesNothing) {
  open(0, 3);
  ASSERT_TRUE(position(2));
  Bytes d = data(), i = index();
  // N and S keep the values of record 2, so the changed K is the sole reason for the refusal. The
  // check has to come before any index or record write, since nothing is taken back here.
  Bytes b = chg_buf("OTHER", 2, "S2");
  IoLog log;
  {
    ScopedHost h(&log);
    EXPECT_EQ(dupdate(b.data(), t_), -1);
  }
  EXPECT_EQ(db_error_state().operation, kOpUpdate);
  EXPECT_EQ(derror(), kErrKeyChange);
  EXPECT_EQ(log.writes(), 0);
  EXPECT_EQ(data(), d);
  EXPECT_EQ(index(), i);
}

TEST_F(Changes, UpdateThroughAPartialBufferListKeepsTheOtherFields) {
  open(0, 3);
  const char* names[] = {"K", "F", nullptr};
  ASSERT_EQ(dblist(names, t_), 18);
  // With this buffer list K lies at 0 and F directly behind it at 8, 18 bytes in all. N and S are
  // missing from the buffer and must come from the stored record. K has to be passed unchanged,
  // because a new key 0 is refused.
  Bytes b(18, ' ');
  std::memcpy(b.data(), "R2", 2);
  std::memcpy(b.data() + 8, "new F", 5);
  ASSERT_EQ(dread(Bytes(18).data(), 2, t_), 2);
  EXPECT_EQ(dupdate(b.data(), t_), 2);
  EXPECT_EQ(rec(2), stored(kRecActive, chg_buf("R2", 2, "S2", "new F")));
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Changes, DeleteOrUpdateWithoutCurrentRecordFails) {
  open(0, 3);
  ASSERT_TRUE(position(2));
  EXPECT_EQ(ddelete(t_), 2);
  // The first deletion leaves no current record, so repeating it must not touch record 2 again,
  // and the update below fails for the same reason.
  EXPECT_EQ(ddelete(t_), -1);
  EXPECT_EQ(db_error_state().operation, kOpDelete);
  EXPECT_EQ(derror(), kErrNoCurrent);
  Bytes b = fields(2);
  EXPECT_EQ(dupdate(b.data(), t_), -1);
  EXPECT_EQ(db_error_state().operation, kOpUpdate);
  EXPECT_EQ(derror(), kErrNoCurrent);
  EXPECT_EQ(verify_faults(t_), "");
}

// ---------------------------------------------------------------------------
// Hashed tables
// ---------------------------------------------------------------------------

// A hashed table of 11 slots (probe limit 6) with linear probing and key K
// (text 8 bytes) in records of 20 bytes.
DictSpec hashed_dict(int16_t flags) {
  DictSpec s = testing_support::simple_dict(20, kOrgHashed, flags);
  s.record_count = 11;
  s.probe_method = 1;
  return s;
}

// Keys are padded with zeros here, not blanks. The padding matters because the hash is taken over
// all 8 key bytes.
DataRecord hrec(uint8_t status, const std::string& key = "") {
  DataRecord r;
  r.status = status;
  r.fields.assign(19, 0);
  for (size_t i = 0; i < key.size() && i < 8; ++i) r.fields[i] = static_cast<uint8_t>(key[i]);
  return r;
}

// A deleted mark must stay while a probe walk may have to pass it to reach a later slot. With slot
// 7 never written, walks end there anyway, so slot 6 and the deleted slot 5 before it become
// empty, up to the active slot 4. With slot 7 active, both marks stay. The expected result is 4 or
// 7 accordingly, not the deleted slot 6.
TEST(HashedChanges, DeletionEmptiesDeletedSlotsNoWalkNeeds) {
  struct {
    const char* what;
    uint8_t slot7;
    int32_t result;
    uint8_t slot5_after, slot6_after;
  } cases[] = {{"slot 7 never written", 0, 4, 0, 0},
               {"slot 7 active", kRecActive, 7, kRecDeleted, kRecDeleted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable tt(hashed_dict(0));
    ASSERT_TRUE(tt.write_data({hrec(0), hrec(0), hrec(0), hrec(kRecActive, "D"),
                               hrec(kRecDeleted), hrec(kRecActive, "F"), hrec(c.slot7, "G")}));
    db_table* t = tt.open("u");
    ASSERT_NE(t, nullptr);
    Bytes before = tt.data_bytes();
    Bytes buf(19);
    ASSERT_EQ(dread(buf.data(), 6, t), 6);
    EXPECT_EQ(ddelete(t), c.result);
    Bytes after = tt.data_bytes();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(record_of(after, 4, 20, false), record_of(before, 4, 20, false));
    Bytes five = record_of(after, 5, 20, false), six = record_of(after, 6, 20, false);
    EXPECT_EQ(five[0], c.slot5_after);
    EXPECT_EQ(six[0], c.slot6_after);
    EXPECT_EQ(Bytes(six.begin() + 1, six.end()), Bytes(19, 0));
    EXPECT_EQ(record_of(after, 7, 20, false), record_of(before, 7, 20, false));
    EXPECT_EQ(t->have_current, 0);
  }
}

TEST(HashedChanges, InsertionReusesTheFirstDeletedSlotOfTheWalk) {
  uint8_t key[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  int32_t home = static_cast<int32_t>(hash_key(0, key, 8) % 11) + 1;
  // Linear probing wraps round: after slot 5 comes 6, and after slot 11 comes 11 % 11 + 1 = 1.
  int32_t next = home % 11 + 1;
  for (int16_t flags : {int16_t{0}, kReuseDeleted}) {
    SCOPED_TRACE(flags ? "reusing deleted slots" : "not reusing");
    TestTable tt(hashed_dict(flags));
    std::vector<DataRecord> recs(11, hrec(0));
    recs[static_cast<size_t>(home - 1)] = hrec(kRecDeleted);
    ASSERT_TRUE(tt.write_data(recs));
    db_table* t = tt.open("u");
    ASSERT_NE(t, nullptr);
    Bytes buf(19, 0);
    std::memcpy(buf.data(), key, 3);
    // Just the home slot is marked deleted and the rest were never written. With reuse the record
    // goes home; without it the walk steps over the mark to the next slot.
    int32_t want = flags ? home : next;
    EXPECT_EQ(dinsert(buf.data(), t), want);
    Bytes r = record_of(tt.data_bytes(), want, 20, flags != 0);
    EXPECT_EQ(r[0], kRecActive);
    EXPECT_EQ(0, std::memcmp(r.data() + 1, key, 8));
  }
}

TEST(HashedChanges, FullProbeWalkFailsWithHashFull) {
  TestTable tt(hashed_dict(0));
  std::vector<DataRecord> recs;
  // The keys don't sit where they hash to, which makes no difference: with all 11 slots active, a
  // walk from any home slot finds no place.
  for (int i = 1; i <= 11; ++i) recs.push_back(hrec(kRecActive, "K" + std::to_string(i)));
  ASSERT_TRUE(tt.write_data(recs));
  db_table* t = tt.open("u");
  ASSERT_NE(t, nullptr);
  Bytes before = tt.data_bytes();
  Bytes buf(19, 0);
  std::memcpy(buf.data(), "new", 3);
  EXPECT_EQ(dinsert(buf.data(), t), -1);
  EXPECT_EQ(db_error_state().operation, kOpInsert);
  EXPECT_EQ(derror(), kErrHashFull);
  EXPECT_EQ(tt.data_bytes(), before);
}

// ---------------------------------------------------------------------------
// Failures half-way: the files stay consistent, the first failure is
// reported.
// ---------------------------------------------------------------------------

TEST_F(Changes, FailedChainHeaderWriteStopsTheInsertion) {
  open(kReuseDeleted);
  host::FaultHost fault(host::posix_host());
  // The chain header is the first thing an insertion writes into an empty file with reuse, so its
  // failure must leave the data file empty and the index without entries.
  fault.fail_kind(host::OpKind::kWrite, true);
  {
    ScopedHost h(&fault);
    EXPECT_EQ(insert(1), -1);
  }
  EXPECT_EQ(db_error_state().operation, kOpWriteRecord);
  EXPECT_EQ(derror(), kErrShortTransfer);
  EXPECT_TRUE(data().empty());
  EXPECT_EQ(index(), Bytes(1024, 0));
}

TEST_F(Changes, FailedRecordWriteTakesBackTheEntries) {
  for (int16_t flags : {int16_t{0}, kReuseDeleted}) {
    for (bool short_write : {false, true}) {
      SCOPED_TRACE(std::string(flags ? "reuse " : "append ") + (short_write ? "short" : "error"));
      open(flags, 5);
      if (flags) {  // the new record takes record 3 from the chain
        ASSERT_TRUE(position(3));
        ASSERT_EQ(ddelete(t_), 3);
      }
      Bytes chain_before = flags ? rec(0) : Bytes();
      int32_t place = flags ? 3 : 6;
      IoLog log;
      // The write to fail is picked by its offset: record 3 at 3 * 29 = 87 with reuse, record 6 at
      // 5 * 29 = 145 when appending.
      log.fail_write(t_->data_fd, static_cast<int64_t>(flags ? place : place - 1) * kRecLen, 1,
                     short_write);
      {
        ScopedHost h(&log);
        EXPECT_EQ(insert(9), -1);
      }
      EXPECT_TRUE(log.fired());
      EXPECT_EQ(db_error_state().operation, kOpWriteRecord);
      EXPECT_EQ(derror(), kErrShortTransfer);
      EXPECT_EQ(verify_faults(t_), "");
      if (flags) {
        // The head must still name record 3, or the free place would be lost to later insertions.
        EXPECT_EQ(rec(0), chain_before);
      }
      // The table goes on working: the next insertion takes the same place.
      EXPECT_EQ(insert(9), flags ? place : short_write ? place + 1 : place);
      EXPECT_EQ(verify_faults(t_), "");
    }
  }
}

TEST_F(Changes, FailedBlockWriteInALaterIndexTakesBackTheEarlierEntries) {
  open(0, 5);
  Bytes d = data(), i = index();
  int32_t root2 = word_of(i, 2);
  IoLog log;
  // Blocks are 512 bytes and addressed by number. Indexes are changed in order, so when the root
  // of index 2 can't be written, the new entries in 0 and 1 are already there and must be removed
  // again.
  log.fail_write(t_->index_fd, static_cast<int64_t>(root2) * 512);
  {
    ScopedHost h(&log);
    EXPECT_EQ(insert(6), -1);
  }
  EXPECT_TRUE(log.fired());
  const db_error& e = db_error_state();
  EXPECT_EQ(e.code, kErrIndexBlock);
  EXPECT_EQ(e.operation, kOpAddKey);
  EXPECT_EQ(e.detail, root2);
  forget_expected_error(kErrIndexBlock);
  EXPECT_EQ(data(), d);
  EXPECT_EQ(index(), i);
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Changes, DamagedLaterIndexStopsTheInsertionBeforeTheRecord) {
  open(0, 5);
  Bytes i = index();
  int32_t root1 = word_of(i, 1);
  i[static_cast<size_t>(root1) * 512] = 0x7F;  // count far above M
  ASSERT_TRUE(testing_support::write_file(tt_->index_path(), i));
  Bytes d = data();
  EXPECT_EQ(insert(6), -1);
  EXPECT_EQ(db_error_state().detail, root1);
  EXPECT_EQ(derror(), kErrIndexBlock);
  EXPECT_EQ(data(), d);
  // This compares with the damaged image: the entry already added to index 0 is gone again, and
  // the damaged block was left as it was.
  EXPECT_EQ(index(), i);
}

// A deletion removes the index entries before it marks the record, so a failure in between must
// restore them. The dividing line is the status byte: once a short write has stored it, the record
// counts as deleted and its entries must stay out, though ddelete still returns -1.
TEST_F(Changes, DeletionFailingBeforeTheRecordIsDeletedPutsEntriesBack) {
  struct {
    const char* what;
    bool reuse;
    bool fail_chain_read;  // else the deletion's own write
    bool short_write;
    bool still_active;
  } cases[] = {
      {"chain header read fails", true, true, false, true},
      {"record write fails", false, false, false, true},
      {"record write fails, chain", true, false, false, true},
      {"record write cut short", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.reuse ? kReuseDeleted : 0, 5);
    ASSERT_TRUE(position(3));
    Bytes r3 = rec(3);
    IoLog log;
    if (c.fail_chain_read) {
      log.fail_read(t_->data_fd, 0);
    } else {
      // Record 3 starts at 3 * 29 = 87 behind a chain header and at 2 * 29 = 58 without one.
      log.fail_write(t_->data_fd, static_cast<int64_t>(c.reuse ? 3 : 2) * kRecLen, 1,
                     c.short_write);
    }
    {
      ScopedHost h(&log);
      EXPECT_EQ(ddelete(t_), -1);
    }
    EXPECT_TRUE(log.fired());
    EXPECT_EQ(derror(), kErrShortTransfer);
    EXPECT_EQ(verify_faults(t_), "");
    if (c.still_active) {
      EXPECT_EQ(rec(3), r3);
      // Record 3 is found again by its keys.
      Bytes probe = fields(3);
      ASSERT_EQ(dseti(2, t_), 12);
      EXPECT_EQ(dfindi(probe.data(), t_), 3);
    } else {
      EXPECT_EQ(rec(3)[0], kRecDeleted);
    }
  }
}

TEST_F(Changes, DeletionFailingInALaterIndexPutsEarlierEntriesBack) {
  open(0, 5);
  ASSERT_TRUE(position(3));
  Bytes i = index(), d = data();
  IoLog log;
  // By the time index 2 fails, the entries of record 3 are already out of indexes 0 and 1. Both
  // files must end up byte for byte as before.
  log.fail_write(t_->index_fd, static_cast<int64_t>(word_of(i, 2)) * 512);
  {
    ScopedHost h(&log);
    EXPECT_EQ(ddelete(t_), -1);
  }
  EXPECT_TRUE(log.fired());
  EXPECT_EQ(db_error_state().operation, kOpRemoveKey);
  EXPECT_EQ(derror(), kErrIndexBlock);
  EXPECT_EQ(index(), i);
  EXPECT_EQ(data(), d);
  EXPECT_EQ(verify_faults(t_), "");
}

TEST_F(Changes, UpdateFailingAfterEntriesMovedMovesThemBack) {
  struct {
    const char* what;
    bool fail_index2;  // else the record write
  } cases[] = {{"index 2 block write fails", true}, {"record write fails", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(0, 5);
    ASSERT_TRUE(position(3));
    Bytes i = index(), d = data();
    IoLog log;
    if (c.fail_index2) {
      log.fail_write(t_->index_fd, static_cast<int64_t>(word_of(i, 2)) * 512);
    } else {
      log.fail_write(t_->data_fd, 2 * kRecLen);
    }
    // K stays R3, as a new key 0 would be refused before any write. N goes from 0 to 7 and S from
    // S3 to NEWS, so entries in two indexes have moved when the record write fails.
    Bytes b = chg_buf("R3", 7, "NEWS");  // index 1 and index 2 keys change
    {
      ScopedHost h(&log);
      EXPECT_EQ(dupdate(b.data(), t_), -1);
    }
    EXPECT_TRUE(log.fired());
    int16_t code = derror();
    EXPECT_EQ(code, c.fail_index2 ? kErrIndexBlock : kErrShortTransfer);
    EXPECT_EQ(data(), d);
    // A failed index change is taken back write for write.
    if (c.fail_index2) {
      EXPECT_EQ(index(), i);
    }
    // After a failed record write this is the one check on the index: the entries must match the
    // old record again, but the blocks need not be identical.
    EXPECT_EQ(verify_faults(t_), "");
  }
}

}  // namespace
