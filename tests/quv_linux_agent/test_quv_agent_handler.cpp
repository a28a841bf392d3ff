// The connection handler with stand-in resource managers that record their
// calls, a monitor that never ticks by itself, and a send path that captures the
// framed bodies instead of handing them to the framework client.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bf_client_handler.h"
#include "bl_test_support.h"
#include "quv_agent_envelope.h"
#include "quv_agent_handler.h"
#include "quv_test_agent_handler.h"
#include "quv_message.h"

namespace {

// Entries are the operation followed by the manager id, such as "start2". The mutex is needed
// because walks also run on other threads. Take() hands over and empties the log.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(int id, const std::string& op) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(op + std::to_string(id));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// Records every call; `fail_op` on this manager returns `fail_code`.
class FakeMgr : public quv::QuvAgentResMgr {
 public:
  // Call() returns fail_code only for the operation named in fail_op. A matching operation with
  // fail_code 0 still succeeds.
  FakeMgr(int id, CallLog* log) : _id(id), _log(log) {}
  std::string fail_op;
  int fail_code = 0;
  bool init_ok = true;
  std::function<void()> on_start;
  std::function<void()> on_check;  // once, at the next check
  // Writes this manager's findings into the report at every check; the check
  // then answers abnormal.
  std::function<void(QuvMessage&)> findings;

  int scanAllRes(void*) override { return Call("scan"); }
  int StartRes(void*) override {
    if (on_start) on_start();
    return Call("start");
  }
  int StopRes(void*) override { return Call("stop"); }
  void clearTaskList() override { Call("clear"); }
  int addTaskRes(void*) override { return Call("add"); }
  int delTaskRes(void*) override { return Call("del"); }
  int checkResIsNormal(void* msg) override {
    std::vector<QuvNetInfo> none;
    // Only manager 0 writes an empty NIC list into the status message.
    if (_id == 0) static_cast<QuvMessage*>(msg)->writeNicInfo(none);
    return Call("status");
  }
  int checkLoaclResIsNormal(void* msg) override {
    if (on_check) {
      // The callback is moved out and cleared before it runs, so it runs once and may install a
      // new one. It runs before this manager's "check" entry is logged.
      const std::function<void()> once = std::move(on_check);
      on_check = nullptr;
      once();
    }
    const int ret = Call("check");
    // With findings set, the check answers -1 whatever fail_op says.
    if (!findings) return ret;
    findings(*static_cast<QuvMessage*>(msg));
    return -1;
  }
  int stopAllRes() override { return Call("stopall"); }
  int createScript(void*) override { return Call("script"); }
  bool init() override {
    Call("init");
    return init_ok;
  }

 private:
  int Call(const std::string& op) {
    _log->Add(_id, op);
    return op == fail_op ? fail_code : 0;
  }
  int _id;
  CallLog* _log;
};

using Sent = quvtest::SentPacket;

// The handler with a quiet monitor (no tick does anything, one an hour).
class TestHandler : public quvtest::RecordingAgentHandler {
 public:
  // The default tick does nothing and fires once an hour, so the tests drive CheckSourceStatus
  // themselves.
  explicit TestHandler(const ResMgrTable& t, quv::QuvAgentMonitor::Tick tick = []() { return 0; }, int period = 3600 * 1000)
      : RecordingAgentHandler(t, std::move(tick), period) {}
};

class FakeTask : public fw::IClientTask {
 public:
  FakeTask(std::vector<char> body, uint64_t seq) : _body(std::move(body)), _seq(seq) {}
  // An empty body is handed over as a null pointer with length 0.
  void* GetData() override { return _body.empty() ? nullptr : _body.data(); }
  int GetDataLen() override { return static_cast<int>(_body.size()); }
  uint64_t GetRemoteSequence() override { return _seq; }
  int GetError() override { return 0; }
  int GetConnectTime() override { return 0; }

 private:
  std::vector<char> _body;
  uint64_t _seq;
};

// Frames the text and its NUL. Type 2 is a request; the handler's acknowledgements come back as
// type 3.
std::vector<char> Control(const std::string& text, int type = 2) {
  std::vector<char> out;
  quv::QuvFrameEnvelope(type, text.c_str(), static_cast<int>(text.size()) + 1, &out);
  return out;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // Text that is not JSON fails the calling test and yields a null value.
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  return v;
}

std::string Req(int type, int code, const std::string& extra = "") {
  return "{\"control_type\":" + std::to_string(type) + ",\"control_code\":" + std::to_string(code) + extra + "}";
}

class HandlerTest : public ::testing::Test {
 protected:
  // Four managers with ids 0 to 3 share one call log; the handler is given the table holding them.
  HandlerTest() {
    quv::QUVAgentHandler::ResMgrTable t;
    for (int i = 0; i < 4; ++i) {
      mgr[i] = new FakeMgr(i, &log);
      t[i] = mgr[i];
    }
    handler.reset(new TestHandler(t));
  }
  // Sends one request through OnGetData and returns the acknowledgement.
  Sent Ask(const std::string& text, uint64_t seq = 7) {
    FakeTask task(Control(text), seq);
    handler->OnGetData(&task);
    std::vector<Sent> sent = handler->Take();
    // Every request, good or bad, is answered with exactly one packet.
    EXPECT_EQ(1u, sent.size());
    return sent.empty() ? Sent() : sent[0];
  }
  CallLog log;
  FakeMgr* mgr[4];
  std::unique_ptr<TestHandler> handler;
};

struct WalkCase {
  int type, code;
  // The index of the manager made to fail, or -1 for none.
  int fail_mgr;
  const char* fail_op;
  int fail_code;
  std::vector<std::string> calls;
  int error_code;
};

TEST_F(HandlerTest, WalksRunInTheirOrderAndStopAtTheFirstFailure) {
  const std::vector<std::string> clear_all = {"clear0", "clear1", "clear2", "clear3"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // add, del, stop and status walk managers 0 to 3, while start walks 3 to 0. A failed add or del
  // stops there and then clears all four task lists, and a failed stop just stops. Status asks all
  // four even when one fails. A script failure, whatever its code (-1 or 250), is answered 6051.
  const WalkCase cases[] = {
      {4, 5, -1, "", 0, {"add0", "add1", "add2", "add3"}, 0},
      {4, 5, 2, "add", 6044, plus({"add0", "add1", "add2"}, clear_all), 6044},
      {4, 6, -1, "", 0, {"del0", "del1", "del2", "del3"}, 0},
      {4, 6, 0, "del", 250, plus({"del0"}, clear_all), 250},
      {4, 8, -1, "", 0, {"stop0", "stop1", "stop2", "stop3"}, 0},
      {4, 8, 1, "stop", 6043, {"stop0", "stop1"}, 6043},
      {4, 9, -1, "", 0, {"start3", "start2", "start1", "start0"}, 0},
      {4, 9, 1, "start", 6042, {"start3", "start2", "start1"}, 6042},
      {4, 10, -1, "", 0, {"status0", "status1", "status2", "status3"}, 0},
      {4, 10, 3, "status", 6052, {"status0", "status1", "status2", "status3"}, 6052},
      {1, 3, -1, "", 0, {"script0", "script1", "script2", "script3"}, 0},
      {1, 3, 1, "script", -1, {"script0", "script1"}, 6051},
      {1, 3, 1, "script", 250, {"script0", "script1"}, 6051},
  };
  for (const WalkCase& c : cases) {
    // Resets the failure set up by the previous case.
    for (FakeMgr* m : mgr) m->fail_op.clear();
    if (c.fail_mgr >= 0) {
      mgr[c.fail_mgr]->fail_op = c.fail_op;
      mgr[c.fail_mgr]->fail_code = c.fail_code;
    }
    log.Take();
    Sent ack = Ask(Req(c.type, c.code));
    EXPECT_EQ(c.calls, log.Take()) << c.type << "/" << c.code;
    Json::Value reply = Parse(ack.text);
    EXPECT_EQ(c.error_code, reply["error_code"].asInt()) << c.type << "/" << c.code;
    EXPECT_EQ(c.type, reply["control_type"].asInt());
    EXPECT_EQ(c.code, reply["control_code"].asInt());
    // The running-walk count returns to zero once the request is answered.
    EXPECT_EQ(0, handler->RunningWalks());
  }
}

TEST_F(HandlerTest, StopAllAndClearAll) {
  mgr[0]->fail_op = "stopall";
  mgr[0]->fail_code = 6041;
  // stopAllTask stops at the first failing manager and returns its code.
  EXPECT_EQ(6041, handler->stopAllTask());
  EXPECT_EQ((std::vector<std::string>{"stopall0"}), log.Take());
  mgr[0]->fail_op.clear();
  EXPECT_EQ(0, handler->stopAllTask());
  EXPECT_EQ((std::vector<std::string>{"stopall0", "stopall1", "stopall2", "stopall3"}), log.Take());
  EXPECT_EQ(0, handler->clearAllInfo());
  EXPECT_EQ((std::vector<std::string>{"clear0", "clear1", "clear2", "clear3"}), log.Take());
}

struct CodeCase {
  std::string request;
  int error_code;  // -1: the acknowledgement is empty
};

TEST_F(HandlerTest, EveryControlCodeIsAnsweredWithTheRequestsSequence) {
  const std::string storage = ",\"storage\":[]";
  // 6046 (ZQ_ERROR_HA_CLIENT_UNKOWN) answers any type and code pair that is not handled. A serial
  // id of the wrong type gives 6047, and an unknown serial gives 6048. A storage entry that is not
  // an object gives 250. Text that is not a JSON object with integer fields gets an empty
  // acknowledgement.
  const CodeCase cases[] = {
      {Req(4, 1), 0},
      {Req(4, 2, ",\"serial_id\":\"NOPE\""), 6048},
      {Req(4, 2, ",\"serial_id\":[1]"), 6047},
      {Req(4, 3, ",\"serial_id\":\"NOPE\",\"offset\":0"), 6048},
      {Req(4, 4), 0},
      {Req(4, 7), 6046},
      {Req(4, 0), 6046},
      {Req(4, 14), 6046},
      {Req(4, 11, storage), 0},
      {Req(4, 12, storage), 0},
      {Req(4, 13, storage), 0},
      {Req(4, 11, ",\"storage\":[7]"), 250},
      {Req(4, 13, ",\"storage\":[7]"), 250},
      {Req(1, 1), 6046},
      {Req(1, 2), 6046},
      {Req(1, 4), 6046},
      {Req(2, 0), 6046},
      {Req(3, 1), 6046},
      {"not json", -1},
      {"[1,2]", -1},
      {"{\"control_type\":\"x\",\"control_code\":1}", -1},
  };
  uint64_t seq = 100;
  for (const CodeCase& c : cases) {
    Sent ack = Ask(c.request, ++seq);
    // Each acknowledgement carries its request's sequence number and type 3.
    EXPECT_EQ(seq, ack.seq) << c.request;
    EXPECT_EQ(3, ack.type) << c.request;
    if (c.error_code == -1) {
      EXPECT_EQ("", ack.text) << c.request;
      // An empty acknowledgement is just the NUL, length 1.
      EXPECT_EQ(1, ack.len);
    } else {
      EXPECT_EQ(c.error_code, Parse(ack.text)["error_code"].asInt()) << c.request;
    }
  }
  Json::Value info = Parse(Ask(Req(4, 1)).text);
  EXPECT_TRUE(info.isMember("os_type"));
  EXPECT_TRUE(info.isMember("client_name"));
  EXPECT_TRUE(info.isMember("master_ip"));
}

TEST_F(HandlerTest, BadBodiesGetAnEmptyAcknowledgement) {
  struct BodyCase {
    std::vector<char> body;
    uint64_t seq;
    uint64_t acked;
  };
  // 20 bytes are shorter than the 32 header bytes.
  std::vector<char> short_body(20, 'x');
  std::vector<char> ack_type = Control(Req(4, 1), 3);
  std::vector<char> zero_len = Control(Req(4, 1));
  int32_t zero = 0;
  // Offset 28 holds the text length, now set to zero.
  std::memcpy(zero_len.data() + 28, &zero, 4);
  const BodyCase cases[] = {
      {short_body, 5, 5},
      {std::vector<char>(32, 0), 6, 6},
      {ack_type, 7, 7},
      {zero_len, (1ull << 32) + 5, 5},
  };
  for (const BodyCase& c : cases) {
    FakeTask task(c.body, c.seq);
    handler->OnGetData(&task);
    std::vector<Sent> sent = handler->Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.acked, sent[0].seq);
    EXPECT_EQ(3, sent[0].type);
    EXPECT_EQ(1, sent[0].len);
    EXPECT_EQ("", sent[0].text);
  }
  // Text without its NUL is read to the end of the body only.
  std::vector<char> body = Control(Req(4, 1));
  // Drops the trailing NUL, so the text runs to the end of the body.
  body.pop_back();
  FakeTask task(body, 9);
  handler->OnGetData(&task);
  std::vector<Sent> sent = handler->Take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0, Parse(sent[0].text)["error_code"].asInt());
  // A sequence number of 2^31 and above comes back sign-extended from 32 bits.
  FakeTask high(Control(Req(4, 7)), 0x80000001ull);
  handler->OnGetData(&high);
  sent = handler->Take();
  ASSERT_EQ(1u, sent.size());
  // 0x80000001 has bit 31 set, so the upper 32 bits fill with ones.
  EXPECT_EQ(0xFFFFFFFF80000001ull, sent[0].seq);
}

TEST_F(HandlerTest, HandshakeScansThenEmptiesTheTaskLists) {
  handler->OnConnect();
  // Every manager scans before any task list is cleared.
  EXPECT_EQ((std::vector<std::string>{"scan0", "scan1", "scan2", "scan3", "clear0", "clear1", "clear2", "clear3"}),
            log.Take());
  std::vector<Sent> sent = handler->Take();
  ASSERT_EQ(1u, sent.size());
  // The handshake has sequence 0 and type 1, and carries no error_code.
  EXPECT_EQ(0u, sent[0].seq);
  EXPECT_EQ(1, sent[0].type);
  Json::Value hs = Parse(sent[0].text);
  EXPECT_EQ(1, hs["control_type"].asInt());
  EXPECT_EQ(0, hs["control_code"].asInt());
  for (const char* key : {"os_type", "client_name", "master_ip", "slave_ip"}) EXPECT_TRUE(hs.isMember(key)) << key;
  EXPECT_FALSE(hs.isMember("error_code"));
}

TEST_F(HandlerTest, InitStopsAtTheFirstManagerThatFails) {
  mgr[1]->init_ok = false;
  EXPECT_FALSE(handler->Init(nullptr));
  // Init stops at manager 1 and never calls manager 2.
  EXPECT_EQ((std::vector<std::string>{"init0", "init1"}), log.Take());
  mgr[1]->init_ok = true;
  EXPECT_TRUE(handler->Init(nullptr));
}

TEST_F(HandlerTest, MonitorChecksAfterEightQuietTicksAndPausesDuringWalks) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0, handler->CheckSourceStatus());
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(handler->Take().empty());
  // Ninth tick: every manager checks; nothing abnormal, nothing sent.
  EXPECT_EQ(0, handler->CheckSourceStatus());
  EXPECT_EQ((std::vector<std::string>{"check0", "check1", "check2", "check3"}), log.Take());
  EXPECT_TRUE(handler->Take().empty());
  // Any abnormal manager sends one report; all four are still asked.
  mgr[1]->fail_op = "check";
  mgr[1]->fail_code = -1;
  // A check repeats on the very next tick, so the quiet count is not reset by the check itself.
  EXPECT_EQ(0, handler->CheckSourceStatus());
  EXPECT_EQ((std::vector<std::string>{"check0", "check1", "check2", "check3"}), log.Take());
  std::vector<Sent> sent = handler->Take();
  ASSERT_EQ(1u, sent.size());
  // The report goes out as type 4 with sequence 0 and control type 2.
  EXPECT_EQ(4, sent[0].type);
  EXPECT_EQ(0u, sent[0].seq);
  EXPECT_EQ(2, Parse(sent[0].text)["control_type"].asInt());
  // The last manager's result is the tick's.
  mgr[3]->fail_op = "check";
  mgr[3]->fail_code = -1;
  // Manager 1 still fails, yet 0 came back on the previous tick, so only the last manager's answer
  // decides.
  EXPECT_EQ(-1, handler->CheckSourceStatus());
  handler->Take();
  log.Take();

  // A tick inside a start walk resets the count; overlapping walks keep the
  // pause until the last one ends.
  mgr[2]->on_start = [&]() {
    // Inside the walk the count is 1, and the nested request raises it to 2.
    EXPECT_EQ(1, handler->RunningWalks());
    mgr[2]->on_start = [&]() {
      EXPECT_EQ(2, handler->RunningWalks());
      // A tick during a walk returns 0 and checks nothing.
      EXPECT_EQ(0, handler->CheckSourceStatus());
    };
    Ask(Req(4, 9));  // a nested start walk while this one runs
    EXPECT_EQ(1, handler->RunningWalks());
    EXPECT_EQ(0, handler->CheckSourceStatus());
  };
  Ask(Req(4, 9));
  // Ask() above captured the inner acknowledgement; the outer one is here.
  EXPECT_EQ(0, handler->RunningWalks());
  mgr[2]->on_start = nullptr;
  log.Take();
  // After the walks end, eight more quiet ticks are needed before the ninth checks again.
  for (int i = 0; i < 8; ++i) handler->CheckSourceStatus();
  EXPECT_TRUE(log.Take().empty());
  handler->CheckSourceStatus();
  EXPECT_EQ(4u, log.Take().size());
}

// The resource lists of requests and reports, by the names the managers go by.
std::string Named(const std::vector<std::string>& nets, const std::vector<std::string>& services,
                  const std::vector<std::string>& disks, const std::vector<std::string>& targets) {
  // Every entry has expected_status 1 and current status 2, so each one differs from what is
  // wanted.
  Json::Value root(Json::objectValue);
  for (const std::string& ip : nets) {
    Json::Value nic;
    nic["ip"] = ip;
    nic["mask"] = "255.255.255.0";
    nic["gateway"] = "0.0.0.0";
    nic["mac"] = "02:52:00:00:09:00";
    nic["expected_status"] = 1;
    nic["cur_status"] = 2;
    root["net"].append(nic);
  }
  for (const std::string& name : services) {
    Json::Value sub;
    sub["sub_service_name"] = name + "-1";
    sub["expected_status"] = 1;
    sub["cur_status"] = 2;
    Json::Value svc;
    svc["servicename"] = name;
    svc["is_selfdefine"] = true;
    svc["subservice"].append(sub);
    root["service"].append(svc);
  }
  for (const std::string& serial : disks) {
    Json::Value vol;
    vol["vol_name"] = serial + "1";
    vol["offset"] = "2048";
    vol["expected_status"] = 1;
    vol["current_status"] = 2;
    // Relative: a volume request refuses it at once, touching nothing.
    vol["access_path_list"][0]["access_path"] = "srv/" + serial;
    Json::Value disk;
    disk["serial_id"] = serial;
    disk["disk_name"] = "sdzz";
    disk["expected_status"] = 1;
    disk["current_status"] = 2;
    disk["vol_list"].append(vol);
    root["storage"].append(disk);
  }
  for (const std::string& iqn : targets) {
    Json::Value target;
    target["iqn"] = iqn;
    target["ip_addr"] = "192.0.2.10";
    target["socket"] = 3260;
    target["expected_status"] = 1;
    target["cur_status"] = 2;
    root["iscsi_info"].append(target);
  }
  const std::string text = Json::FastWriter().write(root);
  // FastWriter writes "{...}" plus a newline. substr(1, index of the last '}' - 1) keeps only the
  // members, ready to follow a comma in Req().
  return text.substr(1, text.find_last_of('}') - 1);  // the members alone
}

// A report as "net=a,b service=c storage=d iscsi_info=e" (its lists that hold
// anything, with each entry's name); "none" when nothing was sent.
std::string Reported(const std::vector<Sent>& sent) {
  std::string out;
  for (const Sent& packet : sent) {
    const Json::Value report = Parse(packet.text);
    // Only reports (control type 2) count; acknowledgements are skipped.
    if (report["control_type"].asInt() != 2) continue;
    const std::pair<const char*, const char*> lists[] = {
        {"net", "ip"}, {"service", "servicename"}, {"storage", "serial_id"}, {"iscsi_info", "iqn"}};
    for (const auto& list : lists) {
      if (report[list.first].empty()) continue;
      out += std::string(out.empty() ? "" : " ") + list.first + "=";
      for (Json::ArrayIndex i = 0; i < report[list.first].size(); ++i) {
        out += (i == 0 ? "" : ",") + report[list.first][i][list.second].asString();
      }
    }
    // A report whose lists are all empty reads "empty".
    if (out.empty()) out = "empty";
  }
  return out.empty() ? "none" : out;
}

// Every manager has findings: two virtual IPs, a service, two disks and a
// target. A pass during which a start, a stop or a volume mount or unmount ran
// (begun during the pass, or still running when it ends) judged the resources
// that request names before it changed them: their findings are not sent,
// every other one is. Such a pass resets no count: the next tick checks again
// and reports everything.
TEST_F(HandlerTest, APassOverlappedByAWalkDropsOnlyTheFindingsOfWhatTheWalkNames) {
  const std::string everything = Named({"192.0.2.1", "192.0.2.2"}, {"svc-a"}, {"DISK-A", "DISK-B"}, {"iqn.t1"});
  // Each manager writes its own list, as the real ones do.
  auto write = [](int kind, const std::string& members) {
    return [kind, members](QuvMessage& report) {
      QuvMessage read;
      read.pushMessage("{" + members + "}");
      if (kind == 0) {
        std::vector<QuvNetInfo> list;
        read.praseNicInfo(list);
        report.writeNicInfo(list);
      } else if (kind == 1) {
        std::vector<QuvServiceInfo> list;
        read.praseServiceInfo(list);
        report.writeServiceInfo(list);
      } else if (kind == 2) {
        std::vector<QuvStorageInfo> list;
        read.praseStorageInfo(list);
        // Sets the volume's current status to 2 so the last check can see the kept entry as
        // written.
        for (QuvStorageInfo& disk : list) disk.vol_list[0].current_status = 2;
        report.writeStorageInfo(list);
      } else {
        std::vector<QuvIScsiTgtInfo> list;
        read.praseIscsiInfo(list);
        report.writeIscsiInfo(list);
      }
    };
  };
  // With findings set, every check is abnormal and produces a report.
  mgr[0]->findings = write(0, Named({"192.0.2.1", "192.0.2.2"}, {}, {}, {}));
  mgr[1]->findings = write(1, Named({}, {"svc-a"}, {}, {}));
  mgr[2]->findings = write(2, Named({}, {}, {"DISK-A", "DISK-B"}, {}));
  mgr[3]->findings = write(3, Named({}, {}, {}, {"iqn.t1"}));
  const std::string all = "net=192.0.2.1,192.0.2.2 service=svc-a storage=DISK-A,DISK-B iscsi_info=iqn.t1";

  std::atomic<bool> go{false};
  std::thread walker;
  quvtest::LetGoOnExit let_go(&go, &walker);
  auto ask = [&](int code, const std::string& names) { Ask(Req(4, code, "," + names)); };
  struct Case {
    const char* what;
    std::function<void()> before;  // run before the tick
    std::function<void()> during;  // run inside the second manager's check
    std::string reported;
  };
  const Case cases[] = {
      {"a start of one address", nullptr, [&] { ask(9, Named({"192.0.2.1"}, {}, {}, {})); },
       "net=192.0.2.2 service=svc-a storage=DISK-A,DISK-B iscsi_info=iqn.t1"},
      {"a stop of the service and the target", nullptr, [&] { ask(8, Named({}, {"svc-a"}, {}, {"iqn.t1"})); },
       "net=192.0.2.1,192.0.2.2 storage=DISK-A,DISK-B"},
      {"a start still running when the pass ends",
       nullptr,
       [&] {
         // Holds the start walk inside manager 2 until go is set, so the walk is still counted
         // when the pass ends.
         mgr[2]->on_start = [&] {
           while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         };
         walker = std::thread([&] {
           FakeTask task(Control(Req(4, 9, "," + Named({"192.0.2.2"}, {}, {}, {}))), 7);
           handler->OnGetData(&task);
         });
         while (handler->RunningWalks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       "net=192.0.2.1 service=svc-a storage=DISK-A,DISK-B iscsi_info=iqn.t1"},
      {"a volume mount on one disk", nullptr, [&] { ask(12, Named({}, {}, {"DISK-A"}, {})); },
       "net=192.0.2.1,192.0.2.2 service=svc-a storage=DISK-B iscsi_info=iqn.t1"},
      {"a volume unmount on the other", nullptr, [&] { ask(11, Named({}, {}, {"DISK-B"}, {})); },
       "net=192.0.2.1,192.0.2.2 service=svc-a storage=DISK-A iscsi_info=iqn.t1"},
      {"a volume check, which changes nothing", nullptr, [&] { ask(13, Named({}, {}, {"DISK-A"}, {})); }, all},
      {"a start of what has no finding", nullptr, [&] { ask(9, Named({"192.0.2.9"}, {"svc-b"}, {}, {})); }, all},
      {"a start that ended before the pass", [&] { ask(9, everything); }, nullptr, all},
      {"a start of everything", nullptr, [&] { ask(9, everything); }, "none"},
  };
  // Eight quiet ticks first, so the tick in every case checks.
  for (int i = 0; i < 8; ++i) handler->CheckSourceStatus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    go = false;
    if (c.before) c.before();
    handler->Take();
    bool ran = false;
    if (c.during) {
      // The step runs inside manager 1's check, after manager 0 has checked and before managers 1
      // to 3 have.
      mgr[1]->on_check = [&] {
        ran = true;
        c.during();
      };
    }
    handler->CheckSourceStatus();
    // ran shows that the tick really checked and reached manager 1.
    EXPECT_EQ(c.during != nullptr, ran);
    // Releases any held start walk and joins it before the report is read.
    go = true;
    if (walker.joinable()) walker.join();
    mgr[2]->on_start = nullptr;
    // In "a start of everything" every finding is dropped and no report is sent, giving "none"
    // rather than "empty".
    EXPECT_EQ(c.reported, Reported(handler->Take()));
    // The count stays: the very next tick checks, with nothing left out.
    log.Take();
    handler->CheckSourceStatus();
    EXPECT_EQ(4u, log.Take().size());
    EXPECT_EQ(all, Reported(handler->Take()));
  }
  // What was kept went out as the manager wrote it.
  mgr[1]->on_check = [&] { ask(12, Named({}, {}, {"DISK-A"}, {})); };
  handler->CheckSourceStatus();
  const std::vector<Sent> sent = handler->Take();
  ASSERT_FALSE(sent.empty());
  const Json::Value report = Parse(sent.back().text);
  ASSERT_EQ(1u, report["storage"].size()) << sent.back().text;
  EXPECT_EQ(2, report["storage"][0]["vol_list"][0]["current_status"].asInt()) << sent.back().text;
  // The relative access path fails the mount at once, so DISK-B's entry is unchanged.
  EXPECT_EQ("srv/DISK-B", report["storage"][0]["vol_list"][0]["access_path_list"][0]["access_path"].asString());
}

// A volume mount or unmount neither pauses the checks nor resets their count
// of quiet ticks: ticks while one runs count on, and the ninth checks.
TEST_F(HandlerTest, AVolumeRequestNeitherPausesTheChecksNorResetsTheirCount) {
  // An absolute path on a disk the machine does not have: the request scans
  // (after its 2 s wait) and changes nothing.
  const std::string request =
      Req(4, 12,
          ",\"storage\":[{\"serial_id\":\"QUV-NO-SUCH-DISK\",\"disk_name\":\"sdzz\",\"expected_status\":1,"
          "\"vol_list\":[{\"vol_name\":\"sdzz1\",\"offset\":\"2048\",\"expected_status\":1,"
          "\"access_path_list\":[{\"access_path\":\"/run/quv-no-such-path\"}]}]}]");
  std::atomic<bool> done{false};
  std::thread volume([&] {
    FakeTask task(Control(request), 7);
    handler->OnGetData(&task);
    done = true;
  });
  while (handler->RunningWalks() == 0 && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // These eight ticks count even though a volume request is running.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0, handler->CheckSourceStatus());
  EXPECT_TRUE(log.Take().empty());
  handler->CheckSourceStatus();
  // The result is only meaningful if the request was still running at the ninth tick.
  const bool still_running = handler->RunningWalks() > 0;
  volume.join();
  ASSERT_TRUE(still_running) << "the request ended before the ticks: nothing was shown";
  EXPECT_EQ((std::vector<std::string>{"check0", "check1", "check2", "check3"}), log.Take());
}

// The real monitor thread with a 20 ms period: after its quiet ticks it checks
// and reports the abnormal manager on its own.
TEST(QUVAgentHandlerMonitor, RealMonitorThreadSendsTheReport) {
  CallLog log;
  quv::QUVAgentHandler::ResMgrTable t;
  FakeMgr* mgrs[4];
  for (int i = 0; i < 4; ++i) t[i] = mgrs[i] = new FakeMgr(i, &log);
  mgrs[2]->fail_op = "check";
  mgrs[2]->fail_code = -1;
  TestHandler* self = nullptr;
  std::mutex mu;
  // The monitor thread may tick before `self` is set. Reading it under the mutex gives 0 until
  // then and after it is cleared.
  TestHandler handler(t, [&]() {
    std::lock_guard<std::mutex> g(mu);
    return self != nullptr ? self->CheckSourceStatus() : 0;
  }, 20);
  {
    std::lock_guard<std::mutex> g(mu);
    self = &handler;
  }
  std::vector<Sent> sent;
  // Polls every 10 ms for up to about 10 s.
  for (int i = 0; i < 1000 && sent.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = handler.Take();
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(4, sent[0].type);
  EXPECT_EQ(0u, sent[0].seq);
  EXPECT_EQ(2, Parse(sent[0].text)["control_type"].asInt());
  std::lock_guard<std::mutex> g(mu);
  // Cleared before the handler is destroyed, so no later tick calls into it.
  self = nullptr;
}

}  // namespace
