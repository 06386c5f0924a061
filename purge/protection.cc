// Crash protection of a real run (see protection.h).
#include "purge/protection.h"

#include <string>

#include "host/host.h"
#include "purge/cause.h"
#include "purge/text.h"

namespace {

struct protected_file {
  const char* table;  // whose data file must be there for the file to matter
  const char* file;
  const char* what;
};
const protected_file kFiles[] = {
    {"MAILTOCO", "MAILTOCO.J", "the change file"},
    {"MAILNOTE", "MAILNOTE.J", "the change file"},
    {"MAILENCL", "MAILENCL.J", "the change file"},
    {"MAILTOCO", "VARNOLT.J", "the item journal"},
};

}  // namespace

void print_protection_refusal(const char* dir, const char* what, const char* file, int error) {
  host::Host& os = host::current_host();
  const bool exists = os.exists(std::string(dir) + file);
  print_text((std::string("\n  Unable to open ") + dir + "MAILTOCO.\n").c_str());
  print_text(("  (" + unusable_protection_words(file, what, exists, error) + ")\n").c_str());
}

bool check_crash_protection(const char* dir) {
  host::Host& os = host::current_host();
  for (const protected_file& f : kFiles) {
    const std::string data = std::string(dir) + f.table;
    if (!os.exists(data)) continue;  // the table's own open tells
    const std::string path = std::string(dir) + f.file;
    int fd = os.open(path, host::Access::kReadWrite);
    int error = fd < 0 ? os.last_error() : 0;
    if (fd < 0 && os.exists(path)) {
      // Made by another program since the open (else the open tells again).
      fd = os.open(path, host::Access::kReadWrite);
      error = fd < 0 ? os.last_error() : 0;
    } else if (fd < 0) {
      // Made now rather than at the table's first change, so that a file
      // that cannot be made refuses the run before anything has changed.
      fd = os.create(path);
      error = fd < 0 ? os.last_error() : 0;
      if (fd >= 0) os.take_owner(fd, data);
    }
    if (fd < 0) {
      print_protection_refusal(dir, f.what, f.file, error);
      return false;
    }
    os.close(fd);
  }
  return true;
}
