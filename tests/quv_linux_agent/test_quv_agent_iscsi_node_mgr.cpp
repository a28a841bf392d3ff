// The iSCSI-target manager against the iscsiadm STAND-IN on PATH (no iSCSI
// transport on the test machine), whose node records live in a temporary node
// folder. The server address is 127.0.0.5; the wait after a start goes
// through a recording sleeper.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_test_support.h"
#include "quv_agent_iscsi_node_mgr.h"
#include "quv_message.h"
#include "quv_test_hold.h"
#include "quv_test_iscsiadm.h"
#include "zq_common_error.h"

namespace {

const char kServer[] = "127.0.0.5";
const char kTgt1[] = "iqn.2001-04.com.example:tgt1";
const char kTgt10[] = "iqn.2001-04.com.example:tgt10";
const char kTgt2[] = "iqn.2001-04.com.example:tgt2";
const char kTgt3[] = "iqn.2001-04.com.example:tgt3";
const uint32_t kRun = HA_RES_STATUS_RUNNING, kNotRun = HA_RES_STATUS_NOT_RUNNING, kNA = HA_RES_STATUS_NOT_AVAILABLE;
const int kStart = 9, kStop = 8, kAdd = 5, kDel = 6, kStatus = 10;

QuvIScsiTgtInfo Tgt(const std::string& iqn, int sock, uint32_t expected, uint32_t current = 0,
                    const std::string& ip = "192.0.2.99") {
  QuvIScsiTgtInfo t;
  t.targetIQN = iqn;
  t.ip_addr = ip;
  t.sock = sock;
  t.expected_status = expected;
  t.current_status = current;
  return t;
}

std::string Request(int code, const std::vector<QuvIScsiTgtInfo>& list) {
  Json::Value root(Json::objectValue);
  root["control_type"] = 4;
  root["control_code"] = code;
  Json::Value arr(Json::arrayValue);
  for (const QuvIScsiTgtInfo& t : list) {
    Json::Value e(Json::objectValue);
    e["iqn"] = t.targetIQN;
    e["ip_addr"] = t.ip_addr;
    e["socket"] = t.sock;
    e["expected_status"] = t.expected_status;
    e["cur_status"] = t.current_status;
    arr.append(e);
  }
  root["iscsi_info"] = arr;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// The outcome of one operation on one message: its result and the reply's
// "iscsi_info" (`written` false when the reply has no such key).
struct Reply {
  int result = 0;
  bool written = false;
  bool is_null = false;
  std::vector<QuvIScsiTgtInfo> list;
};

Reply Ask(int (quv::QuvISCSINodeMgr::*op)(void*), quv::QuvISCSINodeMgr& mgr, const std::string& text) {
  QuvMessage msg;
  msg.pushMessage(text);
  msg.quvagentInitMsg();
  Reply r;
  r.result = (mgr.*op)(&msg);
  Json::Value root;
  std::string errors;
  const std::string out = msg.quvagentGetWriteString();
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(out.data(), out.data() + out.size(), &root, &errors)) << out;
  r.written = root.isMember("iscsi_info");
  r.is_null = root["iscsi_info"].isNull();
  for (const Json::Value& e : root["iscsi_info"]) {
    QuvIScsiTgtInfo t = Tgt(e["iqn"].asString(), e["socket"].asInt(), e["expected_status"].asUInt(),
                            e["cur_status"].asUInt(), e["ip_addr"].asString());
    r.list.push_back(t);
  }
  return r;
}

Reply Ask(int (quv::QuvISCSINodeMgr::*op)(void*), quv::QuvISCSINodeMgr& mgr, int code,
          const std::vector<QuvIScsiTgtInfo>& list) {
  return Ask(op, mgr, Request(code, list));
}

using M = quv::QuvISCSINodeMgr;

class IscsiMgrTest : public ::testing::Test {
 protected:
  IscsiMgrTest()
      : _standin(_shim.dir(), _tmp / "state", _tmp / "nodes"),
        _mgr(kServer, [this](int ms) { _waits.push_back(ms); }, _tmp / "nodes") {}

  std::vector<std::string> Sessions() { return _standin.Sessions(); }
  std::string SessionAt(const std::string& target) { return std::string(kServer) + " 3260 " + target; }

  quvtest::PathShim _shim;
  quvtest::TempDir _tmp;
  quvtest::IscsiadmStandIn _standin;
  std::vector<int> _waits;
  M _mgr;
};

TEST_F(IscsiMgrTest, StartStatusStopAtTheServerAddress) {
  _standin.AddPortal(kServer, 3260, {kTgt1, kTgt2});
  // The task's "ip_addr" is not where targets are reached.
  EXPECT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun)}).result);
  EXPECT_EQ((std::vector<std::string>{SessionAt(kTgt1), SessionAt(kTgt2)}), Sessions());
  EXPECT_EQ((std::vector<int>{5000}), _waits);
  const std::vector<std::string> calls = _standin.TakeCalls();
  EXPECT_EQ((std::vector<std::string>{"-m discovery -t sendtargets -p 127.0.0.5:3260",
                                      std::string("-m node -T ") + kTgt1 + " -p 127.0.0.5:3260 -l"}),
            (std::vector<std::string>{calls.at(0), calls.at(3)}));

  // Status: the server address in every record; a target the portal does not offer is not available.
  Reply st = Ask(&M::checkResIsNormal, _mgr, kStatus,
                 {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun), Tgt(kTgt3, 3260, kRun, kRun)});
  EXPECT_EQ(0, st.result);
  ASSERT_EQ(3u, st.list.size());
  EXPECT_EQ((std::vector<uint32_t>{kRun, kRun, kNA}),
            (std::vector<uint32_t>{st.list[0].current_status, st.list[1].current_status, st.list[2].current_status}));
  for (const QuvIScsiTgtInfo& t : st.list) EXPECT_EQ(kServer, t.ip_addr);

  // Already online: neither discovery nor login, and the wait all the same.
  _standin.TakeCalls();
  EXPECT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt1, 3260, kRun)}).result);
  EXPECT_EQ((std::vector<std::string>{"-m session"}), _standin.TakeCalls());
  EXPECT_EQ((std::vector<int>{5000, 5000}), _waits);

  EXPECT_EQ(0, Ask(&M::StopRes, _mgr, kStop, {Tgt(kTgt1, 3260, kNotRun), Tgt(kTgt2, 3260, kNotRun)}).result);
  EXPECT_TRUE(Sessions().empty());
  st = Ask(&M::checkResIsNormal, _mgr, kStatus, {Tgt(kTgt1, 3260, kNotRun)});
  EXPECT_EQ(kNotRun, st.list.at(0).current_status);
  // Stopping what is offline runs no logout.
  _standin.TakeCalls();
  EXPECT_EQ(0, Ask(&M::StopRes, _mgr, kStop, {Tgt(kTgt1, 3260, kNotRun)}).result);
  for (const std::string& c : _standin.TakeCalls()) EXPECT_EQ(std::string::npos, c.find(" -u")) << c;
  EXPECT_EQ((std::vector<int>{5000, 5000}), _waits);  // a stop does not wait
}

TEST_F(IscsiMgrTest, StartFailuresAnswer6056AtTheFirstFailingTarget) {
  _standin.AddPortal(kServer, 3260, {kTgt1, kTgt2, kTgt3});
  const int kFail = ZQ_ERROR_HA_CLIENT_LOGIN_ISCSI_NODE_FAILED;

  // No target: success after the wait, no command.
  EXPECT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {}).result);
  EXPECT_EQ((std::vector<int>{5000}), _waits);
  EXPECT_TRUE(_standin.TakeCalls().empty());

  // An empty name, a hostile name, a port out of range: refused at once, nothing run or made.
  const std::string hostile = "iqn.2001-04.com.example:x -o delete";
  for (const QuvIScsiTgtInfo& bad : {Tgt("", 3260, kRun), Tgt(hostile, 3260, kRun),
                                     Tgt("../../tmp/quv-iscsi-pwn", 3260, kRun), Tgt(kTgt1, 0, kRun),
                                     Tgt(kTgt1, 65536, kRun)}) {
    EXPECT_EQ(kFail, Ask(&M::StartRes, _mgr, kStart, {bad, Tgt(kTgt2, 3260, kRun)}).result) << bad.targetIQN;
  }
  EXPECT_TRUE(_standin.TakeCalls().empty());
  EXPECT_TRUE(_standin.NodeTargets().empty());
  EXPECT_TRUE(Sessions().empty());

  // The second target refused: the first stays logged in, the third is not tried, no wait.
  _standin.Knob(std::string("login-outcome.") + kTgt2, "timeout");
  EXPECT_EQ(kFail, Ask(&M::StartRes, _mgr, kStart,
                       {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun), Tgt(kTgt3, 3260, kRun)})
                       .result);
  EXPECT_EQ((std::vector<std::string>{SessionAt(kTgt1)}), Sessions());
  for (const std::string& c : _standin.TakeCalls()) EXPECT_EQ(std::string::npos, c.find(kTgt3)) << c;
  EXPECT_EQ((std::vector<int>{5000}), _waits);

  // A refusal on standard error only is a failure too; so is a portal that refuses discovery.
  _standin.Knob(std::string("login-outcome.") + kTgt2, "refused-quietly");
  EXPECT_EQ(kFail, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt2, 3260, kRun)}).result);
  EXPECT_EQ(kFail, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt3, 3261, kRun)}).result);
  EXPECT_EQ(1u, Sessions().size());

  // An unreadable message: the reader's code, nothing run.
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Ask(&M::StartRes, _mgr, "{\"iscsi_info\":[1]}").result);
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Ask(&M::StopRes, _mgr, "not json").result);
  EXPECT_EQ((std::vector<int>{5000}), _waits);
}

TEST_F(IscsiMgrTest, StopFailuresAnswer6057) {
  _standin.AddPortal(kServer, 3260, {kTgt1, kTgt2});
  ASSERT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun)}).result);
  _standin.TakeCalls();
  const int kFail = ZQ_ERROR_HA_CLIENT_LOGOUT_ISCSI_NODE_FAILED;
  for (const char* outcome : {"fails", "refused-quietly"}) {
    _standin.Knob("logout-outcome", outcome);
    EXPECT_EQ(kFail, Ask(&M::StopRes, _mgr, kStop, {Tgt(kTgt1, 3260, kNotRun), Tgt(kTgt2, 3260, kNotRun)}).result)
        << outcome;
    for (const std::string& c : _standin.TakeCalls()) EXPECT_EQ(std::string::npos, c.find(kTgt2)) << c;
  }
  EXPECT_EQ(2u, Sessions().size());
  EXPECT_EQ(kFail, Ask(&M::StopRes, _mgr, kStop, {Tgt("", 3260, kNotRun)}).result);
}

TEST_F(IscsiMgrTest, StatusOfTargetsTowardsTheServerAddress) {
  _standin.AddPortal(kServer, 3260, {kTgt1, kTgt10});
  _standin.AddNode(kServer, 3260, kTgt1);
  _standin.AddNode(kServer, 3260, kTgt10);
  const struct {
    const char* name;
    std::vector<std::string> session;  // address, target
    const char* asked;
    uint32_t want;
  } rows[] = {
      {"no session", {}, kTgt1, kNotRun},
      {"exact session", {kServer, kTgt1}, kTgt1, kRun},
      {"session at another address", {"127.0.0.6", kTgt1}, kTgt1, kNotRun},
      {"tgt1 while tgt10 is online", {kServer, kTgt10}, kTgt1, kNotRun},
      {"unknown after discovery", {}, kTgt3, kNA},
      {"hostile name", {}, "iqn.2001-04.com.example:tgt1 x", kNA},
  };
  for (const auto& r : rows) {
    quvtest::TempDir fresh;
    quvtest::PathShim shim;
    quvtest::IscsiadmStandIn standin(shim.dir(), fresh / "s", fresh / "n");
    standin.AddPortal(kServer, 3260, {kTgt1, kTgt10});
    standin.AddNode(kServer, 3260, kTgt1);
    standin.AddNode(kServer, 3260, kTgt10);
    if (!r.session.empty()) standin.AddSession(r.session[0], 3260, r.session[1]);
    M mgr(kServer, [](int) {}, fresh / "n");
    Reply st = Ask(&M::checkResIsNormal, mgr, kStatus, {Tgt(r.asked, 3260, kRun, HA_RES_STATUS_UNKOWN)});
    EXPECT_EQ(0, st.result) << r.name;
    ASSERT_EQ(1u, st.list.size()) << r.name;
    EXPECT_EQ(r.want, st.list[0].current_status) << r.name;
    EXPECT_EQ(kServer, st.list[0].ip_addr) << r.name;
    for (const std::string& c : standin.TakeCalls()) EXPECT_EQ(std::string::npos, c.find(" x")) << c;
  }

  // No records: "iscsi_info" is written as null.
  Reply none = Ask(&M::checkResIsNormal, _mgr, kStatus, {});
  EXPECT_TRUE(none.written);
  EXPECT_TRUE(none.is_null);
  // A session listing that fails leaves the state the server sent.
  _standin.Knob("session-list-fails", "1");
  Reply failed = Ask(&M::checkResIsNormal, _mgr, kStatus, {Tgt(kTgt1, 3260, kRun, kRun)});
  EXPECT_EQ(0, failed.result);
  EXPECT_EQ(kRun, failed.list.at(0).current_status);
  // Without a server address nothing is online and nothing can be discovered.
  _standin.Knob("session-list-fails", "");
  _standin.AddSession(kServer, 3260, kTgt1);
  M no_server("", [](int) {}, _tmp / "nodes");
  Reply blind = Ask(&M::checkResIsNormal, no_server, kStatus, {Tgt(kTgt1, 3260, kRun), Tgt(kTgt3, 3260, kRun)});
  EXPECT_EQ(kNotRun, blind.list.at(0).current_status);
  EXPECT_EQ(kNA, blind.list.at(1).current_status);
  EXPECT_EQ("", blind.list.at(0).ip_addr);
}

TEST_F(IscsiMgrTest, TaskListMergeDeleteAndClear) {
  EXPECT_EQ(0, Ask(&M::addTaskRes, _mgr, kAdd, {Tgt(kTgt1, 3260, kRun, 0, "192.0.2.1"), Tgt(kTgt2, 3260, kRun)}).result);
  // The same name again with another port: one entry, the new port and states, the first address.
  EXPECT_EQ(0, Ask(&M::addTaskRes, _mgr, kAdd, {Tgt(kTgt1, 3270, kNotRun, kNotRun, "192.0.2.7")}).result);
  std::vector<QuvIScsiTgtInfo> list = _mgr.TaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(kTgt1, list[0].targetIQN);
  EXPECT_EQ(3270, list[0].sock);
  EXPECT_EQ(kNotRun, list[0].expected_status);
  EXPECT_EQ("192.0.2.1", list[0].ip_addr);

  // Delete matches name and port; a target the list does not hold counts as removed.
  EXPECT_EQ(0, Ask(&M::delTaskRes, _mgr, kDel, {Tgt(kTgt1, 3260, kRun)}).result);
  EXPECT_EQ(2u, _mgr.TaskList().size());
  EXPECT_EQ(0, Ask(&M::delTaskRes, _mgr, kDel, {Tgt(kTgt3, 3260, kRun), Tgt(kTgt1, 3270, kRun)}).result);
  ASSERT_EQ(1u, _mgr.TaskList().size());
  EXPECT_EQ(kTgt2, _mgr.TaskList()[0].targetIQN);

  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Ask(&M::addTaskRes, _mgr, "not json").result);
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Ask(&M::delTaskRes, _mgr, "{\"iscsi_info\":[5]}").result);
  EXPECT_EQ(1u, _mgr.TaskList().size());
  _mgr.clearTaskList();
  EXPECT_TRUE(_mgr.TaskList().empty());
  EXPECT_TRUE(_standin.TakeCalls().empty());  // task changes never touch the initiator
  EXPECT_EQ(0, _mgr.scanAllRes(nullptr));
}

TEST_F(IscsiMgrTest, PeriodicCheckReportsAbnormalTargetsAndStopAllKeepsTheList) {
  // Empty list: no command, null, 0.
  Reply r = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.written && r.is_null);
  EXPECT_TRUE(_standin.TakeCalls().empty());

  _standin.AddPortal(kServer, 3260, {kTgt1, kTgt2});
  ASSERT_EQ(0, Ask(&M::addTaskRes, _mgr, kAdd, {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kNotRun)}).result);
  ASSERT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt1, 3260, kRun)}).result);
  r = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.is_null);
  std::vector<QuvIScsiTgtInfo> held = _mgr.TaskList();
  EXPECT_EQ(kRun, held[0].current_status);
  EXPECT_EQ(kServer, held[0].ip_addr);  // the check writes the server address into the entries

  // tgt1 lost its session: reported with the server address.
  ASSERT_EQ(0, Ask(&M::StopRes, _mgr, kStop, {Tgt(kTgt1, 3260, kNotRun)}).result);
  r = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
  EXPECT_EQ(-1, r.result);
  ASSERT_EQ(1u, r.list.size());
  EXPECT_EQ(kTgt1, r.list[0].targetIQN);
  EXPECT_EQ(kNotRun, r.list[0].current_status);
  EXPECT_EQ(kServer, r.list[0].ip_addr);

  // A task change holding the lock: the pass is skipped and reports nothing.
  _standin.TakeCalls();
  ASSERT_TRUE(_mgr.LockMetaData());
  r = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
  _mgr.UnLockMetaData();
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.is_null);
  EXPECT_TRUE(_standin.TakeCalls().empty());

  // Stop all logs out every entry and keeps the list; a refused logout answers 6057.
  ASSERT_EQ(0, Ask(&M::StartRes, _mgr, kStart, {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun)}).result);
  _standin.Knob("logout-outcome", "fails");
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_LOGOUT_ISCSI_NODE_FAILED, _mgr.stopAllRes());
  EXPECT_EQ(2u, Sessions().size());
  _standin.Knob("logout-outcome", "");
  EXPECT_EQ(0, _mgr.stopAllRes());
  EXPECT_TRUE(Sessions().empty());
  EXPECT_EQ(2u, _mgr.TaskList().size());
  EXPECT_EQ(0, _mgr.logoutAllNodeInList());
}

// The periodic check runs iscsiadm without the metadata lock: held up in a
// discovery, it keeps neither a stop-all nor a task change waiting, and what
// it found is not written into an entry that a task change touched meanwhile.
TEST_F(IscsiMgrTest, AHangingCheckHoldsUpNeitherStopAllNorATaskChange) {
  const int kLimitMs = 30000;  // a stop-all or task change takes milliseconds
  // tgt1 is not offered, so every check of it runs a discovery.
  _standin.AddPortal(kServer, 3260, {kTgt2, kTgt3});
  ASSERT_EQ(0, Ask(&M::addTaskRes, _mgr, kAdd,
                   {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun), Tgt(kTgt3, 3260, kRun)}).result);
  quvtest::HoldPoint hold;
  _standin.HoldWhen("-m discovery *", hold.ShellWait());

  // A stop-all while the check waits in tgt1's discovery; the list stays.
  {
    quvtest::RunBeside check([&] { return Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {}).result; }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside stop_all([&] { return _mgr.stopAllRes(); }, &hold);
    EXPECT_TRUE(stop_all.EndsWithin(kLimitMs)) << "a stop-all waited for the check's iscsiadm";
    EXPECT_FALSE(check.EndsWithin(0));
    hold.Release();
    EXPECT_EQ(0, stop_all.Result());
  }
  EXPECT_EQ(3u, _mgr.TaskList().size());

  // A task change while the check waits there again: tgt1 changed, tgt3
  // removed; only tgt2, which no change touched, takes the findings and is
  // reported.
  hold.Rearm();
  Reply report;
  {
    quvtest::RunBeside check([&] {
      report = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
      return report.result;
    }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside change([&] {
      int ret = Ask(&M::addTaskRes, _mgr, kAdd, {Tgt(kTgt1, 3260, kNotRun, kRun)}).result;
      return ret != 0 ? ret : Ask(&M::delTaskRes, _mgr, kDel, {Tgt(kTgt3, 3260, kRun)}).result;
    }, &hold);
    EXPECT_TRUE(change.EndsWithin(kLimitMs)) << "a task change waited for the check's iscsiadm";
    EXPECT_FALSE(check.EndsWithin(0));
    hold.Release();
    EXPECT_EQ(0, change.Result());
    EXPECT_EQ(-1, check.Result());
  }
  _standin.HoldWhen("", "");
  ASSERT_EQ(1u, report.list.size());
  EXPECT_EQ(kTgt2, report.list[0].targetIQN);
  EXPECT_EQ(kNotRun, report.list[0].current_status);
  std::vector<QuvIScsiTgtInfo> held = _mgr.TaskList();
  ASSERT_EQ(2u, held.size());
  EXPECT_EQ(kTgt1, held[0].targetIQN);
  EXPECT_EQ(kRun, held[0].current_status);  // as the change gave it
  EXPECT_EQ(kNotRun, held[1].current_status);
  EXPECT_EQ(kServer, held[1].ip_addr);

  // The server sends the same task again while the check waits there: an add
  // that changes nothing keeps every entry as the check copied it, so the
  // findings are written and reported.
  _mgr.clearTaskList();
  const std::vector<QuvIScsiTgtInfo> same = {Tgt(kTgt1, 3260, kRun), Tgt(kTgt2, 3260, kRun)};
  ASSERT_EQ(0, Ask(&M::addTaskRes, _mgr, kAdd, same).result);
  _standin.HoldWhen("-m discovery *", hold.ShellWait());
  hold.Rearm();
  {
    quvtest::RunBeside check([&] {
      report = Ask(&M::checkLoaclResIsNormal, _mgr, kStatus, {});
      return report.result;
    }, &hold);
    ASSERT_TRUE(hold.Reached(kLimitMs));
    quvtest::RunBeside again([&] { return Ask(&M::addTaskRes, _mgr, kAdd, same).result; }, &hold);
    EXPECT_TRUE(again.EndsWithin(kLimitMs)) << "a task change waited for the check's iscsiadm";
    hold.Release();
    EXPECT_EQ(0, again.Result());
    EXPECT_EQ(-1, check.Result());
  }
  _standin.HoldWhen("", "");
  EXPECT_EQ(2u, report.list.size());
  for (const QuvIScsiTgtInfo& t : _mgr.TaskList()) EXPECT_EQ(kServer, t.ip_addr) << t.targetIQN;
}

}  // namespace
