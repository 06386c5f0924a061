/*
 * Records and disturbs file traffic for tests, and builds or decodes 512-byte index blocks. An
 * operation enters the log before the failure test, so one that was made to fail is still listed
 * and counted, with the length asked for. A test arms a failure, runs the code, then reads the
 * log. The block builder and the block dumper rely on the same offsets, so they must change
 * together.
 */
#include "tests/support/btree_fixture.h"

#include <cstring>

#include "engine/codec.h"

namespace testing_support {

// ---------------------------------------------------------------------------
// IoLog
// ---------------------------------------------------------------------------
long IoLog::read_at(int fd, void* b, size_t n, int64_t off) {
  ops_.push_back(IoOp{'r', fd, off, n});
  // Reset on each operation, so last_error gives the made-up error 5 only while the latest
  // operation is the one that failed.
  injected_ = false;
  // The countdown comes last in the condition, so only reads matching handle and offset use it up:
  // with nth 2 the first match passes and the second fails. At 0 the failure is spent until armed
  // again.
  if (rleft_ > 0 && fd == rfd_ && (roff_ < 0 || off == roff_) && --rleft_ == 0) {
    fired_ = true;
    // Half of one byte would be 0, so a one-byte read takes the error path instead.
    if (rshort_ && n > 1) return HostWrapper::read_at(fd, b, n / 2, off);
    injected_ = true;
    return -1;
  }
  return HostWrapper::read_at(fd, b, n, off);
}

long IoLog::write_at(int fd, const void* b, size_t n, int64_t off) {
  ops_.push_back(IoOp{'w', fd, off, n});
  injected_ = false;
  if (wleft_ > 0 && fd == wfd_ && (woff_ < 0 || off == woff_) && --wleft_ == 0) {
    fired_ = true;
    if (wshort_ && n > 1) return HostWrapper::write_at(fd, b, n / 2, off);
    injected_ = true;
    return -1;
  }
  return HostWrapper::write_at(fd, b, n, off);
}

int64_t IoLog::size(int fd) {
  ops_.push_back(IoOp{'s', fd, 0, 0});
  injected_ = false;
  if (sleft_ > 0 && fd == sfd_ && --sleft_ == 0) {
    fired_ = true;
    injected_ = true;
    return -1;
  }
  return HostWrapper::size(fd);
}

std::vector<std::string> IoLog::index_writes(int fd) const {
  std::vector<std::string> out;
  for (const IoOp& o : ops_) {
    if (o.kind != 'w' || o.fd != fd) continue;
    // A word must lie in the first 512 bytes: 4 bytes at 8 give "W2", but 4 bytes at 516 give
    // "?516+4".
    if (o.n == 512 && o.off % 512 == 0) {
      out.push_back("B" + std::to_string(o.off / 512));
    } else if (o.n == 4 && o.off % 4 == 0 && o.off < 512) {
      out.push_back("W" + std::to_string(o.off / 4));
    } else {
      out.push_back("?" + std::to_string(o.off) + "+" + std::to_string(o.n));
    }
  }
  return out;
}

int IoLog::writes_on(int fd) const {
  int n = 0;
  for (const IoOp& o : ops_) n += o.kind == 'w' && o.fd == fd ? 1 : 0;
  return n;
}

int IoLog::writes() const {
  int n = 0;
  for (const IoOp& o : ops_) n += o.kind == 'w' ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// The M4 table
// ---------------------------------------------------------------------------
DictSpec m4_dict(int16_t flags) {
  DictSpec s;
  s.rec_len = kM4RecLen;
  s.rec_base = 1;
  s.org = 5;
  s.flags = flags;
  // Offsets leave out the status byte: 4 + 96 field bytes plus rec_base 1 make the record length
  // of 101.
  s.fields = {{"NUM", 4, 4, 0}, {"PAD", 1, 96, 4}};
  s.keys = {{1, 2}};
  return s;
}

IndexGeometry m4_geometry() { return IndexGeometry{kM4EntryLen, kM4Max}; }

Entry m4_entry(int32_t rec, int32_t v) {
  Entry e(kM4EntryLen, 0);
  put32(e.data(), rec);
  put32(e.data() + 4, v);
  return e;
}

std::vector<uint8_t> m4_block(int count, const std::vector<int32_t>& children,
                              const std::vector<int32_t>& slots) {
  std::vector<uint8_t> b(512, 0);
  put16(b.data(), count);
  for (size_t i = 0; i < children.size() && i <= kM4Max; ++i)
    put32(b.data() + 2 + 4 * i, children[i]);
  // Slots start at 6 + 4 * 4 = 22, after the count and five children, so slot 1 is at 126. They
  // are filled whatever count says, which is how stale entries are made.
  for (size_t a = 0; a < slots.size() && a < kM4Max; ++a) {
    if (slots[a] == 0) continue;
    Entry e = m4_entry(slots[a], slots[a]);
    std::memcpy(b.data() + 6 + 4 * kM4Max + a * kM4EntryLen, e.data(), e.size());
  }
  return b;
}

std::vector<uint8_t> free_block_image(int32_t next) {
  std::vector<uint8_t> b(512, 0);
  put16(b.data(), -1);
  put32(b.data() + 2, next);
  return b;
}

std::string describe_m4_block(const uint8_t* b) {
  std::string s = "count " + std::to_string(get16(b)) + " children";
  for (int i = 0; i <= kM4Max; ++i) s += " " + std::to_string(get32(b + 2 + 4 * i));
  s += " slots";
  int count = get16(b);
  for (int a = 0; a < kM4Max; ++a) {
    const uint8_t* e = b + 6 + 4 * kM4Max + a * kM4EntryLen;
    std::string v = std::to_string(get32(e + 4)) + "/" + std::to_string(get32(e));
    s += a < count ? " " + v : " [" + v + "]";
  }
  return s;
}

std::vector<uint8_t> block_of(const std::vector<uint8_t>& file, int32_t n) {
  std::vector<uint8_t> b(512, 0);
  size_t off = static_cast<size_t>(n) * 512;
  for (size_t i = 0; i < 512 && off + i < file.size(); ++i) b[i] = file[off + i];
  return b;
}

int32_t word_of(const std::vector<uint8_t>& file, int w) {
  // Word 2 needs 12 bytes; a shorter file yields 0, the same as a stored zero.
  if (file.size() < static_cast<size_t>(4 * w + 4)) return 0;
  return get32(file.data() + 4 * w);
}

std::string verify_faults(db_table* t) {
  verify_report rep;
  int n = dverify(t, &rep);
  // A check that could not run also returns text, so a comparison with "" fails then too.
  if (n < 0) return "dverify could not check the table (error " + std::to_string(derror()) + ")";
  std::string out;
  for (int i = 0; i < rep.fault_count && i < 64; ++i) {
    const verify_fault& f = rep.faults[i];
    out += "index " + std::to_string(f.index) + " block " + std::to_string(f.block) + " record " +
           std::to_string(f.record) + ": " + f.what + "\n";
  }
  return out;
}

}  // namespace testing_support
