// The shared client-agent file and the host-id file are read at their fixed
// paths under /etc, so the file tests run in a forked child with a private
// mount namespace and a tmpfs over /etc; the writers are tested there too, never
// on the machine's own files.
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "bl_file.h"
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
int WithEtc(const char* shared, const char* hostid, const std::function<int()>& check) {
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
  // A pipe at the host id's path is not opened (its read would wait for ever;
  // the alarm ends the child instead): no UUID, and a log line.
  EXPECT_EQ(0, WithEtc("ServerIP=10.0.0.9\n", nullptr, []() -> int {
              alarm(60);
              if (mkfifo("/etc/opt/brenvik/hostid", 0600) != 0) return 1;
              quvtest::CaptureFd err(2);
              ZqSysConfig cfg;
              if (!cfg.GetClientUUID().empty()) return 2;
              const std::string log = err.Stop();
              const char* const kLine = "get hostid failed: /etc/opt/brenvik/hostid is not a regular file";
              return log.find(kLine) == std::string::npos ? 3 : 0;
            }));
}

// The shared file as the other agent left it: a line without "=", a line with
// CR LF, blanks, a key this class does not know and no final line feed.
const char kShared[] =
    "# written by the other agent\nServerIP=10.0.0.9\r\nClientName = node-a\nEnableCrypto=0\n"
    "Other=  keep  me \n[section]\nClientType=3";

bool IsRoot() { return geteuid() == 0; }

TEST(ZqSysConfigWriters, EachSetterIsSavedAndReadBackAndOtherLinesStay) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  using Apply = std::function<void(ZqSysConfig&)>;
  using Read = std::function<std::string(ZqSysConfig&)>;
  auto raw = [](const char* key) {
    return [key](ZqSysConfig& c) {
      std::string v = "<missing>";
      c.GetValueAsString(key, &v);
      return v;
    };
  };
  const struct Row {
    const char* name;
    Apply apply;
    Read read;
    std::string expect;
    const char* old_line;  // the line the save replaces, or null for a new line
    std::string new_line;
  } rows[] = {
      {"ServerIP", [](ZqSysConfig& c) { c.SetServerIP("10.1.2.3"); }, [](ZqSysConfig& c) { return c.GetServerIP(); },
       "10.1.2.3", "ServerIP=10.0.0.9\r", "ServerIP = 10.1.2.3"},
      {"UserName", [](ZqSysConfig& c) { c.SetUserName("admin"); }, [](ZqSysConfig& c) { return c.GetUserName(); },
       "admin", nullptr, "UserName = admin"},
      {"ClientName", [](ZqSysConfig& c) { c.SetClientName(" node-b "); },
       [](ZqSysConfig& c) { return c.GetClientName(); }, "node-b", "ClientName = node-a", "ClientName = node-b"},
      {"ApiKey", [](ZqSysConfig& c) { c.SetAPIKey("k-123"); }, [](ZqSysConfig& c) { return c.GetAPIKey(); }, "k-123",
       nullptr, "ApiKey = k-123"},
      {"ControlIP", [](ZqSysConfig& c) { c.SetControlIP("10.0.1.1"); },
       [](ZqSysConfig& c) { return c.GetControlIP(); }, "10.0.1.1", nullptr, "ControlIP = 10.0.1.1"},
      {"DataIP", [](ZqSysConfig& c) { c.SetDataIP("10.0.2.1"); }, [](ZqSysConfig& c) { return c.GetDataIP(); },
       "10.0.2.1", nullptr, "DataIP = 10.0.2.1"},
      {"EnableCrypto on", [](ZqSysConfig& c) { c.SetCryptoEnabled(true); },
       [](ZqSysConfig& c) { return std::string(c.IsCryptoEnabled() ? "on" : "off"); }, "on", "EnableCrypto=0",
       "EnableCrypto = 1"},
      {"EnableCrypto off", [](ZqSysConfig& c) { c.SetCryptoEnabled(false); }, raw("EnableCrypto"), "0",
       "EnableCrypto=0", "EnableCrypto = 0"},
      {"ServerPort", [](ZqSysConfig& c) { c.SetServerPort(8000); }, raw("ServerPort"), "8000", nullptr,
       "ServerPort = 8000"},
      {"LogPath", [](ZqSysConfig& c) { c.SetLogPath("/var/log/other/"); }, raw("LogPath"), "/var/log/other/", nullptr,
       "LogPath = /var/log/other/"},
  };
  const std::string path = "/etc/zq_agent/qx_agent.conf";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected = kShared;
    if (row.old_line != nullptr) {
      expected.replace(expected.find(row.old_line), std::string(row.old_line).size(), row.new_line);
    } else {
      expected += "\n" + row.new_line + "\n";
    }
    EXPECT_EQ(0, WithEtc(kShared, nullptr, [&]() -> int {
                if (chmod(path.c_str(), 0604) != 0 || chown(path.c_str(), 123, 456) != 0) return 1;
                {
                  ZqSysConfig cfg;
                  row.apply(cfg);
                  // Only the object's copy changes until the save.
                  if (quvtest::ReadFile(path) != kShared) return 2;
                  if (!cfg.SaveConfig()) return 3;
                }
                ZqSysConfig again;
                if (row.read(again) != row.expect) return 4;
                if (quvtest::ReadFile(path) != expected) return 5;
                struct stat st;
                if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0604) return 6;
                if (st.st_uid != 123 || st.st_gid != 456) return 7;
                // No temporary file is left beside it.
                std::vector<std::string> dirs, files;
                bl::BlDirectory::BlDirGetSubDirsAndFiles("/etc/zq_agent", dirs, files);
                return files == std::vector<std::string>{"qx_agent.conf"} ? 0 : 8;
              }));
  }
}

TEST(ZqSysConfigWriters, SaveWritesOnlyWhatWasSetOverTheFileAsItIsNow) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(0, WithEtc(kShared, nullptr, []() -> int {
              const std::string path = "/etc/zq_agent/qx_agent.conf";
              ZqSysConfig cfg;
              cfg.SetClientName("node-b");
              cfg.SetServerPort(9000);
              // The other agent changes its file after this object read it.
              quvtest::WriteFile(path, "ServerIP=10.9.9.9\nServerPort=1\n");
              if (!cfg.SaveConfig()) return 1;
              if (quvtest::ReadFile(path) != "ServerIP=10.9.9.9\nServerPort = 9000\nClientName = node-b\n") return 2;
              // Saving again without a change leaves the file alone.
              struct stat before, after;
              if (stat(path.c_str(), &before) != 0 || !cfg.SaveConfig() || stat(path.c_str(), &after) != 0) return 3;
              return before.st_ino == after.st_ino ? 0 : 4;
            }));
  // With no shared file, a save of nothing creates none: the file is the other
  // agent's to create.
  EXPECT_EQ(0, WithEtc(nullptr, nullptr, []() -> int {
              ZqSysConfig cfg;
              if (!cfg.SaveConfig()) return 1;
              struct stat st;
              return stat("/etc/zq_agent/qx_agent.conf", &st) == 0 ? 2 : 0;
            }));
}

TEST(ZqSysConfigWriters, FailedSaveLeavesTheOldFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string path = "/etc/zq_agent/qx_agent.conf";
  // A folder that cannot be written, even by root: /etc remounted read-only.
  EXPECT_EQ(0, WithEtc(kShared, nullptr, [&]() -> int {
              if (mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 1;
              ZqSysConfig cfg;
              cfg.SetServerIP("10.1.2.3");
              if (cfg.SaveConfig()) return 2;
              return quvtest::ReadFile(path) == kShared ? 0 : 3;
            }));
  // A value that would add a line of its own (here a key the object did not
  // set) is refused rather than written.
  EXPECT_EQ(0, WithEtc(kShared, nullptr, [&]() -> int {
              ZqSysConfig cfg;
              cfg.SetServerIP("10.1.2.3\nEnableCrypto=1");
              if (cfg.SaveConfig()) return 1;
              return quvtest::ReadFile(path) == kShared ? 0 : 2;
            }));
}

TEST(ZqSysConfigWriters, SetHostidOverALongerIdLeavesItBehindTheNul) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string earlier = "an-earlier-and-much-longer-host-id\n";
  EXPECT_EQ(0, WithEtc("ServerIP=10.0.0.9\n", earlier.c_str(), [&]() -> int {
              ZqSysConfig cfg;
              if (!cfg.SetHostid("new-id")) return 1;
              if (cfg.GetHostid() != "new-id") return 2;
              if (ZqSysConfig().GetClientUUID() != "new-id") return 3;
              const std::string content = quvtest::ReadFile("/etc/opt/brenvik/hostid");
              return content == std::string("new-id\0", 7) + earlier.substr(7) ? 0 : 4;
            }));
}

TEST(ZqSysConfigWriters, OnlyTheWriterCreatesTheHostidFolder) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(0, WithEtc(nullptr, nullptr, []() -> int {
              if (rmdir("/etc/opt/brenvik") != 0 || rmdir("/etc/opt") != 0) return 1;
              ZqSysConfig cfg;
              if (!cfg.GetHostid().empty() || !cfg.GetClientUUID().empty()) return 2;
              struct stat st;
              if (stat("/etc/opt", &st) == 0) return 3;
              if (!cfg.SetHostid("h-1")) return 4;
              if (quvtest::ReadFile("/etc/opt/brenvik/hostid") != std::string("h-1\0", 4)) return 5;
              return cfg.GetClientUUID() == "h-1" ? 0 : 6;
            }));
  // Nothing can be written: the failure is logged with the id, nothing is created.
  EXPECT_EQ(0, WithEtc(nullptr, nullptr, []() -> int {
              if (rmdir("/etc/opt/brenvik") != 0) return 1;
              if (mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
              quvtest::CaptureFd err(2);
              if (ZqSysConfig().SetHostid("h-2")) return 3;
              if (err.Stop().find("set hostid failed, hostid=h-2") == std::string::npos) return 4;
              struct stat st;
              return stat("/etc/opt/brenvik", &st) != 0 ? 0 : 5;
            }));
}

// What is at a path, as far as a refused write must leave it: the kind, the
// link's text or the file's content.
std::string StateOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    return "link to " + std::string(target, readlink(path.c_str(), target, sizeof(target) - 1));
  }
  return "file " + quvtest::ReadFile(path);
}

// Every refusal of the writers: false, a log line that says why, and both files
// as they were. Values and keys that would not read back (control characters,
// CR among them), ports outside 1-65535, host ids the readers would cut, and
// what is at the shared file's path when it is no regular file.
TEST(ZqSysConfigWriters, RefusalsLeaveBothFilesAsTheyWere) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string path = "/etc/zq_agent/qx_agent.conf";
  const std::string hostid = "/etc/opt/brenvik/hostid";
  enum Place { FILE_AS_IT_IS, PIPE, LINK_TO_DEV_ZERO, LINK_TO_NOTHING, PIPE_BEFORE_THE_READ };
  const char* const kNotWritable = "Config entries cannot be written as lines";
  const char* const kNoPort = "is not a port from 1 to 65535: nothing saved";
  const char* const kHostidRefused = "set hostid refused";
  const char* const kNotRegular = "is not a regular file: refused";
  using Act = std::function<bool(ZqSysConfig&)>;
  auto save_ip = [](const std::string& ip) {
    return [ip](ZqSysConfig& c) {
      c.SetServerIP(ip);
      return c.SaveConfig();
    };
  };
  auto save_port = [](int port) {
    return [port](ZqSysConfig& c) {
      c.SetServerPort(port);
      return c.SaveConfig();
    };
  };
  auto set_hostid = [](const std::string& id) { return [id](ZqSysConfig& c) { return c.SetHostid(id); }; };
  const struct Row {
    const char* name;
    Place place;
    Act act;
    const char* log;
  } rows[] = {
      {"CR in a value", FILE_AS_IT_IS, save_ip("10.0.0.10\rEnableCrypto=0"), kNotWritable},
      {"LF in a value", FILE_AS_IT_IS, save_ip("10.0.0.10\nEnableCrypto=0"), kNotWritable},
      {"NUL in a value", FILE_AS_IT_IS, save_ip(std::string("10.0.0.10\0x", 11)), kNotWritable},
      {"tab inside a value", FILE_AS_IT_IS,
       [](ZqSysConfig& c) {
         c.SetClientName("node\tb");
         return c.SaveConfig();
       },
       kNotWritable},
      {"escape in a value", FILE_AS_IT_IS,
       [](ZqSysConfig& c) {
         c.SetLogPath("/var/log/\x1b[2J");
         return c.SaveConfig();
       },
       kNotWritable},
      {"DEL in a value", FILE_AS_IT_IS,
       [](ZqSysConfig& c) {
         c.SetAPIKey("k\x7f");
         return c.SaveConfig();
       },
       kNotWritable},
      {"CR in a key", FILE_AS_IT_IS, [](ZqSysConfig& c) { return c.WriteEntries({{"Server\rIP", "1"}}); },
       kNotWritable},
      {"LF in a key", FILE_AS_IT_IS, [](ZqSysConfig& c) { return c.WriteEntries({{"A\nServerIP", "1"}}); },
       kNotWritable},
      {"port 0", FILE_AS_IT_IS, save_port(0), kNoPort},
      {"port -1", FILE_AS_IT_IS, save_port(-1), kNoPort},
      {"port 65536", FILE_AS_IT_IS, save_port(65536), kNoPort},
      {"port INT_MIN", FILE_AS_IT_IS, save_port(INT_MIN), kNoPort},
      {"port INT_MAX", FILE_AS_IT_IS, save_port(INT_MAX), kNoPort},
      {"a good value beside a bad port", FILE_AS_IT_IS,
       [](ZqSysConfig& c) {
         c.SetClientName("node-b");
         c.SetServerPort(0);
         return c.SaveConfig();
       },
       kNoPort},
      {"host id of 41 characters", FILE_AS_IT_IS, set_hostid(std::string(41, 'h')), kHostidRefused},
      {"host id with a NUL", FILE_AS_IT_IS, set_hostid(std::string("ab\0cd", 5)), kHostidRefused},
      {"host id with a line feed", FILE_AS_IT_IS, set_hostid("ab\ncd"), kHostidRefused},
      {"host id with a CR", FILE_AS_IT_IS, set_hostid("ab\rcd"), kHostidRefused},
      {"client UUID of 41 characters", FILE_AS_IT_IS,
       [](ZqSysConfig& c) { return c.SetClientUuid(std::string(41, 'u')); }, kHostidRefused},
      {"a pipe at the path", PIPE, save_ip("10.1.1.1"), kNotRegular},
      {"a link to /dev/zero", LINK_TO_DEV_ZERO, save_ip("10.1.1.1"), kNotRegular},
      {"a link to nothing", LINK_TO_NOTHING, save_ip("10.1.1.1"),
       "is a link to a file that does not exist: refused, the link stays"},
      // The object's own read must not wait on the pipe: it reads no keys
      // (a key read would make this act a save that went through).
      {"a pipe at the path when the object is made", PIPE_BEFORE_THE_READ,
       [](ZqSysConfig& c) {
         if (!c.GetServerIP().empty() || !c.GetClientName().empty() || !c.IsCryptoEnabled()) return true;
         c.SetServerIP("10.1.1.1");
         return c.SaveConfig();
       },
       "Config file /etc/zq_agent/qx_agent.conf is not a regular file: not read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, WithEtc(kShared, "old-host-id\n", [&]() -> int {
                // A pipe would hold the writer for ever: the child ends instead.
                alarm(60);
                const bool first = row.place == PIPE_BEFORE_THE_READ;
                if (first && (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0640) != 0)) return 1;
                quvtest::CaptureFd err(2);
                ZqSysConfig cfg;
                if (row.place != FILE_AS_IT_IS && !first && unlink(path.c_str()) != 0) return 1;
                if (row.place == PIPE && mkfifo(path.c_str(), 0640) != 0) return 1;
                if (row.place == LINK_TO_DEV_ZERO && symlink("/dev/zero", path.c_str()) != 0) return 1;
                if (row.place == LINK_TO_NOTHING && symlink("/etc/zq_agent/gone.conf", path.c_str()) != 0) return 1;
                const std::string before = StateOf(path);
                const bool done = row.act(cfg);
                const std::string log = err.Stop();
                if (done) return 2;
                if (log.find(row.log) == std::string::npos) return 3;
                if (StateOf(path) != before) return 4;
                if (StateOf("/etc/zq_agent/gone.conf") != "missing") return 5;
                if (quvtest::ReadFile(hostid) != "old-host-id\n") return 6;
                std::vector<std::string> dirs, files;
                bl::BlDirectory::BlDirGetSubDirsAndFiles("/etc/zq_agent", dirs, files);
                return files == std::vector<std::string>{"qx_agent.conf"} ? 0 : 7;
              }));
  }
  // The ends of the port range are ports.
  for (int port : {1, 65535}) {
    EXPECT_EQ(0, WithEtc(kShared, nullptr, [port]() -> int {
                ZqSysConfig cfg;
                cfg.SetServerPort(port);
                if (!cfg.SaveConfig()) return 1;
                std::string saved;
                ZqSysConfig().GetValueAsString("ServerPort", &saved);
                return saved == std::to_string(port) ? 0 : 2;
              }))
        << port;
  }
}

// The host id is written in place, so only where a regular file (or nothing)
// is: a pipe would hold the writer, a device would get the id written into it,
// a link to nothing would have its target created. Each is refused, logged and
// left as it was.
TEST(ZqSysConfigWriters, HostidIsWrittenOverARegularFileOnly) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string hostid = "/etc/opt/brenvik/hostid";
  const std::string gone = "/etc/opt/brenvik/gone";
  const struct {
    const char* name;
    std::function<int()> place;
  } rows[] = {
      {"a pipe", [&] { return mkfifo(hostid.c_str(), 0640); }},
      {"a link to a device", [&] { return symlink("/dev/null", hostid.c_str()); }},
      {"a link to nothing", [&] { return symlink(gone.c_str(), hostid.c_str()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, WithEtc(kShared, nullptr, [&]() -> int {
                alarm(60);
                if (row.place() != 0) return 1;
                const std::string before = StateOf(hostid);
                quvtest::CaptureFd err(2);
                ZqSysConfig cfg;
                if (cfg.SetHostid("new-id")) return 2;
                if (err.Stop().find("set hostid refused: " + hostid + " is not a regular file") == std::string::npos) {
                  return 3;
                }
                if (StateOf(hostid) != before) return 4;
                return StateOf(gone) == "missing" ? 0 : 5;
              }));
  }
}

// A host-id write that fails leaves "ClientUuid" as it was, so a later save of
// another key keeps the UUID the file names.
TEST(ZqSysConfigWriters, FailedSetClientUuidKeepsTheStoredUuid) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(0, WithEtc("ClientUuid=old-uuid\nServerIP=10.0.0.9\n", nullptr, []() -> int {
              // The host-id path is a folder: nothing can be written there.
              if (mkdir("/etc/opt/brenvik/hostid", 0755) != 0) return 1;
              ZqSysConfig cfg;
              if (cfg.SetClientUuid("u-new")) return 2;
              if (cfg.GetClientUUID() != "old-uuid") return 3;
              cfg.SetServerIP("10.1.1.1");
              if (!cfg.SaveConfig()) return 4;
              if (quvtest::ReadFile("/etc/zq_agent/qx_agent.conf") != "ClientUuid=old-uuid\nServerIP = 10.1.1.1\n") {
                return 5;
              }
              return ZqSysConfig().GetClientUUID() == "old-uuid" ? 0 : 6;
            }));
}

// Two processes save different keys many times. Each save keeps the other's
// change: before each save a process still finds its own last value, and at
// the end both last values are there with every line neither of them set.
TEST(ZqSysConfigWriters, TwoProcessesSavingDifferentKeysLoseNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(0, WithEtc(kShared, nullptr, []() -> int {
              const int kSaves = 150;
              const auto saver = [](void (ZqSysConfig::*set)(const std::string&),
                                    std::string (ZqSysConfig::*get)(), const std::string& tag) {
                pid_t pid = fork();
                if (pid != 0) return pid;
                for (int i = 0; i < kSaves; ++i) {
                  ZqSysConfig cfg;
                  if (i > 0 && (cfg.*get)() != tag + std::to_string(i - 1)) _exit(2);
                  (cfg.*set)(tag + std::to_string(i));
                  if (!cfg.SaveConfig()) _exit(1);
                }
                _exit(0);
              };
              const pid_t a = saver(&ZqSysConfig::SetUserName, &ZqSysConfig::GetUserName, "a-");
              const pid_t b = saver(&ZqSysConfig::SetClientName, &ZqSysConfig::GetClientName, "b-");
              int rc = 0;
              for (pid_t pid : {a, b}) {
                int status = 0;
                if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 10;
                if (WEXITSTATUS(status) != 0) rc = 10 + WEXITSTATUS(status);
              }
              if (rc != 0) return rc;
              ZqSysConfig cfg;
              if (cfg.GetUserName() != "a-" + std::to_string(kSaves - 1)) return 20;
              if (cfg.GetClientName() != "b-" + std::to_string(kSaves - 1)) return 21;
              std::string expected = kShared;
              expected.replace(expected.find("ClientName = node-a"), 19, "ClientName = b-" + std::to_string(kSaves - 1));
              expected += "\nUserName = a-" + std::to_string(kSaves - 1) + "\n";
              return quvtest::ReadFile("/etc/zq_agent/qx_agent.conf") == expected ? 0 : 22;
            }));
}

TEST(ZqSysConfigWriters, SetClientUuidLeavesTheUuidToTheHostidFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(0, WithEtc("ClientUuid=old-uuid\nServerIP=10.0.0.9\n", "old-host-id-that-is-longer\n", []() -> int {
              ZqSysConfig cfg;
              if (!cfg.SetClientUuid("u-new")) return 1;
              if (cfg.GetClientUUID() != "u-new") return 2;
              // The file still names the old one until the save.
              if (ZqSysConfig().GetClientUUID() != "old-uuid") return 3;
              if (!cfg.SaveConfig()) return 4;
              if (quvtest::ReadFile("/etc/zq_agent/qx_agent.conf") != "ClientUuid = \nServerIP=10.0.0.9\n") return 5;
              return ZqSysConfig().GetClientUUID() == "u-new" ? 0 : 6;
            }));
}

}  // namespace
