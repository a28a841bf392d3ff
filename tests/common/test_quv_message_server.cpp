// The server's half of QuvMessage: framing, the server's requests as the agent reads
// them, and the agent's handshake as the server reads it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../support/fixture_file.h"
#include "quv_message.h"

namespace {

// Tests the server's side of QuvMessage against the agent's side. The static QUVSerMsgHeadFormat
// lays a 32-byte header in front of the body in one buffer that the caller releases with free, and
// QUVSerMsgHeadTruncate points past that header. The server's request formatters write texts that
// agent readers such as praseQdiskCheckInfo and praseCtrlMsgHead parse back. The agent's handshake
// and reply writers produce text that the server's QUVClient* and QUVCliRes* readers take in.
// U32At copies a native-order 32-bit field out of a byte offset with memcpy, so an unaligned
// offset is never dereferenced.
uint32_t U32At(const char* buf, size_t offset) {
    uint32_t v;
    std::memcpy(&v, buf + offset, sizeof(v));
    return v;
}

TEST(QuvMessageFraming, HeadersAsTheServerWritesThem) {
    char* buf = nullptr;
    int len = -1;
    ASSERT_TRUE(QuvMessage::QUVSerMsgHeadFormat(&buf, &len, "{}", 2));
    ASSERT_NE(buf, nullptr);
    // The 32 header bytes plus 2 body bytes give 34.
    EXPECT_EQ(len, 34);
    EXPECT_EQ(U32At(buf, 0), 1u);
    EXPECT_EQ(static_cast<unsigned char>(buf[4]), 7);
    EXPECT_EQ(static_cast<unsigned char>(buf[5]), 7);
    // Offsets 0, 4 and 5 hold fixed values, and bytes 6 to 19 must all be zero.
    for (size_t i = 6; i < 20; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
    // Offset 20 holds the body length plus 8: 2 + 8 = 10 here, and 0 + 8 = 8 for the empty body
    // below.
    EXPECT_EQ(U32At(buf, 20), 10u);
    // Offsets 24 and 28 both hold 2 for this 2-byte body.
    EXPECT_EQ(U32At(buf, 24), 2u);
    EXPECT_EQ(U32At(buf, 28), 2u);
    EXPECT_EQ(std::string(buf + 32, 2), "{}");
    char* text = nullptr;
    QuvMessage::QUVSerMsgHeadTruncate(buf, &text);
    // The body is returned as a pointer into the same buffer, just past the header, not as a copy.
    EXPECT_EQ(text, buf + 32);
    std::free(buf);

    // The caller decides whether a NUL travels.
    ASSERT_TRUE(QuvMessage::QUVSerMsgHeadFormat(&buf, &len, "{}", 3));
    // A length of 3 sends the string's NUL terminator as a body byte: 32 + 3 = 35.
    EXPECT_EQ(len, 35);
    EXPECT_EQ(buf[34], '\0');
    std::free(buf);
    // A null body with length 0 is accepted and yields a bare header.
    ASSERT_TRUE(QuvMessage::QUVSerMsgHeadFormat(&buf, &len, nullptr, 0));
    EXPECT_EQ(len, 32);
    EXPECT_EQ(U32At(buf, 20), 8u);
    std::free(buf);
}

TEST(QuvMessageFraming, RefusesBadLengths) {
    const struct {
        const char* text;
        int len;
    } cases[] = {{"{}", -1}, {"{}", INT_MIN}, {"{}", INT_MAX}, {"{}", INT_MAX - 31}, {nullptr, 2}};
    // Refused cases: negative lengths; INT_MAX - 31, whose sum with the 32-byte header would
    // exceed int; and a null body with a nonzero length.
    for (const auto& c : cases) {
        // buf starts out pointing at itself, so the test can see that a refusal resets it to null.
        char* buf = reinterpret_cast<char*>(&buf);
        int len = 12345;
        EXPECT_FALSE(QuvMessage::QUVSerMsgHeadFormat(&buf, &len, c.text, c.len)) << c.len;
        EXPECT_EQ(buf, nullptr);
        // A refused call leaves len as it was.
        EXPECT_EQ(len, 12345);
    }
    int len = 0;
    // A null buffer or length pointer is refused as well.
    EXPECT_FALSE(QuvMessage::QUVSerMsgHeadFormat(nullptr, &len, "{}", 2));
    char* buf = nullptr;
    EXPECT_FALSE(QuvMessage::QUVSerMsgHeadFormat(&buf, nullptr, "{}", 2));
}

TEST(QuvMessageRequests, FormattedRequestsReadByTheAgent) {
    QuvMessage server;
    server.QUVReqCliInfoMsgFormat();
    // The client-info request is a bare control head: type 4, code 1.
    EXPECT_EQ(server.quvagentGetWriteString(),
              "{\n\t\"control_code\" : 1,\n\t\"control_type\" : 4\n}\n");

    server.QUVCheckQDiskMsgFormat("QD-1");
    QuvMessage agent;
    // The server's text is fed straight to a message on the agent's side.
    agent.pushMessage(server.quvagentGetWriteString());
    std::string serial;
    ASSERT_EQ(agent.praseQdiskCheckInfo(serial), 0);
    EXPECT_EQ(serial, "QD-1");
    // The serial could be read before praseCtrlMsgHead was called.
    ASSERT_EQ(agent.praseCtrlMsgHead(), 0);
    EXPECT_EQ(agent.getMessageHead()->ctrl_type, 4);
    EXPECT_EQ(agent.getMessageHead()->ctrl_code, 2);

    server.QUVQDiskAddResInfoMsgFormat("QD-2", 512);
    const std::string add = server.quvagentGetWriteString();
    // The offset goes out as quoted decimal text, and the formatter starts a new text instead of
    // adding to the QD-1 request.
    EXPECT_NE(add.find("\"offset\" : \"512\""), std::string::npos);
    EXPECT_EQ(add.find("QD-1"), std::string::npos);
    agent.pushMessage(add);
    QuvQdiskInfo qdisk;
    ASSERT_EQ(agent.praseQdiskInfo(&qdisk), 0);
    EXPECT_EQ(qdisk.serial_id, "QD-2");
    EXPECT_EQ(qdisk.start_offset, 512u);

    server.QUVQDiskDelResInfoMsgFormat();
    // The delete request, like the info request, is a bare control head: type 4, code 4.
    EXPECT_EQ(server.quvagentGetWriteString(),
              "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4\n}\n");
}

TEST(QuvMessageRequests, CreateScriptsListsOnlyServicesWithAScript) {
    std::vector<QuvServiceInfo> services(2);
    services[0].service_name = "empty";
    services[1].service_name = "billing";
    services[1].script = "#!/bin/sh\nexit 1\n";
    QuvMessage server;
    // Only services with a non-empty script are listed, so "empty" is left out.
    server.QUVCreateScriptMsgFormat(services);
    QuvMessage agent;
    agent.pushMessage(server.quvagentGetWriteString());
    ASSERT_EQ(agent.praseCtrlMsgHead(), 0);
    EXPECT_EQ(agent.getMessageHead()->ctrl_type, 1);
    EXPECT_EQ(agent.getMessageHead()->ctrl_code, 3);
    std::vector<QuvServiceInfo> read;
    ASSERT_EQ(agent.praseScriptInfo(read), 0);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].service_name, "billing");
    EXPECT_EQ(read[0].script, "#!/bin/sh\nexit 1\n");

    services[1].script.clear();
    server.QUVCreateScriptMsgFormat(services);
    // With no script left, service is written as null rather than as an empty array.
    EXPECT_NE(server.quvagentGetWriteString().find("\"service\" : null"), std::string::npos);
}

// Two installed services for the handshake: ORACLE with one stopped sub-service, and billing with
// none.
std::vector<bl::BlServiceInfo> InstalledServices() {
    bl::BlServiceInfo oracle;
    oracle.ServiceName = "ORACLE";
    bl::BlSubServiceInfo orcl;
    orcl.ServiceName = "orcl";
    orcl.DisplayName = "orcl";
    orcl.status = bl::SERVICE_STATUS_STOP;
    orcl.dataDir = "/u01/oradata";
    oracle.subservice_list.push_back(orcl);
    bl::BlServiceInfo billing;
    billing.ServiceName = "billing";
    return {oracle, billing};
}

TEST(QuvMessageHandshake, RendersExactlyAndReadsBackOnTheServer) {
    QuvMessage agent;
    // Handshake replies are started with control type 1 and code 0.
    agent.quvagentInitMsg(1, 0);
    QuvHostBasicInfo host;
    host.os_type = 500;
    host.client_name = "db-node-1";
    host.ip = "10.0.0.9";
    // host.ip is set but never written; the check below finds no trace of it.
    agent.quvagentWriteHostInfo(&host);
    agent.quvagentWriteConnectIpInfo("192.168.40.21", "0.0.0.0");
    agent.quvagentWriteServiceInfo(InstalledServices());
    // jsoncpp's styled output sorts keys and indents with tabs, so the whole text can be compared;
    // SERVICE_STATUS_STOP appears as 2.
    const std::string expected =
        "{\n"
        "\t\"client_name\" : \"db-node-1\",\n"
        "\t\"control_code\" : 0,\n"
        "\t\"control_type\" : 1,\n"
        "\t\"master_ip\" : \"192.168.40.21\",\n"
        "\t\"os_type\" : 500,\n"
        "\t\"service\" : \n"
        "\t[\n"
        "\t\t{\n"
        "\t\t\t\"servicename\" : \"ORACLE\",\n"
        "\t\t\t\"subservice\" : \n"
        "\t\t\t[\n"
        "\t\t\t\t{\n"
        "\t\t\t\t\t\"data_volume\" : \"/u01/oradata\",\n"
        "\t\t\t\t\t\"display_name\" : \"orcl\",\n"
        "\t\t\t\t\t\"name\" : \"orcl\",\n"
        "\t\t\t\t\t\"status\" : 2\n"
        "\t\t\t\t}\n"
        "\t\t\t]\n"
        "\t\t},\n"
        "\t\t{\n"
        "\t\t\t\"servicename\" : \"billing\",\n"
        "\t\t\t\"subservice\" : null\n"
        "\t\t}\n"
        "\t],\n"
        "\t\"slave_ip\" : \"0.0.0.0\"\n"
        "}\n";
    const std::string text = agent.quvagentGetWriteString();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find("10.0.0.9"), std::string::npos);

    QuvMessage server;
    server.pushMessage(text);
    QUVClientInfo info;
    // The caller's list already holds one element. The reader appends after it, so ORACLE lands at
    // index 1 and billing at index 2.
    info.serviceinfo_list.resize(1);
    ASSERT_TRUE(server.QUVClientInfoMsgParase(&info));
    ASSERT_EQ(info.serviceinfo_list.size(), 3u);
    EXPECT_EQ(info.serviceinfo_list[1].ServiceName, "ORACLE");
    ASSERT_EQ(info.serviceinfo_list[1].subservice_list.size(), 1u);
    const bl::BlSubServiceInfo& sub = info.serviceinfo_list[1].subservice_list[0];
    EXPECT_EQ(sub.ServiceName, "orcl");
    EXPECT_EQ(sub.DisplayName, "orcl");
    EXPECT_EQ(sub.status, bl::SERVICE_STATUS_STOP);
    EXPECT_EQ(sub.dataDir, "/u01/oradata");
    EXPECT_TRUE(info.serviceinfo_list[2].subservice_list.empty());
    QuvHostBasicInfo read_host;
    // Each server reader parses the same pushed text on its own.
    ASSERT_TRUE(server.QUVClientCommomInfoMsgParase(&read_host));
    EXPECT_EQ(read_host.os_type, 500);
    EXPECT_EQ(read_host.client_name, "db-node-1");
    std::string master, slave;
    // This reader returns an int, 1 on success, rather than a bool.
    EXPECT_EQ(server.QUVClientConnectIpInfoMsgParase(&master, &slave), 1);
    EXPECT_EQ(master, "192.168.40.21");
    EXPECT_EQ(slave, "0.0.0.0");
}

TEST(QuvMessageHandshake, HostWithoutServicesSendsNull) {
    QuvMessage agent;
    agent.quvagentInitMsg(1, 0);
    // An empty service list is written as null.
    agent.quvagentWriteServiceInfo({});
    EXPECT_EQ(agent.quvagentGetWriteString(),
              "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 1,\n\t\"service\" : null\n}\n");
}

TEST(QuvMessageReplies, ServerReadsResultsAndStatuses) {
    QuvMessage agent;
    agent.pushMessage(quvtest::ReadFixture("task_status.json"));
    ASSERT_EQ(agent.quvagentInitMsg(), 0);
    std::vector<QuvServiceInfo> services;
    ASSERT_EQ(agent.praseServiceInfo(services), 0);
    agent.writeServiceInfo(services);
    agent.quvagentAddErrorCode(6085);

    QuvMessage server;
    server.pushMessage(agent.quvagentGetWriteString());
    int result = 0;
    // The server reads back the error code the agent added, unchanged.
    ASSERT_TRUE(server.QUVCliResSerControlMsgParase(&result));
    EXPECT_EQ(result, 6085);
    std::vector<QuvServiceInfo> read;
    ASSERT_TRUE(server.QUVCliResSerQuerySDSSStatusMsgParase(read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].service_name, "billing");
    EXPECT_EQ(read[1].service_name, "dmserver");
    // A null result pointer is refused.
    EXPECT_FALSE(server.QUVCliResSerControlMsgParase(nullptr));
}

TEST(QuvMessageReplies, BadRepliesAreRefused) {
    const std::string bad_texts[] = {"", "not json", "[1,2]", R"({"error_code":"0"})",
                                     R"({"error_code":4294967295})"};
    // Empty text, text that is not JSON, an array root, a string error code, and one too big for
    // int all fail and leave result untouched.
    for (const std::string& text : bad_texts) {
        SCOPED_TRACE(text);
        QuvMessage server;
        server.pushMessage(text);
        int result = -7;
        EXPECT_FALSE(server.QUVCliResSerControlMsgParase(&result));
        EXPECT_EQ(result, -7);
    }
    QuvMessage server;
    // One request gives each handshake reader a wrong type: a string status, a string os_type and
    // an object master_ip.
    server.pushMessage(R"({"service":[{"servicename":"a","subservice":[{"status":"1"}]}],
                          "os_type":"500","master_ip":{}})");
    QUVClientInfo info;
    EXPECT_FALSE(server.QUVClientInfoMsgParase(&info));
    // Nothing from the failed read is kept, not even service "a", whose name was valid.
    EXPECT_TRUE(info.serviceinfo_list.empty());
    EXPECT_FALSE(server.QUVClientInfoMsgParase(nullptr));
    QuvHostBasicInfo host;
    EXPECT_FALSE(server.QUVClientCommomInfoMsgParase(&host));
    EXPECT_FALSE(server.QUVClientCommomInfoMsgParase(nullptr));
    std::string master = "m", slave = "s";
    // Failure is 0, and master keeps the caller's value.
    EXPECT_EQ(server.QUVClientConnectIpInfoMsgParase(&master, &slave), 0);
    EXPECT_EQ(master, "m");
    EXPECT_EQ(server.QUVClientConnectIpInfoMsgParase(nullptr, &slave), 0);
    // The status reader reports only whether the text parses.
    std::vector<QuvServiceInfo> services;
    server.pushMessage(R"({"service":[{"servicename":"a","priority":"high"}]})");
    EXPECT_TRUE(server.QUVCliResSerQuerySDSSStatusMsgParase(services));
    // The service with a text priority is dropped without an error, so the list stays empty
    // although the call succeeds.
    EXPECT_TRUE(services.empty());
    server.pushMessage("{");
    EXPECT_FALSE(server.QUVCliResSerQuerySDSSStatusMsgParase(services));
}

}  // namespace
