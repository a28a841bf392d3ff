// The virtual-IP manager's task list, status request and periodic check on
// veth pairs in the program's own network namespace, with the real "ip" and
// "ethtool" for the link probe. The waits go through a recording sleeper.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quv_agent_nic_mgr.h"
#include "quv_message.h"
#include "quv_test_hold.h"
#include "quv_test_net_msg.h"
#include "quv_test_netns.h"

using quvtest::NetEntry;
using quvtest::NetRequest;
using quvtest::Sh;

namespace {

const int kAddTask = 5, kDelTask = 6, kTaskStatus = 10;
const uint32_t kRun = HA_RES_STATUS_RUNNING, kNotRun = HA_RES_STATUS_NOT_RUNNING,
               kNA = HA_RES_STATUS_NOT_AVAILABLE;

// nv0: link up, base 192.168.90.10/24 with the default route through .1.
// nw0: link up, 192.168.91.30/24. nx0: peer down, so no link detected.
const char kMacV[] = "02:52:00:00:01:00";
const char kMacW[] = "02:52:00:00:02:00";
const char kMacX[] = "02:52:00:00:03:00";
const char kMacNone[] = "02:52:00:00:09:99";
const char kMask24[] = "255.255.255.0";

// Records every wait and runs an optional action in its place.
struct RecordingSleeper {
  std::vector<int> waits;
  std::function<void()> during_wait;
  quv::QuvAgentNicMgr::Sleeper Fn() {
    return [this](int ms) {
      waits.push_back(ms);
      if (during_wait) during_wait();
    };
  }
};

// Sends one request through an operation; hands back its result and reply.
struct Call {
  int result = 0;
  std::vector<QuvNetInfo> net;
  bool net_null = false;
};

Call Send(std::function<int(void*)> op, int code, const std::vector<QuvNetInfo>& list,
         const std::string& raw = "") {
  QuvMessage msg;
  msg.pushMessage(raw.empty() ? NetRequest(code, list) : raw);
  msg.quvagentInitMsg();
  Call c;
  c.result = op(&msg);
  EXPECT_TRUE(quvtest::ReplyNet(msg.quvagentGetWriteString(), c.net, c.net_null));
  return c;
}

class NicMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quvtest::InPrivateNetNamespace()) GTEST_SKIP() << "needs root and namespaces";
    if (Sh("command -v ethtool >/dev/null") != 0) GTEST_SKIP() << "ethtool is not installed";
    _v.reset(new quvtest::VethPair("nv0", kMacV, "nv1", "02:52:00:00:01:01"));
    _w.reset(new quvtest::VethPair("nw0", kMacW, "nw1", "02:52:00:00:02:01"));
    _x.reset(new quvtest::VethPair("nx0", kMacX, "nx1", "02:52:00:00:03:01"));
    ASSERT_TRUE(_v->ok() && _w->ok() && _x->ok());
    ASSERT_EQ(0, Sh("ip addr add 192.168.90.10/24 dev nv0 && "
                    "ip route add default via 192.168.90.1 dev nv0 && "
                    "ip addr add 192.168.91.30/24 dev nw0 && "
                    "ip addr add 192.168.92.40/24 dev nx0 && ip link set nx1 down"));
    _mgr.reset(new quv::QuvAgentNicMgr(_sleeper.Fn()));
  }
  void TearDown() override {
    _mgr.reset();
    _x.reset();
    _w.reset();
    _v.reset();
  }

  Call Status(const std::vector<QuvNetInfo>& list) {
    return Send([this](void* m) { return _mgr->checkResIsNormal(m); }, kTaskStatus, list);
  }
  int AddTask(const std::vector<QuvNetInfo>& list) {
    return Send([this](void* m) { return _mgr->addTaskRes(m); }, kAddTask, list).result;
  }
  Call Periodic() {
    QuvMessage msg;
    msg.quvagentInitMsg(2, 0);
    Call c;
    c.result = _mgr->checkLoaclResIsNormal(&msg);
    EXPECT_TRUE(quvtest::ReplyNet(msg.quvagentGetWriteString(), c.net, c.net_null));
    return c;
  }

  void HoldUpTheCheck(bool in_probe);

  RecordingSleeper _sleeper;
  std::unique_ptr<quvtest::VethPair> _v, _w, _x;
  std::unique_ptr<quv::QuvAgentNicMgr> _mgr;
};

TEST_F(NicMgrTest, StatusRequestFollowsTheStateTable) {
  ASSERT_EQ(0, Sh("ip addr add 192.168.90.20/24 dev nv0 label nv0:1 && "
                  "ip addr add 192.168.90.21/25 dev nv0 label nv0:2"));
  struct Row {
    const char* mac;
    const char* ip;
    const char* mask;
    const char* gateway;
    uint32_t expected;
    uint32_t status;
    const char* why;
  } rows[] = {
      {kMacV, "192.168.90.20", kMask24, "0.0.0.0", kRun, kRun, "present, no gateway to check"},
      {kMacV, "192.168.90.20", kMask24, "192.168.90.1", kRun, kRun, "present, gateway routed"},
      {kMacV, "192.168.90.20", kMask24, "192.168.90.254", kRun, kRun, "gateway missing, link up"},
      {kMacV, "192.168.90.21", kMask24, "0.0.0.0", kRun, kRun, "other mask, found by the probe"},
      {kMacV, "192.168.90.99", kMask24, "0.0.0.0", kRun, kNotRun, "absent, link up"},
      {kMacV, "192.168.91.30", kMask24, "0.0.0.0", kRun, kRun, "on another adapter, link up"},
      {kMacV, "192.168.90.99", kMask24, "0.0.0.0", kNotRun, kNotRun, "absent as expected"},
      {kMacV, "192.168.90.20", kMask24, "0.0.0.0", kNotRun, kRun, "present but unwanted"},
      {kMacNone, "192.168.90.20", kMask24, "0.0.0.0", kRun, kNA, "no adapter with the MAC"},
      {kMacV, "192.168.90.20", kMask24, "0.0.0.0", 0, kNA, "expected state 0"},
      {kMacV, "192.168.90.20", kMask24, "0.0.0.0", kNA, kNA, "expected state 3"},
      {kMacX, "192.168.92.40", kMask24, "0.0.0.0", kRun, kRun, "scan alone decides"},
      {kMacX, "192.168.92.40", kMask24, "192.168.92.254", kRun, kNA, "gateway missing, no link"},
      {kMacX, "192.168.92.99", kMask24, "0.0.0.0", kRun, kNA, "absent, no link"},
      {kMacX, "192.168.92.40", kMask24, "0.0.0.0", kNotRun, kNA, "present, no link"},
      {kMacX, "192.168.92.99", kMask24, "0.0.0.0", kNotRun, kNotRun, "absent as expected"},
      // Values that are not dotted quads never reach the host.
      {kMacV, "192.168.90.20 ", kMask24, "0.0.0.0", kRun, kNA, "address with a blank"},
      {kMacV, "192.168.90.20", "255.255.255.0;id", "0.0.0.0", kRun, kNA, "mask with text"},
      {kMacV, "192.168.90.20", kMask24, "", kRun, kNA, "empty gateway"},
      {kMacV, "", kMask24, "0.0.0.0", kNotRun, kNA, "empty address"},
  };
  std::vector<QuvNetInfo> list;
  for (const Row& r : rows) list.push_back(NetEntry(r.mac, r.ip, r.mask, r.gateway, r.expected));
  Call c = Status(list);
  ASSERT_EQ(0, c.result);
  ASSERT_EQ(list.size(), c.net.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(rows[i].status, c.net[i].cur_status) << "row " << i << ": " << rows[i].why;
    EXPECT_EQ(list[i].ip, c.net[i].ip);
    EXPECT_EQ(list[i].mac, c.net[i].mac);
  }
  EXPECT_TRUE(_sleeper.waits.empty());
}

// Many entries over adapters that share a MAC: every entry is judged by the
// first adapter with its MAC (in scan order) and the gateways of all adapters,
// as in the state table, whatever the number of entries.
TEST_F(NicMgrTest, ManyEntriesOnAdaptersSharingAMac) {
  // nm0 carries nv0's MAC and comes after it in the scan.
  quvtest::VethPair m("nm0", kMacV, "nm1", "02:52:00:00:04:01");
  ASSERT_TRUE(m.ok());
  const int kPresent = 60, kAbsent = 40;
  ASSERT_EQ(0, Sh("for i in $(seq 1 " + std::to_string(kPresent) +
                  "); do ip addr add 192.168.90.$((100 + i))/24 dev nv0 && "
                  "ip addr add 192.168.91.$((100 + i))/24 dev nw0 || exit 1; done && "
                  "ip addr add 192.168.93.5/24 dev nm0"));
  std::vector<QuvNetInfo> list;
  std::vector<uint32_t> want;
  auto add = [&](const char* mac, const std::string& ip, const char* gateway, uint32_t expected, uint32_t status) {
    list.push_back(NetEntry(mac, ip, kMask24, gateway, expected));
    want.push_back(status);
  };
  for (int i = 1; i <= kPresent; ++i) {
    add(kMacV, "192.168.90." + std::to_string(100 + i), i % 2 ? "192.168.90.1" : "0.0.0.0", kRun, kRun);
    add(kMacW, "192.168.91." + std::to_string(100 + i), "192.168.90.1", kRun, kRun);  // routed via nv0
  }
  for (int i = kPresent + 1; i <= kPresent + kAbsent; ++i) {
    add(kMacV, "192.168.90." + std::to_string(100 + i), "0.0.0.0", kNotRun, kNotRun);
  }
  add(kMacV, "192.168.93.5", "0.0.0.0", kNotRun, kNotRun);   // only on the later adapter
  add(kMacW, "192.168.90.101", "0.0.0.0", kNotRun, kNotRun);  // on an adapter with another MAC

  Call c = Status(list);
  ASSERT_EQ(0, c.result);
  ASSERT_EQ(list.size(), c.net.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].ip, c.net[i].ip) << i;
    EXPECT_EQ(want[i], c.net[i].cur_status) << "entry " << i << " " << list[i].ip;
  }

  // The same entries as the task list: all as expected, nothing reported.
  ASSERT_EQ(0, AddTask(list));
  Call quiet = Periodic();
  EXPECT_EQ(0, quiet.result);
  EXPECT_TRUE(quiet.net_null);
  EXPECT_TRUE(_sleeper.waits.empty());
}

TEST_F(NicMgrTest, StatusRequestEdges) {
  Call empty = Status({});
  EXPECT_EQ(0, empty.result);
  EXPECT_TRUE(empty.net_null);

  auto status = [this](void* m) { return _mgr->checkResIsNormal(m); };
  EXPECT_EQ(250, Send(status, kTaskStatus, {}, "{ not json").result);

  // The task list plays no part in a status request.
  ASSERT_EQ(0, AddTask({NetEntry(kMacV, "192.168.90.99", kMask24, "0.0.0.0", kRun)}));
  Call c = Status({NetEntry(kMacV, "192.168.90.10", kMask24, "192.168.90.1", kRun)});
  ASSERT_EQ(1u, c.net.size());
  EXPECT_EQ(kRun, c.net[0].cur_status);
}

// Stand-in for a host whose address tool cannot be started: a file without
// execute permission mounted over /sbin/ip in the test's mount namespace.
TEST_F(NicMgrTest, ProbeThatCannotRunGivesNotRunning) {
  char path[] = "/tmp/quv-noexec-ip-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(0, chmod(path, 0644));
  ASSERT_EQ(0, mount(path, "/sbin/ip", nullptr, MS_BIND, nullptr));
  // With a working probe the first two would be running.
  Call c = Status({NetEntry(kMacV, "192.168.90.10", "255.255.0.0", "0.0.0.0", kRun),
                   NetEntry(kMacV, "192.168.90.10", kMask24, "0.0.0.0", kNotRun),
                   NetEntry(kMacV, "192.168.90.10", kMask24, "0.0.0.0", kRun)});
  umount2("/sbin/ip", MNT_DETACH);
  unlink(path);
  ASSERT_EQ(3u, c.net.size());
  EXPECT_EQ(kNotRun, c.net[0].cur_status);
  EXPECT_EQ(kNotRun, c.net[1].cur_status);
  EXPECT_EQ(kRun, c.net[2].cur_status);  // the scan alone decided
}

TEST_F(NicMgrTest, AddAndDeleteTaskMergeByAddress) {
  QuvNetInfo a = NetEntry(kMacV, "192.168.90.50", kMask24, "0.0.0.0", kRun);
  QuvNetInfo b = NetEntry(kMacV, "192.168.90.51", kMask24, "0.0.0.0", kRun);
  a.cur_status = kNotRun;
  ASSERT_EQ(0, AddTask({a, b}));

  // Same address again: new MAC, mask, gateway and expected state; the state
  // found earlier stays. Twice in one message: the second one wins.
  QuvNetInfo a2 = NetEntry(kMacW, "192.168.90.50", "255.255.0.0", "192.168.90.1", kNotRun);
  a2.cur_status = kRun;
  QuvNetInfo a3 = NetEntry(kMacX, "192.168.90.50", "255.0.0.0", "192.168.90.2", kNA);
  QuvNetInfo c = NetEntry(kMacV, "192.168.90.52", kMask24, "0.0.0.0", kRun);
  ASSERT_EQ(0, AddTask({a2, c, a3}));

  std::vector<QuvNetInfo> list = _mgr->TaskList();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("192.168.90.50", list[0].ip);
  EXPECT_EQ(kMacX, list[0].mac);
  EXPECT_EQ("255.0.0.0", list[0].mask);
  EXPECT_EQ("192.168.90.2", list[0].gateway);
  EXPECT_EQ(kNA, list[0].expected_status);
  EXPECT_EQ(kNotRun, list[0].cur_status);
  EXPECT_FALSE(list[0].is_send);
  EXPECT_EQ("192.168.90.51", list[1].ip);
  EXPECT_EQ("192.168.90.52", list[2].ip);

  auto del = [this](void* m) { return _mgr->delTaskRes(m); };
  EXPECT_EQ(0, Send(del, kDelTask, {NetEntry("", "192.168.90.77", "", "", 0)}).result);
  EXPECT_EQ(3u, _mgr->TaskList().size());
  EXPECT_EQ(0, Send(del, kDelTask, {NetEntry("", "192.168.90.51", "", "", 0)}).result);
  list = _mgr->TaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("192.168.90.50", list[0].ip);
  EXPECT_EQ("192.168.90.52", list[1].ip);

  // A message that cannot be read changes nothing.
  auto add = [this](void* m) { return _mgr->addTaskRes(m); };
  EXPECT_EQ(250, Send(add, kAddTask, {}, "[1,").result);
  EXPECT_EQ(250, Send(del, kDelTask, {}, "[1,").result);
  EXPECT_EQ(2u, _mgr->TaskList().size());

  _mgr->clearTaskList();
  EXPECT_TRUE(_mgr->TaskList().empty());
  EXPECT_EQ(0, _mgr->scanAllRes(nullptr));
}

// Values from the server are checked where they enter: an entry whose address,
// mask or gateway is not a dotted quad makes add task refuse the whole list
// (such an entry used to be stored, and stop-all then failed on it before
// releasing any address).
TEST_F(NicMgrTest, AddTaskRefusesValuesThatAreNotAddresses) {
  QuvNetInfo good = NetEntry(kMacV, "192.168.90.50", kMask24, "0.0.0.0", kRun);
  ASSERT_EQ(0, AddTask({good}));
  const char* const hostile[] = {"1.2.3.4;id", "-x",        "1.2.3.4 ",   "",          "1.2.3",
                                 "256.1.1.1",  "1.2.3.4\nx", "$(reboot)", "::1",       "1.2.3.4/24",
                                 "0x01.2.3.4"};
  for (const char* value : hostile) {
    for (int field = 0; field < 3; ++field) {
      SCOPED_TRACE(std::string(value) + " in field " + std::to_string(field));
      QuvNetInfo bad = NetEntry(kMacV, "192.168.90.60", kMask24, "192.168.90.1", kRun);
      (field == 0 ? bad.ip : field == 1 ? bad.mask : bad.gateway) = value;
      QuvNetInfo fine = NetEntry(kMacV, "192.168.90.61", kMask24, "0.0.0.0", kRun);
      EXPECT_EQ(250, AddTask({fine, bad}));
      std::vector<QuvNetInfo> list = _mgr->TaskList();
      ASSERT_EQ(1u, list.size());
      EXPECT_EQ("192.168.90.50", list[0].ip);
    }
  }
  // Stop-all then releases what was stored.
  EXPECT_EQ(0, _mgr->stopAllRes());
  EXPECT_TRUE(_mgr->TaskList().empty());
}

TEST_F(NicMgrTest, PeriodicCheckReportsAfterOneRecheck) {
  ASSERT_EQ(0, Sh("ip addr add 192.168.90.20/24 dev nv0 label nv0:1"));
  ASSERT_EQ(0, AddTask({NetEntry(kMacV, "192.168.90.20", kMask24, "192.168.90.1", kRun),
                        NetEntry(kMacV, "192.168.90.99", kMask24, "0.0.0.0", kNotRun),
                        NetEntry(kMacV, "192.168.90.10", kMask24, "0.0.0.0", kNA)}));
  Call quiet = Periodic();
  EXPECT_EQ(0, quiet.result);
  EXPECT_TRUE(quiet.net_null);
  EXPECT_TRUE(_sleeper.waits.empty());

  // Unknown MAC (twice) and expected state 0: not available, reported after
  // the recheck with the second pass's state. (A malformed entry never gets
  // this far: add task refuses it.)
  ASSERT_EQ(0, AddTask({NetEntry(kMacNone, "192.168.90.60", kMask24, "0.0.0.0", kRun),
                        NetEntry(kMacV, "192.168.90.61", kMask24, "0.0.0.0", 0),
                        NetEntry(kMacNone, "192.168.90.62", kMask24, "0.0.0.0", kRun)}));
  Call c = Periodic();
  EXPECT_EQ(-1, c.result);
  ASSERT_EQ(3u, c.net.size());
  EXPECT_EQ("192.168.90.60", c.net[0].ip);
  EXPECT_EQ("192.168.90.61", c.net[1].ip);
  EXPECT_EQ("192.168.90.62", c.net[2].ip);
  for (const QuvNetInfo& n : c.net) EXPECT_EQ(kNA, n.cur_status) << n.ip;
  EXPECT_EQ(std::vector<int>{2000}, _sleeper.waits);
  std::vector<QuvNetInfo> list = _mgr->TaskList();
  ASSERT_EQ(6u, list.size());
  EXPECT_FALSE(list[0].is_send);
  EXPECT_TRUE(list[3].is_send);
  EXPECT_EQ(kNA, list[3].cur_status);
}

TEST_F(NicMgrTest, PeriodicCheckDropsWhatTheRecheckFindsNormal) {
  ASSERT_EQ(0, AddTask({NetEntry(kMacV, "192.168.90.20", kMask24, "0.0.0.0", kRun),
                        NetEntry(kMacV, "192.168.90.21", kMask24, "0.0.0.0", kRun)}));
  // Both absent in the first pass; only .20 comes back during the wait.
  _sleeper.during_wait = [] { Sh("ip addr add 192.168.90.20/24 dev nv0 label nv0:5"); };
  Call c = Periodic();
  EXPECT_EQ(-1, c.result);
  ASSERT_EQ(1u, c.net.size());
  EXPECT_EQ("192.168.90.21", c.net[0].ip);
  EXPECT_EQ(kNotRun, c.net[0].cur_status);

  // The address returns with another mask: running by the probe, not reported.
  ASSERT_EQ(0, Sh("ip addr add 192.168.90.21/16 dev nv0 label nv0:6"));
  _sleeper.waits.clear();
  Call again = Periodic();
  EXPECT_EQ(0, again.result);
  EXPECT_TRUE(again.net_null);
  EXPECT_TRUE(_sleeper.waits.empty());
}

// The log line says so (this program registers no log file: its lines go to
// standard error).
TEST_F(NicMgrTest, PeriodicCheckSkipsWhileTheTaskListIsBusy) {
  ASSERT_EQ(0, AddTask({NetEntry(kMacNone, "192.168.90.60", kMask24, "0.0.0.0", kRun)}));
  ASSERT_TRUE(_mgr->LockMetaData());
  Call c;
  ::testing::internal::CaptureStderr();
  std::thread monitor([&] { c = Periodic(); });
  monitor.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  _mgr->UnLockMetaData();
  EXPECT_EQ(0, c.result);
  EXPECT_TRUE(c.net_null);
  EXPECT_TRUE(_sleeper.waits.empty());
  EXPECT_NE(std::string::npos, logged.find("the net task list was being changed when the periodic check began"))
      << logged;
}

// A task change that holds the list when the check writes its findings back
// is waited for: what the check found is written and reported once the change
// lets go. Only a change that keeps the list past the write-back's bound
// costs the findings.
TEST_F(NicMgrTest, PeriodicCheckWaitsForATaskChangeInProgressToWriteBack) {
  ASSERT_EQ(0, AddTask({NetEntry(kMacNone, "192.168.90.60", kMask24, "0.0.0.0", kRun)}));
  struct Case {
    const char* what;
    bool let_go;  // the change ends a moment after the check reached its write-back
    bool reported;
  };
  const Case cases[] = {
      {"a change that ends", true, true},
      {"a change that outlasts the bound", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> locked{false}, checked{false};
    std::thread change;
    // In the recheck wait: the list was copied, the findings are not back yet.
    _sleeper.during_wait = [&] {
      change = std::thread([&] {
        _mgr->LockMetaData();
        locked = true;
        if (c.let_go) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _mgr->UnLockMetaData();
      });
      while (!locked.load()) std::this_thread::yield();
    };
    ::testing::internal::CaptureStderr();
    Call report = Periodic();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    checked = true;
    change.join();
    _sleeper.during_wait = nullptr;
    if (c.reported) {
      EXPECT_EQ(-1, report.result);
      ASSERT_EQ(1u, report.net.size());
      EXPECT_EQ("192.168.90.60", report.net[0].ip);
      EXPECT_TRUE(_mgr->TaskList()[0].is_send);
    } else {
      EXPECT_EQ(0, report.result);
      EXPECT_TRUE(report.net_null);
    }
    EXPECT_EQ(!c.reported, logged.find("the net task list stayed busy 1000 ms after the check: 1 findings not reported") !=
                               std::string::npos)
        << logged;
  }
}

// A file bound over another in the test's mount namespace for one scope.
class BindOver {
 public:
  BindOver(const std::string& file, const std::string& target)
      : _target(target), _ok(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {}
  ~BindOver() {
    if (_ok) umount2(_target.c_str(), MNT_DETACH);
  }
  bool ok() const { return _ok; }

 private:
  std::string _target;
  bool _ok;
};

// The periodic check runs its link probe and its recheck wait without the
// metadata lock: held up in either, it keeps neither a stop-all nor a task
// change waiting, and what it found is not written into an entry that a task
// change touched meanwhile.
// One case of the test below: the check held up in the link probe or in the
// recheck wait.
void NicMgrTest::HoldUpTheCheck(bool in_probe) {
  const int kLimitMs = 30000;  // a stop-all or task change takes milliseconds
  _mgr->clearTaskList();
  _sleeper.during_wait = nullptr;
  quvtest::HoldPoint hold;
  // The probe's address tool waits at the hold point and lists nothing.
  quvtest::TempDir tools;
  quvtest::WriteFile(tools / "ip", "#!/bin/sh\n" + hold.ShellWait());
  ASSERT_EQ(0, chmod((tools / "ip").c_str(), 0755));
  std::unique_ptr<BindOver> probe;
  if (in_probe) {
    probe.reset(new BindOver(tools / "ip", "/sbin/ip"));
    ASSERT_TRUE(probe->ok());
  } else {
    _sleeper.during_wait = [&hold] { hold.Wait(); };
  }
  // All three absent though expected: abnormal.
  QuvNetInfo changed = NetEntry(kMacV, "192.168.90.70", kMask24, "0.0.0.0", kRun);
  changed.cur_status = kNA;
  const std::vector<QuvNetInfo> tasks = {changed, NetEntry(kMacV, "192.168.90.71", kMask24, "0.0.0.0", kRun),
                                         NetEntry(kMacV, "192.168.90.72", kMask24, "0.0.0.0", kRun)};

  // A stop-all while the check is held up: it empties the list, and the
  // check writes and reports nothing of the entries it took away.
  ASSERT_EQ(0, AddTask(tasks));
  Call report;
  {
    quvtest::RunBeside check([&] {
      report = Periodic();
      return report.result;
    }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside stop_all([this] { return _mgr->stopAllRes(); }, &hold);
    EXPECT_TRUE(stop_all.EndsWithin(kLimitMs)) << "a stop-all waited for the check";
    EXPECT_FALSE(check.EndsWithin(0));
    hold.Release();
    EXPECT_EQ(0, stop_all.Result());
    EXPECT_EQ(0, check.Result());
  }
  EXPECT_TRUE(report.net_null);
  EXPECT_TRUE(_mgr->TaskList().empty());

  // A task change while the check is held up there again: .70 changed, .72
  // removed; only .71, which no change touched, takes the findings and is
  // reported.
  ASSERT_EQ(0, AddTask(tasks));
  hold.Rearm();
  {
    quvtest::RunBeside check([&] {
      report = Periodic();
      return report.result;
    }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside change([&] {
      changed.expected_status = kNotRun;
      int ret = AddTask({changed});
      auto del = [this](void* m) { return _mgr->delTaskRes(m); };
      return ret != 0 ? ret : Send(del, kDelTask, {NetEntry("", "192.168.90.72", "", "", 0)}).result;
    }, &hold);
    EXPECT_TRUE(change.EndsWithin(kLimitMs)) << "a task change waited for the check";
    EXPECT_FALSE(check.EndsWithin(0));
    hold.Release();
    EXPECT_EQ(0, change.Result());
    EXPECT_EQ(-1, check.Result());
  }
  ASSERT_EQ(1u, report.net.size());
  EXPECT_EQ("192.168.90.71", report.net[0].ip);
  EXPECT_EQ(kNotRun, report.net[0].cur_status);
  std::vector<QuvNetInfo> list = _mgr->TaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("192.168.90.70", list[0].ip);
  EXPECT_EQ(kNA, list[0].cur_status);
  EXPECT_FALSE(list[0].is_send);
  EXPECT_EQ(kNotRun, list[1].cur_status);
  EXPECT_TRUE(list[1].is_send);

  // The server sends the same task again while the check is held up: an add
  // that changes nothing keeps every entry as the check copied it, so all
  // three are written and reported.
  _mgr->clearTaskList();
  const std::vector<QuvNetInfo> same = {NetEntry(kMacV, "192.168.90.70", kMask24, "0.0.0.0", kRun),
                                        NetEntry(kMacV, "192.168.90.71", kMask24, "0.0.0.0", kRun),
                                        NetEntry(kMacV, "192.168.90.72", kMask24, "0.0.0.0", kRun)};
  ASSERT_EQ(0, AddTask(same));
  hold.Rearm();
  {
    quvtest::RunBeside check([&] {
      report = Periodic();
      return report.result;
    }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside again([&] { return AddTask(same); }, &hold);
    EXPECT_TRUE(again.EndsWithin(kLimitMs)) << "a task change waited for the check";
    hold.Release();
    EXPECT_EQ(0, again.Result());
    EXPECT_EQ(-1, check.Result());
  }
  _sleeper.during_wait = nullptr;
  EXPECT_EQ(3u, report.net.size());
  for (const QuvNetInfo& nic : _mgr->TaskList()) {
    EXPECT_EQ(kNotRun, nic.cur_status) << nic.ip;
    EXPECT_TRUE(nic.is_send) << nic.ip;
  }
}

TEST_F(NicMgrTest, AHangingCheckHoldsUpNeitherStopAllNorATaskChange) {
  {
    SCOPED_TRACE("held in the link probe");
    HoldUpTheCheck(true);
  }
  SCOPED_TRACE("held in the recheck wait");
  HoldUpTheCheck(false);
}

TEST_F(NicMgrTest, CheckWithNoTasksDoesNothing) {
  Call c = Periodic();
  EXPECT_EQ(0, c.result);
  EXPECT_TRUE(c.net_null);
  EXPECT_EQ(0, _mgr->stopAllRes());
  EXPECT_TRUE(_sleeper.waits.empty());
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
