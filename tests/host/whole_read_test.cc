// The native hosts' read (host/whole_read.h) over a double of the system
// read that gives fewer bytes than asked, as a network file system may
// anywhere in a file: a read cut short inside the file is asked again for
// the rest, one that reaches the end is not, and the passes stay bounded
// whatever the file system answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/whole_read.h"

namespace {

// A file of `bytes` behind a system read that gives at most `most` bytes
// a call (at least 1), or fails at call `fail_at` (from 1; 0 never).
struct ShortReads {
  std::string bytes;
  size_t most;
  int fail_at = 0;
  int calls = 0;

  long operator()(char* to, size_t count, int64_t at) {
    ++calls;
    if (calls == fail_at) return -1;
    if (at >= static_cast<int64_t>(bytes.size())) return 0;
    size_t k = std::min({count, most, bytes.size() - static_cast<size_t>(at)});
    std::copy_n(bytes.data() + at, k, to);
    return static_cast<long>(k);
  }
};

std::string file_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(WholeRead, AReadCutShortInsideTheFileIsAskedAgainUntilItIsWhole) {
  const int64_t unknown = host::KnownSizes::kUnknown;
  struct Case {
    const char* what;
    size_t file;     // bytes in the file
    size_t most;     // most bytes one system read gives
    int64_t known;   // the size the host last learnt
    int64_t off;
    size_t n;
    long want;       // the count read_whole gives
    int calls;       // system reads it takes
  } cases[] = {
      {"local: whole at once", 1000, 1 << 20, 1000, 0, 512, 512, 1},
      {"local: short at the end, not asked again", 47, 1 << 20, 47, 0, 511, 47, 1},
      {"local: at the end", 47, 1 << 20, 47, 47, 16, 0, 1},
      {"network: cut short inside, asked again", 1000, 100, 1000, 0, 1000, 1000, 10},
      {"network: cut short, then the end", 300, 100, 300, 0, 511, 300, 3},
      {"network: from inside the file to its end", 300, 128, 300, 250, 100, 50, 1},
      {"the file shrank: asked again, then 0", 200, 1 << 20, 500, 0, 511, 200, 2},
      {"the file grew past the known size", 1000, 1 << 20, 400, 0, 1000, 1000, 1},
      {"grew, cut short at the known size: taken for the end", 1000, 100, 400, 0, 1000, 400, 4},
      {"grew, cut short past the known size: taken for the end", 1000, 100, 150, 0, 1000, 200, 2},
      {"no size known: a short read is the end", 1000, 100, unknown, 0, 1000, 100, 1},
      {"one byte a call: bounded by the count", 64, 1, 64, 0, 64, 64, 64},
      {"nothing asked", 10, 1, 10, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ShortReads sys{file_of(c.file), c.most};
    std::vector<char> buf(c.n + 1, '#');
    long got = host::read_whole(sys, buf.data(), c.n, c.off, c.known);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(sys.calls, c.calls) << c.what;
    if (got > 0) {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), sys.bytes.substr(static_cast<size_t>(c.off), static_cast<size_t>(got)))
          << c.what;
    }
    EXPECT_EQ(buf[c.n], '#') << c.what << ": nothing written past the count";
  }
}

TEST(WholeRead, AFailedSystemReadFailsTheWholeRead) {
  ShortReads sys{file_of(1000), 100, 3};
  char buf[1000];
  EXPECT_EQ(host::read_whole(sys, buf, sizeof buf, 0, 1000), -1);
  EXPECT_EQ(sys.calls, 3);
}

TEST(WholeRead, KnownSizesFollowReadsAndWrites) {
  host::KnownSizes sizes;
  EXPECT_EQ(sizes.known(3), host::KnownSizes::kUnknown);
  sizes.learn(3, 100);
  sizes.after_read(3, 0, 50, 50);  // whole, inside: nothing new
  EXPECT_EQ(sizes.known(3), 100);
  sizes.after_read(3, 80, 50, 50);  // whole, past it: at least that long
  EXPECT_EQ(sizes.known(3), 130);
  sizes.after_read(3, 0, 511, 90);  // short: the file ends there now
  EXPECT_EQ(sizes.known(3), 90);
  sizes.after_read(3, 500, 0, 0);  // nothing asked: nothing learnt
  EXPECT_EQ(sizes.known(3), 90);
  sizes.after_write(3, 60);
  EXPECT_EQ(sizes.known(3), 90);
  sizes.after_write(3, 4096);
  EXPECT_EQ(sizes.known(3), 4096);
  sizes.forget(3);
  EXPECT_EQ(sizes.known(3), host::KnownSizes::kUnknown);
}

}  // namespace
