// mailwriter: another workstation's mail program writing MAILTOCO while a
// purge runs, for the concurrency tests.
//
// Usage:
//   mailwriter DIR SEED CUTOFF
//
// DIR is the mail area (a host path or DOS text), CUTOFF a date text.
// MAILTOCO is opened through the table access layer, as every program of
// the mail area opens it, and changed only through its commands, so every
// change takes the record lock and the table's update lock as the groupware
// does.  Until standard input ends or delivers a line "quit", it
//   * inserts new items dated after the cut-off (an insert takes the place
//     of a deleted record when the table reuses them, so it takes places
//     that a purge has just freed), printing "inserted ID" for each;
//   * locks records dated after the cut-off and changes their time (a key
//     of indexes 1 and 2, so their entries move) and subject.
// Items dated on or before the cut-off are never touched.  It prints
// "ready" once MAILTOCO is open, and at the end "done N M" (inserts and
// updates) and exits with 0; 3 when MAILTOCO cannot be opened, 4 when a
// change failed, 2 on a usage error.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "access/access.h"
#include "access/access_testing.h"
#include "engine/codec.h"
#include "purge/purge.h"
#include "purge/removal.h"

namespace {

// Whether standard input has ended or said "quit" (never waits).
bool told_to_stop() {
  static std::string pending;
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[64];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return true;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.find("quit") != std::string::npos) return true;
  }
}

void say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) std::exit(2);
}

void pause_us(long us) {
  timespec t{0, us * 1000};
  ::nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    say("error usage");
    return 2;
  }
  std::string dir = argv[1];
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int32_t cutoff = parse_date_text(argv[3]);
  if (cutoff < 0) {
    say("error usage");
    return 2;
  }
  set_catalogue_dir(dir.c_str());
  table_handle* h = nullptr;
  uint8_t* rec = nullptr;
  if (open_table(&h, &rec, kMailtocoSize, "mailtoco") != 0) {
    say("error open");
    return 3;
  }
  say("ready");
  std::mt19937 rng(seed);
  long inserts = 0, updates = 0, failed = 0;
  while (!told_to_stop()) {
    if (rng() % 2 == 0) {
      std::memset(rec, 0, kMailtocoSize);
      char id[32];
      std::snprintf(id, sizeof id, "W%03u%04ld", seed % 1000, inserts % 10000);
      std::memcpy(rec + kToItemId, id, 8);
      put32(rec + kToItemDate, cutoff + 1 + static_cast<int32_t>(rng() % 2000));
      put32(rec + kToItemTime, 1 + static_cast<int32_t>(rng() % 86400));
      // Addresses among those of the area, so that the entries land
      // everywhere in index 1.
      static const char* const kUsers[] = {"A", "G8T", "M", "NINA", "Y", "ZZ"};
      const char* user = kUsers[rng() % 6];
      std::memcpy(rec + kToUserid, user, std::strlen(user));
      std::memcpy(rec + kToWorkgroup, "WRITER", 6);
      std::memcpy(rec + kToDomain, "TEST", 4);
      std::snprintf(reinterpret_cast<char*>(rec + kToSubject), kToSubjectSize, "written during a purge");
      if (table_insert(h) == 0) {
        ++inserts;
        say(std::string("inserted ") + id);
      } else {
        ++failed;
      }
    } else {
      int32_t n = dnrec(h->table);
      forget_handled_error();  // a count that cannot be had is skipped below
      if (n < 1) continue;
      set_table_handle_recno(h, 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(n)));
      if (table_read(h) != 0) continue;  // not active (deleted, or a free place)
      if (get32(rec + kToItemDate) <= cutoff) continue;
      if (table_lock(h, LockMode::Once) != 0) continue;  // held elsewhere
      // Read again under the record lock: the place may hold another
      // record by now.
      if (table_read(h) != 0 || get32(rec + kToItemDate) <= cutoff) {
        table_unlock(h);
        continue;
      }
      int32_t t = get32(rec + kToItemTime);
      put32(rec + kToItemTime, t >= 86400 ? 1 : t + 1);
      std::snprintf(reinterpret_cast<char*>(rec + kToSubject), kToSubjectSize, "changed %ld", updates);
      if (table_update(h) == 0) {
        ++updates;
      } else {
        ++failed;
        table_unlock(h);
      }
    }
    pause_us(static_cast<long>(rng() % 300));
  }
  close_table(&h, &rec);
  say("done " + std::to_string(inserts) + " " + std::to_string(updates));
  return failed == 0 ? 0 : 4;
}
