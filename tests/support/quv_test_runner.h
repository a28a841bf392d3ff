// A STAND-IN for the tools a host class runs through its runner seam
// (bl_argv_runner.h): each run is answered in process from a function of its
// argument vector, nothing is started, and every argument vector is kept, so a
// test can hand a parser any output and count the runs it costs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bl_argv_runner.h"

namespace quvtest {

class ToolStandIn {
 public:
  struct Answer {
    std::string output;
    int exit_code = 0;
  };
  using Answers = std::function<Answer(const std::vector<std::string>& argv)>;

  explicit ToolStandIn(Answers answers);
  ToolStandIn(const ToolStandIn&) = delete;
  ToolStandIn& operator=(const ToolStandIn&) = delete;

  // The runner to give the class under test; it refers to this object, which
  // must outlive it. The result is filled as BlFunction::ExeArgv fills it for a
  // tool that printed the answer's output and exited with its status.
  bl::BlArgvRunner Runner();
  // Every run so far, its argument vector joined by single spaces.
  const std::vector<std::string>& Calls() const { return _calls; }
  // How many runs had `tool` as their program.
  size_t Runs(const std::string& tool) const;
  // Forgets the runs so far.
  void Clear() {
    _calls.clear();
    _programs.clear();
  }

 private:
  Answers _answers;
  std::vector<std::string> _calls;
  std::vector<std::string> _programs;
};

}  // namespace quvtest
