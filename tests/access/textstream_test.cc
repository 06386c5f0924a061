// Text streams over the sample MAILNOTE table and the text cipher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/state.h"
#include "engine/codec.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"

namespace {

using testing_support::SampleArea;

// A key unlike the development default, so that nothing passes by chance.
const char kTestKey[] = "Qz7#pL2@vN9!kX4$mB6%hJ1^wR8&tY3*cF5(dG0)sA-+=";
// 45 characters and the NUL; the helpers below wrap their key index at 45.
static_assert(sizeof kTestKey == 46);

struct StoredBlock {
  std::string id;
  int block_no = 0;
  // The tests use -100 for plain text, 0 for a key index carried on from the block before, -1 for
  // a start at index 0 and -2 for the whole-block form. Another value, such as 7, is read like -2.
  int cipher_state = 0;
  int prev_block = 0;
  std::vector<uint8_t> text;  // 495 bytes as stored
};

// The stored form of plain text under the whole-block cipher (all 495
// bytes from key index 0), worked out here independently of the layer.
std::vector<uint8_t> whole_block_form(const std::string& plain) {
  // Positions after the text are enciphered as NULs, so the whole block changes. The key index
  // depends on the position alone: byte 44 uses index 44 and byte 45 uses index 0 again.
  std::vector<uint8_t> out(kTextBytes, 0);
  for (int i = 0; i < kTextBytes; ++i) {
    uint8_t c = i < static_cast<int>(plain.size()) ? static_cast<uint8_t>(plain[i]) : 0;
    out[i] = static_cast<uint8_t>(c ^ kTestKey[i % 45] ^ 0x80);
  }
  return out;
}

// The stored form of the bytes before the first NUL, from key index k.
std::vector<uint8_t> text_form(const std::string& plain, int k) {
  // Bytes after the text stay 0, unlike in the whole-block form. k may come in as 45, since the
  // wrap is made before the key is used. plain must not exceed 495 characters, as the loop has no
  // other limit.
  std::vector<uint8_t> out(kTextBytes, 0);
  for (size_t i = 0; i < plain.size(); ++i, ++k) {
    if (k == 45) k = 0;
    out[i] = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ kTestKey[k] ^ 0x80);
  }
  return out;
}

std::vector<uint8_t> plain_form(const std::string& plain) {
  std::vector<uint8_t> out(kTextBytes, 0);
  std::memcpy(out.data(), plain.data(), std::min<size_t>(plain.size(), kTextBytes));
  return out;
}

// Steps of 7 pass through all 26 letters before repeating: A, H, O, V, C and so on. As 495 is 19 *
// 26 + 1, block 2 starts with H where block 1 starts with A, so mixed-up blocks show.
std::string pattern(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + (i * 7) % 26);
  return s;
}

class TextStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_reset();
    ASSERT_TRUE(area_.ok());
    ASSERT_EQ(set_cipher_key(kTestKey), 0);
    set_catalogue_dir(area_.dir());
    ASSERT_EQ(open_table(&h_, &rec_, 0, "MAILNOTE"), 0);
  }
  void TearDown() override {
    if (h_ != nullptr) close_table(&h_, &rec_);
    access_reset();
  }

  // Stores one block through the dispatcher, as another program would.
  void put_block(const std::string& id, int no, int state, int prev, const std::vector<uint8_t>& text) {
    uint8_t b[kTextBlockSize] = {};
    std::memcpy(b + kTbNoteId, id.data(), std::min<size_t>(id.size(), 10));
    put16(b + kTbBlockNo, no);
    put16(b + kTbCipherState, state);
    put16(b + kTbPrevBlock, prev);
    std::memcpy(b + kTbText, text.data(), kTextBytes);
    uint8_t* kept = h_->record;
    h_->record = b;
    ASSERT_EQ(table_insert(h_), 0);
    h_->record = kept;
  }

  // Every stored block of the table, in key order.
  std::vector<StoredBlock> all_blocks() {
    std::vector<StoredBlock> out;
    uint8_t b[kTextBlockSize] = {};
    uint8_t* kept = h_->record;
    h_->record = b;
    for (int16_t st = table_seek(h_); st == 0; st = table_find_next(h_)) {
      StoredBlock s;
      s.id.assign(reinterpret_cast<char*>(b + kTbNoteId), strnlen(reinterpret_cast<char*>(b), 10));
      s.block_no = get_u16(b + kTbBlockNo);
      s.cipher_state = get16(b + kTbCipherState);
      s.prev_block = get_u16(b + kTbPrevBlock);
      s.text.assign(b + kTbText, b + kTbText + kTextBytes);
      out.push_back(s);
    }
    h_->record = kept;
    return out;
  }

  // The scan moves the position of h_, which streams share, so the tests close their stream before
  // they look at stored blocks.
  std::vector<StoredBlock> blocks_of(const std::string& id) {
    std::vector<StoredBlock> out;
    for (const StoredBlock& b : all_blocks()) {
      if (b.id == id) out.push_back(b);
    }
    return out;
  }

  // A failed ASSERT here leaves only this helper; the calling test runs on and fails at its later
  // checks.
  void write_whole(const std::string& id, const std::string& text) {
    text_stream* s = open_text_stream(id.c_str(), "w", h_);
    ASSERT_NE(s, nullptr);
    write_text(text.c_str(), s);
    close_text_stream(s);
  }

  // Reads the text of id line by line with lines of at most n characters.
  std::vector<std::string> read_lines(const std::string& id, int n) {
    std::vector<std::string> lines;
    text_stream* s = open_text_stream(id.c_str(), "r", h_);
    // A text that cannot be opened gives no lines, just like one without any.
    if (s == nullptr) return lines;
    std::vector<char> out(static_cast<size_t>(n) + 1);
    while (read_text_line(out.data(), n, s) != nullptr) lines.emplace_back(out.data());
    close_text_stream(s);
    return lines;
  }

  std::string read_all(const std::string& id) {
    std::string all;
    for (const std::string& l : read_lines(id, 4000)) all += l;
    return all;
  }

  SampleArea area_;
  table_handle* h_ = nullptr;
  uint8_t* rec_ = nullptr;
};

TEST_F(TextStreamTest, ThousandCharactersBecomeThreeWholeBlockCipheredBlocks) {
  std::string text = pattern(1000);
  write_whole("0A1B2C3D", text);

  std::vector<StoredBlock> blocks = blocks_of("0A1B2C3D");
  ASSERT_EQ(blocks.size(), 3u);
  const int lengths[] = {495, 495, 10};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].block_no, i + 1);
    EXPECT_EQ(blocks[i].prev_block, i);
    EXPECT_EQ(blocks[i].cipher_state, -2);
    // Every byte of the block, the NULs after the text of block 3 too, is
    // stored in the whole-block form.
    EXPECT_EQ(blocks[i].text, whole_block_form(text.substr(495 * i, lengths[i])));
  }
  // Key characters are ASCII, so a NUL under key and 0x80 comes out as 0x80 or more. A zero here
  // would mean that the padding was left unciphered.
  for (int i = 10; i < kTextBytes; ++i) ASSERT_NE(blocks[2].text[i], 0) << i;

  EXPECT_EQ(read_all("0A1B2C3D"), text);
}

// The two surplus blocks of the first text must go, or reading would run on past "short" into
// them.
TEST_F(TextStreamTest, WritingReplacesTheWholeText) {
  write_whole("0A1B2C3D", pattern(1000));
  write_whole("0A1B2C3D", "short");
  EXPECT_EQ(blocks_of("0A1B2C3D").size(), 1u);
  EXPECT_EQ(read_all("0A1B2C3D"), "short");
}

TEST_F(TextStreamTest, EachStoredFormIsReadBack) {
  struct Case {
    const char* name;
    int state;
    std::vector<uint8_t> stored;
    std::string expect;  // the text as read
  };
  // An escape byte (27) deciphers to 2 while the guard is on, in the forms
  // that decipher only the text; tab, line feed and carriage return pass.
  const std::string plain = "a\x1b\tb\rc\nd";
  // A single block cannot tell "chained" from "from zero", as both start at key index 0. Only a
  // second block shows the carried index, which the next test checks.
  const Case cases[] = {
      {"plain", -100, plain_form(plain), plain},
      {"chained", 0, text_form(plain, 0), "a\x02\tb\rc\nd"},
      {"from zero", -1, text_form(plain, 0), "a\x02\tb\rc\nd"},
      {"whole block", -2, whole_block_form(plain), plain},
      {"other value", 7, whole_block_form(plain), plain},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "ID" + std::to_string(n++);
    put_block(id, 1, c.state, 0, c.stored);
    EXPECT_EQ(read_all(id), c.expect);
  }
}

TEST_F(TextStreamTest, ChainedBlocksCarryTheKeyIndex) {
  // Block 1 ends at key index 10, so block 2 goes on from 10; a block of
  // 495 characters ends at 45, which is the NUL of the key: the next one
  // starts again at 0.
  put_block("CHAIN1", 1, 0, 0, text_form(pattern(10), 0));
  put_block("CHAIN1", 2, 0, 1, text_form("second", 10));
  EXPECT_EQ(read_all("CHAIN1"), pattern(10) + "second");

  put_block("CHAIN2", 1, 0, 0, text_form(pattern(495), 0));
  put_block("CHAIN2", 2, 0, 1, text_form("again", 0));
  EXPECT_EQ(read_all("CHAIN2"), pattern(495) + "again");
}

TEST_F(TextStreamTest, CipherOfABlockEndsAtKeyIndex45) {
  std::vector<uint8_t> bytes(kTextBytes, 'x');
  // 495 bytes are 11 full rounds of the key. The index comes back as 45, not 0: the wrap waits for
  // the next byte.
  EXPECT_EQ(text_cipher(bytes.data(), kTextBytes, 0), 45);
  // Enciphering twice gives the bytes back.
  text_cipher(bytes.data(), kTextBytes, 0);
  EXPECT_EQ(bytes, std::vector<uint8_t>(kTextBytes, 'x'));
}

TEST_F(TextStreamTest, MissingBlockNumbersAreSkipped) {
  put_block("GAPPY", 1, -100, 0, plain_form("one "));
  put_block("GAPPY", 2, -100, 1, plain_form("two "));
  put_block("GAPPY", 5, -100, 2, plain_form("five"));

  text_stream* s = open_text_stream("GAPPY", "r", h_);
  ASSERT_NE(s, nullptr);
  // Opening for reading has already loaded the first block, so its number is taken before
  // next_text_block is called.
  std::vector<int> seen = {get_u16(s->block.bytes + kTbBlockNo)};
  while (next_text_block(s) != nullptr) seen.push_back(get_u16(s->block.bytes + kTbBlockNo));
  close_text_stream(s);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(read_all("GAPPY"), "one two five");
}

TEST_F(TextStreamTest, ReadTextLineStopsAtLineFeedsAndAtN) {
  write_whole("LINES", "abc\ndef");
  EXPECT_EQ(read_lines("LINES", 10), (std::vector<std::string>{"abc\n", "def"}));

  write_whole("LONG", "abcdefghijkl");
  EXPECT_EQ(read_lines("LONG", 5), (std::vector<std::string>{"abcde", "fghij", "kl"}));

  // A line that runs over a block boundary comes back whole.
  std::string text = pattern(493) + "xyz\nrest";
  // x and y fill the last two of the 495 bytes of block 1; z and the line feed land in block 2.
  write_whole("ACROSS", text);
  EXPECT_EQ(read_lines("ACROSS", 600), (std::vector<std::string>{pattern(493) + "xyz\n", "rest"}));
}

TEST_F(TextStreamTest, TextWithoutBlocksCannotBeOpenedForReading) {
  EXPECT_EQ(open_text_stream("NOBODY", "r", h_), nullptr);
  // An identifier that merely begins with NOBODY must not be taken for it.
  put_block("NOBODY1", 1, -100, 0, plain_form("neighbour"));
  EXPECT_EQ(open_text_stream("NOBODY", "R", h_), nullptr);
}

TEST_F(TextStreamTest, DeleteTextRemovesExactlyOneIdentifier) {
  write_whole("AAAA0001", pattern(600));
  write_whole("AAAA0002", pattern(1200));
  write_whole("AAAA0003", pattern(700));
  ASSERT_EQ(blocks_of("AAAA0002").size(), 3u);

  delete_text("AAAA0002", h_);

  EXPECT_EQ(blocks_of("AAAA0002").size(), 0u);
  EXPECT_EQ(read_all("AAAA0001"), pattern(600));
  EXPECT_EQ(read_all("AAAA0003"), pattern(700));
  // Nothing to delete: nothing changes.
  delete_text("AAAA0002", h_);
  // The two texts left have 600 and 700 characters, which take two blocks each.
  EXPECT_EQ(all_blocks().size(), 4u);
}

TEST_F(TextStreamTest, WritingAfterTheEndStaysInTheStreamsOwnText) {
  write_whole("AAAA0001", "first text");
  // The neighbour is stored as plain text, so a rewrite by the stream would show in cipher_state
  // as well as in the bytes.
  put_block("AAAA0002", 1, -100, 0, plain_form("neighbour"));

  text_stream* s = open_text_stream("AAAA0001", "r", h_);
  ASSERT_NE(s, nullptr);
  char out[100];
  ASSERT_NE(read_text_line(out, 99, s), nullptr);
  ASSERT_EQ(read_text_line(out, 99, s), nullptr);  // read to the end
  // No block of the stream's own is loaded any more. The text must go into a new block under
  // AAAA0001, not into the next stored block and not into the free space of block 1.
  write_text(" and more", s);
  close_text_stream(s);

  // The neighbour is untouched: same block, same plain text.
  std::vector<StoredBlock> other = blocks_of("AAAA0002");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].cipher_state, -100);
  EXPECT_EQ(other[0].text, plain_form("neighbour"));
  // The new text went on after the stream's own text, enciphered.
  std::vector<StoredBlock> own = blocks_of("AAAA0001");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_GT(own[1].block_no, own[0].block_no);
  EXPECT_EQ(own[1].cipher_state, -2);
  EXPECT_EQ(read_all("AAAA0001"), "first text and more");
}

TEST_F(TextStreamTest, WritingAfterAReadBlockReplacesTheNextBlock) {
  write_whole("APPEND", pattern(495) + "tail");
  text_stream* s = open_text_stream("APPEND", "r", h_);
  ASSERT_NE(s, nullptr);
  // Block 1 is loaded; writing starts in a fresh block after it, which
  // replaces the stored block 2.
  write_text("new", s);
  close_text_stream(s);
  std::vector<StoredBlock> own = blocks_of("APPEND");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].block_no, 2);
  EXPECT_EQ(read_all("APPEND"), pattern(495) + "new");
}

TEST_F(TextStreamTest, SeekAndTell) {
  std::string text = pattern(1000);
  write_whole("SEEKER", text);
  text_stream* s = open_text_stream("SEEKER", "r", h_);
  ASSERT_NE(s, nullptr);
  char out[8];

  // 600 = 495 + 105, so this lands at offset 105 of the second block. The read of 5 characters
  // moves on to 605, from where the relative seek by 10 gives 615.
  EXPECT_EQ(seek_text(s, 600, 0), 0);
  EXPECT_EQ(tell_text(s), 600);
  ASSERT_NE(read_text_line(out, 5, s), nullptr);
  EXPECT_EQ(std::string(out), text.substr(600, 5));

  EXPECT_EQ(seek_text(s, 10, 1), 0);
  EXPECT_EQ(tell_text(s), 615);
  ASSERT_NE(read_text_line(out, 5, s), nullptr);
  EXPECT_EQ(std::string(out), text.substr(615, 5));

  // The end is that of the text, 1000, not that of its third block, 1485. Of the 7 characters
  // asked for, only the last 5 are left.
  EXPECT_EQ(seek_text(s, -5, 2), 0);
  EXPECT_EQ(tell_text(s), 995);
  ASSERT_NE(read_text_line(out, 7, s), nullptr);
  EXPECT_EQ(std::string(out), text.substr(995));

  EXPECT_EQ(seek_text(s, 100, 0), 0);
  EXPECT_EQ(tell_text(s), 100);

  // Beyond the last block: -1 and no block loaded.
  EXPECT_EQ(seek_text(s, 3 * 495, 0), -1);
  EXPECT_EQ(s->stream_state, 0);
  EXPECT_EQ(seek_text(s, -1, 0), -1);
  close_text_stream(s);
  EXPECT_EQ(read_all("SEEKER"), text);
}

// The table holds a block, but of another text. The search for the last block must not settle on
// it, and closing without a write must store nothing.
TEST_F(TextStreamTest, SeekFromTheEndOfATextWithoutBlocksFails) {
  put_block("OTHER", 1, -100, 0, plain_form("not mine"));
  text_stream* s = open_text_stream("EMPTY", "w", h_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(seek_text(s, 0, 2), -1);
  close_text_stream(s);
  EXPECT_EQ(blocks_of("EMPTY").size(), 0u);
  EXPECT_EQ(blocks_of("OTHER").size(), 1u);
}

TEST_F(TextStreamTest, TellWhileWritingCountsTheBlockInHand) {
  text_stream* s = open_text_stream("TELLER", "w", h_);
  ASSERT_NE(s, nullptr);
  write_text(pattern(10).c_str(), s);
  EXPECT_EQ(tell_text(s), 10);
  // 495 characters fill block 1 and 5 are in hand, which makes 500. The seek to 400 goes back into
  // block 1, so those 5 must be stored first or they would be lost.
  write_text(pattern(490).c_str(), s);
  EXPECT_EQ(tell_text(s), 500);
  // Seeking back from the current position flushes and lands in the text.
  EXPECT_EQ(seek_text(s, -100, 1), 0);
  EXPECT_EQ(tell_text(s), 400);
  close_text_stream(s);
  EXPECT_EQ(read_all("TELLER"), pattern(10) + pattern(490));
}

TEST_F(TextStreamTest, ATextTableLaidOutForMoreThanABlockIsNotUsed) {
  put_block("BIGGER", 1, -100, 0, plain_form("kept"));
  close_table(&h_, &rec_);
  std::vector<std::string> names = testing_support::mailnote_field_list();
  // The second TEXT adds 495 bytes to the 511 of a normal block, more than a stream's block holds.
  // The table is closed before and opened after, because the list takes effect at the open.
  names.push_back("TEXT");  // 1006 bytes per command
  ASSERT_TRUE(testing_support::write_field_list(area_.file("MAILNOTE"), names));
  ASSERT_EQ(open_table(&h_, &rec_, 0, "MAILNOTE"), 0);
  EXPECT_EQ(open_text_stream("BIGGER", "r", h_), nullptr);
  EXPECT_EQ(open_text_stream("BIGGER", "w", h_), nullptr);
  // delete_text returns no status; that it left the table alone shows only when "kept" is read
  // below.
  delete_text("BIGGER", h_);
  close_table(&h_, &rec_);

  ASSERT_TRUE(testing_support::write_field_list(area_.file("MAILNOTE"), testing_support::mailnote_field_list()));
  ASSERT_EQ(open_table(&h_, &rec_, 0, "MAILNOTE"), 0);
  EXPECT_EQ(read_all("BIGGER"), "kept");
}

// The key setting.
class CipherKeyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VARNOLT_CIPHER_KEY");
    access_reset();
  }
};

TEST_F(CipherKeyTest, UnsetMeansTheDevelopmentDefault) {
  unsetenv("VARNOLT_CIPHER_KEY");
  // Another key is set first, so that the default found below must come from load_cipher_key.
  ASSERT_EQ(set_cipher_key(kTestKey), 0);
  const char* why = nullptr;
  EXPECT_EQ(load_cipher_key(&why), 0);
  EXPECT_STREQ(cipher_key_text(), kDevelopmentCipherKey);
  EXPECT_EQ(std::strlen(kDevelopmentCipherKey), 45u);
}

TEST_F(CipherKeyTest, AWellFormedSettingIsUsed) {
  setenv("VARNOLT_CIPHER_KEY", kTestKey, 1);
  const char* why = nullptr;
  EXPECT_EQ(load_cipher_key(&why), 0);
  EXPECT_STREQ(cipher_key_text(), kTestKey);
}

TEST_F(CipherKeyTest, AMalformedSettingIsRefused) {
  const std::string good = kTestKey;
  const std::string bad[] = {
#ifndef _WIN32
      "",  // (Windows has no empty environment variables: setting one unsets it)
#endif
      good.substr(0, 44),
      good + "x",
      good.substr(0, 44) + "\t",
      good.substr(0, 44) + "\x7f",
      good.substr(0, 44) + "\xe9",
  };
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    setenv("VARNOLT_CIPHER_KEY", value.c_str(), 1);
    const char* why = nullptr;
    EXPECT_EQ(load_cipher_key(&why), -1);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("VARNOLT_CIPHER_KEY"), std::string::npos);
    EXPECT_STREQ(cipher_key_text(), kDevelopmentCipherKey);
    EXPECT_EQ(set_cipher_key(value.c_str()), -1);
  }
}

}  // namespace
