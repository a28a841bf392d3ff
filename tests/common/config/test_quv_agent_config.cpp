/*
 * Loads key=value agent configuration files into the QUVAgentConfigService singleton through Init.
 * Init succeeds only when HostName, LogPath, LogOutLevel and DoubleLinkFlag are all present, then
 * exposes the numbers through getters. Every case reuses the same instance, so each Init replaces
 * what the previous load left, warnings included. Numbers that are not plain are accepted with
 * warnings. A missing key makes Init fail with LastError naming it and the file; a missing file or
 * a null path fails too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_test_support.h"
#include "quv_agent_config.h"

namespace {

// One file text and what Init must give. Level and double_link are checked only for rows that
// load.
struct ConfigCase {
  const char* text;
  bool ok;
  int level;
  int double_link;
};

TEST(QUVAgentConfigService, LoadsTheFourRequiredKeys) {
  // The second row shows that empty values still count as present, a leading space before 0 is
  // read, and an extra key is ignored. Each of the last four rows drops one required key.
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
    // Init takes a non-const char pointer, hence the cast.
    EXPECT_EQ(c.ok, svc.Init(const_cast<char*>(path.c_str()))) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.level, svc.GetLogOutLevel()) << c.text;
      EXPECT_EQ(c.double_link, svc.GetDoubleLinkFlag()) << c.text;
      // None of these files sets a host UUID, so it stays empty.
      EXPECT_TRUE(svc.GetHostUUID().empty());
    }
  }
}

// A level or flag whose text is not a plain number is read as far as it holds a
// number (none: 0) and the start goes on; one warning names the key, the file
// and the value used. A plain number is kept as it is, a level outside 0 to 4
// with a warning. A missing key still fails, naming the key and the file.
TEST(QUVAgentConfigService, NumbersAreReadAsFarAsTheyGoWithAWarning) {
  quvtest::TempDir dir;
  const std::string path = dir / "quvagent.conf";
  const std::string not_plain = " is not a plain number; the value used is ";
  const std::string outside = " is outside the levels 0 to 4; the value used is ";
  // Worked rows: "2abc" reads as 2 with a warning, while "+4" and " 3" are plain numbers. "-1" and
  // "9" are plain but outside 0 to 4 for the level; the flag gets no range check. 99999999999
  // stops at 2147483647.
  const struct {
    const char* level;
    const char* flag;
    int want_level;
    int want_flag;
    std::vector<std::string> warnings;
  } cases[] = {
      {"abc", "0", 0, 0, {"LogOutLevel in " + path + not_plain + "0"}},
      {" 3", "1", 3, 1, {}},
      {"+4", "-1", 4, -1, {}},
      {"2abc", "1x", 2, 1,
       {"LogOutLevel in " + path + not_plain + "2", "DoubleLinkFlag in " + path + not_plain + "1"}},
      {"-1", "7", -1, 7, {"LogOutLevel in " + path + outside + "-1"}},
      {"9", "0", 9, 0, {"LogOutLevel in " + path + outside + "9"}},
      {"", "", 0, 0, {"LogOutLevel in " + path + not_plain + "0", "DoubleLinkFlag in " + path + not_plain + "0"}},
      {"1", "abc", 1, 0, {"DoubleLinkFlag in " + path + not_plain + "0"}},
      {"1", "99999999999", 1, 2147483647, {"DoubleLinkFlag in " + path + not_plain + "2147483647"}},
  };
  quv::QUVAgentConfigService& svc = quv::QUVAgentConfigService::Instance();
  for (const auto& c : cases) {
    const std::string text = std::string("HostName=h\nLogPath=/x\nLogOutLevel=") + c.level +
                             "\nDoubleLinkFlag=" + c.flag + "\n";
    SCOPED_TRACE(text);
    quvtest::WriteFile(path, text);
    ASSERT_TRUE(svc.Init(const_cast<char*>(path.c_str()))) << svc.LastError();
    EXPECT_EQ(c.want_level, svc.GetLogOutLevel());
    EXPECT_EQ(c.want_flag, svc.GetDoubleLinkFlag());
    // Compared as a whole vector, so level warnings come before flag warnings and none may be
    // extra.
    EXPECT_EQ(c.warnings, svc.Warnings());
    EXPECT_EQ("", svc.LastError());
  }
  // The warnings of the last load go with it.
  const struct {
    const char* text;
    std::string reason;
  } missing[] = {
      {"LogPath=/x\nLogOutLevel=abc\nDoubleLinkFlag=0\n", "HostName is missing in " + path},
      {"HostName=h\nLogPath=/x\nDoubleLinkFlag=abc\n", "LogOutLevel is missing in " + path},
  };
  for (const auto& m : missing) {
    quvtest::WriteFile(path, m.text);
    // Both files also hold a number that is not plain, yet after the failed load Warnings is
    // empty.
    EXPECT_FALSE(svc.Init(const_cast<char*>(path.c_str()))) << m.text;
    EXPECT_EQ(m.reason, svc.LastError());
    EXPECT_TRUE(svc.Warnings().empty()) << m.text;
  }
}

TEST(QUVAgentConfigService, MissingFileAndNullPathFail) {
  quvtest::TempDir dir;
  std::string path = dir / "absent.conf";
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(const_cast<char*>(path.c_str())));
  EXPECT_FALSE(quv::QUVAgentConfigService::Instance().Init(nullptr));
}

}  // namespace
