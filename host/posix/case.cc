// The case of file names on a POSIX file system: a DOS name matches an
// entry without regard to the case of A-Z.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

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
