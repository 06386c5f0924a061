// The purge program's output and its text building.
#include "purge/text.h"

#include <cstring>

#include "host/host.h"
#include "purge/progress.h"

namespace {
// Latched by the first write that fails or falls short; until clear_output_failed resets it,
// print_text returns at once.
bool g_output_failed = false;
bool g_report_to_stderr = false;
int g_output_error = 0;
}  // namespace

void report_to_stderr(bool on) { g_report_to_stderr = on; }

void print_text(const char* text) {
  if (g_output_failed) return;
  size_t n = std::strlen(text);
  if (n == 0) return;
  erase_progress_line();  // the report may go to the same terminal
  host::Host& os = host::current_host();
  long put = g_report_to_stderr ? os.write_stderr(text, n) : os.write_stdout(text, n);
  // A short count fails as well and is not retried; it carries error 0, since only a negative
  // result has a system error behind it.
  if (put != static_cast<long>(n)) {
    g_output_failed = true;
    g_output_error = put < 0 ? os.last_error() : 0;
  }
}

bool output_failed() { return g_output_failed; }
int output_error() { return g_output_error; }
void clear_output_failed() {
  g_output_failed = false;
  g_output_error = 0;
}

// Goes out even after the report's output has failed, and its own result is ignored.
void print_warning(const char* text) {
  erase_line();
  host::current_host().write_stderr(text, std::strlen(text));
}

size_t join_strings(char* dest, size_t size, std::initializer_list<const char*> parts) {
  size_t len = 0;   // length of the whole joined text
  size_t kept = 0;  // the part of it held in dest
  bool first = true;
  for (const char* p : parts) {
    if (p == nullptr) break;
    if (first && dest != nullptr && p == dest) {
      // strnlen stops at size if dest holds no NUL; kept is then size - 1, so the closing NUL
      // replaces the last byte.
      size_t n = strnlen(dest, size);
      len = n;
      kept = size == 0 ? 0 : (n < size ? n : size - 1);
    } else {
      size_t n = std::strlen(p);
      if (size > 0) {
        // kept never exceeds size - 1, so room cannot wrap. With size 8, "abcde" and "fghij" give
        // takes of 5 and 2: dest holds "abcdefg", and 10 is returned.
        size_t room = size - 1 - kept;
        size_t take = n < room ? n : room;
        std::memcpy(dest + kept, p, take);
        kept += take;
      }
      len += n;
    }
    first = false;
  }
  if (size > 0) dest[kept] = '\0';
  return len;
}

std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
