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
      {"HostName=\nLogPath=\nLogOutLevel=abc\nDoubleLinkFlag= 0\nMasterIP=1.2.3.4\n", true, 0, 0},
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

TEST(QUVAgentConfigService, MissingFileAndNullPathFail) {
  quvtest::TempDir dir;
  std::string path = dir / "absent.conf";
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(const_cast<char*>(path.c_str())));
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(nullptr));
}

}  // namespace
