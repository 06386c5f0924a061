/*
 * Saves the synced contents of sectors about to be overwritten, so that a later cut can undo
 * unsynced writes. write_at saves before it passes the write on, a successful sync forgets what
 * was saved, and cut writes it back and sets the file length. Handles lead through ids_ to one
 * record per file in files_, and close may keep a duplicate handle so that a closed file can still
 * be cut.
 */
#include "tests/support/powercut_host.h"

#include <unistd.h>

#include <algorithm>

namespace testing_support {

// Null when the identity can't be had; the write or sync still reaches the target, but untracked.
PowerCutHost::File* PowerCutHost::file_of(int fd) {
  auto known = ids_.find(fd);
  if (known == ids_.end()) {
    host::FileId id;
    if (target().identity(fd, &id) != 0) return nullptr;
    known = ids_.emplace(fd, std::make_pair(id.dev, id.ino)).first;
  }
  auto [it, fresh] = files_.try_emplace(known->second);
  File& f = it->second;
  if (fresh) {
    // What the file holds when first written is taken as durable.
    int64_t size = target().size(fd);
    f.synced_size = size > 0 ? size : 0;
  }
  if (f.fd < 0) f.fd = fd;
  return &f;
}

long PowerCutHost::write_at(int fd, const void* buf, size_t n, int64_t off) {
  File* f = n > 0 && off >= 0 ? file_of(fd) : nullptr;
  if (f != nullptr) {
    for (int64_t s = off / kSector; s <= (off + static_cast<int64_t>(n) - 1) / kSector; ++s) {
      // Only the first write since the last sync saves a sector; a later one would save unsynced
      // bytes.
      if (f->durable.count(s) != 0) continue;
      std::vector<uint8_t> bytes(kSector, 0);
      // With a synced size of 700, sector 1 has 188 durable bytes and sector 2 none.
      int64_t in_file = f->synced_size - s * kSector;  // bytes of it that were durable
      long got = 0;
      if (in_file > 0) got = target().read_at(fd, bytes.data(), static_cast<size_t>(std::min<int64_t>(in_file, kSector)), s * kSector);
      bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
      f->durable.emplace(s, std::move(bytes));
    }
  }
  return target().write_at(fd, buf, n, off);
}

int PowerCutHost::sync(int fd) {
  int r = target().sync(fd);
  if (r == 0) {
    if (File* f = file_of(fd)) {
      f->durable.clear();
      int64_t size = target().size(fd);
      f->synced_size = size > 0 ? size : 0;
    }
  }
  return r;
}

int PowerCutHost::close(int fd) {
  auto known = ids_.find(fd);
  if (known != ids_.end()) {
    File& f = files_[known->second];
    if (f.fd == fd) {
      // Kept open for the cut while it has unsynced sectors.
      f.fd = f.durable.empty() ? -1 : ::dup(fd);
    }
    // Handle numbers are reused, so a stale entry would tie another file to this record.
    ids_.erase(known);
  }
  return target().close(fd);
}

size_t PowerCutHost::unsynced_sectors() const {
  size_t n = 0;
  for (const auto& [id, f] : files_) n += f.durable.size();
  return n;
}

void PowerCutHost::cut(PowerCut how, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& [id, f] : files_) {
    if (f.durable.empty() || f.fd < 0) continue;
    const int64_t now = target().size(f.fd);
    int64_t length = f.synced_size;
    std::vector<int64_t> lost;
    for (const auto& [s, bytes] : f.durable) {
      bool keep = how == PowerCut::kRandomSectors && (rng() & 1) != 0;
      if (keep) {
        // A surviving sector can lengthen the file: with 700 synced, 2000 now and sector 3 kept,
        // min(2000, 2048) makes it 2000.
        length = std::max(length, std::min(now, (s + 1) * kSector));
      } else {
        lost.push_back(s);
      }
    }
    for (int64_t s : lost) {
      // The sector as the last sync left it; past the file's durable end,
      // zeros (only a later sector that survived keeps them in the file).
      std::vector<uint8_t> bytes = f.durable[s];
      bytes.resize(kSector, 0);
      ::pwrite(f.fd, bytes.data(), bytes.size(), s * kSector);
    }
    // Must follow the writes, which put back whole sectors: restoring sector 1 writes up to 1024
    // even where only 700 bytes were synced.
    if (::ftruncate(f.fd, length) != 0) continue;
    f.durable.clear();
  }
}

}  // namespace testing_support
