// States and message records of the HA control messages: the resources of a task as
// the server sends them and the agent reports them. Plain values, copied member by
// member; the message readers fill them and the writers read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bl_network_mgt.h"
#include "bl_service_info.h"
#include "bl_storage.h"

// State of one resource. The server sets the expected state, the agent the current
// one; a resource is abnormal when the two differ.
enum HAResStatus {
    HA_RES_STATUS_UNKOWN = 0,
    HA_RES_STATUS_RUNNING = 1,
    HA_RES_STATUS_NOT_RUNNING = 2,
    HA_RES_STATUS_NOT_AVAILABLE = 3,
};

// State of a task on the server side.
enum QUVTaskStatus {
    QUV_TASK_RUNNING = 2,
    QUV_TASK_STOPED = 3,
    QUV_TASK_CDP_ABNORMAL = 4,
    QUV_TASK_CDP_INIT = 5,
    QUV_TASK_CDP_UNINIT = 6,
    QUV_TASK_CDP_RECOVERY = 7,
};

// Control head of a request: "control_type" and "control_code".
struct QuvCtrlMessageHead {
    int32_t ctrl_type = 0;
    int32_t ctrl_code = 0;
};

// One virtual IP of a task.
struct QuvNetInfo {
    std::string mac;  // adapter's hardware address as the server sends it
    std::string ip;
    std::string mask;
    std::string gateway;
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t cur_status = HA_RES_STATUS_UNKOWN;
    bool is_send = false;
};

// One sub-service of a task service (for example one database instance).
struct QuvSubServiceInfo {
    std::string sub_service_name;
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t cur_status = HA_RES_STATUS_UNKOWN;
    bool is_send = false;
    int32_t priority = 0;
};

// One service of a task.
struct QuvServiceInfo {
    std::string service_name;
    bool is_selfdefine = false;  // run by its own scripts rather than a known database
    std::string script;          // script text; only the create-script request has it
    int32_t priority = 0;
    std::vector<QuvSubServiceInfo> sub_service_list;
};

// One volume of a task disk.
struct QuvVolumeInfo {
    int32_t vol_id = 0;
    uint64_t offset = 0;  // start on its disk, in the unit of the storage scan's offsets
    std::string vol_name;
    std::vector<std::string> access_path;  // mount paths
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t current_status = HA_RES_STATUS_UNKOWN;
    bool is_send = false;
};

// One disk of a task, found on the host by its serial id.
struct QuvStorageInfo {
    int32_t id = 0;
    std::string serial_id;
    std::string disk_name;
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t current_status = HA_RES_STATUS_UNKOWN;
    bool is_send = false;
    int32_t mirror_flag = 0;
    int32_t is_mirror_iscsi = 0;
    std::vector<QuvVolumeInfo> vol_list;
};

// One iSCSI target of a task.
struct QuvIScsiTgtInfo {
    std::string targetIQN;
    std::string ip_addr;  // portal address as the server sends it
    int32_t sock = 0;     // portal TCP port
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t current_status = HA_RES_STATUS_UNKOWN;
};

// The quorum disk of a cluster.
struct QuvQdiskInfo {
    uint64_t start_offset = 0;
    std::string serial_id;
};

// The host's identity as the handshake sends it; `ip` is never sent.
struct QuvHostBasicInfo {
    int32_t os_type = 0;  // bl::ZqOsType
    std::string client_name;
    std::string ip;
};

// One network file-system mount of a task.
struct QuvTaskNetFsClientInfo {
    std::string share_nfs_path;
    std::string share_samba_path;
    int32_t net_fs_type = 0;  // the kind of network file system
    std::string host_ip;
    std::vector<std::string> mount_point_list;
    uint32_t expected_status = HA_RES_STATUS_UNKOWN;
    uint32_t cur_status = HA_RES_STATUS_UNKOWN;
};

// The records below are filled by the readers of the web console's requests to the
// server; fields no reader sets keep these defaults.

struct QUVTaskInfo {
    std::string task_name;
    int32_t cluster_id = 0;
    int32_t task_id = 0;
    int32_t switch_mode = 0;
};

struct QUVTaskUserInfo {
    std::string user_name;
    std::string user_uuid;
    std::string client_uuid;
};

// One member host of a task.
struct QUVTaskClientInfo {
    std::string uuid;
    std::string mac;
    int32_t task_id = 0;
    int32_t priority = 0;  // 1 for the master, 2, 3 ... for the others in order
    bool is_main = false;
    int32_t status = 0;
    int32_t mirror_flag = 0;
    std::string host_name;
    std::string host_ip;
};

struct QuvTaskConfigInfo {
    int32_t mirror_flag = 0;
};

struct QuvTaskCdpInfo {
    int32_t ha_task_id = 0;
    int32_t cdp_task_id = 0;
    int32_t cdp_status = 0;
    int32_t is_cdp_valid = 0;
    int32_t is_dismount_vol = 0;
};

// A whole task definition.
struct QuvTaskDetailInfo {
    int32_t task_id = 0;
    int32_t status = 0;  // a QUVTaskStatus once read
    std::string task_name;
    std::string storage_uuid;
    QuvTaskConfigInfo config_info;
    QuvTaskCdpInfo cdp_task_info;
    std::vector<QuvNetInfo> nicinfo_list;
    std::vector<QuvServiceInfo> serviceinfo_list;
    std::vector<QuvStorageInfo> storageinfo_list;
    std::vector<QuvTaskNetFsClientInfo> netfs_list;
    std::vector<QuvIScsiTgtInfo> iscsi_tgt_list;
};

// One volume of a recovery from a continuous-data-protection task.
struct QuvTaskRecoveryCdpVolInfo {
    int32_t backup_vol_id = 0;
    std::string backup_vol_name;
    uint64_t backup_vol_size = 0;
    int32_t recover_vol_id = 0;
    uint64_t recover_vol_offset = 0;
    std::string recover_vol_name;
    std::string recover_disk_name;
};

struct QuvTaskRecoveryCdpInfo {
    std::string task_name;
    int32_t ha_task = 0;
    int32_t cdp_recovery_task = 0;
    int32_t time_point = 0;
    std::string user_id;
    std::string backup_client_uuid;
    std::string recovery_client_uuid;
    std::vector<QuvTaskRecoveryCdpVolInfo> vol_list;
};

// What a host reports about itself, as the server reads it.
struct QUVClientInfo {
    std::vector<bl::BlNicInfo> nicinfo_list;
    std::vector<bl::BlServiceInfo> serviceinfo_list;
    std::vector<bl::BlSanDiskInfo> storageinfo_list;
};
