// Facts about the running program and the host, read from /proc. Static
// functions without state; any thread may call them. Failures give an empty
// result and one line on standard output.
#pragma once

#include <string>

namespace bl {

class BlSysInfo {
 public:
  // File name of the running executable (no directory), empty on failure.
  static std::string GetProgramName();
};

}  // namespace bl
