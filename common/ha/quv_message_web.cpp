// The readers of QuvMessage for the requests that the web console sends to the HA
// server: task definitions, clusters, quorum disks, switching and recovery. The
// console sends every value as text; the numbers are converted from it, so a value
// that holds no number reads as 0.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "quv_message.h"
#include "quv_message_json.h"
#include "zq_common_error.h"

using quvmsg::NumFromText;
using quvmsg::ReadList;

namespace {

int IntOf(Json::Value& v) {
    return NumFromText<int>(v);
}

// The console lists hosts as [{"client_uuid": ...}], and the uuids are appended to the caller's
// list.
void ReadClientUuids(Json::Value& root, std::vector<std::string>& client_uuid_list) {
    quvmsg::ReadTextList(root, "client_info", "client_uuid", client_uuid_list);
}

}  // namespace

int QuvMessage::praseWebStorageInfo(std::vector<QuvStorageInfo>& storage_list) {
    // Disks are built in a local list and appended to storage_list afterwards, so a throw leaves
    // the caller's list unchanged.
    std::vector<QuvStorageInfo> read;
    const int result = readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        Json::Value disks = value["storage_list"];
        for (Json::ArrayIndex i = 0; i < disks.size(); ++i) {
            Json::Value& e = disks[i];
            QuvStorageInfo disk;
            disk.disk_name = e["disk_name"].asString();
            disk.serial_id = e["serial_id"].asString();
            disk.mirror_flag = IntOf(e["mirror_flag"]);
            // mirror_flag comes from the console, but is_mirror_iscsi is not read from it and
            // starts at 0.
            disk.is_mirror_iscsi = 0;
            Json::Value vols = e["vol_list"];
            for (Json::ArrayIndex j = 0; j < vols.size(); ++j) {
                Json::Value& v = vols[j];
                QuvVolumeInfo vol;
                vol.vol_id = IntOf(v["vol_id"]);
                vol.offset = NumFromText<unsigned long long>(v["offset"]);
                vol.vol_name = v["vol_name"].asString();
                quvmsg::ReadTextList(v, "access_path_list", "access_path", vol.access_path);
                // A volume must be reachable somewhere; the disk being read is dropped.
                if (vol.access_path.empty()) {
                    // Returning 1 stops the loop. Disks finished before this one are still
                    // appended below, and the call reports 1.
                    return 1;
                }
                disk.vol_list.push_back(std::move(vol));
            }
            read.push_back(std::move(disk));
        }
        return 0;
    });
    // Any result other than the guard's failure code keeps the finished disks, including after the
    // early 1.
    if (result != ZQ_ERROR_PARAM_INVALID) {
        storage_list.insert(storage_list.end(), std::make_move_iterator(read.begin()),
                            std::make_move_iterator(read.end()));
    }
    return result;
}

// Reads the console's services into a local list, skipping nameless ones and stopping at the first
// name already taken. The list is appended only when the call returns 0.
int QuvMessage::praseWebServiceInfo(std::vector<QuvServiceInfo>& serviceinfo_list) {
    std::vector<QuvServiceInfo> read;
    // Names already taken, the caller's and those read so far: one look-up per
    // service, so a long list is read in linear time.
    std::unordered_set<std::string> names;
    for (const QuvServiceInfo& held : serviceinfo_list) names.insert(held.service_name);
    const int result = readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        Json::Value services = value["service_list"];
        for (Json::ArrayIndex i = 0; i < services.size(); ++i) {
            Json::Value& e = services[i];
            QuvServiceInfo svc;
            svc.service_name = e["servicename"].asString();
            if (svc.service_name.empty()) {
                QUV_MESSAGE_LOG(bl::BL_LOG_LEVEL_WARN, "praseWebServiceInfo", "the service name(%s) is empty\n",
                                svc.service_name.c_str());
                continue;
            }
            svc.script = e["script"].asString();
            // A repeated name ends the reading with 0. The services read before it are still
            // appended, and the rest of the console's list is not read.
            if (!names.insert(svc.service_name).second) {
                QUV_MESSAGE_LOG(bl::BL_LOG_LEVEL_INFO, "praseWebServiceInfo", "the service name(%s) is repeat\n",
                                svc.service_name.c_str());
                return 0;
            }
            // Priorities are the 1-based positions in the console's lists, skipped
            // entries included.
            svc.priority = static_cast<int32_t>(i) + 1;
            svc.is_selfdefine = IntOf(e["self_define"]) != 0;
            Json::Value subs = e["subservice"];
            for (Json::ArrayIndex j = 0; j < subs.size(); ++j) {
                QuvSubServiceInfo sub;
                sub.sub_service_name = subs[j]["subname"].asString();
                // Subservice priorities also count from 1 over the console's list, so a nameless
                // subservice leaves a gap in the numbers.
                sub.priority = static_cast<int32_t>(j) + 1;
                if (!sub.sub_service_name.empty()) {
                    svc.sub_service_list.push_back(std::move(sub));
                }
            }
            read.push_back(std::move(svc));
        }
        return 0;
    });
    if (result == 0) {
        serviceinfo_list.insert(serviceinfo_list.end(), std::make_move_iterator(read.begin()),
                                std::make_move_iterator(read.end()));
    }
    return result;
}

int QuvMessage::praseWebNicInfo(std::vector<QuvNetInfo>& nicinfo_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Only address, mask and gateway come from the console; mac and the statuses are not read.
        ReadList(value, "ip_info_list", nicinfo_list, [](Json::Value& e, QuvNetInfo& net) {
            net.ip = e["ip"].asString();
            net.mask = e["mask"].asString();
            net.gateway = e["gateway"].asString();
        });
        return 0;
    });
}

// A main client gets priority 1 and the task's mirror flag. Every other client gets 2, 3, ... in
// list order and no mirror. Example: [slave, main, slave] gives priorities 2, 1, 3, and two main
// entries would both get 1.
int QuvMessage::praseWebTaskClientInfo(bool master_mirror_flag, std::vector<QUVTaskClientInfo>& task_client_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // The reader captures this by reference, so the count runs across the list's elements.
        int32_t next_priority = 2;
        ReadList(value, "task_client_list", task_client_list, [&](Json::Value& e, QUVTaskClientInfo& client) {
            client.uuid = e["uuid"].asString();
            client.mac = e["mac"].asString();
            client.status = 0;
            client.is_main = IntOf(e["master_flag"]) != 0;
            if (client.is_main) {
                client.priority = 1;
                client.mirror_flag = master_mirror_flag ? 1 : 0;
            } else {
                client.priority = next_priority++;
                client.mirror_flag = 0;
            }
        });
        return 0;
    });
}

int QuvMessage::praseWebTaskConfigInfo(QuvTaskConfigInfo& config_info) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // A missing mirror_flag reads as empty text and so as 0.
        config_info.mirror_flag = IntOf(value["config_info"]["mirror_flag"]);
        return 0;
    });
}

bool QuvMessage::QUVCHATaskSwitchModeMsgParase(int& switch_mode) {
    std::string text;
    // An empty or missing mode is refused rather than read as 0.
    if (!readOk([&]() { text = value["fault_switch_mode"].asString(); }) || text.empty()) {
        return false;
    }
    switch_mode = bl::BlUtil::BlStringToNum<int>(text);
    return true;
}

bool QuvMessage::QUVTaskMsgParaseTaskID(int& task_id) {
    return readOk([&]() { task_id = IntOf(value["task_id"]); });
}

bool QuvMessage::QUVCHATaskBasicMsgParase(QUVTaskInfo& task_info, QUVTaskUserInfo& user_info) {
    // Everything is read into locals first. task_info and user_info change only after all reads
    // succeed, and only the name and cluster of task_info are set.
    return readOk([&]() {
        std::string task_name = value["task_name"].asString();
        const int32_t cluster_id = IntOf(value["cluster_id"]);
        QUVTaskUserInfo user;
        user.user_name = value["user_name"].asString();
        user.user_uuid = value["user_uuid"].asString();
        user.client_uuid = value["client_uuid"].asString();
        task_info.task_name = std::move(task_name);
        task_info.cluster_id = cluster_id;
        user_info = std::move(user);
    });
}

bool QuvMessage::QUVCHATaskMsgParase(QUVTaskInfo& task_info, QUVTaskUserInfo& user_info,
                                     QuvTaskDetailInfo& task_detail_info,
                                     std::vector<QUVTaskClientInfo>& task_client_list) {
    // Starts from a copy of task_info, so fields the message does not carry keep the caller's
    // values.
    QUVTaskInfo task = task_info;
    QUVTaskUserInfo user;
    std::string storage_uuid;
    const bool head_read = readOk([&]() {
        task.task_name = value["task_name"].asString();
        task.cluster_id = IntOf(value["cluster_id"]);
        task.switch_mode = IntOf(value["fault_switch_mode"]);
        user.user_name = value["user_name"].asString();
        user.user_uuid = value["user_uuid"].asString();
        user.client_uuid = value["client_uuid"].asString();
        storage_uuid = value["storage_uuid"].asString();
    });
    if (!head_read) {
        return false;
    }
    // The head is committed before the lists are read, so a later list failure still leaves the
    // new task and user info in place.
    task_info = task;
    user_info = std::move(user);
    task_detail_info.task_name = task.task_name;
    task_detail_info.status = QUV_TASK_STOPED;
    task_detail_info.storage_uuid = std::move(storage_uuid);

    // The order matters: the config is read before the clients, because a main client takes its
    // mirror flag from it. The first failure stops the chain, and lists already appended to
    // task_detail_info stay there.
    const char* failed = nullptr;
    if (praseWebStorageInfo(task_detail_info.storageinfo_list) != 0) {
        failed = "failed to prase web storage info\n";
    } else if (praseWebTaskConfigInfo(task_detail_info.config_info) != 0) {
        failed = "failed to prase web config info\n";
    } else if (praseWebServiceInfo(task_detail_info.serviceinfo_list) != 0) {
        failed = "failed to prase web service info\n";
    } else if (praseWebNicInfo(task_detail_info.nicinfo_list) != 0) {
        failed = "failed to prase web nic info\n";
    } else if (praseWebTaskClientInfo(task_detail_info.config_info.mirror_flag != 0, task_client_list) != 0) {
        failed = "failed to prase web task client info\n";
    }
    if (failed != nullptr) {
        QUV_MESSAGE_LOG(bl::BL_LOG_LEVEL_ERROR, "QUVCHATaskMsgParase", "%s", failed);
        return false;
    }
    return true;
}

bool QuvMessage::QUVCHATaskSlaveClientPrase(std::vector<QUVTaskClientInfo>& task_client_list) {
    return readOk([&]() {
        int32_t next_priority = 2;
        // Each slave gets priority 2, 3, ... in list order, leaving 1 for the main client.
        ReadList(value, "slave", task_client_list, [&](Json::Value& e, QUVTaskClientInfo& client) {
            client.uuid = e["uuid"].asString();
            client.mac = e["mac"].asString();
            client.priority = next_priority++;
            client.is_main = false;
            client.status = 0;
            client.mirror_flag = 0;
        });
    });
}

bool QuvMessage::QUVMsgUserInfoParase(QUVTaskUserInfo& user_info) {
    return readOk([&]() {
        QUVTaskUserInfo user;
        user.user_name = value["user_name"].asString();
        user.user_uuid = value["user_uuid"].asString();
        user.client_uuid = value["client_uuid"].asString();
        user_info = std::move(user);
    });
}

int QuvMessage::QUVMsgPraseRecoverTaskMsg(QuvTaskRecoveryCdpInfo& recover_task_info) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Works on a copy and writes it back at the end, so a throw leaves recover_task_info
        // unchanged.
        QuvTaskRecoveryCdpInfo info = recover_task_info;
        info.ha_task = IntOf(value["task_id"]);
        info.cdp_recovery_task = IntOf(value["cdp_task_id"]);
        info.backup_client_uuid = value["backup_client_uuid"].asString();
        info.recovery_client_uuid = value["recovery_client_uuid"].asString();
        info.task_name = value["task_name"].asString();
        info.user_id = value["user_uuid"].asString();
        info.time_point = IntOf(value["time_point"]);
        ReadList(value, "volumes", info.vol_list, [](Json::Value& e, QuvTaskRecoveryCdpVolInfo& vol) {
            vol.backup_vol_id = IntOf(e["backup_volume"]);
            vol.backup_vol_name = e["backup_volume_name"].asString();
            // Sizes go through the 64-bit reader, so a size such as "10737418240" is kept whole
            // rather than cut to an int.
            vol.backup_vol_size = NumFromText<unsigned long long>(e["backup_volume_size"]);
            vol.recover_vol_id = IntOf(e["recover_volume"]);
        });
        recover_task_info = std::move(info);
        return 0;
    });
}

bool QuvMessage::QUVRefreshClusterMsgParase(int* pcluster_id) {
    // A null pointer is refused before the message is read.
    return pcluster_id != nullptr && readOk([&]() { *pcluster_id = IntOf(value["cluster_id"]); });
}

bool QuvMessage::QUVGetClusterid(int& cluster_id) {
    return readOk([&]() { cluster_id = IntOf(value["cluster_id"]); });
}

bool QuvMessage::QuvGetMsgUserUUID(std::string& user_uuid) {
    return readOk([&]() { user_uuid = value["user_uuid"].asString(); });
}

bool QuvMessage::QuvGetClusterName(std::string& cluster_name) {
    return readOk([&]() { cluster_name = value["clustername"].asString(); });
}

bool QuvMessage::QUVSTaskStartMsgParase(int* ptask_id) {
    return ptask_id != nullptr && readOk([&]() { *ptask_id = IntOf(value["task_id"]); });
}

bool QuvMessage::QUVSTaskStopMsgParase(int* ptask_id) {
    return ptask_id != nullptr && readOk([&]() { *ptask_id = IntOf(value["task_id"]); });
}

bool QuvMessage::QUVManualSwitchMsgParase(int* ptask_id, std::string& master_uuid, std::string& slave_uuid) {
    if (ptask_id == nullptr) {
        return false;
    }
    // task_id, mainID and backupID are read into locals, so the outputs change only when all three
    // reads succeed.
    return readOk([&]() {
        const int task_id = IntOf(value["task_id"]);
        std::string master = value["mainID"].asString();
        std::string slave = value["backupID"].asString();
        *ptask_id = task_id;
        master_uuid = std::move(master);
        slave_uuid = std::move(slave);
    });
}

// user_id is neither read nor changed.
bool QuvMessage::QUVSetQDiskMsgParase(std::string& disk_serial, std::string& /*user_id*/) {
    return readOk([&]() { disk_serial = value["disk_serial"].asString(); });
}

bool QuvMessage::QUVCreateClusterMsgParase(std::string& disk_serial, std::vector<std::string>& client_uuid_list,
                                           std::string& /*user_id*/, int& qdisk_use_flag) {
    // The client uuids are appended during the read, while the serial and the flag are stored only
    // after every read succeeds.
    return readOk([&]() {
        std::string serial = value["disk_serial"].asString();
        const int use_flag = IntOf(value["qdisk_use_flag"]);
        ReadClientUuids(value, client_uuid_list);
        disk_serial = std::move(serial);
        qdisk_use_flag = use_flag;
    });
}

bool QuvMessage::QUVDeleteClusterMsgParase(int& cluster_id, std::string& /*user_id*/) {
    return readOk([&]() { cluster_id = IntOf(value["cluster_id"]); });
}

bool QuvMessage::QUVAddHostsToClusterMsgParase(int& cluster_id, std::vector<std::string>& client_uuid_list,
                                               std::string& /*user_id*/) {
    return readOk([&]() {
        const int id = IntOf(value["cluster_id"]);
        ReadClientUuids(value, client_uuid_list);
        cluster_id = id;
    });
}

bool QuvMessage::QUVDelHostsFromClusterMsgParase(int& cluster_id, std::vector<std::string>& client_uuid_list,
                                                 std::string& user_id) {
    // Removal requests carry the same keys as additions, so the add reader serves both.
    return QUVAddHostsToClusterMsgParase(cluster_id, client_uuid_list, user_id);
}
