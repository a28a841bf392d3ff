// Shared pieces of the fuzz targets: a scratch file for readers that take a
// path, and a hard stop when a target finds a contradiction (libFuzzer reports
// it as a crash with the input that caused it).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// A file of this process in memory (/dev/shm, so the writer's flush costs
// nothing), removed at exit; rewritten per input.
inline const std::string& ScratchPath(const char* name) {
  static const std::string path = std::string("/dev/shm/quvfuzz-") + name + "-" + std::to_string(getpid());
  static const bool removed_at_exit = [] {
    std::atexit([] { std::remove(path.c_str()); });
    return true;
  }();
  (void)removed_at_exit;
  return path;
}

inline void WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

[[noreturn]] inline void Contradiction(const char* what) {
  std::fprintf(stderr, "fuzz contradiction: %s\n", what);
  std::abort();
}

}  // namespace quvfuzz
