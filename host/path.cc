// DOS path texts to host paths (separators and drive letters) and the
// upper-casing of names, shared by every host.
#include <algorithm>
#include <cstdlib>

#include "host/host.h"

namespace host {

// Folds names through the one-character upper_ascii, so the copying, in-place and comparing forms
// agree on case, and builds host paths by putting a drive's directory from the environment before
// the rest.
std::string upper_ascii(std::string s) {
  for (char& c : s) c = upper_ascii(c);
  return s;
}

void upper_ascii_in_place(char* s) {
  for (; *s != '\0'; ++s) *s = upper_ascii(*s);
}

// A null text compares equal to an empty one.
bool same_text_nocase(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    if (upper_ascii(*a) != upper_ascii(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool cell_holds_name(const uint8_t* cell, size_t size, const char* name) {
  if (name == nullptr) name = "";
  size_t k = 0;
  for (; k < size && cell[k] != 0; ++k) {
    if (name[k] == '\0' || upper_ascii(static_cast<char>(cell[k])) != upper_ascii(name[k])) return false;
  }
  // A full cell needs no zero byte: four bytes ABCD match "abcd", while "abcde" still has its e
  // left here and fails.
  return name[k] == '\0';
}

std::string map_path(const std::string& dos_path, bool* ok) {
  *ok = true;
  std::string rest = dos_path;
  std::string out;
  char d = rest.size() >= 2 ? rest[0] : 0;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) {
    char name[] = "VARNOLT_DRIVE_X";
    name[14] = upper_ascii(d);
    const char* dir = std::getenv(name);
    // Refusing an empty value also keeps out.back() valid below.
    if (dir == nullptr || *dir == '\0') {
      *ok = false;
      return std::string();
    }
    out = dir;
    rest.erase(0, 2);
    if (!rest.empty()) {
      if (rest[0] != '\\' && rest[0] != '/') {
        // Relative to the drive's current directory: the mapped directory.
        if (out.back() != '/') out += '/';
      } else if (out.back() == '/') {
        // With F: mapped to /srv/, F:\a becomes /srv/a, without a doubled slash.
        rest.erase(0, 1);
      }
    }
  }
  out += rest;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace host
