// OEM code page <-> UTF-16 with the system's own conversions, and the one
// table of Windows error codes to the causes the callers name.
#include "host/windows/wintext.h"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace host {
namespace windows {

// Each conversion here clears *out first, asks the system call for the needed length, sizes the
// string to it and calls again to fill it. The functions share no state, so they can be called in
// any order. codepage_number supplies the number that utf8_from_codepage takes, and its 0 for an
// unknown name is refused there. The OEM and ANSI conversions report false for a text that does
// not fit, while utf8_from_codepage puts a substitute in and goes on. errno_from_windows stands
// apart and is a plain lookup.
bool wide_from_oem(const std::string& oem, std::wstring* out) {
  out->clear();
  // The system call treats a length of 0 as an error, so an empty text has to succeed before it is
  // reached.
  if (oem.empty()) return true;
  // The system call takes its length as an int; a larger size would turn negative or wrap in the
  // cast below.
  if (oem.size() > static_cast<size_t>(INT_MAX)) return false;
  int len = static_cast<int>(oem.size());
  int n = ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, oem.data(), len, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  n = ::MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, oem.data(), len, out->data(), n);
  if (n <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

bool oem_from_wide(const std::wstring& wide, std::string* out) {
  out->clear();
  if (wide.empty()) return true;
  if (wide.size() > static_cast<size_t>(INT_MAX)) return false;
  int len = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  // No best-fit mapping: a character without its own form must not turn
  // into another existing name's letter.
  int n = ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), len, nullptr, 0, "?",
                                &used_default);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  used_default = FALSE;
  n = ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), len, out->data(), n, "?",
                            &used_default);
  if (n <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  // False here comes with a filled *out, unlike the failures above, which leave it empty.
  return used_default == FALSE;
}

// Works as wide_from_oem does but with CP_ACP. The two are not interchangeable: byte 0xE9 is é in
// code page 1252 and Θ in 437.
bool wide_from_ansi(const std::string& ansi, std::wstring* out) {
  out->clear();
  if (ansi.empty()) return true;
  if (ansi.size() > static_cast<size_t>(INT_MAX)) return false;
  int len = static_cast<int>(ansi.size());
  int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), len, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), len, out->data(), n);
  if (n <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

unsigned codepage_number(const std::string& name) {
  std::string n;
  for (char c : name) n += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  // Reads the digits after prefix, or gives 0 when the prefix, the length or a digit does not fit.
  // At most five digits are taken, so v stays within 99999 and cannot overflow. "CP437" runs
  // through 4, 43 and 437.
  auto number_after = [&n](const char* prefix) -> unsigned {
    size_t k = std::strlen(prefix);
    if (n.compare(0, k, prefix) != 0 || n.size() == k || n.size() > k + 5) return 0;
    unsigned v = 0;
    for (size_t i = k; i < n.size(); ++i) {
      if (n[i] < '0' || n[i] > '9') return 0;
      v = v * 10 + static_cast<unsigned>(n[i] - '0');
    }
    return v;
  };
  if (n == "UTF-8" || n == "UTF8") return CP_UTF8;
  if (n == "ASCII" || n == "US-ASCII") return 20127;
  if (n == "LATIN1") return 28591;
  // The parts are numbered in a row from 28591, so "ISO-8859-15" gives 28605. Whether the system
  // has that page is tested only in utf8_from_codepage.
  if (unsigned v = number_after("ISO-8859-"); v >= 1 && v <= 15) return 28590 + v;
  for (const char* prefix : {"CP", "IBM", "WINDOWS-", "MS"}) {
    if (unsigned v = number_after(prefix); v != 0) return v;
  }
  return 0;
}

// The code page is checked before the text, so an empty text with an unknown page is still false.
// in and *out must be different strings, since *out is cleared before in is read.
bool utf8_from_codepage(unsigned cp, const std::string& in, std::string* out) {
  out->clear();
  CPINFO info;
  if (cp == 0 || !::IsValidCodePage(cp) || !::GetCPInfo(cp, &info)) return false;
  std::wstring wide;
  if (info.MaxCharSize == 1) {
    // One byte at a time, so that a byte the code page does not define is
    // known as such (and not mapped to a look-alike).
    for (unsigned char b : in) {
      wchar_t w = 0;
      char c = static_cast<char>(b);
      int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, &c, 1, &w, 1);
      wide += n == 1 ? w : L'\uFFFD';
    }
  } else if (!in.empty()) {
    if (in.size() > static_cast<size_t>(INT_MAX)) return false;
    int len = static_cast<int>(in.size());
    // A character may span several bytes here, so the text is converted as a whole. Without
    // MB_ERR_INVALID_CHARS a malformed sequence does not make the call fail.
    int n = ::MultiByteToWideChar(cp, 0, in.data(), len, nullptr, 0);
    if (n <= 0) return false;
    wide.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(cp, 0, in.data(), len, wide.data(), n);
  }
  if (wide.empty()) return true;
  int wlen = static_cast<int>(wide.size());
  // The UTF-8 length differs from the count of UTF-16 units: é is one unit but two bytes, U+FFFD
  // one unit but three.
  int m = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return false;
  out->resize(static_cast<size_t>(m));
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, out->data(), m, nullptr, nullptr);
  return true;
}

// Several codes share one errno value, so the mapping cannot be reversed.
int errno_from_windows(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    // A locked byte range gives EAGAIN, whereas a sharing violation is among the EACCES codes
    // above.
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return EAGAIN;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    // An unlisted code still gives a nonzero value, so it cannot be taken for success.
    default:
      return EIO;
  }
}

}  // namespace windows
}  // namespace host
