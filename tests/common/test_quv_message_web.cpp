// QuvMessage's readers of the web console's requests: hand-written requests for a
// task definition, a recovery and the cluster operations, with the numbering of
// services and members, missing keys, wrong types and the walk of the whole task.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../support/fixture_file.h"
#include "quv_test_e2e.h"
#include "quv_message.h"

namespace {

// Tests QuvMessage's readers for the web console's requests, using fixtures and inline JSON.
// Request wraps a text in a message, and TaskWith rebuilds the web_task fixture with one member
// swapped, so that a single part can be broken. QUVCHATaskMsgParase reads the task head first,
// then walks storage, config_info, services, NICs and members in that order; it stops at the first
// part that fails, leaving the earlier parts filled. praseWebServiceInfo numbers services by their
// position from 1, skips unnamed ones and stops at the first name already taken. The cluster
// readers leave their outputs untouched when the text does not parse.
QuvMessage Request(const std::string& text) {
    QuvMessage msg;
    msg.pushMessage(text);
    return msg;
}

// The task fixture with one top-level member replaced by `json`.
std::string TaskWith(const std::string& key, const std::string& json) {
    // The fixture is parsed and reserialised, so apart from the replaced member the request
    // differs from the file only in layout.
    Json::Value root = quvtest::ParseJson(quvtest::ReadFixture("messages/web_task.json"));
    root[key] = quvtest::ParseJson(json);
    return root.toStyledString();
}

TEST(QuvMessageWebTask, WholeDefinitionFromTheConsole) {
    QuvMessage msg = Request(quvtest::ReadFixture("messages/web_task.json"));
    QUVTaskInfo task;
    task.task_id = 99;  // not read: stays
    QUVTaskUserInfo user;
    QuvTaskDetailInfo detail;
    std::vector<QUVTaskClientInfo> clients;
    // One request fills all four outputs: the task, the user, the detail and the member list.
    ASSERT_TRUE(msg.QUVCHATaskMsgParase(task, user, detail, clients));

    EXPECT_EQ(task.task_name, "orders");
    EXPECT_EQ(task.cluster_id, 3);
    EXPECT_EQ(task.switch_mode, 1);
    EXPECT_EQ(task.task_id, 99);
    EXPECT_EQ(user.user_name, "admin");
    EXPECT_EQ(user.user_uuid, "6f1c2e4a-0b7d-4c1e-9a55-1d2e3f405162");
    EXPECT_EQ(user.client_uuid, "a0b1c2d3-e4f5-4617-8829-3a4b5c6d7e8f");
    EXPECT_EQ(detail.task_name, "orders");
    EXPECT_EQ(detail.status, QUV_TASK_STOPED);
    EXPECT_EQ(detail.storage_uuid, "st-0001");
    EXPECT_EQ(detail.config_info.mirror_flag, 1);

    ASSERT_EQ(detail.storageinfo_list.size(), 2u);
    const QuvStorageInfo& sdb = detail.storageinfo_list[0];
    EXPECT_EQ(sdb.disk_name, "sdb");
    EXPECT_EQ(sdb.serial_id, "SER-B-01");
    // The per-disk mirror_flag comes from the request; the second disk is mirrored, but not over
    // iSCSI.
    EXPECT_EQ(sdb.mirror_flag, 0);
    EXPECT_EQ(detail.storageinfo_list[1].mirror_flag, 1);
    EXPECT_EQ(detail.storageinfo_list[1].is_mirror_iscsi, 0);
    ASSERT_EQ(sdb.vol_list.size(), 2u);
    EXPECT_EQ(sdb.vol_list[0].vol_id, 11);
    EXPECT_EQ(sdb.vol_list[0].offset, 2048u);
    EXPECT_EQ(sdb.vol_list[0].vol_name, "sdb1");
    EXPECT_EQ(sdb.vol_list[0].access_path, (std::vector<std::string>{"/data", "/data2"}));
    // Offsets are read as 64-bit values: 8589934592 is 2^33, past the 32-bit range.
    EXPECT_EQ(sdb.vol_list[1].offset, 8589934592ull);

    // The unnamed second service is skipped but keeps its position.
    ASSERT_EQ(detail.serviceinfo_list.size(), 2u);
    const QuvServiceInfo& mysql = detail.serviceinfo_list[0];
    EXPECT_EQ(mysql.service_name, "mysql");
    // Service priorities follow the position in service_list: mysql, the first, gets 1, and
    // billing, third after the skipped entry, gets 3.
    EXPECT_EQ(mysql.priority, 1);
    EXPECT_FALSE(mysql.is_selfdefine);
    ASSERT_EQ(mysql.sub_service_list.size(), 2u);
    EXPECT_EQ(mysql.sub_service_list[0].sub_service_name, "orders_db");
    EXPECT_EQ(mysql.sub_service_list[0].priority, 1);
    EXPECT_EQ(mysql.sub_service_list[1].sub_service_name, "audit_db");
    EXPECT_EQ(mysql.sub_service_list[1].priority, 3);
    const QuvServiceInfo& billing = detail.serviceinfo_list[1];
    EXPECT_EQ(billing.service_name, "billing");
    EXPECT_EQ(billing.priority, 3);
    EXPECT_TRUE(billing.is_selfdefine);
    EXPECT_EQ(billing.script, "#!/bin/sh\nexit 1\n");

    ASSERT_EQ(detail.nicinfo_list.size(), 2u);
    EXPECT_EQ(detail.nicinfo_list[0].ip, "192.168.40.200");
    EXPECT_EQ(detail.nicinfo_list[0].mask, "255.255.255.0");
    EXPECT_EQ(detail.nicinfo_list[0].gateway, "192.168.40.1");
    EXPECT_EQ(detail.nicinfo_list[0].mac, "");
    EXPECT_EQ(detail.nicinfo_list[1].gateway, "");

    // Members "0", "1", "0": the master first, the others in their order.
    ASSERT_EQ(clients.size(), 3u);
    // The master at index 1 gets priority 1, and the other two members get 2 and 3 in list order.
    const int priorities[] = {2, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(clients[i].priority, priorities[i]) << i;
        EXPECT_EQ(clients[i].is_main, i == 1) << i;
        // Only the master carries mirror_flag 1, because this task has mirroring on.
        EXPECT_EQ(clients[i].mirror_flag, i == 1 ? 1 : 0) << i;
        EXPECT_EQ(clients[i].status, 0);
    }
    EXPECT_EQ(clients[1].uuid, "host-b");
    EXPECT_EQ(clients[1].mac, "52:54:00:00:00:0b");

    // Without mirroring the master's flag is 0 as well.
    std::vector<QUVTaskClientInfo> plain;
    // The member reader can run again on the same message, outside the whole-task walk.
    ASSERT_EQ(msg.praseWebTaskClientInfo(false, plain), 0);
    EXPECT_EQ(plain[1].mirror_flag, 0);
}

TEST(QuvMessageWebTask, WalkEndsAtTheFirstPartThatCannotBeRead) {
    const struct {
        const char* key;
        const char* json;
        size_t disks, services, nics, clients;
    } cases[] = {
        // A second disk whose volume has no access path: the first disk stays.
        {"storage_list",
         R"([{"serial_id":"A","vol_list":[{"access_path_list":[{"access_path":"/a"}]}]},
             {"serial_id":"B","vol_list":[{"vol_name":"b1","access_path_list":[]}]}])",
         1, 0, 0, 0},
        {"config_info", "[1]", 2, 0, 0, 0},
        {"service_list", R"([{"servicename":"a"},"b"])", 2, 0, 0, 0},
        {"ip_info_list", R"([{"ip":{}}])", 2, 2, 0, 0},
        {"task_client_list", R"(["host-a"])", 2, 2, 2, 0},
    };
    // Each case breaks one part. The counts show the order of the walk, with every part before the
    // broken one filled and every part after it empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        QuvMessage msg = Request(TaskWith(c.key, c.json));
        QUVTaskInfo task;
        QUVTaskUserInfo user;
        QuvTaskDetailInfo detail;
        std::vector<QUVTaskClientInfo> clients;
        EXPECT_FALSE(msg.QUVCHATaskMsgParase(task, user, detail, clients));
        // The head was read before the walk.
        EXPECT_EQ(task.task_name, "orders");
        EXPECT_EQ(detail.status, QUV_TASK_STOPED);
        EXPECT_EQ(detail.storageinfo_list.size(), c.disks);
        EXPECT_EQ(detail.serviceinfo_list.size(), c.services);
        EXPECT_EQ(detail.nicinfo_list.size(), c.nics);
        EXPECT_EQ(clients.size(), c.clients);
    }

    QUVTaskInfo task;
    task.task_name = "unchanged";
    QUVTaskUserInfo user;
    QuvTaskDetailInfo detail;
    std::vector<QUVTaskClientInfo> clients;
    // Text that does not parse, and a task_name of the wrong type, both fail before anything is
    // written: task_name keeps its value and status stays 0.
    EXPECT_FALSE(Request("{ not json").QUVCHATaskMsgParase(task, user, detail, clients));
    EXPECT_FALSE(Request(R"({"task_name":["orders"]})").QUVCHATaskMsgParase(task, user, detail, clients));
    EXPECT_EQ(task.task_name, "unchanged");
    EXPECT_EQ(detail.status, 0);

    // An empty request reads as a task with no resources.
    EXPECT_TRUE(Request("{}").QUVCHATaskMsgParase(task, user, detail, clients));
    // Missing keys reset task_name to empty rather than leaving the earlier value in place.
    EXPECT_EQ(task.task_name, "");
    EXPECT_TRUE(detail.storageinfo_list.empty());
    EXPECT_TRUE(clients.empty());
}

TEST(QuvMessageWebTask, ServiceListStopsAtARepeatedName) {
    const std::string text = R"({"service_list":[
        {"servicename":"a","subservice":[{"subname":"a1"}]},
        {"servicename":""},
        {"servicename":"c","self_define":"2"},
        {"servicename":"a","script":"x"},
        {"servicename":"e"}]})";
    std::vector<QuvServiceInfo> list;
    // The empty name is skipped but still takes a position, so c gets priority 3. The second "a"
    // ends the reading, so e is never reached.
    ASSERT_EQ(Request(text).praseWebServiceInfo(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].priority, 1);
    EXPECT_EQ(list[1].service_name, "c");
    EXPECT_EQ(list[1].priority, 3);
    // self_define given as the text "2" reads as true.
    EXPECT_TRUE(list[1].is_selfdefine);

    // A name the caller's list already holds stops the reading at once.
    std::vector<QuvServiceInfo> held(1);
    held[0].service_name = "a";
    // held already names "a", so the very first element ends the reading and nothing is added.
    ASSERT_EQ(Request(text).praseWebServiceInfo(held), 0);
    EXPECT_EQ(held.size(), 1u);

    std::vector<QuvServiceInfo> none;
    // A service_list that is an object instead of an array fails with 250.
    EXPECT_EQ(Request(R"({"service_list":{"servicename":"a"}})").praseWebServiceInfo(none), 250);
    EXPECT_EQ(Request(R"({"service_list":[]})").praseWebServiceInfo(none), 0);
    EXPECT_EQ(Request(R"({"service_list":[{"servicename":"a","subservice":[{"subname":1.5}]}]})")
                  .praseWebServiceInfo(none),
              0);
    ASSERT_EQ(none.size(), 1u);
    // A non-string sub-service name is taken as its text, so 1.5 becomes "1.5".
    EXPECT_EQ(none[0].sub_service_list[0].sub_service_name, "1.5");
}

// The repeat rule on a table of lists: the first name already taken (by the
// caller's list or an earlier element) ends the reading with 0 and keeps what was
// read before it; an empty name is skipped and never taken; names are compared
// byte for byte.
TEST(QuvMessageWebTask, ServiceRepeatsOverATableOfLists) {
    // Each case gives the names already held, the elements, the expected result and the caller's
    // list afterwards. On 250 the list keeps only the held names, so nothing read in the failing
    // call survives.
    struct Case {
        const char* what;
        std::vector<std::string> held;
        std::string elements;  // the members of "service_list"
        int result;
        std::vector<std::pair<std::string, int>> after;  // the caller's list: name, priority
    } cases[] = {
        {"no repeat", {}, R"({"servicename":"a"},{"servicename":"b"},{"servicename":"c"})", 0,
         {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"repeat of the first", {}, R"({"servicename":"a"},{"servicename":"b"},{"servicename":"a"},{"servicename":"c"})",
         0, {{"a", 1}, {"b", 2}}},
        {"repeat next to it", {}, R"({"servicename":"a"},{"servicename":"a"},{"servicename":"b"})", 0, {{"a", 1}}},
        {"repeat of the second", {}, R"({"servicename":"a"},{"servicename":"b"},{"servicename":"c"},{"servicename":"b"})",
         0, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"held by the caller", {"x"}, R"({"servicename":"a"},{"servicename":"x"},{"servicename":"b"})", 0,
         {{"x", 0}, {"a", 1}}},
        {"held twice by the caller", {"a", "a"}, R"({"servicename":"b"},{"servicename":"c"})", 0,
         {{"a", 0}, {"a", 0}, {"b", 1}, {"c", 2}}},
        {"empty names are no repeats", {""}, R"({"servicename":""},{"servicename":"a"},{},{"servicename":"b"})", 0,
         {{"", 0}, {"a", 2}, {"b", 4}}},
        {"case, blanks and NUL make other names", {},
         R"({"servicename":"A"},{"servicename":"a"},{"servicename":"a "},{"servicename":" a"},{"servicename":"a\u0000"})",
         0, {{"A", 1}, {"a", 2}, {"a ", 3}, {" a", 4}, {std::string("a\0", 2), 5}}},
        {"escaped and plain forms are one name", {}, R"({"servicename":"\u00e9"},{"servicename":"é"})", 0,
         {{"é", 1}}},
        {"numbers read as their text", {}, R"({"servicename":7},{"servicename":"7"})", 0, {{"7", 1}}},
        {"script read before the repeat is seen", {"z"},
         R"({"servicename":"a"},{"servicename":"a","script":[1]})", 250, {{"z", 0}}},
        {"a bad element after the repeat is never read", {},
         R"({"servicename":"a"},{"servicename":"a"},{"servicename":["x"]})", 0, {{"a", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QuvServiceInfo> list;
        for (const std::string& name : c.held) {
            QuvServiceInfo held;
            held.service_name = name;
            list.push_back(held);
        }
        // Priorities count the request's elements from 1, not the caller's list: in the held case
        // "a" gets 1 although it lands second.
        EXPECT_EQ(Request(R"({"service_list":[)" + c.elements + "]}").praseWebServiceInfo(list), c.result);
        std::vector<std::pair<std::string, int>> after;
        for (const QuvServiceInfo& svc : list) after.emplace_back(svc.service_name, svc.priority);
        EXPECT_EQ(after, c.after);
    }
}

// A long list with its repeat at the very end reads every service before it.
TEST(QuvMessageWebTask, LongServiceListStopsOnlyAtItsRepeat) {
    const int count = 40000;
    std::string text = R"({"service_list":[)";
    for (int i = 0; i < count; ++i) text += R"({"servicename":"svc-)" + std::to_string(i) + R"("},)";
    // The repeat of svc-17 comes after all 40000 distinct names, so exactly 40000 are kept and
    // "after" is never read.
    text += R"({"servicename":"svc-17"},{"servicename":"after"}]})";
    std::vector<QuvServiceInfo> list;
    ASSERT_EQ(Request(text).praseWebServiceInfo(list), 0);
    ASSERT_EQ(list.size(), static_cast<size_t>(count));
    // Every 997th entry is sampled; each priority is its index plus 1.
    for (int i = 0; i < count; i += 997) {
        EXPECT_EQ(list[i].service_name, "svc-" + std::to_string(i));
        EXPECT_EQ(list[i].priority, i + 1);
    }
    EXPECT_EQ(list.back().service_name, "svc-" + std::to_string(count - 1));
}

TEST(QuvMessageWebTask, SwitchModeBasicsAndSlaves) {
    int mode = 5;
    EXPECT_FALSE(Request("{}").QUVCHATaskSwitchModeMsgParase(mode));
    EXPECT_FALSE(Request(R"({"fault_switch_mode":""})").QUVCHATaskSwitchModeMsgParase(mode));
    EXPECT_FALSE(Request(R"({"fault_switch_mode":[2]})").QUVCHATaskSwitchModeMsgParase(mode));
    // The missing key, the empty text and the array all fail and leave mode at 5.
    EXPECT_EQ(mode, 5);
    EXPECT_TRUE(Request(R"({"fault_switch_mode":"2"})").QUVCHATaskSwitchModeMsgParase(mode));
    EXPECT_EQ(mode, 2);
    // Both a numeric string and a plain number are read.
    EXPECT_TRUE(Request(R"({"fault_switch_mode":0})").QUVCHATaskSwitchModeMsgParase(mode));
    EXPECT_EQ(mode, 0);

    QuvMessage task = Request(quvtest::ReadFixture("messages/web_task.json"));
    QUVTaskInfo info;
    QUVTaskUserInfo user;
    ASSERT_TRUE(task.QUVCHATaskBasicMsgParase(info, user));
    EXPECT_EQ(info.task_name, "orders");
    EXPECT_EQ(info.cluster_id, 3);
    EXPECT_EQ(info.switch_mode, 0);  // only the whole-task reader takes it
    EXPECT_EQ(user.user_name, "admin");
    QUVTaskUserInfo only_user;
    ASSERT_TRUE(task.QUVMsgUserInfoParase(only_user));
    EXPECT_EQ(only_user.client_uuid, user.client_uuid);
    int task_id = -1;
    EXPECT_TRUE(task.QUVTaskMsgParaseTaskID(task_id));
    // For this fixture the reader succeeds and yields 0.
    EXPECT_EQ(task_id, 0);

    // The caller's list starts with one entry, and the slaves from web_cluster are appended after
    // it, with priorities 2 and 3.
    std::vector<QUVTaskClientInfo> slaves(1);
    ASSERT_TRUE(Request(quvtest::ReadFixture("messages/web_cluster.json")).QUVCHATaskSlaveClientPrase(slaves));
    ASSERT_EQ(slaves.size(), 3u);
    EXPECT_EQ(slaves[1].uuid, "host-b");
    EXPECT_EQ(slaves[1].mac, "52:54:00:00:00:0b");
    EXPECT_EQ(slaves[1].priority, 2);
    EXPECT_EQ(slaves[2].uuid, "host-c");
    EXPECT_EQ(slaves[2].mac, "");
    EXPECT_EQ(slaves[2].priority, 3);
    EXPECT_FALSE(slaves[2].is_main);
    EXPECT_FALSE(Request(R"({"slave":[{"uuid":{}}]})").QUVCHATaskSlaveClientPrase(slaves));
    // A uuid of the wrong type fails, and nothing is appended: the list keeps its three entries.
    EXPECT_EQ(slaves.size(), 3u);
}

TEST(QuvMessageWebRecovery, VolumesWithTheirSizes) {
    QuvTaskRecoveryCdpInfo info;
    info.vol_list.resize(1);
    ASSERT_EQ(Request(quvtest::ReadFixture("messages/web_recover.json")).QUVMsgPraseRecoverTaskMsg(info), 0);
    EXPECT_EQ(info.ha_task, 41);
    EXPECT_EQ(info.cdp_recovery_task, 907);
    EXPECT_EQ(info.backup_client_uuid, "host-a");
    EXPECT_EQ(info.recovery_client_uuid, "host-b");
    EXPECT_EQ(info.task_name, "orders");
    EXPECT_EQ(info.user_id, "6f1c2e4a-0b7d-4c1e-9a55-1d2e3f405162");
    EXPECT_EQ(info.time_point, 1700000000);
    ASSERT_EQ(info.vol_list.size(), 3u);
    EXPECT_EQ(info.vol_list[1].backup_vol_id, 5);
    EXPECT_EQ(info.vol_list[1].backup_vol_name, "sdb1");
    // Sizes are 64-bit: 10737418240 is 10 GiB, beyond the 32-bit range.
    EXPECT_EQ(info.vol_list[1].backup_vol_size, 10737418240ull);
    EXPECT_EQ(info.vol_list[1].recover_vol_id, 8);
    EXPECT_EQ(info.vol_list[2].backup_vol_size, 0u);
    EXPECT_EQ(info.vol_list[2].recover_vol_id, 0);

    QuvTaskRecoveryCdpInfo kept;
    kept.task_name = "kept";
    // The volume name of the wrong type fails with 250. task_name keeps "kept" although the
    // request's "x" was readable, so the reader writes nothing unless everything reads.
    EXPECT_EQ(Request(R"({"task_name":"x","volumes":[{"backup_volume_name":["a"]}]})").QUVMsgPraseRecoverTaskMsg(kept),
              250);
    // Empty text fails with 250 as well.
    EXPECT_EQ(Request("").QUVMsgPraseRecoverTaskMsg(kept), 250);
    EXPECT_EQ(kept.task_name, "kept");
    EXPECT_TRUE(kept.vol_list.empty());
}

TEST(QuvMessageWebCluster, ClusterQuorumAndSwitchRequests) {
    const std::string fixture = quvtest::ReadFixture("messages/web_cluster.json");
    int cluster_id = -1;
    int task_id = -1;
    std::string text;
    std::string master, slave;
    std::string user_id = "caller's";
    // clients starts with one held entry, and the list readers append the request's hosts after
    // it.
    std::vector<std::string> clients{"held"};
    int use_flag = -1;

    // Each reader on the fixture, and on text that is not JSON (nothing changes).
    const struct {
        const char* name;
        std::function<bool(QuvMessage&)> read;
        std::function<void()> check;
    } readers[] = {
        {"refresh", [&](QuvMessage& m) { return m.QUVRefreshClusterMsgParase(&cluster_id); },
         [&] { EXPECT_EQ(cluster_id, 7); }},
        {"cluster id", [&](QuvMessage& m) { return m.QUVGetClusterid(cluster_id); }, [&] { EXPECT_EQ(cluster_id, 7); }},
        {"user uuid", [&](QuvMessage& m) { return m.QuvGetMsgUserUUID(text); },
         [&] { EXPECT_EQ(text, "6f1c2e4a-0b7d-4c1e-9a55-1d2e3f405162"); }},
        {"cluster name", [&](QuvMessage& m) { return m.QuvGetClusterName(text); }, [&] { EXPECT_EQ(text, "east"); }},
        {"start", [&](QuvMessage& m) { return m.QUVSTaskStartMsgParase(&task_id); }, [&] { EXPECT_EQ(task_id, 41); }},
        {"stop", [&](QuvMessage& m) { return m.QUVSTaskStopMsgParase(&task_id); }, [&] { EXPECT_EQ(task_id, 41); }},
        {"manual switch", [&](QuvMessage& m) { return m.QUVManualSwitchMsgParase(&task_id, master, slave); },
         [&] {
             EXPECT_EQ(task_id, 41);
             EXPECT_EQ(master, "host-a");
             EXPECT_EQ(slave, "host-b");
         }},
        {"set qdisk", [&](QuvMessage& m) { return m.QUVSetQDiskMsgParase(text, user_id); },
         [&] { EXPECT_EQ(text, "QD-0042"); }},
        {"create cluster", [&](QuvMessage& m) { return m.QUVCreateClusterMsgParase(text, clients, user_id, use_flag); },
         [&] {
             EXPECT_EQ(text, "QD-0042");
             EXPECT_EQ(use_flag, 1);
             EXPECT_EQ(clients, (std::vector<std::string>{"held", "host-a", "host-b"}));
         }},
        {"delete cluster", [&](QuvMessage& m) { return m.QUVDeleteClusterMsgParase(cluster_id, user_id); },
         [&] { EXPECT_EQ(cluster_id, 7); }},
        {"add hosts", [&](QuvMessage& m) { return m.QUVAddHostsToClusterMsgParase(cluster_id, clients, user_id); },
         [&] {
             EXPECT_EQ(cluster_id, 7);
             EXPECT_EQ(clients, (std::vector<std::string>{"held", "host-a", "host-b"}));
         }},
        {"delete hosts", [&](QuvMessage& m) { return m.QUVDelHostsFromClusterMsgParase(cluster_id, clients, user_id); },
         [&] { EXPECT_EQ(clients, (std::vector<std::string>{"held", "host-a", "host-b"})); }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        // Every output is reset to a sentinel before each reader runs.
        cluster_id = task_id = use_flag = -1;
        text = master = slave = "unchanged";
        clients = {"held"};
        // Truncated JSON must make every reader fail without touching any output.
        QuvMessage bad = Request("{\"cluster_id\":");
        EXPECT_FALSE(r.read(bad));
        EXPECT_EQ(cluster_id, -1);
        EXPECT_EQ(task_id, -1);
        EXPECT_EQ(text, "unchanged");
        EXPECT_EQ(clients.size(), 1u);
        QuvMessage good = Request(fixture);
        ASSERT_TRUE(r.read(good));
        r.check();
        // user_id keeps the caller's value after each successful read.
        EXPECT_EQ(user_id, "caller's");
    }

    // Null output pointers are refused even when the text is valid.
    EXPECT_FALSE(Request(fixture).QUVRefreshClusterMsgParase(nullptr));
    EXPECT_FALSE(Request(fixture).QUVSTaskStartMsgParase(nullptr));
    EXPECT_FALSE(Request(fixture).QUVManualSwitchMsgParase(nullptr, master, slave));
    // A wrong type fails; a value that holds no number reads as 0.
    EXPECT_FALSE(Request(R"({"cluster_id":{"id":7}})").QUVGetClusterid(cluster_id));
    ASSERT_TRUE(Request(R"({"cluster_id":"seven"})").QUVGetClusterid(cluster_id));
    EXPECT_EQ(cluster_id, 0);
    clients = {"held"};
    // A non-object element in client_info fails the read, and the "a" before it is not appended.
    EXPECT_FALSE(Request(R"({"cluster_id":"7","client_info":[{"client_uuid":"a"},3]})")
                     .QUVAddHostsToClusterMsgParase(cluster_id, clients, user_id));
    EXPECT_EQ(clients.size(), 1u);
}

}  // namespace
