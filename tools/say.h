// The companion programs' lines on standard output: each clears the
// progress meter's line on the terminal first, and a formatted line is of
// whatever length its parts need (a path of any length is never cut).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/host.h"
#include "purge/progress.h"

namespace tool_output {

inline void say(const std::string& text) {
  erase_progress_line();
  host::current_host().write_stdout(text.data(), text.size());
}

inline std::string vformat(const char* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

inline std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

inline void sayf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
inline void sayf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  say(s);
}

}  // namespace tool_output
