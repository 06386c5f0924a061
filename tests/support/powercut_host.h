// Test support: a host that can cut the power.  It passes every operation
// to another host, and keeps apart, for each file, what was written to it
// since its last sync: the bytes each written 512-byte sector held at that
// sync (or that it lay past the file's end then).  A power cut puts the
// files back as a disk may leave them: every unsynced sector lost, or each
// unsynced sector kept or lost at random (a write torn at its sectors).
// Files are told apart by their identity (device and inode), so that two
// handles of one file share what was synced.  Made to be driven by the
// kill helper (killat), which cuts the power just before a chosen write
// and then ends the process at once.
//
// Creating, renaming and removing a file count as durable at once: the
// cut is of file contents only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace testing_support {

enum class PowerCut { kDropUnsynced, kRandomSectors };

class PowerCutHost final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;

  long write_at(int fd, const void* buf, size_t n, int64_t off) override;
  int sync(int fd) override;
  int close(int fd) override;

  // Puts every file with unsynced writes back as the cut leaves it; the
  // random choices come from seed.  Nothing is passed on after it.
  void cut(PowerCut how, uint32_t seed);
  // Sectors written since their file's last sync, all files together.
  size_t unsynced_sectors() const;

 private:
  static constexpr int64_t kSector = 512;
  struct File {
    int fd = -1;                // a handle it is still open by, for the cut
    int64_t synced_size = 0;    // the length at the last sync (or first write)
    // Sector number -> its bytes at the last sync (fewer than 512, or
    // none, where the file ended inside it or before it).
    std::map<int64_t, std::vector<uint8_t>> durable;
  };
  File* file_of(int fd);

  std::map<std::pair<uint64_t, uint64_t>, File> files_;
  std::map<int, std::pair<uint64_t, uint64_t>> ids_;  // open handle -> file
};

}  // namespace testing_support
