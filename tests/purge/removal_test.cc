// Removal of one mail item: the recipient record, and with the last one the
// note text, the enclosure records and their files; the position the walk
// is left on; enclosure names from the records; the open/close wrappers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "access/access_testing.h"
#include "access/state.h"
#include "engine/codec.h"
#include "host/fault_host.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"

namespace {

using namespace testing_support;

MailItemSpec full_item(const std::string& id, const std::vector<MailAddress>& to) {
  MailItemSpec s = item(id, day("3/4/90"), 36001, to, "Quarterly figures");
  s.note = std::string(700, 'n');
  s.enclosures = {id + ".E01", id + ".E02"};
  return s;
}

// MAILTOCO of an area opened as the purge opens it, with helpers to stand
// on a record the way the walk does (index 1, record read and locked).
class Toco {
 public:
  explicit Toco(const MailArea& area) : Toco(area.dos_dir()) {}
  explicit Toco(const std::string& dir) : dir_(dir) {
    tables_.path = dir_.c_str();
    opened_ = open_mailtoco(&tables_) == 0;
  }
  ~Toco() {
    if (tables_.mailtoco != nullptr) close_mailtoco(&tables_);
    access_reset();
  }
  bool opened() const { return opened_; }
  // The tables as the purge holds them.
  mail_area* tables() { return &tables_; }

  // Stands on record r in index 1 with its record lock held.
  bool stand_on(int32_t r) {
    table_handle* h = tables_.mailtoco;
    set_table_handle_index_no(h, 1);
    table_set_index(h);
    set_table_handle_recno(h, r);
    if (table_goto(h) != 0) return false;
    if (table_read(h) != 0) return false;
    return table_lock(h, LockMode::Retry) == 0;
  }

  // Removes record r: the item's removal as the walk calls it.
  int16_t remove(int32_t r, bool* deleted) {
    if (!stand_on(r)) return -999;
    return remove_mail_item(&tables_, deleted);
  }

 private:
  std::string dir_;
  mail_area tables_;
  bool opened_ = false;
};

std::string recno_text(int32_t r) { return std::to_string(r); }

TEST(RemoveMailItem, SecondRecipientTakesNoteAndEnclosuresWithIt) {
  MailArea area({full_item("0000000A", {kBob, kAnn}), full_item("0000000B", {kAnn})});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  ASSERT_TRUE(before.ok) << before.error;
  ASSERT_EQ(before.of("0000000A").note_blocks.size(), 2u);
  ASSERT_EQ(before.of("0000000A").files.size(), 2u);
  int32_t bob = area.recno_of("0000000A", kBob);
  int32_t ann = area.recno_of("0000000A", kAnn);
  {
    Toco toco(area);
    ASSERT_TRUE(toco.opened());
    bool deleted = false;
    EXPECT_EQ(toco.remove(bob, &deleted), 0);
    EXPECT_TRUE(deleted);
  }
  AreaSnapshot mid = area.snapshot();
  testing_support::ItemState expect = before.of("0000000A");
  expect.recipients.erase(bob);
  EXPECT_TRUE(mid.of("0000000A") == expect) << "the note text and enclosures must stay";
  EXPECT_TRUE(mid.of("0000000B") == before.of("0000000B"));
  {
    Toco toco(area);
    bool deleted = false;
    toco.remove(ann, &deleted);
    EXPECT_TRUE(deleted);
  }
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A").empty());
  EXPECT_FALSE(::access(area.file("0000000A.E01").c_str(), F_OK) == 0);
  EXPECT_TRUE(after.of("0000000B") == before.of("0000000B"));
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");
}

TEST(RemoveMailItem, ItemWithoutNoteOrEnclosures) {
  MailArea area({item("0000000A", day("1/2/90"), 100, {kBob}), full_item("0000000B", {kAnn})});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  {
    Toco toco(area);
    bool deleted = false;
    toco.remove(area.recno_of("0000000A", kBob), &deleted);
    EXPECT_TRUE(deleted);
  }
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A").empty());
  EXPECT_TRUE(after.of("0000000B") == before.of("0000000B"));
  EXPECT_EQ(area.verify(), "");
}

// After a removal the walk stands on the entry immediately before the
// removed one in index 1, also among entries with the same key (same
// address, date and time: ordered by record number).
TEST(RemoveMailItem, LeavesTheWalkOnTheEntryJustBefore) {
  const int32_t d = day("6/1/91");
  // Records 1..3: three items to BOB in the same second; 4: ANN (sorts
  // before BOB); 5: ZED (after BOB); 6 and 7: one item with BOB twice.
  MailArea area({item("0000000A", d, 500, {kBob}), item("0000000B", d, 500, {kBob}),
                 item("0000000C", d, 500, {kBob}), item("0000000D", d, 900, {kAnn}),
                 item("0000000E", d, 100, {kZed}), item("0000000F", d, 700, {kBob, kBob})});
  ASSERT_TRUE(area.ok()) << area.error();
  struct step {
    int32_t remove;
    int16_t status;
    int32_t now_on;
  };
  // Index 1: ANN(4), BOB 500 (1, 2, 3), BOB 700 (6, 7), ZED(5).
  const step steps[] = {
      {7, 0, 6},   // the item's other record, same key, lower number
      {3, 0, 2},   // equal keys: 2, not the entry before 1
      {1, 0, 4},   // the first of equal keys: the entry before them
      {4, kErrNotFound, -1},  // the first entry of the index: nothing before
      {5, 0, 6},   // the last entry
  };
  Toco toco(area);
  ASSERT_TRUE(toco.opened());
  for (const step& s : steps) {
    bool deleted = false;
    EXPECT_EQ(toco.remove(s.remove, &deleted), s.status) << "removing " << s.remove;
    EXPECT_TRUE(deleted);
    EXPECT_EQ(table_handle_recno(toco.tables()->mailtoco), s.now_on) << "after removing " << s.remove;
    EXPECT_EQ(table_handle_index_no(toco.tables()->mailtoco), 1);
    if (s.now_on > 0) {
      // The buffer holds the record the walk now stands on.
      AreaSnapshot snap = area.snapshot();
      bool found = false;
      for (const auto& [id, st] : snap.items) {
        auto it = st.recipients.find(s.now_on);
        if (it != st.recipients.end()) {
          found = true;
          EXPECT_EQ(0, std::memcmp(it->second.data(), toco.tables()->mailtoco_record, kMailtocoSize));
        }
      }
      EXPECT_TRUE(found) << recno_text(s.now_on);
    }
  }
}

// A record whose deletion fails is reported as not deleted, and then the
// item's note text and enclosures stay (the record is still there).
TEST(RemoveMailItem, FailedDeletionIsKnownFromTheRecord) {
  MailArea area({full_item("0000000A", {kBob}), full_item("0000000B", {kAnn})});
  ASSERT_TRUE(area.ok()) << area.error();
  AreaSnapshot before = area.snapshot();
  {
    Toco toco(area);
    ASSERT_TRUE(toco.stand_on(area.recno_of("0000000A", kBob)));
    host::FaultHost faults(host::current_host());
    testing_support::ScopedHost scope(&faults);
    faults.fail_kind(host::OpKind::kWrite, true);  // nothing can be written
    bool deleted = true;
    int16_t s = remove_mail_item(toco.tables(), &deleted);
    faults.fail_kind(host::OpKind::kWrite, false);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(table_handle_recno(toco.tables()->mailtoco), area.recno_of("0000000B", kAnn)) << "the entry before";
  }
  AreaSnapshot after = area.snapshot();
  EXPECT_TRUE(after.of("0000000A") == before.of("0000000A"));
  EXPECT_TRUE(after.of("0000000B") == before.of("0000000B"));
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");
}

// Another program takes the record place at once: as soon as the deletion
// has written record r as deleted, a new item lands in the same place (as
// an insert with reuse of deleted records would put it).  The record at r
// is active again, but with another item: the removed one is deleted.
class ReuseAtOnce : public host::HostWrapper {
 public:
  ReuseAtOnce(int64_t place, const std::vector<uint8_t>& newcomer)
      : HostWrapper(host::current_host()), place_(place), newcomer_(newcomer) {}
  long write_at(int fd, const void* b, size_t n, int64_t off) override {
    long w = HostWrapper::write_at(fd, b, n, off);
    if (!done_ && off == place_ && n == newcomer_.size() &&
        static_cast<const uint8_t*>(b)[0] == kRecDeleted) {
      done_ = true;
      HostWrapper::write_at(fd, newcomer_.data(), newcomer_.size(), off);
    }
    return w;
  }

 private:
  int64_t place_;
  std::vector<uint8_t> newcomer_;
  bool done_ = false;
};

TEST(RemoveMailItem, APlaceTakenAtOnceByAnotherItemStillCountsAsDeleted) {
  struct reuse_case {
    const char* what;
    size_t field;  // the field of the newcomer that differs, in the stored record
    bool deleted;
  };
  // Stored MAILTOCO: 2 engine bytes, then ITEM_ID (0), TO_USERID (8),
  // TO_WORKGROUP (18), TO_DOMAIN (28), ITEM_DATE (38), ITEM_TIME (42), ...
  const reuse_case cases[] = {
      {"another item id", 2 + 0, true},
      {"another recipient", 2 + 8, true},
      {"another domain", 2 + 28, true},
      {"another date", 2 + 38, true},
      {"another time", 2 + 42, true},
      {"only the subject differs", 2 + 56, false},
  };
  for (const reuse_case& c : cases) {
    SCOPED_TRACE(c.what);
    MailArea area({full_item("0000000A", {kBob}), full_item("0000000B", {kAnn})});
    ASSERT_TRUE(area.ok()) << area.error();
    int32_t r = area.recno_of("0000000A", kBob);
    Toco toco(area);
    ASSERT_TRUE(toco.stand_on(r));
    const db_table* t = toco.tables()->mailtoco->table;
    const int64_t rec_len = db_table_rec_len(t);
    std::vector<uint8_t> data = testing_support::read_file(area.file("MAILTOCO"));
    const int64_t place = (db_table_file_flags(t) & kReuseDeleted) != 0
                              ? r * rec_len
                              : (r - 1) * rec_len;
    ASSERT_LE(place + rec_len, static_cast<int64_t>(data.size()));
    std::vector<uint8_t> newcomer(data.begin() + place, data.begin() + place + rec_len);
    newcomer[c.field] ^= 0x01;
    ReuseAtOnce reuse(place, newcomer);
    testing_support::ScopedHost scope(&reuse);
    bool deleted = !c.deleted;
    remove_mail_item(toco.tables(), &deleted);
    EXPECT_EQ(deleted, c.deleted);
  }
}

// Enclosure records name files of the mail area; a name that could reach
// outside it is never used as a path, but its record goes all the same.
TEST(RemoveMailItem, EnclosureNamesThatAreNotPlainFileNames) {
  std::string outside = "Q" + std::to_string(100000 + ::getpid() % 900000);  // a file in /tmp
  struct name_case {
    std::string name;
    bool plain;
  };
  const name_case cases[] = {
      {"..\\" + outside, false}, {"A/B", false},   {"SUB\\B", false}, {"C:X", false},
      {".", false},              {"..", false},    {"", false},
      {"ABCDEFGHIJKLM", false},  // 13 bytes: no NUL within the field
      {"MISSING.E09", true},     // a plain name whose file is already gone
      {"GOOD.E01", true},
  };
  for (const name_case& c : cases) {
    uint8_t field[kEnclFileSize] = {};
    std::memcpy(field, c.name.data(), std::min(c.name.size(), kEnclFileSize));
    EXPECT_EQ(plain_file_name(field, kEnclFileSize), c.plain) << c.name;
  }

  MailItemSpec it = item("0000000A", day("1/1/90"), 1, {kBob});
  for (const name_case& c : cases) it.enclosures.push_back(c.name);
  MailArea area({it});
  ASSERT_TRUE(area.ok()) << area.error();
  ::unlink(area.file("MISSING.E09").c_str());
  std::string outside_path = "/tmp/" + outside;
  ASSERT_TRUE(testing_support::write_file(outside_path, {'k', 'e', 'e', 'p'}));
  ASSERT_EQ(::mkdir(area.file("A").c_str(), 0700), 0);
  ASSERT_TRUE(testing_support::write_file(area.file("A/B"), {'k'}));
  ASSERT_EQ(::mkdir(area.file("SUB").c_str(), 0700), 0);
  ASSERT_TRUE(testing_support::write_file(area.file("SUB/B"), {'k'}));
  ASSERT_TRUE(testing_support::write_file(area.file("X"), {'k'}));
  {
    Toco toco(area);
    bool deleted = false;
    toco.remove(1, &deleted);
    EXPECT_TRUE(deleted);
  }
  EXPECT_TRUE(area.snapshot().of("0000000A").empty()) << "every enclosure record goes";
  EXPECT_EQ(testing_support::read_file(outside_path).size(), 4u);
  EXPECT_EQ(::access(area.file("A/B").c_str(), F_OK), 0);
  EXPECT_EQ(::access(area.file("SUB/B").c_str(), F_OK), 0);
  EXPECT_EQ(::access(area.file("X").c_str(), F_OK), 0);
  EXPECT_NE(::access(area.file("GOOD.E01").c_str(), F_OK), 0);
  ::unlink(outside_path.c_str());
  EXPECT_EQ(area.verify(), "");
}

// With an empty mail-area path the enclosure files are those of the
// current directory.
TEST(RemoveMailItem, EnclosurePathIsTheMailAreaPathAndTheName) {
  MailItemSpec it = item("0000000A", day("1/1/90"), 1, {kBob});
  it.enclosures = {"0000000A.E01"};
  MailArea area({it});
  ASSERT_TRUE(area.ok()) << area.error();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(area.path().c_str()), 0);
  {
    Toco toco(std::string(""));  // the tables, and the file, in "."
    ASSERT_TRUE(toco.opened());
    bool deleted = false;
    toco.remove(1, &deleted);
    EXPECT_TRUE(deleted);
  }
  EXPECT_NE(::access(area.file("0000000A.E01").c_str(), F_OK), 0);
  ASSERT_EQ(::chdir(cwd), 0);
}

// Three enclosures, the second held by another program: the first and the
// third go (file and record), the second stays whole.
TEST(RemoveMailItem, EnclosureLockedByAnotherProgramStays) {
  MailItemSpec it = item("0000000A", day("1/1/90"), 1, {kBob});
  it.enclosures = {"0000000A.E01", "0000000A.E02", "0000000A.E03"};
  MailArea area({it});
  ASSERT_TRUE(area.ok()) << area.error();
  // MAILENCL is slot 8 of 19 entries: record locks at 346 + ((r << 5) | 8).
  testing_support::LockHolder holder;
  ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{346 + ((2u << 5) | 8u), 1}})) << holder.reply();
  AreaSnapshot before = area.snapshot();
  {
    Toco toco(area);
    bool deleted = false;
    toco.remove(1, &deleted);
    EXPECT_TRUE(deleted);
  }
  holder.stop();
  AreaSnapshot after = area.snapshot();
  const testing_support::ItemState& st = after.of("0000000A");
  EXPECT_TRUE(st.recipients.empty());
  EXPECT_TRUE(st.note_blocks.empty());
  ASSERT_EQ(st.enclosures.size(), 1u);
  EXPECT_EQ(testing_support::buffer_text(st.enclosures[0], kEnclFile, kEnclFileSize), "0000000A.E02");
  EXPECT_EQ(st.files.size(), 1u);
  EXPECT_EQ(st.files.count("0000000A.E02"), 1u);
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(area.verify(), "");
}

TEST(MailTables, NoteTableIsSharedByReferenceCount) {
  MailArea area({full_item("0000000A", {kBob})});
  ASSERT_TRUE(area.ok()) << area.error();
  mail_area tables;
  tables.path = area.dos_dir().c_str();
  EXPECT_EQ(close_mailnote(&tables), -1);
  ASSERT_EQ(open_mailnote(&tables), 0);
  table_handle* first = tables.mailnote;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(table_handle_is_open(first), 1);
  EXPECT_EQ(std::string(first->dir), area.dos_dir());
  ASSERT_EQ(open_mailnote(&tables), 0);
  EXPECT_EQ(tables.mailnote, first);
  EXPECT_EQ(close_mailnote(&tables), 0);
  EXPECT_NE(tables.mailnote, nullptr) << "still in use once";
  EXPECT_EQ(close_mailnote(&tables), 0);
  EXPECT_EQ(tables.mailnote, nullptr);
  EXPECT_EQ(close_mailnote(&tables), -1);

  // A failed open forgets the handle, so the next call tries again.
  ::rename(area.file("MAILNOTE").c_str(), area.file("MAILNOTE.OFF").c_str());
  EXPECT_EQ(open_mailnote(&tables), -2);
  EXPECT_EQ(tables.mailnote, nullptr);
  ::rename(area.file("MAILNOTE.OFF").c_str(), area.file("MAILNOTE").c_str());
  EXPECT_EQ(open_mailnote(&tables), 0);
  EXPECT_EQ(close_mailnote(&tables), 0);

  ASSERT_EQ(open_mailencl(&tables), 0);
  EXPECT_NE(tables.mailencl_record, nullptr);
  EXPECT_EQ(std::string(tables.mailencl->name), "mailencl");
  close_mailencl(&tables);
  EXPECT_EQ(tables.mailencl, nullptr);
  EXPECT_EQ(tables.mailencl_record, nullptr);
  access_reset();
}

}  // namespace
