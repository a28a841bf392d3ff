// QuvMessage: one JSON control message between the HA server and the agent, and the
// reply being built for it.
//
// Owns the request text, its parse tree and the reply tree. Every read operation
// parses the whole request text again, so the readers of different resource managers
// never see each other's state; every write sets one key of the reply. Readers append
// to the caller's list (never emptying it first) and append nothing when they fail.
//
// Used by one thread at a time (the worker handling one request, the framework
// thread for the handshake, the monitor for its reports); it has no lock.
//
// Failures are returned as codes, never thrown: each operation catches every jsoncpp
// exception (a wrong JSON type, an integer out of range, nesting deeper than 1000
// levels, an unexpected root) and returns its own failure code, 250 for the readers,
// -1 for quvagentInitMsg(), 6047 for praseQdiskCheckInfo. The writers cannot fail.
//
// The server half (framing, request formatters, readers of the agent's replies) lives
// here too, so both ends share one vocabulary of keys and JSON types.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bl_service_info.h"
#include "bl_storage.h"
#include "quv_common_define.h"

class QuvMessage {
public:
    QuvMessage() = default;

    // ---- request and reply ----
    // Stores the request text (without its NUL); 250 when it is empty, else 0.
    int pushMessage(const std::string& msg);
    // Log the request, or the rendered reply, with every "script" value replaced by
    // its length.
    void showMessage();
    void showWriteMessage();
    // The lines showMessage and showWriteMessage write.
    std::string getShowMessageText() const;
    std::string getShowWriteMessageText() const;

    // Reads "control_code" and "control_type" into the head; 250 on failure (head unchanged).
    int praseCtrlMsgHead();
    QuvCtrlMessageHead* getMessageHead();

    // Starts the reply to the stored request with its control type and code; -1 when
    // the request cannot be read (the reply is then empty).
    int quvagentInitMsg();
    // Starts an agent-initiated message; always 0.
    int quvagentInitMsg(int32_t ctrl_type, int32_t ctrl_code);
    int quvagentAddErrorCode(int32_t error_code);
    // Renders the reply as styled JSON (tabs, sorted keys, trailing newline). The
    // reference stays valid until the next call or the object's end.
    const std::string& quvagentGetWriteString();

    // ---- task resource lists ----
    int praseNicInfo(std::vector<QuvNetInfo>& net_list);
    int writeNicInfo(const std::vector<QuvNetInfo>& net_list);
    int praseServiceInfo(std::vector<QuvServiceInfo>& svc_list);
    int praseScriptInfo(std::vector<QuvServiceInfo>& svc_list);
    int writeServiceInfo(const std::vector<QuvServiceInfo>& svc_list);
    int praseStorageInfo(std::vector<QuvStorageInfo>& storage_list);
    int writeStorageInfo(const std::vector<QuvStorageInfo>& storage_list);
    int praseIscsiInfo(std::vector<QuvIScsiTgtInfo>& iscsi_list);
    int writeIscsiInfo(const std::vector<QuvIScsiTgtInfo>& iscsi_list);
    int praseQdiskInfo(QuvQdiskInfo* qdisk_info);
    int praseQdiskCheckInfo(std::string& serial_id);

    // ---- client information (handshake and the client-information request) ----
    int quvagentWriteHostInfo(const QuvHostBasicInfo* client);
    int quvagentWriteConnectIpInfo(const std::string& master_ip, const std::string& slave_ip);
    int quvagentWriteServiceInfo(const std::vector<bl::BlServiceInfo>& svc_info);

    // ---- server side: framing ----
    // Frames jsonmsg_len bytes of text behind a module and a message header (32
    // bytes) in a malloc'ed buffer that the caller frees. False, with *msg null and
    // *pmsg_len untouched, when an argument is missing, the length is negative or
    // too large for the headers, or the allocation fails.
    static bool QUVSerMsgHeadFormat(char** msg, int* pmsg_len, const char* jsonmsg, int jsonmsg_len);
    // Points *jsonmsg at the text of a framed buffer of at least 32 bytes.
    static void QUVSerMsgHeadTruncate(char* msg, char** jsonmsg);

    // ---- server side: requests to an agent (rendered with quvagentGetWriteString) ----
    int QUVReqCliInfoMsgFormat();
    int QUVCheckQDiskMsgFormat(const std::string& disk_serial);
    int QUVQDiskAddResInfoMsgFormat(const std::string& disk_serial, uint64_t offset);
    int QUVQDiskDelResInfoMsgFormat();
    int QUVCreateScriptMsgFormat(const std::vector<QuvServiceInfo>& selfdefine_service);

    // ---- server side: readers of the agent's handshake and replies ----
    bool QUVClientInfoMsgParase(QUVClientInfo* pclient_info);
    bool QUVCliResSerControlMsgParase(int* presult);
    bool QUVClientCommomInfoMsgParase(QuvHostBasicInfo* pclient_cominfo);
    // 1 when the text reads, else 0.
    int QUVClientConnectIpInfoMsgParase(std::string* master_ip, std::string* slave_ip);
    bool QUVCliResSerQuerySDSSStatusMsgParase(std::vector<QuvServiceInfo>& service);

private:
    // Parses `message` into `value`; false when it is not JSON. May throw on input
    // the reader refuses outright (nesting too deep): callers run it under their guard.
    bool parseMessage();
    // Empties the reply (an empty object afterwards) unless it is already empty.
    void resetWriteValue();

    std::string message;
    QuvCtrlMessageHead head;
    std::vector<bl::BlSanDiskInfo> disk_info;
    std::vector<bl::BlServiceInfo> svc_info;
    std::string writeString;
    Json::Value value;
    Json::Value writeValue;
};
