// Loading data dictionaries and looking fields and keys up, including
// damaged dictionaries from a shared directory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Offsets in the bytes of a dictionary written with the usual record
// lengths: version word, header length, header.
constexpr size_t kHeader = 4;

// The expected numbers in many tests rest on this layout. ADDR starts at offset 20 and holds 4
// elements of 10 bytes, 40 in all. Fields are numbered from 1 and keys from 0: {1} is key 0 on
// CODE, and {3, 1} is key 1 on the 16-character field followed by CODE.
DictSpec arrays_dict() {
  DictSpec s;
  s.rec_len = 80;
  s.rec_base = 1;
  s.org = 1;
  s.fields = {
      {"CODE", 1, 8, 0},
      {"ADDR", 1, 40, 20, 4, 10},
      {"ABCDEFGHIJKLMNOP", 2, 2, 8},  // 16 characters: known by 15
      {"Mixed", 4, 4, 10},
  };
  s.keys = {{1}, {3, 1}};
  return s;
}

// Gives each test its own directory and at most one dictionary held in d_. What load returns
// belongs to the fixture, which closes it on the next load or in TearDown, so a test must not pass
// that pointer to dtclose. Tests that call dt_open themselves keep the result in a local and close
// it.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_reset(); }
  void TearDown() override {
    if (d_ != nullptr) dtclose(d_);
  }
  // Writes the bytes as PATH.d and opens them with dt_open.
  data_dict* load(const std::vector<uint8_t>& bytes, const char* mode = "r") {
    write_file(path() + ".d", bytes);
    // Closes the previous dictionary before d_ is overwritten. A refused dt_open then leaves d_
    // null, so TearDown does not close anything twice.
    if (d_ != nullptr) dtclose(d_);
    d_ = dt_open(path().c_str(), mode);
    return d_;
  }
  data_dict* load(const DictSpec& s) { return load(dictionary_bytes(s)); }
  std::string path() const { return dir_.file("t"); }

  TempDir dir_;
  data_dict* d_ = nullptr;
};

TEST_F(DictionaryTest, LoadsHeaderFieldsAndKeys) {
  data_dict* d = load(mailtoco_dict());
  ASSERT_NE(d, nullptr) << derror();
  EXPECT_EQ(d->nfields, 16);
  // nkeys is the number of the last key, not a count: keys start at 0, so 2 means keys 0, 1 and 2.
  EXPECT_EQ(d->nkeys, 2);
  EXPECT_EQ(get16(dtfindh(d) + 4), 343);
  EXPECT_EQ(get16(dtfindh(d) + 6), 2);
  std::optional<dict_field> f = dtfindn(d, 9);
  ASSERT_TRUE(f.has_value());
  EXPECT_STREQ(f->name, "SUBJECT");
  EXPECT_EQ(f->type, 1);
  EXPECT_EQ(f->length, 114);
  EXPECT_EQ(f->offset, 56);
  EXPECT_EQ(f->count, 1);
  EXPECT_EQ(f->elem_len, 114);
  std::optional<dict_key> k = dtfindk(d, 1);
  ASSERT_TRUE(k.has_value());
  // A loaded key has eight field slots. This one uses five, and the rest hold 0, which is not a
  // valid field number.
  const int16_t want[8] = {4, 3, 2, 5, 6, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(k->fields[i], want[i]);
  EXPECT_EQ(dtfindh(nullptr), nullptr);
}

TEST_F(DictionaryTest, CarriedWordsAndFlagBits) {
  std::vector<uint8_t> b = dictionary_bytes(arrays_dict());
  // Skips the two leading words, the 20-byte header and the 2 bytes before the record: 4 + 20 + 2
  // = 26.
  size_t field1 = kHeader + 20 + 2;  // first field record
  put16(&b[field1 + 16], 0x1234);
  // 0x05 is binary 101, so flag0 and flag2 come out as 1 and flag1 as 0.
  b[field1 + 28] = 0x05;
  put16(&b[field1 + 30], -7);
  data_dict* d = load(b);
  ASSERT_NE(d, nullptr);
  std::optional<dict_field> f = dtfindn(d, 1);
  EXPECT_EQ(f->word16, 0x1234);
  EXPECT_EQ(f->flag0, 1);
  EXPECT_EQ(f->flag1, 0);
  EXPECT_EQ(f->flag2, 1);
  EXPECT_EQ(f->word30, -7);
}

// A version word that is absent, incomplete or not 2 gives kErrDictionary. Once the version is
// accepted, a missing or incomplete header, field or key record gives kErrDictRead.
TEST_F(DictionaryTest, RefusedFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int16_t code;
  };
  std::vector<uint8_t> good = dictionary_bytes(arrays_dict());
  std::vector<uint8_t> v1 = good, v3 = good;
  put16(&v1[0], 1);
  put16(&v3[0], 3);
  // Words are stored low byte first: version 2, then a header length of 0.
  std::vector<uint8_t> no_header = {2, 0, 0, 0};
  std::vector<uint8_t> cut_field(good.begin(), good.begin() + kHeader + 20 + 2 + 10);
  std::vector<uint8_t> no_key(good.begin(), good.end() - 18 - 18);  // drops both key records
  std::vector<uint8_t> huge = good;
  // The word at header byte 16 is the number of fields. With 32767 declared and 4 present, loading
  // has to stop with an error when the file runs out.
  put16(&huge[kHeader + 16], 32767);  // many fields declared, few present
  const Case cases[] = {
      {"version 1", v1, kErrDictionary},
      {"version 3", v3, kErrDictionary},
      {"one byte", {2}, kErrDictionary},
      {"empty", {}, kErrDictionary},
      {"header length 0", no_header, kErrDictRead},
      {"header cut short", {2, 0, 20, 0, 1, 2, 3}, kErrDictRead},
      {"field record cut short", cut_field, kErrDictRead},
      {"key records missing", no_key, kErrDictRead},
      {"more fields declared than present", huge, kErrDictRead},
  };
  for (const Case& c : cases) {
    // Counting starts afresh for each case, so a handle left open is reported under the case that
    // leaked it.
    HandleCounter handles(host::native_host());
    {
      ScopedHost use(&handles);
      EXPECT_EQ(load(c.bytes), nullptr) << c.what;
    }
    EXPECT_EQ(derror(), c.code) << c.what;
    EXPECT_EQ(db_error_state().operation, kOpDictOpen) << c.what;
    EXPECT_EQ(handles.live(), 0) << c.what << ": the file is closed";
  }
}

// The dictionary is read in windows of 4096 bytes: a failed first transfer
// loses the version word; a failed later one loses a field record.  A
// transfer cut short is a short read only where the file ends; elsewhere
// the rest is read with the next transfer.
TEST_F(DictionaryTest, HostReadFailures) {
  DictSpec big = arrays_dict();
  // These fields push the file past one window, so a second transfer takes place. They follow the
  // 4 fields of arrays_dict, so the last one is number 204 and is named F199.
  for (int i = 0; i < 200; ++i) big.fields.push_back({"F" + std::to_string(i), 1, 1, 0});
  std::vector<uint8_t> good = dictionary_bytes(big);
  ASSERT_GT(good.size(), 4096u);
  struct Case {
    const char* what;
    uint64_t nth;  // counted operation: 1 open, 2 the first window, 3 the second
    host::Fault fault;
    bool loads;
    int16_t code;
    int32_t detail;
  } cases[] = {
      {"first window", 2, host::Fault::kError, false, kErrDictionary, 0},
      {"second window", 3, host::Fault::kError, false, kErrDictRead, 5},
      {"first window short", 2, host::Fault::kShort, true, 0, 0},
      {"second window short", 3, host::Fault::kShort, true, 0, 0},
  };
  write_file(path() + ".d", good);
  for (const Case& c : cases) {
    // Both wrappers are rebuilt for each case, so the operation count starts again with the open
    // as number 1.
    host::FaultHost fault(host::posix_host());
    HandleCounter handles(fault);
    data_dict* d = nullptr;
    {
      ScopedHost use(&handles);
      fault.fail_nth(c.nth, c.fault);
      d = dt_open(path().c_str(), "r");
    }
    // Guards against an empty pass: the short-transfer cases would also load if the fault had
    // never struck.
    EXPECT_TRUE(fault.fired()) << c.what;
    EXPECT_EQ(d != nullptr, c.loads) << c.what;
    if (d != nullptr) {
      EXPECT_EQ(d->nfields, static_cast<int16_t>(big.fields.size())) << c.what;
      // Fields are numbered from 1, so nfields is itself the number of the last field. Its record
      // lies beyond the first window, so a correct name shows that reading went on at the right
      // place.
      std::optional<dict_field> last = dtfindn(d, d->nfields);
      ASSERT_TRUE(last.has_value()) << c.what;
      EXPECT_STREQ(last->name, "F199") << c.what;
      dtclose(d);
    } else {
      EXPECT_EQ(derror(), c.code) << c.what;
      EXPECT_EQ(db_error_state().detail, c.detail) << c.what;
    }
    // The dtclose above runs after the scope of the counting host has ended, so a count of 0 means
    // that dt_open had already closed the file itself.
    EXPECT_EQ(handles.live(), 0) << c.what;
  }
}

TEST_F(DictionaryTest, OpenFailures) {
  // Nothing has been written yet, so this open fails on a missing file.
  EXPECT_EQ(dt_open(path().c_str(), "r"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  EXPECT_EQ(db_error_state().operation, kOpDictOpen);
  // The error state keeps at most 40 characters of a name, hence the cut before comparing.
  EXPECT_EQ(std::string(db_error_state().name), path().substr(0, 40));
  EXPECT_EQ(db_error_state().detail, 2);

  EXPECT_NE(load(arrays_dict()), nullptr);
  // The same contents have just loaded with "r", so the mode alone causes this refusal.
  EXPECT_EQ(load(dictionary_bytes(arrays_dict()), "w"), nullptr);
  EXPECT_EQ(derror(), kErrDictMode);
  EXPECT_EQ(db_error_state().operation, kOpDictOpen);

}

TEST_F(DictionaryTest, LoadsFromPathsOfAnyLength) {
  // A fixed limit on the path would show up here as a failed load, or as the wrong error for the
  // missing file.
  for (size_t length : {250u, 300u, 1500u}) {
    SCOPED_TRACE(length);
    std::string table = make_deep_dir(dir_.path(), length) + "/t";
    write_file(table + ".d", dictionary_bytes(arrays_dict()));
    data_dict* d = dt_open(table.c_str(), "r");
    ASSERT_NE(d, nullptr) << derror();
    dtclose(d);
    // A missing dictionary there is an open failure, not a refused length.
    EXPECT_EQ(dt_open((table + "x").c_str(), "r"), nullptr);
    EXPECT_EQ(derror(), kErrOpen);
  }
}

TEST_F(DictionaryTest, NoFieldsLoads) {
  DictSpec s = arrays_dict();
  s.fields.clear();
  // One key that names no field. Key 0 therefore exists, which is why dtfindk finds 0 but not 1.
  s.keys = {{}};
  data_dict* d = load(s);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nfields, 0);
  EXPECT_FALSE(dtfind(d, "CODE").has_value());
  EXPECT_FALSE(dtfindn(d, 1).has_value());
  EXPECT_TRUE(dtfindk(d, 0).has_value());
  EXPECT_FALSE(dtfindk(d, 1).has_value());
}

TEST_F(DictionaryTest, ShortKeyRecordFillsWithZeros) {
  DictSpec s = arrays_dict();
  s.keys = {{3, 1}};
  // Four bytes hold two 16-bit field numbers, 3 and 1. Slots 2 to 7 are not in the file and must
  // read as 0.
  s.key_len = 4;
  data_dict* d = load(s);
  ASSERT_NE(d, nullptr);
  std::optional<dict_key> k = dtfindk(d, 0);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->fields[0], 3);
  EXPECT_EQ(k->fields[1], 1);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(k->fields[i], 0);
}

TEST_F(DictionaryTest, OverlongRecordsAreReadAsFarAsTheyFit) {
  DictSpec s = arrays_dict();
  s.header_len = 150;
  s.field_len = 40;
  // A key record of 24 bytes has room for twelve field numbers, while a loaded key is read here
  // through eight slots.
  s.key_len = 24;
  std::vector<uint8_t> b = dictionary_bytes(s);
  // Mark the unused header bytes, those that fit and those past it: the
  // records after the header must still be read from their own places.
  for (size_t i = kHeader + 20; i < kHeader + 150; ++i) b[i] = 0xEE;
  data_dict* d = load(b);
  ASSERT_NE(d, nullptr) << derror();
  EXPECT_EQ(d->nfields, 4);
  EXPECT_EQ(d->nkeys, 1);
  // Byte 99 lies well past the usual 20 header bytes and is still available through dtfindh.
  EXPECT_EQ(dtfindh(d)[99], 0xEE);
  std::optional<dict_field> f = dtfindn(d, 2);
  EXPECT_STREQ(f->name, "ADDR");
  EXPECT_EQ(f->offset, 20);
  EXPECT_EQ(f->count, 4);
  std::optional<dict_key> k = dtfindk(d, 1);
  EXPECT_EQ(k->fields[0], 3);
  EXPECT_EQ(k->fields[1], 1);

  // An overlong record whose tail is missing is incomplete.
  std::vector<uint8_t> cut(b.begin(), b.begin() + kHeader + 120);
  // The 120 header bytes present would cover byte 99, yet the file is refused: completeness is
  // judged by the declared length of 150, not by how much is kept.
  EXPECT_EQ(load(cut), nullptr);
  EXPECT_EQ(derror(), kErrDictRead);
}

TEST_F(DictionaryTest, ShortFieldRecordLeavesTheRestZero) {
  DictSpec s = arrays_dict();
  s.field_len = 22;  // name, word 16, type, length: no offset, count, element length
  data_dict* d = load(s);
  ASSERT_NE(d, nullptr);
  std::optional<dict_field> f = dtfindn(d, 2);
  EXPECT_STREQ(f->name, "ADDR");
  EXPECT_EQ(f->length, 40);
  EXPECT_EQ(f->offset, 0);
  // The record stops before the count, so ADDR loads with 0 elements instead of 4. Code that uses
  // count cannot assume it is at least 1.
  EXPECT_EQ(f->count, 0);
  EXPECT_EQ(f->elem_len, 0);
}

TEST_F(DictionaryTest, FindByNameWithSubscripts) {
  data_dict* d = load(arrays_dict());
  ASSERT_NE(d, nullptr);
  // Subscripts count from 1. Element 2 starts at 20 + (2 - 1) * 10 = 30, takes the element length
  // of 10 and counts as a single item.
  std::optional<dict_field> f = dtfind(d, "ADDR[2]");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->length, 10);
  EXPECT_EQ(f->offset, 30);
  EXPECT_EQ(f->count, 1);
  // A blank and a plus sign before the number are accepted. Element 4 starts at 20 + 3 * 10 = 50.
  ASSERT_TRUE((f = dtfind(d, "ADDR[ +4]")).has_value());
  EXPECT_EQ(f->offset, 50);
  ASSERT_TRUE((f = dtfind(d, "ADDR")).has_value());
  EXPECT_EQ(f->length, 40);
  EXPECT_EQ(f->count, 4);
  // The refused subscripts are outside 1 to 4, empty, unclosed or too large for 32 bits. Names
  // must match in case. The 16-character name fails because the dictionary keeps 15 characters and
  // the name being looked up is not cut to match.
  for (const char* name : {"ADDR[5]", "ADDR[0]", "ADDR[]", "ADDR[2", "ADDR[-1]", "ADDR[99999999999]",
                           "addr", "Addr[1]", "mixed", "ABCDEFGHIJKLMNOP", "", "[1]"}) {
    EXPECT_FALSE(dtfind(d, name).has_value()) << name;
  }
  EXPECT_TRUE(dtfind(d, "Mixed").has_value());
  ASSERT_TRUE((f = dtfind(d, "ABCDEFGHIJKLMNO")).has_value());
  EXPECT_EQ(f->type, 2);
  EXPECT_FALSE(dtfind(nullptr, "CODE").has_value());
}

TEST_F(DictionaryTest, SubscriptStaysWithinTheField) {
  // Four elements of 10 bytes declared in a field of 25 bytes: elements 3
  // and 4 would lie past the field.
  DictSpec s = arrays_dict();
  // Element 2 ends at 2 * 10 = 20, inside the 25 bytes; element 3 would end at 30. The declared
  // count of 4 must not decide alone what can be reached.
  s.fields[1].length = 25;
  data_dict* d = load(s);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(dtfind(d, "ADDR[2]").has_value());
  EXPECT_FALSE(dtfind(d, "ADDR[3]").has_value());
}

// The two ranges differ: fields run from 1 to nfields, keys from 0 to nkeys inclusive. So 0 is
// refused by dtfindn but valid for dtfindk.
TEST_F(DictionaryTest, NumberAndKeyRanges) {
  data_dict* d = load(arrays_dict());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(dtfindn(d, 0).has_value());
  EXPECT_TRUE(dtfindn(d, 4).has_value());
  EXPECT_FALSE(dtfindn(d, 5).has_value());
  EXPECT_FALSE(dtfindn(d, -1).has_value());
  EXPECT_TRUE(dtfindk(d, d->nkeys).has_value());
  EXPECT_FALSE(dtfindk(d, d->nkeys + 1).has_value());
  EXPECT_FALSE(dtfindk(d, -1).has_value());
  EXPECT_FALSE(dtfindn(nullptr, 1).has_value());
  EXPECT_FALSE(dtfindk(nullptr, 0).has_value());
}

// A caller may change a result or hold several at once without affecting the dictionary. The test
// alters a result, then repeats the lookup and also reads the arrays in d.
TEST_F(DictionaryTest, ResultsAreCopies) {
  data_dict* d = load(arrays_dict());
  ASSERT_NE(d, nullptr);
  std::optional<dict_field> first = dtfindn(d, 1);
  std::optional<dict_field> second = dtfindn(d, 2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_STREQ(first->name, "CODE");
  EXPECT_STREQ(second->name, "ADDR");
  second->length = 999;
  EXPECT_EQ(dtfindn(d, 2)->length, 40);
  // The array counts from 0 while dtfindn counts from 1, so field 2 is fields[1]. Keys have no
  // such shift: key 1 is keys[1].
  EXPECT_EQ(d->fields[1].length, 40);

  // An element is a copy of its own; the field it came from is unchanged.
  std::optional<dict_field> a = dtfind(d, "ADDR[1]");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->count, 1);
  EXPECT_NE(d->fields[1].count, 1);
  EXPECT_STREQ(dtfind(d, "CODE")->name, "CODE");

  std::optional<dict_key> k1 = dtfindk(d, 1);
  ASSERT_TRUE(k1.has_value());
  k1->fields[0] = 77;
  EXPECT_EQ(dtfindk(d, 1)->fields[0], 3);
  EXPECT_EQ(d->keys[1].fields[0], 3);
}

// Dictionaries that load but cannot describe a table: dopen refuses them
// with 1006 (operation 15) and leaves nothing behind.
TEST(DamagedDictionary, RefusedWhenOpening) {
  // edit changes the description before it is turned into bytes. bytes patches the finished file,
  // which is needed for negative counts because the lists in a DictSpec cannot express them. A
  // null function is skipped.
  struct Case {
    const char* what;
    std::function<void(DictSpec&)> edit;
    std::function<void(std::vector<uint8_t>&)> bytes;
  };
  // The cases start from the two-field table built in the loop, with 40-byte records. Field
  // offsets count from rec_base, so moving V to 31 makes it end at 1 + 31 + 30 = 62, past the
  // record.
  const Case cases[] = {
      {"rec_len 0", [](DictSpec& s) { s.rec_len = 0; }, nullptr},
      {"rec_len negative", [](DictSpec& s) { s.rec_len = -40; }, nullptr},
      {"rec_base 0", [](DictSpec& s) { s.rec_base = 0; }, nullptr},
      {"rec_base negative", [](DictSpec& s) { s.rec_base = -1; }, nullptr},
      {"rec_base = rec_len", [](DictSpec& s) { s.rec_base = s.rec_len; }, nullptr},
      {"nfields negative", nullptr, [](std::vector<uint8_t>& b) { put16(&b[kHeader + 16], -1); }},
      {"nkeys negative", nullptr, [](std::vector<uint8_t>& b) { put16(&b[kHeader + 14], -1); }},
      {"nkeys 127",
       [](DictSpec& s) { s.keys.assign(128, std::vector<int16_t>{1}); }, nullptr},
      {"field offset negative", [](DictSpec& s) { s.fields[1].offset = -1; }, nullptr},
      {"field length negative", [](DictSpec& s) { s.fields[1].length = -2; }, nullptr},
      {"field past the record", [](DictSpec& s) { s.fields[1].offset = 31; }, nullptr},
      {"field far past the record", [](DictSpec& s) { s.fields[1].length = 32000; }, nullptr},
      {"entry of 250 bytes",
       [](DictSpec& s) {
         // The longer record makes room for the field, so only the index entry is at fault: 246
         // key bytes plus 4 make 250, one more than the largest that opens.
         s.rec_len = 300;
         s.fields[1].length = 246;
         s.keys = {{2}};
       },
       nullptr},
      {"long key of several parts",
       [](DictSpec& s) {
         // The limit applies to the parts together: 8 + 240 = 248 key bytes, plus 4, is 252,
         // though neither field is too long by itself.
         s.rec_len = 300;
         s.fields[1].length = 240;
         s.keys = {{1, 2}};
       },
       nullptr},
      {"hashed without slots",
       [](DictSpec& s) {
         s.org = kOrgHashed;
         s.record_count = 0;
       },
       nullptr},
      {"key names a missing field", [](DictSpec& s) { s.keys = {{1, 3}}; }, nullptr},
      // Types no comparison knows, in a key and outside one.
      {"key field of type 149", [](DictSpec& s) { s.fields[0].type = 149; }, nullptr},
      {"field of type 0", [](DictSpec& s) { s.fields[1].type = 0; }, nullptr},
      {"field of type 10", [](DictSpec& s) { s.fields[1].type = 10; }, nullptr},
      {"field of type -1", [](DictSpec& s) { s.fields[1].type = -1; }, nullptr},
  };
  for (const Case& c : cases) {
    DictSpec s;
    s.rec_len = 40;
    s.rec_base = 1;
    s.org = kOrgIndexed;
    s.fields = {{"K", 1, 8, 0}, {"V", 1, 30, 8}};
    s.keys = {{1}};
    if (c.edit) c.edit(s);
    std::vector<uint8_t> b = dictionary_bytes(s);
    if (c.bytes) c.bytes(b);
    TempDir dir;
    std::string path = dir.file("t");
    write_file(path + ".d", b);
    // An empty data file is put in place so that a missing one cannot be the reason dopen fails.
    write_file(path, {});
    HandleCounter handles(host::native_host());
    {
      ScopedHost use(&handles);
      // Drops any error left pending, so the code checked below comes from this dopen.
      clear_engine_error();
      EXPECT_EQ(dopen(path.c_str(), "u"), nullptr) << c.what;
    }
    EXPECT_EQ(derror(), kErrDictionary) << c.what;
    EXPECT_EQ(db_error_state().operation, kOpOpen) << c.what;
    EXPECT_EQ(handles.live(), 0) << c.what;
    EXPECT_TRUE(read_file(path + ".i").empty()) << c.what << ": no index file for a refused table";
  }
}

// Counterpart of RefusedWhenOpening: edge values that dopen must still accept, so a check made too
// strict fails here.
TEST(DamagedDictionary, LimitsThatStillOpen) {
  struct Case {
    const char* what;
    std::function<void(DictSpec&)> edit;
  };
  // 127 keys are numbered 0 to 126, so nkeys is 126. V stretched to 31 bytes ends at 1 + 8 + 31 =
  // 40, exactly at rec_len.
  const Case cases[] = {
      {"entry of 249 bytes",
       [](DictSpec& s) {
         // 245 key bytes plus 4 give 249, the longest entry accepted.
         s.rec_len = 300;
         s.fields[1].length = 245;
         s.keys = {{2}};
       }},
      {"nkeys 126", [](DictSpec& s) { s.keys.assign(127, std::vector<int16_t>{1}); }},
      {"field ending at the record's end", [](DictSpec& s) { s.fields[1].length = 31; }},
      {"field of length 0", [](DictSpec& s) { s.fields[1].length = 0; }},
      {"no fields and an empty key", [](DictSpec& s) {
         s.fields.clear();
         s.keys = {{}};
       }},
  };
  for (const Case& c : cases) {
    DictSpec s;
    s.rec_len = 40;
    s.rec_base = 1;
    s.org = kOrgIndexed;
    s.fields = {{"K", 1, 8, 0}, {"V", 1, 30, 8}};
    s.keys = {{1}};
    c.edit(s);
    TableFiles tf(s);
    db_table* t = dopen(tf.path().c_str(), "u");
    ASSERT_NE(t, nullptr) << c.what << ": " << derror();
    EXPECT_EQ(dclose(t), 1);
  }
}

}  // namespace
