// What only the Windows host has: its table of error causes, its OEM code
// page texts, and a report written to a closed pipe.  (Built on Windows
// only; the Linux build compiles this file to nothing.)
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "host/host.h"
#include "host/windows/wintext.h"

namespace {

using host::windows::errno_from_windows;
using host::windows::oem_from_wide;
using host::windows::wide_from_oem;

TEST(WindowsHost, ErrorCodesBecomeTheCausesTheCallersName) {
  struct Case {
    DWORD code;
    int want;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},  {ERROR_PATH_NOT_FOUND, ENOENT},   {ERROR_INVALID_NAME, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},   {ERROR_SHARING_VIOLATION, EACCES}, {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_DISK_FULL, ENOSPC},       {ERROR_HANDLE_DISK_FULL, ENOSPC},  {ERROR_INVALID_HANDLE, EBADF},
      {ERROR_LOCK_VIOLATION, EAGAIN},  {ERROR_NOT_SUPPORTED, EOPNOTSUPP}, {ERROR_BROKEN_PIPE, EPIPE},
      {ERROR_NO_DATA, EPIPE},          {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_CRC, EIO},                {ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(errno_from_windows(c.code), c.want) << c.code;
}

TEST(WindowsHost, NameTextsGoThroughTheOemCodePage) {
  std::wstring w;
  ASSERT_TRUE(wide_from_oem("MAILTOCO.TAL", &w));
  EXPECT_EQ(w, L"MAILTOCO.TAL");
  std::string back;
  ASSERT_TRUE(oem_from_wide(w, &back));
  EXPECT_EQ(back, "MAILTOCO.TAL");
  // A character the code page cannot spell comes back as '?', which no
  // file name can hold, and the conversion says so.
  std::string odd;
  EXPECT_FALSE(oem_from_wide(L"A\u4E00B", &odd));
  EXPECT_NE(odd.find('?'), std::string::npos) << odd;
}

TEST(WindowsHost, WildcardsAndDevicesOpenNothing) {
  host::Host& h = host::native_host();
  for (const char* p : {"*", "C:\\*.*", "\\tmp\\?", "NUL", "CON"}) {
    int fd = h.open(p, host::Access::kReadOnly);
    EXPECT_LT(fd, 0) << p;
    if (fd >= 0) h.close(fd);
  }
  EXPECT_FALSE(h.exists("\\tmp\\*"));
}

TEST(WindowsHost, AReportToAClosedPipeIsAFailedWrite) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  ::CloseHandle(r);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, w);
  host::Host& h = host::native_host();
  long n = h.write_stdout("report\n", 7);
  int e = h.last_error();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(w);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(e, EPIPE);
}

}  // namespace

#endif  // _WIN32
