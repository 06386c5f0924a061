// A host that passes every call to another host, its target: the base of
// every host double (a fault injector, a counter, a clock of its own), which
// then overrides only the calls it changes.
//
//   class NoOutput final : public host::HostWrapper {
//    public:
//     using HostWrapper::HostWrapper;
//     long write_stdout(const void*, size_t n) override { return long(n); }
//   };
//   NoOutput quiet(host::current_host());
//
// Every call reaches the target it was given and nothing else: no call
// falls back to the native host behind the double's back, so a double put
// over another double (a counter over a fault injector) sees each call the
// program makes pass through both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class HostWrapper : public Host {
 public:
  explicit HostWrapper(Host& target) : target_(target) {}

  // The host every call goes to.
  Host& target() const { return target_; }

  int open(const std::string& dos_path, Access access, OpenInfo* info) override {
    return target_.open(dos_path, access, info);
  }
  using Host::open;
  int create(const std::string& dos_path) override { return target_.create(dos_path); }
  int close(int fd) override { return target_.close(fd); }
  long read_at(int fd, void* buf, size_t n, int64_t off) override { return target_.read_at(fd, buf, n, off); }
  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    return target_.write_at(fd, buf, n, off);
  }
  int64_t size(int fd) override { return target_.size(fd); }
  int dup_close(int fd) override { return target_.dup_close(fd); }
  int sync(int fd) override { return target_.sync(fd); }
  int remove(const std::string& dos_path) override { return target_.remove(dos_path); }
  bool exists(const std::string& dos_path) override { return target_.exists(dos_path); }
  int identity(int fd, FileId* id) override { return target_.identity(fd, id); }
  int rename(const std::string& from, const std::string& to) override { return target_.rename(from, to); }
  int list_dir(const std::string& dos_dir, std::vector<std::string>* names) override {
    return target_.list_dir(dos_dir, names);
  }
  int lock_region(int fd, int64_t off, int64_t n) override { return target_.lock_region(fd, off, n); }
  int unlock_region(int fd, int64_t off, int64_t n) override { return target_.unlock_region(fd, off, n); }
  bool unlock_spans_locks() override { return target_.unlock_spans_locks(); }
  int current_drive() override { return target_.current_drive(); }
  int current_dir(int drive, std::string* out) override { return target_.current_dir(drive, out); }
  int64_t now() override { return target_.now(); }
  int64_t monotonic_ms() override { return target_.monotonic_ms(); }
  int64_t monotonic_us() override { return target_.monotonic_us(); }
  void pause_ms(int ms) override { target_.pause_ms(ms); }
  void pause_us(int us) override { target_.pause_us(us); }
  long write_stdout(const void* buf, size_t n) override { return target_.write_stdout(buf, n); }
  long write_stderr(const void* buf, size_t n) override { return target_.write_stderr(buf, n); }
  bool stderr_is_terminal() override { return target_.stderr_is_terminal(); }
  bool stdout_is_terminal() override { return target_.stdout_is_terminal(); }
  int test_region(int fd, int64_t off, int64_t n) override { return target_.test_region(fd, off, n); }
  int create_local(const std::string& path, bool fresh) override { return target_.create_local(path, fresh); }
  int make_dir(const std::string& path) override { return target_.make_dir(path); }
  int sync_dir(const std::string& path) override { return target_.sync_dir(path); }
  int to_utf8(const std::string& codepage, const std::string& in, std::string* out) override {
    return target_.to_utf8(codepage, in, out);
  }
  int lock_region_shared(int fd, int64_t off, int64_t n) override {
    return target_.lock_region_shared(fd, off, n);
  }
  int stamp(int fd, FileStamp* out) override { return target_.stamp(fd, out); }
  int take_owner(int fd, const std::string& model) override { return target_.take_owner(fd, model); }
  int last_error() const override { return target_.last_error(); }

 private:
  Host& target_;
};

}  // namespace host
