#include <gtest/gtest.h>

#include "host/host.h"

TEST(MapPath, BackslashesBecomeSlashes) {
  bool ok = false;
  EXPECT_EQ(host::map_path("a\\b\\c", &ok), "a/b/c");
  EXPECT_TRUE(ok);
}
