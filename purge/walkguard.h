// What the purge walk has met so far: for each MAILTOCO record number, the
// item it held when the walk last stood on it.
//
// The walk goes strictly backwards through index 1, so it can never meet
// the same item in the same record twice: another program that takes a
// freed record place puts another item there.  Meeting it again means that
// the walk came round (a damaged index, or records whose keys do not match
// their index entries), and the run must stop instead of going round for
// ever.
#pragma once

#include <cstdint>
#include <vector>

class walk_guard {
 public:
  // Notes that the walk stands on record recno holding the MAILTOCO
  // application buffer buf.  True when it stood on the same item in that
  // record before.
  bool met_again(int32_t recno, const uint8_t* buf);

 private:
  std::vector<uint64_t> seen_;  // by record number; 0 not met
};
