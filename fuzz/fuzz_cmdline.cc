// Fuzz target: the command line of the purge.  The input is split at NUL
// bytes into up to five arguments (date, mail-area path, address, and
// more), which are read with parse_command_line exactly as the program
// reads its own.  The usage texts it prints are dropped.
//
// Besides memory errors the target fails when a request that is ready to
// run breaks its limits: address parts longer than 9 characters, or a
// mail-area path that is neither empty nor ends with a backslash.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "purge/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzzing::install_quiet_host();
    ready = true;
  }
  // Each argument is a separate allocation of exactly its own length, so a
  // read past its NUL shows.
  std::vector<char*> args;
  args.push_back(strdup("varnolt"));
  size_t start = 0;
  for (size_t i = 0; i <= size && args.size() < 6; ++i) {
    if (i == size || data[i] == 0) {
      if (i == size && start == size && args.size() > 1) break;
      size_t n = i - start;
      char* a = static_cast<char*>(std::malloc(n + 1));
      std::memcpy(a, data + start, n);
      a[n] = '\0';
      args.push_back(a);
      start = i + 1;
    }
  }
  std::vector<char*> argv = args;
  argv.push_back(nullptr);

  purge_request req;
  int r = parse_command_line(static_cast<int>(args.size()), argv.data(), &req);
  if (r == kCmdlineRun) {
    if (std::strlen(req.req_userid) >= kAddressPartSize || std::strlen(req.req_workgroup) >= kAddressPartSize ||
        std::strlen(req.req_domain) >= kAddressPartSize) {
      fuzzing::fail("address part too long");
    }
    size_t len = strnlen(req.area_path, kMailAreaPathSize);
    if (len >= kMailAreaPathSize) fuzzing::fail("mail-area path not terminated");
    if (len > 0 && req.area_path[len - 1] != '\\') fuzzing::fail("mail-area path without its separator");
    if (req.report_line == nullptr || req.report_size < kReportLineSize ||
        std::memchr(req.report_line, 0, req.report_size) == nullptr) {
      fuzzing::fail("report line not terminated");
    }
    free_purge_request(&req);
  } else if (r != kCmdlineUsage && r != kCmdlineVersion) {
    fuzzing::fail("unknown result");
  }
  for (char* a : args) std::free(a);
  return 0;
}
