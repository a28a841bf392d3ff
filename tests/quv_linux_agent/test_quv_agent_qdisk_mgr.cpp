// The quorum-disk manager of this build: request checks and the disk search
// through a stand-in locator (the host's disk inventory is not part of it).
#include <gtest/gtest.h>

#include <string>

#include "bl_test_support.h"
#include "quv_agent_qdisk_mgr.h"
#include "quv_message.h"

namespace {

QuvMessage Request(const std::string& text) {
  QuvMessage m;
  m.pushMessage(text);
  return m;
}

TEST(QUVAgentQdiskMgr, CheckAndAddAnswerTheSearchCodes) {
  quvtest::TempDir dir;
  quvtest::WriteFile(dir / "disk", "x");
  const std::string disk = dir / "disk";
  // The locator maps a serial to a device path: S-OK to a file that exists, S-GONE to a path that
  // does not exist, and any other serial to an empty string, which is expected to give the same
  // codes as an unknown serial.
  quv::QUVAgentQdiskMgr mgr([&](const std::string& serial) {
    if (serial == "S-OK") return disk;
    if (serial == "S-GONE") return dir / "missing";
    return std::string();
  });
  // Each case pairs one request text with the code expected from checkQdisk and the code expected
  // from addQdisk; text that is not JSON gets different codes from the two calls.
  struct Case {
    std::string text;
    int check;
    int add;
  } cases[] = {
      {"{\"control_type\":4,\"control_code\":2,\"serial_id\":\"S-OK\",\"offset\":0}", 0, 6049},
      {"{\"control_type\":4,\"control_code\":2,\"serial_id\":\"S-NONE\",\"offset\":0}", 6048, 6048},
      {"{\"control_type\":4,\"control_code\":2,\"serial_id\":\"S-GONE\",\"offset\":0}", 6049, 6049},
      {"{\"control_type\":4,\"control_code\":2,\"serial_id\":\"\",\"offset\":0}", 6048, 6048},
      {"not json", 6047, 250},
  };
  for (const Case& c : cases) {
    // A fresh message for each call, so that addQdisk does not see what checkQdisk did with the
    // first one.
    QuvMessage m1 = Request(c.text);
    EXPECT_EQ(c.check, mgr.checkQdisk(&m1)) << c.text;
    QuvMessage m2 = Request(c.text);
    EXPECT_EQ(c.add, mgr.addQdisk(&m2)) << c.text;
  }
  // The remaining operations are expected to return fixed codes after the table, and
  // heatbeatDownProc is the one that returns 1.
  EXPECT_EQ(0, mgr.checkQdiskStatus());
  EXPECT_EQ(0, mgr.delQdisk());
  EXPECT_EQ(1, mgr.heatbeatDownProc());
  EXPECT_EQ(0, mgr.heatbeatRecoverProc());
}

TEST(QUVAgentQdiskMgr, DefaultFindsNoDisk) {
  // A manager built without a locator is expected to find no disk for any serial, giving the same
  // code as S-NONE above.
  quv::QUVAgentQdiskMgr mgr;
  QuvMessage m = Request("{\"control_type\":4,\"control_code\":2,\"serial_id\":\"ANY\"}");
  EXPECT_EQ(6048, mgr.checkQdisk(&m));
}

}  // namespace
