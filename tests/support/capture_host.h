// A host double for tests: passes every operation to another host (the
// POSIX host by default) but keeps what is written to standard output, and
// counts the opens and creates so that a test can tell nothing was opened.
//
//   CaptureHost cap;            // installed as the current host
//   ... run code that prints ...
//   EXPECT_EQ(cap.out(), "...");
//
// The previous host is restored when the object goes away.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace test_support {

class CaptureHost final : public host::Host {
 public:
  explicit CaptureHost(host::Host& base = host::posix_host()) : base_(base) {
    prev_ = host::set_host(this);
  }
  ~CaptureHost() override { host::set_host(prev_ == &host::posix_host() ? nullptr : prev_); }
  CaptureHost(const CaptureHost&) = delete;
  CaptureHost& operator=(const CaptureHost&) = delete;

  // Everything written to standard output so far.
  const std::string& out() const { return out_; }
  // The single writes, in order.
  int writes() const { return writes_; }
  void clear() {
    out_.clear();
    writes_ = 0;
  }
  // Opens and creates issued so far.
  int opens() const { return opens_; }

  int open(const std::string& p, host::Access a) override {
    ++opens_;
    return base_.open(p, a);
  }
  int create(const std::string& p) override {
    ++opens_;
    return base_.create(p);
  }
  int close(int fd) override { return base_.close(fd); }
  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    return base_.read_at(fd, buf, n, off);
  }
  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    return base_.write_at(fd, buf, n, off);
  }
  int64_t size(int fd) override { return base_.size(fd); }
  int dup_close(int fd) override { return base_.dup_close(fd); }
  int remove(const std::string& p) override { return base_.remove(p); }
  bool exists(const std::string& p) override { return base_.exists(p); }
  int identity(int fd, host::FileId* id) override { return base_.identity(fd, id); }
  int lock_region(int fd, int64_t off, int64_t n) override { return base_.lock_region(fd, off, n); }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    return base_.unlock_region(fd, off, n);
  }
  int current_drive() override { return base_.current_drive(); }
  int current_dir(int drive, std::string* out) override { return base_.current_dir(drive, out); }
  int64_t now() override { return base_.now(); }
  void pause_ms(int ms) override { base_.pause_ms(ms); }
  long write_stdout(const void* buf, size_t n) override {
    out_.append(static_cast<const char*>(buf), n);
    ++writes_;
    return static_cast<long>(n);
  }
  int last_error() const override { return base_.last_error(); }

 private:
  host::Host& base_;
  host::Host* prev_ = nullptr;
  std::string out_;
  int writes_ = 0;
  int opens_ = 0;
};

}  // namespace test_support
