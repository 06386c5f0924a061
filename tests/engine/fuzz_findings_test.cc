// Faults found by fuzzing the dictionary reader, kept as tests.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/support/dict_writer.h"

namespace ts = testing_support;

namespace {

// An array field high in a damaged dictionary: element 2 would lie at
// offset 21332 + 11822, which is past the 16-bit range and used to wrap to
// a negative offset.  dt_open does not check offsets (dopen does), so
// dtfind itself must refuse the element.
TEST(FuzzFindings, SubscriptPastTheOffsetRangeIsRefused) {
  ts::TempDir dir;
  ts::DictSpec dspec;
  dspec.rec_len = 100;
  dspec.org = 1;
  dspec.fields = {{"ARR", 1, 24397, 21332, 577, 11822}};
  dspec.keys = {{}};
  ASSERT_TRUE(ts::write_dictionary(dir.file("T"), dspec));
  data_dict* d = dt_open(dir.file("T").c_str(), "r");
  ASSERT_NE(d, nullptr);
  std::optional<dict_field> first = dtfind(d, "ARR[1]");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->offset, 21332);
  EXPECT_EQ(first->length, 11822);
  EXPECT_FALSE(dtfind(d, "ARR[2]").has_value());
  dtclose(d);
  forget_earlier_error();
}

}  // namespace
