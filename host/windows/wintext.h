// Texts and error codes of the Windows host: the program's name texts are
// in the OEM code page (as DOS gave them), the system's are UTF-16; and the
// system's error codes become the errno values that the callers know.
#pragma once

#include <string>

namespace host {
namespace windows {

// The UTF-16 form of an OEM code page text; false when some byte has no
// character in the code page (nothing is guessed).
bool wide_from_oem(const std::string& oem, std::wstring* out);
// The OEM code page form of a UTF-16 text; false when some character has no
// form in the code page (then *out holds the text with '?' in its place,
// a character no Windows file name can hold, so it opens nothing).
bool oem_from_wide(const std::wstring& wide, std::string* out);

// The UTF-16 form of a text in the ANSI code page, the one the C library
// gives the program's arguments in (a host path of a local file comes
// from there); false when it does not convert.
bool wide_from_ansi(const std::string& ansi, std::wstring* out);

// The Windows number of a code page named as the C library's converters
// name it ("CP437", "IBM850", "WINDOWS-1252", "ISO-8859-1", "UTF-8",
// "ASCII", any case), or 0 for a name it does not know.
unsigned codepage_number(const std::string& name);
// Text in code page cp to UTF-8, a byte the code page does not define
// standing as U+FFFD; false when the system has no such code page.
bool utf8_from_codepage(unsigned cp, const std::string& in, std::string* out);

// The errno value (ENOENT, EACCES, ENOSPC, ...) that stands for a Windows
// system error code, the one cause the POSIX host would give for it; EIO
// for a code without a closer one.
int errno_from_windows(unsigned long code);

}  // namespace windows
}  // namespace host
