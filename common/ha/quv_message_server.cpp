// The server's half of QuvMessage: framing a JSON text the way the HA server sends
// it, formatting the server's requests to an agent, and reading the agent's
// handshake and replies. The agent itself calls none of these; the simulated HA
// server and the tests do.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ha_protocol.h"
#include "quv_message.h"
#include "quv_message_json.h"
#include "zq_common_define.h"
#include "zq_common_error.h"
#include "zq_common_struct.h"
#include "zq_packet.h"

namespace {

using quvmsg::ReadList;

// The byte count of the two headers that precede the JSON text in every framed message.
constexpr int kHeadersSize = static_cast<int>(sizeof(ZqModuleHeader) + sizeof(ZqMsgHeader));

}  // namespace

// Builds one buffer holding the module header, the message header and the JSON text. The caller
// owns the buffer, which comes from malloc. Example: a text of n bytes gives a buffer of
// kHeadersSize + n bytes, with module body_len sizeof(ZqMsgHeader) + n and message len n.
bool QuvMessage::QUVSerMsgHeadFormat(char** msg, int* pmsg_len, const char* jsonmsg, int jsonmsg_len) {
    if (msg == nullptr || pmsg_len == nullptr) {
        return false;
    }
    *msg = nullptr;
    // The total length travels in a signed 32-bit field.
    if (jsonmsg_len < 0 || jsonmsg_len > INT_MAX - kHeadersSize ||
        (jsonmsg == nullptr && jsonmsg_len > 0)) {
        // A null text is accepted only with length 0, which frames the headers alone.
        return false;
    }
    const int total = kHeadersSize + jsonmsg_len;
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(total)));
    if (buf == nullptr) {
        return false;
    }
    std::memset(buf, 0, static_cast<size_t>(total));

    ZqModuleHeader module{};
    module.module_version = ZQ_MV_0_1;
    module.module_type = ZQ_MT_HA;
    module.source = ZQ_CT_HA_SERVER;
    module.destination = 0;
    // body_len counts everything after the module header: the message header plus the text.
    module.body_len = total - static_cast<int>(sizeof(ZqModuleHeader));
    ZqMsgHeader header{};
    header.type = ZQ_MT_CONTROL;
    header.len = jsonmsg_len;

    std::memcpy(buf, &module, sizeof(module));
    std::memcpy(buf + sizeof(module), &header, sizeof(header));
    if (jsonmsg_len > 0) {
        std::memcpy(buf + kHeadersSize, jsonmsg, static_cast<size_t>(jsonmsg_len));
    }
    *msg = buf;
    *pmsg_len = total;
    return true;
}

// Returns a pointer into msg just past both headers, with no copy. It stays valid only while msg
// does, and the text it points to is not terminated by this call.
void QuvMessage::QUVSerMsgHeadTruncate(char* msg, char** jsonmsg) {
    *jsonmsg = msg + kHeadersSize;
}

int QuvMessage::QUVReqCliInfoMsgFormat() {
    return quvagentInitMsg(BC_CT_CLIENT, BC_CLIENT_REQUEST_INFO);
}

int QuvMessage::QUVCheckQDiskMsgFormat(const std::string& disk_serial) {
    quvagentInitMsg(BC_CT_CLIENT, BC_CLIENT_CHECK_QDISK);
    writeValue["serial_id"] = Json::Value(disk_serial);
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::QUVQDiskAddResInfoMsgFormat(const std::string& disk_serial, uint64_t offset) {
    quvagentInitMsg(BC_CT_CLIENT, BC_CLIENT_QDISK_ADD_RES_INFO);
    writeValue["serial_id"] = Json::Value(disk_serial);
    // The offset goes out as decimal text, the form praseQdiskInfo reads.
    writeValue["offset"] = Json::Value(quvmsg::TextFromU64(offset));
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::QUVQDiskDelResInfoMsgFormat() {
    return quvagentInitMsg(BC_CT_CLIENT, BC_CLIENT_QDISK_DEL_RES_INFO);
}

int QuvMessage::QUVCreateScriptMsgFormat(const std::vector<QuvServiceInfo>& selfdefine_service) {
    // Only services that carry a script are sent, and each is sent as its name and script alone.
    quvagentInitMsg(BC_CT_SERVICE, BC_SERVICE_CREATE_SCRIPT);
    std::vector<QuvServiceInfo> with_script;
    for (const QuvServiceInfo& svc : selfdefine_service) {
        if (!svc.script.empty()) {
            with_script.push_back(svc);
        }
    }
    // null when no service has a script
    writeValue["service"] = quvmsg::WriteList(with_script, [](const QuvServiceInfo& svc, Json::Value& item) {
        item["servicename"] = Json::Value(svc.service_name);
        item["script"] = Json::Value(svc.script);
    });
    return ZQ_ERROR_SUCCESS;
}

bool QuvMessage::QUVClientInfoMsgParase(QUVClientInfo* pclient_info) {
    if (pclient_info == nullptr) {
        return false;
    }
    return readOk([&]() {
        // The agent's subservice entries use the keys "name", "display_name", "status" and
        // "data_volume", not those of the task lists' "subservice" entries.
        ReadList(value, "service", pclient_info->serviceinfo_list, [](Json::Value& e, bl::BlServiceInfo& svc) {
            svc.ServiceName = e["servicename"].asString();
            ReadList(e, "subservice", svc.subservice_list, [](Json::Value& s, bl::BlSubServiceInfo& sub) {
                sub.ServiceName = s["name"].asString();
                sub.DisplayName = s["display_name"].asString();
                sub.status = static_cast<bl::BlServiceStatus>(s["status"].asInt());
                sub.dataDir = s["data_volume"].asString();
            });
        });
    });
}

bool QuvMessage::QUVCliResSerControlMsgParase(int* presult) {
    if (presult == nullptr) {
        return false;
    }
    return readOk([&]() { *presult = value["error_code"].asInt(); });
}

bool QuvMessage::QUVClientCommomInfoMsgParase(QuvHostBasicInfo* pclient_cominfo) {
    if (pclient_cominfo == nullptr) {
        return false;
    }
    return readOk([&]() {
        // Both values are read into locals and stored only after both reads succeed, so a throw
        // leaves *pclient_cominfo untouched.
        const int32_t os_type = value["os_type"].asInt();
        std::string client_name = value["client_name"].asString();
        pclient_cominfo->os_type = os_type;
        pclient_cominfo->client_name = std::move(client_name);
    });
}

// Returns 1 on success and 0 on a null pointer or a failed read, as an int rather than a bool.
int QuvMessage::QUVClientConnectIpInfoMsgParase(std::string* master_ip, std::string* slave_ip) {
    if (master_ip == nullptr || slave_ip == nullptr) {
        return 0;
    }
    return readOk([&]() {
        std::string master = value["master_ip"].asString();
        std::string slave = value["slave_ip"].asString();
        *master_ip = std::move(master);
        *slave_ip = std::move(slave);
    }) ? 1 : 0;
}

bool QuvMessage::QUVCliResSerQuerySDSSStatusMsgParase(std::vector<QuvServiceInfo>& service) {
    if (!readOk([]() {})) {
        return false;
    }
    // The list is read by the task reader; only whether the text parses is reported.
    praseServiceInfo(service);
    return true;
}
