// The way a host class runs its tool as an argument vector. The classes that
// parse a tool's output (the iSCSI initiator, the LVM manager, the udev readers,
// a volume's listing) take one in their constructor; the default is
// bl::BlFunction::ExeArgv itself, so a caller that passes nothing runs the real
// tool. A fuzz target or a test passes its own function to hand a tool's output
// to the parser without running anything.
//
// A runner has ExeArgv's contract: `result` is never null and is filled as
// ExeArgv fills it (output, its lines, exit code), the run is bounded by
// `limit_ms` (bl_child_limits.h) and the stop request, and the result is true
// only when the tool started, exited with 0 and its output was complete.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bl_function.h"

namespace bl {

using BlArgvRunner =
    std::function<bool(const std::vector<std::string>& argv, BlExecResult* result, bool with_error, int limit_ms)>;

inline BlArgvRunner BlExeArgvRunner() {
  return [](const std::vector<std::string>& argv, BlExecResult* result, bool with_error, int limit_ms) {
    return BlFunction::ExeArgv(argv, result, with_error, limit_ms);
  };
}

}  // namespace bl
