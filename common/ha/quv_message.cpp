// Request and reply handling of QuvMessage, the client-information writers and the
// text the message shows in the log.
#include "quv_message.h"

#include <exception>
#include <memory>

#include "bl_json_text.h"
#include "bl_log.h"
#include "quv_message_json.h"
#include "zq_common_error.h"

namespace {

// Replaces the value of every "script" member, at any depth, by the length of its
// text, so that script bodies sent by the server never reach a log.
bool RedactScripts(Json::Value& node) {
    bool changed = false;
    if (node.isObject()) {
        // getMemberNames returns a copy of the names, so replacing a member's value inside the
        // loop does not disturb the iteration.
        for (const std::string& name : node.getMemberNames()) {
            Json::Value& member = node[name];
            // Only a "script" member holding a string is replaced. A "script" holding an object or
            // array is descended into, so strings nested inside it are still redacted.
            if (name == "script" && member.isString()) {
                // A script text of 120 bytes becomes the unsigned number 120.
                member = Json::Value(static_cast<Json::UInt64>(member.asString().size()));
                changed = true;
            } else {
                // The recursive call stands left of `||` so that it still runs once `changed` is
                // already true.
                changed = RedactScripts(member) || changed;
            }
        }
    } else if (node.isArray()) {
        for (Json::ArrayIndex i = 0; i < node.size(); ++i) {
            changed = RedactScripts(node[i]) || changed;
        }
    }
    return changed;
}

}  // namespace

bool QuvMessage::parseMessage() {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    const char* begin = message.data();
    // The text is parsed into a local and swapped in only on success, so text that does not parse
    // leaves the previous tree in `value`.
    if (!reader->parse(begin, begin + message.size(), &parsed, nullptr)) {
        return false;
    }
    value.swap(parsed);
    return true;
}

void QuvMessage::resetWriteValue() {
    if (!writeValue.empty()) {
        writeValue.clear();
    }
}

int QuvMessage::pushMessage(const std::string& msg) {
    message = msg;
    // The text is stored even when empty; only the returned code tells the caller that it is
    // empty.
    return message.empty() ? ZQ_ERROR_PARAM_INVALID : ZQ_ERROR_SUCCESS;
}

std::string QuvMessage::getShowMessageText() const {
    std::string shown;
    bool replaced = false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        const char* begin = message.data();
        // The text is parsed into a local, so logging never changes the tree that the readers use.
        if (reader->parse(begin, begin + message.size(), &parsed, nullptr)) {
            // When no script was found, nothing is re-rendered and the raw text is shown below,
            // with its own layout.
            if (RedactScripts(parsed)) {
                shown = bl::BlJson::StyledString(parsed);
                replaced = true;
            }
        } else if (message.find("script") != std::string::npos) {
            shown = "(" + std::to_string(message.size()) + " bytes, not JSON)";
            replaced = true;
        }
    } catch (const std::exception&) {
        shown = "(" + std::to_string(message.size()) + " bytes, not JSON)";
        replaced = true;
    }
    // A log line holds no more than its buffer: a huge request is not copied whole.
    if (!replaced) shown.assign(message, 0, static_cast<size_t>(bl::BL_LOG_LINE_BUFFER));
    return "  =show message begin  ===\n" + shown + "\n  =show message end  =====\n";
}

std::string QuvMessage::getShowWriteMessageText() const {
    // A copy is redacted, so the reply that quvagentGetWriteString renders still carries the full
    // scripts.
    Json::Value shown = writeValue;
    RedactScripts(shown);
    return "  =show write message begin ====\n" + bl::BlJson::StyledString(shown) +
           "\n  =show write message end ======\n";
}

void QuvMessage::showMessage() {
    QUV_MESSAGE_LOG(bl::BL_LOG_LEVEL_INFO, "showMessage", "%s", getShowMessageText().c_str());
}

void QuvMessage::showWriteMessage() {
    QUV_MESSAGE_LOG(bl::BL_LOG_LEVEL_INFO, "showWriteMessage", "%s",
                    getShowWriteMessageText().c_str());
}

int QuvMessage::praseCtrlMsgHead() {
    // Reads into the message's own head; getMessageHead returns a pointer to that same record.
    return praseMsgHead(&head);
}

QuvCtrlMessageHead* QuvMessage::getMessageHead() {
    return &head;
}

int QuvMessage::quvagentInitMsg() {
    resetWriteValue();
    // Both values are read before either is written. When a read fails (-1), the reply stays as
    // empty as the reset above left it.
    return readGuarded(-1, [&]() {
        const int32_t type = value["control_type"].asInt();
        const int32_t code = value["control_code"].asInt();
        writeValue["control_type"] = Json::Value(type);
        writeValue["control_code"] = Json::Value(code);
        return 0;
    });
}

int QuvMessage::quvagentInitMsg(int32_t ctrl_type, int32_t ctrl_code) {
    resetWriteValue();
    writeValue["control_type"] = Json::Value(ctrl_type);
    writeValue["control_code"] = Json::Value(ctrl_code);
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::quvagentAddErrorCode(int32_t error_code) {
    // Adds or overwrites one key of the current reply. It must come after quvagentInitMsg, because
    // that call empties the reply.
    writeValue["error_code"] = Json::Value(error_code);
    return ZQ_ERROR_SUCCESS;
}

const std::string& QuvMessage::quvagentGetWriteString() {
    // Host texts (names, paths, serials) may hold bytes that are not UTF-8.
    writeString = bl::BlJson::StyledString(writeValue);
    // writeString is a member, so the returned reference stays valid after the call returns.
    return writeString;
}

int QuvMessage::quvagentWriteHostInfo(const QuvHostBasicInfo* client) {
    // A null host record adds nothing to the reply and still returns success.
    if (client == nullptr) {
        return ZQ_ERROR_SUCCESS;
    }
    writeValue["os_type"] = Json::Value(client->os_type);
    writeValue["client_name"] = Json::Value(client->client_name);
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::quvagentWriteConnectIpInfo(const std::string& master_ip, const std::string& slave_ip) {
    writeValue["master_ip"] = Json::Value(master_ip);
    writeValue["slave_ip"] = Json::Value(slave_ip);
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::quvagentWriteServiceInfo(const std::vector<bl::BlServiceInfo>& svc_list) {
    // Each service becomes one item, with its sub-services nested under "subservice". A
    // sub-service's status enum is sent as its integer value.
    writeValue["service"] = quvmsg::WriteList(svc_list, [](const bl::BlServiceInfo& svc, Json::Value& item) {
        item["servicename"] = Json::Value(svc.ServiceName);
        item["subservice"] =
            quvmsg::WriteList(svc.subservice_list, [](const bl::BlSubServiceInfo& sub, Json::Value& s) {
                s["name"] = Json::Value(sub.ServiceName);
                s["display_name"] = Json::Value(sub.DisplayName);
                s["status"] = Json::Value(static_cast<int>(sub.status));
                s["data_volume"] = Json::Value(sub.dataDir);
            });
    });
    return ZQ_ERROR_SUCCESS;
}
