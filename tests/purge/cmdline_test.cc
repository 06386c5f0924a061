// The command line: usage and help, the mail-area path, the user address and
// the report header handed to the purge walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "purge/purge.h"
#include "tests/support/capture_host.h"

namespace {

const char kUsageText[] =
    "\n\nUSAGE: VARNOLT [delete date] {path to Talvern mail Area} {user mail address}\n"
    "    You MUST specify a date to delete items.  ALL mail items \n"
    "        dated on or before this date will be DELETED.  \n"
    "        If you do not specify a path, this program will try \n"
    "        to open the MAILTOCO file in the default directory. \n"
    "        If you specify a user mail address in the form \n"
    "        USERID@WORKGROUP@DOMAIN as the third parameter (the \n"
    "        second parameter MUST be the path to the mail area)\n"
    "        then only mail to that address will be deleted.\n";

// An argv of owned strings, with the program name in front.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : strs_{"VARNOLT"} {
    strs_.insert(strs_.end(), args.begin(), args.end());
    for (std::string& s : strs_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strs_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> strs_;
  std::vector<char*> ptrs_;
};

// Parses a command line with standard output captured; the request is
// released afterwards.
struct Parsed {
  int rc = -1;
  std::string out;
  std::string err;
  int opens = 0;
  purge_request req;
  std::string header;
  std::string date_text;
  std::string path;

  explicit Parsed(const std::vector<std::string>& a) {
    Args args(a);
    test_support::CaptureHost cap;
    rc = parse_command_line(args.argc(), args.argv(), &req);
    out = cap.out();
    err = cap.err();
    opens = cap.opens();
    if (req.report_line != nullptr) header = req.report_line;
    if (req.date_text != nullptr) date_text = req.date_text;  // argv goes with args
    path = req.area_path;
  }
  ~Parsed() { free_purge_request(&req); }
};

TEST(CommandLine, UsageWithoutADateOrOnRequest) {
  // No date, and every spelling of a usage request in the date's place
  // (never read as a date), also after an option.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"/?"}, {"-?"}, {"-h"}, {"-h", "F:\\MAIL"}, {"-n"}, {"--dry-run", "/?"}, {"-n", "-h"}};
  for (const auto& l : lines) {
    Args args(l);
    test_support::CaptureHost cap;
    EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
    EXPECT_EQ(cap.out(), kUsageText);
    EXPECT_EQ(cap.writes(), 9);  // line by line
    EXPECT_EQ(cap.opens(), 0);
  }
}

// --help: the usage text as it is, then the options, the environment, the
// exit codes and the check program, in lines that fit an 80-column screen;
// exit code 0, as a help that was asked for is no failure.
TEST(CommandLine, HelpExtendsTheUsageText) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"}, {"--help", "F:\\MAIL"}, {"-n", "--help", "1/1/90"}};
  for (const auto& l : lines) {
    Args args(l);
    test_support::CaptureHost cap;
    EXPECT_EQ(purge_main(args.argc(), args.argv()), 0);
    EXPECT_EQ(cap.opens(), 0);
    const std::string& out = cap.out();
    // The usage text without the two blank lines it begins with on errors.
    const std::string usage = std::string(kUsageText).substr(2);
    ASSERT_GT(out.size(), usage.size());
    EXPECT_EQ(out.substr(0, usage.size()), usage);
    std::string help = out.substr(usage.size());
    for (const char* word : {"-n, --dry-run", "-s, --summary", "--no-locking", "--lock-timeout SECONDS",
                             "--hold-ms N", "--sync", "--no-change-files", "--help", "--version",
                             "DRY RUN: N recipient records would be", "0/0/0", "1/1/2005", "2099",
                             "VARNOLT_DRIVE_X", "VARNOLT_CIPHER_KEY", "Exit code: 0", "9 after",
                             "varnolt-check [MAILDIR]"}) {
      EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // Every option of the command line's table is described.
    for (size_t i = 0; i < option_count(); ++i) {
      std::string label = option_label(i);
      std::string name = label.substr(label.find("--"));
      name = name.substr(0, name.find_first_of(" )"));
      EXPECT_NE(help.find("    " + (label[1] == '-' ? name : label.substr(0, 2) + ", " + name)), std::string::npos)
          << label;
    }
    size_t at = 0;
    while (at < help.size()) {
      size_t nl = help.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "the help ends without a line feed";
      EXPECT_LE(nl - at, 79u) << help.substr(at, nl - at);
      at = nl + 1;
    }
  }
}

TEST(CommandLine, Version) {
  for (const std::vector<std::string>& l :
       {std::vector<std::string>{"--version", "F:\\MAIL"}, {"-n", "--version", "1/1/90"}}) {
    Args args(l);
    test_support::CaptureHost cap;
    EXPECT_EQ(purge_main(args.argc(), args.argv()), 0);
    EXPECT_TRUE(std::regex_match(cap.out(), std::regex("varnolt [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << cap.out();
    EXPECT_EQ(cap.opens(), 0);
  }
}

// -n / --dry-run before the date: the same request, with the dry run set.
// After the date an argument is positional whatever it begins with.
TEST(CommandLine, DryRunOptionOnlyBeforeTheDate) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> same_as;  // the command line without options
    bool dry_run;
  };
  const Case cases[] = {
      {{"-n", "1/1/90", "F:\\MAIL"}, {"1/1/90", "F:\\MAIL"}, true},
      {{"--dry-run", "12/31/99"}, {"12/31/99"}, true},
      {{"-n", "--dry-run", "-n", "1/1/90", "F:", "joe@sales@hq"}, {"1/1/90", "F:", "joe@sales@hq"}, true},
      {{"1/1/90", "-n"}, {"1/1/90", "-n"}, false},
      {{"1/1/90", "--dry-run", "a@b@c"}, {"1/1/90", "--dry-run", "a@b@c"}, false},
      {{"1/1/90"}, {"1/1/90"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Parsed plain(c.same_as);
    Parsed p(c.args);
    ASSERT_EQ(p.rc, kCmdlineRun) << shown;
    EXPECT_EQ(p.out, "") << shown;
    EXPECT_EQ(p.req.dry_run, c.dry_run) << shown;
    EXPECT_EQ(p.header, plain.header) << shown;
    EXPECT_EQ(p.path, plain.path) << shown;
    EXPECT_EQ(p.req.cutoff_day, plain.req.cutoff_day) << shown;
    EXPECT_EQ(p.req.address_mode, plain.req.address_mode) << shown;
    EXPECT_STREQ(p.req.req_userid, plain.req.req_userid) << shown;
    EXPECT_EQ(p.date_text, c.same_as[0]) << shown;
  }
  EXPECT_EQ(Parsed({"1/1/90", "-n"}).path, "-n\\");
  // Through the entry, "-n" after the date names the mail area "-n", with
  // the hint on standard error.
  Args args({"1/1/90", "-n"});
  test_support::CaptureHost cap;
  EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
  EXPECT_EQ(cap.out(), "\n  Unable to open -n\\MAILTOCO.\n  (no such directory: -n)\n");
  EXPECT_EQ(cap.err().rfind("varnolt: -n after the date is read as the mail-area path: options go before the date\n", 0),
            0u)
      << cap.err();
}

// An option typed after the date: as the path it keeps its meaning with a
// hint on standard error; as the address, or after it (where it would be
// ignored, and a "-n" there would make a dry run a real purge), the run is
// refused with the hint before anything is opened.
TEST(CommandLine, OptionAfterTheDateGetsTheHint) {
  struct Case {
    std::vector<std::string> args;
    const char* refused;  // the argument named in the refusal, or null
    const char* hinted;   // the path named on standard error, or null
  };
  const Case cases[] = {
      {{"1/1/90", "-n"}, nullptr, "-n"},
      {{"1/1/90", "--summary"}, nullptr, "--summary"},
      {{"1/1/90", "-ns"}, nullptr, "-ns"},
      {{"1/1/90", "--lock-timeout=5"}, nullptr, "--lock-timeout=5"},
      {{"1/1/90", "-x"}, nullptr, nullptr},       // no option: just a path
      {{"1/1/90", "--"}, nullptr, nullptr},       // the path "--", as always
      {{"1/1/90", "--dryrun"}, nullptr, nullptr},
      {{"1/1/90", "F:\\MAIL", "-n"}, "-n", nullptr},
      {{"1/1/90", "F:\\MAIL", "--dry-run"}, "--dry-run", nullptr},
      {{"1/1/90", "F:\\MAIL", "joe@sales@hq", "-n"}, "-n", nullptr},
      {{"1/1/90", "F:\\MAIL", "joe@sales@hq", "extra", "--sync"}, "--sync", nullptr},
      {{"1/1/90", "F:\\MAIL", "joe@sales@hq", "extra"}, nullptr, nullptr},  // ignored, as always
      {{"--", "1/1/90", "F:\\MAIL", "joe@sales@hq", "-h"}, "-h", nullptr},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Parsed p(c.args);
    if (c.refused != nullptr) {
      EXPECT_EQ(p.rc, kCmdlineUsage) << shown;
      EXPECT_EQ(p.out, std::string("\n  The option ") + c.refused +
                           " comes after the date: options go before the date.\n" + kUsageText)
          << shown;
      EXPECT_EQ(p.opens, 0) << shown;
      EXPECT_EQ(p.req.report_line, nullptr) << shown;
      continue;
    }
    ASSERT_EQ(p.rc, kCmdlineRun) << shown << p.out;
    EXPECT_FALSE(p.req.dry_run) << shown;
    EXPECT_EQ(p.path, c.args[c.args[0] == "--" ? 2 : 1] + "\\") << shown;
    EXPECT_EQ(p.err, c.hinted == nullptr ? std::string()
                                         : std::string("varnolt: ") + c.hinted +
                                               " after the date is read as the mail-area path: options go "
                                               "before the date\n")
        << shown;
  }
}

// Short flags combine: "-ns" is "-n -s"; a letter that is no flag makes the
// whole argument unknown.
TEST(CommandLine, CombinedShortOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool dry_run;
    bool summary;
  };
  const Case cases[] = {
      {{"-ns", "1/1/90"}, true, true, true},
      {{"-sn", "1/1/90", "F:"}, true, true, true},
      {{"-nn", "1/1/90"}, true, true, false},
      {{"-s", "-n", "1/1/90"}, true, true, true},
      {{"-nsx", "1/1/90"}, false, false, false},
      {{"-nh", "1/1/90"}, false, false, false},
      {{"-n-s", "1/1/90"}, false, false, false},
  };
  for (const Case& c : cases) {
    Parsed p(c.args);
    if (!c.ok) {
      EXPECT_EQ(p.rc, kCmdlineUsage) << c.args[0];
      EXPECT_EQ(p.out, unknown_option_text(c.args[0].c_str()) + kUsageText) << c.args[0];
      EXPECT_EQ(p.opens, 0);
      continue;
    }
    ASSERT_EQ(p.rc, kCmdlineRun) << c.args[0] << p.out;
    EXPECT_EQ(p.req.dry_run, c.dry_run) << c.args[0];
    EXPECT_EQ(p.req.summary, c.summary) << c.args[0];
    EXPECT_EQ(p.date_text, "1/1/90");
  }
}

// A cut-off year from 00 to 29 in two digits stays in the 1900s, with the
// note on standard error (never in the report); four-digit years name
// 1900 to 2099, and their header shows the date as typed.
TEST(CommandLine, YearsOfThe2000sAndTheTwoDigitNote) {
  struct Case {
    const char* date;
    int32_t day;
    const char* note;
  };
  const Case cases[] = {
      {"12/31/00", 36889, "varnolt: 12/31/00 is read as 12/31/1900; write 12/31/2000 for the year 2000\n"},
      {"1/1/29", 47117, "varnolt: 1/1/29 is read as 1/1/1929; write 1/1/2029 for the year 2029\n"},
      {"1/1/30", 47482, nullptr},
      {"1/1/2005", 74876, nullptr},
      {"12/31/2099", 109573, nullptr},
      {"0/0/0", 0, nullptr},
  };
  for (const Case& c : cases) {
    for (bool dry : {false, true}) {
      std::vector<std::string> line = {c.date, "F:"};
      if (dry) line.insert(line.begin(), "-n");
      Parsed p(line);
      ASSERT_EQ(p.rc, kCmdlineRun) << c.date << p.out;
      EXPECT_EQ(p.req.cutoff_day, c.day) << c.date;
      EXPECT_EQ(p.out, "") << c.date;
      EXPECT_EQ(p.err, c.note != nullptr ? c.note : "") << c.date;
      EXPECT_NE(p.header.find(std::string(" dated on or before ") + c.date + "\n"), std::string::npos) << c.date;
    }
  }
  // A refused command line says nothing about the year.
  Parsed bad({"-x", "12/31/00"});
  EXPECT_EQ(bad.rc, kCmdlineUsage);
  EXPECT_EQ(bad.err, "");
}

// --hold-ms N (or --hold-ms=N) before the date: how long MAILTOCO's
// update lock may be kept across removals; 0 to 1000, default 10.
TEST(CommandLine, HoldMsOption) {
  struct Case {
    std::vector<std::string> args;
    int32_t hold_ms;  // -1: refused
  };
  const Case cases[] = {
      {{"1/1/90", "F:\\MAIL"}, kDefaultHoldMs},
      {{"--hold-ms", "0", "1/1/90"}, 0},
      {{"--hold-ms=25", "-n", "1/1/90", "F:\\MAIL"}, 25},
      {{"-n", "--hold-ms", "1000", "1/1/90"}, 1000},
      {{"--hold-ms", "5", "--hold-ms=7", "1/1/90"}, 7},
      {{"--hold-ms"}, -1},
      {{"--hold-ms", "1/1/90"}, -1},
      {{"--hold-ms", "1001", "1/1/90"}, -1},
      {{"--hold-ms=-1", "1/1/90"}, -1},
      {{"--hold-ms=", "1/1/90"}, -1},
      {{"--hold-ms", "99999999999", "1/1/90"}, -1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Parsed p(c.args);
    if (c.hold_ms < 0) {
      EXPECT_EQ(p.rc, kCmdlineUsage) << shown;
      EXPECT_EQ(p.out, std::string("\n  The option --hold-ms needs a number of milliseconds from 0 "
                                   "to 1000.\n") + kUsageText)
          << shown;
      EXPECT_EQ(p.opens, 0);
      continue;
    }
    ASSERT_EQ(p.rc, kCmdlineRun) << shown << p.out;
    EXPECT_EQ(p.req.hold_ms, c.hold_ms) << shown;
    EXPECT_EQ(p.date_text, "1/1/90") << shown;
  }
  // Only before the date: after it, it is the mail area's path.
  EXPECT_EQ(Parsed({"1/1/90", "--hold-ms"}).path, "--hold-ms\\");
  // Near misses are unknown options.
  EXPECT_EQ(Parsed({"--hold-msx", "1/1/90"}).rc, kCmdlineUsage);
  EXPECT_NE(Parsed({"--hold", "1/1/90"}).out.find("Unknown option --hold:"), std::string::npos);
}

// --hold-items N before the date: the removals a hold may take, 1 to 254,
// default 64; whether --hold-ms was given (else the bound follows the
// storage's round trip).
TEST(CommandLine, HoldItemsOption) {
  struct Case {
    std::vector<std::string> args;
    int32_t hold_items;  // -1: refused
    bool hold_ms_given;
  };
  const Case cases[] = {
      {{"1/1/90"}, kDefaultHoldItems, false},
      {{"--hold-items", "1", "1/1/90"}, 1, false},
      {{"--hold-items", "254", "--hold-ms", "10", "1/1/90"}, 254, true},
      {{"--hold-items", "0", "1/1/90"}, -1, false},
      {{"--hold-items", "255", "1/1/90"}, -1, false},
      {{"--hold-items", "x", "1/1/90"}, -1, false},
      {{"--hold-items"}, -1, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    Parsed p(c.args);
    if (c.hold_items < 0) {
      EXPECT_EQ(p.rc, kCmdlineUsage) << shown;
      EXPECT_EQ(p.out.find("\n  --hold-items needs a number of removals from 1 to 254.\n"), 0u) << shown << p.out;
      continue;
    }
    ASSERT_EQ(p.rc, kCmdlineRun) << shown << p.out;
    EXPECT_EQ(p.req.hold_items, c.hold_items) << shown;
    EXPECT_EQ(p.req.hold_ms_given, c.hold_ms_given) << shown;
  }
}

// Any other argument before the date that begins with "-" is refused: a
// mistyped option must not be taken as a date (a date text beginning with
// "-" would give day 0 and purge every undated item).
TEST(CommandLine, UnknownOptionIsRefusedBeforeAnythingIsOpened) {
  const std::vector<std::vector<std::string>> lines = {
      {"-x", "1/1/90"},           {"--dry", "1/1/90", "F:\\MAIL"}, {"-nx", "1/1/90"},
      {"-", "1/1/90"},            {"-1/1/90"},                     {"-n", "-x", "1/1/90"},
      {"--help=all"},             {"--DRY-RUN", "1/1/90"},         {"-N", "1/1/90"},
  };
  for (const auto& l : lines) {
    const std::string& bad = l[0] == "-n" ? l[1] : l[0];
    Parsed p(l);
    EXPECT_EQ(p.rc, kCmdlineUsage) << bad;
    EXPECT_EQ(p.out, unknown_option_text(bad.c_str()) + kUsageText) << bad;
    EXPECT_EQ(p.opens, 0);
    EXPECT_EQ(p.req.report_line, nullptr);
    EXPECT_FALSE(p.req.dry_run);
    EXPECT_EQ(p.path, "");
  }
  // The refusal names the argument and lists every option of the table,
  // in lines of at most 78 columns indented by two blanks.
  for (const std::string bad : {"-x", "--a-rather-long-unknown-option-that-fills-most-of-the-first-line"}) {
    const std::string text = unknown_option_text(bad.c_str());
    EXPECT_EQ(text.rfind("\n  Unknown option " + bad + ":", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" and --.\n")) << text;
    std::string flat;  // the text without its line breaks and indents
    size_t at = 1;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      // Only the first line may be longer, by as much as the argument.
      EXPECT_LE(line.size(), flat.empty() ? std::max<size_t>(78, bad.size() + 18) : 78u) << line;
      EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
      EXPECT_NE(line[2], ' ') << line;
      flat += (flat.empty() ? "" : " ") + line.substr(2);
      at = nl + 1;
    }
    EXPECT_NE(flat.find(bad + ": the options are -n (--dry-run), -s (--summary), "), std::string::npos) << text;
    for (const char* label : {"--no-locking,", "--lock-timeout SECONDS,", "--hold-ms N,", "--sync,", "--help,",
                              "--version"}) {
      EXPECT_NE(flat.find(label), std::string::npos) << label << " in " << text;
    }
    for (size_t i = 0; i < option_count(); ++i) {
      EXPECT_NE(flat.find(" " + option_label(i)), std::string::npos) << option_label(i) << " in " << text;
    }
  }

  // Through the entry, on an area path: exit code 9 and nothing opened.
  Args args({"-x", "1/1/90", "/nonexistent/varnolt-mail"});
  test_support::CaptureHost cap;
  EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
  EXPECT_EQ(cap.opens(), 0);
  EXPECT_EQ(cap.out().find("Unable to open"), std::string::npos) << cap.out();
}

TEST(CommandLine, HeaderWithAnAddressTypedInLowerCase) {
  Parsed p({"1/1/90", "F:\\MAIL", "joe@sales@hq"});
  ASSERT_EQ(p.rc, kCmdlineRun);
  EXPECT_EQ(p.out, "");  // the header is printed by the purge walk
  EXPECT_EQ(p.opens, 0);
  EXPECT_EQ(p.header,
            "\n  Deleting mail items To:JOE@SALES@HQ dated on or before 1/1/90\n"
            "     from F:\\MAIL\\MAILTOCO:\n\n");
  EXPECT_EQ(p.path, "F:\\MAIL\\");
  EXPECT_EQ(p.req.cutoff_day, 69397);  // 1 January 1990
  EXPECT_TRUE(p.req.address_mode);
  EXPECT_STREQ(p.req.req_userid, "JOE");
  EXPECT_STREQ(p.req.req_workgroup, "SALES");
  EXPECT_STREQ(p.req.req_domain, "HQ");
  EXPECT_GE(p.req.report_size, kReportLineSize);

  // The same address in upper case gives the same request.
  Parsed q({"1/1/90", "F:\\MAIL", "JOE@SALES@HQ"});
  ASSERT_EQ(q.rc, kCmdlineRun);
  EXPECT_EQ(q.header, p.header);
  EXPECT_EQ(q.req.cutoff_day, p.req.cutoff_day);
  EXPECT_STREQ(q.req.req_userid, p.req.req_userid);
  EXPECT_STREQ(q.req.req_workgroup, p.req.req_workgroup);
  EXPECT_STREQ(q.req.req_domain, p.req.req_domain);
}

TEST(CommandLine, HeaderWithoutAnAddress) {
  Parsed p({"12/31/99"});
  ASSERT_EQ(p.rc, kCmdlineRun);
  EXPECT_EQ(p.header,
            "\n  Deleting ALL mail items dated on or before 12/31/99\n     from MAILTOCO:\n\n");
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.req.cutoff_day, 73048);
  EXPECT_FALSE(p.req.address_mode);
  EXPECT_STREQ(p.req.req_userid, "");

  // The zero date is shown as typed and gives day 0; arguments after the
  // third are ignored.
  Parsed q({"00/0/00", "m", "a@b@c", "extra"});
  ASSERT_EQ(q.rc, kCmdlineRun);
  EXPECT_EQ(q.req.cutoff_day, 0);
  EXPECT_EQ(q.header,
            "\n  Deleting mail items To:A@B@C dated on or before 00/0/00\n     from m\\MAILTOCO:\n\n");
}

TEST(CommandLine, MailAreaPathKeepsItsDosForm) {
  struct Case {
    const char* arg;
    const char* path;
  };
  const Case cases[] = {
      {"F:", "F:.\\"},  // the current directory of drive F
      {"f:", "f:.\\"},
      {"F:\\MAIL", "F:\\MAIL\\"},
      {"F:\\MAIL\\", "F:\\MAIL\\"},
      {"F:MAIL", "F:MAIL\\"},
      {"/srv/mail", "\\srv\\mail\\"},
      {"/srv/mail/", "\\srv\\mail\\"},
      {"mail/area\\x", "mail\\area\\x\\"},
      {"..", "..\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Parsed p({"1/1/90", c.arg});
    ASSERT_EQ(p.rc, kCmdlineRun) << c.arg;
    EXPECT_EQ(p.path, c.path) << c.arg;
    EXPECT_EQ(p.header, std::string("\n  Deleting ALL mail items dated on or before 1/1/90\n"
                                    "     from ") +
                            c.path + "MAILTOCO:\n\n")
        << c.arg;
  }
}

TEST(CommandLine, PathThatDoesNotFitIsRefused) {
  // The request's area_path holds 131 characters and the NUL, counting the
  // separator that is appended.
  struct Case {
    std::string arg;
    bool fits;
  };
  const Case cases[] = {
      {std::string(130, 'a'), true},
      {std::string(131, 'a'), false},
      {std::string(130, 'a') + "\\", true},
      {std::string(131, 'a') + "\\", false},
      {std::string(130, 'a') + "/", true},
      {std::string(128, 'a') + ":", true},
      {std::string(129, 'a') + ":", false},
      {std::string(500, 'a'), false},
  };
  for (const Case& c : cases) {
    Parsed p({"1/1/90", c.arg, "a@b@c"});
    if (c.fits) {
      EXPECT_EQ(p.rc, kCmdlineRun) << c.arg.size();
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(p.path.size(), 131u) << c.arg;
      EXPECT_EQ(p.path.back(), '\\');
      EXPECT_NE(p.header.find(p.path + "MAILTOCO:"), std::string::npos);
    } else {
      EXPECT_EQ(p.rc, kCmdlineUsage) << c.arg.size();
      EXPECT_EQ(p.out,
                "\n  The path to the mail area is too long: at most 131 characters, with its "
                "final backslash.\n");
      EXPECT_EQ(p.path, "");
      EXPECT_EQ(p.req.report_line, nullptr);
      EXPECT_FALSE(p.req.address_mode);
    }
    EXPECT_EQ(p.opens, 0);
  }
  // Through the entry: refused with exit code 9.
  Args args({"1/1/90", std::string(300, 'p')});
  test_support::CaptureHost cap;
  EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
  EXPECT_EQ(cap.opens(), 0);
}

TEST(CommandLine, LongPathIsShownWhole) {
  const std::string date = "01/01/1990";
  Parsed p({date, std::string(130, 'd')});
  ASSERT_EQ(p.rc, kCmdlineRun);
  EXPECT_EQ(p.req.cutoff_day, 69397);
  const std::string expected = "\n  Deleting ALL mail items dated on or before " + date +
                               "\n     from " + std::string(130, 'd') + "\\MAILTOCO:\n\n";
  EXPECT_EQ(p.header, expected);
  EXPECT_GE(p.req.report_size, expected.size() + 1);
}

TEST(CommandLine, AddressThatCannotBeUsedIsRefused) {
  struct Case {
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"joe", "\n  The user mail address must have the form USERID@WORKGROUP@DOMAIN.\n"},
      {"joe@sales", "\n  The user mail address must have the form USERID@WORKGROUP@DOMAIN.\n"},
      {"joe@sales@hq@x", "\n  The user mail address must have the form USERID@WORKGROUP@DOMAIN.\n"},
      {"", "\n  The user mail address must have the form USERID@WORKGROUP@DOMAIN.\n"},
      {"@sales@hq", "\n  The USERID of the user mail address is empty.\n"},
      {"joe@@hq", "\n  The WORKGROUP of the user mail address is empty.\n"},
      {"joe@sales@", "\n  The DOMAIN of the user mail address is empty.\n"},
      {"@@", "\n  The USERID of the user mail address is empty.\n"},
      {"abcdefghij@s@h",
       "\n  The USERID of the user mail address is longer than 9 characters.\n"},
      {"j@abcdefghij@h",
       "\n  The WORKGROUP of the user mail address is longer than 9 characters.\n"},
      {"j@s@abcdefghij",
       "\n  The DOMAIN of the user mail address is longer than 9 characters.\n"},
      {"abcdefghijklmnopqrstu@s@domain", "\n  The user mail address is longer than 29 characters.\n"},
  };
  for (const Case& c : cases) {
    Parsed p({"1/1/90", "F:\\MAIL", c.address});
    EXPECT_EQ(p.rc, kCmdlineUsage) << c.address;
    EXPECT_EQ(p.out, std::string(c.message) + kUsageText) << c.address;
    EXPECT_EQ(p.opens, 0);
    EXPECT_EQ(p.req.report_line, nullptr);
    EXPECT_FALSE(p.req.address_mode);
    EXPECT_STREQ(p.req.req_userid, "");
    EXPECT_EQ(p.path, "");
  }
  // A 500-character address is refused without harm, through the entry.
  Args args({"1/1/90", "F:\\MAIL", std::string(250, 'u') + "@w@" + std::string(247, 'd')});
  test_support::CaptureHost cap;
  EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
  EXPECT_EQ(cap.out(),
            std::string("\n  The user mail address is longer than 29 characters.\n") + kUsageText);
}

TEST(CommandLine, AddressAtItsLimits) {
  // Nine characters in each part, 29 in all.
  Parsed p({"1/1/90", "F:", "abcdefghi@jklmnopqr@stuvwxyz1"});
  ASSERT_EQ(p.rc, kCmdlineRun);
  EXPECT_STREQ(p.req.req_userid, "ABCDEFGHI");
  EXPECT_STREQ(p.req.req_workgroup, "JKLMNOPQR");
  EXPECT_STREQ(p.req.req_domain, "STUVWXYZ1");
  EXPECT_EQ(p.header,
            "\n  Deleting mail items To:ABCDEFGHI@JKLMNOPQR@STUVWXYZ1 dated on or before 1/1/90\n"
            "     from F:.\\MAILTOCO:\n\n");
}

TEST(CommandLine, EntryHandsTheRequestOn) {
  // With a date, the entry hands the request to the purge walk and returns
  // what it returns; the walk is run against an empty directory here.
  Args args({"1/1/90", "/nonexistent/varnolt-mail"});
  test_support::CaptureHost cap;
  EXPECT_EQ(purge_main(args.argc(), args.argv()), 9);
  EXPECT_NE(cap.out().find("\\nonexistent\\varnolt-mail\\MAILTOCO"), std::string::npos)
      << cap.out();
}

TEST(JoinStrings, BuildsExtendsAndNeverOverflows) {
  char buf[16];
  EXPECT_EQ(join_strings(buf, sizeof buf, {"ab", "cd", "ef"}), 6u);
  EXPECT_STREQ(buf, "abcdef");
  // The destination itself as the first part: its text is extended.
  EXPECT_EQ(join_strings(buf, sizeof buf, {buf, "/LOCKED", "\n"}), 14u);
  EXPECT_STREQ(buf, "abcdef/LOCKED\n");
  // A null entry ends the list.
  EXPECT_EQ(join_strings(buf, sizeof buf, {"x", nullptr, "y"}), 1u);
  EXPECT_STREQ(buf, "x");
  // Too long: cut to the buffer, and the full length reported.
  char small[8];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(join_strings(small, 5, {"abc", "defg"}), 7u);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(small[5], 'z');
  // Measuring only.
  EXPECT_EQ(join_strings(nullptr, 0, {"abc", "de"}), 5u);
}

TEST(Counted, OneIsSingularEveryOtherCountPlural) {
  struct Case {
    int64_t n;
    const char* text;
  };
  const Case cases[] = {{0, "0 tables"}, {1, "1 table"}, {2, "2 tables"}, {11, "11 tables"},
                        {-1, "-1 tables"}, {4294967297LL, "4294967297 tables"}};
  for (const Case& c : cases) EXPECT_EQ(counted(c.n, "table", "tables"), c.text) << c.n;
}

TEST(Separators, ToBackslashesAndTrailingSeparator) {
  char t[16] = "a/b\\c/";
  to_backslashes(t);
  EXPECT_STREQ(t, "a\\b\\c\\");

  struct Case {
    const char* text;
    int16_t result;
    const char* after;
  };
  const Case cases[] = {
      {"", -1, ""},         {"a\\", -1, "a\\"},  {"a/", -1, "a/"}, {"Q:", 0, "Q:.\\"},
      {"dir", 0, "dir\\"},  {"F:\\X", 0, "F:\\X\\"},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::strcpy(buf, c.text);
    EXPECT_EQ(add_trailing_separator(buf, sizeof buf), c.result) << c.text;
    EXPECT_STREQ(buf, c.after) << c.text;
  }
  // No room for the separator: left as it is.
  char full[4] = "abc";
  EXPECT_EQ(add_trailing_separator(full, sizeof full), -2);
  EXPECT_STREQ(full, "abc");
  char drive[4] = "ab:";
  EXPECT_EQ(add_trailing_separator(drive, 5), -2);
  EXPECT_STREQ(drive, "ab:");
}

TEST(PrintText, WritesTheTextUnchanged) {
  test_support::CaptureHost cap;
  print_text("100% %s %n\\\n");
  EXPECT_EQ(cap.out(), "100% %s %n\\\n");
}

}  // namespace

// A cut-off date that is not a calendar date is refused before anything is
// opened, in a real run and a dry run alike: read as typed it could widen
// the purge (13/45/93 would be 2/14/94, 99/99/99 later than every item).
TEST(CommandLine, DateThatIsNoCalendarDateIsRefused) {
  for (const char* date : {"13/45/93", "99/99/99", "", "2/30/93", "2/29/00", "1/5", "1/5/88x",
                           "0/5/88", "1/0/88", "12/31/2100", "1/5/1899", "1/5/188", "soon", "-1/5/88", "1//5/88"}) {
    for (bool dry : {false, true}) {
      std::vector<std::string> line = {date, "/nonexistent/varnolt-mail"};
      if (dry) line.insert(line.begin(), "-n");
      if (date[0] == '-') line.insert(line.begin() + (dry ? 1 : 0), "--");
      Args args(line);
      test_support::CaptureHost cap;
      EXPECT_EQ(purge_main(args.argc(), args.argv()), 9) << date;
      EXPECT_EQ(cap.out(), std::string("\n  The date ") + date +
                               " is not a calendar date: give it as month/day/year, e.g. 12/31/93.\n" +
                               kUsageText)
          << date;
      EXPECT_EQ(cap.opens(), 0) << date;
    }
  }
  // The forms of a real date keep their meaning, and the header shows the
  // text as given.
  const int32_t jan5 = parse_date_text("1/5/88");
  for (const char* date : {"1/5/88", "01/05/88", "1-5-88", "010588", "1 5 88", "1.5.1988", "01051988"}) {
    Parsed p({date, "F:"});
    ASSERT_EQ(p.rc, kCmdlineRun) << date;
    EXPECT_EQ(p.req.cutoff_day, jan5) << date;
    EXPECT_NE(p.header.find(std::string(" dated on or before ") + date + "\n"), std::string::npos) << date;
  }
}

// "--" ends the options; -s, --no-locking and --lock-timeout SECONDS are
// read before the date; a --lock-timeout without a usable number is
// refused.
TEST(CommandLine, OptionsEndAndTheOptionsOfALiveShare) {
  Parsed p({"-s", "--no-locking", "--lock-timeout", "30", "--", "12/31/93", "F:"});
  ASSERT_EQ(p.rc, kCmdlineRun) << p.out;
  EXPECT_TRUE(p.req.summary);
  EXPECT_TRUE(p.req.no_locking);
  EXPECT_EQ(p.req.lock_timeout_s, 30);
  EXPECT_FALSE(p.req.dry_run);
  EXPECT_EQ(p.path, "F:.\\");
  Parsed q({"--summary", "--lock-timeout=0", "-n", "12/31/93"});
  ASSERT_EQ(q.rc, kCmdlineRun) << q.out;
  EXPECT_TRUE(q.req.summary);
  EXPECT_TRUE(q.req.dry_run);
  EXPECT_FALSE(q.req.no_locking);
  EXPECT_EQ(q.req.lock_timeout_s, 0);
  EXPECT_EQ(Parsed({"12/31/93"}).req.lock_timeout_s, -1);
  // After "--" an argument beginning with "-" is the date (and refused as
  // no date), and the next "--" is the path.
  Parsed r({"--", "--", "12/31/93"});
  EXPECT_EQ(r.rc, kCmdlineUsage);
  EXPECT_EQ(r.out.rfind("\n  The date -- is not a calendar date", 0), 0u) << r.out;
  Parsed t({"--", "12/31/93", "--"});
  ASSERT_EQ(t.rc, kCmdlineRun);
  EXPECT_EQ(t.path, "--\\");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--lock-timeout"}, {"--lock-timeout", "x", "12/31/93"},
        {"--lock-timeout", "-1", "12/31/93"}, {"--lock-timeout=", "12/31/93"},
        {"--lock-timeout", "86401", "12/31/93"}, {"--lock-timeout", "99999999999", "12/31/93"}}) {
    Parsed b(bad);
    EXPECT_EQ(b.rc, kCmdlineUsage) << bad[0];
    EXPECT_EQ(b.out, std::string("\n  --lock-timeout needs a number of seconds from 0 to 86400.\n") + kUsageText);
    EXPECT_EQ(b.opens, 0);
  }
}
