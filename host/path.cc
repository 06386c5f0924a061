// DOS path texts to host paths: separators, drive letters and the case of
// file names.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "host/host.h"

namespace host {

std::string upper_ascii(std::string s) {
  for (char& c : s) c = upper_ascii(c);
  return s;
}

void upper_ascii_in_place(char* s) {
  for (; *s != '\0'; ++s) *s = upper_ascii(*s);
}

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
        rest.erase(0, 1);
      }
    }
  }
  out += rest;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

bool equal_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

}  // namespace

std::string resolve_case(const std::string& host_path) {
  if (host_path.empty()) return host_path;
  // out is always "", "/" or a resolved directory ending with "/", so that
  // each component is looked up inside the directory resolved before it.
  std::string out = host_path[0] == '/' ? "/" : "";
  bool resolving = true;
  size_t i = 0;
  while (i < host_path.size()) {
    size_t j = host_path.find('/', i);
    if (j == std::string::npos) j = host_path.size();
    std::string comp = host_path.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    std::string chosen = comp;
    if (resolving && comp != "." && comp != "..") {
      std::string candidate = out + comp;
      struct stat st;
      std::string upper_name = upper_ascii(comp);
      if (::lstat(candidate.c_str(), &st) == 0) {
        // the exact spelling
      } else if (upper_name != comp && ::lstat((out + upper_name).c_str(), &st) == 0) {
        // The upper-case spelling, as a DOS server stores names: of all the
        // spellings that match it comes first in byte order, so it is the
        // entry the scan below would choose; found without reading the
        // whole directory.
        chosen = upper_name;
      } else {
        std::string dir = out.empty() ? "." : out;
        DIR* dp = ::opendir(dir.c_str());
        std::vector<std::string> matches;
        if (dp != nullptr) {
          while (struct dirent* e = ::readdir(dp)) {
            std::string n = e->d_name;
            if (equal_nocase(n, comp)) matches.push_back(n);
          }
          ::closedir(dp);
        }
        if (matches.empty()) {
          resolving = false;  // nothing below can exist either
        } else {
          std::sort(matches.begin(), matches.end());
          chosen = matches.front();
        }
      }
    }
    out += chosen;
    out += '/';
  }
  if (host_path.back() != '/' && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace host
