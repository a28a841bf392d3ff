// QuvMessage's readers and writers of host records and heads that the agent does
// not call: hand-written requests read into records, the writers' JSON checked with
// jsoncpp alone, and round trips where a writer and a reader pair up.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "../support/fixture_file.h"
#include "quv_test_e2e.h"
#include "quv_message.h"

namespace {

using quvtest::ParseJson;

// Feeds text through pushMessage, as a request arriving from the peer, so that the prase readers
// below parse it as input.
QuvMessage Request(const std::string& text) {
    QuvMessage msg;
    msg.pushMessage(text);
    return msg;
}

// Each case gives the expected return and head for both readers. The plain reader accepts only
// JSON integers, and a numeric string fails it with 250. The web reader also turns numeric strings
// into numbers, trimming spaces so that " 7 " gives 7. A non-numeric string such as "x" reads as 0
// and still succeeds. Missing keys read as 0 for both readers, while an object value or text that
// is not JSON fails both.
TEST(QuvMessageHeads, IntegersAndTheConsolesTextNumbers) {
    const struct {
        const char* text;
        int int_result;
        int int_type, int_code;
        int web_result;
        int web_type, web_code;
    } cases[] = {
        {R"({"control_type":4,"control_code":9})", 0, 4, 9, 0, 4, 9},
        {R"({"control_type":"4","control_code":"12"})", 250, -1, -1, 0, 4, 12},
        {R"({"control_type":"x","control_code":" 7 "})", 250, -1, -1, 0, 0, 7},
        {R"({})", 0, 0, 0, 0, 0, 0},
        {R"({"control_type":{"a":1}})", 250, -1, -1, 250, -1, -1},
        {"not json", 250, -1, -1, 250, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QuvMessage msg = Request(c.text);
        // Seeding with -1 separates a field the reader set to 0 from one it left alone. Every
        // failing case ends with both fields still at -1.
        QuvCtrlMessageHead head{-1, -1};
        EXPECT_EQ(msg.praseMsgHead(&head), c.int_result);
        EXPECT_EQ(head.ctrl_type, c.int_type);
        EXPECT_EQ(head.ctrl_code, c.int_code);
        QuvCtrlMessageHead web{-1, -1};
        EXPECT_EQ(msg.praseWebMsgHead(&web), c.web_result);
        EXPECT_EQ(web.ctrl_type, c.web_type);
        EXPECT_EQ(web.ctrl_code, c.web_code);
    }
    // Valid text is used here so that the only cause of the 250 is the null head.
    QuvMessage msg = Request("{}");
    EXPECT_EQ(msg.praseMsgHead(nullptr), 250);
    EXPECT_EQ(msg.praseWebMsgHead(nullptr), 250);
}

// The agent's service writer feeds the server-side reader. This shows which fields survive the
// trip and that the reader appends to the caller's vector.
TEST(QuvMessageHostServices, HandshakeServicesReadBackByName) {
    bl::BlServiceInfo mysql;
    mysql.ServiceName = "mysql";
    bl::BlSubServiceInfo db;
    db.ServiceName = "orders_db";
    db.DisplayName = "Orders";
    db.status = bl::SERVICE_STATUS_STOP;
    db.dataDir = "/var/lib/mysql";
    // Both sub-services start as copies of db, and only the second is renamed. Matching names at
    // indexes 0 and 1 therefore proves the order is kept.
    mysql.subservice_list = {db, db};
    mysql.subservice_list[1].ServiceName = "audit_db";
    bl::BlServiceInfo bare;
    bare.ServiceName = "billing";

    QuvMessage agent;
    agent.quvagentInitMsg(1, 0);
    agent.quvagentWriteServiceInfo({mysql, bare});
    QuvMessage server = Request(agent.quvagentGetWriteString());

    // The vector holds one entry beforehand, so the read is expected to append after it rather
    // than replace it. That is why three entries result from two written services.
    std::vector<bl::BlServiceInfo> read(1);
    read[0].ServiceName = "kept";
    ASSERT_EQ(server.praseCtrlServiceInfo(read), 0);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].ServiceName, "kept");
    EXPECT_EQ(read[1].ServiceName, "mysql");
    ASSERT_EQ(read[1].subservice_list.size(), 2u);
    EXPECT_EQ(read[1].subservice_list[0].ServiceName, "orders_db");
    EXPECT_EQ(read[1].subservice_list[1].ServiceName, "audit_db");
    // Only the names travel back through this reader.
    EXPECT_EQ(read[1].subservice_list[0].DisplayName, "");
    EXPECT_EQ(read[1].subservice_list[0].status, bl::SERVICE_STATUS_UNKOWN);
    EXPECT_EQ(read[2].ServiceName, "billing");
    EXPECT_TRUE(read[2].subservice_list.empty());

    // The first bad text has a valid first element, yet the vector stays empty. A failure part way
    // through the array therefore leaves none of the earlier records behind.
    for (const char* bad : {R"({"service":[{"servicename":"a"},"b"]})", R"({"service":[{"servicename":[]}]})",
                            "{"}) {
        SCOPED_TRACE(bad);
        std::vector<bl::BlServiceInfo> none;
        EXPECT_EQ(Request(bad).praseCtrlServiceInfo(none), 250);
        EXPECT_TRUE(none.empty());
    }
}

// Both readers take the same fixture. The mount reader fills volumes with offsets and access
// paths, but the umount reader leaves vol_info empty even for the disk that has two volumes.
TEST(QuvMessageHostDisks, MountAndUmountReadTheirKeys) {
    QuvMessage msg = Request(quvtest::ReadFixture("messages/host_disks.json"));
    std::vector<bl::BlSanDiskInfo> mount;
    ASSERT_EQ(msg.praseMountDiskInfo(&mount), 0);
    ASSERT_EQ(mount.size(), 3u);
    EXPECT_EQ(mount[0].serial_id, "SER-B-01");
    ASSERT_EQ(mount[0].vol_info.size(), 2u);
    EXPECT_EQ(mount[0].vol_info[0].disk_offset, 2048u);
    EXPECT_EQ(mount[0].vol_info[0].accessPath, (std::vector<std::string>{"/data", "/data2"}));
    EXPECT_EQ(mount[0].vol_info[1].disk_offset, 16777216u);
    EXPECT_TRUE(mount[0].vol_info[1].accessPath.empty());
    EXPECT_EQ(mount[1].serial_id, "SER-C-02");
    EXPECT_TRUE(mount[1].vol_info.empty());
    // A null element is a record of defaults.
    EXPECT_EQ(mount[2].serial_id, "");

    std::vector<bl::BlSanDiskInfo> umount;
    ASSERT_EQ(msg.praseUmountDiskInfo(&umount), 0);
    ASSERT_EQ(umount.size(), 3u);
    EXPECT_EQ(umount[1].serial_id, "SER-C-02");
    EXPECT_TRUE(umount[0].vol_info.empty());

    // A null output vector fails with 250 before anything is read.
    EXPECT_EQ(msg.praseMountDiskInfo(nullptr), 250);
    EXPECT_EQ(msg.praseUmountDiskInfo(nullptr), 250);
    // Each case fails a different check: a wrong-typed serial_id in a later element, an array
    // where disk_offset should be, and an object where storage_info should be an array.
    for (const char* bad : {R"({"storage_info":[{"serial_id":"A"},{"serial_id":{}}]})",
                            R"({"storage_info":[{"vol_list":[{"disk_offset":[1]}]}]})",
                            R"({"storage_info":{"serial_id":"A"}})"}) {
        SCOPED_TRACE(bad);
        std::vector<bl::BlSanDiskInfo> none;
        EXPECT_EQ(Request(bad).praseMountDiskInfo(&none), 250);
        EXPECT_TRUE(none.empty());
    }
    std::vector<bl::BlSanDiskInfo> none;
    // An empty array succeeds and adds nothing. The umount reader also returns 0 when storage_info
    // is a string, adding no record, while the mount reader rejects an object there.
    EXPECT_EQ(Request(R"({"storage_info":[]})").praseMountDiskInfo(&none), 0);
    EXPECT_EQ(Request(R"({"storage_info":"SER"})").praseUmountDiskInfo(&none), 0);
    EXPECT_TRUE(none.empty());
}

// The writer's JSON is checked key by key against jsoncpp, then read back by the mount reader. The
// exact key counts mean any added or dropped key fails the test.
TEST(QuvMessageHostDisks, WrittenDisksReadBackForAMount) {
    bl::BlSanDiskInfo disk;
    disk.disk_name = "sdb";
    disk.serial_id = "SER-B-01";
    disk.drive_type = bl::BL_ST_IP_SAN;
    // Twenty GiB does not fit in 32 bits. The writer emits it as the decimal string "21474836480",
    // checked below, not as a JSON number.
    disk.total_size = 21474836480ull;
    disk.status = bl::BL_DS_ONLINE;
    disk.ptt_type = bl::PT_GPT;
    bl::BlSanVolumeInfo vol;
    vol.dev_path = "/dev/sdb1";
    vol.mountpath = "/data";
    vol.disk_offset = 2048;
    vol.total_size = 10737418240ull;
    vol.left_size = 5368709120ull;
    vol.file_system_type = bl::FS_XFS;
    vol.accessPath = {"/data", "/data2"};
    disk.vol_info = {vol};
    bl::BlSanDiskInfo empty_disk;
    empty_disk.serial_id = "SER-C-02";

    QuvMessage msg;
    msg.quvagentInitMsg(4, 12);
    msg.quvagentWriteDiskInfo({disk, empty_disk});
    const Json::Value root = ParseJson(msg.quvagentGetWriteString());
    const Json::Value& d = root["storage_info"][0];
    // The seven keys are the six checked here plus serial_id, which the round trip below reads
    // back.
    EXPECT_EQ(d.size(), 7u);
    EXPECT_TRUE(d["drive_type"].isInt());
    EXPECT_EQ(d["drive_type"].asInt(), 3);
    EXPECT_EQ(d["disk_name"].asString(), "sdb");
    ASSERT_TRUE(d["total_size"].isString());
    EXPECT_EQ(d["total_size"].asString(), "21474836480");
    EXPECT_EQ(d["status"].asInt(), 1);
    EXPECT_EQ(d["ptt_type"].asInt(), 1);
    const Json::Value& v = d["vol_list"][0];
    // Eight keys, because mountpath is written twice, under mountpath and under mount_dir.
    // left_size also goes out under the name free_size.
    EXPECT_EQ(v.size(), 8u);
    EXPECT_EQ(v["dev_path"].asString(), "/dev/sdb1");
    EXPECT_EQ(v["mountpath"].asString(), "/data");
    EXPECT_EQ(v["mount_dir"].asString(), "/data");
    // All three 64-bit volume sizes are strings, while fs_type and the disk's enums stay JSON
    // integers.
    for (const char* key : {"disk_offset", "total_size", "free_size"}) EXPECT_TRUE(v[key].isString()) << key;
    EXPECT_EQ(v["disk_offset"].asString(), "2048");
    EXPECT_EQ(v["total_size"].asString(), "10737418240");
    EXPECT_EQ(v["free_size"].asString(), "5368709120");
    EXPECT_TRUE(v["fs_type"].isInt());
    EXPECT_EQ(v["fs_type"].asInt(), 9);
    EXPECT_EQ(v["access_path_list"][1]["access_path"].asString(), "/data2");
    // A disk without volumes writes null, never [].
    EXPECT_TRUE(root["storage_info"][1]["vol_list"].isNull());

    // Only serial_id, disk_offset and accessPath are compared, since those are the fields the
    // mount reader fills.
    QuvMessage server = Request(msg.quvagentGetWriteString());
    std::vector<bl::BlSanDiskInfo> read;
    ASSERT_EQ(server.praseMountDiskInfo(&read), 0);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].serial_id, disk.serial_id);
    ASSERT_EQ(read[0].vol_info.size(), 1u);
    EXPECT_EQ(read[0].vol_info[0].disk_offset, vol.disk_offset);
    EXPECT_EQ(read[0].vol_info[0].accessPath, vol.accessPath);
    EXPECT_EQ(read[1].serial_id, "SER-C-02");

    // An empty disk list yields a null storage_info, matching the null vol_list of a disk with no
    // volumes.
    QuvMessage none;
    none.quvagentInitMsg(4, 12);
    none.quvagentWriteDiskInfo({});
    EXPECT_TRUE(ParseJson(none.quvagentGetWriteString())["storage_info"].isNull());
}

// The add-ip reader takes its values from top-level keys of the request, not from nested objects.
// It writes ip, mask, gateway and mac, leaving ifname and dest_sub_net as they were.
TEST(QuvMessageHostAddress, AddIpReadsTheRootKeys) {
    bl::IPInfo ip;
    bl::GatewayInfo gw;
    gw.dest_sub_net = "kept";
    std::string mac = "old";
    ASSERT_EQ(Request(quvtest::ReadFixture("messages/host_add_ip.json")).praseAddIpInfo(&ip, &gw, mac), 0);
    EXPECT_EQ(ip.ip, "192.168.40.200");
    EXPECT_EQ(ip.mask, "255.255.255.0");
    EXPECT_EQ(ip.ifname, "");
    EXPECT_EQ(gw.gateway, "192.168.40.1");
    EXPECT_EQ(gw.dest_sub_net, "kept");
    EXPECT_EQ(mac, "52:54:00:12:34:56");

    // Missing keys read as empty text.
    ASSERT_EQ(Request(R"({"ip":"10.0.0.1"})").praseAddIpInfo(&ip, &gw, mac), 0);
    EXPECT_EQ(ip.ip, "10.0.0.1");
    EXPECT_EQ(ip.mask, "");
    EXPECT_EQ(gw.gateway, "");
    EXPECT_EQ(mac, "");

    // A wrong type changes nothing.
    ip.ip = "unchanged";
    mac = "unchanged";
    // The ip key is valid here, but ip.ip stays unchanged. Every key is therefore checked before
    // any output is written.
    EXPECT_EQ(Request(R"({"ip":"10.0.0.2","target_adapter_mac":{"a":1}})").praseAddIpInfo(&ip, &gw, mac), 250);
    EXPECT_EQ(ip.ip, "unchanged");
    EXPECT_EQ(mac, "unchanged");
    EXPECT_EQ(Request("[1,").praseAddIpInfo(&ip, &gw, mac), 250);
    // Null ip or gateway pointers fail with 250. The mac is taken by reference and has no null
    // case.
    EXPECT_EQ(Request("{}").praseAddIpInfo(nullptr, &gw, mac), 250);
    EXPECT_EQ(Request("{}").praseAddIpInfo(&ip, nullptr, mac), 250);
}

TEST(QuvMessageHostNetFs, FixtureAndRoundTrip) {
    // The vector starts with one entry, so the two fixture records land at indexes 1 and 2.
    std::vector<QuvTaskNetFsClientInfo> read(1);
    ASSERT_EQ(Request(quvtest::ReadFixture("messages/host_netfs.json")).praseNetFsInfo(read), 0);
    ASSERT_EQ(read.size(), 3u);
    const QuvTaskNetFsClientInfo& nfs = read[1];
    EXPECT_EQ(nfs.share_nfs_path, "10.0.0.5:/export/orders");
    EXPECT_EQ(nfs.net_fs_type, 1);
    EXPECT_EQ(nfs.host_ip, "10.0.0.5");
    EXPECT_EQ(nfs.expected_status, 1u);
    EXPECT_EQ(nfs.cur_status, 2u);
    EXPECT_EQ(nfs.mount_point_list, (std::vector<std::string>{"/mnt/orders", "/srv/orders"}));
    // The CIFS record omits host_ip, the statuses and mount points, which read as empty text, 0
    // and an empty list.
    const QuvTaskNetFsClientInfo& cifs = read[2];
    EXPECT_EQ(cifs.share_samba_path, "//10.0.0.6/share");
    EXPECT_EQ(cifs.net_fs_type, 2);
    EXPECT_EQ(cifs.host_ip, "");
    EXPECT_EQ(cifs.expected_status, 0u);
    EXPECT_TRUE(cifs.mount_point_list.empty());

    QuvMessage msg;
    msg.quvagentInitMsg(4, 10);
    // Writing the two records just read and reading the result back checks that writeNetFsInfo and
    // praseNetFsInfo agree on key names.
    msg.writeNetFsInfo({nfs, cifs});
    const Json::Value root = ParseJson(msg.quvagentGetWriteString());
    const Json::Value& w = root["netfs"][0];
    // Types matter as well as values: net_fs_type is written as a signed integer and both statuses
    // as unsigned. Each mount point is wrapped in an object under mount_point.
    EXPECT_EQ(w.size(), 7u);
    EXPECT_TRUE(w["net_fs_type"].isInt());
    EXPECT_TRUE(w["expected_status"].isUInt());
    EXPECT_TRUE(w["cur_status"].isUInt());
    EXPECT_EQ(w["mount_point_list"][0]["mount_point"].asString(), "/mnt/orders");
    EXPECT_TRUE(root["netfs"][1]["mount_point_list"].isNull());

    std::vector<QuvTaskNetFsClientInfo> back;
    ASSERT_EQ(Request(msg.quvagentGetWriteString()).praseNetFsInfo(back), 0);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].share_nfs_path, nfs.share_nfs_path);
    EXPECT_EQ(back[0].mount_point_list, nfs.mount_point_list);
    EXPECT_EQ(back[0].cur_status, nfs.cur_status);
    EXPECT_EQ(back[1].share_samba_path, cifs.share_samba_path);

    std::vector<QuvTaskNetFsClientInfo> none;
    // A string net_fs_type or a bare number in mount_point_list fails the read, while an empty
    // netfs array succeeds. In all three cases the vector is left empty.
    EXPECT_EQ(Request(R"({"netfs":[{"net_fs_type":"nfs"}]})").praseNetFsInfo(none), 250);
    EXPECT_EQ(Request(R"({"netfs":[{"mount_point_list":[7]}]})").praseNetFsInfo(none), 250);
    EXPECT_EQ(Request(R"({"netfs":[]})").praseNetFsInfo(none), 0);
    EXPECT_TRUE(none.empty());
}

// Only the NIC writer is exercised here. eth has two addresses and one route, while lo has neither
// and shows how empty lists are written.
TEST(QuvMessageHostNics, AdaptersWithTheirAddressesAndRoutes) {
    bl::BlNicInfo eth;
    eth.name = "eth0";
    eth.macaddr = "52:54:00:12:34:56";
    eth.index = 2;
    eth.regname = "eth0";
    // The brace order is ifname, ip, mask, as the checks on ipinfo_list[1] below confirm.
    eth.ipinfo_list = {{"eth0", "192.168.40.10", "255.255.255.0"}, {"eth0:1", "192.168.40.200", "255.255.255.0"}};
    eth.gateway_list = {{"eth0", "192.168.40.1", "0.0.0.0"}};
    bl::BlNicInfo lo;
    lo.name = "lo";
    lo.index = 1;

    QuvMessage msg;
    msg.quvagentInitMsg(1, 0);
    msg.quvagentWriteNicInfo({eth, lo});
    const Json::Value root = ParseJson(msg.quvagentGetWriteString());
    const Json::Value& n = root["quv_nicinfo"][0];
    EXPECT_EQ(n.size(), 6u);
    EXPECT_EQ(n["name"].asString(), "eth0");
    EXPECT_EQ(n["macaddr"].asString(), "52:54:00:12:34:56");
    // index is written as a decimal string, "2" for index 2, not as a JSON number.
    ASSERT_TRUE(n["index"].isString());
    EXPECT_EQ(n["index"].asString(), "2");
    EXPECT_EQ(n["regname"].asString(), "eth0");
    ASSERT_EQ(n["ipinfo_list"].size(), 2u);
    EXPECT_EQ(n["ipinfo_list"][1]["ifname"].asString(), "eth0:1");
    EXPECT_EQ(n["ipinfo_list"][1]["ip"].asString(), "192.168.40.200");
    EXPECT_EQ(n["ipinfo_list"][1]["mask"].asString(), "255.255.255.0");
    ASSERT_EQ(n["gateway_list"].size(), 1u);
    // The route was built from three values, but its JSON entry carries only two keys, one of them
    // gateway.
    EXPECT_EQ(n["gateway_list"][0].size(), 2u);
    EXPECT_EQ(n["gateway_list"][0]["gateway"].asString(), "192.168.40.1");
    // An adapter with no addresses or routes writes null for both lists, the same null-for-empty
    // rule the disk and netfs writers follow.
    EXPECT_TRUE(root["quv_nicinfo"][1]["ipinfo_list"].isNull());
    EXPECT_TRUE(root["quv_nicinfo"][1]["gateway_list"].isNull());
}

}  // namespace
