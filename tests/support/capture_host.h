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
#include "tests/support/engine_fixture.h"

namespace test_support {

class CaptureHost final : public host::HostWrapper {
 public:
  explicit CaptureHost(host::Host& base = host::posix_host()) : HostWrapper(base) {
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

  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    ++opens_;
    return HostWrapper::open(p, a, info);
  }
  int create(const std::string& p) override {
    ++opens_;
    return HostWrapper::create(p);
  }
  long write_stdout(const void* buf, size_t n) override {
    out_.append(static_cast<const char*>(buf), n);
    ++writes_;
    return static_cast<long>(n);
  }
  // Standard error is kept apart from the report.
  long write_stderr(const void* buf, size_t n) override {
    err_.append(static_cast<const char*>(buf), n);
    return static_cast<long>(n);
  }
  const std::string& err() const { return err_; }

 private:
  host::Host* prev_ = nullptr;
  std::string out_;
  std::string err_;
  int writes_ = 0;
  int opens_ = 0;
};

}  // namespace test_support
