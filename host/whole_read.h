// How the native hosts read: one positioned read of the host's interface
// made of as many system reads as it takes, and what they know of each open
// file's size to tell a read cut short inside a file from one that reached
// its end.  Shared by host/posix and host/windows; nothing else uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace host {

// What a native host last learnt of each open file's size, by handle,
// without a call of its own: from the open (which looks at the file
// anyway), a create, a size query or stamp, the end of a write, the end of
// a read.  Another program may have changed the file since: a size learnt
// too large costs one read more (it gives 0, and the size is corrected),
// one learnt too small makes a read cut short past it taken for the end,
// as every short read was taken before the hosts kept sizes.
class KnownSizes {
 public:
  static constexpr int64_t kUnknown = -1;

  int64_t known(int fd) const {
    auto it = sizes_.find(fd);
    return it == sizes_.end() ? kUnknown : it->second;
  }
  void learn(int fd, int64_t size) { sizes_[fd] = size; }
  void forget(int fd) { sizes_.erase(fd); }
  // After a read of n bytes at off that gave got (>= 0): a complete read
  // shows the file is at least that long; a short one, that it ends there.
  void after_read(int fd, int64_t off, size_t n, long got) {
    if (got < 0 || n == 0) return;
    int64_t end = off + got;
    if (static_cast<size_t>(got) < n || known(fd) < end) learn(fd, end);
  }
  // After a write that ended at end.
  void after_write(int fd, int64_t end) {
    if (known(fd) < end) learn(fd, end);
  }

 private:
  std::unordered_map<int, int64_t> sizes_;
};

// Reads n bytes at off into buf through part(buf, count, at), one system
// read: the count it gave (> 0), 0 at the end of the file, or -1 (its error
// left where the host keeps it).
//
// A local file gives fewer bytes than asked only at its end; a network
// file system may also stop short inside the file.  So a read that ends
// short before `known` (the size the host last learnt, or
// KnownSizes::kUnknown) is asked again for the rest, until the whole is
// read, a read gives 0 (the file is shorter now) or fails.  One that ends
// at or past `known` is the end, as on a local file, and is not asked again
// only to hear 0: the dictionary and the field list are read in one
// transfer bigger than the file, at every table open.  Every pass but the
// last reads at least one byte, so there are at most n + 1 of them,
// whatever the file or the server does.
//
// The count read (fewer than n only at the end of the file), or -1.
template <class Part>
long read_whole(Part&& part, char* buf, size_t n, int64_t off, int64_t known) {
  size_t done = 0;
  while (done < n) {
    long r = part(buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
    if (done < n && off + static_cast<int64_t>(done) >= known) break;
  }
  return static_cast<long>(done);
}

}  // namespace host
