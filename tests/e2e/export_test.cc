// varnolt-export on small areas: every field of every sample table as the
// engine reads it, the note text through the cipher, code-page texts as
// UTF-8, CSV quoting, the selection of the purge itself (against a dry
// run's report), a read-only area, and the output's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access.h"
#include "engine/codec.h"
#include "host/fault_host.h"
#include "purge/purge.h"
#include "purge/removal.h"
#include "tests/support/area_fixture.h"
#include "tests/support/capture_host.h"
#include "tests/support/dict_writer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/lockfile_fixture.h"
#include "tests/support/sample_tables.h"
#include "tools/export.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// The exit code starts at -1, which no test expects, so a result that was never filled in cannot
// pass for the 0 of success or the 9 of failure.
struct ExportRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs export_main in this process. The capture is built over the host in force at the call, so a
// host that a test has put in place with ScopedHost still serves the export's file operations.
ExportRun run_export_here(const std::vector<std::string>& args) {
  ExportRun run;
  test_support::CaptureHost cap(host::current_host());
  // argv needs writable char pointers, so the arguments are copied. The pointers lead into these
  // strings, which must neither move nor change until export_main has returned.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string prog = "varnolt-export";
  argv.push_back(prog.data());
  for (std::string& a : copy) argv.push_back(a.data());
  // As for a C main, argv ends in a null pointer that argc does not count, hence the size less one
  // in the call below.
  argv.push_back(nullptr);
  run.exit_code = export_main(static_cast<int>(argv.size() - 1), argv.data());
  run.out = cap.out();
  run.err = cap.err();
  return run;
}

// json::parse throws on a line that is not one whole JSON value, an empty line included, so a test
// that reads output through here also checks its form. Empty output gives an empty list.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) v.push_back(json::parse(line));
  return v;
}

// An environment variable for the length of a test.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied at once, because the
  // pointer from getenv need not outlive the change made below.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is unset again, not left as an empty string, since a
  // program can tell the two apart.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Times count seconds from 1, with 0 for none: 1 is 00:00:00, 3601 is 01:00:00 and 86400 is
// 23:59:59. Items B and C lack a time and a date. Tests index records by this order: A has two
// recipients (0 and 1), B one (2), C one (3) and D two (4 and 5), so a new item belongs at the
// end.
std::vector<MailItemSpec> sample_items() {
  MailItemSpec a = item("0000000A", day("1/1/90"), 3601, {kAnn, kBob}, "Budget, \"final\" draft");
  a.note = "Line one\r\nLine two";
  a.enclosures = {"0000000A.E01", "0000000A.E02"};
  MailItemSpec b = item("0000000B", day("6/15/93"), 0, {kBob}, "no time");
  b.private_item = true;
  MailItemSpec c = item("0000000C", 0, 86400, {kZed}, "no date");
  c.enclosures = {"0000000C.E01"};
  MailItemSpec d = item("0000000D", day("3/1/96"), 1, {kAnn, kZed}, "newer");
  // 1203 characters with a tail unlike the rest, so that a note cut short or put together in the
  // wrong order shows in the comparison.
  d.note = std::string(1200, 'x') + "end";
  return {a, b, c, d};
}

// Blank-padded fields lose their trailing blanks here, as the export drops them; blanks inside the
// text stay. NUL-ended fields keep theirs, as there a blank at the end is part of the value.
std::string text_at(const std::vector<uint8_t>& buf, size_t off, size_t size, bool blank_padded) {
  std::string s = buffer_text(buf, off, size);
  if (blank_padded) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return s;
}

// Each table's export against the records the engine reads for the
// snapshot: the fields the purge's layout holds, compared by name.
TEST(ExportTable, EveryRecordOfEverySampleTableAsTheEngineReadsIt) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot snap = area.snapshot();
  ASSERT_TRUE(snap.ok) << snap.error;

  // One field as the test decodes it from the raw record. The kind has to match the form in which
  // the export writes the field, as both sides are turned into text and compared.
  struct Field {
    const char* name;
    size_t offset;
    size_t size;
    char kind;  // 't' blank-padded text, 'z' NUL-ended text, '4' 32-bit, '2' 16-bit
  };
  struct Case {
    const char* table;
    std::vector<Field> fields;
    std::vector<std::vector<uint8_t>> records;  // in record order
  };
  std::vector<std::vector<uint8_t>> to, encl, note;
  // The snapshot groups recipients by item. Keying them by record number puts them back in table
  // order, which the checks after the loop rely on to pair line and record one by one.
  std::map<int32_t, std::vector<uint8_t>> to_by_recno;
  for (const auto& [id, state] : snap.items) {
    for (const auto& [recno, buf] : state.recipients) to_by_recno[recno] = buf;
    for (const auto& b : state.enclosures) encl.push_back(b);
    for (const auto& b : state.note_blocks) note.push_back(b);
  }
  for (const auto& [recno, buf] : to_by_recno) to.push_back(buf);
  const std::vector<Case> cases = {
      {"MAILTOCO",
       {{"ITEM_ID", kToItemId, kItemIdLength, 't'},
        {"TO_USERID", kToUserid, kToAddressSize, 't'},
        {"TO_WORKGROUP", kToWorkgroup, kToAddressSize, 't'},
        {"TO_DOMAIN", kToDomain, kToAddressSize, 't'},
        {"ITEM_DATE", kToItemDate, 4, '4'},
        {"ITEM_TIME", kToItemTime, 4, '4'},
        {"SUBJECT", kToSubject, kToSubjectSize, 't'},
        {"PRIVATE", kToPrivate, 1, 't'}},
       to},
      {"MAILENCL", {{"ENCL_ITEM_ID", kEnclItemId, kEnclItemIdSize, 'z'}, {"ENCL_FILE", kEnclFile, kEnclFileSize, 'z'}},
       encl},
      {"MAILNOTE", {{"NOTE_ID", kTbNoteId, 10, 't'}, {"BLOCK_NO", kTbBlockNo, 2, '2'}, {"CIPHER_STATE", kTbCipherState, 2, '2'}},
       note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ExportRun r = run_export_here({"--table", c.table, area.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress shown where standard error is no terminal
    std::vector<json> got = lines_of(r.out);
    ASSERT_EQ(got.size(), c.records.size());
    // Sorted by what the snapshot reads, as the snapshot groups by item.
    auto key_of = [&](const std::vector<uint8_t>& b) {
      std::string k;
      for (const Field& f : c.fields) k += buffer_text(b, f.offset, f.size) + "|";
      return k;
    };
    // Each record becomes one string, its fields in list order with a bar after each. The first
    // recipient of the first item gives "0000000A|ANN|SALES|ACME|" and so on, with its time as
    // "3601|". The same string is built from the JSON, and the two lists must agree.
    std::vector<std::string> want_keys, got_keys;
    for (const auto& b : c.records) {
      std::string k;
      for (const Field& f : c.fields) {
        // Numbers are read from the record's bytes and written in decimal, the form std::to_string
        // gives the JSON number further down.
        if (f.kind == '4') {
          k += std::to_string(get32(b.data() + f.offset)) + "|";
        } else if (f.kind == '2') {
          k += std::to_string(get16(b.data() + f.offset)) + "|";
        } else {
          k += text_at(b, f.offset, f.size, f.kind == 't') + "|";
        }
      }
      want_keys.push_back(k);
      (void)key_of;
    }
    for (const json& j : got) {
      std::string k;
      for (const Field& f : c.fields) {
        // at() throws when the export left the field out, so a missing name fails the test instead
        // of comparing as empty.
        k += j.at(f.name).is_string() ? j.at(f.name).get<std::string>() : std::to_string(j.at(f.name).get<int>());
        k += "|";
      }
      got_keys.push_back(k);
      EXPECT_TRUE(j.at("record").is_number_integer());
    }
    // Sorted lists are compared, not sets, so the order does not matter but a record exported
    // twice or left out does.
    std::sort(want_keys.begin(), want_keys.end());
    std::sort(got_keys.begin(), got_keys.end());
    EXPECT_EQ(got_keys, want_keys);
  }

  // MAILTOCO in record-number order, every dictionary field (RESERVED too,
  // which its field list leaves out), and the ISO texts of its date and
  // time beside them.
  ExportRun r = run_export_here({"--table", "mailtoco", area.path()});
  // The table name was given in lower case and has to reach the same table as MAILTOCO does.
  std::vector<json> got = lines_of(r.out);
  // Fatal on a mismatch, because the lines are indexed by position from here on.
  ASSERT_EQ(got.size(), to_by_recno.size());
  size_t k = 0;
  for (const auto& [recno, buf] : to_by_recno) {
    const json& j = got[k++];
    EXPECT_EQ(j.at("record").get<int32_t>(), recno);
    EXPECT_TRUE(j.contains("RESERVED"));
    // 19 members: the record number, the 16 dictionary fields, and the ISO texts of date and time.
    // The CSV header in the next test names the same 19.
    EXPECT_EQ(j.size(), 1u + 16u + 2u);
  }
  // Record 0 is the first recipient of item A. Its time of 3601 is 3600 seconds after midnight, so
  // one o'clock. In the same way 86400 below gives 86399 seconds, the last second of the day.
  EXPECT_EQ(got[0].at("ITEM_DATE_ISO"), "1990-01-01");
  EXPECT_EQ(got[0].at("ITEM_TIME_ISO"), "01:00:00");
  EXPECT_EQ(got[2].at("ITEM_TIME_ISO"), nullptr);  // time 0: none
  EXPECT_EQ(got[3].at("ITEM_DATE_ISO"), nullptr);  // day 0: none
  EXPECT_EQ(got[3].at("ITEM_TIME_ISO"), "23:59:59");
}

// The second subject holds a comma, quotes and a line break at once; the first holds none of them
// and has to come out without quotes.
TEST(ExportTable, CsvHasAHeaderAndQuotesCommasQuotesAndNewlines) {
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn}, "plain");
  MailItemSpec b = item("0000000B", day("1/1/90"), 1, {kAnn}, "say \"hi\", then\r\nbye");
  MailArea area({a, b});
  ASSERT_TRUE(area.ok()) << area.error();
  ExportRun r = run_export_here({"--table", "MAILTOCO", "--format", "csv", area.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string header =
      "record,ITEM_ID,TO_USERID,TO_WORKGROUP,TO_DOMAIN,ITEM_DATE,ITEM_DATE_ISO,ITEM_TIME,ITEM_TIME_ISO,ITEM_TYPE,"
      "ITEM_FLAGS,SUBJECT,ITEM_STATUS,PRIVATE,PRIORITY,FROM_NAME,ITEM_SIZE,RESERVED,FILLER\r\n";
  ASSERT_EQ(r.out.substr(0, header.size()), header);
  // The line end in front ties the match to the start of a row, here the first after the header.
  // It also shows that the padding of the address fields is gone.
  EXPECT_NE(r.out.find("\r\n1,0000000A,ANN,SALES,ACME,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",00:00:00,0,,plain,,,0,,0,,\r\n2,0000000B,"), std::string::npos) << r.out;
  // Quotes inside the field are doubled and the line break stays as it is within the quotes, so
  // one record may cover several lines of the file.
  EXPECT_NE(r.out.find(",\"say \"\"hi\"\", then\r\nbye\","), std::string::npos) << r.out;
}

// Looks items up by id, so that the tests do not depend on the order of the output. Should an id
// come twice, its last line stays.
std::map<std::string, json> items_by_id(const std::string& out) {
  std::map<std::string, json> m;
  for (const json& j : lines_of(out)) m[j.at("item_id").get<std::string>()] = j;
  return m;
}

TEST(ExportItems, EachItemWithItsRecipientsNoteAndEnclosures) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  // Taken before the first export, to compare with the area once both exports have run.
  const AreaSnapshot before = area.snapshot();
  ExportRun r = run_export_here({area.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, json> items = items_by_id(r.out);
  ASSERT_EQ(items.size(), 4u);
  const json& a = items.at("0000000A");
  EXPECT_EQ(a.at("date"), "1990-01-01");
  EXPECT_EQ(a.at("time"), "01:00:00");
  ASSERT_EQ(a.at("recipients").size(), 2u);
  EXPECT_EQ(a.at("recipients")[0].at("record"), area.recno_of("0000000A", kAnn));
  EXPECT_EQ(a.at("recipients")[1].at("TO_USERID"), "BOB");
  EXPECT_EQ(a.at("note"), "Line one\r\nLine two");
  ASSERT_EQ(a.at("enclosures").size(), 2u);
  EXPECT_EQ(a.at("enclosures")[0].at("file").at("name"), "0000000A.E01");
  EXPECT_EQ(a.at("enclosures")[0].at("file").at("exists"), true);
  // The fixture fills an enclosure file with "enclosure of " and the item's id, so the size to
  // expect is 13 + 8 = 21 bytes.
  EXPECT_EQ(a.at("enclosures")[0].at("file").at("size"), std::string("enclosure of 0000000A").size());
  EXPECT_EQ(items.at("0000000B").at("note"), "");
  EXPECT_EQ(items.at("0000000B").at("time"), nullptr);
  EXPECT_EQ(items.at("0000000C").at("date"), nullptr);
  EXPECT_EQ(items.at("0000000D").at("note"), std::string(1200, 'x') + "end");

  // A missing enclosure file is told, not skipped.
  ASSERT_EQ(std::remove(area.file("0000000C.E01").c_str()), 0);
  r = run_export_here({area.path()});
  // A copy, not a reference: the map that items_by_id returns is gone at the end of this
  // statement.
  const json file = items_by_id(r.out).at("0000000C").at("enclosures").at(0).at("file");
  EXPECT_EQ(file.at("exists"), false);
  EXPECT_EQ(file.at("size"), nullptr);
  // Reading changed nothing, the lock file included (no claim counted).
  AreaSnapshot after = area.snapshot();
  EXPECT_EQ(after.lock_file, before.lock_file);
  EXPECT_EQ(after.of("0000000A"), before.of("0000000A"));
}

// The note text comes out as the access layer wrote it, deciphered with
// the key the purge reads (VARNOLT_CIPHER_KEY); another key gives other text.
TEST(ExportItems, NoteTextIsDecipheredWithTheKeyInForce) {
  // 45 characters (10 digits, 26 small letters and 9 capitals), the exact length that the message
  // checked further down demands.
  const char* key = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";
  // The fixture enciphers its notes in this process, so the key has to be in force while the area
  // is built. It is replaced right after, before any check can leave the test, so the export can
  // get this key from the environment alone.
  ASSERT_EQ(set_cipher_key(key), 0);
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn});
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + " of a note that spans several blocks.\r\n";
  a.note = text;
  MailArea area({a});
  set_cipher_key(kDevelopmentCipherKey);
  ASSERT_TRUE(area.ok()) << area.error();
  {
    ScopedEnv env("VARNOLT_CIPHER_KEY", key);
    ExportRun r = run_export_here({area.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(items_by_id(r.out).at("0000000A").at("note"), text);
  }
  {
    // Without the variable the export still ends with 0: a key that does not fit gives unreadable
    // text, not an error.
    ScopedEnv env("VARNOLT_CIPHER_KEY", nullptr);
    ExportRun r = run_export_here({area.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(items_by_id(r.out).at("0000000A").at("note"), text);
  }
  {
    // A key of the wrong length is refused before anything is written, so standard output stays
    // empty.
    ScopedEnv env("VARNOLT_CIPHER_KEY", "short");
    ExportRun r = run_export_here({area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_NE(r.err.find("VARNOLT_CIPHER_KEY must hold exactly 45"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The key belongs to the whole process, so it is put back for the tests that run after this one.
  set_cipher_key(kDevelopmentCipherKey);
}

TEST(ExportItems, CodePageTextsComeOutAsUtf8) {
  // The bytes 82, 9A and E1 mean the same in both code pages. 9B does not: it is the cent sign in
  // CP437 and the o with a stroke in CP850, so this byte shows which table was used.
  MailItemSpec a = item("0000000A", day("1/1/90"), 1, {kAnn}, "Caf\x82 \x9A\xE1 \x9B");
  // The literal is split because a hex escape takes every hex digit that follows it, and the
  // letter e would be read as part of it.
  a.note = "Gr\x81\xE1" "e";
  MailArea area({a});
  ASSERT_TRUE(area.ok()) << area.error();
  struct Case {
    const char* codepage;  // null: the default
    std::string subject;
    std::string note;
  };
  const std::vector<Case> cases = {
      {nullptr, "Caf\u00e9 \u00dc\u00df \u00a2", "Gr\u00fc\u00dfe"},
      {"CP437", "Caf\u00e9 \u00dc\u00df \u00a2", "Gr\u00fc\u00dfe"},
      {"CP850", "Caf\u00e9 \u00dc\u00df \u00f8", "Gr\u00fc\u00dfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codepage != nullptr ? c.codepage : "default");
    ScopedEnv env("VARNOLT_CODEPAGE", c.codepage);
    ExportRun r = run_export_here({area.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = items_by_id(r.out).at("0000000A");
    EXPECT_EQ(j.at("recipients")[0].at("SUBJECT"), c.subject);
    EXPECT_EQ(j.at("note"), c.note);
  }
  // Stays in force to the end of the test. A name the system cannot convert from has to end the
  // run with 9 and be repeated in the message.
  ScopedEnv env("VARNOLT_CODEPAGE", "NO-SUCH-CODEPAGE");
  ExportRun r = run_export_here({area.path()});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_NE(r.err.find("VARNOLT_CODEPAGE names a code page this system cannot convert from: NO-SUCH-CODEPAGE"),
            std::string::npos)
      << r.err;
}

// --cutoff and --user take what the purge takes: the records the model of
// the purge removes, and the addresses of the dry run's report lines.
TEST(ExportItems, CutoffAndUserSelectWhatThePurgeTakes) {
  TempDir top;
  const std::string dir = top.file("area");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The fixed seed gives the same area on each run, so a failure can be repeated.
  PurgeRun built = run_program(mkarea_program(), {dir, "--seed", "7", "--items", "120"});
  ASSERT_EQ(built.exit_code, 0) << built.out;
  const AreaSnapshot snap = snapshot_of(dir);
  ASSERT_TRUE(snap.ok) << snap.error;
  // The address of the first record in walk order, so the cases with a user are about somebody who
  // has records in this area.
  const MailAddress who = walk_order(snap).front().to;
  const std::string typed = who.userid + "@" + who.workgroup + "@" + host::upper_ascii(who.domain);
  struct Case {
    const char* date;
    bool by_user;
  };
  for (const Case& c : std::vector<Case>{{"12/31/93", false}, {"1/1/90", false}, {"0/0/0", false},
                                         {"12/31/99", true}, {"6/30/94", true}}) {
    SCOPED_TRACE(std::string(c.date) + (c.by_user ? " " + typed : ""));
    // The same selection for both programs: the export takes the user as the value of --user, the
    // purge as a last argument after the directory.
    std::vector<std::string> args = {"--cutoff", c.date};
    std::vector<std::string> purge = {"-n", c.date, dir};
    if (c.by_user) {
      args.insert(args.end(), {"--user", typed});
      purge.push_back(typed);
    }
    args.push_back(dir);
    ExportRun r = run_export_here(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Records are compared as pairs of item and record number, which are unique. Addresses go into
    // a multiset, because one user may receive many items and the number of times counts.
    std::set<std::pair<std::string, int32_t>> got;
    std::multiset<std::string> got_to;
    for (const json& j : lines_of(r.out)) {
      // An item none of whose recipients is selected must be left out altogether, not come out
      // with an empty list.
      EXPECT_FALSE(j.at("recipients").empty());
      for (const json& rec : j.at("recipients")) {
        got.insert({j.at("item_id").get<std::string>(), rec.at("record").get<int32_t>()});
        got_to.insert(host::upper_ascii(rec.at("TO_USERID").get<std::string>()) + "@" +
                      rec.at("TO_WORKGROUP").get<std::string>() + "@" + rec.at("TO_DOMAIN").get<std::string>());
      }
    }
    ExpectedPurge want = expected_purge(snap, day(c.date), c.by_user ? &who : nullptr);
    std::set<std::pair<std::string, int32_t>> want_set(want.removed.begin(), want.removed.end());
    EXPECT_EQ(got, want_set);
    // A dry run leaves the area as it is, so one area serves all the cases and the snapshot taken
    // at the start stays true.
    PurgeRun dry = run_purge_here(purge);
    ASSERT_EQ(dry.exit_code, 0) << dry.out;
    std::multiset<std::string> dry_to;
    std::istringstream in(dry.out);
    std::string line;
    while (std::getline(in, line)) {
      // The address stands between " To:", four characters long, and the next " - ": a line
      // holding " To:BOB@SALES@ACME - " gives BOB@SALES@ACME. The heading, which starts with "
      // Deleting", is skipped even if it holds " To:".
      size_t to = line.find(" To:");
      if (to == std::string::npos || line.rfind("  Deleting", 0) == 0) continue;
      dry_to.insert(line.substr(to + 4, line.find(" - ", to) - to - 4));
    }
    EXPECT_EQ(got_to, dry_to);
    // The text stops before a plural ending, so that it fits one record as well as many.
    EXPECT_NE(dry.out.find("DRY RUN: " + std::to_string(got.size()) + " recipient record"), std::string::npos) << dry.out;
  }
}

// A host on which every file of the area can only be read.
class ReadOnlyArea final : public host::HostWrapper {
 public:
  explicit ReadOnlyArea(int error) : HostWrapper(host::native_host()), error_(error) {}
  int open(const std::string& p, host::Access a, host::OpenInfo* info) override {
    // Set anew at each open: a refused open makes last_error give the chosen error, and the next
    // read-only open hands it back to the real host.
    denied_ = a != host::Access::kReadOnly;
    if (denied_) return -1;
    return HostWrapper::open(p, a, info);
  }
  int create(const std::string&) override {
    denied_ = true;
    return -1;
  }
  int remove(const std::string&) override {
    denied_ = true;
    return -1;
  }
  long write_at(int, const void*, size_t, int64_t) override {
    denied_ = true;
    return -1;
  }
  // Counts the attempts and passes them on, so the test can show that the export does not even try
  // to lock.
  int lock_region(int fd, int64_t off, int64_t n) override {
    ++locks;
    return HostWrapper::lock_region(fd, off, n);
  }
  int last_error() const override { return denied_ ? error_ : HostWrapper::last_error(); }
  int locks = 0;

 private:
  int error_;
  bool denied_ = false;
};

TEST(ExportItems, WorksOnAReadOnlyAreaAndCountsNothingInTheLockFile) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  const AreaSnapshot before = area.snapshot();
  // The exports of the writable area are the measure: the read-only runs below have to give the
  // same bytes.
  ExportRun writable = run_export_here({area.path()});
  ASSERT_EQ(writable.exit_code, 0) << writable.err;
  ExportRun table = run_export_here({"--table", "MAILENCL", area.path()});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // EROFS is what a file system mounted read-only reports, EACCES what missing permission reports.
  // The export has to fall back to reading in both cases.
  for (int error : {EROFS, EACCES}) {
    ReadOnlyArea ro(error);
    ScopedHost scope(&ro);
    ExportRun r = run_export_here({area.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, writable.out);
    ExportRun t = run_export_here({"--table", "MAILENCL", area.path()});
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.out, table.out);
    EXPECT_EQ(ro.locks, 0);  // a lock file opened read-only cannot be locked
  }
  const AreaSnapshot after = area.snapshot();
  EXPECT_EQ(after.items, before.items);
  EXPECT_EQ(after.lock_file, before.lock_file);
  // No lock file may stay attached in this process once an export has ended.
  EXPECT_EQ(lock_file_cache(), nullptr);
}

// The export reads MAILTOCO under its update lock: while another program
// holds the lock the export waits; a table held exclusively is respected.
TEST(ExportItems, ReadsUnderTheUpdateLockAndRespectsAnExclusiveOpen) {
  MailArea area(sample_items());
  ASSERT_TRUE(area.ok()) << area.error();
  ExportRun free_run = run_export_here({area.path()});
  ASSERT_EQ(free_run.exit_code, 0) << free_run.err;
  // Each table has 18 bytes of its own in the lock file, and these two are neighbours: slot 1
  // would have its exclusive byte at 36 and its update byte at 37.
  const uint32_t update_byte = 18 * kMailtocoSlot + 19;
  const uint32_t exclusive_byte = 18 * kMailtocoSlot + 18;
  {
    LockHolder holder;
    // The holder lets go by itself after 400 ms. Its time is already running when t0 is read, so
    // the wait is checked against 250 ms and not the full 400.
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{update_byte, 1}}, 400)) << holder.reply();
    const int64_t t0 = host::posix_host().monotonic_ms();
    ExportRun r = run_export_here({area.path()});
    const int64_t waited = host::posix_host().monotonic_ms() - t0;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, free_run.out);
    EXPECT_GE(waited, 250);
    holder.wait();
  }
  {
    LockHolder holder;
    // No time is given here, so the lock stays until stop(). The export has to give up with a
    // message instead of waiting.
    ASSERT_TRUE(holder.start(area.file("TALVERN.LOK"), {{exclusive_byte, 1}})) << holder.reply();
    ExportRun r = run_export_here({area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_NE(r.err.find("MAILTOCO: held exclusively by another program"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    holder.stop();
  }
}

// Standard output that fails: a closed pipe stops the export quietly, any
// other failure is named; both end with 9.
class BrokenOutput final : public host::HostWrapper {
 public:
  BrokenOutput(host::Host& base, int good_writes, int error) : HostWrapper(base), good_(good_writes), error_(error) {}
  long write_stdout(const void* b, size_t n) override {
    // The count is tested before it goes down: with 1 the first write passes and the second fails,
    // with 0 the first one fails.
    if (good_-- <= 0) {
      failed_ = true;
      return -1;
    }
    (void)b;
    // Reports the whole length as written but keeps nothing, as these tests look at the exit code
    // and standard error alone.
    return static_cast<long>(n);
  }
  int last_error() const override { return failed_ ? error_ : HostWrapper::last_error(); }

 private:
  int good_;
  int error_;
  bool failed_ = false;
};

// The export with standard output failing after good_writes writes
// (standard error kept).
ExportRun run_export_broken(const std::vector<std::string>& args, int good_writes, int error) {
  test_support::CaptureHost cap(host::current_host());
  // Laid over the capture, so writes to standard output meet the failure while standard error
  // still reaches the capture below. The order of the declarations matters: the scope ends first,
  // before the hosts it points to.
  BrokenOutput broken(cap, good_writes, error);
  ScopedHost scope(&broken);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string prog = "varnolt-export";
  argv.push_back(prog.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ExportRun run;
  run.exit_code = export_main(static_cast<int>(argv.size() - 1), argv.data());
  run.err = cap.err();
  return run;
}

TEST(ExportOutput, ClosedPipeFullDiskAndAFile) {
  std::vector<MailItemSpec> many;
  for (int i = 0; i < 300; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", i + 1);
    MailItemSpec s = item(id, day("1/1/90"), 1, {kAnn, kBob});
    s.note = std::string(400, 'n');
    many.push_back(s);
  }
  MailArea area(many);
  ASSERT_TRUE(area.ok()) << area.error();
  ExportRun whole = run_export_here({area.path()});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // The case of the closed pipe lets one write pass and fails the next, so the output must be too
  // large for a single write. Shrinking the sample could leave that failure unreached.
  ASSERT_GT(whole.out.size(), 200000u);  // more than one write
  {
    // The reader has gone after the first write, as when the output is piped into a program that
    // stops early. Nothing is said on standard error, but the exit code still tells of it.
    ExportRun r = run_export_broken({area.path()}, 1, EPIPE);
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.err, "");
  }
  {
    ExportRun r = run_export_broken({area.path()}, 0, ENOSPC);
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos) << r.err;
  }
  TempDir out;
  ExportRun to_file = run_export_here({"-o", out.file("items.jsonl"), area.path()});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  // The file has to hold the same bytes that standard output got, so -o changes the place and not
  // the form.
  std::vector<uint8_t> bytes = read_file(out.file("items.jsonl"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole.out);
  {
    // The disk fills once the file is made: every write to it fails.
    host::FaultHost full(host::posix_host());
    full.fill_local_disk(true);
    ScopedHost scope(&full);
    ExportRun r = run_export_here({"-o", out.file("full.jsonl"), area.path()});
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos) << r.err;
  }
}

TEST(ExportArguments, UnusableArgumentsAreRefusedAndNothingIsRead) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each case is refused on its arguments alone. Most name no directory at all, and the message
  // must quote the argument at fault where there is one.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--cutoff", "13/45/93"}, "the date 13/45/93 is not a calendar date"},
      {{"--user", "BOB@SALES"}, "must have the form USERID@WORKGROUP@DOMAIN"},
      {{"--user", "TOOLONGUSER@SALES@ACME"}, "USERID of the user mail address is longer than 9"},
      {{"--format", "xml"}, "--format is jsonl or csv, not xml"},
      {{"--format", "csv"}, "--format csv goes with --table"},
      {{"--table", "..\\OTHER"}, "not a table name: ..\\OTHER"},
      {{"--table", "MAILTOCO", "--cutoff", "1/1/90"}, "--cutoff and --user select mail items"},
      {{"--cutoff"}, "--cutoff needs a value"},
      {{"A", "B"}, "one mail-area directory only: B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ExportRun r = run_export_here(c.args);
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // An empty directory is a valid argument, so this run gets past those checks and fails on
  // opening the first table instead.
  TempDir empty;
  ExportRun r = run_export_here({empty.path()});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_NE(r.err.find("MAILTOCO: engine error 1002"), std::string::npos) << r.err;
}

}  // namespace
