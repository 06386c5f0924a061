// Opening and closing tables: the open modes, index file creation, shared
// file objects and the cleanup after a failed open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/state.h"
#include "host/fault_host.h"
#include "tests/support/engine_fixture.h"

namespace {

using namespace testing_support;

// Bare file names without the directory, held in a set, so two listings compare equal whatever
// order the directory iterator yields them in.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Two 512-byte blocks of zeros: the whole content expected of an index file that an open has just
// made.
const std::vector<uint8_t> kZeroIndex(1024, 0);

// A host on which the files of some paths cannot be opened for writing
// (as a read-only file on a server), whatever the user running the test.
class ReadOnlyFiles : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  // Paths are matched as exact strings, so add the spelling that reaches the host; another
  // spelling of the same file is not refused.
  void add(const std::string& path) { paths_.insert(path); }
  // Refuses every access but read-only on a listed path and passes all other opens on. The refusal
  // is remembered in refused_ because the wrapped host never ran and has no error of its own to
  // report.
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    if (a != host::Access::kReadOnly && paths_.count(p) != 0) {
      refused_ = true;
      return -1;
    }
    // Without this an EACCES from an earlier refusal would hide the wrapped host's error when a
    // later open fails for another reason.
    refused_ = false;
    return HostWrapper::open(p, a, info);
  }
  // Stays EACCES after a refusal until the next call of open; other operations do not clear it.
  int last_error() const override { return refused_ ? EACCES : HostWrapper::last_error(); }

 private:
  std::set<std::string> paths_;
  bool refused_ = false;
};

class OpenTest : public ::testing::Test {
 protected:
  // File objects are shared through the engine's state, and these tests check exact use counts, so
  // each one starts from a reset engine.
  void SetUp() override { engine_reset(); }
};

TEST_F(OpenTest, ModeWEmptiesTheDataFileAndReplacesTheIndex) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(5, 20));
  // Four blocks, longer than a new index and nowhere zero: overwriting only the first two blocks
  // without shortening the file would fail the comparison below.
  write_file(tf.index_path(), std::vector<uint8_t>(2048, 0x5A));
  db_table* t = dopen(tf.path().c_str(), "w");
  ASSERT_NE(t, nullptr) << derror();
  EXPECT_EQ(t->mode_flags, kModeWrite);
  // Both files are read before dclose, so the emptying and the new index are the work of the open,
  // not of the close.
  EXPECT_TRUE(read_file(tf.path()).empty());
  EXPECT_EQ(read_file(tf.index_path()), kZeroIndex);
  EXPECT_EQ(dclose(t), 1);
}

TEST_F(OpenTest, ModeWCreatesAMissingDataFile) {
  TableFiles tf(simple_dict(20, kOrgSequential));
  std::filesystem::remove(tf.path());
  db_table* t = dopen(tf.path().c_str(), "w");
  ASSERT_NE(t, nullptr) << derror();
  EXPECT_TRUE(std::filesystem::exists(tf.path()));
  dclose(t);
}

TEST_F(OpenTest, MissingIndexFileIsCreatedInEveryMode) {
  for (const char* mode : {"r", "u", "a", "w"}) {
    // Made anew for each mode, because the index file that one pass creates would otherwise be
    // there for the next.
    TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(2, 20));
    db_table* t = dopen(tf.path().c_str(), mode);
    ASSERT_NE(t, nullptr) << mode << ": " << derror();
    EXPECT_EQ(read_file(tf.index_path()), kZeroIndex) << mode;
    EXPECT_NE(t->index_file, nullptr);
    // The table keeps its own copy of the shared file object's handle; the two must agree.
    EXPECT_EQ(t->index_fd, t->index_file->handle);
    EXPECT_NE(t->blk_buf, nullptr);
    dclose(t);
  }
}

TEST_F(OpenTest, ExistingIndexFileIsKept) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(2, 20));
  std::vector<uint8_t> index(1536, 0);
  // Byte 1024 is the first of a third block. A recreated index would be 1024 zero bytes, so both
  // the length and this mark show that the old file survived. Mode "w" is left out of the loop
  // because it replaces the index.
  index[1024] = 7;
  write_file(tf.index_path(), index);
  for (const char* mode : {"r", "u", "a"}) {
    db_table* t = dopen(tf.path().c_str(), mode);
    ASSERT_NE(t, nullptr) << mode;
    dclose(t);
    EXPECT_EQ(read_file(tf.index_path()), index) << mode;
  }
}

// The rule has two parts: an indexed table has an index file even with a single key, while a
// sequential or hashed one needs nkeys of at least 1. nkeys is the highest index number, not a
// count: the two entries {{}, {1}} make nkeys 1.
TEST_F(OpenTest, WhichTablesHaveAnIndexFile) {
  struct Case {
    const char* what;
    int16_t org;
    std::vector<std::vector<int16_t>> keys;
    bool index;
  } cases[] = {
      {"sequential, nkeys 0", kOrgSequential, {{}}, false},
      {"hashed, nkeys 0", kOrgHashed, {{1}}, false},
      {"sequential, nkeys 1", kOrgSequential, {{}, {1}}, true},
      {"hashed, nkeys 1", kOrgHashed, {{1}, {2}}, true},
      {"indexed", kOrgIndexed, {{1}}, true},
  };
  for (const Case& c : cases) {
    DictSpec s = simple_dict(20, c.org);
    s.keys = c.keys;
    TableFiles tf(s);
    db_table* t = dopen(tf.path().c_str(), "u");
    ASSERT_NE(t, nullptr) << c.what << ": " << derror();
    // The file on disk, the attached object and has_index_file must all give the same answer.
    EXPECT_EQ(std::filesystem::exists(tf.index_path()), c.index) << c.what;
    EXPECT_EQ(t->index_file != nullptr, c.index) << c.what;
    EXPECT_EQ(has_index_file(t), c.index) << c.what;
    dclose(t);
  }
}

TEST_F(OpenTest, BadModeCreatesNothing) {
  TableFiles tf(simple_dict(20, kOrgIndexed));
  // With the data file gone, an open that created it before checking the mode would show up as a
  // new name in the listing.
  std::filesystem::remove(tf.path());
  std::set<std::string> before = listing(tf.dir());
  for (const char* mode : {"x", "", "R"}) {
    EXPECT_EQ(dopen(tf.path().c_str(), mode), nullptr);
    EXPECT_EQ(derror(), kErrMode);
    EXPECT_EQ(db_error_state().operation, kOpOpen);
    // For a bad mode the error's name holds the mode string, not the table's path. "R" is among
    // the refused ones: mode letters are case-sensitive.
    EXPECT_STREQ(db_error_state().name, mode);
  }
  EXPECT_EQ(listing(tf.dir()), before);
}

TEST_F(OpenTest, MissingDataFileFailsExceptInModeW) {
  for (const char* mode : {"r", "u", "a"}) {
    TableFiles tf(simple_dict(20, kOrgIndexed));
    std::filesystem::remove(tf.path());
    EXPECT_EQ(dopen(tf.path().c_str(), mode), nullptr) << mode;
    EXPECT_EQ(derror(), kErrOpen) << mode;
    EXPECT_EQ(db_error_state().operation, kOpOpen);
    EXPECT_EQ(db_error_state().detail, ENOENT);
    // The recorded name keeps at most the first 40 characters, so the expected path is cut the
    // same way.
    EXPECT_EQ(std::string(db_error_state().name), tf.path().substr(0, 40));
    EXPECT_FALSE(std::filesystem::exists(tf.index_path())) << mode;
  }
}

TEST_F(OpenTest, MissingDictionaryFails) {
  TableFiles tf(simple_dict(20, kOrgIndexed));
  std::filesystem::remove(tf.dict_path());
  std::filesystem::remove(tf.index_path());
  HandleCounter handles(host::native_host());
  // Declared after the host it installs, so it is destroyed first, while that host still exists.
  // The other tests keep the same order.
  ScopedHost use(&handles);
  EXPECT_EQ(dopen(tf.path().c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  // The code is the same kErrOpen as for a missing data file; only the operation tells that the
  // dictionary was the file that failed.
  EXPECT_EQ(db_error_state().operation, kOpDictOpen);
  // The data file attached before the dictionary was read is let go, and
  // no index file is made for a table that cannot open.
  EXPECT_EQ(handles.live(), 0);
  EXPECT_FALSE(std::filesystem::exists(tf.index_path()));
}

TEST_F(OpenTest, DataFileThatCannotBeAttachedMakesNoIndexFile) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(3, 20));
  std::filesystem::remove(tf.index_path());
  ReadOnlyFiles ro(host::native_host());
  ro.add(tf.path());
  // The counter wraps the refusing host, so opens pass through both: refusals still happen and
  // handles that did open are counted.
  HandleCounter handles(ro);
  ScopedHost use(&handles);
  EXPECT_EQ(dopen(tf.path().c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  // The host's own error comes through as the detail, here the EACCES that ReadOnlyFiles reports.
  EXPECT_EQ(db_error_state().detail, EACCES);
  EXPECT_EQ(handles.live(), 0);
  EXPECT_FALSE(std::filesystem::exists(tf.index_path()));
}

TEST_F(OpenTest, StateAfterOpen) {
  TableFiles tf(mailtoco_dict());
  db_table* t = dopen(tf.path().c_str(), "a");
  ASSERT_NE(t, nullptr) << derror();
  EXPECT_EQ(t->mode_flags, kModeAppend);
  EXPECT_STREQ(t->path, tf.path().c_str());
  EXPECT_EQ(t->rec_len, 343);
  EXPECT_EQ(t->rec_base, 2);
  EXPECT_EQ(t->org, kOrgIndexed);
  EXPECT_EQ(t->file_flags, 1);
  EXPECT_EQ(t->nkeys, 2);
  // An open leaves the last index selected, so with nkeys 2 that is index 2, and cur_parts,
  // entry_len and max_entries describe that one.
  EXPECT_EQ(t->cur_index, 2);
  EXPECT_EQ(t->cur_parts, t->key_parts[2]);
  EXPECT_EQ(t->entry_len, 20);
  EXPECT_EQ(t->max_entries, 20);
  EXPECT_EQ(t->cur_recno, 1);
  // No record is current yet, although cur_recno already holds 1.
  EXPECT_EQ(t->have_current, 0);
  EXPECT_EQ(t->blk_slot, -1);
  EXPECT_EQ(t->blk_no, 0);
  EXPECT_EQ(t->blist, nullptr);
  // Zero for this indexed table; HashedTableProbeLimit shows the value a hashed one gets.
  EXPECT_EQ(t->probe_limit, 0);
  // Index 1: TO_DOMAIN, TO_WORKGROUP, TO_USERID, ITEM_DATE, ITEM_TIME.
  const key_part* p = t->key_parts[1];
  const int16_t lengths[] = {10, 10, 10, 4, 4, 0};
  // The parts follow the key's order, not the record's: the fields lie at 8, 18, 28, 38 and 42,
  // but the domain at 28 is compared first. The sixth entry, with length and offset 0, ends the
  // list, which is why the loop runs to 6 for five parts.
  const int16_t offsets[] = {28, 18, 8, 38, 42, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p[i].length, lengths[i]) << i;
    EXPECT_EQ(p[i].offset, offsets[i]) << i;
  }
  EXPECT_EQ(p[3].type, 4);
  EXPECT_EQ(p[3].count, 1);
  EXPECT_EQ(p[3].elem_len, 4);
  EXPECT_EQ(dclose(t), 1);
  // A second close of the same table is refused with an error instead of releasing its files
  // again.
  EXPECT_EQ(dclose(t), -1);
  EXPECT_EQ(derror(), kErrNotOpen);
}

TEST_F(OpenTest, HashedTableProbeLimit) {
  TableFiles tf(simple_dict(20, kOrgHashed));
  db_table* t = dopen(tf.path().c_str(), "r");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dict_long, 101);
  // Just over half of dict_long: 101 gives 51.
  EXPECT_EQ(t->probe_limit, 51);
  dclose(t);
}

TEST_F(OpenTest, OnePathOneFileObject) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(3, 20), "X");
  // Differs from the first path by a "." component and by letter case; neither may lead to a
  // second file object.
  std::string other = tf.dir() + "/./x";
  HandleCounter handles(host::native_host());
  ScopedHost use(&handles);
  db_table* a = dopen(tf.path().c_str(), "u");
  db_table* b = dopen(other.c_str(), "r");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr) << derror();
  EXPECT_EQ(a->data_file, b->data_file);
  EXPECT_EQ(a->index_file, b->index_file);
  EXPECT_EQ(a->data_file->use_count, 2);
  EXPECT_EQ(a->index_file->use_count, 2);
  EXPECT_EQ(a->data_file->mode, 2);  // read-write, also for the "r" open
  EXPECT_NE(a->dict, b->dict);       // each table has its own dictionary
  EXPECT_EQ(dclose(a), 1);
  // One byte less than the record length of 20, as the caller's buffer leaves out the status byte.
  uint8_t buf[19];
  // Closing the first table only lowered the use count from 2 to 1, so the shared file is still
  // open and the second table can read through it.
  EXPECT_EQ(dread(buf, 2, b), 2) << derror();
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(b->data_file->use_count, 1);
  EXPECT_EQ(dclose(b), 1);
  EXPECT_EQ(handles.live(), 0);
}

TEST_F(OpenTest, DriveLettersNameTheSameFile) {
  TableFiles tf(simple_dict(20, kOrgSequential), stored_records(3, 20), "X");
  // Drive Q stands for the table's directory, which lets the drive spellings and the plain host
  // path below meet in the same file.
  ASSERT_EQ(::setenv("VARNOLT_DRIVE_Q", tf.dir().c_str(), 1), 0);
  db_table* a = dopen("q:/x", "u");
  db_table* b = dopen("Q:\\X", "u");
  db_table* c = dopen(tf.path().c_str(), "u");
  ASSERT_NE(a, nullptr) << derror();
  ASSERT_NE(b, nullptr) << derror();
  ASSERT_NE(c, nullptr) << derror();
  EXPECT_EQ(a->data_file, b->data_file);
  EXPECT_EQ(a->data_file, c->data_file);
  // Three opens, one object: the drive letter's case, the slash direction and the name's case make
  // no difference.
  EXPECT_EQ(a->data_file->use_count, 3);
  dclose(a);
  dclose(b);
  dclose(c);
  ::unsetenv("VARNOLT_DRIVE_Q");
}

TEST_F(OpenTest, CurrentDirectoryFailureOfARelativePath) {
  class NoCurrentDir : public host::HostWrapper {
   public:
    using HostWrapper::HostWrapper;
    // Any nonzero answer here is a failure; the error detail checked below is 6, not this 15.
    int current_dir(int, std::string*) override { return 15; }
  } host_double(host::native_host());
  TableFiles tf(simple_dict(20, kOrgSequential), stored_records(1, 20), "X");
  ASSERT_EQ(::setenv("VARNOLT_DRIVE_Q", tf.dir().c_str(), 1), 0);
  {
    ScopedHost use(&host_double);
    // No slash follows the colon, so the path is relative to the drive's current directory and the
    // host has to be asked.
    EXPECT_EQ(dopen("Q:x", "u"), nullptr);
    EXPECT_EQ(derror(), kErrOpen);
    EXPECT_EQ(db_error_state().detail, 6);
    EXPECT_STREQ(db_error_state().name, "Q:x");
    db_table* t = dopen("Q:\\x", "u");  // absolute: no query
    EXPECT_NE(t, nullptr);
    dclose(t);
  }
  ::unsetenv("VARNOLT_DRIVE_Q");
}

// The answer about the current directory is kept only while files stay
// attached: a table opened alone asks again, and a failure then stops it.
// While another table is open, a second open of a relative path asks no
// more.
TEST_F(OpenTest, CurrentDirectoryIsAskedAgainOnceNothingIsAttached) {
  class CountingDir : public host::HostWrapper {
   public:
    using HostWrapper::HostWrapper;
    int current_dir(int drive, std::string* out) override {
      // Counted before the failure is decided, so a failed question counts too; the last check
      // relies on that.
      ++asked;
      return fail ? 15 : HostWrapper::current_dir(drive, out);
    }
    int asked = 0;
    bool fail = false;
  } host_double(host::native_host());
  TableFiles tf(simple_dict(20, kOrgSequential), stored_records(1, 20), "X");
  TableFiles other(simple_dict(20, kOrgSequential), stored_records(1, 20), "Y");
  ASSERT_EQ(::setenv("VARNOLT_DRIVE_Q", tf.dir().c_str(), 1), 0);
  ASSERT_EQ(::setenv("VARNOLT_DRIVE_R", other.dir().c_str(), 1), 0);
  {
    ScopedHost use(&host_double);
    db_table* a = dopen("Q:x", "u");
    ASSERT_NE(a, nullptr) << derror();
    EXPECT_EQ(host_double.asked, 1);  // data and index file: one question
    db_table* b = dopen("Q:x", "r");
    ASSERT_NE(b, nullptr) << derror();
    EXPECT_EQ(host_double.asked, 1);
    db_table* c = dopen("R:y", "u");  // another drive: asked for it once
    ASSERT_NE(c, nullptr) << derror();
    EXPECT_EQ(host_double.asked, 2);
    dclose(c);
    dclose(b);
    dclose(a);

    // Set only after all three tables are closed. Had the answer for Q been kept, this open would
    // succeed and asked would stay at 2; instead the third question is put and fails.
    host_double.fail = true;
    EXPECT_EQ(dopen("Q:x", "u"), nullptr);
    EXPECT_EQ(derror(), kErrOpen);
    EXPECT_EQ(host_double.asked, 3);
  }
  ::unsetenv("VARNOLT_DRIVE_Q");
  ::unsetenv("VARNOLT_DRIVE_R");
}

TEST_F(OpenTest, ReadOnlyFileThenWriteModeOpen) {
  TableFiles tf(simple_dict(20, kOrgSequential), stored_records(3, 20));
  ReadOnlyFiles ro(host::native_host());
  ro.add(tf.path());
  ScopedHost use(&ro);
  db_table* a = dopen(tf.path().c_str(), "r");
  ASSERT_NE(a, nullptr) << derror();
  EXPECT_EQ(a->data_file->mode, 0);
  for (const char* mode : {"u", "a"}) {
    EXPECT_EQ(dopen(tf.path().c_str(), mode), nullptr) << mode;
    EXPECT_EQ(derror(), kErrOpen);
    // The detail is -1 and not EACCES: the refusal comes from the object already attached
    // read-only, not from the host. ReadOnlyFileAloneRefusesWriteModes shows the other case.
    EXPECT_EQ(db_error_state().detail, -1);
    EXPECT_EQ(db_error_state().operation, kOpOpen);
  }
  db_table* b = dopen(tf.path().c_str(), "r");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->data_file, b->data_file);
  // Exactly the two "r" opens: the refused "u" and "a" left no use behind.
  EXPECT_EQ(a->data_file->use_count, 2);
  uint8_t buf[19];
  EXPECT_EQ(dread(buf, 3, a), 3);
  dclose(a);
  dclose(b);
}

TEST_F(OpenTest, ReadOnlyFileAloneRefusesWriteModes) {
  TableFiles tf(simple_dict(20, kOrgSequential), stored_records(3, 20));
  ReadOnlyFiles ro(host::native_host());
  ro.add(tf.path());
  ScopedHost use(&ro);
  EXPECT_EQ(dopen(tf.path().c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  EXPECT_EQ(db_error_state().detail, EACCES);
}

TEST_F(OpenTest, IndexAttachedReadOnlyIsNotRecreated) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(3, 20));
  std::vector<uint8_t> index(1536, 0);
  // A mark in the second of three blocks, which a recreated index would lose.
  index[600] = 0x42;
  write_file(tf.index_path(), index);
  ReadOnlyFiles ro(host::native_host());
  ro.add(tf.path());
  ro.add(tf.index_path());
  HandleCounter handles(ro);
  ScopedHost use(&handles);
  db_table* a = dopen(tf.path().c_str(), "r");
  ASSERT_NE(a, nullptr) << derror();
  EXPECT_EQ(a->index_file->mode, 0);
  EXPECT_EQ(dopen(tf.path().c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  EXPECT_EQ(db_error_state().detail, -1);
  EXPECT_EQ(read_file(tf.index_path()), index);
  // Both counts are back to 1, so the refused open gave up whatever it had attached and the first
  // table's files stay open.
  EXPECT_EQ(a->index_file->use_count, 1);
  EXPECT_EQ(a->data_file->use_count, 1);
  dclose(a);
  EXPECT_EQ(handles.live(), 0);
}

TEST_F(OpenTest, FailedDataAttachReleasesTheIndexFile) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(3, 20));
  ReadOnlyFiles ro(host::native_host());
  ro.add(tf.path());  // the index file opens read-write, the data file does not
  HandleCounter handles(ro);
  ScopedHost use(&handles);
  EXPECT_EQ(dopen(tf.path().c_str(), "u"), nullptr);
  EXPECT_EQ(derror(), kErrOpen);
  EXPECT_EQ(handles.live(), 0);
  // The index file object is gone: a new open attaches it afresh.
  db_table* t = dopen(tf.path().c_str(), "r");
  ASSERT_NE(t, nullptr);
  // A use left over from the failed open would make this 2.
  EXPECT_EQ(t->index_file->use_count, 1);
  dclose(t);
}

TEST_F(OpenTest, PathsOfAnyLengthOpenAndShareTheirFiles) {
  TempDir dir;
  // Around the old 80-character room of a file object's name, and far
  // beyond it; the index path is 2 longer than the table path.
  for (size_t length : {78u, 79u, 80u, 300u, 2000u}) {
    SCOPED_TRACE(length);
    // The two characters of "/t" are added next, so the directory is made 2 shorter than the
    // wanted length.
    std::string base = make_deep_dir(dir.path(), length - 2);
    std::string p = base + "/t";
    ASSERT_EQ(p.size(), length);
    write_dictionary(p, simple_dict(20, kOrgIndexed));
    write_file(p, {});
    db_table* t = dopen(p.c_str(), "u");
    ASSERT_NE(t, nullptr) << derror();
    // A file object holds the whole path, unlike the error record, which cuts names to 40
    // characters.
    EXPECT_EQ(std::string(t->data_file->name), p);
    // The same files through another spelling of the path share the objects.
    db_table* u = dopen((base + "/./t").c_str(), "u");
    ASSERT_NE(u, nullptr) << derror();
    EXPECT_EQ(u->data_file, t->data_file);
    EXPECT_EQ(t->data_file->use_count, 2);
    EXPECT_EQ(u->index_file->use_count, 2);
    EXPECT_EQ(dclose(u), 1);
    EXPECT_EQ(dclose(t), 1);
    // The last close takes the objects off the engine's list, so each length starts with no files
    // attached.
    EXPECT_EQ(engine().files.head, nullptr);
  }
}

TEST_F(OpenTest, HostFailuresWhileOpening) {
  struct Case {
    const char* what;
    const char* mode;
    bool index_present;
    host::OpKind kind;  // fail every operation of this kind
    int16_t code;
    bool name_is_index;
  } cases[] = {
      {"creating the data file", "w", true, host::OpKind::kOther, kErrCreate, false},
      {"writing the index blocks", "r", false, host::OpKind::kWrite, kErrIndexCreate, true},
      {"writing the index blocks in mode w", "w", true, host::OpKind::kWrite, kErrIndexCreate, true},
  };
  for (const Case& c : cases) {
    TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(1, 20));
    // The middle case leaves the index out so that mode "r" has to create one; with the file
    // present it would have no blocks to write.
    if (c.index_present) write_file(tf.index_path(), kZeroIndex);
    host::FaultHost fault(host::posix_host());
    fault.fail_kind(c.kind, true);
    HandleCounter handles(fault);
    {
      ScopedHost use(&handles);
      EXPECT_EQ(dopen(tf.path().c_str(), c.mode), nullptr) << c.what;
    }
    EXPECT_EQ(derror(), c.code) << c.what;
    EXPECT_EQ(db_error_state().operation, kOpOpen);
    EXPECT_EQ(db_error_state().detail, 5) << c.what;
    // The name tells which of the two files failed; the index path is the table path with ".i"
    // added.
    std::string name = c.name_is_index ? tf.path() + ".i" : tf.path();
    EXPECT_EQ(std::string(db_error_state().name), name.substr(0, 40)) << c.what;
    EXPECT_EQ(handles.live(), 0) << c.what;
  }
}

TEST_F(OpenTest, FailedIndexCreateAndShortBlockWrite) {
  TableFiles tf(simple_dict(20, kOrgIndexed), stored_records(1, 20));
  class NoIndexCreate : public host::HostWrapper {
   public:
    using HostWrapper::HostWrapper;
    int create(const std::string& p) override {
      // Only index files are refused, so in mode "w" the data file is created normally and the
      // failure belongs to the index alone.
      if (p.size() > 2 && p.compare(p.size() - 2, 2, ".i") == 0) return -1;
      return HostWrapper::create(p);
    }
  } no_index_create(host::native_host());
  {
    ScopedHost use(&no_index_create);
    EXPECT_EQ(dopen(tf.path().c_str(), "w"), nullptr);
  }
  // An index file that cannot be created gives kErrCreate; one that is created but whose blocks
  // cannot be written gives kErrIndexCreate, as checked below.
  EXPECT_EQ(derror(), kErrCreate);
  EXPECT_EQ(std::string(db_error_state().name), (tf.path() + ".i").substr(0, 40));

  // A short write of an index block (no system error behind it).
  std::filesystem::remove(tf.index_path());
  class ShortWrites : public host::HostWrapper {
   public:
    using HostWrapper::HostWrapper;
    long write_at(int fd, const void* b, size_t n, int64_t off) override {
      // Drops the last byte of each write longer than one byte and returns the shorter count, as a
      // host does when a transfer is cut short without an error.
      return HostWrapper::write_at(fd, b, n > 1 ? n - 1 : n, off);
    }
  } short_writes(host::native_host());
  {
    ScopedHost use(&short_writes);
    EXPECT_EQ(dopen(tf.path().c_str(), "r"), nullptr);
  }
  EXPECT_EQ(derror(), kErrIndexCreate);
  EXPECT_EQ(db_error_state().detail, 0);
  // One block of 512 less the dropped byte. The open stopped at the first short block: a second
  // one written at offset 512 would have made the file 1023 bytes long. The partial file stays on
  // disk.
  EXPECT_EQ(read_file(tf.index_path()).size(), 511u);
}

}  // namespace
