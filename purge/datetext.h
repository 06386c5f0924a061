// Dates and times of the report: the cut-off date text of the command line
// turned into a day number, and an item's day number and time value turned
// into the fixed-width texts of its report line; plus the small
// number-to-text routines those texts are built with.
//
// A day number is a signed 32-bit count of days since 31 December 1799
// (1 January 1800 is day 1, 1 January 1900 day 36525, 31 December 1999 day
// 73048); 0 means that there is no date.  A time value is the number of
// seconds since midnight plus 1 (midnight is 1, 23:59:59 is 86400); 0 or
// less means that there is no time.
#pragma once

#include <cstddef>
#include <cstdint>

// A calendar date as the conversions use it.
struct date_parts {
  uint8_t year;   // offset from 1900
  uint8_t month;  // 1 to 12
  uint8_t day;    // 1 to 31
};

// Days of the months of a common year, after a leading 0: entry i is the
// length of month i, entry i - 1 the last month before it.
extern const uint16_t month_lengths[13];

// Report styles, process-wide, 0 at start.  date_style 2 keeps the leading
// zero of the month; time_style 0 gives " 9:05am", 1 "0905hrs", 2 "09.05  ".
extern int16_t date_style;
extern int16_t time_style;

// The day number of a date text month/day/year: each field one or two
// digits, a single separator of any kind (or none) between them, the year
// counted from 1900.  Never fails: fields are not range-checked (31 April is
// 1 May, month 13 is January of the next year), a text that ends early
// leaves the missing fields 0, and a month or day of 0 gives day number 0.
int32_t parse_date_text(const char* text);

// The cut-off date of the command line, read as parse_date_text reads it
// but accepted only when it is a calendar date: month, day and year fields
// of one or two digits, each of the first two followed by at most one
// separator of any kind (or none), and nothing after the year; the year may
// instead have exactly four digits from 1900 to 2099 (a field of one or two
// digits is always a year of the 1900s).  The month must be 1 to 12 and the
// day 1 to the length of that month in that year (1900 is a common year,
// 2000 a leap year), or all three fields must be 0 (the zero date, day
// number 0: only items without a date).  True with the day number in *day, the
// same as parse_date_text gives for the text; false for any other text,
// the empty one included (*day is then left alone).  Typing errors such as
// 13/45/93 or 99/99/99 must not widen a purge.
bool read_calendar_date(const char* text, int32_t* day);

// The note for a cut-off date whose year has one or two digits from 00 to
// 29: such a year is read in the 1900s, though the 2000s may have been
// meant.  For "12/31/00" out receives the line
//   varnolt: 12/31/00 is read as 12/31/1900; write 12/31/2000 for the year 2000
// (with a line feed): the text as typed, then with its year written out in
// the 1900s and in the 2000s.  False, out untouched, for any other text (a
// four-digit year, a later two-digit year, the zero date, or a line that
// does not fit size bytes).  Meant for a text read_calendar_date accepted.
bool two_digit_year_note(const char* text, char* out, size_t size);

// The day number of a date; 0 when its month or day is 0.  The years 1900
// to 1999 are exact; a day or month past its end counts on into the next
// month or year.
int32_t date_to_day(const date_parts& date);

// The day of the year of day d of month m in year offset y: d plus the days
// of the months before m.
uint16_t day_of_year(uint8_t m, uint8_t y, uint8_t d);

// Fills *out with the date of day number n (all 0 for n = 0).  The exact
// inverse of date_to_day from 1 January 1900 to 31 December 1999; outside
// those years the Gregorian calendar, with the year offset kept modulo 256.
// Returns the day of the year.
uint16_t day_to_date(int32_t n, date_parts* out);

// Fills month and day of *out from day doy of year offset y (and sets the
// year).  A doy below 1 gives month and day 0.  Returns doy.
uint16_t split_day_of_year(date_parts* out, int16_t doy, uint8_t y);

// Writes the 8-character date text of day number n and a NUL into out:
// month/day/year, two places each, a blank for a leading zero of the month
// unless date_style is 2; eight blanks when there is no date.  The year
// shows its last two digits, in the 2000s as in the 1900s (1 January 2005
// is " 1/01/05"): the report's columns are fixed.
void format_date(char out[9], int32_t n);

// Writes the 7-character time text of time value t and a NUL into out (see
// time_style).  Returns 7; or 0 with seven blanks when there is no time
// (t <= 0, or t beyond the last second of a day).
int16_t format_time(char out[8], int32_t t);

// Writes the digits of |v|, preceded by as many "0" as make the text w
// characters long; a longer number is not cut.  out must hold
// max(w, 5) + 1 bytes.  Returns the length written.
int16_t zero_pad_number(char* out, int16_t v, int16_t w);

// Write the decimal text of v into out, a buffer of size bytes, and return
// the number of digits written (a sign not counted); an empty text and 0
// when size is too small for a digit.  uint_to_text keeps at most size - 1
// digits, the least significant ones.  int_to_text writes an optional "-"
// and at most size - 2 digits (size - 3 after a "-").
int16_t int_to_text(int16_t v, char* out, int16_t size);
int16_t uint_to_text(uint16_t v, char* out, int16_t size);

// 1 for "0" to "9", else 0.
int16_t is_digit(char c);
