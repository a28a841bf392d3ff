// The set-up tool's copy of the agent configuration file: what it reads, and
// two set-ups rewriting one file at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bl_test_support.h"
#include "quv_setup_config.h"

namespace {

using quvtest::TempDir;

// Runs `body` in a forked child; its exit code, or -1 when it did not exit.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a regular file is read, and without waiting: a pipe without a writer
// would hold the tool for ever (the alarm ends the child instead).
TEST(QuvSetupConfig, ReadsRegularFilesOnly) {
  TempDir dir;
  const std::string pipe = dir / "pipe.conf";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "folder.conf").c_str(), 0755));
  for (const std::string& path : {pipe, dir / "folder.conf"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(0, InChild([&]() -> int {
                alarm(60);
                quv::QuvSetupConfig& config = quv::QuvSetupConfig::Instance();
                if (config.Init(path)) return 1;
                return config.GetValueAsString("ServerIP", nullptr) ? 2 : 0;
              }));
  }
}

// Two set-ups at once, each setting a key of its own many times: every
// rewrite keeps what the other wrote, so before each rewrite a set-up still
// finds its own last value, and at the end both are in the file with every
// key neither of them set.
TEST(QuvSetupConfig, TwoProcessesRewritingDifferentKeysLoseNothing) {
  TempDir dir;
  const std::string path = dir / "quvagent.conf";
  quvtest::WriteFile(path, "ServerIP=10.1.2.3\nHostName = node-a\n");
  const int kRewrites = 150;
  const auto setup = [&](const std::string& key, const std::string& tag) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    quv::QuvSetupConfig& config = quv::QuvSetupConfig::Instance();
    for (int i = 0; i < kRewrites; ++i) {
      if (!config.Init(path)) _exit(3);
      std::string value;
      if (i > 0 && (!config.GetValueAsString(key, &value) || value != tag + std::to_string(i - 1))) _exit(2);
      config.SetKeyValue(key, tag + std::to_string(i));
      if (!config.UpdateConfig(2)) _exit(1);
    }
    _exit(0);
  };
  const pid_t a = setup("MasterIP", "a-");
  const pid_t b = setup("SlaveIP", "b-");
  for (const pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_LT(0, pid);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const std::string last = std::to_string(kRewrites - 1);
  EXPECT_EQ("HostName = node-a\nMasterIP = a-" + last + "\nServerIP = 10.1.2.3\nSlaveIP = b-" + last + "\n",
            quvtest::ReadFile(path));
}

}  // namespace
