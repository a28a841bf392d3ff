// Task resource lists: every list of the hand-written requests read into records,
// written back into a reply, and the reply checked with jsoncpp alone against the
// request (keys, values and JSON types).
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "../support/fixture_file.h"
#include "quv_message.h"

namespace {

// Checks that the resource lists of the task requests survive a full round trip. Each fixture is
// pushed into a QuvMessage and read by the prase* readers into net, service, storage and iSCSI
// records. It is then written back with the matching write* methods, and the reply text is parsed
// again with jsoncpp. The Check* helpers walk the request and reply arrays side by side, index by
// index, checking an exact key count per element, equal values and the JSON type each reply key
// must carry. Parse reports a failed parse through EXPECT_TRUE with jsoncpp's error text, but
// still returns whatever root it has.
Json::Value Parse(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    return root;
}

// A list with no elements, or none at all, is written as null.
void ExpectList(const Json::Value& written, const Json::Value& sent, size_t size) {
    // A size of 0 covers both an empty array and an absent key, since jsoncpp gives a missing
    // member size 0; in both cases the reply must hold null, not an empty array.
    if (size == 0) {
        EXPECT_TRUE(written.isNull());
    } else {
        // Otherwise the reply must be an array with exactly as many elements as the request's
        // list.
        ASSERT_TRUE(written.isArray());
        ASSERT_EQ(written.size(), sent.size());
    }
}

void ExpectText(const Json::Value& written, const Json::Value& sent) {
    // A number whose text happens to match would fail here, which is how offsets are checked to
    // travel as strings.
    ASSERT_TRUE(written.isString());
    EXPECT_EQ(written.asString(), sent.asString());
}

void ExpectState(const Json::Value& written, const Json::Value& expected) {
    ASSERT_TRUE(written.isIntegral());
    // isUInt rejects negative numbers, so a state must be written as a non-negative integer. The
    // expected value comes from the request, or for a volume's current_status from its
    // expected_status.
    ASSERT_TRUE(written.isUInt());
    EXPECT_EQ(written.asUInt(), expected.asUInt());
}

void ExpectInt(const Json::Value& written, const Json::Value& sent) {
    // Any integral number passes, signed or unsigned, because priority and socket may be negative.
    ASSERT_TRUE(written.isIntegral());
    EXPECT_EQ(written.asInt(), sent.asInt());
}

// Reads the four lists of the request and writes them into a status reply.
Json::Value RoundTrip(const std::string& request) {
    // A fresh message for each request, so nothing from an earlier fixture can reach this reply.
    QuvMessage msg;
    msg.pushMessage(request);
    // Without arguments, the reply's control_type and control_code are taken from the pushed
    // request, as the round-trip test checks against the sent values.
    EXPECT_EQ(msg.quvagentInitMsg(), 0);
    std::vector<QuvNetInfo> nets;
    std::vector<QuvServiceInfo> services;
    std::vector<QuvStorageInfo> disks;
    std::vector<QuvIScsiTgtInfo> targets;
    // Each reader must return 0 for every fixture, including fixtures whose request lacks that
    // list.
    EXPECT_EQ(msg.praseNicInfo(nets), 0);
    EXPECT_EQ(msg.praseServiceInfo(services), 0);
    EXPECT_EQ(msg.praseStorageInfo(disks), 0);
    EXPECT_EQ(msg.praseIscsiInfo(targets), 0);
    // Records that have just been read are not yet marked as sent, and the services carry an empty
    // script.
    for (const QuvNetInfo& n : nets) EXPECT_FALSE(n.is_send);
    for (const QuvStorageInfo& d : disks) {
        EXPECT_FALSE(d.is_send);
        for (const QuvVolumeInfo& v : d.vol_list) EXPECT_FALSE(v.is_send);
    }
    for (const QuvServiceInfo& s : services) {
        EXPECT_TRUE(s.script.empty());
        for (const QuvSubServiceInfo& sub : s.sub_service_list) EXPECT_FALSE(sub.is_send);
    }
    // All four lists go into one reply, and the error code is added last, just before the text is
    // taken.
    msg.writeNicInfo(nets);
    msg.writeServiceInfo(services);
    msg.writeStorageInfo(disks);
    msg.writeIscsiInfo(targets);
    msg.quvagentAddErrorCode(0);
    return Parse(msg.quvagentGetWriteString());
}

void CheckNet(const Json::Value& sent, const Json::Value& written) {
    ExpectList(written, sent, sent.size());
    for (Json::ArrayIndex i = 0; i < sent.size(); ++i) {
        const Json::Value& s = sent[i];
        const Json::Value& w = written[i];
        // Exactly six keys: the four strings and the two states. Any key the writer adds or drops
        // fails this check.
        EXPECT_EQ(w.size(), 6u);
        for (const char* key : {"ip", "mask", "gateway", "mac"}) ExpectText(w[key], s[key]);
        ExpectState(w["expected_status"], s["expected_status"]);
        ExpectState(w["cur_status"], s["cur_status"]);
    }
}

void CheckService(const Json::Value& sent, const Json::Value& written) {
    ExpectList(written, sent, sent.size());
    for (Json::ArrayIndex i = 0; i < sent.size(); ++i) {
        const Json::Value& s = sent[i];
        const Json::Value& w = written[i];
        // Five keys: servicename, the boolean is_selfdefine, the signed priority, script and
        // subservice.
        EXPECT_EQ(w.size(), 5u);
        ExpectText(w["servicename"], s["servicename"]);
        ASSERT_TRUE(w["is_selfdefine"].isBool());
        EXPECT_EQ(w["is_selfdefine"].asBool(), s["is_selfdefine"].asBool());
        ExpectInt(w["priority"], s["priority"]);
        // script is present in every written service, but as an empty string whatever the request
        // held.
        ASSERT_TRUE(w["script"].isString());
        EXPECT_EQ(w["script"].asString(), "");
        const Json::Value& subs = s["subservice"];
        // A service without sub-services must carry null for subservice, by the ExpectList rule.
        ExpectList(w["subservice"], subs, subs.size());
        for (Json::ArrayIndex j = 0; j < subs.size(); ++j) {
            const Json::Value& ws = w["subservice"][j];
            // Four keys per sub-service: both states are unsigned, while priority is signed.
            EXPECT_EQ(ws.size(), 4u);
            ExpectText(ws["sub_service_name"], subs[j]["sub_service_name"]);
            ExpectState(ws["cur_status"], subs[j]["cur_status"]);
            ExpectState(ws["expected_status"], subs[j]["expected_status"]);
            ExpectInt(ws["priority"], subs[j]["priority"]);
        }
    }
}

void CheckStorage(const Json::Value& sent, const Json::Value& written) {
    ExpectList(written, sent, sent.size());
    for (Json::ArrayIndex i = 0; i < sent.size(); ++i) {
        const Json::Value& s = sent[i];
        const Json::Value& w = written[i];
        // Six keys per disk, with vol_list counted among them.
        EXPECT_EQ(w.size(), 6u);
        ExpectText(w["serial_id"], s["serial_id"]);
        ExpectText(w["disk_name"], s["disk_name"]);
        ExpectInt(w["is_mirror_iscsi"], s["is_mirror_iscsi"]);
        // The disk keeps the state it was sent with.
        ExpectState(w["current_status"], s["current_status"]);
        ExpectState(w["expected_status"], s["expected_status"]);
        const Json::Value& vols = s["vol_list"];
        ExpectList(w["vol_list"], vols, vols.size());
        for (Json::ArrayIndex j = 0; j < vols.size(); ++j) {
            const Json::Value& wv = w["vol_list"][j];
            // Five keys per volume, with access_path_list counted among them.
            EXPECT_EQ(wv.size(), 5u);
            ExpectText(wv["vol_name"], vols[j]["vol_name"]);
            // Offsets travel as decimal text, in both directions.
            ExpectText(wv["offset"], vols[j]["offset"]);
            ExpectState(wv["expected_status"], vols[j]["expected_status"]);
            // A volume is reported against the state the server expects of it.
            ExpectState(wv["current_status"], vols[j]["expected_status"]);
            const Json::Value& paths = vols[j]["access_path_list"];
            // Each path is written as an object holding only the access_path string; the reader
            // flattens these objects into plain strings.
            ExpectList(wv["access_path_list"], paths, paths.size());
            for (Json::ArrayIndex k = 0; k < paths.size(); ++k) {
                EXPECT_EQ(wv["access_path_list"][k].size(), 1u);
                ExpectText(wv["access_path_list"][k]["access_path"], paths[k]["access_path"]);
            }
        }
    }
}

void CheckIscsi(const Json::Value& sent, const Json::Value& written) {
    ExpectList(written, sent, sent.size());
    for (Json::ArrayIndex i = 0; i < sent.size(); ++i) {
        const Json::Value& s = sent[i];
        const Json::Value& w = written[i];
        // Five keys per target; socket must be an integer, not text.
        EXPECT_EQ(w.size(), 5u);
        ExpectText(w["iqn"], s["iqn"]);
        ExpectText(w["ip_addr"], s["ip_addr"]);
        ExpectInt(w["socket"], s["socket"]);
        ExpectState(w["expected_status"], s["expected_status"]);
        ExpectState(w["cur_status"], s["cur_status"]);
    }
}

// Every fixture, including create_scripts with control type 1, must yield its control head. A
// reply built from only the init call and an error code must hold exactly three keys, two of them
// the control fields.
TEST(QuvMessageLists, EveryFixtureCarriesItsControlHead) {
    const struct {
        const char* name;
        int ctrl_type;
        int ctrl_code;
    } fixtures[] = {
        {"client_info_request.json", 4, 1}, {"qdisk_check.json", 4, 2},
        {"qdisk_add.json", 4, 3},           {"qdisk_delete.json", 4, 4},
        {"task_add.json", 4, 5},            {"task_delete.json", 4, 6},
        {"task_stop.json", 4, 8},           {"task_start.json", 4, 9},
        {"task_status.json", 4, 10},        {"volume_umount.json", 4, 11},
        {"volume_mount.json", 4, 12},       {"volume_check.json", 4, 13},
        {"create_scripts.json", 1, 3},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        QuvMessage msg;
        ASSERT_EQ(msg.pushMessage(quvtest::ReadFixture(f.name)), 0);
        // praseCtrlMsgHead must succeed before getMessageHead is read.
        ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
        EXPECT_EQ(msg.getMessageHead()->ctrl_type, f.ctrl_type);
        EXPECT_EQ(msg.getMessageHead()->ctrl_code, f.ctrl_code);
        ASSERT_EQ(msg.quvagentInitMsg(), 0);
        msg.quvagentAddErrorCode(0);
        const Json::Value reply = Parse(msg.quvagentGetWriteString());
        EXPECT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply["control_type"].asInt(), f.ctrl_type);
        EXPECT_EQ(reply["control_code"].asInt(), f.ctrl_code);
    }
}

TEST(QuvMessageLists, RoundTripOfEveryTaskRequest) {
    // Only the requests whose lists the agent reads are round-tripped; the other fixtures appear
    // only in the head test.
    for (const char* name : {"task_add.json", "task_delete.json", "task_stop.json",
                             "task_start.json", "task_status.json", "volume_umount.json",
                             "volume_mount.json", "volume_check.json", "qdisk_add.json"}) {
        SCOPED_TRACE(name);
        const std::string text = quvtest::ReadFixture(name);
        // The request is parsed on its own so that each reply value can be compared with what was
        // sent.
        Json::Value sent = Parse(text);
        Json::Value written = RoundTrip(text);
        EXPECT_EQ(written["control_type"].asInt(), sent["control_type"].asInt());
        EXPECT_EQ(written["control_code"].asInt(), sent["control_code"].asInt());
        CheckNet(sent["net"], written["net"]);
        CheckService(sent["service"], written["service"]);
        CheckStorage(sent["storage"], written["storage"]);
        CheckIscsi(sent["iscsi_info"], written["iscsi_info"]);
    }
}

TEST(QuvMessageLists, StorageReadKeepsOrderAndReplacesVolumeState) {
    QuvMessage msg;
    msg.pushMessage(quvtest::ReadFixture("task_add.json"));
    std::vector<QuvStorageInfo> disks;
    ASSERT_EQ(msg.praseStorageInfo(disks), 0);
    // Disks are kept in the order in which the request lists them.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].serial_id, "6000c29f0a1b2c3d");
    EXPECT_EQ(disks[1].serial_id, "6000c29f9e8d7c6b");
    EXPECT_EQ(disks[1].is_mirror_iscsi, 1);
    // sdc1 is sent with current 1 and expected 2: it reads 2; its disk keeps 1.
    EXPECT_EQ(disks[1].current_status, 1u);
    ASSERT_EQ(disks[1].vol_list.size(), 1u);
    EXPECT_EQ(disks[1].vol_list[0].current_status, 2u);
    // The offset arrives as decimal text and is stored as a number, here 1048576.
    EXPECT_EQ(disks[1].vol_list[0].offset, 1048576u);
    ASSERT_EQ(disks[0].vol_list.size(), 2u);
    // The access_path_list objects become plain strings, in their order.
    EXPECT_EQ(disks[0].vol_list[0].access_path,
              (std::vector<std::string>{"/srv/billing", "/srv/billing-archive"}));
    EXPECT_EQ(disks[0].vol_list[1].offset, 41945088u);
}

TEST(QuvMessageLists, ScriptsReadForCreationAreNeverWrittenBack) {
    QuvMessage msg;
    msg.pushMessage(quvtest::ReadFixture("create_scripts.json"));
    std::vector<QuvServiceInfo> services;
    // praseScriptInfo reads only the name and the script: is_selfdefine stays false and no
    // sub-services are read.
    ASSERT_EQ(msg.praseScriptInfo(services), 0);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].service_name, "billing");
    // rfind with position 0 checks that the script begins with this prefix.
    EXPECT_EQ(services[0].script.rfind("#!/bin/sh\ncase \"$1\" in\n", 0), 0u);
    EXPECT_EQ(services[1].script, "#!/bin/sh\nexit 2\n");
    for (const QuvServiceInfo& s : services) {
        EXPECT_FALSE(s.is_selfdefine);
        EXPECT_TRUE(s.sub_service_list.empty());
    }
    msg.quvagentInitMsg();
    msg.writeServiceInfo(services);
    const Json::Value written = Parse(msg.quvagentGetWriteString());
    ASSERT_EQ(written["service"].size(), 2u);
    // The script read for creation is written back as an empty string, and the empty sub-service
    // list as null.
    EXPECT_EQ(written["service"][0]["script"].asString(), "");
    EXPECT_TRUE(written["service"][0]["subservice"].isNull());
}

TEST(QuvMessageLists, QuorumDiskKeys) {
    QuvMessage msg;
    msg.pushMessage(quvtest::ReadFixture("qdisk_add.json"));
    QuvQdiskInfo qdisk;
    ASSERT_EQ(msg.praseQdiskInfo(&qdisk), 0);
    EXPECT_EQ(qdisk.serial_id, "QD-5000c500a1b2c3d4");
    EXPECT_EQ(qdisk.start_offset, 1048576u);
    // The same message is refilled with each request; each pushMessage replaces the text the
    // readers see.
    msg.pushMessage(quvtest::ReadFixture("qdisk_check.json"));
    std::string serial;
    ASSERT_EQ(msg.praseQdiskCheckInfo(serial), 0);
    EXPECT_EQ(serial, "QD-5000c500a1b2c3d4");
    msg.pushMessage(quvtest::ReadFixture("qdisk_delete.json"));
    ASSERT_EQ(msg.praseQdiskCheckInfo(serial), 0);
    // qdisk_delete yields success with an empty serial, overwriting the one read before.
    EXPECT_EQ(serial, "");
}

TEST(QuvMessageLists, StateOfMinusOneTravelsAsItsUnsignedPattern) {
    QuvMessage msg;
    msg.pushMessage(R"({"net":[{"ip":"10.1.1.1","cur_status":-1,"expected_status":1}],
                        "service":[{"servicename":"s","priority":-1,
                                    "subservice":[{"cur_status":-1,"priority":-1}]}]})");
    std::vector<QuvNetInfo> nets;
    std::vector<QuvServiceInfo> services;
    ASSERT_EQ(msg.praseNicInfo(nets), 0);
    ASSERT_EQ(msg.praseServiceInfo(services), 0);
    // The arguments set control_type 2 and control_code 0, as the handshake test's (1, 0) yields
    // type 1 and code 0; this request carries neither field.
    msg.quvagentInitMsg(2, 0);
    msg.writeNicInfo(nets);
    msg.writeServiceInfo(services);
    const std::string text = msg.quvagentGetWriteString();
    // The -1 read into the unsigned state is written as 2^32 - 1 = 4294967295.
    EXPECT_NE(text.find("\"cur_status\" : 4294967295"), std::string::npos);
    // Priorities are signed.
    EXPECT_NE(text.find("\"priority\" : -1"), std::string::npos);
    // Read back, the unsigned state no longer fits the reader's int.
    QuvMessage back;
    back.pushMessage(text);
    std::vector<QuvNetInfo> again;
    // The reader reports the value that no longer fits as 250 instead of 0.
    EXPECT_EQ(back.praseNicInfo(again), 250);
}

}  // namespace
