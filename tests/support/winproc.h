// Other processes for the Windows build of the tests: what fork, exec,
// pipes and waitpid do for the Linux build (a program started with its
// standard input and output on pipes, its output read within a time limit,
// its exit code waited for).
#pragma once

#ifdef _WIN32

#include <string>
#include <vector>

namespace testing_support {

struct WinChild {
  void* process = nullptr;    // the process handle, null when it did not start
  void* to_child = nullptr;   // writing end of its standard input, or null
  void* from_child = nullptr; // reading end of its standard output
};

// Starts program (".exe" is added when it has no extension) with args,
// in cwd when not empty, with env ("NAME=VALUE" each) added to this
// process's environment.  Its standard error is this process's.
WinChild win_start(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::vector<std::string>& env, bool with_input);
// Reads what is there of the child's output into *out, waiting until the
// output ends or timeout_ms have passed; false on the time limit.
bool win_read_all(const WinChild& c, std::string* out, int timeout_ms);
// Reads one line (without its newline) within about timeout_ms.
bool win_read_line(const WinChild& c, std::string* line, int timeout_ms);
// Writes text to the child's input.
void win_write(const WinChild& c, const std::string& text);
// Closes the child's input (its end of input).
void win_close_input(WinChild* c);
// Waits for the end of the child (killing it after timeout_ms, when not
// negative) and closes its handles: its exit code, or -1 when it was killed.
int win_wait(WinChild* c, int timeout_ms);

}  // namespace testing_support

#endif  // _WIN32
