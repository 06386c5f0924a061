// tableholder: opens a table of a mail area through the table access layer
// and keeps it open, the way another workstation's program has it open, so
// that tests can see how this program behaves against a peer.
//
// Usage: tableholder [-x] DIR TABLE
//
// DIR is the mail-area directory (a DOS text or a host path; a final
// separator is added).  The table is opened read-only with an ordinary
// claim (with -x, an exclusive one).  It prints "open\n" once the table is
// open, or "refused STATUS\n" and exits with 3; then it waits until its
// standard input ends or delivers a line, closes the table, prints
// "closed\n" and exits with 0.  Usage errors: "error usage\n", exit 2.
#include <unistd.h>

#include <cstring>
#include <string>

#include "access/access.h"
#include "host/host.h"

namespace {

void say(const std::string& line) { host::current_host().write_stdout(line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool exclusive = false;
  if (i < argc && std::strcmp(argv[i], "-x") == 0) {
    exclusive = true;
    ++i;
  }
  if (argc - i != 2) {
    say("error usage\n");
    return 2;
  }
  std::string dir = argv[i];
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  static uint8_t record[65536];
  table_handle h{};
  h.name = argv[i + 1];
  h.dir = dir.c_str();
  h.mode = "r";
  h.record = record;
  h.recno = -1;
  int16_t status = table_open(&h, exclusive ? OpenMode::Exclusive : OpenMode::Shared);
  if (status != 0 || h.is_open == 0) {
    say("refused " + std::to_string(status) + "\n");
    return 3;
  }
  say("open\n");
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  table_close(&h);
  say("closed\n");
  return 0;
}
