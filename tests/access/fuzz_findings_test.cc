// Faults found by fuzzing the text streams, kept as tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "access/access.h"
#include "engine/codec.h"
#include "tests/support/sample_tables.h"

namespace ts = testing_support;

namespace {

// Two blocks of one text with the same number (two writers each stored
// one): deleting the text deletes both, and nothing of the next text.
TEST(FuzzFindings, DeletingATextTakesBlocksThatShareANumber) {
  ts::SampleArea area;
  ASSERT_TRUE(area.ok());
  uint8_t rec[kTextBlockSize];
  table_handle h{};
  h.name = "MAILNOTE";
  h.dir = area.dir();
  h.mode = "u";
  h.record = rec;
  h.recno = -1;
  ASSERT_EQ(table_open(&h), 0);
  struct Block {
    const char* id;
    int no;
  };
  for (Block b : {Block{"2358FE96", 1}, Block{"2358FE96", 3}, Block{"2358FE96", 3}, Block{"2358FE97", 1}}) {
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec + kTbNoteId, b.id, 8);
    put16(rec + kTbBlockNo, b.no);
    put16(rec + kTbCipherState, -100);
    std::memcpy(rec + kTbText, "text", 4);
    ASSERT_EQ(table_insert(&h), 0);
  }
  delete_text("2358FE96", &h);
  text_stream* s = open_text_stream("2358FE96", "R", &h);
  EXPECT_EQ(s, nullptr) << "a block of the deleted text is left";
  if (s != nullptr) close_text_stream(s);
  s = open_text_stream("2358FE97", "R", &h);
  EXPECT_NE(s, nullptr) << "the next text went too";
  if (s != nullptr) close_text_stream(s);
  table_close(&h);
  forget_earlier_error();
}

// A seek from the current position by an offset that takes the position
// past the 32-bit range is refused (it used to overflow).
TEST(FuzzFindings, SeekPastThePositionRangeIsRefused) {
  ts::SampleArea area;
  ASSERT_TRUE(area.ok());
  uint8_t rec[kTextBlockSize];
  table_handle h{};
  h.name = "MAILNOTE";
  h.dir = area.dir();
  h.mode = "u";
  h.record = rec;
  h.recno = -1;
  ASSERT_EQ(table_open(&h), 0);
  text_stream* w = open_text_stream("SEEKTEST", "W", &h);
  ASSERT_NE(w, nullptr);
  write_text(std::string(3000, 'x').c_str(), w);
  close_text_stream(w);
  text_stream* s = open_text_stream("SEEKTEST", "R", &h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(seek_text(s, 2970, 0), 0);
  EXPECT_EQ(tell_text(s), 2970);
  EXPECT_EQ(seek_text(s, 2147483647, 1), -1);
  EXPECT_EQ(seek_text(s, 2147483647, 2), -1);
  close_text_stream(s);
  table_close(&h);
  forget_earlier_error();
}

}  // namespace
