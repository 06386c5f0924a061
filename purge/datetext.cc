// Date and time texts of the report, and the number-to-text routines they
// are built with.
#include "purge/datetext.h"

#include <cstring>
#include <string>

const uint16_t month_lengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int16_t date_style = 0;
int16_t time_style = 0;

namespace {

// Day number of 31 December 1899.
constexpr int32_t kDay1899 = 36524;
// Days of four years with one leap day.
constexpr int32_t kFourYears = 1461;
// 1 January 1900 and 31 December 2099: between them every fourth year is a
// leap year, so the four-year rule of the conversions is the calendar.
constexpr int32_t kFirstRuleDay = 36525;
constexpr int32_t kLastRuleDay = 109573;
// The four-digit years a cut-off date may name, and the last two-digit
// year that may have been meant for the 2000s (two_digit_year_note).
constexpr int kFirstFullYear = 1900;
constexpr int kLastFullYear = 2099;
constexpr int kLastNotedYear = 29;
// The day number of 1 January 1970.
constexpr int64_t kDayOf1970 = 62092;

// One field of a date text: two digits when the second character is a
// digit, else one character taken as a digit unchecked.  Stops at the end
// of the text, leaving the field 0.  The arithmetic is on 8-bit values, as
// every value of the text must give some day number.
uint8_t take_field(const char** p) {
  const char* s = *p;
  if (*s == '\0') return 0;
  uint8_t v;
  if (is_digit(s[1])) {
    v = static_cast<uint8_t>(10 * (s[0] - '0') + (s[1] - '0'));
    s += 2;
  } else {
    v = static_cast<uint8_t>(s[0] - '0');
    s += 1;
  }
  *p = s;
  return v;
}

// Skips one separator of any kind; a digit is not a separator, so two-digit
// fields may follow each other directly.
void skip_separator(const char** p) {
  if (**p != '\0' && !is_digit(**p)) ++*p;
}

// A date in full: year (not an offset), month 1 to 12, day 1 to 31.
struct civil_date {
  int64_t year;
  int month;
  int day;
};

// The Gregorian date of a day number, for the days outside the years of the
// four-year rule.
civil_date gregorian_date(int32_t n) {
  int64_t z = static_cast<int64_t>(n) - kDayOf1970 + 719468;  // days since 1 March of year 0
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  civil_date c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// The year offset and day of the year of a day number of the four-year
// rule's range: whole four-year groups from 1904 on (1900 has no 29
// February), then whole years of the group.
void split_rule_day(int32_t n, int* y, int* doy) {
  n -= kDay1899;
  int year;
  int len;
  if (n < kFourYears) {
    year = 0;
    len = 365;  // 1900 is a common year
  } else {
    n += 1;  // as if 1900 had a 29 February: groups start with a leap year
    int32_t q = n / kFourYears;
    n -= q * kFourYears;
    year = 4 * q;
    len = 366;
  }
  int32_t rem = n;
  int32_t acc = 0;
  while (rem - len > 0) {
    rem -= len;
    acc += len;
    ++year;
    len = 365;
  }
  int d = static_cast<int>(n - acc);
  if (d == 0) {  // the last day of the year before the group
    d = 365;
    --year;
  }
  *y = year;
  *doy = d;
}

}  // namespace

int16_t is_digit(char c) { return c >= '0' && c <= '9' ? 1 : 0; }

int32_t parse_date_text(const char* text) {
  date_parts d = {0, 0, 0};
  const char* p = text;
  d.month = take_field(&p);
  skip_separator(&p);
  d.day = take_field(&p);
  skip_separator(&p);
  d.year = take_field(&p);
  return date_to_day(d);
}

namespace {

// A field of one or two digits at *p; false when none is there.
bool take_digits(const char** p, int* out) {
  const char* s = *p;
  if (!is_digit(s[0])) return false;
  int v = s[0] - '0';
  ++s;
  if (is_digit(s[0])) {
    v = 10 * v + (s[0] - '0');
    ++s;
  }
  *out = v;
  *p = s;
  return true;
}

}  // namespace

bool read_calendar_date(const char* text, int32_t* day) {
  if (text == nullptr) return false;
  const char* p = text;
  int month = 0;
  int mday = 0;
  int year = 0;
  bool full_year = false;  // the year was written with four digits (never 0)
  if (!take_digits(&p, &month)) return false;
  skip_separator(&p);
  if (!take_digits(&p, &mday)) return false;
  skip_separator(&p);
  // A four-digit year from 1900 to 2099, or a field of one or two digits
  // (the 1900s).
  if (is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && p[4] == '\0') {
    int full = 1000 * (p[0] - '0') + 100 * (p[1] - '0') + 10 * (p[2] - '0') + (p[3] - '0');
    if (full < kFirstFullYear || full > kLastFullYear) return false;
    year = full - 1900;
    full_year = true;
    p += 4;
  } else if (!take_digits(&p, &year)) {
    return false;
  }
  if (*p != '\0') return false;  // the whole text must be the date
  if (month == 0 && mday == 0 && year == 0 && !full_year) {
    *day = 0;
    return true;
  }
  if (month < 1 || month > 12 || mday < 1) return false;
  int length = month_lengths[month];
  // Every fourth year is a leap year from 1904 to 2096 (2000 is one too);
  // 1900 is a common year.
  if (month == 2 && year % 4 == 0 && year != 0) length = 29;
  if (mday > length) return false;
  date_parts d = {static_cast<uint8_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(mday)};
  *day = date_to_day(d);
  return true;
}

bool two_digit_year_note(const char* text, char* out, size_t size) {
  if (text == nullptr || size == 0) return false;
  const char* p = text;
  int month = 0;
  int mday = 0;
  if (!take_digits(&p, &month)) return false;
  skip_separator(&p);
  if (!take_digits(&p, &mday)) return false;
  skip_separator(&p);
  const char* year_at = p;
  int year = 0;
  if (!take_digits(&p, &year) || *p != '\0') return false;  // four digits, or no date
  if (month == 0 && mday == 0 && year == 0) return false;  // the zero date: no year meant
  if (year > kLastNotedYear) return false;
  // The text as typed with its year written out: in the 1900s as it is
  // read, and in the 2000s as it may have been meant.
  std::string lead(text, static_cast<size_t>(year_at - text));
  char y2[3] = {static_cast<char>('0' + year / 10), static_cast<char>('0' + year % 10), '\0'};
  std::string note = std::string("varnolt: ") + text + " is read as " + lead + "19" + y2 + "; write " +
                     lead + "20" + y2 + " for the year 20" + y2 + "\n";
  if (note.size() >= size) return false;
  std::memcpy(out, note.c_str(), note.size() + 1);
  return true;
}

uint16_t day_of_year(uint8_t m, uint8_t y, uint8_t d) {
  unsigned n = d;
  for (unsigned i = 1; i <= m; ++i) {
    unsigned j = i - 1;  // the month before month i, counted on past December
    if (j == 0) continue;
    unsigned month = (j - 1) % 12 + 1;
    unsigned year = y + (j - 1) / 12;
    n += month_lengths[month];
    if (month == 2 && year % 4 == 0) n += 1;
  }
  return static_cast<uint16_t>(n);
}

int32_t date_to_day(const date_parts& date) {
  if (date.month == 0 || date.day == 0) return 0;
  int32_t y = date.year;
  // Whole years from 1900, counting 1900 as a leap year...
  int32_t n = kDay1899 + (y / 4) * kFourYears + (y % 4) * 365 + (y % 4 != 0 ? 1 : 0);
  n += day_of_year(date.month, date.year, date.day);
  // ...and taking that day back for every date after February 1900.
  if (y != 0 || date.month > 2) n -= 1;
  return n;
}

uint16_t split_day_of_year(date_parts* out, int16_t doy, uint8_t y) {
  out->year = y;
  if (doy < 1) {
    out->month = 0;
    out->day = 0;
    return static_cast<uint16_t>(doy);
  }
  int sum = 0;
  int prev = 0;
  int month = 0;
  for (int i = 1; i <= 12 && sum < doy; ++i) {
    prev = sum;
    sum += month_lengths[i];
    if (i == 2 && y % 4 == 0 && y != 0) sum += 1;
    month = i;
  }
  out->month = static_cast<uint8_t>(month);
  out->day = static_cast<uint8_t>(doy - prev);
  return static_cast<uint16_t>(doy);
}

uint16_t day_to_date(int32_t n, date_parts* out) {
  if (n == 0) {
    out->year = 0;
    out->month = 0;
    out->day = 0;
    return 0;
  }
  if (n >= kFirstRuleDay && n <= kLastRuleDay) {
    int y;
    int doy;
    split_rule_day(n, &y, &doy);
    return split_day_of_year(out, static_cast<int16_t>(doy), static_cast<uint8_t>(y));
  }
  civil_date c = gregorian_date(n);
  out->year = static_cast<uint8_t>(c.year - 1900);
  out->month = static_cast<uint8_t>(c.month);
  out->day = static_cast<uint8_t>(c.day);
  uint16_t doy = day_of_year(out->month, 1, out->day);  // common-year count
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  if (leap && c.month > 2) doy += 1;
  return doy;
}

void format_date(char out[9], int32_t n) {
  if (n == 0) {
    std::memcpy(out, "        ", 9);
    return;
  }
  date_parts d;
  day_to_date(n, &d);
  int year;
  if (n >= kFirstRuleDay && n <= kLastRuleDay) {
    year = d.year % 100;
  } else {
    // The offset in date_parts is kept modulo 256; show the real year's
    // last two digits.
    int64_t full = gregorian_date(n).year % 100;
    year = static_cast<int>(full < 0 ? full + 100 : full);
  }
  char digits[3][8];
  zero_pad_number(digits[0], d.month, 2);
  zero_pad_number(digits[1], d.day, 2);
  zero_pad_number(digits[2], static_cast<int16_t>(year), 2);
  out[0] = digits[0][0];
  out[1] = digits[0][1];
  out[2] = '/';
  out[3] = digits[1][0];
  out[4] = digits[1][1];
  out[5] = '/';
  out[6] = digits[2][0];
  out[7] = digits[2][1];
  out[8] = '\0';
  if (out[0] == '0' && date_style != 2) out[0] = ' ';
}

int16_t format_time(char out[8], int32_t t) {
  if (t <= 0 || t > 86400) {
    std::memcpy(out, "       ", 8);
    return 0;
  }
  int32_t s = t - 1;
  int h = static_cast<int>(s / 3600);
  int minutes = static_cast<int>((s - 3600 * h) / 60);
  char hh[8];
  char mm[8];
  zero_pad_number(mm, static_cast<int16_t>(minutes), 2);
  if (time_style == 1 || time_style == 2) {
    zero_pad_number(hh, static_cast<int16_t>(h), 2);
    out[0] = hh[0];
    out[1] = hh[1];
    if (time_style == 1) {
      out[2] = mm[0];
      out[3] = mm[1];
      std::memcpy(out + 4, "hrs", 4);
    } else {
      out[2] = '.';
      out[3] = mm[0];
      out[4] = mm[1];
      std::memcpy(out + 5, "  ", 3);
    }
    return 7;
  }
  int shown = h;
  char letter = 'a';
  if (h == 0) {
    shown = 12;
  } else if (h == 12) {
    letter = 'p';
  } else if (h > 12) {
    shown = h - 12;
    letter = 'p';
  }
  zero_pad_number(hh, static_cast<int16_t>(shown), 2);
  out[0] = hh[0] == '0' ? ' ' : hh[0];
  out[1] = hh[1];
  out[2] = ':';
  out[3] = mm[0];
  out[4] = mm[1];
  out[5] = letter;
  out[6] = 'm';
  out[7] = '\0';
  return 7;
}

int16_t zero_pad_number(char* out, int16_t v, int16_t w) {
  uint16_t mag = v < 0 ? static_cast<uint16_t>(-static_cast<int32_t>(v)) : static_cast<uint16_t>(v);
  char digits[8];
  // The digits of a non-negative number as int_to_text writes them with a
  // buffer of 8 bytes.
  int16_t len = uint_to_text(mag, digits, 7);
  int16_t pad = w > len ? static_cast<int16_t>(w - len) : 0;
  for (int16_t i = 0; i < pad; ++i) out[i] = '0';
  std::memcpy(out + pad, digits, static_cast<size_t>(len) + 1);
  return static_cast<int16_t>(pad + len);
}

int16_t uint_to_text(uint16_t v, char* out, int16_t size) {
  if (size >= 1) out[0] = '\0';
  if (size < 2) return 0;
  char rev[8];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v = static_cast<uint16_t>(v / 10);
  } while (v != 0);
  if (n >= size) n = size - 1;  // keep the least significant digits
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  out[n] = '\0';
  return static_cast<int16_t>(n);
}

int16_t int_to_text(int16_t v, char* out, int16_t size) {
  if (size >= 1) out[0] = '\0';
  if (size < 2) return 0;
  if (v < 0) {
    if (size < 3) return 0;
    out[0] = '-';
    uint16_t mag = static_cast<uint16_t>(-static_cast<int32_t>(v));
    int16_t n = uint_to_text(mag, out + 1, static_cast<int16_t>(size - 2));
    if (n == 0) out[0] = '\0';
    return n;
  }
  return uint_to_text(static_cast<uint16_t>(v), out, static_cast<int16_t>(size - 1));
}
