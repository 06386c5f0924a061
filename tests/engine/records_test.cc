// Data records: numbering with and without reuse of deleted records, the
// slot range of hashed tables, reading and writing through the record
// buffer, the record count and the buffer list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/state.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Each test works on a single table held in t_. TearDown closes it and expects the close to
// succeed, so a test that closes the table itself must leave t_ null or point it at a newly opened
// one.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_reset(); }
  void TearDown() override {
    if (t_ != nullptr) {
      EXPECT_EQ(dclose(t_), 1);
    }
  }
  // Replaces files_ and t_ without closing what was open, so a second call within a test needs a
  // dclose first. A failed open is only recorded, and the null table is still returned.
  db_table* open(const DictSpec& s, const std::vector<uint8_t>& data, const char* mode = "u") {
    files_ = std::make_unique<TableFiles>(s, data);
    t_ = dopen(files_->path().c_str(), mode);
    EXPECT_NE(t_, nullptr) << derror();
    return t_;
  }
  // Reads the file again on each call, so a test compares what has reached the file and not what
  // the table holds in memory.
  std::vector<uint8_t> data() const { return read_file(files_->path()); }

  // TearDown runs before the members are destroyed, so the table is closed while its files still
  // exist.
  std::unique_ptr<TableFiles> files_;
  db_table* t_ = nullptr;
};

TEST_F(RecordsTest, NumberingWithoutReuse) {
  db_table* t = open(simple_dict(100, kOrgSequential), stored_records(10, 100));
  EXPECT_EQ(dnrec(t), 10);
  EXPECT_EQ(t->dict_long, 10);
  // Without reuse record 1 sits at byte 0, so record 10 starts at (10 - 1) * 100 = 900.
  EXPECT_EQ(seek_record(t, 10, true), 900);
  // One byte less than the record: the status byte at offset 0 is not handed to the application,
  // so buf[0] is byte 1 of the record, which holds the record's position in the file.
  uint8_t buf[99];
  EXPECT_EQ(dread(buf, 10, t), 10);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(t->have_current, 1);
  EXPECT_EQ(t->cur_recno, 10);
  for (int32_t n : {11, 0, -1}) {
    EXPECT_EQ(dread(buf, n, t), -1) << n;
    EXPECT_EQ(derror(), kErrRecordNumber) << n;
    EXPECT_EQ(db_error_state().operation, kOpReadRecord);
    EXPECT_EQ(t->have_current, 0);
    EXPECT_EQ(t->cur_recno, 10);  // a failed read keeps the last number
  }
}

// With reuse, record 0 takes the first place in the file and record n starts at n * 100. Ten
// stored records therefore give numbers 0 to 9, and record 9 is the tenth, holding 10 in its first
// application byte.
TEST_F(RecordsTest, NumberingWithReuse) {
  std::vector<uint8_t> file = stored_records(10, 100);
  file[0] = kRecActive;  // record 0: the free-record chain header
  db_table* t = open(simple_dict(100, kOrgSequential, kReuseDeleted), file);
  EXPECT_EQ(dnrec(t), 9);
  EXPECT_EQ(seek_record(t, 9, true), 900);
  EXPECT_EQ(seek_record(t, 0, true), 0);
  EXPECT_EQ(seek_record(t, -1, false), -1);
  // Record 0 can be read into the record buffer here, while a table without reuse refuses that
  // number.
  EXPECT_EQ(read_record(t, 0), 1);
  EXPECT_EQ(t->rec_buf[1], 1);
  uint8_t buf[99];
  EXPECT_EQ(dread(buf, 9, t), 9);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(dread(buf, 10, t), -1);
  EXPECT_EQ(derror(), kErrRecordNumber);
}

// The count is the file size divided by the record length, rounded up, less one for record 0 when
// deleted records are reused. 1001 bytes give 11 records, or 10 with reuse; an empty file with
// reuse gives 0, not -1.
TEST_F(RecordsTest, RecordCounts) {
  struct Case {
    size_t size;
    int16_t flags;
    int32_t want;
  } cases[] = {{0, 0, 0}, {0, kReuseDeleted, 0}, {1000, 0, 10}, {1001, 0, 11},
               {1001, kReuseDeleted, 10}, {1, 0, 1}, {1, kReuseDeleted, 0}, {100, kReuseDeleted, 0}};
  for (const Case& c : cases) {
    db_table* t = open(simple_dict(100, kOrgSequential, c.flags), std::vector<uint8_t>(c.size, kRecActive));
    EXPECT_EQ(dnrec(t), c.want) << c.size << " bytes, flags " << c.flags;
    dclose(t);
    // The table is already closed; without this TearDown would close the last one a second time.
    t_ = nullptr;
  }
}

TEST_F(RecordsTest, PartialLastRecordFailsToRead) {
  std::vector<uint8_t> file = stored_records(10, 100);
  file.push_back(kRecActive);
  db_table* t = open(simple_dict(100, kOrgSequential), file);
  // The single extra byte counts as record 11, so the number is accepted and the failure comes
  // from the transfer, not from the number check.
  EXPECT_EQ(dnrec(t), 11);
  // A stale byte, so that the loop at the end shows the failed read cleared the whole buffer.
  t->rec_buf[5] = 0x77;
  uint8_t buf[99];
  EXPECT_EQ(dread(buf, 11, t), -1);
  EXPECT_EQ(derror(), kErrShortTransfer);
  EXPECT_EQ(db_error_state().operation, kOpReadRecord);
  EXPECT_EQ(db_error_state().detail, 0);
  // The error state keeps no more than the first 40 characters of the path.
  EXPECT_EQ(std::string(db_error_state().name), files_->path().substr(0, 40));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(t->rec_buf[i], 0) << i;
}

TEST_F(RecordsTest, WritingPastTheEndExtendsTheFile) {
  db_table* t = open(simple_dict(100, kOrgSequential), stored_records(10, 100));
  ASSERT_EQ(dnrec(t), 10);
  // Put in place after the open and the count, so that only the operations of the two writes are
  // counted.
  host::FaultHost counting(host::posix_host());
  ScopedHost use(&counting);
  clrb(t->rec_buf, 100);
  t->rec_buf[0] = kRecActive;
  t->rec_buf[1] = 0x12;
  EXPECT_EQ(write_record(t, 5), 1);
  EXPECT_EQ(counting.count(host::OpKind::kOther), 0u);  // no new length to make durable
  // Record 12 covers bytes 1100 to 1199, so the file grows to 1200 bytes and record 11 becomes a
  // gap that was not written.
  EXPECT_EQ(write_record(t, 12), 1);
  EXPECT_EQ(counting.count(host::OpKind::kOther), 1u);  // the duplicate-and-close
  std::vector<uint8_t> d = data();
  ASSERT_EQ(d.size(), 1200u);
  EXPECT_EQ(d[400], kRecActive);
  EXPECT_EQ(d[401], 0x12);
  EXPECT_EQ(d[1100], kRecActive);
  EXPECT_EQ(d[1101], 0x12);
}

TEST_F(RecordsTest, RecordNumbersWithoutAPlaceAreNotWritten) {
  db_table* t = open(simple_dict(100, kOrgSequential), stored_records(2, 100));
  // 0 has no place without reuse, -3 is negative, and 2147483647 would start far beyond a 32-bit
  // offset at 100 bytes a record.
  for (int32_t n : {0, -3, 2147483647}) {
    t->rec_buf[3] = 9;
    EXPECT_EQ(write_record(t, n), 0) << n;
    EXPECT_EQ(derror(), kErrRecordNumber) << n;
    // A refused number is reported under the read operation even when the caller was writing.
    EXPECT_EQ(db_error_state().operation, kOpReadRecord);
    EXPECT_EQ(t->rec_buf[3], 0) << n;  // cleared when refused
  }
  EXPECT_EQ(data().size(), 200u);
}

TEST_F(RecordsTest, HashedSlotRange) {
  db_table* t = open(simple_dict(100, kOrgHashed), stored_records(50, 100));
  ASSERT_EQ(t->dict_long, 101);
  // For a hashed table the count is the number of slots from the dictionary, not the 50 records
  // that the file holds.
  EXPECT_EQ(dnrec(t), 101);
  EXPECT_EQ(read_record(t, 102), 0);
  EXPECT_EQ(derror(), kErrRecordNumber);
  EXPECT_EQ(write_record(t, 102), 0);
  EXPECT_EQ(derror(), kErrRecordNumber);
  EXPECT_EQ(read_record(t, 101), 0);  // within the slots, past the short file
  EXPECT_EQ(derror(), kErrRecordNumber);
  EXPECT_EQ(read_record(t, 50), 1);
  t->rec_buf[0] = kRecActive;
  // The last slot starts at 100 * 100 = 10000, so writing it extends the short file to 10100
  // bytes.
  EXPECT_EQ(write_record(t, 101), 1);
  EXPECT_EQ(data().size(), 10100u);
}

TEST_F(RecordsTest, ReadingADeletedRecord) {
  std::vector<uint8_t> file = stored_records(3, 100);
  file[100] = kRecDeleted;
  file[200] = 0;  // never written
  db_table* t = open(simple_dict(100, kOrgSequential), file);
  for (int32_t n : {2, 3}) {
    uint8_t buf[99];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    // Set again for each record, so that both passes show the failed read clearing it.
    t->have_current = 1;
    EXPECT_EQ(dread(buf, n, t), -1);
    EXPECT_EQ(derror(), kErrNotActive);
    // The transfer itself succeeds and dread then rejects the status byte, so the operation is
    // kOpRead and the detail is the record number.
    EXPECT_EQ(db_error_state().operation, kOpRead);
    EXPECT_EQ(db_error_state().detail, n);
    EXPECT_EQ(t->have_current, 0);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
  }
}

TEST_F(RecordsTest, WriteThenReadWithoutABufferList) {
  DictSpec s = simple_dict(12, kOrgSequential);
  s.rec_base = 3;
  s.fields = {{"A", 1, 9, 0}};
  db_table* t = open(s, {});
  uint8_t out[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  // Writing record 2 of an empty table leaves record 1 as a gap: the file becomes 24 bytes and the
  // record starts at byte 12. Its bytes between the status byte and rec_base are 0.
  EXPECT_EQ(dwrite(out, 2, t), 2);
  EXPECT_EQ(t->have_current, 1);
  EXPECT_EQ(t->cur_recno, 2);
  std::vector<uint8_t> d = data();
  ASSERT_EQ(d.size(), 24u);
  std::vector<uint8_t> want = {kRecActive, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.end()), want);
  uint8_t in[10] = {};
  in[9] = 0x55;
  EXPECT_EQ(dread(in, 2, t), 2);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 9), std::vector<uint8_t>(out, out + 9));
  EXPECT_EQ(in[9], 0x55);  // exactly rec_len - rec_base bytes
}

TEST_F(RecordsTest, BufferListPlacesFieldsByAlignment) {
  DictSpec s = simple_dict(30, kOrgSequential);
  s.rec_base = 2;
  s.fields = {{"NAME", 1, 5, 0}, {"N16", 2, 2, 5}, {"N32", 4, 4, 7}, {"TAIL", 1, 3, 11}};
  db_table* t = open(s, {});
  const char* names[] = {"NAME", "N16", "N32", nullptr};
  // Application offsets are aligned to the field type: NAME ends at 5, N16 moves up to 6, and N32
  // fits at 8 and ends at 12. Record offsets are rec_base plus the field offset, without
  // alignment: 2, 7 and 9.
  EXPECT_EQ(dblist(names, t), 12);
  ASSERT_NE(t->blist, nullptr);
  const int16_t app[] = {0, 6, 8};
  const int16_t rec[] = {2, 7, 9};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->blist[i].app_offset, app[i]) << i;
    EXPECT_EQ(t->blist[i].rec_offset, rec[i]) << i;
  }
  EXPECT_EQ(t->blist[2].type, 4);
  // An entry of length 0 ends the list.
  EXPECT_EQ(t->blist[3].length, 0);

  uint8_t out[12] = {'h', 'e', 'l', 'l', 'o', 0xFF, 0x34, 0x12, 1, 2, 3, 4};
  ASSERT_EQ(dwrite(out, 1, t), 1);
  std::vector<uint8_t> d = data();
  std::vector<uint8_t> want = {kRecActive, 0, 'h', 'e', 'l', 'l', 'o', 0x34, 0x12, 1, 2, 3, 4};
  want.resize(30, 0);  // TAIL and the rest stay 0
  EXPECT_EQ(d, want);
  uint8_t in[12] = {};
  ASSERT_EQ(dread(in, 1, t), 1);
  EXPECT_EQ(in[5], 0);  // the alignment gap is not written
  // Filled in by hand so that the whole buffers can be compared, gap included.
  in[5] = 0xFF;
  EXPECT_EQ(std::vector<uint8_t>(in, in + 12), std::vector<uint8_t>(out, out + 12));

  // A subscripted element, and a list that is replaced.
  s.fields[3] = {"ARR", 2, 6, 11, 3, 2};
  dclose(t);
  t = open(s, {});
  const char* second[] = {"ARR[3]", "NAME", nullptr};
  EXPECT_EQ(dblist(second, t), 7);
  // Subscripts count from 1: element 3 of two-byte elements at field offset 11 lies at 11 + 2 * 2
  // = 15, after the rec_base of 2.
  EXPECT_EQ(t->blist[0].rec_offset, 2 + 15);
  EXPECT_EQ(t->blist[0].length, 2);
  EXPECT_EQ(t->blist[1].app_offset, 2);
}

TEST_F(RecordsTest, UnknownFieldNameKeepsTheEntriesBeforeIt) {
  DictSpec s = simple_dict(30, kOrgSequential);
  s.fields = {{"NAME", 1, 5, 0}, {"N16", 2, 2, 5}};
  db_table* t = open(s, {});
  const char* names[] = {"NAME", "NOPE", "N16", nullptr};
  // The call fails at NOPE, yet the list stays usable: NAME is kept, the end entry follows it, and
  // N16 is not reached.
  EXPECT_EQ(dblist(names, t), -1);
  EXPECT_EQ(derror(), kErrFieldName);
  EXPECT_EQ(db_error_state().operation, kOpBlist);
  EXPECT_STREQ(db_error_state().name, "NOPE");
  ASSERT_NE(t->blist, nullptr);
  EXPECT_EQ(t->blist[0].length, 5);
  EXPECT_EQ(t->blist[1].length, 0);
}

TEST_F(RecordsTest, BufferListEdgeCases) {
  DictSpec s = simple_dict(30, kOrgSequential);
  s.fields = {{"EMPTY", 2, 0, 0}, {"N16", 2, 2, 5}, {"BIG", 1, 20, 7}};
  db_table* t = open(s, {});
  // A field of no bytes still aligns what follows but leaves no entry that
  // would end the list early.
  const char* names[] = {"N16", "EMPTY", "BIG", nullptr};
  // N16 takes bytes 0 and 1, EMPTY adds nothing at 2, and BIG runs from 2 to 22.
  EXPECT_EQ(dblist(names, t), 22);
  EXPECT_EQ(t->blist[0].length, 2);
  EXPECT_EQ(t->blist[1].length, 20);
  EXPECT_EQ(t->blist[2].length, 0);
  const char* none[] = {nullptr};
  EXPECT_EQ(dblist(none, t), 0);
  EXPECT_EQ(t->blist[0].length, 0);

  // Application offsets are 16-bit: a list that adds up past them fails.
  std::vector<const char*> many(2000, "BIG");
  many.push_back(nullptr);
  EXPECT_EQ(dblist(many.data(), t), -1);
  EXPECT_EQ(derror(), kErrNoMemoryBlist);
  for (const blist_entry* e = t->blist; e->length != 0; ++e) {
    EXPECT_GE(e->app_offset, 0);
    EXPECT_LE(e->app_offset + e->length, 32767);
  }
}

TEST_F(RecordsTest, TableWithoutDictionaryHasNoBufferList) {
  db_table* t = open(simple_dict(30, kOrgSequential), {});
  data_dict* d = t->dict;
  t->dict = nullptr;
  const char* names[] = {"K", nullptr};
  EXPECT_EQ(dblist(names, t), -1);
  EXPECT_EQ(derror(), kErrNoDictionary);
  EXPECT_EQ(db_error_state().operation, kOpBlist);
  // Put back before TearDown, so that the table is closed with the dictionary it was opened with.
  t->dict = d;
  EXPECT_EQ(table_dictionary(t), d);
}

TEST_F(RecordsTest, HostFailuresOfRecordTransfers) {
  db_table* t = open(simple_dict(100, kOrgSequential), stored_records(3, 100));
  uint8_t buf[99];
  struct Case {
    const char* what;
    bool write;
    host::OpKind kind;
    host::Fault fault;
    int16_t op;
    int32_t detail;
  } cases[] = {
      {"short read", false, host::OpKind::kRead, host::Fault::kShort, kOpReadRecord, 5},
      {"failed read", false, host::OpKind::kRead, host::Fault::kError, kOpReadRecord, 5},
      {"short write", true, host::OpKind::kWrite, host::Fault::kShort, kOpWriteRecord, 0},
      {"failed write", true, host::OpKind::kWrite, host::Fault::kError, kOpWriteRecord, 5},
  };
  for (const Case& c : cases) {
    // A new host for each case, so that its operation count starts afresh and the first operation
    // is the transfer under test.
    host::FaultHost fault(host::posix_host());
    ScopedHost use(&fault);
    // A transfer is one counted operation: the record's read or write
    // itself, without a size query before it.
    fault.fail_nth(1, c.fault);
    if (c.write) {
      uint8_t rec[99] = {1, 2, 3};
      t->rec_buf[7] = 0;
      EXPECT_EQ(dwrite(rec, 2, t), -1) << c.what;
      EXPECT_EQ(t->rec_buf[0], kRecActive) << c.what << ": the record buffer stays";
      // After a failed write the buffer still holds the new record, here its second application
      // byte; a failed read clears the buffer instead.
      EXPECT_EQ(t->rec_buf[2], 2) << c.what;
      EXPECT_EQ(t->have_current, 0);
    } else {
      EXPECT_EQ(dread(buf, 2, t), -1) << c.what;
      EXPECT_EQ(t->rec_buf[0], 0) << c.what;
    }
    EXPECT_TRUE(fault.fired()) << c.what;
    EXPECT_EQ(derror(), kErrShortTransfer) << c.what;
    EXPECT_EQ(db_error_state().operation, c.op) << c.what;
    // The detail is compared only where the host reports an error, not for short transfers.
    if (c.fault == host::Fault::kError) {
      EXPECT_EQ(db_error_state().detail, c.detail) << c.what;
    }
  }
}

TEST_F(RecordsTest, FailedSizeQueryIsNotAnEmptyFile) {
  db_table* t = open(simple_dict(100, kOrgSequential), stored_records(3, 100));
  host::FaultHost fault(host::posix_host());
  fault.fail_kind(host::OpKind::kSize, true);
  ScopedHost use(&fault);
  // A known value, to show that a failed count leaves it alone. A failure taken for size 0 would
  // give a count of 0 instead of -1.
  t->dict_long = 3;
  EXPECT_EQ(dnrec(t), -1);
  EXPECT_EQ(derror(), kErrShortTransfer);
  EXPECT_EQ(t->dict_long, 3);
  // Reading a record asks for no size: the read itself tells whether the
  // record is there.
  uint8_t buf[99];
  EXPECT_EQ(dread(buf, 1, t), 1);
  EXPECT_EQ(derror(), 0);
}

}  // namespace
