// Day numbers, date texts and the number-to-text routines of the report.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "purge/datetext.h"

namespace {

// An independent calendar to check against: the day number of a Gregorian
// date, counted year by year from 1 January 1800 (day 1).
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_len(int y, int m) {
  static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : len[m - 1];
}

int32_t ref_day(int y, int m, int d) {
  int32_t n = 0;
  for (int yy = 1800; yy < y; ++yy) n += leap(yy) ? 366 : 365;
  for (int yy = y; yy < 1800; ++yy) n -= leap(yy) ? 366 : 365;
  for (int mm = 1; mm < m; ++mm) n += month_len(y, mm);
  return n + d;
}

date_parts dp(int y, int m, int d) {
  return date_parts{static_cast<uint8_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

// Restores the process-wide styles a test changes.
class StyleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    date_style = 0;
    time_style = 0;
  }
};

TEST(DateText, ReferencePoints) {
  // The fixed points of the day count, as the reference calendar has them.
  EXPECT_EQ(ref_day(1800, 1, 1), 1);
  EXPECT_EQ(ref_day(1900, 1, 1), 36525);
  EXPECT_EQ(ref_day(1980, 1, 1), 65744);
  EXPECT_EQ(ref_day(1999, 12, 31), 73048);
  EXPECT_EQ(date_to_day(dp(0, 1, 1)), 36525);
  EXPECT_EQ(date_to_day(dp(80, 1, 1)), 65744);
  EXPECT_EQ(date_to_day(dp(99, 12, 31)), 73048);
}

TEST(DateText, ParseDateText) {
  struct Case {
    const char* text;
    int32_t day;
  };
  const Case cases[] = {
      {"1/5/88", 68670},
      {"01/05/88", 68670},
      {"1.5.88", 68670},
      {"1-5-88", 68670},
      {"1 5 88", 68670},
      {"010588", 68670},
      {"1/0588", 68670},
      {"12/31/99", 73048},
      {"1/1/00", 36525},
      {"3/1/00", 36584},
      {"2/29/00", 36584},  // 1900 has no 29 February
      {"2/29/88", ref_day(1988, 2, 29)},
      {"4/31/88", 68787},  // a day past its month counts on
      {"5/1/88", 68787},
      {"2/29/89", 69091},
      {"3/1/89", 69091},
      {"13/1/88", ref_day(1989, 1, 1)},  // month 13 is January of the next year
      {"12/31/99 and more", 73048},       // nothing after the year is read
      {"1/1/1990", ref_day(1919, 1, 1)},  // the year is two digits
      {"", 0},
      {"0/5/88", 0},
      {"1/0/88", 0},
      {"00/00/00", 0},
      // A text that ends before its year: the missing fields are 0.
      {"12", 0},
      {"1/", 0},
      {"1/5", ref_day(1900, 1, 5)},
      {"1/5/", ref_day(1900, 1, 5)},
      {"1/5/8", ref_day(1908, 1, 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_text(c.text), c.day) << "text \"" << c.text << "\"";
  }
}

// The cut-off date of the command line: every real date of the 1900s in
// every spelling is accepted with its day (the same as parse_date_text
// gives), the zero date gives 0, and anything else is refused.
TEST(DateText, CalendarDateAcceptsRealDatesOnly) {
  // Four-digit years from 1900 to 2099 (2000 a leap year), two-digit ones
  // in the 1900s.
  for (int y = 1900; y <= 2099; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= 31; ++d) {
        char forms[4][16];
        std::snprintf(forms[0], sizeof forms[0], "%02d-%02d-%d", m, d, y);
        std::snprintf(forms[1], sizeof forms[1], "%d %02d%d", m, d, y);
        std::snprintf(forms[2], sizeof forms[2], "%d/%d/%02d", m, d, y % 100);
        std::snprintf(forms[3], sizeof forms[3], "%02d%02d%02d", m, d, y % 100);
        bool real = d <= month_len(y, m);
        for (int k = 0; k < (y <= 1999 ? 4 : 2); ++k) {
          const char* f = forms[k];
          int32_t day = -7;
          ASSERT_EQ(read_calendar_date(f, &day), real) << f;
          if (real) {
            EXPECT_EQ(day, ref_day(y, m, d)) << f;
            if (k >= 2) {  // two-digit years: read alike
              EXPECT_EQ(day, parse_date_text(f)) << f;
            }
          } else {
            EXPECT_EQ(day, -7) << f;
          }
        }
      }
    }
  }
  for (const char* zero : {"0/0/0", "00/00/00", "000000", "0-0-00", "0 0 0"}) {
    int32_t day = -7;
    EXPECT_TRUE(read_calendar_date(zero, &day)) << zero;
    EXPECT_EQ(day, 0) << zero;
  }
  for (const char* bad :
       {"", "/", "1", "1/", "1/5", "1/5/", "1/5/88/", "1/5/88 ", " 1/5/88", "1//5/88", "1/5//88",
        "13/45/93", "99/99/99", "13/1/93", "0/1/93", "1/0/93", "0/0/1", "0/0/1900", "1/32/93",
        "4/31/93", "2/29/93", "2/29/00", "2/29/1900", "1/5/1899", "1/5/2100", "2/29/2100", "2/29/2001", "1/5/188",
        "1/5/19888", "1/5/8a", "a/5/88", "1/b/88", "123/5/88", "1/555/88", "+1/5/88", "1/5/-8",
        "\x01/5/88"}) {
    int32_t day = -7;
    EXPECT_FALSE(read_calendar_date(bad, &day)) << bad;
    EXPECT_EQ(day, -7) << bad;
  }
  int32_t day = 0;
  EXPECT_TRUE(read_calendar_date("2/29/96", &day));
  EXPECT_EQ(day, ref_day(1996, 2, 29));
  // The ends of the range, as day numbers of the item date field.
  EXPECT_TRUE(read_calendar_date("1/1/2000", &day));
  EXPECT_EQ(day, 73049);
  EXPECT_TRUE(read_calendar_date("2/29/2000", &day));
  EXPECT_EQ(day, ref_day(2000, 2, 29));
  EXPECT_TRUE(read_calendar_date("12/31/2099", &day));
  EXPECT_EQ(day, 109573);
  EXPECT_FALSE(read_calendar_date(nullptr, &day));
}

// A two-digit year from 00 to 29 keeps its 1900s meaning, with a note that
// repeats the text as typed with the year written out both ways.
TEST(DateText, TwoDigitYearNote) {
  struct Case {
    const char* text;
    const char* note;  // null: no note
  };
  const Case cases[] = {
      {"12/31/00", "varnolt: 12/31/00 is read as 12/31/1900; write 12/31/2000 for the year 2000\n"},
      {"1-5-05", "varnolt: 1-5-05 is read as 1-5-1905; write 1-5-2005 for the year 2005\n"},
      {"1/1/5", "varnolt: 1/1/5 is read as 1/1/1905; write 1/1/2005 for the year 2005\n"},
      {"010129", "varnolt: 010129 is read as 01011929; write 01012029 for the year 2029\n"},
      {"6 30 29", "varnolt: 6 30 29 is read as 6 30 1929; write 6 30 2029 for the year 2029\n"},
      {"1/1/30", nullptr},
      {"12/31/99", nullptr},
      {"1/1/1905", nullptr},
      {"1/1/2005", nullptr},
      {"0/0/0", nullptr},
      {"00/00/00", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char out[128] = "untouched";
    bool noted = two_digit_year_note(c.text, out, sizeof out);
    EXPECT_EQ(noted, c.note != nullptr) << c.text;
    EXPECT_STREQ(out, c.note != nullptr ? c.note : "untouched") << c.text;
    if (c.note == nullptr) continue;
    // Both forms the note names are dates the command line accepts: the
    // first the same day as the text.
    std::string note = c.note;
    size_t as = note.find(" is read as ") + 12;
    std::string in1900 = note.substr(as, note.find(';') - as);
    size_t wr = note.find("; write ") + 8;
    std::string in2000 = note.substr(wr, note.find(" for the year") - wr);
    int32_t typed = 0, d1900 = 0, d2000 = 0;
    ASSERT_TRUE(read_calendar_date(c.text, &typed)) << c.text;
    ASSERT_TRUE(read_calendar_date(in1900.c_str(), &d1900)) << in1900;
    ASSERT_TRUE(read_calendar_date(in2000.c_str(), &d2000)) << in2000;
    EXPECT_EQ(typed, d1900) << c.text;
    EXPECT_GT(d2000, 73048) << in2000;
  }
  char small[20] = "untouched";
  EXPECT_FALSE(two_digit_year_note("12/31/00", small, sizeof small));
  EXPECT_STREQ(small, "untouched");
}

// Every day of 2000 to 2099 goes to its date and back, and its report text
// is month/day and the year's last two digits.
TEST(DateText, EveryDayOf2000To2099RoundTripsAndShowsItsYear) {
  int32_t expected = 73049;
  for (int y = 2000; y <= 2099; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= month_len(y, m); ++d) {
        int32_t n = date_to_day(dp(y - 1900, m, d));
        ASSERT_EQ(n, expected) << y << "-" << m << "-" << d;
        date_parts back;
        day_to_date(n, &back);
        ASSERT_EQ(back.year, y - 1900) << n;
        ASSERT_EQ(back.month, m) << n;
        ASSERT_EQ(back.day, d) << n;
        char want[16];
        std::snprintf(want, sizeof want, "%2d/%02d/%02d", m, d, y % 100);
        char out[9];
        format_date(out, n);
        ASSERT_STREQ(out, want) << n;
        ++expected;
      }
    }
  }
  EXPECT_EQ(expected, 109574);
}

TEST(DateText, ParseNeverReadsPastTheText) {
  // Every prefix of a date text, each in a buffer of exactly its size, so
  // that a read past the NUL is caught by the address sanitizer.
  const std::string full = "12/31/99";
  for (size_t n = 0; n <= full.size(); ++n) {
    std::string prefix = full.substr(0, n);
    char* buf = new char[n + 1];
    std::memcpy(buf, prefix.c_str(), n + 1);
    parse_date_text(buf);
    delete[] buf;
  }
  // Any characters give some day number.
  EXPECT_NE(parse_date_text("zz/zz/zz"), 0);
}

TEST(DateText, EveryDayOf1900To1999RoundTrips) {
  int32_t expected = 36525;
  for (int y = 0; y <= 99; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= month_len(1900 + y, m); ++d) {
        int32_t n = date_to_day(dp(y, m, d));
        ASSERT_EQ(n, expected) << 1900 + y << "-" << m << "-" << d;
        date_parts back;
        day_to_date(n, &back);
        ASSERT_EQ(back.year, y) << n;
        ASSERT_EQ(back.month, m) << n;
        ASSERT_EQ(back.day, d) << n;
        ++expected;
      }
    }
  }
  EXPECT_EQ(expected, 73049);
}

TEST(DateText, DayToDateOutsideThe1900sIsTheCalendar) {
  // From 1797 to 2300, across the four-year rule's edges (1900, 2100).
  int y = 1797, m = 1, d = 1;
  for (int32_t n = ref_day(1797, 1, 1); n <= ref_day(2300, 12, 31); ++n) {
    date_parts got;
    day_to_date(n, &got);
    if (n == 0) {  // 31 December 1799: day number 0 means no date
      EXPECT_EQ(got.month, 0);
      EXPECT_EQ(got.day, 0);
    } else {
      ASSERT_EQ(got.year, static_cast<uint8_t>(y - 1900)) << n;
      ASSERT_EQ(got.month, m) << n;
      ASSERT_EQ(got.day, d) << n;
    }
    if (++d > month_len(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  date_parts none = dp(1, 1, 1);
  day_to_date(0, &none);
  EXPECT_EQ(none.year, 0);
  EXPECT_EQ(none.month, 0);
  EXPECT_EQ(none.day, 0);
}

TEST(DateText, MonthsPastThirteenCarryIntoLaterYears) {
  // Any 8-bit month is a month counted on from January of the year.
  for (int y = 0; y <= 99; ++y) {
    for (int m = 13; m <= 255; ++m) {
      int yy = 1900 + y + (m - 1) / 12;
      int mm = (m - 1) % 12 + 1;
      ASSERT_EQ(date_to_day(dp(y, m, 1)), ref_day(yy, mm, 1)) << y << " " << m;
      ASSERT_EQ(date_to_day(dp(y, m, 40)), ref_day(yy, mm, 1) + 39) << y << " " << m;
    }
  }
}

TEST(DateText, DayOfYearAndSplit) {
  // day_of_year counts 29 February for every year offset divisible by 4,
  // 1900 included; date_to_day takes 1900's back.
  EXPECT_EQ(day_of_year(1, 0, 1), 1);
  EXPECT_EQ(day_of_year(3, 0, 1), 61);
  EXPECT_EQ(day_of_year(3, 1, 1), 60);
  EXPECT_EQ(day_of_year(12, 88, 31), 366);
  EXPECT_EQ(day_of_year(12, 89, 31), 365);

  struct Case {
    int doy, y, month, day;
  };
  const Case cases[] = {
      {1, 88, 1, 1},    {31, 88, 1, 31},  {32, 88, 2, 1},   {60, 0, 3, 1},  {59, 0, 2, 28},
      {60, 88, 2, 29},  {61, 88, 3, 1},   {60, 89, 3, 1},   {366, 88, 12, 31},
      {365, 89, 12, 31}, {0, 88, 0, 0},   {-3, 88, 0, 0},
  };
  for (const Case& c : cases) {
    date_parts out = dp(0, 99, 99);
    split_day_of_year(&out, static_cast<int16_t>(c.doy), static_cast<uint8_t>(c.y));
    EXPECT_EQ(out.month, c.month) << c.doy << "/" << c.y;
    EXPECT_EQ(out.day, c.day) << c.doy << "/" << c.y;
    EXPECT_EQ(out.year, c.y);
  }
}

TEST_F(StyleTest, FormatDate) {
  struct Case {
    int32_t day;
    const char* text;
  };
  const Case cases[] = {
      {0, "        "},
      {36525, " 1/01/00"},
      {36584, " 3/01/00"},
      {68670, " 1/05/88"},
      {73048, "12/31/99"},
      {ref_day(1995, 10, 9), "10/09/95"},
      {73049, " 1/01/00"},  // 2000 shows its last two digits
      {ref_day(2100, 3, 1), " 3/01/00"},
      {1, " 1/01/00"},  // 1800
      {-5, "12/26/99"},  // 1799
  };
  for (const Case& c : cases) {
    char out[9];
    std::memset(out, 'x', sizeof out);
    format_date(out, c.day);
    EXPECT_STREQ(out, c.text) << c.day;
  }
  // Whatever day number a damaged record holds, the text is 8 characters.
  for (int32_t n : {INT32_MIN, INT32_MIN + 1, -1, INT32_MAX}) {
    char out[9];
    format_date(out, n);
    EXPECT_EQ(std::strlen(out), 8u) << n;
    EXPECT_EQ(out[2], '/') << n;
    EXPECT_EQ(out[5], '/') << n;
  }
  date_style = 2;
  char out[9];
  format_date(out, 68670);
  EXPECT_STREQ(out, "01/05/88");
  format_date(out, 73048);
  EXPECT_STREQ(out, "12/31/99");
}

TEST_F(StyleTest, FormatTime) {
  struct Case {
    int16_t style;
    int32_t t;
    const char* text;
    int16_t result;
  };
  const Case cases[] = {
      {0, 0, "       ", 0},
      {0, -5, "       ", 0},
      {0, 1, "12:00am", 7},
      {0, 61, "12:01am", 7},
      {0, 3601, " 1:00am", 7},
      {0, 32701, " 9:05am", 7},
      {0, 32760, " 9:05am", 7},  // seconds are dropped, not rounded
      {0, 39601, "11:00am", 7},
      {0, 43201, "12:00pm", 7},
      {0, 45001, "12:30pm", 7},
      {0, 46801, " 1:00pm", 7},
      {0, 86400, "11:59pm", 7},
      {0, 86401, "       ", 0},  // not a time of day
      {0, INT32_MAX, "       ", 0},
      {1, 1, "0000hrs", 7},
      {1, 32701, "0905hrs", 7},
      {1, 86400, "2359hrs", 7},
      {2, 32701, "09.05  ", 7},
      {2, 46801, "13.00  ", 7},
      {2, 0, "       ", 0},
  };
  for (const Case& c : cases) {
    time_style = c.style;
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(format_time(out, c.t), c.result) << c.style << " " << c.t;
    EXPECT_STREQ(out, c.text) << c.style << " " << c.t;
  }
}

TEST(NumberText, IntAndUintToTextKeepTheirBufferSize) {
  struct Case {
    bool is_signed;
    int32_t v;
    int16_t size;
    const char* text;
    int16_t digits;
  };
  const Case cases[] = {
      {false, 0, 2, "0", 1},
      {false, 7, 1, "", 0},
      {false, 12345, 6, "12345", 5},
      {false, 12345, 5, "2345", 4},  // the least significant digits are kept
      {false, 12345, 2, "5", 1},
      {false, 65535, 8, "65535", 5},
      {true, 0, 2, "", 0},  // room for the NUL only
      {true, 0, 3, "0", 1},
      {true, 32767, 7, "32767", 5},
      {true, 32767, 6, "2767", 4},
      {true, -1, 2, "", 0},
      {true, -1, 3, "", 0},
      {true, -1, 4, "-1", 1},
      {true, -32768, 8, "-32768", 5},
      {true, -32768, 7, "-2768", 4},
      {true, -32768, 6, "-768", 3},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    int16_t got = c.is_signed ? int_to_text(static_cast<int16_t>(c.v), buf, c.size)
                              : uint_to_text(static_cast<uint16_t>(c.v), buf, c.size);
    EXPECT_EQ(got, c.digits) << c.v << " size " << c.size;
    EXPECT_STREQ(buf, c.text) << c.v << " size " << c.size;
    for (int i = c.size; i < 16; ++i) ASSERT_EQ(buf[i], 'x') << c.v << " wrote past " << c.size;
  }
  // A buffer of size 0 is not touched at all.
  char none = 'x';
  EXPECT_EQ(uint_to_text(5, &none, 0), 0);
  EXPECT_EQ(int_to_text(-5, &none, 0), 0);
  EXPECT_EQ(none, 'x');
}

TEST(NumberText, ZeroPadNumber) {
  struct Case {
    int16_t v, w;
    const char* text;
  };
  const Case cases[] = {
      {5, 2, "05"}, {12, 2, "12"}, {0, 2, "00"},      {123, 2, "123"},  // not cut
      {-7, 3, "007"}, {7, 0, "7"}, {-32768, 2, "32768"}, {42, 6, "000042"},
  };
  for (const Case& c : cases) {
    char out[16];
    EXPECT_EQ(zero_pad_number(out, c.v, c.w), static_cast<int16_t>(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text) << c.v << " width " << c.w;
  }
}

TEST(NumberText, IsDigit) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(is_digit(static_cast<char>(c)), c >= '0' && c <= '9' ? 1 : 0) << c;
  }
}

}  // namespace
