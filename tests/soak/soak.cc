// The concurrency soak: several purges and a writer work on one mail area
// at the same time, through the shared lock-file protocol, for a bounded
// number of rounds.
//
//   soak [--rounds N] [--purgers N] [--items N] [--seed N] [--keep]
//
// A sample area is built with mkarea.  Then, while a writer process
// inserts new (not due) MAILTOCO records, updates and locks existing ones
// and holds locks on due ones for a moment (all through table_dispatch "w",
// "x", "l", "u", "n"), each round starts several purges at once with a
// cut-off that moves up to the final one.  Afterwards the writer stops, the
// integrity check must pass, one more purge at the final cut-off must end
// normally and leave nothing due, the check must pass again, and no record
// that was not due (nor one the writer inserted) may be missing; the note
// text and enclosures of the items that were not due must be whole.
//
// Exit code 0 when all of that holds, 1 otherwise.  The area is removed
// unless --keep is given or something failed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_testing.h"
#include "engine/codec.h"
#include "engine/engine.h"
#include "purge/purge.h"
#include "purge/removal.h"

namespace {

constexpr char kFinalCutoff[] = "12/31/93";

struct Options {
  int rounds = 20;
  int purgers = 3;
  int items = 300;
  uint32_t seed = 1;
  bool keep = false;
};

std::string g_bin;  // the directory of this program and its companions
std::string g_dir;  // the area (host path)
std::string g_dos;  // the area as a DOS text ending with a backslash

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--keep") {
      o->keep = true;
    } else if (v != nullptr && (a == "--rounds" || a == "--purgers" || a == "--items" || a == "--seed")) {
      long n = std::strtol(v, nullptr, 10);
      if (n < 1 || n > 100000) return false;
      if (a == "--rounds") o->rounds = static_cast<int>(n);
      if (a == "--purgers") o->purgers = static_cast<int>(n);
      if (a == "--items") o->items = static_cast<int>(n);
      if (a == "--seed") o->seed = static_cast<uint32_t>(n);
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Runs a program of this build to its end; stdout to the given file (or
// /dev/null).  Its exit code, or -(signal) when it was killed.
int run(const std::string& prog, const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    std::string path = g_bin + "/" + prog;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

int run_wait(const std::string& prog, const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  int pid = run(prog, args, out);
  return pid < 0 ? pid : wait_for(pid);
}

std::string date_text(int32_t day) {
  date_parts p{};
  day_to_date(day, &p);
  char s[16];
  std::snprintf(s, sizeof s, "%d/%d/%02d", p.month, p.day, p.year % 100);
  return s;
}

// The active records of a table read through a buffer list of the given
// fields: record number -> buffer.
std::map<int32_t, std::vector<uint8_t>> read_records(const char* table, std::vector<const char*> fields) {
  std::map<int32_t, std::vector<uint8_t>> out;
  db_table* t = dopen((g_dos + table).c_str(), "r");
  if (t == nullptr) {
    std::printf("soak: cannot open %s (%d)\n", table, derror());
    return out;
  }
  fields.push_back(nullptr);
  int32_t size = dblist(fields.data(), t);
  int32_t n = dnrec(t);
  for (int32_t r = 1; size > 0 && r <= n; ++r) {
    std::vector<uint8_t> buf(static_cast<size_t>(size), 0);
    if (dread(buf.data(), r, t) == r) out[r] = buf;
  }
  dclose(t);
  forget_handled_error();  // the records that cannot be read are left out
  return out;
}

std::string text_of(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i] != 0; ++i) s += static_cast<char>(p[i]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct AreaCounts {
  std::map<std::string, int> recipients;  // item id -> MAILTOCO records
  std::map<std::string, int32_t> date;    // item id -> date
  std::map<std::string, int> notes;       // item id -> MAILNOTE blocks
  std::map<std::string, int> enclosures;  // item id -> MAILENCL records
  std::vector<int32_t> due_recnos, kept_recnos;
};

AreaCounts count_area(int32_t cutoff) {
  AreaCounts c;
  for (const auto& [r, b] : read_records("MAILTOCO", {"ITEM_ID", "ITEM_DATE"})) {
    std::string id = text_of(b.data(), 8);
    int32_t date = get32(b.data() + 8);
    ++c.recipients[id];
    c.date[id] = date;
    (date <= cutoff ? c.due_recnos : c.kept_recnos).push_back(r);
  }
  for (const auto& [r, b] : read_records("MAILNOTE", {"NOTE_ID"})) ++c.notes[text_of(b.data(), 8)];
  for (const auto& [r, b] : read_records("MAILENCL", {"ENCL_ITEM_ID"})) ++c.enclosures[text_of(b.data(), 8)];
  return c;
}

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------
struct WriterStats {
  long inserts = 0, insert_fail = 0, updates = 0, update_fail = 0, locks = 0, busy = 0;
};

bool stop_requested(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void pause_us(long us) {
  timespec t{0, us * 1000};
  ::nanosleep(&t, nullptr);
}

// Runs in a process of its own until the stop pipe becomes readable.
// Every inserted item id goes to the log, one per line.
int writer(int stop_fd, const std::string& log, int32_t cutoff, const AreaCounts& start, uint32_t seed) {
  FILE* out = std::fopen(log.c_str(), "w");
  if (out == nullptr) return 2;
  set_catalogue_dir(g_dos.c_str());
  table_handle* h = nullptr;
  uint8_t* rec = nullptr;
  for (int tries = 0; open_table(&h, &rec, kMailtocoSize, "mailtoco") != 0; ++tries) {
    forget_handled_error();  // the open is tried again
    if (tries > 1000) return 3;
    pause_us(1000);
  }
  std::mt19937 rng(seed);
  std::vector<int32_t> kept = start.kept_recnos;
  const std::vector<int32_t>& due = start.due_recnos;
  WriterStats st;
  int n = 0;
  while (!stop_requested(stop_fd)) {
    switch (rng() % 4) {
      case 0: {  // a new item, not due
        std::memset(rec, 0, kMailtocoSize);
        char id[16];
        std::snprintf(id, sizeof id, "W%07d", n++);
        std::memcpy(rec + kToItemId, id, 8);
        put32(rec + kToItemDate, cutoff + 100 + static_cast<int32_t>(rng() % 2000));
        put32(rec + kToItemTime, 1 + static_cast<int32_t>(rng() % 86400));
        std::memcpy(rec + kToUserid, "SOAK", 4);
        std::memcpy(rec + kToWorkgroup, "WRITER", 6);
        std::memcpy(rec + kToDomain, "TEST", 4);
        std::snprintf(reinterpret_cast<char*>(rec + kToSubject), kToSubjectSize, "inserted by the soak writer");
        if (table_insert(h) == 0) {
          ++st.inserts;
          kept.push_back(table_handle_recno(h));
          std::fprintf(out, "%s\n", id);
          std::fflush(out);
        } else {
          ++st.insert_fail;
          forget_handled_error();  // counted
        }
        break;
      }
      case 1:
      case 2: {  // lock and update a record that is not due
        if (kept.empty()) break;
        set_table_handle_recno(h, kept[rng() % kept.size()]);
        if (table_read(h) != 0) {
          forget_handled_error();  // removed since: nothing to update
          break;
        }
        if (get32(rec + kToItemDate) <= cutoff) break;  // never touch a due one
        if (table_lock(h, LockMode::Retry) != 0) {
          ++st.busy;
          break;
        }
        int32_t t = get32(rec + kToItemTime);
        put32(rec + kToItemTime, t >= 86400 ? 1 : t + 1);  // a key of indexes 1 and 2
        std::snprintf(reinterpret_cast<char*>(rec + kToSubject), kToSubjectSize, "updated %ld", st.updates);
        if (table_update(h) == 0) {
          ++st.updates;
        } else {
          ++st.update_fail;
          forget_handled_error();  // counted
          table_unlock(h);
        }
        break;
      }
      default: {  // hold a due record's lock for a moment
        if (due.empty()) break;
        set_table_handle_recno(h, due[rng() % due.size()]);
        if (table_read(h) != 0) {
          forget_handled_error();
          break;  // already removed
        }
        if (table_lock(h, LockMode::Once) != 0) {
          ++st.busy;
          break;
        }
        ++st.locks;
        pause_us(2000);
        table_unlock(h);
        break;
      }
    }
    pause_us(static_cast<long>(rng() % 500));
  }
  close_table(&h, &rec);
  std::fprintf(stderr, "soak writer: %ld inserts (%ld failed), %ld updates (%ld failed), %ld locks held, %ld busy\n",
               st.inserts, st.insert_fail, st.updates, st.update_fail, st.locks, st.busy);
  std::fclose(out);
  return st.insert_fail + st.update_fail == 0 ? 0 : 4;
}

int check_area(const char* when) {
  std::string log = g_dir + ".check.log";
  int rc = run_wait("varnolt-check", {g_dir}, log);
  if (rc != 0) {
    std::printf("soak: varnolt-check %s ended with %d:\n", when, rc);
    if (FILE* f = std::fopen(log.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) std::printf("  %s", line);
      std::fclose(f);
    }
  }
  std::remove(log.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::printf("usage: soak [--rounds N] [--purgers N] [--items N] [--seed N] [--keep]\n");
    return 2;
  }
  g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  char tmpl[] = "/tmp/vsk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  g_dir = tmpl;
  g_dos = g_dir + "/";
  for (char& c : g_dos) {
    if (c == '/') c = '\\';
  }
  if (run_wait("mkarea", {g_dir, "--seed", std::to_string(o.seed), "--items", std::to_string(o.items)}) != 0) {
    std::printf("soak: mkarea failed\n");
    return 1;
  }
  const int32_t cutoff = parse_date_text(kFinalCutoff);
  const AreaCounts start = count_area(cutoff);
  std::printf("soak: %s, %d items (%zu records due, %zu not), %d rounds of %d purges\n", g_dir.c_str(), o.items,
              start.due_recnos.size(), start.kept_recnos.size(), o.rounds, o.purgers);

  int stop[2];
  if (::pipe(stop) != 0) return 2;
  const std::string writer_log = g_dir + ".writer";
  pid_t wpid = ::fork();
  if (wpid == 0) {
    ::close(stop[1]);
    ::_exit(writer(stop[0], writer_log, cutoff, start, o.seed));
  }
  ::close(stop[0]);

  int failures = 0;
  int refused = 0;
  long locked_lines = 0;
  for (int r = 0; r < o.rounds; ++r) {
    // The cut-off moves up 60 days a round to the final one.
    std::string when = r == o.rounds - 1 ? kFinalCutoff : date_text(cutoff - 60 * (o.rounds - 1 - r));
    std::vector<pid_t> pids;
    for (int p = 0; p < o.purgers; ++p) {
      pids.push_back(run("varnolt", {when, g_dir}, g_dir + ".purge" + std::to_string(p)));
    }
    for (int p = 0; p < o.purgers; ++p) {
      int rc = wait_for(pids[p]);
      std::string out = g_dir + ".purge" + std::to_string(p);
      std::string last_lines;
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
          if (std::strstr(line, "/LOCKED") != nullptr) ++locked_lines;
          if (std::strstr(line, " To:") == nullptr && line[0] != '\n') last_lines += std::string("  ") + line;
        }
        std::fclose(f);
      }
      if (rc == 9 && refused < 3) std::printf("soak: round %d: a purge ended with 9:\n%s", r, last_lines.c_str());
      std::remove(out.c_str());
      if (rc == 9) {
        ++refused;  // could not open MAILTOCO: another program was claiming it
      } else if (rc != 0) {
        std::printf("soak: round %d: a purge ended with %d\n", r, rc);
        ++failures;
      }
    }
  }
  (void)!::write(stop[1], "x", 1);
  ::close(stop[1]);
  int wrc = wait_for(wpid);
  if (wrc != 0) {
    std::printf("soak: the writer ended with %d\n", wrc);
    ++failures;
  }
  std::printf("soak: %d purges ran, %d ended with 9, %ld items reported locked\n", o.rounds * o.purgers, refused,
              locked_lines);

  if (check_area("after the concurrent rounds") != 0) ++failures;
  int last = run_wait("varnolt", {kFinalCutoff, g_dir});
  if (last != 0) {
    std::printf("soak: the last purge ended with %d\n", last);
    ++failures;
  }
  if (check_area("after the last purge") != 0) ++failures;

  // Nothing that was not due is missing; nothing due is left.
  const AreaCounts end = count_area(cutoff);
  std::set<std::string> inserted;
  if (FILE* f = std::fopen(writer_log.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, f)) {
      std::string id = line;
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      inserted.insert(id);
    }
    std::fclose(f);
  }
  std::remove(writer_log.c_str());
  int missing = 0, left = 0;
  for (const auto& [id, n] : start.recipients) {
    if (start.date.at(id) <= cutoff) {
      left += end.recipients.count(id) ? end.recipients.at(id) : 0;
      continue;
    }
    auto has = [&](const std::map<std::string, int>& m) { return m.count(id) ? m.at(id) : 0; };
    if (has(end.recipients) != n || has(end.notes) != has(start.notes) ||
        has(end.enclosures) != has(start.enclosures)) {
      std::printf("soak: item %s not due: %d of %d recipients, %d of %d note blocks, %d of %d enclosures\n",
                  id.c_str(), has(end.recipients), n, has(end.notes), has(start.notes), has(end.enclosures),
                  has(start.enclosures));
      ++missing;
    }
  }
  for (const std::string& id : inserted) {
    if (!end.recipients.count(id)) {
      std::printf("soak: inserted item %s is missing\n", id.c_str());
      ++missing;
    }
  }
  for (const auto& [id, n] : end.notes) {
    if (start.date.count(id) && start.date.at(id) <= cutoff) left += n;
  }
  std::printf("soak: %zu items inserted by the writer; %d items not due missing or changed; %d due records left\n",
              inserted.size(), missing, left);
  if (missing != 0 || left != 0) ++failures;

  if (failures == 0 && !o.keep) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  } else {
    std::printf("soak: the area is kept in %s\n", g_dir.c_str());
  }
  std::printf("soak: %s\n", failures == 0 ? "passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
