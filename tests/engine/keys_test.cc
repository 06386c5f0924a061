// Index primitives: key comparison, the search within one block, the
// geometry of an index, entries and keys, block and header-word transfers,
// and the deferred lock releases.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "host/fault_host.h"
#include "host/host.h"
#include "tests/support/dict_writer.h"
#include "tests/support/index_image.h"

using testing_support::Entry;
using testing_support::entry;

namespace {

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// A descriptor with hand-made key part lists, no files.
struct KeyTable {
  db_table t{};
  key_part parts[4][kPartSlots]{};
  key_part* lists[4]{};
  uint8_t rec[64]{};

  KeyTable() {
    for (int i = 0; i < 4; ++i) lists[i] = parts[i];
    t.key_parts = lists;
    t.nkeys = 3;
    t.rec_buf = rec;
    t.rec_len = sizeof rec;
    t.rec_base = 1;
  }
  void part(int index, int slot, int16_t type, int16_t length, int16_t offset = 0, int16_t count = 1,
            int16_t elem_len = 0) {
    parts[index][slot] = key_part{length, offset, type, count, elem_len == 0 ? length : elem_len};
  }
};

int sgn(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Keys with a floating-point part may order inconsistently (a NaN compares
// equal to everything): the purge's walk then remembers what it met.
TEST(KeyOrder, AnIndexOrdersTotallyUnlessAPartIsFloatingPoint) {
  KeyTable k;
  k.part(0, 0, static_cast<int16_t>(FieldType::kBlankText), 8);
  k.part(1, 0, static_cast<int16_t>(FieldType::kNulText), 8);
  k.part(1, 1, static_cast<int16_t>(FieldType::kInteger), 4, 8);
  k.part(2, 0, static_cast<int16_t>(FieldType::kInteger), 4);
  k.part(2, 1, static_cast<int16_t>(FieldType::kFloat), 8, 4);
  k.part(3, 0, static_cast<int16_t>(FieldType::kFloatB), 4);
  EXPECT_TRUE(db_index_orders_totally(&k.t, 0));
  EXPECT_TRUE(db_index_orders_totally(&k.t, 1));
  EXPECT_FALSE(db_index_orders_totally(&k.t, 2)) << "a second part of floating point";
  EXPECT_FALSE(db_index_orders_totally(&k.t, 3));
  EXPECT_FALSE(db_index_orders_totally(&k.t, 4)) << "no such index";
  EXPECT_FALSE(db_index_orders_totally(&k.t, -1));
}

TEST(Strbcmp, BlankPaddingSignedBytesAndEarlyEnd) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int want;  // sign
  } cases[] = {
      {"AB", "AB   ", 5, 0},      // blanks pad the shorter string
      {"AB   ", "AB", 5, 0},
      {"AB", "ABC", 3, -1},       // C is above blank
      {"AB!", "AB", 3, 1},        // ! (33) is above blank (32)
      {"AB", "AB!", 3, -1},
      {"\xE9", "A", 1, -1},       // 0xE9 is negative as a signed byte
      {"A", "\xE9", 1, 1},
      {"ABX", "ABY", 2, 0},       // only n bytes count
      {"AB\x1F", "AB", 3, -1},    // a control byte sorts below blank
      {"", "", 4, 0},
      {"X", "Y", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sgn(strbcmp(u(c.a), u(c.b), c.n)), c.want) << c.a << " vs " << c.b << " over " << c.n;
  }
  EXPECT_EQ(strbcmp(u("AB!"), u("AB"), 3), 1);  // the byte minus blank
  EXPECT_EQ(strbcmp(u("AB"), u("AB!"), 3), -1);
}

TEST(CompareField, EveryTypeCode) {
  uint8_t a[8], b[8];
  auto i16 = [&](int x, int y) {
    put16(a, x);
    put16(b, y);
  };
  auto i32 = [&](int32_t x, int32_t y) {
    put32(a, x);
    put32(b, y);
  };
  // 2-byte integers whose difference does not fit in 16 bits.
  i16(30000, -30000);
  for (int16_t type : {2, 4, 8, 9}) {
    EXPECT_EQ(compare_field(type, a, b, 2), 1) << type;
    EXPECT_EQ(compare_field(type, b, a, 2), -1) << type;
  }
  i32(2000000000, -2000000000);
  EXPECT_EQ(compare_field(4, a, b, 4), 1);
  EXPECT_EQ(compare_field(4, b, a, 4), -1);
  i32(7, 7);
  EXPECT_EQ(compare_field(8, a, b, 4), 0);

  float fa = 1.5f, fb = -2.0f;
  std::memcpy(a, &fa, 4);
  std::memcpy(b, &fb, 4);
  EXPECT_EQ(compare_field(3, a, b, 4), 1);
  EXPECT_EQ(compare_field(5, b, a, 4), -1);
  double da = -0.25, db = 1e10;
  std::memcpy(a, &da, 8);
  std::memcpy(b, &db, 8);
  EXPECT_EQ(compare_field(3, a, b, 8), -1);
  EXPECT_EQ(compare_field(5, b, a, 8), 1);

  // Type 6: signed byte difference.
  a[0] = 0x80;
  b[0] = 0x01;
  EXPECT_EQ(compare_field(6, a, b, 1), -129);
  // Type 7: unsigned bytes, stops after NUL; type 1: signed, blank padded.
  EXPECT_EQ(compare_field(7, u("\xE9"), u("A"), 1), 1);
  EXPECT_LT(compare_field(1, u("\xE9"), u("A"), 1), 0);
  EXPECT_EQ(compare_field(7, u("AB\0X"), u("AB\0Y"), 4), 0);
  EXPECT_EQ(compare_field(7, u("AB"), u("AB "), 3), -1);
  EXPECT_EQ(compare_field(1, u("AB"), u("AB "), 3), 0);

  // Unknown codes (table opening refuses them): never equal, not even
  // for the same bytes, so no search takes one key for another.
  for (int16_t type : {0, -1, 10, 12, 149}) {
    EXPECT_LT(compare_field(type, u("A"), u("B"), 1), 0) << type;
    EXPECT_GT(compare_field(type, u("B"), u("A"), 1), 0) << type;
    EXPECT_NE(compare_field(type, u("A"), u("A"), 1), 0) << type;
  }
}

TEST(CompareField, ShortValuesReadOnlyTheirBytes) {
  // A 1-byte integer part or a 2-byte float part is compared on its own
  // bytes: the bytes after it are never looked at.
  std::vector<uint8_t> a{5}, b{3};
  EXPECT_EQ(compare_field(4, a.data(), b.data(), 1), 1);
  std::vector<uint8_t> c{0, 0}, d{0, 0x40};
  EXPECT_EQ(compare_field(3, c.data(), d.data(), 2), -1);
}

TEST(CompareEntries, PartsArraysAndTieBreak) {
  KeyTable k;
  k.part(0, 0, 1, 2);                 // text, 2 bytes
  k.part(0, 1, 2, 6, 2, 3, 2);        // array of three 2-byte integers
  select_index(&k.t, 0);
  ASSERT_EQ(k.t.entry_len, 12);

  auto make = [](int32_t rec, const char* text, int x, int y, int z) {
    Entry e(12, 0);
    put32(e.data(), rec);
    e[4] = static_cast<uint8_t>(text[0]);
    e[5] = static_cast<uint8_t>(text[1]);
    put16(&e[6], x);
    put16(&e[8], y);
    put16(&e[10], z);
    return e;
  };
  // The arrays differ only in the third element.
  Entry a = make(1, "AA", 4, 4, -9), b = make(2, "AA", 4, 4, 9);
  EXPECT_LT(compare_entries(&k.t, a.data(), b.data(), false), 0);
  EXPECT_GT(compare_entries(&k.t, b.data(), a.data(), false), 0);
  // The first part decides before the array.
  Entry c = make(1, "AB", 0, 0, 0);
  EXPECT_GT(compare_entries(&k.t, c.data(), b.data(), false), 0);
  // Equal keys: record numbers break the tie only when asked.
  Entry e7 = make(7, "AA", 1, 2, 3), e12 = make(12, "AA", 1, 2, 3);
  EXPECT_EQ(compare_entries(&k.t, e7.data(), e12.data(), false), 0);
  EXPECT_EQ(compare_entries(&k.t, e7.data(), e12.data(), true), -1);
  EXPECT_EQ(compare_entries(&k.t, e12.data(), e7.data(), true), 1);
  EXPECT_EQ(compare_entries(&k.t, e7.data(), e7.data(), true), 0);
  // Record numbers compare as signed values.
  Entry neg = make(-1, "AA", 1, 2, 3);
  EXPECT_EQ(compare_entries(&k.t, neg.data(), e7.data(), true), -1);
}

TEST(CompareEntries, ArrayReachingPastTheEntryStopsAtItsEnd) {
  KeyTable k;
  // An array part whose elements add up to more than the part: only what
  // lies inside the entry is compared.
  k.part(0, 0, 2, 4, 0, 5, 2);
  select_index(&k.t, 0);
  ASSERT_EQ(k.t.entry_len, 8);
  std::vector<uint8_t> a(8, 0), b(8, 0);
  EXPECT_EQ(compare_entries(&k.t, a.data(), b.data(), false), 0);
  put16(&b[6], 1);
  EXPECT_LT(compare_entries(&k.t, a.data(), b.data(), false), 0);
}

TEST(SelectIndex, EntryLengthAndCapacity) {
  struct Case {
    int key_len;
    int l, m;
  } cases[] = {{2, 6, 50},   {4, 8, 42},   {6, 10, 36}, {8, 12, 30},
               {16, 20, 20}, {32, 36, 12}, {76, 80, 6}, {245, 249, 2}};
  for (const Case& c : cases) {
    KeyTable k;
    // The key split in two parts, the list ended by a zero length.
    k.part(1, 0, 1, static_cast<int16_t>(c.key_len / 2));
    k.part(1, 1, 1, static_cast<int16_t>(c.key_len - c.key_len / 2), 40);
    EXPECT_EQ(select_index(&k.t, 1), c.l);
    EXPECT_EQ(k.t.entry_len, c.l);
    EXPECT_EQ(k.t.max_entries, c.m) << "L " << c.l;
    EXPECT_EQ(min_entries(&k.t), c.m / 2);
    EXPECT_EQ(k.t.cur_index, 1);
    EXPECT_EQ(k.t.cur_parts, k.parts[1]);
  }
}

TEST(SelectIndex, PartListEndsAtNonPositiveLengthOrAfterEight) {
  KeyTable k;
  k.part(0, 0, 1, 3);
  k.part(0, 1, 1, -2);
  k.part(0, 2, 1, 7);  // after the end mark: not part of the key
  EXPECT_EQ(select_index(&k.t, 0), 7);
  for (int i = 0; i < kPartSlots; ++i) k.part(2, i, 1, 1);
  EXPECT_EQ(select_index(&k.t, 2), 4 + 8);  // the ninth slot never counts
  // No room for a single entry: capacity 0.
  KeyTable big;
  big.part(0, 0, 1, 600);
  select_index(&big.t, 0);
  EXPECT_EQ(big.t.max_entries, 0);
}

TEST(Entries, AddressesKeysAndNodeFields) {
  KeyTable k;
  k.part(0, 0, 1, 3, 2);  // field at record offset 1 + 2
  k.part(0, 1, 4, 4, 10);
  select_index(&k.t, 0);  // L = 11, M = 32
  ASSERT_EQ(k.t.max_entries, 32);
  uint8_t block[kBlockSize]{};
  EXPECT_EQ(entry_at(&k.t, block, 0), block + 6 + 4 * 32);
  EXPECT_EQ(entry_at(&k.t, block, 3), block + 6 + 4 * 32 + 3 * 11);

  std::memcpy(k.rec + 3, "XYZ", 3);
  put32(k.rec + 11, 0x01020304);
  uint8_t key[16]{};
  EXPECT_EQ(build_key(&k.t, 0, key, true), 7);
  EXPECT_EQ(std::memcmp(key, "XYZ\x04\x03\x02\x01", 7), 0);
  // Into the record.
  std::memcpy(key, "abc", 3);
  std::memset(k.rec, 0, sizeof k.rec);
  build_key(&k.t, 0, key, false);
  EXPECT_EQ(std::memcmp(k.rec + 3, "abc", 3), 0);
  EXPECT_EQ(get32(k.rec + 11), 0x01020304);

  set_block_count(block, -1);
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_EQ(block[1], 0xFF);
  EXPECT_EQ(block_count(block), -1);
  set_block_child(block, 32, 0x0A0B0C0D);
  EXPECT_EQ(block[2 + 128], 0x0D);
  EXPECT_EQ(block_child(block, 32), 0x0A0B0C0D);
}

TEST(Entries, KeyPartOutsideTheRecordIsNeverRead) {
  KeyTable k;
  k.t.rec_len = 8;
  k.part(0, 0, 1, 4, 5);  // bytes 6..9 of an 8-byte record
  std::memset(k.rec, 'r', sizeof k.rec);
  uint8_t key[8];
  std::memset(key, 'k', sizeof key);
  EXPECT_EQ(build_key(&k.t, 0, key, true), 4);
  EXPECT_EQ(std::memcmp(key, "rr\0\0kkkk", 8), 0);
  build_key(&k.t, 0, key, false);
  EXPECT_EQ(k.rec[8], 'r');  // past rec_len: untouched
}

TEST(BlockSearch, FoundAndSlots) {
  KeyTable k;
  k.part(0, 0, 2, 2);
  select_index(&k.t, 0);
  testing_support::IndexGeometry g{k.t.entry_len, k.t.max_entries};
  auto ent = [](int32_t rec, int key) {
    Entry e(6, 0);
    put32(e.data(), rec);
    put16(&e[4], key);
    return e;
  };
  testing_support::IndexImage img(3);
  img.set_node(2, g, {ent(1, 10), ent(2, 20), ent(3, 30)});
  const uint8_t* b = img.block(2);
  struct Case {
    int32_t rec;
    int key;
    int found, slot;
  } cases[] = {{2, 20, 1, 1}, {0, 20, 0, 1}, {0, 35, 0, 3}, {0, 5, 0, 0},
               {1, 10, 1, 0}, {4, 30, 0, 3}, {3, 30, 1, 2}, {9, 10, 0, 1}};
  for (const Case& c : cases) {
    Entry key = ent(c.rec, c.key);
    int slot = -7;
    EXPECT_EQ(block_search(&k.t, key.data(), b, &slot), c.found) << c.key << "/" << c.rec;
    EXPECT_EQ(slot, c.slot) << c.key << "/" << c.rec;
  }
  // One entry.
  img.set_node(2, g, {ent(5, 50)});
  int slot = -1;
  Entry low = ent(0, 50);
  EXPECT_EQ(block_search(&k.t, low.data(), img.block(2), &slot), 0);
  EXPECT_EQ(slot, 0);
}

TEST(BlockSearch, RefusesBlocksThatAreNotNodes) {
  KeyTable k;
  k.part(0, 0, 2, 2);
  select_index(&k.t, 0);
  uint8_t block[kBlockSize]{};
  uint8_t key[8]{};
  for (int16_t count : {0, -1, 51, 32767}) {
    set_block_count(block, count);
    int slot = -7;
    EXPECT_EQ(block_search(&k.t, key, block, &slot), 0) << count;
    EXPECT_EQ(slot, 0);
  }
}

// Block and header-word transfers on a real file.
class IndexIo : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("x.i");
    testing_support::IndexImage img(4);
    img.set_root(0, 3);
    img.set_root(126, 2);
    img.set_free_head(-5);
    std::memset(img.block(2), 0xAB, kBlockSize);
    ASSERT_TRUE(img.write(path_));
    fd_ = host::current_host().open(path_, host::Access::kReadWrite);
    ASSERT_GE(fd_, 0);
    t_.index_fd = fd_;
  }
  void TearDown() override { host::current_host().close(fd_); }

  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  db_table t_{};
};

TEST_F(IndexIo, BlocksAndRootWords) {
  uint8_t b[kBlockSize];
  ASSERT_EQ(index_read_block(&t_, b, 2), 1);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(b[511], 0xAB);
  EXPECT_EQ(index_read_block(&t_, b, 4), 0);  // past the end
  EXPECT_EQ(index_read_block(&t_, b, -1), 0);

  t_.cur_index = 0;
  EXPECT_EQ(index_read_root(&t_), 3);
  t_.cur_index = 126;
  EXPECT_EQ(index_read_root(&t_), 2);
  t_.cur_index = 127;
  EXPECT_EQ(index_read_root(&t_), -5);
  t_.cur_index = 5;
  EXPECT_EQ(index_read_root(&t_), 0);
  index_write_root(&t_, 0x11223344);
  t_.cur_index = -1;  // no index: nothing read or written
  EXPECT_EQ(index_read_root(&t_), 0);
  int32_t w = 9;
  EXPECT_EQ(index_read_root_word(&t_, &w), 0);
  EXPECT_EQ(w, 0);
  index_write_root(&t_, 7);

  uint8_t z[kBlockSize];
  for (int i = 0; i < kBlockSize; ++i) z[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(index_write_block(&t_, z, 5), 1);  // appends (leaving a hole)

  std::vector<uint8_t> file = testing_support::read_file(path_);
  ASSERT_EQ(file.size(), 6u * kBlockSize);
  EXPECT_EQ(get32(&file[20]), 0x11223344);
  EXPECT_EQ(std::memcmp(&file[5 * kBlockSize], z, kBlockSize), 0);
  EXPECT_EQ(file[4 * kBlockSize], 0);
}

TEST_F(IndexIo, ShortTransfersAreFailures) {
  host::FaultHost fh(host::current_host());
  host::Host* prev = host::set_host(&fh);
  uint8_t b[kBlockSize];
  fh.fail_nth(1, host::Fault::kShort);
  EXPECT_EQ(index_read_block(&t_, b, 2), 0);
  fh.fail_nth(1, host::Fault::kShort);
  EXPECT_EQ(index_write_block(&t_, b, 2), 0);
  fh.fail_nth(1, host::Fault::kError);
  EXPECT_EQ(index_read_block(&t_, b, 2), 0);
  t_.cur_index = 0;
  fh.fail_nth(1, host::Fault::kShort);
  int32_t w = 1;
  EXPECT_EQ(index_read_root_word(&t_, &w), 0);
  EXPECT_EQ(w, 0);
  fh.fail_nth(1, host::Fault::kError);
  EXPECT_EQ(index_read_root(&t_), 0);
  host::set_host(prev == &host::posix_host() ? nullptr : prev);
}

TEST(DeferredUnlocks, RecordsAtMost35AndReleasesAll) {
  db_table t{};
  release_deferred(&t);
  ASSERT_EQ(deferred_unlock_count(), 0);
  defer_unlock(-1);
  for (int i = 0; i < 40; ++i) defer_unlock(2 + i);
  EXPECT_EQ(deferred_unlock_count(), 35);  // the 36th and later are not recorded
  release_deferred(&t);
  EXPECT_EQ(deferred_unlock_count(), 0);
  // Locks are granted at once and touch nothing.
  region_lock(&t, RegionLock::kLock, 1024, 512);
  region_lock(&t, RegionLock::kRelease, 1024, 512);
  index_lock_block(&t, 9);
  index_unlock_block(&t, 9);
  index_lock_root(&t);
  index_unlock_root(&t);
}

}  // namespace
