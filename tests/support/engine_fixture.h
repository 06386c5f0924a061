// Test support for the engine: a table's files in a temporary directory,
// stored records, a host that can be installed for one scope, a
// forwarding host to derive small doubles from, and one that counts the
// handles left open.
//
//   TableFiles tf(simple_dict(100, kOrgSequential), stored_records(10, 100));
//   db_table* t = dopen(tf.path().c_str(), "u");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/host.h"
#include "tests/support/dict_writer.h"

namespace testing_support {

// Installs a host for the life of the object; the previous one comes back.
class ScopedHost {
 public:
  explicit ScopedHost(host::Host* h) : prev_(host::set_host(h)) {}
  ~ScopedHost() { host::set_host(prev_ == &host::posix_host() ? nullptr : prev_); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  host::Host* prev_;
};

// A host that passes everything to another one; override what a test
// double changes.
class ForwardHost : public host::Host {
 public:
  explicit ForwardHost(host::Host& base = host::posix_host()) : base_(base) {}
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return base_.open(p, a, info);
  }
  int create(const std::string& p) override { return base_.create(p); }
  int close(int fd) override { return base_.close(fd); }
  long read_at(int fd, void* b, size_t n, int64_t off) override { return base_.read_at(fd, b, n, off); }
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    return base_.write_at(fd, b, n, off);
  }
  int64_t size(int fd) override { return base_.size(fd); }
  int dup_close(int fd) override { return base_.dup_close(fd); }
  int sync(int fd) override { return base_.sync(fd); }
  int remove(const std::string& p) override { return base_.remove(p); }
  bool exists(const std::string& p) override { return base_.exists(p); }
  int identity(int fd, host::FileId* id) override { return base_.identity(fd, id); }
  int rename(const std::string& from, const std::string& to) override { return base_.rename(from, to); }
  int list_dir(const std::string& d, std::vector<std::string>* names) override {
    return base_.list_dir(d, names);
  }
  int lock_region(int fd, int64_t off, int64_t n) override { return base_.lock_region(fd, off, n); }
  int unlock_region(int fd, int64_t off, int64_t n) override { return base_.unlock_region(fd, off, n); }
  bool unlock_spans_locks() override { return base_.unlock_spans_locks(); }
  int lock_region_shared(int fd, int64_t off, int64_t n) override { return base_.lock_region_shared(fd, off, n); }
  int stamp(int fd, host::Host::FileStamp* out) override { return base_.stamp(fd, out); }
  int current_drive() override { return base_.current_drive(); }
  int current_dir(int drive, std::string* out) override { return base_.current_dir(drive, out); }
  int64_t now() override { return base_.now(); }
  int64_t monotonic_ms() override { return base_.monotonic_ms(); }
  int64_t monotonic_us() override { return base_.monotonic_us(); }
  void pause_ms(int ms) override { base_.pause_ms(ms); }
  void pause_us(int us) override { base_.pause_us(us); }
  long write_stdout(const void* b, size_t n) override { return base_.write_stdout(b, n); }
  long write_stderr(const void* b, size_t n) override { return base_.write_stderr(b, n); }
  bool stderr_is_terminal() override { return base_.stderr_is_terminal(); }
  bool stdout_is_terminal() override { return base_.stdout_is_terminal(); }
  int test_region(int fd, int64_t off, int64_t n) override { return base_.test_region(fd, off, n); }
  int create_local(const std::string& p, bool fresh) override { return base_.create_local(p, fresh); }
  int make_dir(const std::string& p) override { return base_.make_dir(p); }
  int sync_dir(const std::string& p) override { return base_.sync_dir(p); }
  int to_utf8(const std::string& cp, const std::string& in, std::string* out) override {
    return base_.to_utf8(cp, in, out);
  }
  int last_error() const override { return base_.last_error(); }

 protected:
  host::Host& base_;
};

// A host that keeps count of the handles open through it (opens and
// creates that succeeded, less closes), to show that nothing is left open.
class HandleCounter : public ForwardHost {
 public:
  using ForwardHost::ForwardHost;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return track(ForwardHost::open(p, a, info));
  }
  int create(const std::string& p) override { return track(ForwardHost::create(p)); }
  int close(int fd) override {
    --live_;  // the handle is gone even when closing reports a failure
    return ForwardHost::close(fd);
  }
  int live() const { return live_; }

 private:
  int track(int fd) {
    if (fd >= 0) ++live_;
    return fd;
  }
  int live_ = 0;
};

// A dictionary of rec_len-byte records (rec_base 1) with a text field K of
// up to 8 bytes at offset 0 and a text field REST over the remaining bytes.
// Organisation 5 gets index 0 on K; otherwise there are no indexes
// (nkeys 0, an empty key 0).  A hashed table gets 101 slots.
DictSpec simple_dict(int16_t rec_len, int16_t org, int16_t flags = 0);

// A stored record: status byte, then fill in every other byte.
std::vector<uint8_t> stored_record(int rec_len, uint8_t status, uint8_t fill = 0);
// n stored records in a row; record i (from 1) is filled with the byte i.
std::vector<uint8_t> stored_records(int n, int rec_len, uint8_t status = kRecActive);

// A table's files in a fresh temporary directory: NAME.d written from s and
// the data file NAME with the given bytes (no index file).  Use an
// upper-case NAME, as the host names the files it creates.
class TableFiles {
 public:
  explicit TableFiles(const DictSpec& s, const std::vector<uint8_t>& data = {},
                      const std::string& name = "T");
  // The table path (a host path, as dopen takes it), its index file and
  // its directory.  A file the host creates gets its name in upper case
  // (T.I for the index file of T): index_path() finds it in any case.
  const std::string& path() const { return path_; }
  std::string index_path() const { return host::resolve_case(path_ + ".i"); }
  std::string dict_path() const { return path_ + ".d"; }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string path_;
};

// Fetches and drops any pending engine error (so a test starts clean).
inline void clear_engine_error() { forget_earlier_error(); }

}  // namespace testing_support
