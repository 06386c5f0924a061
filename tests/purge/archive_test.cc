// The purge's archive: its file and run marker, durability calls, what an
// interrupted run archived, enclosure copies, and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/fault_host.h"
#include "purge/archive.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"

namespace {

using testing_support::TempDir;

// 2027-01-02 05:03:09 UTC.
constexpr int64_t kNow = 1798866189;

// Counts the syncs of files and directories.
class SyncCounter final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  int sync(int fd) override {
    ++file_syncs;
    return HostWrapper::sync(fd);
  }
  int sync_dir(const std::string& p) override {
    ++dir_syncs;
    return HostWrapper::sync_dir(p);
  }
  int file_syncs = 0;
  int dir_syncs = 0;
};

item_record one_item(const std::string& id, int32_t recno, const std::string& user = "ANN") {
  item_record i;
  i.id = id;
  i.day = 70000;
  i.time = 1;
  i.recipients.push_back(json{{"record", recno}, {"ITEM_ID", id}, {"TO_USERID", user}, {"TO_WORKGROUP", "SALES"},
                              {"TO_DOMAIN", "ACME"}, {"ITEM_DATE", 70000}, {"ITEM_TIME", 1}});
  i.note = "note of " + id;
  return i;
}

std::vector<json> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<json> v;
  std::string line;
  while (std::getline(in, line)) v.push_back(json::parse(line));
  return v;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(Archive, FileNameLinesSyncsAndTheRunMarker) {
  TempDir dir;
  SyncCounter count(host::native_host());
  testing_support::ScopedHost scope(&count);
  purge_archive a;
  ASSERT_TRUE(a.open(dir.path(), kNow)) << a.cause();
  EXPECT_EQ(a.file(), dir.file("varnolt-20270102-050309.jsonl"));
  EXPECT_TRUE(exists(dir.file("VARNOLT-ARCHIVE.RUN")));
  EXPECT_EQ(count.dir_syncs, 1);  // the new entries are durable at once
  const int at_open = count.file_syncs;
  ASSERT_TRUE(a.add(one_item("0000000A", 1)));
  ASSERT_TRUE(a.add(one_item("0000000B", 2)));
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(a.sync());  // nothing new: no second fsync
  EXPECT_EQ(count.file_syncs, at_open + 1);
  // A second run within the same second gets a file of its own.
  purge_archive b;
  ASSERT_TRUE(b.open(dir.path(), kNow)) << b.cause();
  EXPECT_EQ(b.file(), dir.file("varnolt-20270102-050309-2.jsonl"));
  ASSERT_TRUE(b.close());
  ASSERT_TRUE(a.close());
  EXPECT_FALSE(exists(dir.file("VARNOLT-ARCHIVE.RUN")));
  std::vector<json> lines = lines_of(a.file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("item_id"), "0000000A");
  EXPECT_EQ(lines[0].at("note"), "note of 0000000A");
  EXPECT_EQ(lines[1].at("recipients").at(0).at("record"), 2);
  EXPECT_EQ(a.items(), 2u);
}

// A run killed while it archived: the next run knows the recipients of
// its complete lines, and not those of a line cut short.
TEST(Archive, WhatAnInterruptedRunArchived) {
  TempDir dir;
  std::string first;
  {
    purge_archive a;
    ASSERT_TRUE(a.open(dir.path(), kNow)) << a.cause();
    ASSERT_TRUE(a.add(one_item("0000000A", 1)));
    ASSERT_TRUE(a.add(one_item("0000000B", 2)));
    ASSERT_TRUE(a.sync());
    first = a.file();
    // No close: the run ends as a kill ends it.
  }
  {
    std::ofstream torn(first, std::ios::app);
    torn << R"({"item_id":"0000000C","recipients":[{"record":3)";
  }
  purge_archive next;
  ASSERT_TRUE(next.open(dir.path(), kNow + 60)) << next.cause();
  struct Case {
    item_record item;
    bool before;
  };
  for (const Case& c : std::vector<Case>{{one_item("0000000A", 1), true},
                                         {one_item("0000000B", 2), true},
                                         {one_item("0000000B", 2, "BOB"), false},  // another recipient
                                         {one_item("0000000B", 9), false},         // another record
                                         {one_item("0000000C", 3), false}}) {       // the line cut short
    EXPECT_EQ(next.archived_before(c.item.id, c.item.recipients[0]), c.before) << json_line(c.item.recipients[0]);
  }
  ASSERT_TRUE(next.close());
  // A run that ended in order leaves nothing for the one after it.
  purge_archive third;
  ASSERT_TRUE(third.open(dir.path(), kNow + 120)) << third.cause();
  EXPECT_FALSE(third.archived_before("0000000A", one_item("0000000A", 1).recipients[0]));
  ASSERT_TRUE(third.close());
}

TEST(Archive, EnclosureCopies) {
  TempDir area;
  TempDir dir;
  {
    std::ofstream f(area.file("0000000A.E01"), std::ios::binary);
    f << std::string(100000, 'e');
  }
  purge_archive a;
  ASSERT_TRUE(a.open(dir.path(), kNow)) << a.cause();
  bool copied = false;
  ASSERT_TRUE(a.copy_enclosure(area.file("0000000A.E01"), "0000000A", "0000000A.E01", &copied)) << a.cause();
  EXPECT_TRUE(copied);
  std::vector<uint8_t> got = testing_support::read_file(dir.file("enclosures/0000000A/0000000A.E01"));
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string(100000, 'e'));
  // Copied again (a run that finishes an interrupted removal): replaced.
  ASSERT_TRUE(a.copy_enclosure(area.file("0000000A.E01"), "0000000A", "0000000A.E01", &copied));
  // An identifier that is no plain name names no path outside the archive.
  ASSERT_TRUE(a.copy_enclosure(area.file("0000000A.E01"), "../../X", "0000000A.E01", &copied));
  EXPECT_TRUE(exists(dir.file("enclosures/x2E2E2F2E2E2F58/0000000A.E01")));
  // A file that is not there is no failure: there is nothing to lose.
  ASSERT_TRUE(a.copy_enclosure(area.file("0000000A.E09"), "0000000A", "0000000A.E09", &copied));
  EXPECT_FALSE(copied);
  EXPECT_EQ(a.enclosure_files(), 3u);
  EXPECT_EQ(a.enclosure_bytes(), 300000u);
  ASSERT_TRUE(a.close());
}

TEST(Archive, FailuresAreNamedAndStay) {
  TempDir dir;
  {
    purge_archive a;
    EXPECT_FALSE(a.open(dir.file("missing"), kNow));
    EXPECT_TRUE(a.failed());
    EXPECT_NE(a.cause().find("cannot create the archive " + dir.file("missing") + "/varnolt-"), std::string::npos);
    EXPECT_NE(a.cause().find("No such file or directory"), std::string::npos) << a.cause();
    EXPECT_FALSE(a.add(one_item("0000000A", 1)));
  }
  TempDir area;
  {
    std::ofstream f(area.file("0000000A.E01"));
    f << "enclosure";
  }
  struct Case {
    const char* name;
    int step;  // where the disk fills: 0 the line, 1 the enclosure copy
  };
  for (const Case& c : std::vector<Case>{{"line", 0}, {"copy", 1}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    host::FaultHost full(host::posix_host());
    testing_support::ScopedHost scope(&full);
    purge_archive a;
    ASSERT_TRUE(a.open(d.path(), kNow)) << a.cause();
    full.fill_local_disk(true);
    bool copied = false;
    if (c.step == 0) {
      EXPECT_FALSE(a.add(one_item("0000000A", 1)));
    } else {
      EXPECT_FALSE(a.copy_enclosure(area.file("0000000A.E01"), "0000000A", "0000000A.E01", &copied));
      EXPECT_FALSE(copied);
    }
    EXPECT_NE(a.cause().find("No space left on device"), std::string::npos) << a.cause();
    full.fill_local_disk(false);
    EXPECT_FALSE(a.add(one_item("0000000B", 2)));  // a failed archive stays failed
    EXPECT_FALSE(a.sync());
    EXPECT_FALSE(a.close());
    EXPECT_TRUE(exists(d.file("VARNOLT-ARCHIVE.RUN")));  // read again by the next run
  }
}

}  // namespace
