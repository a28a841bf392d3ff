/*
 * Answers runner calls in process. The lambda that Runner returns records each argument vector and
 * its program, asks the Answers function, and fills a BlExecResult whose output is cut to
 * kSHELL_OUTPUT_BUFFER bytes and split into lines by Pieces. It reports success only for a
 * complete output with exit status 0.
 */
#include "quv_test_runner.h"

#include <utility>

namespace quvtest {

namespace {

// ExeArgv's pieces: one a line without its "\n", a longer line in pieces of at
// most 1023 characters.
std::vector<std::string> Pieces(const std::string& text) {
  const size_t kPiece = 1023;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // For "ab\ncd" the pieces are "ab" and "cd"; a 2000-character line without a line feed gives
    // pieces of 1023 and 977.
    if (end - pos > kPiece) end = pos + kPiece;
    const bool has_nl = text[end - 1] == '\n';
    lines.emplace_back(text, pos, end - pos - (has_nl ? 1 : 0));
    pos = end;
  }
  return lines;
}

}  // namespace

ToolStandIn::ToolStandIn(Answers answers) : _answers(std::move(answers)) {}

bl::BlArgvRunner ToolStandIn::Runner() {
  return [this](const std::vector<std::string>& argv, bl::BlExecResult* result, bool, int) {
    std::string joined;
    for (const std::string& a : argv) joined += (joined.empty() ? "" : " ") + a;
    _calls.push_back(joined);
    _programs.push_back(argv.empty() ? std::string() : argv[0]);
    const Answer answer = _answers(argv);
    bl::BlExecResult r;
    r.started = true;
    r.output = answer.output.substr(0, bl::kSHELL_OUTPUT_BUFFER);
    // An output of exactly kSHELL_OUTPUT_BUFFER bytes also counts as incomplete.
    r.complete = r.output.size() < bl::kSHELL_OUTPUT_BUFFER;
    r.exit_code = answer.exit_code;
    r.lines = Pieces(r.output);
    *result = r;
    return r.complete && r.exit_code == 0;
  };
}

size_t ToolStandIn::Runs(const std::string& tool) const {
  size_t n = 0;
  for (const std::string& p : _programs) n += p == tool ? 1 : 0;
  return n;
}

}  // namespace quvtest
