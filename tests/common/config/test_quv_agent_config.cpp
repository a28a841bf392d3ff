#include <gtest/gtest.h>

#include <string>

#include "bl_test_support.h"
#include "quv_agent_config.h"

namespace {

struct ConfigCase {
  const char* text;
  bool ok;
  int level;
  int double_link;
};

TEST(QUVAgentConfigService, LoadsTheFourRequiredKeys) {
  const ConfigCase cases[] = {
      {"HostName=h1\nLogPath=/x\nLogOutLevel=3\nDoubleLinkFlag=1\n", true, 3, 1},
      {"HostName=\nLogPath=\nLogOutLevel=0\nDoubleLinkFlag= 0\nMasterIP=1.2.3.4\n", true, 0, 0},
      {"LogPath=/x\nLogOutLevel=3\nDoubleLinkFlag=1\n", false, 0, 0},
      {"HostName=h\nLogOutLevel=3\nDoubleLinkFlag=1\n", false, 0, 0},
      {"HostName=h\nLogPath=/x\nDoubleLinkFlag=1\n", false, 0, 0},
      {"HostName=h\nLogPath=/x\nLogOutLevel=2\n", false, 0, 0},
  };
  quvtest::TempDir dir;
  for (const ConfigCase& c : cases) {
    quvtest::WriteFile(dir / "quvagent.conf", c.text);
    std::string path = dir / "quvagent.conf";
    quv::QUVAgentConfigService& svc = quv::QUVAgentConfigService::Instance();
    EXPECT_EQ(c.ok, svc.Init(const_cast<char*>(path.c_str()))) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.level, svc.GetLogOutLevel()) << c.text;
      EXPECT_EQ(c.double_link, svc.GetDoubleLinkFlag()) << c.text;
      EXPECT_TRUE(svc.GetHostUUID().empty());
    }
  }
}

// A level or flag that is not a whole number in its range fails the start-up
// (LogOutLevel=abc used to pass every line as level 0); the reason names the
// key and the file.
TEST(QUVAgentConfigService, BadNumbersAndMissingKeysAreNamed) {
  quvtest::TempDir dir;
  const std::string path = dir / "quvagent.conf";
  const struct {
    const char* text;
    std::string reason;
  } cases[] = {
      {"HostName=h\nLogPath=/x\nLogOutLevel=abc\nDoubleLinkFlag=0\n",
       "invalid LogOutLevel in " + path + ": \"abc\" is not a number from 0 to 4"},
      {"HostName=h\nLogPath=/x\nLogOutLevel=5\nDoubleLinkFlag=0\n",
       "invalid LogOutLevel in " + path + ": \"5\" is not a number from 0 to 4"},
      {"HostName=h\nLogPath=/x\nLogOutLevel=2\nDoubleLinkFlag=1x\n",
       "invalid DoubleLinkFlag in " + path + ": \"1x\" is not a number from -2147483648 to 2147483647"},
      {"LogPath=/x\nLogOutLevel=2\nDoubleLinkFlag=0\n", "HostName is missing in " + path},
  };
  quv::QUVAgentConfigService& svc = quv::QUVAgentConfigService::Instance();
  for (const auto& c : cases) {
    quvtest::WriteFile(path, c.text);
    EXPECT_FALSE(svc.Init(const_cast<char*>(path.c_str()))) << c.text;
    EXPECT_EQ(c.reason, svc.LastError());
  }
  quvtest::WriteFile(path, "HostName=h\nLogPath=/x\nLogOutLevel= 4 \nDoubleLinkFlag=0\n");
  EXPECT_TRUE(svc.Init(const_cast<char*>(path.c_str())));
  EXPECT_EQ(4, svc.GetLogOutLevel());
  EXPECT_EQ("", svc.LastError());
}

TEST(QUVAgentConfigService, MissingFileAndNullPathFail) {
  quvtest::TempDir dir;
  std::string path = dir / "absent.conf";
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(const_cast<char*>(path.c_str())));
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(nullptr));
}

}  // namespace
