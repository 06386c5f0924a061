// The DOS-style file and region-lock services over the host layer: shared
// open without creating, positioned reads, writes and seeks per handle, and
// region locks that belong to one open file and never wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access/access.h"
#include "host/host.h"
#include "tests/support/dict_writer.h"
#include "tests/support/lockfile_fixture.h"

namespace {

using testing_support::LockHolder;
using testing_support::probe_regions;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class DosServices : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.file("DATA.BIN");
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>('a' + i));
    ASSERT_TRUE(write_file(path_, bytes));
  }
  int open_file() { return sys_open_shared(path_.c_str()); }

  TempDir tmp_;
  std::string path_;
};

TEST_F(DosServices, OpenNeverCreates) {
  std::string missing = tmp_.file("NOPE.LOK");
  EXPECT_EQ(sys_open_shared(missing.c_str()), -1);
  EXPECT_TRUE(read_file(missing).empty());
  EXPECT_FALSE(host::current_host().exists(missing));
  // A directory is no file to share.
  EXPECT_EQ(sys_open_shared(tmp_.path().c_str()), -1);
  EXPECT_EQ(sys_open_shared(""), -1);
  EXPECT_EQ(sys_open_shared(nullptr), -1);
}

TEST_F(DosServices, OpenMapsDosPaths) {
  ASSERT_EQ(::setenv("VARNOLT_DRIVE_Q", tmp_.path().c_str(), 1), 0);
  // The file on disk is "DATA.BIN"; the DOS text differs in case and uses
  // a drive and backslashes.
  int fd = sys_open_shared("Q:\\data.bin");
  ::unsetenv("VARNOLT_DRIVE_Q");
  ASSERT_GE(fd, 0);
  char buf[3] = {};
  EXPECT_EQ(sys_read(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(sys_close(fd), 0);
}

// Each step runs on one handle of the 10-byte file "abcdefghij".
struct TransferStep {
  const char* what;
  char op;           // 's' seek, 'r' read, 'w' write
  int32_t offset;    // seek offset
  int method;        // seek method
  uint16_t count;    // read/write count
  std::string data;  // bytes written, or expected bytes read
  int32_t result;
};

TEST_F(DosServices, PositionedTransfers) {
  const TransferStep steps[] = {
      {"read from the start", 'r', 0, 0, 4, "abcd", 4},
      {"read moves on", 'r', 0, 0, 2, "ef", 2},
      {"seek from current", 's', 2, 1, 0, "", 8},
      {"read crossing the end is short", 'r', 0, 0, 5, "ij", 2},
      {"read at the end gives 0", 'r', 0, 0, 5, "", 0},
      {"seek from the end", 's', -3, 2, 0, "", 7},
      {"read after seek from end", 'r', 0, 0, 1, "h", 1},
      {"seek before the start fails", 's', -20, 1, 0, "", -1},
      {"a failed seek keeps the position", 'r', 0, 0, 1, "i", 1},
      {"unknown method", 's', 0, 3, 0, "", -1},
      {"seek beyond 65535 gives the whole position", 's', 70000, 0, 0, "", 70000},
      {"write there", 'w', 0, 0, 2, "XY", 2},
      {"position after the write", 's', 0, 1, 0, "", 70002},
      {"the file grew", 's', 0, 2, 0, "", 70002},
      {"back to the written bytes", 's', 69999, 0, 0, "", 69999},
      {"the gap reads as zero", 'r', 0, 0, 3, std::string("\0XY", 3), 3},
      {"overwrite in place", 's', 1, 0, 0, "", 1},
      {"write", 'w', 0, 0, 1, "B", 1},
      {"seek back", 's', 0, 0, 0, "", 0},
      {"read the change", 'r', 0, 0, 3, "aBc", 3},
  };
  int fd = open_file();
  ASSERT_GE(fd, 0);
  for (const TransferStep& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case 's':
        EXPECT_EQ(sys_seek(fd, s.offset, s.method), s.result);
        break;
      case 'r': {
        std::vector<char> buf(s.count + 1, '#');
        int32_t n = sys_read(fd, buf.data(), s.count);
        EXPECT_EQ(n, s.result);
        if (n > 0) {
          EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), s.data);
        }
        break;
      }
      case 'w':
        EXPECT_EQ(sys_write(fd, s.data.data(), s.count), s.result);
        break;
    }
  }
  EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(DosServices, HandlesHaveTheirOwnPositions) {
  int a = open_file();
  int b = open_file();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char buf[2];
  EXPECT_EQ(sys_seek(a, 6, 0), 6);
  EXPECT_EQ(sys_read(b, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(sys_read(a, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "gh");
  EXPECT_EQ(sys_close(a), 0);
  EXPECT_EQ(sys_close(b), 0);
  // A closed handle has no position any more.
  EXPECT_EQ(sys_read(a, buf, 1), -1);
  EXPECT_EQ(sys_seek(a, 0, 0), -1);
  EXPECT_NE(sys_close(a), 0);
}

TEST_F(DosServices, LockingTwiceThroughOneHandleThenOneUnlockFreesIt) {
  int fd = open_file();
  int other = open_file();
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(sys_lock_region(fd, 2, 3), 0);
  EXPECT_EQ(sys_lock_region(fd, 2, 3), 0);
  EXPECT_EQ(sys_lock_region(other, 4, 1), 33);
  EXPECT_EQ(sys_unlock_region(fd, 2, 3), 0);
  // One unlock was enough: the region is free for another open file and
  // for another process.
  EXPECT_EQ(probe_regions(path_, {{2, 3}}), std::vector<int>({0}));
  EXPECT_EQ(sys_lock_region(other, 2, 3), 0);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(sys_close(other), 0);
}

TEST_F(DosServices, RegionHeldByAnotherProcessIsRefusedAndStaysWithIt) {
  LockHolder holder;
  ASSERT_TRUE(holder.start(path_, {{5, 1}})) << holder.reply();
  int fd = open_file();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_lock_region(fd, 0, 10), 33);
  EXPECT_EQ(sys_lock_region(fd, 5, 1), 33);
  // Bytes next to it are free.
  EXPECT_EQ(sys_lock_region(fd, 4, 1), 0);
  EXPECT_EQ(sys_lock_region(fd, 6, 1), 0);
  // Our unlock attempt of its byte does not take it away from it.
  EXPECT_EQ(sys_unlock_region(fd, 5, 1), 0);
  int other = open_file();
  ASSERT_GE(other, 0);
  EXPECT_EQ(sys_lock_region(other, 5, 1), 33);
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_EQ(sys_lock_region(fd, 5, 1), 0);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(sys_close(other), 0);
}

TEST_F(DosServices, TwoOpensInOneProcessConflict) {
  int a = open_file();
  int b = open_file();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(sys_lock_region(a, 0, 4), 0);
  EXPECT_EQ(sys_lock_region(b, 3, 1), 33);
  EXPECT_EQ(sys_lock_region(b, 4, 1), 0);
  EXPECT_EQ(sys_lock_region(a, 4, 1), 33);
  EXPECT_EQ(sys_close(a), 0);
  EXPECT_EQ(sys_close(b), 0);
}

TEST_F(DosServices, ClosingOneOpenKeepsTheLocksOfAnother) {
  int keeper = open_file();
  ASSERT_GE(keeper, 0);
  EXPECT_EQ(sys_lock_region(keeper, 3, 1), 0);
  int brief = open_file();
  ASSERT_GE(brief, 0);
  EXPECT_EQ(sys_lock_region(brief, 7, 1), 0);
  EXPECT_EQ(sys_close(brief), 0);
  // The closed open's lock went with it; the other open's lock stays.
  EXPECT_EQ(probe_regions(path_, {{3, 1}, {7, 1}}), std::vector<int>({33, 0}));
  EXPECT_EQ(sys_close(keeper), 0);
  EXPECT_EQ(probe_regions(path_, {{3, 1}}), std::vector<int>({0}));
}

struct BeyondEndCase {
  uint32_t offset;
  uint32_t length;
};

TEST_F(DosServices, RegionsBeyondTheEndAndAboveTwoGigabytes) {
  // Lock offsets are unsigned 32-bit values: the high ones are real file
  // positions, never negative ones.
  const BeyondEndCase cases[] = {
      {10, 1}, {1000000, 1}, {0x7FFFFFFFu, 1}, {0x80000000u, 1}, {0xFFFFFFF0u, 16}};
  int fd = open_file();
  int other = open_file();
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  for (const BeyondEndCase& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(sys_lock_region(fd, c.offset, c.length), 0);
    EXPECT_EQ(sys_lock_region(other, c.offset + c.length - 1, 1), 33);
    EXPECT_EQ(sys_unlock_region(fd, c.offset, c.length), 0);
    EXPECT_EQ(sys_lock_region(other, c.offset, c.length), 0);
    EXPECT_EQ(sys_unlock_region(other, c.offset, c.length), 0);
  }
  // The file itself is unchanged.
  EXPECT_EQ(read_file(path_).size(), 10u);
  EXPECT_EQ(sys_close(fd), 0);
  EXPECT_EQ(sys_close(other), 0);
}

}  // namespace
