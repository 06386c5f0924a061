// access_reset: whatever a test or a run leaves in the access layer's
// process-wide state (attached lock files with their claims, a wait limit
// and its give-ups, the catalogue's settings, a cipher key, a seeded
// counter) is gone afterwards, and every section is back at its starting
// value.
#include <gtest/gtest.h>

#include <string>

#include "access/access.h"
#include "access/state.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace {

using namespace testing_support;

constexpr char kOtherKey[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";

TEST(AccessReset, DetachesTheLockFilesAndGivesEverySectionItsStartingValue) {
  HandleCounter counter(host::native_host());
  ScopedHost scope(&counter);
  TempDir tmp;
  const std::string dir = tmp.path() + "/";
  ASSERT_TRUE(write_lock_file(tmp.path(), numbered_entries(2), 0));
  table_handle h{};
  h.name = "T1";
  h.dir = dir.c_str();
  h.mode = "u";
  ASSERT_EQ(claim_table_slot(&h, 0), 0);
  ASSERT_NE(lock_file_cache(), nullptr);
  ASSERT_EQ(lock_file_attach_count(tmp.file("TALVERN.LOK")), 1);
  set_lock_file_read_only_fallback(true);
  set_lock_file_look_only(true);
  set_lock_wait_limit(0);
  set_lock_wait_program("other");
  lock_wait w;
  EXPECT_FALSE(keep_waiting(&w, "the header of", "T1"));  // a give-up
  set_catalogue_dir(dir.c_str());
  set_catalogue_mode("r");
  ASSERT_EQ(set_cipher_key(kOtherKey), 0);
  access_layer().locks.fallback_counter = 7;

  access_reset();

  EXPECT_EQ(counter.live(), 0) << "the lock file was left open";
  // Detached as a detach does it: the attach count is lowered; the open
  // count of the claim stays (as a killed program's would).
  EXPECT_EQ(lock_file_attach_count(tmp.file("TALVERN.LOK")), 0);
  EXPECT_EQ(lock_file_open_count(tmp.file("TALVERN.LOK"), 1), 1);
  EXPECT_EQ(lock_file_cache(), nullptr);
  EXPECT_EQ(current_lock_file(), nullptr);
  EXPECT_FALSE(lock_file_read_only_fallback());
  EXPECT_EQ(lock_wait_limit(), -1);
  EXPECT_EQ(lock_wait_give_ups(), 0u);
  EXPECT_EQ(lock_wait_spent_ms(), 0);
  const char* what = nullptr;
  const char* table = nullptr;
  int64_t waited = 0;
  EXPECT_FALSE(last_lock_give_up(&what, &table, &waited));
  EXPECT_STREQ(catalogue_dir(), "");
  EXPECT_STREQ(catalogue_mode(), "u");
  EXPECT_STREQ(cipher_key_text(), kDevelopmentCipherKey);
  const access_state& s = access_layer();
  EXPECT_FALSE(s.locks.look_only);
  EXPECT_EQ(s.locks.fallback_counter, 0);
  EXPECT_STREQ(s.wait.program, "varnolt");
}

// A handle that no lock file names is forgotten by the reset, not closed
// (its number may belong to another file by then): the caller closes it.
TEST(AccessReset, ForgetsAHandleNoLockFileNames) {
  TempDir tmp;
  ASSERT_TRUE(write_lock_file(tmp.path(), numbered_entries(1), 0));
  int fd = sys_open_shared(tmp.file("TALVERN.LOK").c_str());
  ASSERT_GE(fd, 0);
  uint8_t b[4];
  ASSERT_EQ(sys_read(fd, b, 4), 4);
  access_reset();
  EXPECT_EQ(sys_read(fd, b, 4), -1) << "the position table still knows the handle";
  EXPECT_EQ(host::current_host().close(fd), 0) << "the reset closed it";
}

}  // namespace
