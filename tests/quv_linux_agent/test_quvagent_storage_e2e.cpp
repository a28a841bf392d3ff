// The installed quvagent taking over and releasing task disks end to end,
// against the simulated HA server inside the private machine of the end-to-end
// tests (private mount and network namespaces, fixture disks over loop devices
// with real ext4 file systems, one of them frozen as on a lost SAN path).
// Access paths lie under the machine's private /run.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_child_limits.h"
#include "bl_test_support.h"
#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_disks.h"
#include "quv_test_ask.h"
#include "quv_test_e2e.h"
#include "quv_test_pinned.h"
#include "quv_test_qdisk_e2e.h"
#include "quv_test_load.h"

namespace {

using std::chrono::seconds;
using namespace quvtest;

const char kTaskSerial[] = "QSTORE-TASK-1";
const char kTaskScsi[] = "QSTORE-SCSI-1";  // what the server names the task disk by
const char kSpareSerial[] = "QSTORE-SPARE-2";
const char kFrozenSerial[] = "QSTORE-FROZEN-3";
const uint64_t kPartStart = 2048;

// One disk of the "storage" list: one volume at the partition's start.
Json::Value Disk(const std::string& serial, const std::string& disk_name, const std::string& vol_name,
                 int expected, const std::vector<std::string>& paths) {
  Json::Value vol;
  vol["vol_name"] = vol_name;
  vol["offset"] = std::to_string(kPartStart);
  vol["expected_status"] = expected;
  vol["current_status"] = 0;
  vol["access_path_list"] = Json::Value(Json::arrayValue);
  for (const std::string& p : paths) {
    Json::Value path;
    path["access_path"] = p;
    vol["access_path_list"].append(path);
  }
  Json::Value disk;
  disk["serial_id"] = serial;
  disk["disk_name"] = disk_name;
  disk["is_mirror_iscsi"] = 0;
  disk["expected_status"] = expected;
  disk["current_status"] = 0;
  disk["vol_list"].append(vol);
  return disk;
}

std::string Storage(const Json::Value& disk) {
  Json::Value list(Json::arrayValue);
  list.append(disk);
  return ",\"storage\":" + Json::FastWriter().write(list);
}

FixtureDisk PartitionedDisk(const std::string& name, const std::string& serial, const std::string& scsi) {
  FixtureDisk d = ScsiDisk(name, serial, "", 65536);
  for (std::string& prop : d.udev) {
    if (prop.rfind("ID_SCSI_SERIAL=", 0) == 0) prop = "ID_SCSI_SERIAL=" + scsi;
  }
  d.parts = {{1, kPartStart, 20480, 0x83, "ext4", true, {}}};
  return d;
}

// One scenario, many facts: start task mounts the task volume at two access
// paths (the server names the disk by its SCSI serial); task status reports it
// running, and a status without disks carries "storage": null; a path unmounted
// behind the agent's back is reported by the monitor, while the three volume
// requests work on a second disk; stop task unmounts.
TEST(StorageE2E, TaskDiskTakenOverReportedReleasedAndVolumeRequests) {
  ResetAgentState();
  DiskFixtures disks;
  ASSERT_TRUE(disks.Add(PartitionedDisk("sdq", kTaskSerial, kTaskScsi)));
  ASSERT_TRUE(disks.Add(PartitionedDisk("sdr", kSpareSerial, "QSTORE-SCSI-2")));
  const std::string a = "/run/quv-store/a", b = "/run/quv-store/b", c = "/run/quv-store/c";

  quv::QuvHaSimConfig config;
  quv::QuvHaSimServer server(config);
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();

  quvtest::ServerAsk request(server, seconds(60));
  auto ask = [&](int code, const std::string& extra) { return request(ControlRequest(4, code, extra)); };
  const std::string task = Storage(Disk(kTaskScsi, "", "sdq1", 1, {a, b}));
  EXPECT_EQ(0, ask(5, task)["error_code"].asInt());
  Json::Value reply = ask(9, task);
  EXPECT_EQ(0, reply["error_code"].asInt()) << AgentLogText();
  EXPECT_TRUE(IsMountPoint(a));
  EXPECT_TRUE(IsMountPoint(b));

  reply = ask(10, task);
  EXPECT_EQ(0, reply["error_code"].asInt());
  ASSERT_EQ(1u, reply["storage"].size()) << reply;
  EXPECT_EQ(1, reply["storage"][0]["current_status"].asInt()) << reply;
  // A status request without disks: the storage list is there, as null.
  reply = ask(10, ",\"net\":[],\"service\":[]");
  EXPECT_TRUE(reply.isMember("storage")) << reply;
  EXPECT_TRUE(reply["storage"].isNull()) << reply;

  // Behind the agent's back; the monitor reports it on its first check.
  ASSERT_EQ(0, umount2(b.c_str(), 0));
  const size_t from = server.PacketCount();

  // Meanwhile the volume requests, on the spare disk (they are no task walk, so
  // the monitor keeps counting its quiet ticks).
  const std::string spare = Storage(Disk(kSpareSerial, "sdr", "sdr1", 1, {c}));
  reply = ask(13, Storage(Disk(kTaskScsi, "sdq", "sdq1", 1, {a})));
  EXPECT_EQ(6085, reply["error_code"].asInt()) << reply;
  EXPECT_EQ(3, reply["storage"][0]["current_status"].asInt()) << reply;
  reply = ask(13, spare);
  EXPECT_EQ(0, reply["error_code"].asInt()) << reply;
  EXPECT_EQ(2, reply["storage"][0]["current_status"].asInt()) << reply;
  EXPECT_EQ(6044, ask(12, Storage(Disk(kSpareSerial, "sdz", "sdz1", 1, {c})))["error_code"].asInt());
  EXPECT_FALSE(IsMountPoint(c));
  EXPECT_EQ(0, ask(12, spare)["error_code"].asInt()) << AgentLogText();
  EXPECT_TRUE(IsMountPoint(c));
  EXPECT_EQ(6085, ask(13, spare)["error_code"].asInt());
  EXPECT_EQ(0, ask(11, spare)["error_code"].asInt());
  EXPECT_FALSE(IsMountPoint(c));

  quv::QuvHaSimPacket report;
  ASSERT_TRUE(server.WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        return p.from_agent && p.has_envelope && ParseJson(p.Text())["control_type"].asInt() == 2;
      },
      seconds(90), &report, from));
  Json::Value abnormal = ParseJson(report.Text());
  ASSERT_EQ(1u, abnormal["storage"].size()) << report.Text();
  EXPECT_EQ(kTaskScsi, abnormal["storage"][0]["serial_id"].asString());  // as the server stored it
  EXPECT_EQ(2, abnormal["storage"][0]["current_status"].asInt());
  EXPECT_EQ(1, abnormal["storage"][0]["expected_status"].asInt());

  EXPECT_EQ(0, ask(8, Storage(Disk(kTaskScsi, "", "sdq1", 2, {a, b})))["error_code"].asInt()) << AgentLogText();
  EXPECT_FALSE(IsMountPoint(a));
  EXPECT_FALSE(IsMountPoint(b));
  reply = ask(10, Storage(Disk(kTaskScsi, "", "sdq1", 2, {a, b})));
  EXPECT_EQ(2, reply["storage"][0]["current_status"].asInt()) << reply;

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
  server.Stop();
}

// A server may delete a running task and add it again to change it: the
// delete unmounts nothing. The task's volume must not escape the stop-all the
// server writes on the quorum disk during an outage, or the server, reading
// its 0 as "released", may mount the disk on another node while this one
// still writes to it.
TEST(StorageE2E, TaskDeletedWhileRunningIsReleasedByTheStopAll) {
  ResetAgentState();
  DiskFixtures disks;
  ASSERT_TRUE(disks.Add(PartitionedDisk("sdq", kTaskSerial, kTaskScsi)));
  const std::string a = "/run/quv-deleted/a";

  quv::QuvHaSimServer server{quv::QuvHaSimConfig()};
  ASSERT_TRUE(server.Start()) << server.LastError();
  AgentSetup s;
  s.port = server.Port();
  WriteAgentConfig(s);
  AgentRun agent({});
  ASSERT_TRUE(server.WaitForHandshake(seconds(20))) << agent.Err();
  quvtest::ServerAsk request(server, seconds(60));
  // Named by its SCSI serial, as the server may name it.
  const std::string task = Storage(Disk(kTaskScsi, "", "sdq1", 1, {a}));
  auto ask = [&](int code) { return request(ControlRequest(4, code, task))["error_code"].asInt(); };

  ASSERT_EQ(0, ask(5));
  ASSERT_EQ(0, ask(9)) << AgentLogText();
  ASSERT_TRUE(IsMountPoint(a));
  DirectoryHolder user(a);
  EXPECT_EQ(0, ask(6)) << AgentLogText();
  EXPECT_TRUE(IsMountPoint(a)) << "a delete unmounts nothing";
  EXPECT_TRUE(user.Alive());

  E2EQdisk qd;
  qd.name = "sdp";
  qd.serial = "QSTORE-QD";
  ASSERT_TRUE(AssignQdisk(disks, server, qd, 1000));
  uint32_t result = 1;
  EXPECT_TRUE(StopAllThroughQdisk(disks, server, qd, 7, &result)) << AgentLogText();
  EXPECT_EQ(0u, result) << AgentLogText();
  EXPECT_EQ(0, MountCount(a)) << "after the stop-all: " << AgentLogText();
  EXPECT_TRUE(user.WasKilled());

  int rc = 0;
  EXPECT_GE(agent.Terminate(&rc), 0.0);
  EXPECT_EQ(0, rc);
}

std::vector<ProcessInfo> LiveUnmounts() {
  std::vector<ProcessInfo> live;
  for (const ProcessInfo& p : ProcessesNamed("umount2")) {
    if (p.state != 'Z') live.push_back(p);
  }
  return live;
}

// A task disk that can be frozen (its last SAN path lost), its volume mounted
// at `_path` by the installed agent's start task, with 1 MiB written to it that
// is not yet on the disk. The disk's pages stay in memory, so the agent's
// probes of the disk (blkid) are served without waiting on the frozen disk:
// their own limits are not what these scenarios are about. Members go in
// reverse order: the disks are thawed before the agent is killed and reaped.
class FrozenTaskDisk : public ::testing::Test {
 protected:
  FrozenTaskDisk() : _ask(_server, seconds(bl::kBL_TOOL_LIMIT_CHANGE_MS / 1000 + 60)) {}

  void Start(const std::string& path) {
    _path = path;
    _running = Storage(Disk(kFrozenSerial, "", "sdq1", 1, {path}));
    _stopped = Storage(Disk(kFrozenSerial, "", "sdq1", 2, {path}));
    ResetAgentState();
    FixtureDisk disk = PartitionedDisk("sdq", kFrozenSerial, "QSTORE-SCSI-3");
    disk.freezable = true;
    ASSERT_TRUE(_disks.Add(disk));
    ASSERT_TRUE(_server.Start()) << _server.LastError();
    AgentSetup s;
    s.port = _server.Port();
    WriteAgentConfig(s);
    _agent = std::make_unique<AgentRun>(std::vector<std::string>());
    _thaw = std::make_unique<ThawOnExit>(_disks);
    ASSERT_TRUE(_server.WaitForHandshake(seconds(20))) << _agent->Err();
    EXPECT_EQ(0, Ask(5, _running)["error_code"].asInt());
    ASSERT_EQ(0, Ask(9, _running)["error_code"].asInt()) << AgentLogText();
    ASSERT_TRUE(IsMountPoint(path));
    Spit(path + "/data", _data);
    _pins[0] = std::make_unique<PinnedPages>("/dev/sdq");
    _pins[1] = std::make_unique<PinnedPages>("/dev/sdq1");
    ASSERT_TRUE(_pins[0]->ok() && _pins[1]->ok());
  }

  Json::Value Ask(int code, const std::string& extra) { return _ask(ControlRequest(4, code, extra)); }

  // After the thaw: the unmount wrote the data back before it let go of the disk.
  void ExpectDataWritten() {
    EXPECT_FALSE(IsMountPoint(_path));
    ASSERT_EQ(0, mount("/dev/sdq1", _path.c_str(), "ext4", MS_RDONLY, nullptr));
    EXPECT_TRUE(Slurp(_path + "/data") == _data);
    EXPECT_EQ(0, umount2(_path.c_str(), 0));
  }

  DiskFixtures _disks;
  quv::QuvHaSimServer _server;
  quvtest::ServerAsk _ask;
  std::unique_ptr<AgentRun> _agent;
  std::unique_ptr<ThawOnExit> _thaw;
  std::unique_ptr<PinnedPages> _pins[2];
  std::string _path, _running, _stopped;
  const std::string _data = std::string(1 << 20, 'q');
};

// Stop task is answered with failure once the unmount's limit (the real 2 min)
// has passed, and again at once while that unmount hangs in the kernel; the
// agent goes on serving, and a status request has the disk still in use;
// SIGTERM ends the agent in time. After the thaw the unmount finishes with the
// data written, and nothing is left.
TEST_F(FrozenTaskDisk, StopFailsWithinTheLimitAndTheAgentStaysInControl) {
  ASSERT_NO_FATAL_FAILURE(Start("/run/quv-frozen/a"));
  const int limit_s = bl::kBL_TOOL_LIMIT_CHANGE_MS / 1000;
  ASSERT_TRUE(_disks.Freeze("sdq"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(6045, Ask(8, _stopped)["error_code"].asInt()) << AgentLogText();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, limit_s);
  EXPECT_LT(took, limit_s + quvtest::AllowedSeconds(20));
  const std::vector<ProcessInfo> stuck = LiveUnmounts();
  ASSERT_EQ(1u, stuck.size());
  EXPECT_EQ('D', stuck[0].state);
  EXPECT_NE(std::string::npos, AgentLogText().find("stuck in the kernel")) << AgentLogText();

  // Asked again: failure at once, never success while the file system lives.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(6045, Ask(8, _stopped)["error_code"].asInt());
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, quvtest::AllowedSeconds(3.0));
  EXPECT_EQ(1u, LiveUnmounts().size());
  Json::Value reply = Ask(10, _stopped);
  EXPECT_EQ(0, reply["error_code"].asInt()) << reply;
  EXPECT_EQ(1, reply["storage"][0]["current_status"].asInt()) << "still in use: " << reply;

  int rc = -1;
  const double term = _agent->Terminate(&rc);
  EXPECT_GE(term, 0.0);
  EXPECT_LT(term, 10.0);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("0", Slurp(kE2EExitFile));
  _server.Stop();

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(ProcessEndedSoon(stuck[0].pid));
  EXPECT_TRUE(LiveUnmounts().empty());
  ExpectDataWritten();
}

// Both disks of a task lost at once (the task disk with data not yet written,
// and the quorum disk): SIGTERM while a stop task's unmount hangs in the kernel
// and the heartbeat's write too. Within 10 s the stop request has ended the
// unmount's wait (the request, if answered, is answered with failure), the
// agent's stop has finished and its link is closed; the process itself lives
// on only while the kernel holds its heartbeat thread. After the thaw the
// process ends, the unmount finishes with the data written, and nothing of the
// agent is left.
TEST_F(FrozenTaskDisk, SigtermWithTheQuorumDiskFrozenTooStopsInTime) {
  ASSERT_NO_FATAL_FAILURE(Start("/run/quv-frozen/b"));
  E2EQdisk qd;
  qd.name = "sdr";
  qd.serial = "QD-E2E-BOTH";
  ASSERT_TRUE(AssignQdisk(_disks, _server, qd, 100));
  ASSERT_TRUE(_disks.Freeze("sdr"));
  ASSERT_TRUE(_disks.Freeze("sdq"));

  // The stop task goes out and its unmount hangs. Before it, the stop's disk
  // scan waits out the first probe of the frozen quorum disk (blkid's limit;
  // the listing tool is then not run).
  const uint64_t stop_seq = 200;
  ASSERT_TRUE(_server.SendRequest(ControlRequest(4, 8, _stopped), stop_seq));
  const auto hang_until = std::chrono::steady_clock::now() + seconds(180);
  while ((LiveUnmounts().empty() || LiveUnmounts()[0].state != 'D') &&
         std::chrono::steady_clock::now() < hang_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<ProcessInfo> stuck = LiveUnmounts();
  ASSERT_EQ(1u, stuck.size()) << AgentLogText();
  ASSERT_EQ('D', stuck[0].state);

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(_agent->pid(), SIGTERM));
  auto finished = [&]() { return Slurp(kE2EExitFile) == "0"; };
  while (!finished() && std::chrono::steady_clock::now() - stop < seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(finished()) << AgentLogText();
  const auto left = seconds(10) - (std::chrono::steady_clock::now() - stop);
  EXPECT_TRUE(_server.WaitForLink([](const quv::QuvHaSimLinkInfo& l) { return !l.open; },
                                 std::max(std::chrono::milliseconds(0),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(left))))
      << "the link is closed";
  quv::QuvHaSimPacket reply;
  if (_server.WaitForAck(stop_seq, std::chrono::milliseconds(0), &reply)) {
    EXPECT_EQ(6045, ParseJson(reply.Text())["error_code"].asInt()) << "never success while mounted: " << reply.Text();
  }
  EXPECT_EQ(-1, _agent->Wait(std::chrono::milliseconds(200)))
      << "the heartbeat thread holds the process until the thaw";
  EXPECT_EQ(1u, LiveUnmounts().size()) << "the unmount waits for the disk, whatever the agent does";

  // Back: the held I/O lands, and nothing of the agent is left.
  _disks.ThawAll();
  EXPECT_EQ(0, _agent->Wait(seconds(10)));
  EXPECT_TRUE(ProcessEndedSoon(stuck[0].pid));
  for (const char* name : {"quvagent", "umount2", "blkid", "bl_lsblk", "lsblk"}) {
    for (const ProcessInfo& p : ProcessesNamed(name)) {
      EXPECT_TRUE(ProcessEndedSoon(p.pid)) << name << " " << p.pid << " is left";
    }
  }
  ExpectDataWritten();
}

}  // namespace

int main(int argc, char** argv) { return E2EMain(argc, argv); }
