// The power-cut test double: a cut loses what was written since the file's
// last sync and keeps what was synced; a torn cut leaves every sector with
// its synced or its written bytes, and the file no longer than written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/dict_writer.h"
#include "tests/support/powercut_host.h"

namespace ts = testing_support;
using Bytes = std::vector<uint8_t>;

namespace {

TEST(PowerCutHost, ACutKeepsWhatWasSyncedAndLosesTheRest) {
  ts::TempDir dir;
  const std::string path = dir.file("F");
  ASSERT_TRUE(ts::write_file(path, Bytes(1000, 'a')));
  struct Case {
    ts::PowerCut how;
    uint32_t seed;
  };
  for (const Case& c : {Case{ts::PowerCut::kDropUnsynced, 1}, Case{ts::PowerCut::kRandomSectors, 1},
                        Case{ts::PowerCut::kRandomSectors, 7}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    ASSERT_TRUE(ts::write_file(path, Bytes(1000, 'a')));
    ts::PowerCutHost cut(host::posix_host());
    int fd = cut.open(path, host::Access::kReadWrite, nullptr);
    ASSERT_GE(fd, 0);
    Bytes b(600, 'b');
    ASSERT_EQ(cut.write_at(fd, b.data(), b.size(), 100), 600);  // sectors 0 and 1
    ASSERT_EQ(cut.sync(fd), 0);
    Bytes c2(900, 'c');
    ASSERT_EQ(cut.write_at(fd, c2.data(), c2.size(), 400), 900);  // sectors 0..2, past the end
    EXPECT_EQ(cut.unsynced_sectors(), 3u);
    ASSERT_EQ(cut.close(fd), 0);  // a closed file is cut all the same
    cut.cut(c.how, c.seed);
    Bytes synced(1000, 'a');
    std::fill(synced.begin() + 100, synced.begin() + 700, 'b');
    Bytes written = synced;
    written.resize(1300);
    std::fill(written.begin() + 400, written.end(), 'c');
    Bytes now = ts::read_file(path);
    if (c.how == ts::PowerCut::kDropUnsynced) {
      EXPECT_EQ(now, synced);
      continue;
    }
    ASSERT_GE(now.size(), synced.size());
    ASSERT_LE(now.size(), written.size());
    for (size_t s = 0; s * 512 < now.size(); ++s) {
      const size_t from = s * 512, to = std::min(now.size(), from + 512);
      Bytes got(now.begin() + from, now.begin() + to);
      Bytes want_new(written.begin() + from, written.begin() + to);
      Bytes want_old(to - from, 0);
      for (size_t i = from; i < to && i < synced.size(); ++i) want_old[i - from] = synced[i];
      EXPECT_TRUE(got == want_new || got == want_old) << "sector " << s << " is torn inside";
    }
  }
}

}  // namespace
