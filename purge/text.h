// The purge program's output and its text building: the report goes to
// standard output, warnings to standard error, and texts are joined into
// fixed buffers without ever writing past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// Writes a text to standard output unchanged (never taken as a format).
// Once a write has failed (the reader of a pipe went away: EPIPE; a full
// disk) nothing more is written, and output_failed() tells the purge to
// stop as after an interruption.
void print_text(const char* text);
bool output_failed();
// The system error number of the write that failed (0: it was cut short).
int output_error();
void clear_output_failed();

// Sends what print_text writes to standard error instead (a program whose
// standard output carries data, not the report).  Off at start.
void report_to_stderr(bool on);

// Writes a text to standard error (warnings and notices beside the report).
void print_warning(const char* text);

// Builds a text of parts into dest, a buffer of size bytes: the first part
// is copied unless it is dest itself (then dest's text is extended), each
// further part is appended, up to a null entry or the end of the list.
// Returns the length of the whole joined text; when that is size or more,
// dest holds as much of it as fits (always NUL-terminated when size > 0).
// With dest null and size 0 it only measures.  Parts after the first must
// not lie in dest.
size_t join_strings(char* dest, size_t size, std::initializer_list<const char*> parts);

// A count and its noun as the messages say it: "1 table", "0 tables",
// "3 tables" (one for exactly 1, else many).
std::string counted(int64_t n, const char* one, const char* many);
