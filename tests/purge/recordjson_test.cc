// The decoding of stored records by their dictionary, the ISO texts of
// item dates and times, CSV quoting, and the purge's selection rule.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "purge/cmdline.h"
#include "purge/datetext.h"
#include "purge/recordjson.h"
#include "purge/removal.h"
#include "purge/selection.h"

namespace {

TEST(IsoTexts, DatesAndTimesOfTheItems) {
  struct Case {
    int32_t day;
    json want;
  };
  for (const Case& c : std::vector<Case>{{1, "1800-01-01"},
                                         {36525, "1900-01-01"},
                                         {36524 + 59, "1900-02-28"},
                                         {36524 + 60, "1900-03-01"},  // 1900 is a common year
                                         {73048, "1999-12-31"},
                                         {73049, "2000-01-01"},
                                         {73049 + 59, "2000-02-29"},
                                         {0, nullptr},
                                         {-5, nullptr}}) {
    EXPECT_EQ(iso_date(c.day), c.want) << c.day;
  }
  // The same day numbers as the purge's own date texts.
  EXPECT_EQ(iso_date(parse_date_text("12/31/93")), "1993-12-31");
  EXPECT_EQ(iso_date(parse_date_text("2/29/92")), "1992-02-29");
  struct TimeCase {
    int32_t t;
    json want;
  };
  for (const TimeCase& c : std::vector<TimeCase>{
           {1, "00:00:00"}, {3601, "01:00:00"}, {86400, "23:59:59"}, {0, nullptr}, {86401, nullptr}, {-1, nullptr}}) {
    EXPECT_EQ(iso_time(c.t), c.want) << c.t;
  }
}

TEST(CsvLine, QuotesOnlyWhatMustBeQuoted) {
  struct Case {
    std::vector<std::string> cells;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"a", "b"}, "a,b\r\n"},
           {{"a,b"}, "\"a,b\"\r\n"},
           {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
           {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\r\n"},
           {{"", ""}, ",\r\n"},
           {{" lead", "trail "}, " lead,trail \r\n"},
       }) {
    EXPECT_EQ(csv_line(c.cells), c.want);
  }
}

// Fields of every kind in one stored record: each decoded by its type,
// arrays element by element, and nothing read past the record.
TEST(RecordJson, EachFieldByItsType) {
  std::vector<uint8_t> rec(40, 0);
  rec[0] = 'a';
  std::memcpy(&rec[1], "AB  ", 4);      // type 1, 4 bytes: blanks trimmed
  std::memcpy(&rec[5], "C D\0X", 5);    // type 7, 5 bytes: to the NUL
  put16(&rec[10], -2);                  // type 2, 2 bytes
  put32(&rec[12], 70000);               // type 4, 4 bytes
  rec[16] = 0xFF;                       // type 6: signed byte
  put16(&rec[17], 1);                   // type 9 array of 2 x 2 bytes
  put16(&rec[19], 2);
  rec[21] = 7;                          // type 0: bytes
  rec[22] = 8;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&rec[23], &nan, 4);       // type 3, 4 bytes: NaN has no JSON form
  std::memcpy(&rec[27], "\x82t\xE9", 3);  // type 1 in the code page
  std::vector<field_view> fields;
  auto add = [&](const char* name, int16_t type, int16_t off, int16_t len, int16_t count = 1, int16_t elem = 0) {
    field_view f;
    f.key = name;
    f.type = type;
    f.offset = off;
    f.length = len;
    f.count = count;
    f.elem_len = elem == 0 ? len : elem;
    fields.push_back(f);
  };
  add("T1", 1, 1, 4);
  add("T7", 7, 5, 5);
  add("I2", 2, 10, 2);
  add("I4", 4, 12, 4);
  add("B6", 6, 16, 1);
  add("ARR", 9, 17, 4, 2, 2);
  add("RAW", 0, 21, 2);
  add("F4", 3, 23, 4);
  add("CP", 1, 27, 3);
  add("PAST", 1, 38, 4);  // reaches past the 40 bytes
  json j = record_json(fields, rec.data(), 40, 12);
  EXPECT_EQ(j.at("record"), 12);
  EXPECT_EQ(j.at("T1"), "AB");
  EXPECT_EQ(j.at("T7"), "C D");
  EXPECT_EQ(j.at("I2"), -2);
  EXPECT_EQ(j.at("I4"), 70000);
  EXPECT_EQ(j.at("B6"), -1);
  EXPECT_EQ(j.at("ARR"), json::array({1, 2}));
  EXPECT_EQ(j.at("RAW"), json::array({7, 8}));
  EXPECT_EQ(j.at("F4"), nullptr);
  EXPECT_EQ(j.at("CP"), "\u00e9t\u0398");
  EXPECT_EQ(j.at("PAST"), nullptr);
  EXPECT_EQ(json_line(j).find('\n'), std::string::npos);
}

TEST(Selection, TheRecordsThePurgeTakes) {
  purge_request req;
  req.cutoff_day = 1000;
  std::strcpy(req.req_userid, "BOB");
  std::strcpy(req.req_workgroup, "SALES");
  std::strcpy(req.req_domain, "ACME");
  struct Case {
    int32_t date;
    const char* user;
    bool address_mode;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{{1000, "BOB", false, true},
                                         {1001, "BOB", false, false},
                                         {0, "ANN", false, true},
                                         {999, "bob", true, true},
                                         {999, "BOB  ", true, true},
                                         {999, "BOBBY", true, false},
                                         {1001, "BOB", true, false}}) {
    uint8_t buf[kMailtocoSize] = {};
    put32(buf + kToItemDate, c.date);
    std::memcpy(buf + kToUserid, c.user, std::strlen(c.user));
    std::memcpy(buf + kToWorkgroup, "sales", 5);
    std::memcpy(buf + kToDomain, "ACME", 4);
    req.address_mode = c.address_mode;
    EXPECT_EQ(purge_takes_record(buf, req), c.taken) << c.date << " " << c.user << " " << c.address_mode;
  }
}

}  // namespace
