/*
 * Runs a child program with its input and output redirected and talks to it within time limits.
 * win_start fills a WinChild whose handles the other functions share; a null handle means that
 * process or stream is absent. Output is polled, because a plain read of an empty pipe would block
 * past the limit. win_wait comes last, as it closes every handle, the one for reading output
 * included.
 */
#include "tests/support/winproc.h"

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace testing_support {
namespace {

// One argument as the C library of the child takes the command line apart.
std::string quoted(const std::string& a) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char ch : a) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. Two before a quote become 2 * 2 + 1 = 5, the last escaping the quote; before other
    // characters they stay as they are.
    if (ch == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += ch;
  }
  // These would stand before the closing quote and escape it, so they are doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

int64_t now_ms() { return static_cast<int64_t>(::GetTickCount64()); }

}  // namespace

WinChild win_start(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::vector<std::string>& env, bool with_input) {
  WinChild c;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // Pipes are created with both ends inheritable, then this process's end is taken out. If the
  // child held a copy of in_w, it would never see the end of its input.
  sa.bInheritHandle = TRUE;
  HANDLE out_r = nullptr;
  HANDLE out_w = nullptr;
  HANDLE in_r = nullptr;
  HANDLE in_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &sa, 0)) return c;
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  if (with_input) {
    if (!::CreatePipe(&in_r, &in_w, &sa, 0)) {
      ::CloseHandle(out_r);
      ::CloseHandle(out_w);
      return c;
    }
    ::SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  } else {
    // Reading NUL gives end of file at once, so the child does not wait for input.
    in_r = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  }
  std::string exe = program;
  size_t slash = exe.find_last_of("/\\");
  // Only a dot after the last slash counts: "out.d/tool" becomes "out.d/tool.exe".
  if (exe.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) exe += ".exe";
  std::string cmd = quoted(exe);
  for (const std::string& a : args) cmd += " " + quoted(a);
  // The environment of the child: this one's, with env added.
  std::string block;
  std::vector<std::string> added = env;
  // With nothing to add, block stays empty and CreateProcessA gets null, which passes on this
  // environment unchanged.
  if (!added.empty()) {
    LPCH mine = ::GetEnvironmentStringsA();
    for (const char* p = mine; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
      std::string e = p;
      bool replaced = false;
      for (const std::string& a : added) {
        size_t eq = a.find('=');
        // The "=" is compared too, so "PATH=x" does not replace "PATHEXT=...".
        if (eq != std::string::npos && e.size() > eq && e.compare(0, eq + 1, a, 0, eq + 1) == 0) replaced = true;
      }
      if (!replaced) block += e + '\0';
    }
    if (mine != nullptr) ::FreeEnvironmentStringsA(mine);
    for (const std::string& a : added) block += a + '\0';
    block += '\0';
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessA wants a writable command line, hence the copy.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  BOOL ok = ::CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                             block.empty() ? nullptr : block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  ::CloseHandle(out_w);
  // The child has its own copies by now. An out_w kept open here would stop the reader from ever
  // seeing the end of the output.
  if (in_r != nullptr && in_r != INVALID_HANDLE_VALUE) ::CloseHandle(in_r);
  if (!ok) {
    ::CloseHandle(out_r);
    if (in_w != nullptr) ::CloseHandle(in_w);
    return c;
  }
  ::CloseHandle(pi.hThread);
  c.process = pi.hProcess;
  c.from_child = out_r;
  c.to_child = in_w;
  return c;
}

namespace {

// Reads what is available now (up to max bytes): the count, 0 when nothing
// is there yet, -1 at the end of the output.
long read_some(HANDLE h, char* buf, DWORD max) {
  DWORD avail = 0;
  // This fails only after the remaining bytes are read and the writing end is closed, so no output
  // is lost.
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return -1;
  if (avail == 0) return 0;
  DWORD got = 0;
  // Asking for no more than avail keeps ReadFile from blocking.
  if (!::ReadFile(h, buf, avail < max ? avail : max, &got, nullptr) || got == 0) return -1;
  return static_cast<long>(got);
}

}  // namespace

bool win_read_all(const WinChild& c, std::string* out, int timeout_ms) {
  if (c.from_child == nullptr) return false;
  int64_t deadline = now_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    long n = read_some(c.from_child, buf, sizeof buf);
    if (n < 0) return true;
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // The limit is checked only when the pipe is empty; what was read before it stays in *out.
    if (now_ms() >= deadline) return false;
    ::Sleep(2);
  }
}

bool win_read_line(const WinChild& c, std::string* line, int timeout_ms) {
  line->clear();
  if (c.from_child == nullptr) return false;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    char ch;
    // One byte at a time, so that nothing after the newline is taken from the next read. Output
    // that ends without a newline gives false, with the partial text in *line.
    long n = read_some(c.from_child, &ch, 1);
    if (n < 0) return false;
    if (n == 0) {
      if (now_ms() >= deadline) return false;
      ::Sleep(2);
      continue;
    }
    if (ch == '\n') return true;
    *line += ch;
  }
}

void win_write(const WinChild& c, const std::string& text) {
  if (c.to_child == nullptr) return;
  DWORD put = 0;
  ::WriteFile(c.to_child, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

void win_close_input(WinChild* c) {
  if (c->to_child != nullptr) ::CloseHandle(c->to_child);
  // Null makes a second call, such as the one in win_wait, do nothing.
  c->to_child = nullptr;
}

int win_wait(WinChild* c, int timeout_ms) {
  // A child that reads until its input ends can finish only once this is closed.
  win_close_input(c);
  int code = -1;
  if (c->process != nullptr) {
    DWORD w = ::WaitForSingleObject(c->process, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    DWORD exit_code = 0;
    // After a timeout code stays -1; the 255 given to TerminateProcess is not returned.
    if (w == WAIT_OBJECT_0 && ::GetExitCodeProcess(c->process, &exit_code)) {
      code = static_cast<int>(exit_code);
    } else {
      ::TerminateProcess(c->process, 255);
      ::WaitForSingleObject(c->process, 5000);
    }
    ::CloseHandle(c->process);
  }
  if (c->from_child != nullptr) ::CloseHandle(c->from_child);
  c->process = nullptr;
  c->from_child = nullptr;
  return code;
}

}  // namespace testing_support

#endif  // _WIN32
