// Shared pieces of the fuzz targets: a per-process scratch directory on a
// memory file system, file writing through the host layer, a host that
// drops standard output, the length-prefixed input format that carries
// several files in one input, and a trap for outcomes that must never
// happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/host.h"

namespace fuzzing {

// Drops the pending error of a step on fuzzed input: any error is a right
// answer to a made-up file, and none is checked.  What the targets look
// for is a crash, a walk that does not end or an answer that contradicts
// another (fail).
inline void forget_input_error() { forget_handled_error(); }

// The scratch directory of this process (a host path without a trailing
// "/"), made on first use under /dev/shm (or /tmp) and removed at exit.
const std::string& scratch_dir();
// scratch_dir() + "/" + name.
std::string scratch_file(const std::string& name);
// The scratch directory as a DOS text ending with a backslash.
std::string scratch_dos_dir();

// Writes a whole file through the current host (replacing it).
bool put_file(const std::string& path, const uint8_t* data, size_t n);
inline bool put_file(const std::string& path, const std::vector<uint8_t>& v) {
  return put_file(path, v.data(), v.size());
}
// Deletes a file through the current host if it exists.
void drop_file(const std::string& path);

// Splits an input into `count` sections and a tail.  Each section is a
// 32-bit little-endian length followed by that many bytes; a length past
// the end of the input takes what is left.  Missing sections are empty.
struct Sections {
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> tail;
};
Sections split_input(const uint8_t* data, size_t size, int count);
// The inverse, for seed making.
std::vector<uint8_t> join_sections(const std::vector<std::vector<uint8_t>>& parts,
                                   const std::vector<uint8_t>& tail);

// Reads small values from the tail of an input, 0 when it runs out.
class Script {
 public:
  Script(const uint8_t* data, size_t n) : p_(data), end_(data + n) {}
  explicit Script(const std::vector<uint8_t>& v) : Script(v.data(), v.size()) {}
  bool done() const { return p_ >= end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  // Copies up to n bytes into out (zero-filling the rest).
  void bytes(uint8_t* out, size_t n);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A host over the POSIX host that drops standard output and error (the
// programs under test print usage texts and reports), installed for the
// process.
void install_quiet_host();

// Ends the process with a crash report: an outcome the code must never
// produce (a walk that does not end, a verifier that contradicts itself).
[[noreturn]] void fail(const char* what);

}  // namespace fuzzing
