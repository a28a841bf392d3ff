// Shared pieces of the fuzz targets: a scratch file or folder for readers that
// take a path, an input cut into the outputs of several tools, a stand-in run
// of a tool that hands back such an output, and a hard stop when a target finds
// a contradiction (libFuzzer reports it as a crash with the input that caused
// it).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_log.h"
#include "bl_log_manager.h"

namespace quvfuzz {

// Only error lines are formatted: the readers' info lines would cost more
// than the reading itself.
inline bool QuietLog() {
  bl::BlSingleton<bl::BlLogManager>::Instance().SetOutputLevel(bl::BL_LOG_LEVEL_ERROR);
  return true;
}
static const bool g_quiet_log = QuietLog();

// The scratch names of this process, removed (with their contents) at exit.
inline void RemovedAtExit(const std::string& path) {
  static std::vector<std::string>* const paths = [] {
    static std::vector<std::string> list;
    std::atexit([] {
      std::error_code ec;
      for (const std::string& p : list) std::filesystem::remove_all(p, ec);
    });
    return &list;
  }();
  for (const std::string& p : *paths) {
    if (p == path) return;
  }
  paths->push_back(path);
}

// A file of this process in memory (/dev/shm, so the writer's flush costs
// nothing), one per name, removed at exit; rewritten per input.
inline std::string ScratchPath(const std::string& name) {
  const std::string path = "/dev/shm/quvfuzz-" + name + "-" + std::to_string(getpid());
  RemovedAtExit(path);
  return path;
}

inline void WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// A folder of this process in memory, one per name, removed with its contents
// at exit.
inline std::string ScratchDir(const std::string& name) { return ScratchPath(name); }

// Empties the scratch folder and makes it again.
inline void ResetDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  if (ec) std::abort();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  WriteScratch(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A file's bytes as they are; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The input cut at every line that holds only "%%" (the seeds are written so),
// padded with empty sections up to `count`. A section keeps its line ends.
inline std::vector<std::string> Sections(const uint8_t* data, size_t size, size_t count) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out(1);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (text.compare(pos, end - pos, nl == std::string::npos ? "%%" : "%%\n") == 0) {
      out.emplace_back();
    } else {
      out.back().append(text, pos, end - pos);
    }
    pos = end;
  }
  while (out.size() < count) out.emplace_back();
  return out;
}

// What bl::BlFunction::ExeArgv would hand back for a tool that printed
// `output` and exited with `exit_code`: the output kept up to the runner's cap,
// cut into the same pieces of at most 1023 characters.
inline bool FakeRun(const std::string& output, int exit_code, bl::BlExecResult* result) {
  bl::BlExecResult r;
  r.started = true;
  r.output = output.substr(0, bl::kSHELL_OUTPUT_BUFFER);
  r.complete = r.output.size() < bl::kSHELL_OUTPUT_BUFFER;
  r.exit_code = exit_code;
  size_t pos = 0;
  while (pos < r.output.size()) {
    size_t nl = r.output.find('\n', pos);
    size_t end = nl == std::string::npos ? r.output.size() : nl + 1;
    if (end - pos > 1023) end = pos + 1023;
    const bool has_nl = r.output[end - 1] == '\n';
    r.lines.emplace_back(r.output, pos, end - pos - (has_nl ? 1 : 0));
    pos = end;
  }
  *result = r;
  return r.complete && r.exit_code == 0;
}

[[noreturn]] inline void Contradiction(const char* what) {
  std::fprintf(stderr, "fuzz contradiction: %s\n", what);
  std::abort();
}

}  // namespace quvfuzz
