// QuvMessage: control head, reply building and rendering, the reading rules over a
// table of inputs, the log text, and a randomised loop over damaged requests.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/fixture_file.h"
#include "bl_test_support.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace {

// Builds depth opening brackets followed by as many closing ones, so Nested(2) is "[[]]"; the
// tests use depths of 3000 and 5000 to give text nested deeper than the readers accept, for which
// they expect the failure code 250.
std::string Nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// ---- control head and reply ----

struct HeadCase {
    // One head case: result is what praseCtrlMsgHead must return, and ctrl_type and ctrl_code are
    // the head after the call, where -1 means the value seeded by the earlier good read has
    // stayed.
    const char* name;
    std::string text;
    int result;
    int ctrl_type;
    int ctrl_code;
};

// Type and code are read as whole numbers: a real is cut toward zero (4.9 gives 4, -2.7 gives -2),
// a boolean gives 1 or 0, and a later duplicate key wins. Text, a value beyond int such as
// 4294967295, an object, or a root that is not an object fails with 250.
TEST(QuvMessageHead, ReadsTypeAndCodeByTheReadingRules) {
    const HeadCase cases[] = {
        {"plain", R"({"control_type":4,"control_code":9})", 0, 4, 9},
        {"null root", "null", 0, 0, 0},
        {"missing keys", "{}", 0, 0, 0},
        {"real truncated", R"({"control_type":4.9,"control_code":-2.7})", 0, 4, -2},
        {"boolean", R"({"control_type":true,"control_code":false})", 0, 1, 0},
        {"later duplicate wins", R"({"control_type":4,"control_code":2,"control_code":7})", 0, 4, 7},
        {"comments", "{ // head\n \"control_type\" : 4, /* code */ \"control_code\" : 1 }", 0, 4, 1},
        {"trailing garbage", R"({"control_type":1,"control_code":3}   trailing)", 0, 1, 3},
        {"text type", R"({"control_type":"4","control_code":1})", 250, -1, -1},
        {"beyond int", R"({"control_type":4294967295,"control_code":1})", 250, -1, -1},
        {"object value", R"({"control_type":{},"control_code":1})", 250, -1, -1},
        {"array root", R"([4, 9])", 250, -1, -1},
        {"string root", R"("text")", 250, -1, -1},
        {"leading garbage", R"(x{"control_type":4})", 250, -1, -1},
        {"not json", "hello", 250, -1, -1},
        {"single quotes", "{'control_type':4}", 250, -1, -1},
        {"too deep", "{\"a\":" + Nested(5000) + "}", 250, -1, -1},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        QuvMessage msg;
        // Seeding a head of -1 and -1 before each case lets a failing case show that the earlier
        // head was kept, since no case text yields -1 by itself.
        msg.pushMessage(R"({"control_type":-1,"control_code":-1})");
        ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
        msg.pushMessage(c.text);
        EXPECT_EQ(msg.praseCtrlMsgHead(), c.result);
        // A failed read leaves the earlier head as it was.
        EXPECT_EQ(msg.getMessageHead()->ctrl_type, c.ctrl_type);
        EXPECT_EQ(msg.getMessageHead()->ctrl_code, c.ctrl_code);
        // The no-argument init follows the head read: 0 when the request's head can be read, -1
        // when it cannot.
        EXPECT_EQ(msg.quvagentInitMsg(), c.result == 0 ? 0 : -1);
    }
}

// pushMessage refuses empty text with ZQ_ERROR_PARAM_INVALID, yet the readers still run on the
// empty request. The qdisk check reader fails with its own code and leaves the caller's serial
// untouched.
TEST(QuvMessageReply, EmptyRequestFailsEveryRead) {
    QuvMessage msg;
    EXPECT_EQ(msg.pushMessage(""), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(msg.praseCtrlMsgHead(), ZQ_ERROR_PARAM_INVALID);
    EXPECT_EQ(msg.quvagentInitMsg(), -1);
    std::vector<QuvNetInfo> nets;
    EXPECT_EQ(msg.praseNicInfo(nets), ZQ_ERROR_PARAM_INVALID);
    std::string serial = "kept";
    EXPECT_EQ(msg.praseQdiskCheckInfo(serial), ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE);
    EXPECT_EQ(serial, "kept");
    // A non-empty text such as "{}" is taken with 0, even though it holds no head.
    EXPECT_EQ(msg.pushMessage("{}"), 0);
}

// The reply is rendered with keys in alphabetical order, a tab for each level and a final line
// feed. A second error code overwrites the first, so 6039 gives way to 0.
TEST(QuvMessageReply, StartTaskReplyRendersExactly) {
    QuvMessage msg;
    msg.pushMessage(quvtest::ReadFixture("task_start.json"));
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    ASSERT_EQ(msg.quvagentInitMsg(), 0);
    msg.quvagentAddErrorCode(6039);
    msg.quvagentAddErrorCode(0);  // replaces the earlier code
    const std::string expected =
        "{\n"
        "\t\"control_code\" : 9,\n"
        "\t\"control_type\" : 4,\n"
        "\t\"error_code\" : 0\n"
        "}\n";
    EXPECT_EQ(msg.quvagentGetWriteString(), expected);
    // Rendering does not empty the reply.
    EXPECT_EQ(msg.quvagentGetWriteString(), expected);
}

// Lists written empty are rendered as null rather than [], and members of each element also come
// out in key order. The statuses are written as numbers: HA_RES_STATUS_RUNNING shows as 1 and
// HA_RES_STATUS_NOT_RUNNING as 2.
TEST(QuvMessageReply, StatusReplyRendersListsInKeyOrder) {
    QuvMessage msg;
    msg.pushMessage(R"({"control_type":4,"control_code":10})");
    ASSERT_EQ(msg.quvagentInitMsg(), 0);
    QuvNetInfo net;
    net.ip = "192.168.40.200";
    net.mask = "255.255.255.0";
    net.gateway = "192.168.40.1";
    net.mac = "52:54:00:12:34:56";
    net.expected_status = HA_RES_STATUS_RUNNING;
    net.cur_status = HA_RES_STATUS_NOT_RUNNING;
    msg.writeStorageInfo({});
    msg.writeNicInfo({net});
    msg.writeServiceInfo({});
    msg.writeIscsiInfo({});
    msg.quvagentAddErrorCode(0);
    const std::string expected =
        "{\n"
        "\t\"control_code\" : 10,\n"
        "\t\"control_type\" : 4,\n"
        "\t\"error_code\" : 0,\n"
        "\t\"iscsi_info\" : null,\n"
        "\t\"net\" : \n"
        "\t[\n"
        "\t\t{\n"
        "\t\t\t\"cur_status\" : 2,\n"
        "\t\t\t\"expected_status\" : 1,\n"
        "\t\t\t\"gateway\" : \"192.168.40.1\",\n"
        "\t\t\t\"ip\" : \"192.168.40.200\",\n"
        "\t\t\t\"mac\" : \"52:54:00:12:34:56\",\n"
        "\t\t\t\"mask\" : \"255.255.255.0\"\n"
        "\t\t}\n"
        "\t],\n"
        "\t\"service\" : null,\n"
        "\t\"storage\" : null\n"
        "}\n";
    EXPECT_EQ(msg.quvagentGetWriteString(), expected);
}

// An init with an explicit type and code drops the earlier net list and error code and keeps only
// the new control head, with type 3 and code 0 here.
TEST(QuvMessageReply, InitEmptiesAnEarlierReply) {
    QuvMessage msg;
    msg.quvagentInitMsg(2, 0);
    msg.writeNicInfo({QuvNetInfo{}});
    msg.quvagentAddErrorCode(6041);
    msg.quvagentInitMsg(3, 0);
    EXPECT_EQ(msg.quvagentGetWriteString(),
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3\n}\n");

    // A request that cannot be read leaves the reply empty.
    msg.pushMessage("not json");
    // When the pushed request cannot be read, the no-argument init fails and leaves the reply as
    // an empty object.
    EXPECT_EQ(msg.quvagentInitMsg(), -1);
    EXPECT_EQ(msg.quvagentGetWriteString(), "{}\n");
    msg.pushMessage(R"({"control_type":"4","control_code":1})");
    // Even right after an explicit init, a failed no-argument init still empties the reply, so the
    // explicit head does not survive it.
    msg.quvagentInitMsg(1, 0);
    EXPECT_EQ(msg.quvagentInitMsg(), -1);
    EXPECT_EQ(msg.quvagentGetWriteString(), "{}\n");
}

// Host texts (serials, volume names, paths, the client name) reach the reply as the
// host gives them; a byte that is not UTF-8 must not take the next character with it.
TEST(QuvMessageReply, HostTextWithStrayBytesKeepsEveryValidCharacter) {
    // Each stray byte becomes one U+FFFD and the bytes around it are kept. "\xD2" before "2" gives
    // one replacement and keeps the digit. The cut "\xE2\x82" before "data" gives two
    // replacements. The Latin-1 0xF6 gives one.
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD, one per stray byte
    struct Case {
        const char* what;
        std::string host;
        std::string read_back;
    } cases[] = {
        {"valid text", "n\xC5\x93ud-01 \xE2\x82\xAC", "n\xC5\x93ud-01 \xE2\x82\xAC"},
        {"lead byte before a digit", "SER\xD2" "2X", "SER" + R + "2X"},
        {"cut sequence before a letter", "/mnt/\xE2\x82" "data", "/mnt/" + R + R + "data"},
        {"Latin-1 byte", "vol-J\xF6rg", "vol-J" + R + "rg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuvMessage msg;
        msg.quvagentInitMsg(1, 0);
        QuvHostBasicInfo host;
        host.client_name = c.host;
        msg.quvagentWriteHostInfo(&host);
        QuvStorageInfo disk;
        disk.serial_id = c.host;
        QuvVolumeInfo vol;
        vol.vol_name = c.host;
        vol.access_path.push_back(c.host);
        disk.vol_list.push_back(vol);
        msg.writeStorageInfo({disk});
        const std::string text = msg.quvagentGetWriteString();
        // Still the writer's form: every character past ASCII as an escape.
        for (char ch : text) ASSERT_EQ(static_cast<unsigned char>(ch) & 0x80, 0) << text;

        QuvMessage back;
        back.pushMessage(text);
        QuvHostBasicInfo read_host;
        // Reading the same text back through the host and storage readers shows that the
        // replacement characters land in every field alike: the client name, serial, volume name
        // and access path.
        ASSERT_TRUE(back.QUVClientCommomInfoMsgParase(&read_host));
        EXPECT_EQ(read_host.client_name, c.read_back);
        std::vector<QuvStorageInfo> disks;
        ASSERT_EQ(back.praseStorageInfo(disks), 0);
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0].serial_id, c.read_back);
        ASSERT_EQ(disks[0].vol_list.size(), 1u);
        EXPECT_EQ(disks[0].vol_list[0].vol_name, c.read_back);
        ASSERT_EQ(disks[0].vol_list[0].access_path.size(), 1u);
        EXPECT_EQ(disks[0].vol_list[0].access_path[0], c.read_back);
    }
}

// ---- reading rules, over every list reader ----

enum class Reader { Nic, Service, Script, Storage, Iscsi, Qdisk, QdiskCheck };

// Holds the code a reader returned and how many records it appended; the two qdisk readers fill no
// list, so they report 0 records.
struct ReadResult {
    int code;
    size_t records;
};

// Each call uses a new message holding only text, so no state from an earlier push or read can
// affect the result.
ReadResult RunReader(Reader reader, const std::string& text) {
    QuvMessage msg;
    msg.pushMessage(text);
    switch (reader) {
        case Reader::Nic: {
            std::vector<QuvNetInfo> list;
            int code = msg.praseNicInfo(list);
            return {code, list.size()};
        }
        case Reader::Service: {
            std::vector<QuvServiceInfo> list;
            int code = msg.praseServiceInfo(list);
            return {code, list.size()};
        }
        case Reader::Script: {
            std::vector<QuvServiceInfo> list;
            int code = msg.praseScriptInfo(list);
            return {code, list.size()};
        }
        case Reader::Storage: {
            std::vector<QuvStorageInfo> list;
            int code = msg.praseStorageInfo(list);
            return {code, list.size()};
        }
        case Reader::Iscsi: {
            std::vector<QuvIScsiTgtInfo> list;
            int code = msg.praseIscsiInfo(list);
            return {code, list.size()};
        }
        case Reader::Qdisk: {
            QuvQdiskInfo info;
            return {msg.praseQdiskInfo(&info), 0};
        }
        case Reader::QdiskCheck: {
            std::string serial;
            return {msg.praseQdiskCheckInfo(serial), 0};
        }
    }
    // Reached only for a value outside the enumerators; -100 is neither a success nor any code a
    // reader returns.
    return {-100, 0};
}

struct InputCase {
    const char* name;
    Reader reader;
    std::string text;
    int code;
    size_t records;
};

// A list that is missing, null, empty, an empty object or a scalar reads as no records with 0. An
// object with members or any bad element fails with 250 and appends nothing. A null element gives
// one default record. The qdisk check reader fails with 6047 instead.
TEST(QuvMessageReaders, InputTable) {
    const InputCase cases[] = {
        {"missing list", Reader::Nic, R"({"control_type":4})", 0, 0},
        {"null list", Reader::Nic, R"({"net":null})", 0, 0},
        {"empty list", Reader::Nic, R"({"net":[]})", 0, 0},
        {"empty object as list", Reader::Nic, R"({"net":{}})", 0, 0},
        {"text as list", Reader::Nic, R"({"net":"10.0.0.1"})", 0, 0},
        {"number as list", Reader::Iscsi, R"({"iscsi_info":5})", 0, 0},
        {"boolean as list", Reader::Storage, R"({"storage":true})", 0, 0},
        {"object with members as list", Reader::Nic, R"({"net":{"ip":"10.0.0.1"}})", 250, 0},
        {"null element", Reader::Nic, R"({"net":[null]})", 0, 1},
        {"number element", Reader::Nic, R"({"net":[1]})", 250, 0},
        {"list element", Reader::Iscsi, R"({"iscsi_info":[[]]})", 250, 0},
        {"text state", Reader::Nic, R"({"net":[{"expected_status":"1"}]})", 250, 0},
        {"state beyond int", Reader::Nic, R"({"net":[{"cur_status":4294967295}]})", 250, 0},
        {"negative state", Reader::Nic, R"({"net":[{"cur_status":-1}]})", 0, 1},
        {"real port", Reader::Iscsi, R"({"iscsi_info":[{"socket":3260.9}]})", 0, 1},
        {"object as text", Reader::Nic, R"({"net":[{"ip":{"a":1}}]})", 250, 0},
        {"list as text", Reader::Iscsi, R"({"iscsi_info":[{"iqn":["x"]}]})", 250, 0},
        {"number as text", Reader::Nic, R"({"net":[{"ip":5}]})", 0, 1},
        {"text as boolean", Reader::Service, R"({"service":[{"is_selfdefine":"true"}]})", 250, 0},
        {"number as boolean", Reader::Service, R"({"service":[{"is_selfdefine":1}]})", 0, 1},
        {"bad nested sub-service", Reader::Service,
         R"({"service":[{"servicename":"a"},{"subservice":[{"priority":"x"}]}]})", 250, 0},
        {"sub-service list as object", Reader::Service,
         R"({"service":[{"subservice":{"sub_service_name":"x"}}]})", 250, 0},
        {"missing sub-services", Reader::Service, R"({"service":[{"servicename":"a"}]})", 0, 1},
        {"script ignores state types", Reader::Script,
         R"({"service":[{"servicename":"a","script":"x","is_selfdefine":"yes"}]})", 0, 1},
        {"script as number", Reader::Script, R"({"service":[{"script":7}]})", 0, 1},
        {"script as object", Reader::Script, R"({"service":[{"script":{}}]})", 250, 0},
        {"bad volume", Reader::Storage, R"({"storage":[{"vol_list":[3]}]})", 250, 0},
        {"bad access path", Reader::Storage,
         R"({"storage":[{"vol_list":[{"access_path_list":[{"access_path":[]}]}]}]})", 250, 0},
        {"numeric offset", Reader::Storage, R"({"storage":[{"vol_list":[{"offset":512}]}]})", 0, 1},
        {"two disks", Reader::Storage, R"({"storage":[{},{}]})", 0, 2},
        {"array root", Reader::Nic, R"([{"net":[]}])", 250, 0},
        {"number root", Reader::Storage, "42", 250, 0},
        {"null root", Reader::Service, "null", 0, 0},
        {"not json", Reader::Iscsi, "{\"iscsi_info\":[", 250, 0},
        {"empty text", Reader::Storage, "", 250, 0},
        {"too deep", Reader::Nic, "{\"net\":" + Nested(3000) + "}", 250, 0},
        {"qdisk", Reader::Qdisk, R"({"serial_id":"s","offset":"1"})", 0, 0},
        {"qdisk offset object", Reader::Qdisk, R"({"offset":{"a":1}})", 250, 0},
        {"qdisk not json", Reader::Qdisk, "offset", 250, 0},
        {"qdisk check", Reader::QdiskCheck, R"({"serial_id":"s"})", 0, 0},
        {"qdisk check serial list", Reader::QdiskCheck, R"({"serial_id":["s"]})", 6047, 0},
        {"qdisk check not json", Reader::QdiskCheck, "}", 6047, 0},
        {"qdisk check empty", Reader::QdiskCheck, "", 6047, 0},
        {"qdisk check array root", Reader::QdiskCheck, "[]", 6047, 0},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = RunReader(c.reader, c.text);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.records, c.records);
    }
}

TEST(QuvMessageReaders, ConversionsOfReadValues) {
    QuvMessage msg;
    msg.pushMessage(R"({"net":[null,{"ip":5,"mask":true,"cur_status":-1,"expected_status":2.9,
                     "gateway":1.5}],
                     "iscsi_info":[{"socket":3260.9,"expected_status":true}],
                     "service":[{"servicename":"s","is_selfdefine":2,"priority":-3}]})");
    std::vector<QuvNetInfo> nets;
    ASSERT_EQ(msg.praseNicInfo(nets), 0);
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(nets[0].ip, "");
    EXPECT_EQ(nets[0].expected_status, 0u);
    EXPECT_FALSE(nets[0].is_send);
    EXPECT_EQ(nets[1].ip, "5");
    EXPECT_EQ(nets[1].mask, "true");
    EXPECT_EQ(nets[1].cur_status, 0xFFFFFFFFu);
    EXPECT_EQ(nets[1].expected_status, 2u);
    EXPECT_EQ(nets[1].gateway.substr(0, 3), "1.5");
    std::vector<QuvIScsiTgtInfo> targets;
    ASSERT_EQ(msg.praseIscsiInfo(targets), 0);
    EXPECT_EQ(targets.at(0).sock, 3260);
    EXPECT_EQ(targets.at(0).expected_status, 1u);
    std::vector<QuvServiceInfo> services;
    ASSERT_EQ(msg.praseServiceInfo(services), 0);
    EXPECT_TRUE(services.at(0).is_selfdefine);
    EXPECT_EQ(services.at(0).priority, -3);
    EXPECT_TRUE(services.at(0).sub_service_list.empty());
}

// The offset takes the leading decimal digits after any blanks ("12abc" gives 12, "abc" and ""
// give 0). A number is taken as it is, and a value beyond the range clamps to UINT64_MAX. The
// qdisk offset and the volume offset follow the same rule.
TEST(QuvMessageReaders, OffsetTextConversion) {
    const struct {
        const char* offset_json;
        uint64_t offset;
    } cases[] = {
        {R"("1048576")", 1048576},  {R"(" 42")", 42},     {R"("12abc")", 12},
        {R"("abc")", 0},            {R"("")", 0},         {"512", 512},
        {"null", 0},                {R"("18446744073709551615")", UINT64_MAX},
        {R"("99999999999999999999999")", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset_json);
        QuvMessage msg;
        msg.pushMessage(std::string(R"({"serial_id":"q1","offset":)") + c.offset_json +
                        R"(,"storage":[{"vol_list":[{"offset":)" + c.offset_json + "}]}]}");
        QuvQdiskInfo qdisk;
        ASSERT_EQ(msg.praseQdiskInfo(&qdisk), 0);
        EXPECT_EQ(qdisk.start_offset, c.offset);
        EXPECT_EQ(qdisk.serial_id, "q1");
        std::vector<QuvStorageInfo> disks;
        ASSERT_EQ(msg.praseStorageInfo(disks), 0);
        EXPECT_EQ(disks.at(0).vol_list.at(0).offset, c.offset);
    }
}

// Readers append after what the caller's vector already holds, so "held" stays first and a, b
// follow for a size of 3.
TEST(QuvMessageReaders, AppendToTheCallersListAndKeepItOnFailure) {
    QuvMessage msg;
    std::vector<QuvIScsiTgtInfo> targets(1);
    targets[0].targetIQN = "held";
    msg.pushMessage(R"({"iscsi_info":[{"iqn":"a"},{"iqn":"b"}]})");
    ASSERT_EQ(msg.praseIscsiInfo(targets), 0);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].targetIQN, "held");
    EXPECT_EQ(targets[1].targetIQN, "a");
    EXPECT_EQ(targets[2].targetIQN, "b");

    // The second element fails: nothing of this read is appended.
    msg.pushMessage(R"({"iscsi_info":[{"iqn":"c"},{"iqn":"d","socket":"3260"}]})");
    // The second element's text port fails the read, and the valid "c" before it is not appended
    // either, so the size stays 3.
    EXPECT_EQ(msg.praseIscsiInfo(targets), 250);
    EXPECT_EQ(targets.size(), 3u);

    QuvQdiskInfo qdisk;
    qdisk.serial_id = "before";
    qdisk.start_offset = 7;
    msg.pushMessage(R"({"serial_id":"after","offset":["1"]})");
    // A failed qdisk read leaves both fields of the caller's struct as they were, and a null
    // pointer is refused with 250.
    EXPECT_EQ(msg.praseQdiskInfo(&qdisk), 250);
    EXPECT_EQ(qdisk.serial_id, "before");
    EXPECT_EQ(qdisk.start_offset, 7u);
    EXPECT_EQ(msg.praseQdiskInfo(nullptr), 250);
}

// ---- log text ----

TEST(QuvMessageShow, ScriptsAreShownAsTheirLength) {
    // In the log text each script's body is replaced by its length, which is checked against the
    // length the script reader returns. Other values such as the service name "billing" appear
    // unchanged between the begin and end markers.
    QuvMessage msg;
    const std::string request = quvtest::ReadFixture("create_scripts.json");
    msg.pushMessage(request);
    const std::string shown = msg.getShowMessageText();
    EXPECT_EQ(shown.rfind("  =show message begin  ===\n", 0), 0u);
    EXPECT_NE(shown.find("\n  =show message end  =====\n"), std::string::npos);
    EXPECT_EQ(shown.find("#!/bin/sh"), std::string::npos);
    EXPECT_EQ(shown.find("exit"), std::string::npos);
    EXPECT_NE(shown.find("\"billing\""), std::string::npos);
    std::vector<QuvServiceInfo> scripts;
    ASSERT_EQ(msg.praseScriptInfo(scripts), 0);
    EXPECT_NE(shown.find("\"script\" : " + std::to_string(scripts.at(0).script.size())),
              std::string::npos);
    EXPECT_NE(shown.find("\"script\" : " + std::to_string(scripts.at(1).script.size())),
              std::string::npos);

    // Server requests formatted in this object are shown the same way.
    msg.QUVCreateScriptMsgFormat(scripts);
    const std::string written = msg.getShowWriteMessageText();
    EXPECT_EQ(written.rfind("  =show write message begin ====\n", 0), 0u);
    EXPECT_NE(written.find("\n  =show write message end ======\n"), std::string::npos);
    EXPECT_EQ(written.find("#!/bin/sh"), std::string::npos);
    EXPECT_NE(msg.quvagentGetWriteString().find("#!/bin/sh"), std::string::npos);
}

// A request holding no script is shown byte for byte between the markers, and unreadable text that
// holds no script is shown too.
TEST(QuvMessageShow, OtherRequestsAreShownAsReceived) {
    QuvMessage msg;
    const std::string request = quvtest::ReadFixture("task_start.json");
    msg.pushMessage(request);
    EXPECT_EQ(msg.getShowMessageText(),
              "  =show message begin  ===\n" + request + "\n  =show message end  =====\n");
    msg.pushMessage("not json at all");
    EXPECT_NE(msg.getShowMessageText().find("not json at all"), std::string::npos);
    // Text that cannot be read but may hold a script shows only its size.
    msg.pushMessage(R"({"service":[{"script":"rm -rf /secret")");
    EXPECT_EQ(msg.getShowMessageText().find("secret"), std::string::npos);
    // Text too deep to parse that names a script is also reduced to its size, so none of the
    // nesting is printed.
    msg.pushMessage("{\"script\":\"x\"," + Nested(5000) + "}");
    EXPECT_EQ(msg.getShowMessageText().find("[["), std::string::npos);
}

TEST(QuvMessageShow, LogLinesCarryNoScriptText) {
    QuvMessage msg;
    msg.pushMessage(quvtest::ReadFixture("create_scripts.json"));
    std::vector<QuvServiceInfo> scripts;
    ASSERT_EQ(msg.praseScriptInfo(scripts), 0);
    msg.QUVCreateScriptMsgFormat(scripts);
    // No log module is registered here, so the lines go to standard error.
    quvtest::CaptureFd capture(2);
    msg.showMessage();
    msg.showWriteMessage();
    const std::string err = capture.Stop();
    EXPECT_NE(err.find("|showMessage:|"), std::string::npos) << err;
    EXPECT_NE(err.find("|showWriteMessage:|"), std::string::npos) << err;
    EXPECT_NE(err.find("=show message begin  ==="), std::string::npos);
    EXPECT_NE(err.find("=show write message end ======"), std::string::npos);
    EXPECT_NE(err.find("General success"), std::string::npos);
    EXPECT_NE(err.find("\"billing\""), std::string::npos);
    EXPECT_EQ(err.find("#!/bin/sh"), std::string::npos);
}

// ---- randomised damage: every reader returns one of its codes, never crashes ----

void RunEveryReader(const std::string& text) {
    QuvMessage msg;
    msg.pushMessage(text);
    // Each reader may return only its success code or its own failure code. The other parse calls
    // below have unchecked results and are run only to see that damaged input does not crash them.
    const int head = msg.praseCtrlMsgHead();
    EXPECT_TRUE(head == 0 || head == 250);
    const int init = msg.quvagentInitMsg();
    EXPECT_TRUE(init == 0 || init == -1);
    for (Reader r : {Reader::Nic, Reader::Service, Reader::Script, Reader::Storage, Reader::Iscsi,
                     Reader::Qdisk}) {
        const int code = RunReader(r, text).code;
        EXPECT_TRUE(code == 0 || code == 250) << code;
    }
    const int check = RunReader(Reader::QdiskCheck, text).code;
    EXPECT_TRUE(check == 0 || check == 6047);
    QUVClientInfo info;
    msg.QUVClientInfoMsgParase(&info);
    int result = 0;
    msg.QUVCliResSerControlMsgParase(&result);
    QuvHostBasicInfo host;
    msg.QUVClientCommomInfoMsgParase(&host);
    std::string master, slave;
    msg.QUVClientConnectIpInfoMsgParase(&master, &slave);
    std::vector<QuvServiceInfo> services;
    msg.QUVCliResSerQuerySDSSStatusMsgParase(services);
    msg.getShowMessageText();
    msg.quvagentGetWriteString();
}

// Nine kinds of value. Kind 2 sets the top bit, so the unsigned value lies beyond int. Kind 7 is
// an object with a member, which fails where a list is read. Kind 8 is a list whose element is a
// number, which fails where records are read.
Json::Value RandomValue(std::mt19937& rng) {
    switch (rng() % 9) {
        case 0: return Json::Value();
        case 1: return Json::Value(static_cast<int>(rng()));
        case 2: return Json::Value(static_cast<Json::UInt>(rng()) | 0x80000000u);
        case 3: return Json::Value(static_cast<double>(rng()) / 7.0);
        case 4: return Json::Value(rng() % 2 == 0);
        case 5: return Json::Value("text");
        case 6: return Json::Value(Json::arrayValue);
        case 7: {
            Json::Value v(Json::objectValue);
            v["ip"] = "1";
            return v;
        }
        default: {
            Json::Value v(Json::arrayValue);
            v.append(Json::Value(3));
            return v;
        }
    }
}

// Replaces one randomly chosen node of the tree by a value of a random type.
void ReplaceRandomNode(Json::Value& node, std::mt19937& rng) {
    // For a non-empty object or list, three times in four the walk goes into one random child;
    // otherwise the node itself is replaced. The root is replaced outright one time in four, and
    // deeper nodes become rarer at each level.
    if ((node.isObject() || node.isArray()) && node.size() > 0 && rng() % 4 != 0) {
        if (node.isObject()) {
            const auto names = node.getMemberNames();
            ReplaceRandomNode(node[names[rng() % names.size()]], rng);
        } else {
            ReplaceRandomNode(node[static_cast<Json::ArrayIndex>(rng() % node.size())], rng);
        }
        return;
    }
    node = RandomValue(rng);
}

TEST(QuvMessageFuzz, DamagedRequestsNeverEscapeTheReaders) {
    const char* fixtures[] = {"task_add.json", "task_status.json", "create_scripts.json",
                              "volume_check.json", "qdisk_add.json"};
    // The fixed seed makes every run produce the same damaged requests, so a failure can be
    // repeated.
    std::mt19937 rng(20261213);
    for (const char* name : fixtures) {
        const std::string text = quvtest::ReadFixture(name);
        Json::Value tree;
        std::istringstream in(text);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &tree, nullptr));
        // Damage to the tree keeps the text valid JSON, so these runs test type and shape errors
        // rather than syntax errors.
        for (int i = 0; i < 150; ++i) {
            Json::Value damaged = tree;
            ReplaceRandomNode(damaged, rng);
            RunEveryReader(damaged.toStyledString());
        }
        for (int i = 0; i < 150; ++i) {
            std::string damaged = text;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // The empty check avoids taking a remainder by zero once a truncation at position 0
            // has emptied the text; the empty text is still passed to the readers.
            for (int e = 0; e < edits && !damaged.empty(); ++e) {
                const size_t at = rng() % damaged.size();
                // One byte is overwritten with any value, or one to eight bytes are erased (erase
                // stops at the end), or the text is cut at that position.
                switch (rng() % 3) {
                    case 0: damaged[at] = static_cast<char>(rng() % 256); break;
                    case 1: damaged.erase(at, 1 + rng() % 8); break;
                    default: damaged.resize(at); break;
                }
            }
            RunEveryReader(damaged);
        }
    }
}

}  // namespace
