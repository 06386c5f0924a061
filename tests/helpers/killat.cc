// killat: runs the purge or the repair in this process and kills itself
// with SIGKILL just before a chosen file operation, so that a test can stop
// a program at an exact point: inside an index change, between a record and
// its index entries, between an enclosure file and its record.
//
// Usage:
//   killat KIND N purge ARG...                  as varnolt ARG...
//   killat KIND N repair [--reset-claims] DIR   as varnolt-check --repair
//
// With KILLAT_GROUP_COMMIT=1 in its environment the purge runs with the
// engine's group commit switched on (db_group_commit).
//
// KIND is "write" (only writes are counted), "cut" or "tear" (writes are
// counted, and just before the Nth the power is cut: every write since its
// file's last sync is lost, or, with "tear", each of its 512-byte sectors
// is kept or lost at random; see tests/support/powercut_host.h), or "op"
// (every file operation
// the host layer carries out: opens, creates, closes, reads, writes, size
// queries, duplicate-and-close, deletions, existence tests, identities,
// renames, listings, region locks and unlocks; the archive's creates of
// its files, directories and directory syncs).  The process raises SIGKILL
// just before its Nth counted operation.  With N = 0, or when the program
// ends first, it prints "killat: C operations" (C: what was counted) as its
// last line and exits with the program's exit code.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "purge/cmdline.h"
#include "purge/purge.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/powercut_host.h"
#include "tools/repair.h"

namespace {

class KillingHost final : public host::HostWrapper {
 public:
  KillingHost(bool writes_only, unsigned long long at, host::Host& base,
              testing_support::PowerCutHost* cutter, testing_support::PowerCut how)
      : HostWrapper(base), writes_only_(writes_only), at_(at), cutter_(cutter), how_(how) {}
  unsigned long long counted() const { return n_; }

  // A clock that moves one millisecond each time it is asked: how long the
  // purge keeps MAILTOCO's update lock across removals then depends on its
  // own steps, not on the machine's speed, so that a run makes the same
  // operations as the run that counted them.
  int64_t monotonic_ms() override { return ticks_++; }
  int64_t monotonic_us() override { return monotonic_ms() * 1000; }
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    op();
    return HostWrapper::open(p, a, info);
  }
  int create(const std::string& p) override {
    op();
    return HostWrapper::create(p);
  }
  int close(int fd) override {
    op();
    return HostWrapper::close(fd);
  }
  long read_at(int fd, void* b, size_t n, int64_t off) override {
    op();
    return HostWrapper::read_at(fd, b, n, off);
  }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    write();
    return HostWrapper::write_at(fd, b, n, off);
  }
  int create_local(const std::string& p, bool fresh) override {
    op();
    return HostWrapper::create_local(p, fresh);
  }
  int make_dir(const std::string& p) override {
    op();
    return HostWrapper::make_dir(p);
  }
  int sync_dir(const std::string& p) override {
    op();
    return HostWrapper::sync_dir(p);
  }
  int64_t size(int fd) override {
    op();
    return HostWrapper::size(fd);
  }
  int dup_close(int fd) override {
    op();
    return HostWrapper::dup_close(fd);
  }
  int remove(const std::string& p) override {
    op();
    return HostWrapper::remove(p);
  }
  bool exists(const std::string& p) override {
    op();
    return HostWrapper::exists(p);
  }
  int identity(int fd, host::FileId* id) override {
    op();
    return HostWrapper::identity(fd, id);
  }
  int rename(const std::string& from, const std::string& to) override {
    op();
    return HostWrapper::rename(from, to);
  }
  int list_dir(const std::string& d, std::vector<std::string>* names) override {
    op();
    return HostWrapper::list_dir(d, names);
  }
  int lock_region(int fd, int64_t off, int64_t n) override {
    op();
    return HostWrapper::lock_region(fd, off, n);
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    op();
    return HostWrapper::unlock_region(fd, off, n);
  }

 private:
  int64_t ticks_ = 0;
  void count() {
    if (++n_ != at_) return;
    if (cutter_ != nullptr) cutter_->cut(how_, static_cast<uint32_t>(at_));
    ::kill(::getpid(), SIGKILL);
  }
  void op() {
    if (!writes_only_) count();
  }
  void write() { count(); }

  bool writes_only_;
  unsigned long long at_;
  unsigned long long n_ = 0;
  testing_support::PowerCutHost* cutter_;
  testing_support::PowerCut how_;
};

int usage() {
  std::fputs("usage: killat write|cut|tear|op N purge ARG... | killat write|cut|tear|op N repair [--reset-claims] DIR\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const bool cut = std::strcmp(argv[1], "cut") == 0;
  const bool tear = std::strcmp(argv[1], "tear") == 0;
  bool writes_only = std::strcmp(argv[1], "write") == 0 || cut || tear;
  if (!writes_only && std::strcmp(argv[1], "op") != 0) return usage();
  unsigned long long at = std::strtoull(argv[2], nullptr, 10);
  testing_support::PowerCutHost cutter(host::posix_host());
  KillingHost killer(writes_only, at, cut || tear ? static_cast<host::Host&>(cutter) : host::posix_host(),
                     cut || tear ? &cutter : nullptr,
                     tear ? testing_support::PowerCut::kRandomSectors : testing_support::PowerCut::kDropUnsynced);
  host::set_host(&killer);
  const char* group = std::getenv("KILLAT_GROUP_COMMIT");
  if (group != nullptr && std::strcmp(group, "1") == 0) db_group_commit(true);
  int code;
  if (std::strcmp(argv[3], "purge") == 0) {
    std::vector<char*> args = {const_cast<char*>("varnolt")};
    for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    code = purge_main(static_cast<int>(args.size()) - 1, args.data());
  } else if (std::strcmp(argv[3], "repair") == 0) {
    repair_options o;
    int i = 4;
    if (i < argc && std::strcmp(argv[i], "--reset-claims") == 0) {
      o.reset_claims = true;
      ++i;
    }
    if (i + 1 != argc || std::strlen(argv[i]) + 2 > kMailAreaPathSize) return usage();
    char dir[kMailAreaPathSize] = {};
    std::strcpy(dir, argv[i]);
    to_backslashes(dir);
    add_trailing_separator(dir, sizeof dir);
    static const char* const kTables[] = {"MAILTOCO", "MAILENCL", "MAILNOTE"};
    code = run_repair(dir, kTables, 3, o);
  } else {
    return usage();
  }
  char line[64];
  int n = std::snprintf(line, sizeof line, "killat: %llu operations\n", killer.counted());
  host::posix_host().write_stdout(line, static_cast<size_t>(n));
  host::set_host(nullptr);
  return code;
}
