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
// -1 for quvagentInitMsg(), 6047 for praseQdiskCheckInfo, false or 0 for the readers
// that answer with a truth value. A failed reader leaves the caller's variables and
// lists as they were. The writers cannot fail.
//
// The server half (framing, request formatters, readers of the agent's replies and of
// the web console's requests) lives here too, so both ends share one vocabulary of
// keys and JSON types.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bl_network_mgt.h"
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
    // Removes the entries at `positions` from the reply's list `key`; a list
    // left empty is stored as null, as the writers store one. Returns how many
    // entries the list still holds.
    size_t dropWritten(const std::string& key, const std::vector<size_t>& positions);
    int praseQdiskInfo(QuvQdiskInfo* qdisk_info);
    int praseQdiskCheckInfo(std::string& serial_id);

    // ---- client information (handshake and the client-information request) ----
    int quvagentWriteHostInfo(const QuvHostBasicInfo* client);
    int quvagentWriteConnectIpInfo(const std::string& master_ip, const std::string& slave_ip);
    int quvagentWriteServiceInfo(const std::vector<bl::BlServiceInfo>& svc_info);

    // ---- host records and heads that the agent itself does not use ----
    // The control head into the caller's record: as integers, or as the web console
    // sends it, as text holding the numbers.
    int praseMsgHead(QuvCtrlMessageHead* msg_head);
    int praseWebMsgHead(QuvCtrlMessageHead* msg_head);
    // "service" of a handshake: names of the services and of their sub-services.
    int praseCtrlServiceInfo(std::vector<bl::BlServiceInfo>& svc_list);
    // "storage_info": the disks' serial ids; with their volumes for a mount.
    int praseUmountDiskInfo(std::vector<bl::BlSanDiskInfo>* disk_info);
    int praseMountDiskInfo(std::vector<bl::BlSanDiskInfo>* disk_info);
    // Root keys "ip", "mask", "gateway" and "target_adapter_mac".
    int praseAddIpInfo(bl::IPInfo* ipinfo, bl::GatewayInfo* gatewayinfo, std::string& mac);
    int praseNetFsInfo(std::vector<QuvTaskNetFsClientInfo>& netfs_list);
    int writeNetFsInfo(const std::vector<QuvTaskNetFsClientInfo>& netfs_list);
    int quvagentWriteDiskInfo(const std::vector<bl::BlSanDiskInfo>& disk_info);
    int quvagentWriteNicInfo(const std::vector<bl::BlNicInfo>& nicinfo_list);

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

    // ---- server side: readers of the web console's requests ----
    // The console sends every value as text; numbers are converted from it. The list
    // readers return 0, or 250 when the request cannot be read.
    // 1 when a volume has no access path: the disks read before it are kept.
    int praseWebStorageInfo(std::vector<QuvStorageInfo>& storage_list);
    // Skips services without a name and stops (with 0) at a name already listed.
    int praseWebServiceInfo(std::vector<QuvServiceInfo>& serviceinfo_list);
    int praseWebNicInfo(std::vector<QuvNetInfo>& nicinfo_list);
    // The master gets priority 1 and master_mirror_flag, the others 2, 3 ... in order.
    int praseWebTaskClientInfo(bool master_mirror_flag, std::vector<QUVTaskClientInfo>& task_client_list);
    int praseWebTaskConfigInfo(QuvTaskConfigInfo& config_info);
    // False (switch_mode unchanged) when "fault_switch_mode" is missing or empty.
    bool QUVCHATaskSwitchModeMsgParase(int& switch_mode);
    bool QUVTaskMsgParaseTaskID(int& task_id);
    bool QUVCHATaskBasicMsgParase(QUVTaskInfo& task_info, QUVTaskUserInfo& user_info);
    // A whole task definition: head, storage, configuration, services, addresses and
    // members; false at the first part that cannot be read.
    bool QUVCHATaskMsgParase(QUVTaskInfo& task_info, QUVTaskUserInfo& user_info,
                             QuvTaskDetailInfo& task_detail_info,
                             std::vector<QUVTaskClientInfo>& task_client_list);
    // The "slave" members, priorities 2, 3 ...; true when the request was read.
    bool QUVCHATaskSlaveClientPrase(std::vector<QUVTaskClientInfo>& task_client_list);
    bool QUVMsgUserInfoParase(QUVTaskUserInfo& user_info);
    int QUVMsgPraseRecoverTaskMsg(QuvTaskRecoveryCdpInfo& recover_task_info);
    bool QUVRefreshClusterMsgParase(int* pcluster_id);
    bool QUVGetClusterid(int& cluster_id);
    bool QuvGetMsgUserUUID(std::string& user_uuid);
    bool QuvGetClusterName(std::string& cluster_name);
    bool QUVSTaskStartMsgParase(int* ptask_id);
    bool QUVSTaskStopMsgParase(int* ptask_id);
    bool QUVManualSwitchMsgParase(int* ptask_id, std::string& master_uuid, std::string& slave_uuid);
    // user_id is not read from the request; it stays as the caller set it.
    bool QUVSetQDiskMsgParase(std::string& disk_serial, std::string& user_id);
    bool QUVCreateClusterMsgParase(std::string& disk_serial, std::vector<std::string>& client_uuid_list,
                                   std::string& user_id, int& qdisk_use_flag);
    bool QUVDeleteClusterMsgParase(int& cluster_id, std::string& user_id);
    bool QUVAddHostsToClusterMsgParase(int& cluster_id, std::vector<std::string>& client_uuid_list,
                                       std::string& user_id);
    bool QUVDelHostsFromClusterMsgParase(int& cluster_id, std::vector<std::string>& client_uuid_list,
                                         std::string& user_id);

private:
    // Parses `message` into `value`; false when it is not JSON. May throw on input
    // the reader refuses outright (nesting too deep): callers run it under their guard.
    bool parseMessage();
    // Empties the reply (an empty object afterwards) unless it is already empty.
    void resetWriteValue();
    // Parses the request and runs read(), which reads `value` and returns the
    // result; `failure` when the text is not JSON or a value has the wrong type.
    template <typename Read>
    int readGuarded(int failure, Read read) {
        try {
            if (!parseMessage()) {
                return failure;
            }
            return read();
        } catch (const std::exception&) {
            return failure;
        }
    }
    // readGuarded for the readers whose result is whether the request was read.
    template <typename Read>
    bool readOk(Read read) {
        return readGuarded(0, [&read]() {
                   read();
                   return 1;
               }) == 1;
    }

    std::string message;
    QuvCtrlMessageHead head;
    std::vector<bl::BlSanDiskInfo> disk_info;
    std::vector<bl::BlServiceInfo> svc_info;
    std::string writeString;
    Json::Value value;
    Json::Value writeValue;
};
