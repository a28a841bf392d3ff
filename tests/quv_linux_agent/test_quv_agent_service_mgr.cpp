// The service manager with real /bin/sh scripts in a private scripts directory:
// task-list merge and delete, start/stop walks, status, the periodic check, stop-all,
// create scripts and the handshake's scan.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bl_file.h"
#include "bl_test_support.h"
#include "quv_agent_service_mgr.h"
#include "quv_message.h"
#include "quv_test_hold.h"
#include "svc_test_scripts.h"
#include "zq_common_error.h"

using quv::QuvAgentServiceMgr;
using quvtest::ScriptDir;

namespace {

struct Sub {
    std::string name;
    int expected;
    int cur;
};

struct Svc {
    std::string name;
    bool selfdefine;
    std::vector<Sub> subs;
};

std::string Request(const std::vector<Svc>& services) {
    Json::Value root;
    root["control_type"] = 4;
    root["control_code"] = 5;
    Json::Value list(Json::arrayValue);
    for (const auto& s : services) {
        Json::Value v;
        v["servicename"] = s.name;
        v["is_selfdefine"] = s.selfdefine;
        v["priority"] = 1;
        Json::Value subs(Json::arrayValue);
        for (const auto& sub : s.subs) {
            Json::Value sv;
            sv["sub_service_name"] = sub.name;
            sv["expected_status"] = sub.expected;
            sv["cur_status"] = sub.cur;
            sv["priority"] = 1;
            subs.append(sv);
        }
        v["subservice"] = subs;
        list.append(v);
    }
    root["service"] = list;
    return Json::FastWriter().write(root);
}

std::unique_ptr<QuvMessage> Message(const std::string& text) {
    std::unique_ptr<QuvMessage> msg(new QuvMessage);
    EXPECT_EQ(msg->pushMessage(text), 0);
    return msg;
}

// The reply's "service" value.
Json::Value ReplyServices(QuvMessage& msg) {
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(msg.quvagentGetWriteString(), root));
    return root["service"];
}

// Task list as "name:sub=expected/cur,..." lines for compact comparisons.
std::vector<std::string> Describe(const std::vector<QuvServiceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        std::string line = s.service_name + ":";
        for (const auto& sub : s.sub_service_list) {
            line += sub.sub_service_name + "=" + std::to_string(sub.expected_status) + "/" +
                    std::to_string(sub.cur_status) + (sub.is_send ? "!" : "") + ",";
        }
        out.push_back(line);
    }
    return out;
}

class ServiceMgrTest : public ::testing::Test {
 protected:
    ServiceMgrTest() { mgr = MakeMgr(quv::kQUV_SCRIPT_MONITOR_POLLS); }
    // A manager over the test's directories; `check_polls` limits each monitor
    // script of the handshake's scan and the periodic check.
    std::unique_ptr<QuvAgentServiceMgr> MakeMgr(int check_polls) {
        quv::QuvSvcHostPaths paths;
        paths.script_dir = dir.dir();
        paths.check_polls = check_polls;
        paths.oratab = dir.tmp("oratab-none");
        paths.init_d = dir.tmp("initd-none/");
        std::unique_ptr<QuvAgentServiceMgr> made(new QuvAgentServiceMgr(paths));
        EXPECT_TRUE(made->init());
        return made;
    }
    int Run(int (QuvAgentServiceMgr::*op)(void*), const std::vector<Svc>& services) {
        auto msg = Message(Request(services));
        return (mgr.get()->*op)(msg.get());
    }

    ScriptDir dir;
    std::unique_ptr<QuvAgentServiceMgr> mgr;
};

}  // namespace

TEST_F(ServiceMgrTest, AddMergesAndDeleteRemovesByName) {
    using M = QuvAgentServiceMgr;
    struct Step {
        int (M::*op)(void*);
        std::vector<Svc> services;
        std::vector<std::string> after;
    } steps[] = {
        {&M::addTaskRes, {{"S", true, {{"A", 1, 0}}}}, {"S:A=1/0,"}},
        // Same service again: A takes the new expected state as both states, B is appended.
        {&M::addTaskRes, {{"S", false, {{"A", 2, 1}, {"B", 1, 0}}}}, {"S:A=2/2,B=1/1,"}},
        {&M::addTaskRes, {{"T", false, {{"X", 1, 2}}}}, {"S:A=2/2,B=1/1,", "T:X=1/2,"}},
        // A name not in the list changes nothing.
        {&M::delTaskRes, {{"nope", false, {{"A", 1, 1}}}}, {"S:A=2/2,B=1/1,", "T:X=1/2,"}},
        // A service without sub-services is removed only once it has none.
        {&M::delTaskRes, {{"S", false, {}}}, {"S:A=2/2,B=1/1,", "T:X=1/2,"}},
        {&M::delTaskRes, {{"S", false, {{"A", 1, 1}}}}, {"S:B=1/1,", "T:X=1/2,"}},
        {&M::delTaskRes, {{"S", false, {{"B", 1, 1}, {"ghost", 1, 1}}}}, {"T:X=1/2,"}},
        {&M::delTaskRes, {{"T", false, {{"X", 0, 0}}}}, {}},
    };
    int i = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(Run(step.op, step.services), 0) << "step " << i;
        EXPECT_EQ(Describe(mgr->taskServiceList()), step.after) << "step " << i;
        ++i;
    }
    // The merge keeps the first record's own flags.
    Run(&M::addTaskRes, {{"U", true, {{"A", 1, 1}}}});
    Run(&M::addTaskRes, {{"U", false, {{"A", 2, 2}}}});
    EXPECT_TRUE(mgr->taskServiceList().at(0).is_selfdefine);

    // Unreadable text: 250 and nothing changed.
    QuvMessage bad;
    bad.pushMessage("{not json");
    EXPECT_EQ(mgr->addTaskRes(&bad), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(mgr->delTaskRes(&bad), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(mgr->StartRes(&bad), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(mgr->checkResIsNormal(&bad), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(mgr->taskServiceList().size(), 1u);
    mgr->clearTaskList();
    EXPECT_TRUE(mgr->taskServiceList().empty());
}

// A name that cannot name a script is refused where it enters: nothing of the
// list is stored (it used to be stored with error 0 and fail only later).
TEST_F(ServiceMgrTest, AddTaskRefusesNamesThatCannotNameAScript) {
    Run(&QuvAgentServiceMgr::addTaskRes, {{"keep", true, {{"A", 1, 0}}}});
    const std::string hostile[] = {"../../../bin/true", "a/b", "..", ".", "", std::string("x\ny"),
                                   std::string("x\0y", 3)};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Run(&QuvAgentServiceMgr::addTaskRes, {{"fine", true, {{"A", 1, 0}}}, {name, false, {{"B", 1, 0}}}}),
                  ZQ_ERROR_PARAM_INVALID);
        EXPECT_EQ(Describe(mgr->taskServiceList()), std::vector<std::string>{"keep:A=1/0,"});
    }
}

// The handshake runs on the link's client thread: a monitor script that hangs
// costs it the monitor limit, not 9000 s; the sub-service is reported unknown,
// and task changes are not held up meanwhile. The periodic check and a status
// request give it the same limit.
TEST_F(ServiceMgrTest, AHangingMonitorGetsTheMonitorLimitWhereverItRuns) {
    mgr = MakeMgr(10);  // 1 s
    dir.Write("hang", "case \"$1 $2\" in \"monitor a\") exec sleep 60;; esac\nexit 2");
    Run(&QuvAgentServiceMgr::addTaskRes, {{"hang", true, {{"a", 1, 0}, {"b", 2, 0}}}});
    std::atomic<bool> scanning(true);
    int added_while_scanning = -1;
    std::thread other([&] {
        while (scanning && dir.Calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        added_while_scanning = Run(&QuvAgentServiceMgr::addTaskRes, {{"late", false, {{"x", 1, 0}}}});
        added_while_scanning = scanning ? added_while_scanning : -2;
    });
    QuvMessage msg;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->scanAllRes(&msg), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    scanning = false;
    other.join();
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(added_while_scanning, 0) << "a task change waited for the scan's scripts";
    Json::Value services = ReplyServices(msg);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0]["subservice"][0]["status"].asInt(), 0);
    EXPECT_EQ(services[0]["subservice"][1]["status"].asInt(), 2);
    EXPECT_EQ(Describe(mgr->taskServiceList())[0], "hang:a=1/3,b=2/2,");

    // The periodic check: the same limit, the hanging one reported as not available.
    QuvMessage check;
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->checkLoaclResIsNormal(&check), -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 8.0);
    EXPECT_EQ(ReplyServices(check)[0]["subservice"][0]["cur_status"].asInt(), 3);

    // A status request: the same limit and the same answer, so the server never
    // reads one state of a slow script from the monitor and another from a request.
    auto status = Message(Request({{"hang", true, {{"a", 1, 0}}}}));
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->checkResIsNormal(status.get()), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 8.0);
    EXPECT_EQ(ReplyServices(*status)[0]["subservice"][0]["cur_status"].asInt(), 3);
}

TEST_F(ServiceMgrTest, StartStopsAtTheFirstFailingServiceAndUsesItsOwnScript) {
    dir.WriteTable("X", {{"start a", "0"}});
    dir.WriteTable("mysql", {{"start m", "1"}});
    dir.WriteTable("SELFDEFINE", {}, "1");
    EXPECT_EQ(Run(&QuvAgentServiceMgr::StartRes, {{"X", true, {{"a", 1, 0}}}, {"mysql", false, {{"m", 1, 0}}}}),
              ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"X start a"}));

    dir.ClearCalls();
    dir.WriteTable("X", {{"start a", "1"}, {"stop a", "2"}});
    dir.WriteTable("mysql", {{"start m", "1"}, {"stop m", "1"}});
    EXPECT_EQ(Run(&QuvAgentServiceMgr::StartRes, {{"X", true, {{"a", 1, 0}}}, {"mysql", false, {{"m", 1, 0}}}}), 0);
    EXPECT_EQ(Run(&QuvAgentServiceMgr::StopRes, {{"X", true, {{"a", 2, 0}}}, {"mysql", false, {{"m", 2, 0}}}}),
              ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL);
    // A type without a handler of its own runs its own script like a self-defined one.
    dir.WriteTable("Mysql", {{"start q", "1"}});
    EXPECT_EQ(Run(&QuvAgentServiceMgr::StartRes, {{"Mysql", false, {{"q", 1, 0}}}}), 0);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"X start a", "mysql start m", "X stop a", "mysql stop m",
                                                     "Mysql start q"}));
    // Start and stop never touch the task list.
    EXPECT_TRUE(mgr->taskServiceList().empty());
}

TEST_F(ServiceMgrTest, StatusWritesTheMonitorAnswers) {
    dir.WriteTable("web", {{"monitor up", "1"}, {"monitor down", "2"}}, "9");
    auto msg = Message(Request({{"web", true, {{"up", 1, 0}, {"down", 1, 0}, {"odd", 1, 0}}}, {"gone", false, {{"x", 1, 0}}}}));
    EXPECT_EQ(mgr->checkResIsNormal(msg.get()), 0);
    Json::Value services = ReplyServices(*msg);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]["servicename"].asString(), "web");
    EXPECT_EQ(services[0]["subservice"][0]["cur_status"].asUInt(), 1u);
    EXPECT_EQ(services[0]["subservice"][1]["cur_status"].asUInt(), 2u);
    EXPECT_EQ(services[0]["subservice"][2]["cur_status"].asUInt(), 3u);
    EXPECT_EQ(services[1]["subservice"][0]["cur_status"].asUInt(), 3u);
}

TEST_F(ServiceMgrTest, PeriodicCheckReportsAbnormalSubServicesAndSkipsABusyList) {
    std::string state = dir.tmp("state");
    quvtest::WriteFile(state, "1");
    dir.Write("web", "case \"$1 $2\" in \"monitor a\") exit $(cat '" + state + "');; \"monitor b\") exit 1;; esac; exit 3");

    // Empty list: no script, empty report.
    {
        QuvMessage msg;
        EXPECT_EQ(mgr->checkLoaclResIsNormal(&msg), 0);
        EXPECT_TRUE(ReplyServices(msg).isNull());
    }
    Run(&QuvAgentServiceMgr::addTaskRes, {{"web", true, {{"a", 1, 1}, {"b", 1, 1}}}});
    {
        QuvMessage msg;
        EXPECT_EQ(mgr->checkLoaclResIsNormal(&msg), 0);
        EXPECT_TRUE(ReplyServices(msg).isNull());
    }
    quvtest::WriteFile(state, "2");
    {
        QuvMessage msg;
        EXPECT_EQ(mgr->checkLoaclResIsNormal(&msg), -1);
        Json::Value services = ReplyServices(msg);
        ASSERT_EQ(services.size(), 1u);
        EXPECT_EQ(services[0]["servicename"].asString(), "web");
        ASSERT_EQ(services[0]["subservice"].size(), 1u);
        EXPECT_EQ(services[0]["subservice"][0]["sub_service_name"].asString(), "a");
        EXPECT_EQ(services[0]["subservice"][0]["cur_status"].asUInt(), 2u);
        EXPECT_EQ(Describe(mgr->taskServiceList()), (std::vector<std::string>{"web:a=1/2!,b=1/1,"}));
    }

    // The lock held by another thread: the pass is skipped at once.
    dir.ClearCalls();
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        mgr->LockMetaData();
        locked = true;
        while (!release) std::this_thread::yield();
        mgr->UnLockMetaData();
    });
    while (!locked) std::this_thread::yield();
    QuvMessage msg;
    int rc = mgr->checkLoaclResIsNormal(&msg);
    release = true;
    holder.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReplyServices(msg).isNull());
    EXPECT_TRUE(dir.Calls().empty());
}

// The periodic check runs the monitor scripts without the metadata lock: one
// that hangs keeps neither a stop-all nor a task change waiting, and what the
// check found is not written into a service that a task change touched
// meanwhile.
TEST_F(ServiceMgrTest, AHangingCheckHoldsUpNeitherStopAllNorATaskChange) {
    const int kLimitMs = 30000;  // a stop-all or task change takes milliseconds
    mgr = MakeMgr(6000);         // 600 s: the monitor's own limit plays no part
    quvtest::HoldPoint hold;
    dir.Write("web", "case \"$1 $2\" in \"monitor a\")\n" + hold.ShellWait() + "exit 2;; esac\nexit 2");
    dir.WriteTable("db", {}, "2");
    dir.WriteTable("old", {}, "2");
    const std::vector<Svc> tasks = {
        {"web", true, {{"a", 1, 0}, {"b", 1, 0}}}, {"db", true, {{"c", 1, 0}}}, {"old", true, {{"d", 1, 0}}}};

    // A stop-all while the check waits for web's script: it empties the list,
    // and the check writes and reports nothing of the services it took away.
    Run(&QuvAgentServiceMgr::addTaskRes, tasks);
    {
        QuvMessage report;
        quvtest::RunBeside check([&] { return mgr->checkLoaclResIsNormal(&report); }, &hold);
        ASSERT_TRUE(hold.Reached(kLimitMs));
        quvtest::RunBeside stop_all([&] { return mgr->stopAllRes(); }, &hold);
        EXPECT_TRUE(stop_all.EndsWithin(kLimitMs)) << "a stop-all waited for the check's script";
        EXPECT_FALSE(check.EndsWithin(0));
        hold.Release();
        EXPECT_EQ(stop_all.Result(), 0);
        EXPECT_EQ(check.Result(), 0);
        EXPECT_TRUE(ReplyServices(report).isNull());
    }
    EXPECT_TRUE(mgr->taskServiceList().empty());

    // A task change while the check waits there again: web's sub-service a
    // now expected stopped, old removed. Only db, which no change touched,
    // takes the findings; of web only b, still expected running, is reported.
    Run(&QuvAgentServiceMgr::addTaskRes, tasks);
    hold.Rearm();
    QuvMessage report;
    {
        quvtest::RunBeside check([&] { return mgr->checkLoaclResIsNormal(&report); }, &hold);
        ASSERT_TRUE(hold.Reached(kLimitMs));
        quvtest::RunBeside change([&] {
            int ret = Run(&QuvAgentServiceMgr::addTaskRes, {{"web", true, {{"a", 2, 0}}}});
            return ret != 0 ? ret : Run(&QuvAgentServiceMgr::delTaskRes, {{"old", true, {{"d", 1, 0}}}});
        }, &hold);
        EXPECT_TRUE(change.EndsWithin(kLimitMs)) << "a task change waited for the check's script";
        EXPECT_FALSE(check.EndsWithin(0));
        hold.Release();
        EXPECT_EQ(change.Result(), 0);
        EXPECT_EQ(check.Result(), -1);
    }
    Json::Value services = ReplyServices(report);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]["servicename"].asString(), "web");
    ASSERT_EQ(services[0]["subservice"].size(), 1u);
    EXPECT_EQ(services[0]["subservice"][0]["sub_service_name"].asString(), "b");
    EXPECT_EQ(services[1]["servicename"].asString(), "db");
    EXPECT_EQ(services[1]["subservice"][0]["cur_status"].asUInt(), 2u);
    EXPECT_EQ(Describe(mgr->taskServiceList()), (std::vector<std::string>{"web:a=2/2,b=1/0,", "db:c=1/2!,"}));

    // The server sends the same task again while the check waits there: an
    // add that changes nothing keeps every service as the check copied it, so
    // all findings are written and reported.
    mgr->clearTaskList();
    Run(&QuvAgentServiceMgr::addTaskRes, tasks);
    hold.Rearm();
    QuvMessage again_report;
    {
        quvtest::RunBeside check([&] { return mgr->checkLoaclResIsNormal(&again_report); }, &hold);
        ASSERT_TRUE(hold.Reached(kLimitMs));
        quvtest::RunBeside again([&] { return Run(&QuvAgentServiceMgr::addTaskRes, tasks); }, &hold);
        EXPECT_TRUE(again.EndsWithin(kLimitMs)) << "a task change waited for the check's script";
        hold.Release();
        EXPECT_EQ(again.Result(), 0);
        EXPECT_EQ(check.Result(), -1);
    }
    EXPECT_EQ(ReplyServices(again_report).size(), 3u);
    EXPECT_EQ(Describe(mgr->taskServiceList()),
              (std::vector<std::string>{"web:a=1/2!,b=1/2!,", "db:c=1/2!,", "old:d=1/2!,"}));
}

TEST_F(ServiceMgrTest, StopAllStopsServicesExpectedRunningAndEmptiesTheList) {
    dir.WriteTable("P", {{"stop A", "2"}});
    dir.WriteTable("Q", {{"stop B", "2"}, {"stop C", "2"}});
    Run(&QuvAgentServiceMgr::addTaskRes, {{"P", true, {{"A", 2, 2}}}, {"Q", true, {{"B", 1, 1}, {"C", 2, 2}}}});
    EXPECT_EQ(mgr->stopAllRes(), 0);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"Q stop B", "Q stop C"}));
    EXPECT_TRUE(mgr->taskServiceList().empty());

    // A failing stop keeps the list and releases the lock.
    dir.ClearCalls();
    dir.WriteTable("Q", {{"stop B", "1"}});
    Run(&QuvAgentServiceMgr::addTaskRes, {{"Q", true, {{"B", 1, 1}}}});
    EXPECT_EQ(mgr->stopAllRes(), ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL);
    EXPECT_EQ(mgr->taskServiceList().size(), 1u);
    EXPECT_TRUE(mgr->TryLockMetaData());
    mgr->UnLockMetaData();
}

TEST_F(ServiceMgrTest, CreateScriptsStopsAtTheFirstInvalidPair) {
    auto pairs = [](const std::vector<std::pair<std::string, std::string>>& list) {
        Json::Value root;
        root["control_type"] = 1;
        root["control_code"] = 3;
        Json::Value arr(Json::arrayValue);
        for (const auto& p : list) {
            Json::Value v;
            v["servicename"] = p.first;
            v["script"] = p.second;
            arr.append(v);
        }
        if (!list.empty()) root["service"] = arr;
        return Json::FastWriter().write(root);
    };
    auto msg = Message(pairs({{"a", "#!/bin/sh\nexit 1\n"}, {"", "text2"}, {"c", "text3"}}));
    EXPECT_EQ(mgr->createScript(msg.get()), -1);
    EXPECT_EQ(quvtest::ReadFile(dir.dir() + "a.sh"), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(quvtest::FileMode(dir.dir() + "a.sh"), 0500u);
    EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir.dir() + "c.sh"));

    auto none = Message(pairs({}));
    EXPECT_EQ(mgr->createScript(none.get()), 0);
    auto empty_text = Message(pairs({{"d", ""}}));
    EXPECT_EQ(mgr->createScript(empty_text.get()), -1);
    auto traversal = Message(pairs({{"../d", "x"}}));
    EXPECT_EQ(mgr->createScript(traversal.get()), -1);
    EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir.tmp("d.sh")));
    // Named like a database type: the database's script is replaced.
    auto db = Message(pairs({{"mysql", "#!/bin/sh\nexit 2\n"}}));
    EXPECT_EQ(mgr->createScript(db.get()), 0);
    EXPECT_EQ(quvtest::ReadFile(dir.dir() + "mysql.sh"), "#!/bin/sh\nexit 2\n");
}

TEST_F(ServiceMgrTest, HandshakeListsSelfDefinedServicesWithFreshStates) {
    {
        QuvMessage msg;
        EXPECT_EQ(mgr->scanAllRes(&msg), 0);
        EXPECT_TRUE(ReplyServices(msg).isNull());
    }
    dir.WriteTable("web", {{"monitor a", "1"}, {"monitor b", "2"}}, "7");
    Run(&QuvAgentServiceMgr::addTaskRes,
        {{"web", true, {{"a", 1, 0}, {"b", 1, 0}, {"c", 1, 0}}}, {"plain", false, {{"x", 1, 0}}}, {"bare", true, {}}});
    QuvMessage msg;
    EXPECT_EQ(mgr->scanAllRes(&msg), 0);
    Json::Value services = ReplyServices(msg);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]["servicename"].asString(), "web");
    const Json::Value& subs = services[0]["subservice"];
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0]["name"].asString(), "a");
    EXPECT_EQ(subs[0]["display_name"].asString(), "a");
    EXPECT_EQ(subs[0]["status"].asInt(), 1);
    EXPECT_EQ(subs[1]["status"].asInt(), 2);
    EXPECT_EQ(subs[2]["status"].asInt(), 0);
    EXPECT_EQ(services[1]["servicename"].asString(), "bare");
    EXPECT_TRUE(services[1]["subservice"].isNull() || services[1]["subservice"].empty());
    // The task list took the fresh states.
    EXPECT_EQ(Describe(mgr->taskServiceList())[0], "web:a=1/1,b=1/2,c=1/3,");
}
