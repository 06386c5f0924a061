// A file the program makes in the mail area takes the owner, group and
// mode of a model file (the table's data file, or the file it replaces),
// else the mode of the model's directory less the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/host.h"
#include "tests/support/dict_writer.h"

namespace {

using testing_support::TempDir;

// Sets the umask for the test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A new file made through the host, its owner taken from model.
int made_like(TempDir& dir, const std::string& name, const std::string& model) {
  host::Host& os = host::current_host();
  int fd = os.create(dir.file(name));
  EXPECT_GE(fd, 0);
  int r = os.take_owner(fd, model);
  os.close(fd);
  return r;
}

TEST(TakeOwner, TheModelsModeElseTheDirectorysLessTheUmask) {
  struct mode_case {
    const char* name;
    int model_mode;  // -1: no model file
    mode_t dir_mode;
    mode_t mask;
    mode_t want;
  };
  const mode_case cases[] = {
      {"a group-shared data file", 0660, 0700, 022, 0660},
      {"a data file only its owner reads", 0600, 0777, 0, 0600},
      {"a data file anyone may change, whatever the umask", 0666, 0700, 077, 0666},
      {"no model: the directory's mode without x, less the umask", -1, 0770, 022, 0640},
      {"no model, a private directory", -1, 0700, 0, 0600},
      {"no model, an open directory and a strict umask", -1, 0777, 027, 0640},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
    if (c.model_mode >= 0) {
      ASSERT_TRUE(testing_support::write_file(dir.file("MAILTOCO"), std::vector<uint8_t>{1}));
      ASSERT_EQ(::chmod(dir.file("MAILTOCO").c_str(), static_cast<mode_t>(c.model_mode)), 0);
    }
    ScopedUmask mask(c.mask);
    EXPECT_EQ(made_like(dir, "MAILTOCO.J", dir.file("MAILTOCO")), 0);
    EXPECT_EQ(stat_of(dir.file("MAILTOCO.J")).st_mode & 07777, c.want);
  }
}

TEST(TakeOwner, TheModelsOwnerAndGroupWhereTheProcessMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir.file("MAILTOCO.I"), std::vector<uint8_t>{1}));
  ASSERT_EQ(::chown(dir.file("MAILTOCO.I").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.file("MAILTOCO.I").c_str(), 0640), 0);
  // The model found without regard to case, as the area's names are.
  EXPECT_EQ(made_like(dir, "MAILTOCO.$I", dir.path() + "/mailtoco.i"), 0);
  struct stat st = stat_of(dir.file("MAILTOCO.$I"));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
