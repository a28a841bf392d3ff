// Program name of the running executable, also when its path is too long.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bl_sysinfo.h"

namespace {

// When started as a probe, print the program name and leave before GoogleTest runs.
const int kProbe = [] {
  if (std::getenv("QUV_PROGNAME_PROBE") != nullptr) {
    std::string name = bl::BlSysInfo::GetProgramName();
    std::printf("[%s]\n", name.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}();

std::string RunProbe(const std::string& exe) {
  std::string cmd = "QUV_PROGNAME_PROBE=1 '" + exe + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(BlSysInfo, ProgramNameIsTheBareExecutableName) {
  (void)kProbe;
  EXPECT_EQ(bl::BlSysInfo::GetProgramName(), "bl_api_code_test_bl_sysinfo");
}

TEST(BlSysInfo, ProgramNameOfACopyUnderShortAndTooLongPaths) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quv_progname_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path short_copy = root / "quvagent";
  fs::copy_file(self, short_copy);
  EXPECT_EQ(RunProbe(short_copy.string()), "[quvagent]\n");

  // A target of 256 bytes or more cannot be read whole: empty name and a notice.
  fs::path deep = root;
  while (deep.string().size() < 260) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path long_copy = deep / "quvagent";
  fs::copy_file(self, long_copy);
  EXPECT_EQ(RunProbe(long_copy.string()), "Current System Not Surport Proc.\n[]\n");
}

}  // namespace
