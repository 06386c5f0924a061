// Test support for the engine: a table's files in a temporary directory,
// stored records, a host that can be installed for one scope, and a host
// that counts the handles left open (test doubles derive from
// host::HostWrapper).
//
//   TableFiles tf(simple_dict(100, kOrgSequential), stored_records(10, 100));
//   db_table* t = dopen(tf.path().c_str(), "u");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/host.h"
#include "host/host_wrapper.h"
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

// A host that keeps count of the handles open through it (opens and
// creates that succeeded, less closes), to show that nothing is left open.
class HandleCounter : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    return track(HostWrapper::open(p, a, info));
  }
  int create(const std::string& p) override { return track(HostWrapper::create(p)); }
  int close(int fd) override {
    --live_;  // the handle is gone even when closing reports a failure
    return HostWrapper::close(fd);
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
inline void clear_engine_error() { derror(); }

}  // namespace testing_support
