// A client of the tableholder helper: another program, started as a child
// process, that has a table of a mail area open through the table access
// layer (with an ordinary or an exclusive claim) until it is stopped.
//
//   TableHolder holder;
//   ASSERT_TRUE(holder.start(area.path(), "MAILTOCO", false));
//   ... the test ...
//   holder.stop();   // or kill(): ended with SIGKILL, claims left behind
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testing_support {

// Another program with a table open, through the access layer.
class TableHolder {
 public:
  ~TableHolder() { stop(); }
  bool start(const std::string& dir, const std::string& table, bool exclusive) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string prog = std::string(VARNOLT_TESTS_BIN_DIR) + "/tableholder";
      std::vector<const char*> argv = {prog.c_str()};
      if (exclusive) argv.push_back("-x");
      argv.push_back(dir.c_str());
      argv.push_back(table.c_str());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    pollfd p{from_, POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 5000) == 1 && ::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line == "open";
  }
  // Ends it with SIGKILL, as a program killed with the table open.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    stop();
  }
  void stop() {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace testing_support
