// A test double of the host: passes every operation to another host,
// counts the operations by kind, and can make the Nth counted operation fail
// (an error) or, for a read or write, transfer fewer bytes than asked.
//
// Counted are all file operations (open, create, close, read, write, size,
// sync, dup-close, delete, exists, identity, rename, directory listing,
// lock, lock query, unlock; the creates, directories and directory syncs of
// files outside the area).  The rest (standard output and error, the
// clocks, the current-directory queries, the marks of table opens, stamps,
// owners, text conversion) passes through uncounted.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <set>

#include "host/host.h"
#include "host/host_wrapper.h"

namespace host {

enum class Fault { kNone, kError, kShort };

class FaultHost final : public HostWrapper {
 public:
  explicit FaultHost(Host& base) : HostWrapper(base) {}

  // Makes the nth counted operation from now on (1 = the next one) fail
  // with the given fault; 0 or kNone disarms.  A kShort on an operation that
  // transfers no bytes is an error as well.
  void fail_nth(uint64_t n, Fault f) {
    fail_at_ = n == 0 || f == Fault::kNone ? 0 : ops_ + n;
    fault_ = f;
  }
  // Fails every counted operation of one kind while armed.
  void fail_kind(OpKind k, bool on) { fail_kind_[static_cast<int>(k)] = on; }

  uint64_t ops() const { return ops_; }
  uint64_t count(OpKind k) const { return counts_[static_cast<int>(k)]; }
  void reset_counts() {
    ops_ = 0;
    counts_.fill(0);
    fail_at_ = 0;
  }
  // A full disk under the files made by create_local (an export's output,
  // an archive): while on, every write to such a file and every sync of it
  // fails with ENOSPC (the files themselves are still made).
  void fill_local_disk(bool on) {
    local_full_ = on;
    local_budget_ = -1;
  }
  // The same once that many more writes to such files have gone through.
  void fill_local_disk_after(int64_t writes) {
    local_full_ = false;
    local_budget_ = writes;
  }

  // Whether the armed fault has been delivered.
  bool fired() const { return fired_; }

  int open(const std::string& p, Access a, OpenInfo* info) override {
    if (hit(OpKind::kOpen)) return fail();
    return target().open(p, a, info);
  }
  int create(const std::string& p) override {
    if (hit(OpKind::kOther)) return fail();
    return target().create(p);
  }
  int close(int fd) override {
    local_.erase(fd);
    if (hit(OpKind::kClose)) {
      target().close(fd);  // the handle is gone all the same
      return fail();
    }
    return target().close(fd);
  }
  long read_at(int fd, void* buf, size_t n, int64_t off) override {
    if (hit(OpKind::kRead)) {
      if (fault_ == Fault::kShort && n > 0) return target().read_at(fd, buf, n / 2, off);
      return fail();
    }
    return target().read_at(fd, buf, n, off);
  }
  long write_at(int fd, const void* buf, size_t n, int64_t off) override {
    if (local_.count(fd) != 0 && local_budget_ >= 0 && local_budget_-- == 0) local_full_ = true;
    if (local_full_ && local_.count(fd) != 0) return no_space();
    if (hit(OpKind::kWrite)) {
      if (fault_ == Fault::kShort && n > 0) return target().write_at(fd, buf, n / 2, off);
      return fail();
    }
    return target().write_at(fd, buf, n, off);
  }
  int64_t size(int fd) override {
    if (hit(OpKind::kSize)) return fail();
    return target().size(fd);
  }
  int sync(int fd) override {
    if (local_full_ && local_.count(fd) != 0) return no_space();
    if (hit(OpKind::kOther)) return fail();
    return target().sync(fd);
  }
  int dup_close(int fd) override {
    if (hit(OpKind::kOther)) return fail();
    return target().dup_close(fd);
  }
  int remove(const std::string& p) override {
    if (hit(OpKind::kOther)) return fail();
    return target().remove(p);
  }
  bool exists(const std::string& p) override {
    if (hit(OpKind::kOther)) {
      fail();
      return false;
    }
    return target().exists(p);
  }
  int identity(int fd, FileId* id) override {
    if (hit(OpKind::kOther)) return fail();
    return target().identity(fd, id);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (hit(OpKind::kOther)) return fail();
    return target().rename(from, to);
  }
  int list_dir(const std::string& d, std::vector<std::string>* names) override {
    if (hit(OpKind::kOther)) return fail();
    return target().list_dir(d, names);
  }
  int lock_region(int fd, int64_t off, int64_t n) override {
    if (hit(OpKind::kLock)) {
      err_ = kDosAccessDenied;
      return kDosAccessDenied;
    }
    return target().lock_region(fd, off, n);
  }
  int unlock_region(int fd, int64_t off, int64_t n) override {
    if (hit(OpKind::kUnlock)) {
      err_ = kDosAccessDenied;
      return kDosAccessDenied;
    }
    return target().unlock_region(fd, off, n);
  }
  int create_local(const std::string& p, bool fresh) override {
    if (hit(OpKind::kOther)) return fail();
    int fd = target().create_local(p, fresh);
    if (fd >= 0) local_.insert(fd);
    return fd;
  }
  int make_dir(const std::string& p) override {
    if (hit(OpKind::kOther)) return fail();
    return target().make_dir(p);
  }
  int sync_dir(const std::string& p) override {
    if (hit(OpKind::kOther)) return fail();
    return target().sync_dir(p);
  }
  int test_region(int fd, int64_t off, int64_t n) override {
    if (hit(OpKind::kLock)) {
      err_ = kDosAccessDenied;
      return kDosAccessDenied;
    }
    return target().test_region(fd, off, n);
  }
  int last_error() const override { return injected_ ? err_ : target().last_error(); }

 private:
  bool hit(OpKind k) {
    ++ops_;
    ++counts_[static_cast<int>(k)];
    injected_ = false;
    if (fail_kind_[static_cast<int>(k)] || (fail_at_ != 0 && ops_ == fail_at_)) {
      if (fail_at_ != 0 && ops_ == fail_at_) fired_ = true;
      injected_ = true;
      err_ = 5;  // EIO
      return true;
    }
    return false;
  }
  int fail() { return -1; }
  int no_space() {
    injected_ = true;
    err_ = ENOSPC;
    return -1;
  }

  uint64_t ops_ = 0;
  std::array<uint64_t, static_cast<int>(OpKind::kCount)> counts_{};
  std::array<bool, static_cast<int>(OpKind::kCount)> fail_kind_{};
  uint64_t fail_at_ = 0;
  Fault fault_ = Fault::kNone;
  bool fired_ = false;
  bool injected_ = false;
  bool local_full_ = false;
  int64_t local_budget_ = -1;  // local writes before the disk fills, -1 none
  std::set<int> local_;  // handles made by create_local
  int err_ = 0;
};

}  // namespace host
