// The shared client-agent file and the host-id file are read at their fixed
// paths under /etc, so the file tests run in a forked child with a private
// mount namespace and a tmpfs over /etc.
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "bl_test_support.h"
#include "zq_agent_config.h"

namespace {

struct PathCase {
  const char* install;
  const char* relative;
  const char* log;
};

TEST(ZqSysConfig, PathsFollowTheInstallDirectory) {
  const PathCase cases[] = {
      {"/opt/zq_agent/vornask_quvagent/", "zq_agent/vornask_quvagent/", "/var/log/brenvik/"},
      {"/opt/acme/agent/", "acme/agent/", "/var/log/acme/agent/"},
      {"/home/optimus/bin/", "mus/bin/", "/var/log/mus/bin/"},
      {"/usr/local/bin/", "", "/var/log/"},
      {"", "", "/var/log/"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(c.relative, ZqSysConfig::RelativePathOf(c.install)) << c.install;
    EXPECT_EQ(c.log, ZqSysConfig::LogPathOf(c.install)) << c.install;
  }
}

// Runs `check` with a fresh /etc holding the given shared file (none when null)
// and host-id content (none when null); the child's exit code is the failing step.
int WithEtc(const char* shared, const char* hostid, int (*check)()) {
  return quvtest::RunInPrivateMountNamespace([=]() -> int {
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return 100;
    mkdir("/etc/zq_agent", 0755);
    mkdir("/etc/opt", 0755);
    mkdir("/etc/opt/brenvik", 0755);
    if (shared != nullptr) quvtest::WriteFile("/etc/zq_agent/qx_agent.conf", shared);
    if (hostid != nullptr) quvtest::WriteFile("/etc/opt/brenvik/hostid", hostid);
    return check();
  });
}

TEST(ZqSysConfig, MissingSharedFileMeansEncryptionOnAndEmptyValues) {
  EXPECT_EQ(0, WithEtc(nullptr, nullptr, []() -> int {
              ZqSysConfig cfg;
              if (!cfg.IsCryptoEnabled()) return 1;
              if (!cfg.GetServerIP().empty() || !cfg.GetClientName().empty()) return 2;
              if (!cfg.GetClientUUID().empty()) return 3;
              if (cfg.GetClientType() != 1 || cfg.IsSafeEnabled()) return 4;
              // Nothing was created in the other agent's directories.
              struct stat st;
              if (stat("/etc/opt/brenvik/hostid", &st) == 0) return 5;
              return 0;
            }));
}

TEST(ZqSysConfig, ReadsKeysAndTheClientUuid) {
  EXPECT_EQ(0, WithEtc("ServerIP = 10.0.0.9 \nClientName=node-a\nClientUuid=  u-1  \nEnableCrypto=0\nClientType=\n",
                       "hostid-ignored\n", []() -> int {
                         ZqSysConfig cfg;
                         if (cfg.GetServerIP() != "10.0.0.9") return 1;
                         if (cfg.GetClientName() != "node-a") return 2;
                         if (cfg.GetClientUUID() != "u-1") return 3;
                         if (cfg.IsCryptoEnabled()) return 4;
                         if (cfg.GetClientType() != 1) return 5;
                         return 0;
                       }));
  EXPECT_EQ(0, WithEtc("EnableCrypto=2\n", "abc-uuid\r\nmore", []() -> int {
              ZqSysConfig cfg;
              if (cfg.IsCryptoEnabled()) return 1;
              if (cfg.GetClientUUID() != "abc-uuid") return 2;
              return 0;
            }));
  EXPECT_EQ(0, WithEtc("EnableCrypto=x\n", "0123456789012345678901234567890123456789TAIL", []() -> int {
              ZqSysConfig cfg;
              if (cfg.IsCryptoEnabled()) return 1;
              if (cfg.GetHostid() != "0123456789012345678901234567890123456789") return 2;
              return 0;
            }));
  EXPECT_EQ(0, WithEtc("EnableCrypto=1\n", std::string("u2\0junk", 7).c_str(), []() -> int {
              ZqSysConfig cfg;
              if (!cfg.IsCryptoEnabled()) return 1;
              if (cfg.GetClientUUID() != "u2") return 2;
              return 0;
            }));
  EXPECT_EQ(0, WithEtc("", "", []() -> int {
              ZqSysConfig cfg;
              return cfg.GetHostid().empty() ? 0 : 1;
            }));
}

}  // namespace
