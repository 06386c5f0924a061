// varnolt-bench: the measurements behind bench/run.
//
//   varnolt-bench purge AREA DATE [COUNTERS]
//       Purges the mail area AREA (a copy: it is changed) in this process,
//       with every file-system call counted by the host layer, standard
//       output swallowed, and the engine's own count of index blocks and
//       records transferred.  Then counts what is left in the three tables.
//       COUNTERS is the request counter file of varnolt-sharefs (the share
//       benchmark): what it counted during the purge alone is reported too.
//   varnolt-bench child PROGRAM [ARGS...]
//       Runs PROGRAM as a child process, its output thrown away, and
//       reports its exit code, wall time and peak resident memory.
//   varnolt-bench sqlite AREA DATE DBFILE
//       Loads the rows of the area's three tables (read through the engine)
//       into a new SQLite database with the same keys, then deletes what the
//       purge deletes, one autocommit statement per row, timed.
//
// Each prints one line of key=value pairs, the first word naming the
// subcommand, for bench/run to put into its table.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/counting_host.h"
#include "engine/engine.h"
#include "host/host.h"
#include "purge/purge.h"

extern char** environ;

namespace {

int usage() {
  bench::out("usage: varnolt-bench purge AREA DATE [COUNTERS]\n"
             "       varnolt-bench child PROGRAM [ARGS...]\n"
             "       varnolt-bench sqlite AREA DATE DBFILE\n");
  return 2;
}

// The request counters of varnolt-sharefs: its file holds unsigned 64-bit
// counters (native order).  Empty when it cannot be read.
std::vector<uint64_t> read_counters(const char* path) {
  std::vector<uint64_t> v;
  if (path == nullptr) return v;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return v;
  uint64_t buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n > 0) v.assign(buf, buf + n / static_cast<ssize_t>(sizeof(uint64_t)));
  return v;
}

int cmd_purge(const char* area, const char* date, const char* counters) {
  bench::CountingHost counting(host::posix_host());
  bench::purge_args args(date, area);

  host::Host* before = host::set_host(&counting);
  reset_db_io_counters();
  std::vector<uint64_t> fs0 = read_counters(counters);
  uint64_t t0 = bench::now_ns();
  // As the program does (purge/main.cc): a hold's changes wait for its
  // commit.
  db_group_commit(true);
  int rc = purge_main(args.argc(), args.argv());
  db_group_commit(false);
  uint64_t t1 = bench::now_ns();
  std::vector<uint64_t> fs1 = read_counters(counters);
  db_io_counts io = db_io_counters();
  host::set_host(before);

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);

  std::string line = "purge";
  bench::kv(&line, "rc", rc);
  bench::kv(&line, "wall_s", static_cast<double>(t1 - t0) / 1e9);
  bench::kv(&line, "removed", counting.item_lines() - counting.locked_lines() - counting.failed_lines());
  bench::kv(&line, "locked", counting.locked_lines());
  bench::kv(&line, "not_deleted", counting.failed_lines());
  bench::kv(&line, "calls", counting.total());
  for (int i = 0; i < bench::kCalls; ++i) {
    bench::Call c = static_cast<bench::Call>(i);
    bench::kv(&line, bench::call_name(c), counting.count(c));
    bench::kv(&line, std::string(bench::call_name(c)) + "_s",
              static_cast<double>(counting.nanos(c)) / 1e9);
  }
  bench::kv(&line, "block_reads", io.index_block_reads);
  bench::kv(&line, "block_writes", io.index_block_writes);
  bench::kv(&line, "word_reads", io.header_word_reads);
  bench::kv(&line, "word_writes", io.header_word_writes);
  bench::kv(&line, "record_reads", io.record_reads);
  bench::kv(&line, "record_writes", io.record_writes);
  bench::kv(&line, "self_maxrss_kib", static_cast<int64_t>(ru.ru_maxrss));
  if (counters != nullptr && !fs0.empty() && fs0.size() == fs1.size()) {
    std::string list;
    for (size_t i = 0; i < fs0.size(); ++i) {
      if (i > 0) list += ",";
      list += std::to_string(fs1[i] - fs0[i]);
    }
    line += " fs_counts=" + list;
  }

  // What the purge left: the rows each table still holds.
  bench::table_counts left;
  if (!bench::count_rows(area, &left)) {
    line += " left=unknown";
  } else {
    bench::kv(&line, "left_mailtoco", left.mailtoco);
    bench::kv(&line, "left_mailnote", left.mailnote);
    bench::kv(&line, "left_mailencl", left.mailencl);
  }
  line += "\n";
  bench::out(line.c_str());
  return rc == 0 ? 0 : 1;
}

int cmd_child(char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  uint64_t t0 = bench::now_ns();
  int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) {
    bench::out("child rc=spawn-failed\n");
    return 1;
  }
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (wait4(pid, &status, 0, &ru) < 0) {
    bench::out("child rc=wait-failed\n");
    return 1;
  }
  uint64_t t1 = bench::now_ns();
  std::string line = "child";
  bench::kv(&line, "rc", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  bench::kv(&line, "wall_s", static_cast<double>(t1 - t0) / 1e9);
  bench::kv(&line, "maxrss_kib", static_cast<int64_t>(ru.ru_maxrss));
  line += "\n";
  bench::out(line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "purge" && (argc == 4 || argc == 5)) return cmd_purge(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (cmd == "child" && argc >= 3) return cmd_child(argv + 2);
  if (cmd == "sqlite" && argc == 5) return bench::cmd_sqlite(argv[2], argv[3], argv[4]);
  return usage();
}
