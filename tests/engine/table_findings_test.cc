// Tables that damage or fuzzing turned up.
//
// Walks over damaged indexes end: every step moves strictly in index
// order, so a tree whose blocks lead back to entries already passed stops
// the walk with code 1042 instead of going round for ever.  Some inputs
// are tables that fuzzing turned up, carried as three length-prefixed
// files (dictionary, data file, index file) followed by a script.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec.h"
#include "engine/engine.h"
#include "tests/support/area_fixture.h"
#include "tests/support/dict_writer.h"

namespace ts = testing_support;

namespace {

// Writes the three files of a fuzz input as dir/T.d, dir/T and dir/T.i,
// after setting the given bytes of the input.
bool unpack_table(const std::string& input, const ts::TempDir& dir,
                  const std::vector<std::pair<size_t, uint8_t>>& changes = {}) {
  std::vector<uint8_t> in = ts::read_file(std::string(VARNOLT_TEST_DATA_DIR) + "/" + input);
  if (in.empty()) return false;
  for (const auto& [at, value] : changes) {
    if (at < in.size()) in[at] = value;
  }
  const char* names[] = {"T.d", "T", "T.i"};
  size_t at = 0;
  for (const char* name : names) {
    size_t n = 0;
    if (at + 4 <= in.size()) {
      n = static_cast<uint32_t>(get32(&in[at]));
      at += 4;
    }
    if (n > in.size() - at) n = in.size() - at;
    std::vector<uint8_t> part(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    at += n;
    if (!ts::write_file(dir.file(name), part)) return false;
  }
  return true;
}

// The most entries the index file can hold: every block past the two
// header blocks full.
int64_t most_entries(const std::string& index, const db_table* t) {
  int64_t blocks = static_cast<int64_t>(ts::read_file(index).size()) / kBlockSize;
  return (blocks > 2 ? blocks - 2 : 0) * t->max_entries + 1;
}

// The input as found: field TO_WORKGROUP, a part of index 1, has type
// 129, which made every workgroup compare equal and the backward walk go
// round.  Table opening now refuses the type as a damaged dictionary.
TEST(WalkBound, TheCyclingInputIsRefusedForItsFieldType) {
  ts::TempDir dir;
  ASSERT_TRUE(unpack_table("table-backward-cycle.bin", dir));
  EXPECT_EQ(dopen(dir.file("T").c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrDictionary);
}

// A sample MAILTOCO with one byte of an index-1 leaf changed: searching
// for the entry just before a record, as a backward walk does after it has
// removed the record, lands on that record's own entry again.  Every such
// step must move strictly backwards, so the walk ends as damaged instead
// of standing still.
TEST(WalkBound, AStepThatDoesNotMoveBackwardsIsDamage) {
  ts::TempDir dir;
  ts::PurgeRun built =
      ts::run_program(ts::mkarea_program(), {dir.path(), "--seed", "5", "--items", "500"});
  ASSERT_EQ(built.exit_code, 0) << built.out;
  std::vector<uint8_t> idx = ts::read_file(dir.file("MAILTOCO.I"));
  ASSERT_GT(idx.size(), 65818u);
  idx[65818] = 183;
  ASSERT_TRUE(ts::write_file(dir.file("MAILTOCO.I"), idx));

  db_table* t = dopen(dir.file("MAILTOCO").c_str(), "r");
  ASSERT_NE(t, nullptr) << derror();
  ASSERT_GT(dseti(1, t), 0);
  const int64_t bound = most_entries(dir.file("MAILTOCO.I"), t);
  std::vector<uint8_t> buf(static_cast<size_t>(t->rec_len), 0);
  int64_t steps = 0;
  int32_t r = dfindli(buf.data(), t);
  while (r > 0 && steps <= bound) {
    ++steps;
    r = dfindbi(buf.data(), r, t);
  }
  EXPECT_LE(steps, bound) << "the walk does not end";
  EXPECT_EQ(derror(), kErrIndexBlock);
  dclose(t);
  forget_earlier_error();
}

// Record 0 with status byte 0 (no chain yet) but a head word naming a
// record past the file: the verifier names it, and a deletion, which would
// take that word as the link of the record it frees, refuses it as a
// record number without a place and leaves the record as it was.
TEST(ChainHead, AHeadPastTheFileIsAFaultAndNoDeletionChainsToIt) {
  ts::TempDir dir;
  ASSERT_TRUE(unpack_table("table-chain-head-past-end.bin", dir));
  db_table* t = dopen(dir.file("T").c_str(), "u");
  ASSERT_NE(t, nullptr) << derror();
  verify_report rep{};
  ASSERT_GT(dverify(t, &rep), 0);
  bool named = false;
  for (int i = 0; i < rep.fault_count && i < 64; ++i) {
    if (std::strstr(rep.faults[i].what, "head") != nullptr) named = true;
  }
  EXPECT_TRUE(named);
  forget_earlier_error();

  const int32_t count = dnrec(t);
  int32_t active = -1;
  std::vector<uint8_t> buf(static_cast<size_t>(t->rec_len), 0);
  for (int32_t n = 1; n <= count && active < 0; ++n) {
    if (dsetpos(n, 0, t) == n) active = n;
    forget_handled_error();  // not active: the next one is tried
  }
  ASSERT_GT(active, 0);
  std::vector<uint8_t> data = ts::read_file(dir.file("T"));
  std::vector<uint8_t> index = ts::read_file(dir.file("T.i"));
  EXPECT_EQ(ddelete(t), -1);
  EXPECT_EQ(derror(), kErrRecordNumber);
  EXPECT_EQ(dread(buf.data(), active, t), active) << "the record is still active";
  forget_earlier_error();
  EXPECT_EQ(ts::read_file(dir.file("T")), data);
  EXPECT_EQ(ts::read_file(dir.file("T.i")), index);
  dclose(t);
  forget_earlier_error();
}

}  // namespace
