// The storage manager with the real storage facade on a fixture disk (a loop
// device with an ext4 partition, shown as SCSI disk "sdq") inside a private
// mount namespace: a stop leaves a mount that a process holds, stop-all kills
// that process and unmounts. Access paths lie under the namespace's own /run.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <string>

#include "bl_test_support.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "quv_test_disks.h"
#include "zq_common_error.h"

namespace {

using quvtest::IsMountPoint;

const char kDirA[] = "/run/quv-store-mgr/a";
const char kDirB[] = "/run/quv-store-mgr/b";

std::string Request(int code, int expected) {
  return "{\"control_type\":4,\"control_code\":" + std::to_string(code) +
         ",\"storage\":[{\"serial_id\":\"Q-MGR-1\",\"expected_status\":" + std::to_string(expected) +
         ",\"current_status\":0,\"vol_list\":[{\"vol_name\":\"sdq1\",\"offset\":\"2048\",\"expected_status\":" +
         std::to_string(expected) + ",\"access_path_list\":[{\"access_path\":\"" + kDirA +
         "\"},{\"access_path\":\"" + kDirB + "\"}]}]}]}";
}

int Send(int (quv::QuvAgentStorageMgr::*op)(void*), quv::QuvAgentStorageMgr& mgr, int code, int expected) {
  QuvMessage msg;
  msg.pushMessage(Request(code, expected));
  msg.quvagentInitMsg();
  return (mgr.*op)(&msg);
}

TEST(StorageMgrOnDisks, StopLeavesAHeldMountStopAllKillsTheHolderAndUnmounts) {
  quvtest::DiskFixtures disks;
  quvtest::FixtureDisk sdq = quvtest::ScsiDisk("sdq", "Q-MGR-1", "", 65536);
  sdq.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(sdq));
  quv::QuvAgentStorageMgr mgr;
  ASSERT_TRUE(mgr.init());
  ASSERT_EQ(0, Send(&quv::QuvAgentStorageMgr::addTaskRes, mgr, 5, 1));
  ASSERT_EQ(0, Send(&quv::QuvAgentStorageMgr::StartRes, mgr, 9, 1));
  ASSERT_TRUE(IsMountPoint(kDirA));
  ASSERT_TRUE(IsMountPoint(kDirB));

  quvtest::DirectoryHolder holder(kDirA);
  // A stop kills nothing: the held mount stays and the stop fails.
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Send(&quv::QuvAgentStorageMgr::StopRes, mgr, 8, 2));
  EXPECT_TRUE(IsMountPoint(kDirA));
  EXPECT_TRUE(holder.Alive());

  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_TRUE(holder.WasKilled());
  EXPECT_FALSE(IsMountPoint(kDirA));
  EXPECT_FALSE(IsMountPoint(kDirB));
  EXPECT_TRUE(mgr.TaskList().empty());
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
