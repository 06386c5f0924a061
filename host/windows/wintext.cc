// OEM code page <-> UTF-16 with the system's own conversions, and the one
// table of Windows error codes to the causes the callers name.
#include "host/windows/wintext.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace host {
namespace windows {

bool wide_from_oem(const std::string& oem, std::wstring* out) {
  out->clear();
  if (oem.empty()) return true;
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
  return used_default == FALSE;
}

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
    default:
      return EIO;
  }
}

}  // namespace windows
}  // namespace host
