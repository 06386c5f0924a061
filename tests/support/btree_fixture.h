// Test support for index maintenance and record changes:
//
//  * IoLog, a host double that records every read, write and size query
//    (handle, offset, length) and can make one chosen write or read fail
//    (an error, or a transfer of half the bytes);
//  * the M4 table: a keyed table whose index 0 has a 100-byte key (a 4-byte
//    integer NUM and a 96-byte text PAD), so entries are 104 bytes and a
//    block holds M = 4 of them: small trees show every case of insertion
//    and deletion;
//  * block images built slot by slot (stale slots included) and a block
//    dumper for readable failure messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/index_image.h"

namespace testing_support {

// ---------------------------------------------------------------------------
// IoLog
// ---------------------------------------------------------------------------
struct IoOp {
  char kind;  // 'r' read, 'w' write, 's' size
  int fd;
  int64_t off;
  size_t n;
};

class IoLog : public host::HostWrapper {
 public:
  explicit IoLog(host::Host& base = host::posix_host()) : HostWrapper(base) {}

  // Makes the nth write (1 = the next) on handle fd at byte offset off fail
  // (off -1: at any offset).  short_write: transfer half the bytes.
  void fail_write(int fd, int64_t off, int nth = 1, bool short_write = false) {
    wfd_ = fd;
    woff_ = off;
    wleft_ = nth;
    wshort_ = short_write;
  }
  // The same for reads.
  void fail_read(int fd, int64_t off, int nth = 1, bool short_read = false) {
    rfd_ = fd;
    roff_ = off;
    rleft_ = nth;
    rshort_ = short_read;
  }
  // Makes the nth size query on fd fail.
  void fail_size(int fd, int nth = 1) {
    sfd_ = fd;
    sleft_ = nth;
  }
  bool fired() const { return fired_; }

  const std::vector<IoOp>& ops() const { return ops_; }
  void clear() { ops_.clear(); }
  // The writes on fd, as "B<n>" for a 512-byte block write at n * 512 and
  // "W<i>" for a 4-byte write of header word i; anything else "?<off>+<n>".
  std::vector<std::string> index_writes(int fd) const;
  // The number of writes on fd (any size).
  int writes_on(int fd) const;
  int writes() const;

  long read_at(int fd, void* b, size_t n, int64_t off) override;
  long write_at(int fd, const void* b, size_t n, int64_t off) override;
  int64_t size(int fd) override;
  int last_error() const override { return injected_ ? 5 : HostWrapper::last_error(); }

 private:
  std::vector<IoOp> ops_;
  int wfd_ = -1, rfd_ = -1, sfd_ = -1;
  int64_t woff_ = -1, roff_ = -1;
  int wleft_ = 0, rleft_ = 0, sleft_ = 0;
  bool wshort_ = false, rshort_ = false;
  bool fired_ = false;
  bool injected_ = false;
};

// ---------------------------------------------------------------------------
// The M4 table
// ---------------------------------------------------------------------------
constexpr int kM4RecLen = 101;  // status byte, NUM (4), PAD (96)
constexpr int kM4EntryLen = 104;
constexpr int kM4Max = 4;
DictSpec m4_dict(int16_t flags = 0);
IndexGeometry m4_geometry();
// The entry of key v with record number rec (PAD all zero).
Entry m4_entry(int32_t rec, int32_t v);
// Entry v stands for m4_entry(v, v) below.

// A block of the M4 index: count, children child[0..4] (missing ones 0),
// and the four entry slots: slot value v > 0 is entry v, 0 leaves the slot
// zero.  Slots hold what the block really holds, stale ones included.
std::vector<uint8_t> m4_block(int count, const std::vector<int32_t>& children,
                              const std::vector<int32_t>& slots);
// A free block linking to next.
std::vector<uint8_t> free_block_image(int32_t next);

// A readable picture of a block for failure messages: count, children and
// the NUM of every slot (stale ones in brackets).
std::string describe_m4_block(const uint8_t* b);

// Bytes of block n of an index file image (512 zero bytes past its end).
std::vector<uint8_t> block_of(const std::vector<uint8_t>& file, int32_t n);
int32_t word_of(const std::vector<uint8_t>& file, int w);

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------
// Runs dverify: "" when the table is clean, otherwise the faults, one per
// line (for EXPECT_EQ(..., "")).
std::string verify_faults(db_table* t);

}  // namespace testing_support
