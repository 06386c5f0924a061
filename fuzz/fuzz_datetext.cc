// Fuzz target: the date text of the command line and the date and time
// texts of the report.  The input is a date text (up to its first NUL);
// the bytes after the NUL, if any, give day numbers and time values.
//
// Besides memory errors the target fails when a formatted text is not of
// its fixed width, or when a day number of 1900 to 2099 does not survive
// the way to a date and back.
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "purge/datetext.h"

namespace {

constexpr int32_t kFirstDay = 36525;  // 1 January 1900
constexpr int32_t kLastDay = 109573;  // 31 December 2099

void check_day(int32_t n) {
  char date[9];
  std::memset(date, 'x', sizeof date);
  format_date(date, n);
  if (std::memchr(date, 0, sizeof date) != date + 8) fuzzing::fail("date text not 8 characters");
  date_parts p{};
  day_to_date(n, &p);
  if (n >= kFirstDay && n <= kLastDay) {
    if (date_to_day(p) != n) fuzzing::fail("day number does not survive the way to a date and back");
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31) fuzzing::fail("date out of range");
  }
}

void check_time(int32_t t) {
  char text[8];
  std::memset(text, 'x', sizeof text);
  int16_t n = format_time(text, t);
  if (std::memchr(text, 0, sizeof text) != text + 7) fuzzing::fail("time text not 7 characters");
  if (n != 0 && n != 7) fuzzing::fail("time text length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t text_len = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  // The text exactly as long as it is, so that a read past its NUL shows.
  std::string text(reinterpret_cast<const char*>(data), text_len);
  int32_t day = parse_date_text(text.c_str());
  check_day(day);
  // A cut-off the command line accepts is a day of 1900 to 2099, or 0.
  int32_t cutoff = -1;
  if (read_calendar_date(text.c_str(), &cutoff)) {
    if (cutoff != 0 && (cutoff < kFirstDay || cutoff > kLastDay)) fuzzing::fail("accepted date outside 1900 to 2099");
    char note[128];
    if (two_digit_year_note(text.c_str(), note, sizeof note) && std::strchr(note, '\n') == nullptr) {
      fuzzing::fail("note without its line feed");
    }
  } else if (cutoff != -1) {
    fuzzing::fail("a refused date changed the day");
  }

  fuzzing::Script script(nul != nullptr ? nul + 1 : data + size,
                         nul != nullptr ? size - text_len - 1 : 0);
  for (int i = 0; i < 4 && !script.done(); ++i) {
    int32_t v = static_cast<int32_t>(script.u32());
    check_day(v);
    check_time(v);
    check_time(v % 86402);
    int16_t s16 = static_cast<int16_t>(v);
    char out[16];
    int16_t w = static_cast<int16_t>(script.byte() % 11);
    zero_pad_number(out, s16, w);
    int16_t size16 = static_cast<int16_t>(script.byte() % 9);
    char small[9];
    int16_t digits = int_to_text(s16, small, size16);
    if (size16 >= 1 && std::memchr(small, 0, static_cast<size_t>(size16)) == nullptr) {
      fuzzing::fail("int_to_text not terminated within its buffer");
    }
    if (digits < 0 || (size16 > 1 && digits > size16 - 1)) fuzzing::fail("int_to_text too many digits");
    uint_to_text(static_cast<uint16_t>(v), small, size16);
    date_parts p{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    check_day(date_to_day(p));
    split_day_of_year(&p, static_cast<int16_t>(v >> 8), static_cast<uint8_t>(v));
  }
  return 0;
}
