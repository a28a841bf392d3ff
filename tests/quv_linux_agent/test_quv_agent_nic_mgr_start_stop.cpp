// The virtual-IP manager taking addresses over and releasing them on a veth
// pair in the program's own network namespace. The waits go through a
// recording sleeper, except where the real ones meet the agent's stop request.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quv_agent_nic_mgr.h"
#include "quv_agent_shell_linux.h"
#include "quv_message.h"
#include "quv_test_net_msg.h"
#include "quv_test_netns.h"

using quvtest::LabelsOf;
using quvtest::NetEntry;
using quvtest::Sh;

namespace {

const int kAddTask = 5, kStopTask = 8, kStartTask = 9;
const uint32_t kRun = HA_RES_STATUS_RUNNING;
const char kMac[] = "02:52:00:00:04:00";
const char kMacNone[] = "02:52:00:00:09:99";
const char kMask24[] = "255.255.255.0";

class NicMgrStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quvtest::InPrivateNetNamespace()) GTEST_SKIP() << "needs root and namespaces";
    _veth.reset(new quvtest::VethPair("sv0", kMac, "sv1", "02:52:00:00:04:01"));
    ASSERT_TRUE(_veth->ok());
    ASSERT_EQ(0, Sh("ip addr add 192.168.93.10/24 dev sv0 && "
                    "ip route add default via 192.168.93.1 dev sv0"));
    _mgr.reset(new quv::QuvAgentNicMgr([this](int ms) {
      std::lock_guard<std::mutex> hold(_waits_lock);
      _waits.push_back(ms);
    }));
  }
  void TearDown() override {
    _mgr.reset();
    _veth.reset();
  }

  int Send(int (quv::QuvAgentNicMgr::*op)(void*), int code, const std::vector<QuvNetInfo>& list,
           const std::string& raw = "") {
    QuvMessage msg;
    msg.pushMessage(raw.empty() ? quvtest::NetRequest(code, list) : raw);
    return (_mgr.get()->*op)(&msg);
  }
  int Start(const std::vector<QuvNetInfo>& list) {
    return Send(&quv::QuvAgentNicMgr::StartRes, kStartTask, list);
  }
  int Stop(const std::vector<QuvNetInfo>& list) {
    return Send(&quv::QuvAgentNicMgr::StopRes, kStopTask, list);
  }
  static QuvNetInfo Vip(const std::string& ip, const std::string& mac = kMac,
                        const std::string& mask = kMask24) {
    return NetEntry(mac, ip, mask, "192.168.93.1", kRun);
  }

  std::mutex _waits_lock;
  std::vector<int> _waits;
  std::unique_ptr<quvtest::VethPair> _veth;
  std::unique_ptr<quv::QuvAgentNicMgr> _mgr;
};

TEST_F(NicMgrStartStopTest, StartAddsAliasesAndStopRemovesThem) {
  ASSERT_EQ(0, Start({Vip("192.168.93.20"), Vip("192.168.93.21", kMac, "255.255.255.128")}));
  EXPECT_EQ((std::vector<int>{1000, 1000}), _waits);
  EXPECT_EQ(std::vector<std::string>{"sv0:0"}, LabelsOf("192.168.93.20"));
  EXPECT_EQ(std::vector<std::string>{"sv0:1"}, LabelsOf("192.168.93.21"));
  bool has_mask = false;
  for (const quvtest::KernelAddr& a : quvtest::KernelIPv4Addrs()) {
    if (a.ip == "192.168.93.21") has_mask = a.mask == "255.255.255.128";
  }
  EXPECT_TRUE(has_mask);

  // A second start re-creates the address: still one copy.
  ASSERT_EQ(0, Start({Vip("192.168.93.20")}));
  EXPECT_EQ(1u, LabelsOf("192.168.93.20").size());

  ASSERT_EQ(0, Stop({Vip("192.168.93.20"), Vip("192.168.93.21")}));
  EXPECT_TRUE(LabelsOf("192.168.93.20").empty());
  EXPECT_TRUE(LabelsOf("192.168.93.21").empty());
  EXPECT_EQ(std::vector<std::string>{"sv0"}, LabelsOf("192.168.93.10"));
  // Nothing left to remove is not a failure.
  EXPECT_EQ(0, Stop({Vip("192.168.93.20")}));
}

TEST_F(NicMgrStartStopTest, StartStopsAtTheFirstFailure) {
  EXPECT_EQ(6039, Start({Vip("192.168.93.30"), Vip("192.168.93.31", kMacNone),
                         Vip("192.168.93.32")}));
  EXPECT_EQ(1u, LabelsOf("192.168.93.30").size());  // no rollback
  EXPECT_TRUE(LabelsOf("192.168.93.31").empty());
  EXPECT_TRUE(LabelsOf("192.168.93.32").empty());
  EXPECT_EQ((std::vector<int>{1000, 1000}), _waits);
}

TEST_F(NicMgrStartStopTest, MalformedValuesChangeNothing) {
  ASSERT_EQ(0, Sh("ip addr add 192.168.93.40/24 dev sv0 label sv0:7"));
  const QuvNetInfo bad[] = {
      NetEntry(kMac, "192.168.93.41;reboot", kMask24, "192.168.93.1", kRun),
      NetEntry(kMac, "192.168.93.41", "24", "192.168.93.1", kRun),
      NetEntry(kMac, "192.168.93.41", kMask24, "192.168.93.1 && id", kRun),
      NetEntry(kMac, "192.168.93.41", kMask24, "", kRun),
  };
  for (const QuvNetInfo& b : bad) {
    SCOPED_TRACE(b.ip + " " + b.mask + " " + b.gateway);
    EXPECT_EQ(6039, Start({Vip("192.168.93.42"), b}));
    EXPECT_EQ(6041, Stop({Vip("192.168.93.40"), b}));
  }
  EXPECT_TRUE(LabelsOf("192.168.93.42").empty());
  EXPECT_EQ(1u, LabelsOf("192.168.93.40").size());
  EXPECT_TRUE(_waits.empty());

  EXPECT_EQ(6039, Send(&quv::QuvAgentNicMgr::StartRes, kStartTask, {}, "{\"net\":"));
  EXPECT_EQ(6041, Send(&quv::QuvAgentNicMgr::StopRes, kStopTask, {}, "{\"net\":"));
}

TEST_F(NicMgrStartStopTest, StopStopsAtAnAddressItCannotRemove) {
  // A second address under the adapter's own label cannot be removed alone.
  ASSERT_EQ(0, Sh("ip addr add 192.168.93.50/24 dev sv0 && "
                  "ip addr add 192.168.93.51/24 dev sv0 label sv0:4"));
  EXPECT_EQ(6041, Stop({Vip("192.168.93.50"), Vip("192.168.93.51")}));
  EXPECT_EQ(1u, LabelsOf("192.168.93.50").size());
  EXPECT_EQ(1u, LabelsOf("192.168.93.51").size());
}

TEST_F(NicMgrStartStopTest, StopAllRemovesTheTaskAddresses) {
  ASSERT_EQ(0, Start({Vip("192.168.93.60"), Vip("192.168.93.61")}));
  ASSERT_EQ(0, Send(&quv::QuvAgentNicMgr::addTaskRes, kAddTask,
                    {Vip("192.168.93.62"), Vip("192.168.93.60"), Vip("192.168.93.61")}));

  // An entry the host cannot release: failure, and the list stays for a retry.
  ASSERT_EQ(0, Sh("ip addr add 192.168.93.62/24 dev sv0"));
  EXPECT_EQ(6041, _mgr->stopAllRes());
  EXPECT_EQ(3u, _mgr->TaskList().size());
  EXPECT_EQ(1u, LabelsOf("192.168.93.60").size());
  ASSERT_EQ(0, Sh("ip addr del 192.168.93.62/24 dev sv0"));

  // A malformed entry is refused where it enters, so stop-all never meets it.
  EXPECT_EQ(250, Send(&quv::QuvAgentNicMgr::addTaskRes, kAddTask,
                      {NetEntry(kMac, "192.168.93.63", "255.255.255.0x", "0.0.0.0", kRun)}));
  EXPECT_EQ(1u, LabelsOf("192.168.93.60").size());
  EXPECT_EQ(3u, _mgr->TaskList().size());
  _mgr->clearTaskList();
  EXPECT_EQ(1u, LabelsOf("192.168.93.60").size());  // clearing leaves the host alone

  ASSERT_EQ(0, Send(&quv::QuvAgentNicMgr::addTaskRes, kAddTask,
                    {Vip("192.168.93.60"), Vip("192.168.93.61")}));
  EXPECT_EQ(0, _mgr->stopAllRes());
  EXPECT_TRUE(_mgr->TaskList().empty());
  EXPECT_TRUE(LabelsOf("192.168.93.60").empty());
  EXPECT_TRUE(LabelsOf("192.168.93.61").empty());
}

// Requests the agent's stop from a thread of its own after `delay`; lets waits
// and scripts run again when it goes, also after a failed assertion.
class StopRequestAfter {
 public:
  explicit StopRequestAfter(std::chrono::milliseconds delay)
      : _thread([delay] {
          std::this_thread::sleep_for(delay);
          quv::QuvScriptStop::Request();
        }) {}
  ~StopRequestAfter() {
    _thread.join();
    quv::QuvScriptStop::Reset();
  }

 private:
  std::thread _thread;
};

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The manager's own waits end at the agent's stop request: a start of six
// addresses would otherwise hold a pool worker, and with it the agent's exit,
// for 6 s, and a recheck would hold the monitor for 2 s. The work goes on
// without the pauses.
TEST_F(NicMgrStartStopTest, TheStopRequestCutsTheWaitsShort) {
  _mgr.reset(new quv::QuvAgentNicMgr());
  std::vector<QuvNetInfo> vips;
  for (int i = 80; i < 86; ++i) vips.push_back(Vip("192.168.93." + std::to_string(i)));
  auto started = std::chrono::steady_clock::now();
  {
    StopRequestAfter stop(std::chrono::milliseconds(300));
    EXPECT_EQ(0, Start(vips));
  }
  EXPECT_LT(MsSince(started), 3000);
  for (const QuvNetInfo& v : vips) EXPECT_EQ(1u, LabelsOf(v.ip).size()) << v.ip;

  // An address on no adapter of the host: abnormal in both passes.
  ASSERT_EQ(0, Send(&quv::QuvAgentNicMgr::addTaskRes, kAddTask, {Vip("192.168.93.90", kMacNone)}));
  QuvMessage msg;
  msg.quvagentInitMsg(2, 0);
  started = std::chrono::steady_clock::now();
  int result = 0;
  {
    StopRequestAfter stop(std::chrono::milliseconds(200));
    result = _mgr->checkLoaclResIsNormal(&msg);
  }
  EXPECT_LT(MsSince(started), 1500);
  EXPECT_EQ(-1, result);
  std::vector<QuvNetInfo> reported;
  bool is_null = true;
  ASSERT_TRUE(quvtest::ReplyNet(msg.quvagentGetWriteString(), reported, is_null));
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ(static_cast<uint32_t>(HA_RES_STATUS_NOT_AVAILABLE), reported[0].cur_status);
}

TEST_F(NicMgrStartStopTest, ConcurrentStartsGetTheirOwnLabels) {
  const int kThreads = 4;
  std::vector<std::thread> workers;
  std::vector<int> results(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([this, i, &results] {
      results[i] = Start({Vip("192.168.93." + std::to_string(70 + i))});
    });
  }
  for (std::thread& t : workers) t.join();
  std::vector<std::string> labels;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(0, results[i]);
    std::vector<std::string> l = LabelsOf("192.168.93." + std::to_string(70 + i));
    ASSERT_EQ(1u, l.size()) << i;
    labels.push_back(l[0]);
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels.end(), std::unique(labels.begin(), labels.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespaces belong to the whole process.
  if (!quvtest::EnterPrivateNetNamespace()) {
    fprintf(stderr, "network namespace tests will be skipped\n");
  } else if (access("/etc/sysconfig/network-scripts", F_OK) == 0) {
    // Deletions clean interface files: hide the host's behind a tmpfs.
    mount("tmpfs", "/etc/sysconfig/network-scripts", "tmpfs", 0, "size=1m");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
