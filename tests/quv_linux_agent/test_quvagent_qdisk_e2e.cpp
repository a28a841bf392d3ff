// The installed quvagent with a quorum disk, end to end, against the simulated
// HA server inside the private machine of the end-to-end tests (private mount
// and network namespaces, fixture disks). The shared disk is a fixture disk
// over a loop device; the server reads and writes its records through the loop
// device's backing file with its own byte encoding.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_test_support.h"
#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"
#include "quv_test_load.h"
#include "quv_test_netns.h"
#include "quv_test_pinned.h"
#include "quv_test_qdisk_e2e.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace quvtest;

// The quorum area's start on the first disk (16 MiB): away from every page
// blkid reads (the first 256 KiB, powers of two up to 4 MiB, the last 1.6 MiB).
const uint64_t kOffset = 8 * 1024 * 1024;
const uint64_t kOffset2 = 1024 * 1024;  // on the second disk
const char kVip[] = "192.168.46.200";
const char kTaskPath[] = "/run/quv-qd-store/a";  // the task disk's access path
const char kHandshakeSent[] = "send hand shak to server success";  // logged at each connection

std::unique_ptr<quv::QuvHaSimServer> StartServer(uint16_t port) {
  quv::QuvHaSimConfig c;
  c.port = port;
  std::unique_ptr<quv::QuvHaSimServer> server(new quv::QuvHaSimServer(c));
  EXPECT_TRUE(server->Start()) << server->LastError();
  return server;
}

template <typename Pred>
bool WaitFor(Pred pred, seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

// The agent has a thread that stays in the kernel (state D): a transfer of a
// frozen disk, as a thread in an ordinary transfer is there only for a moment.
::testing::AssertionResult StuckInTheKernel(pid_t agent) {
  if (!WaitFor([&]() { return StuckThreads(agent) >= 1; }, seconds(10))) {
    return ::testing::AssertionFailure() << "no thread of the agent in state D";
  }
  std::this_thread::sleep_for(milliseconds(300));
  if (StuckThreads(agent) < 1) return ::testing::AssertionFailure() << "a thread of the agent left state D";
  return ::testing::AssertionSuccess();
}

// One scenario, several facts: the heartbeat advances once the disk is added;
// during a short stall of the disk (its path lost for a few seconds) the same
// disk added again is answered 6049 and its heartbeat goes on after the stall;
// a new disk added while the heartbeat is stuck gets a heartbeat of its own;
// during an outage (the server is gone, reconnections are refused) the stop-all
// the server writes on the disk is executed and answered, the task's virtual
// IP goes away, and its disk's volume is unmounted, the process that held the
// mount killed; after the reconnection the heartbeat stays still until the
// disk is added again; at the next outage the same block is executed again.
TEST(QdiskE2E, HeartbeatStopAllFromTheDiskAndForgottenAtReconnection) {
  ResetAgentState();
  DiskFixtures disks;
  FixtureDisk quorum = ScsiDisk("sdq", "QD-E2E-1", "", 32768);
  quorum.freezable = true;
  ASSERT_TRUE(disks.Add(quorum));
  ASSERT_TRUE(disks.Add(ScsiDisk("sdp", "QD-E2E-2", "", 4096)));
  FixtureDisk task_disk = ScsiDisk("sdr", "QD-E2E-TASK", "", 65536);
  task_disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(task_disk));
  quv::QuvHaSimQdisk qdisk(disks.ImageOf("sdq"), kOffset);
  ASSERT_TRUE(ShOk("ip link add eq0 address 02:52:00:00:e1:00 type veth peer name eq1 "
                   "address 02:52:00:00:e1:01 && ip link set eq0 up && ip link set eq1 up && "
                   "ip addr add 192.168.46.10/24 dev eq0"));
  auto server = StartServer(0);
  const uint16_t port = server->Port();
  AgentSetup s;
  s.port = port;
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();

  // The task with its virtual IP and its disk, added and started, and the quorum disk,
  // checked and added: independent requests, sent at once (the agent batches
  // its acknowledgements about once a second) and answered by sequence number.
  const std::string task = std::string(",\"net\":[{\"ip\":\"") + kVip +
                          "\",\"mask\":\"255.255.255.0\",\"gateway\":\"192.168.46.1\","
                          "\"mac\":\"02:52:00:00:e1:00\",\"expected_status\":1,\"cur_status\":2}]"
                          ",\"storage\":[{\"serial_id\":\"QD-E2E-TASK\",\"expected_status\":1,\"current_status\":2,"
                          "\"vol_list\":[{\"vol_name\":\"sdr1\",\"offset\":\"2048\",\"expected_status\":1,"
                          "\"access_path_list\":[{\"access_path\":\"" + kTaskPath + "\"}]}]}]";
  const std::string qd = ",\"serial_id\":\"QD-E2E-1\",\"offset\":\"" + std::to_string(kOffset) + "\"";
  const std::string requests[] = {ControlRequest(4, 5, task), ControlRequest(4, 9, task),
                                  ControlRequest(4, 2, ",\"serial_id\":\"QD-E2E-1\""), ControlRequest(4, 3, qd)};
  uint64_t seq = 0;
  for (const std::string& text : requests) ASSERT_TRUE(server->SendRequest(text, ++seq)) << text;
  for (uint64_t i = 1; i <= seq; ++i) {
    quv::QuvHaSimPacket reply;
    ASSERT_TRUE(server->WaitForAck(i, seconds(30), &reply)) << requests[i - 1];
    EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << requests[i - 1] << " -> " << reply.Text();
  }
  EXPECT_EQ(1u, LabelsOf(kVip).size());
  ASSERT_TRUE(IsMountPoint(kTaskPath)) << AgentLogText();
  DirectoryHolder holder(kTaskPath);

  auto counter = [&]() {
    uint64_t c = 0;
    EXPECT_TRUE(qdisk.ReadHeartbeat(&c)) << qdisk.LastError();
    return c;
  };
  EXPECT_TRUE(WaitFor([&]() { return counter() >= 2; }, seconds(15))) << counter();

  // The disk stalls. Its pages that blkid reads stay in memory (as when another
  // reader keeps them), so the add's disk scan does not wait on it; its
  // quorum area is left out, so the agent's direct writes there are not refused.
  PinnedPages pins("/dev/sdq", kOffset, 4096);
  ASSERT_TRUE(pins.ok());
  ThawOnExit thaw(disks);
  quv::QuvHaSimPacket reply;
  const uint64_t before_stall = counter();
  ASSERT_TRUE(disks.Freeze("sdq"));
  ASSERT_TRUE(StuckInTheKernel(agent.pid()));
  // The same disk again: its lock stays held by the stuck write, so the add
  // fails; the running heartbeat is kept and goes on after the stall.
  ASSERT_TRUE(server->Request(ControlRequest(4, 3, qd), ++seq, seconds(30), &reply)) << AgentLogText();
  EXPECT_EQ(6049, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  ASSERT_TRUE(disks.Thaw("sdq"));
  EXPECT_TRUE(WaitFor([&]() { return counter() > before_stall + 1; }, seconds(15))) << AgentLogText();

  // Stalled again: a new disk, added well within the join bound, gets a
  // heartbeat thread of its own that writes it while the old one is stuck.
  ASSERT_TRUE(disks.Freeze("sdq"));
  ASSERT_TRUE(StuckInTheKernel(agent.pid()));
  const std::string qd2 = ",\"serial_id\":\"QD-E2E-2\",\"offset\":\"" + std::to_string(kOffset2) + "\"";
  ASSERT_TRUE(server->Request(ControlRequest(4, 3, qd2), ++seq, seconds(30), &reply)) << AgentLogText();
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  quv::QuvHaSimQdisk second(disks.ImageOf("sdp"), kOffset2);
  uint64_t first_write = 0;
  EXPECT_TRUE(WaitFor([&]() { return second.ReadHeartbeat(&first_write) && first_write > 0; }, seconds(15)))
      << AgentLogText();
  EXPECT_TRUE(WaitFor([&]() {
    uint64_t c = 0;
    return second.ReadHeartbeat(&c) && c > first_write;
  }, seconds(15))) << AgentLogText();
  ASSERT_TRUE(disks.Thaw("sdq"));
  // Back to the first disk for the rest.
  ASSERT_TRUE(server->Request(ControlRequest(4, 3, qd), ++seq, seconds(30), &reply));
  EXPECT_EQ(0, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  const uint64_t back = counter();
  EXPECT_TRUE(WaitFor([&]() { return counter() > back; }, seconds(15))) << AgentLogText();

  // Outage: the server goes away, so every reconnection is refused.
  server->Stop();
  server.reset();
  ASSERT_TRUE(qdisk.WriteCommand(7, quv::kQuvHaSimQdiskStopAll));
  uint32_t answer_seq = 0, answer_result = 1;
  EXPECT_TRUE(WaitFor(
      [&]() { return qdisk.ReadAnswer(&answer_seq, &answer_result) && answer_seq == 7; }, seconds(20)))
      << AgentLogText();
  EXPECT_EQ(0u, answer_result);
  EXPECT_TRUE(LabelsOf(kVip).empty());
  EXPECT_TRUE(holder.WasKilled());
  EXPECT_FALSE(IsMountPoint(kTaskPath));
  const uint64_t during = counter();
  EXPECT_TRUE(WaitFor([&]() { return counter() > during; }, seconds(10))) << during << "\n" << AgentLogText();
  // No connection came through during the outage: the first is the only one.
  const std::string outage = AgentLogText();
  EXPECT_EQ(outage.find(kHandshakeSent), outage.rfind(kHandshakeSent)) << outage;

  // Back: a new handshake, and no heartbeat until the disk is added again.
  server = StartServer(port);
  ASSERT_TRUE(server->WaitForHandshake(seconds(30))) << AgentLogText();
  const uint64_t after = counter();
  std::this_thread::sleep_for(milliseconds(4500));
  EXPECT_EQ(after, counter());
  EXPECT_TRUE(qdisk.ReadAnswer(&answer_seq, &answer_result));
  EXPECT_EQ(7u, answer_seq);
  // Added again: a new heartbeat, its counter starting over from 0.
  ASSERT_TRUE(server->SendRequest(ControlRequest(4, 3, qd), 1));
  quv::QuvHaSimPacket readd;
  ASSERT_TRUE(server->WaitForAck(1, seconds(30), &readd));
  EXPECT_EQ(0, ParseJson(readd.Text())["error_code"].asInt()) << readd.Text();
  EXPECT_TRUE(WaitFor([&]() {
    const uint64_t c = counter();
    return c != after && c >= 1;
  }, seconds(15))) << counter();

  // The next outage: its command thread starts at sequence 0, so the stop-all
  // still on the disk (sequence 7, as a server that counts its commands per
  // outage writes it again) runs again and is answered.
  ASSERT_TRUE(qdisk.WriteSector(quv::kQuvHaSimQdiskAnswerSector, std::vector<uint8_t>(512, 0)));
  server->Stop();
  server.reset();
  EXPECT_TRUE(WaitFor(
      [&]() { return qdisk.ReadAnswer(&answer_seq, &answer_result) && answer_seq == 7; }, seconds(20)))
      << AgentLogText();
  EXPECT_EQ(0u, answer_result);

  const std::string log = AgentLogText();
  EXPECT_NE(std::string::npos, log.find("INFO: recive heat_beat_down")) << log;
  EXPECT_NE(std::string::npos, log.find("INFO:stop all resource, ret = 0")) << log;
  EXPECT_NE(std::string::npos, log.find("ERROR:the quorum disk is not been init.")) << log;
  EXPECT_NE(std::string::npos, log.find("ERROR:the quorum disk(/dev/sdq) is busy, it is not tested")) << log;
  EXPECT_NE(std::string::npos, log.find("ERROR:the quorum disk timer thread is stuck in a write, left behind")) << log;
  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  ShOk("ip link del eq0");
}

// The quorum disk stops answering (its last path lost) while the monitor checks
// a task disk every pass, so each pass scans the disks, the frozen one among
// them: the agent's heartbeat write is stuck in the kernel, and the disk's probe
// in the first scan after the freeze runs out. One scenario, several facts: the
// sixth failed check and each one after it are reported (control type 3,
// "error_code" -1), the first within 120 s of the freeze and the next one a pass
// later (the scans no longer wait for the disk); a check request for the disk
// is answered 6049 within 10 s; a delete request is answered -1 within the join
// bound, the stuck heartbeat left behind, and the removed disk is no longer
// reported; SIGTERM still stops the agent within 10 s ("0" in the exit-status
// file, the link closed), and the process ends with status 0 once the disk
// answers again and the stuck thread lets go.
TEST(QdiskE2E, FrozenDiskReportedDeleteAnsweredAndStopWithinTenSeconds) {
  ResetAgentState();
  DiskFixtures disks;
  FixtureDisk task_disk = ScsiDisk("sdr", "QD-E2E-IDLE", "", 65536);
  task_disk.parts = {{1, 2048, 20480, 0x83, "ext4", true, {}}};
  ASSERT_TRUE(disks.Add(task_disk));
  auto server = StartServer(0);
  AgentSetup s;
  s.port = server->Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ThawOnExit thaw(disks);
  ASSERT_TRUE(server->WaitForHandshake(seconds(20))) << agent.Err();
  // A task disk the server wants not running: it is normal, and checked (a
  // scan of every disk) on every pass of the monitor.
  const std::string idle =
      ",\"storage\":[{\"serial_id\":\"QD-E2E-IDLE\",\"expected_status\":2,\"current_status\":2,"
      "\"vol_list\":[{\"vol_name\":\"sdr1\",\"offset\":\"2048\",\"expected_status\":2,"
      "\"access_path_list\":[{\"access_path\":\"" + std::string(kTaskPath) + "\"}]}]}]";
  quv::QuvHaSimPacket added;
  ASSERT_TRUE(server->Request(ControlRequest(4, 5, idle), 1, seconds(30), &added));
  ASSERT_EQ(0, ParseJson(added.Text())["error_code"].asInt()) << added.Text();
  const E2EQdisk qd;
  ASSERT_TRUE(AssignQdisk(disks, *server, qd, 2));
  // Frozen once the monitor checks (after its eight quiet ticks), as on a host
  // whose agent has long been running.
  ASSERT_TRUE(WaitFor([]() { return AgentLogText().find("check storage is normal") != std::string::npos; },
                      seconds(90)))
      << AgentLogText();
  ASSERT_TRUE(disks.Freeze(qd.name));
  const auto frozen = std::chrono::steady_clock::now();

  Json::Value report;
  size_t first = 0;
  ASSERT_TRUE(WaitForQdiskReport(*server, seconds(120), &report, 0, &first)) << AgentLogText();
  EXPECT_EQ(0, report["control_code"].asInt()) << report;
  EXPECT_EQ(-1, report["error_code"].asInt()) << report;
  // Five failed checks (5 s apart) were logged, not reported.
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, seconds(25));
  EXPECT_TRUE(WaitForQdiskReport(*server, quvtest::Allowed(seconds(15)), &report, first + 1))
      << "the next check reports again";
  std::string log = AgentLogText();
  for (int i = 0; i < 5; ++i) {
    const std::string line = "Detected " + std::to_string(i) + " anomalies for the qdisk status, not report to server";
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
  EXPECT_NE(std::string::npos, log.find("Detected 5 anomalies for the qdisk status, report qdisk error to server"));

  // The disk is known not to answer: its search skips the probes of it, and its
  // open test waits for the stuck heartbeat within its bound.
  quv::QuvHaSimPacket reply;
  auto asked = std::chrono::steady_clock::now();
  const std::string check = ControlRequest(4, 2, ",\"serial_id\":\"" + qd.serial + "\"");
  ASSERT_TRUE(server->Request(check, 3, seconds(60), &reply));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, quvtest::Allowed(seconds(10))) << AgentLogText();
  EXPECT_EQ(6049, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();

  asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Request(ControlRequest(4, 4), 4, seconds(30), &reply));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, quvtest::Allowed(seconds(6)));
  EXPECT_EQ(-1, ParseJson(reply.Text())["error_code"].asInt()) << reply.Text();
  const size_t after_delete = server->PacketCount();
  EXPECT_FALSE(WaitForQdiskReport(*server, seconds(11), nullptr, after_delete)) << "a removed disk is not reported";
  log = AgentLogText();
  EXPECT_NE(std::string::npos, log.find("ERROR:the quorum disk timer thread did not end within 3000 ms, left behind"))
      << log;

  // The stop finishes within 10 s (on a quiet machine) while the thread stays
  // stuck in the kernel.
  const milliseconds stop_bound = quvtest::Allowed(seconds(10));
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(agent.pid(), SIGTERM));
  auto stopped = [&]() { return Slurp(kE2EExitFile) == "0"; };
  while (!stopped() && std::chrono::steady_clock::now() - stop < stop_bound) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(stopped()) << AgentLogText();
  const auto left = stop_bound - (std::chrono::steady_clock::now() - stop);
  EXPECT_TRUE(server->WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return !l.open; },
                                  std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(left))))
      << "the link is closed";
  EXPECT_NE(std::string::npos, AgentLogText().find("[QUVAgent::AfterStop]"));
  EXPECT_EQ(-1, agent.Wait(milliseconds(200))) << "the stuck thread holds the process until the thaw";
  // Once the disk answers, the held write lands and the process ends.
  ASSERT_TRUE(disks.Thaw(qd.name));
  EXPECT_EQ(0, agent.Wait(quvtest::Allowed(seconds(10))));
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }
