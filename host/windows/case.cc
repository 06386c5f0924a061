// The case of file names on Windows: the file system matches names without
// regard to case itself, so a path resolves to itself.
#include "host/host.h"

namespace host {

std::string resolve_case(const std::string& host_path) { return host_path; }

}  // namespace host
