// engine_reset: whatever a test leaves in the engine's process-wide state
// (open tables and their files, holds, the log, change files, deferred
// releases, a pending error, the first failure watched for) is gone
// afterwards, every section is back at its starting value, and nothing was
// written to a table on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/internal.h"
#include "engine/internal_testing.h"
#include "engine/state.h"
#include "host/host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

TEST(EngineReset, ClosesWhatIsOpenAndGivesEverySectionItsStartingValue) {
  HandleCounter counter(host::native_host());
  ScopedHost scope(&counter);
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("LOG"), {}));
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(5, 20));
  db_use_change_files(true, false);
  db_table* t = dopen(tf.path().c_str(), "u");
  ASSERT_NE(t, nullptr) << derror();
  // A second descriptor on the same files shares their file objects.
  ASSERT_NE(dopen(tf.path().c_str(), "r"), nullptr) << derror();
  const std::vector<uint8_t> data = read_file(tf.path());
  const std::vector<uint8_t> index = read_file(tf.index_path());
  t->logged = 1;
  dhold(t, true);
  ASSERT_GT(dcache_counts().files, 0);
  ASSERT_EQ(tlopen(dir.file("LOG").c_str()), 1);
  dlon("run");
  defer_unlock(7);
  db_watch_failures();
  set_db_error(kOpOpen, kErrOpen, "x", 0);
  db_error first{};
  ASSERT_TRUE(db_first_failure(&first));
  ASSERT_GT(counter.live(), 0);

  engine_reset();

  EXPECT_EQ(counter.live(), 0) << "a table, change file or log handle left open";
  EXPECT_EQ(derror(), 0);
  EXPECT_FALSE(db_first_failure(&first)) << "the first failure outlived the reset";
  EXPECT_EQ(dcache_counts().files, 0);
  EXPECT_EQ(deferred_unlock_count(), 0);
  const engine_state& s = engine();
  EXPECT_EQ(s.tables.head, nullptr);
  EXPECT_EQ(s.tables.last_log_id, 0);
  EXPECT_EQ(s.files.head, nullptr);
  EXPECT_TRUE(s.log.on);
  EXPECT_EQ(s.log.fd, -1);
  EXPECT_TRUE(s.log.path.empty());
  EXPECT_EQ(s.log.run_name[0], '\0');
  EXPECT_FALSE(s.changes.on);
  EXPECT_EQ(s.changes.op, nullptr);
  EXPECT_EQ(s.changes.pending, 0);
  EXPECT_FALSE(s.stage.active);
  EXPECT_EQ(s.first_deleted, -1);
  // Closing wrote nothing: no close entry in the log, the table unchanged.
  EXPECT_TRUE(read_file(dir.file("LOG")).empty());
  EXPECT_EQ(read_file(tf.path()), data);
  EXPECT_EQ(read_file(tf.index_path()), index);
  // Another log may be opened now, and change files are off again.
  ASSERT_TRUE(write_file(dir.file("LOG2"), {}));
  EXPECT_EQ(tlopen(dir.file("LOG2").c_str()), 1) << derror();
  EXPECT_EQ(log_close(), 1);
  TableFiles other(simple_dict(20, kOrgSequential), stored_records(2, 20));
  db_table* u = dopen(other.path().c_str(), "u");
  ASSERT_NE(u, nullptr) << derror();
  EXPECT_FALSE(host::posix_host().exists(other.path() + ".J"));
  EXPECT_EQ(dclose(u), 1);
  engine_reset();
}

}  // namespace
