// The host wrapper: every call reaches the target it was given, with its
// arguments and back with its answer, and a double that changes one call
// still passes all the others to its target (never to the native host).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/fault_host.h"
#include "host/host.h"
#include "host/host_wrapper.h"

namespace {

// A target that does nothing but note each call (its name and first
// argument) and answer with a value of its own, so that an answer that did
// not come from it shows.
class RecordingHost final : public host::Host {
 public:
  // Calls in the order they arrived, as the texts note() builds. Public so that the tests can
  // clear it before a call and compare it whole afterwards.
  std::vector<std::string> calls;

  // The numeric answers run from 101 to 129 with no two alike, so a call forwarded to the wrong
  // method shows in its answer as well as in the noted text. The output argument is left unfilled,
  // here and in the other overrides that have one.
  int open(const std::string& p, host::Access, host::OpenInfo*) override { return note("open " + p, 101); }
  int create(const std::string& p) override { return note("create " + p, 102); }
  int close(int fd) override { return note("close", 103, fd); }
  long read_at(int fd, void*, size_t, int64_t) override { return note("read_at", 104, fd); }
  long write_at(int fd, const void*, size_t, int64_t) override { return note("write_at", 105, fd); }
  int64_t size(int fd) override { return note("size", 106, fd); }
  int dup_close(int fd) override { return note("dup_close", 107, fd); }
  int sync(int fd) override { return note("sync", 108, fd); }
  int remove(const std::string& p) override { return note("remove " + p, 109); }
  // A yes-or-no call has no room for a number of its own, so it answers true: a wrapper that gave
  // false without asking its target would be noticed.
  bool exists(const std::string& p) override { return note("exists " + p, 1) != 0; }
  int identity(int fd, host::FileId*) override { return note("identity", 110, fd); }
  int rename(const std::string& from, const std::string&) override { return note("rename " + from, 111); }
  int list_dir(const std::string& d, std::vector<std::string>*) override { return note("list_dir " + d, 112); }
  int lock_region(int fd, int64_t, int64_t) override { return note("lock_region", 113, fd); }
  int unlock_region(int fd, int64_t, int64_t) override { return note("unlock_region", 114, fd); }
  bool unlock_spans_locks() override { return note("unlock_spans_locks", 1) != 0; }
  int current_drive() override { return note("current_drive", 115); }
  int current_dir(int drive, std::string*) override { return note("current_dir", 116, drive); }
  int64_t now() override { return note("now", 117); }
  int64_t monotonic_ms() override { return note("monotonic_ms", 118); }
  int64_t monotonic_us() override { return note("monotonic_us", 119); }
  // With nothing to return, the noted text is the sole proof that a pause arrived. No time passes
  // here, so the tests don't wait.
  void pause_ms(int ms) override { note("pause_ms", 0, ms); }
  void pause_us(int us) override { note("pause_us", 0, us); }
  // The length is noted instead of the first argument, which is a pointer and has no stable text:
  // 8 bytes give "write_stdout 8".
  long write_stdout(const void*, size_t n) override { return note("write_stdout", 120, static_cast<int>(n)); }
  long write_stderr(const void*, size_t n) override { return note("write_stderr", 121, static_cast<int>(n)); }
  bool stderr_is_terminal() override { return note("stderr_is_terminal", 1) != 0; }
  bool stdout_is_terminal() override { return note("stdout_is_terminal", 1) != 0; }
  int test_region(int fd, int64_t, int64_t) override { return note("test_region", 122, fd); }
  int create_local(const std::string& p, bool) override { return note("create_local " + p, 123); }
  int make_dir(const std::string& p) override { return note("make_dir " + p, 124); }
  int sync_dir(const std::string& p) override { return note("sync_dir " + p, 125); }
  int to_utf8(const std::string& cp, const std::string&, std::string*) override {
    return note("to_utf8 " + cp, 126);
  }
  int lock_region_shared(int fd, int64_t, int64_t) override { return note("lock_region_shared", 127, fd); }
  int stamp(int fd, FileStamp*) override { return note("stamp", 128, fd); }
  // Both arguments go into the text, the model first: take_owner(7, "K") is noted as "take_owner K
  // 7".
  int take_owner(int fd, const std::string& model) override { return note("take_owner " + model, 129, fd); }
  // A const method can't append to calls, so this one leaves no note. Its answer, 130, is checked
  // apart from the table of calls.
  int last_error() const override { return 130; }

 private:
  // A negative arg means there is no number to add, which is what the default of -1 relies on.
  // Zero still counts as a number: a pause of 0 ms would be noted as "pause_ms 0", while close(-1)
  // would be noted as plain "close".
  int note(const std::string& what, int answer, int arg = -1) {
    calls.push_back(arg >= 0 ? what + " " + std::to_string(arg) : what);
    return answer;
  }
};

// One call of the interface: how to make it, what the target notes and
// what it answers.
struct Call {
  // Must equal, character for character, the text RecordingHost builds for the arguments that make
  // passes.
  const char* noted;
  // Wide enough for the int, long and int64_t answers alike; bool answers become 1 or 0, and calls
  // returning nothing give 0.
  int64_t answer;
  std::function<int64_t(host::Host&)> make;
};

// Each entry has to agree with the matching override in RecordingHost, both in text and in answer.
// A method added to the interface is exercised by these tests only once it has an override there
// and an entry here.
std::vector<Call> every_call() {
  // Static so that the lambdas can use it without capturing it, and so that it still exists when
  // they run, after this function has returned. Its size is also the 8 in the noted texts of the
  // two write calls to the terminal streams.
  static char buf[8];
  return {
      {"open A", 101, [](host::Host& h) { return h.open("A", host::Access::kReadOnly, nullptr); }},
      {"create B", 102, [](host::Host& h) { return h.create("B"); }},
      {"close 7", 103, [](host::Host& h) { return h.close(7); }},
      {"read_at 7", 104, [](host::Host& h) { return h.read_at(7, buf, sizeof buf, 0); }},
      {"write_at 7", 105, [](host::Host& h) { return h.write_at(7, buf, sizeof buf, 0); }},
      {"size 7", 106, [](host::Host& h) { return h.size(7); }},
      {"dup_close 7", 107, [](host::Host& h) { return h.dup_close(7); }},
      {"sync 7", 108, [](host::Host& h) { return h.sync(7); }},
      {"remove C", 109, [](host::Host& h) { return h.remove("C"); }},
      {"exists D", 1, [](host::Host& h) { return h.exists("D") ? 1 : 0; }},
      {"identity 7", 110, [](host::Host& h) {
         host::FileId id;
         return h.identity(7, &id);
       }},
      {"rename E", 111, [](host::Host& h) { return h.rename("E", "F"); }},
      {"list_dir G", 112, [](host::Host& h) {
         std::vector<std::string> names;
         return h.list_dir("G", &names);
       }},
      {"lock_region 7", 113, [](host::Host& h) { return h.lock_region(7, 0, 1); }},
      {"unlock_region 7", 114, [](host::Host& h) { return h.unlock_region(7, 0, 1); }},
      {"unlock_spans_locks", 1, [](host::Host& h) { return h.unlock_spans_locks() ? 1 : 0; }},
      {"current_drive", 115, [](host::Host& h) { return h.current_drive(); }},
      {"current_dir 3", 116, [](host::Host& h) {
         std::string out;
         return h.current_dir(3, &out);
       }},
      {"now", 117, [](host::Host& h) { return h.now(); }},
      {"monotonic_ms", 118, [](host::Host& h) { return h.monotonic_ms(); }},
      {"monotonic_us", 119, [](host::Host& h) { return h.monotonic_us(); }},
      {"pause_ms 5", 0, [](host::Host& h) {
         // The call returns nothing, so the lambda supplies the 0 that the entry expects.
         h.pause_ms(5);
         return 0;
       }},
      {"pause_us 6", 0, [](host::Host& h) {
         h.pause_us(6);
         return 0;
       }},
      {"write_stdout 8", 120, [](host::Host& h) { return h.write_stdout(buf, sizeof buf); }},
      {"write_stderr 8", 121, [](host::Host& h) { return h.write_stderr(buf, sizeof buf); }},
      {"stderr_is_terminal", 1, [](host::Host& h) { return h.stderr_is_terminal() ? 1 : 0; }},
      {"stdout_is_terminal", 1, [](host::Host& h) { return h.stdout_is_terminal() ? 1 : 0; }},
      {"test_region 7", 122, [](host::Host& h) { return h.test_region(7, 0, 1); }},
      {"create_local H", 123, [](host::Host& h) { return h.create_local("H", true); }},
      {"make_dir I", 124, [](host::Host& h) { return h.make_dir("I"); }},
      {"sync_dir J", 125, [](host::Host& h) { return h.sync_dir("J"); }},
      {"to_utf8 CP437", 126, [](host::Host& h) {
         std::string out;
         return h.to_utf8("CP437", "x", &out);
       }},
      {"lock_region_shared 7", 127, [](host::Host& h) { return h.lock_region_shared(7, 0, 1); }},
      {"stamp 7", 128, [](host::Host& h) {
         host::Host::FileStamp s;
         return h.stamp(7, &s);
       }},
      {"take_owner K 7", 129, [](host::Host& h) { return h.take_owner(7, "K"); }},
  };
}

// A double that changes one call: standard output goes nowhere.
class NoOutput final : public host::HostWrapper {
 public:
  using HostWrapper::HostWrapper;
  // Claims that all n bytes were written, so a caller sees a complete write although the target
  // never hears of it.
  long write_stdout(const void*, size_t n) override { return static_cast<long>(n); }
};

// Every call made through h reaches target, once, and its answer comes
// back.
void expect_every_call_passed_on(host::Host& h, RecordingHost& target) {
  for (const Call& c : every_call()) {
    // Without this the notes of earlier entries would pile up, and the comparison below would fail
    // from the second entry on.
    target.calls.clear();
    EXPECT_EQ(c.make(h), c.answer) << c.noted;
    // Comparing the whole vector catches a call that was dropped, passed on twice or sent to
    // another method.
    EXPECT_EQ(target.calls, std::vector<std::string>{c.noted});
  }
  // Outside the loop because last_error() adds nothing to calls; only its answer can show that it
  // came from the target.
  EXPECT_EQ(h.last_error(), 130);
}

TEST(HostWrapper, PassesEveryCallToItsTargetAndItsAnswerBack) {
  // Declared before the wrapper, which refers to it, so that it is destroyed after it.
  RecordingHost target;
  host::HostWrapper wrapper(target);
  expect_every_call_passed_on(wrapper, target);
  // Compares addresses: the wrapper must hold the very object it was given, not a copy.
  EXPECT_EQ(&wrapper.target(), &target);
}

TEST(HostWrapper, ADoubleChangingOneCallPassesTheRestToItsTarget) {
  RecordingHost target;
  NoOutput quiet(target);
  for (const Call& c : every_call()) {
    target.calls.clear();
    int64_t got = c.make(quiet);
    // Made a std::string so that the characters are compared, not two pointers. The text has to
    // follow the entry in every_call(); if it no longer matched, the changed call would be judged
    // as a forwarded one and fail.
    if (std::string(c.noted) == "write_stdout 8") {
      // The size of the buffer, as NoOutput answers; 120 would mean that the target had answered
      // instead.
      EXPECT_EQ(got, 8);
      EXPECT_TRUE(target.calls.empty());
    } else {
      EXPECT_EQ(got, c.answer) << c.noted;
      EXPECT_EQ(target.calls, std::vector<std::string>{c.noted});
    }
  }
}

// The fault double, unarmed, changes nothing: every call, counted or not,
// reaches the host under it.
TEST(HostWrapper, TheFaultDoubleUnarmedPassesEveryCallOn) {
  RecordingHost target;
  // No fault is set after construction, so the shared check, last_error() included, must hold just
  // as it does for the plain wrapper.
  host::FaultHost fault(target);
  expect_every_call_passed_on(fault, target);
}

}  // namespace
