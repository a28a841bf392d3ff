// Readers and writers of QuvMessage for host records and control heads that the
// agent's own operations do not call: the disks, adapters and network file systems
// of a host, an address to add, and the heads in both of their spellings.
#include <cstdint>
#include <string>

#include "quv_message.h"
#include "quv_message_json.h"
#include "zq_common_error.h"

using quvmsg::ReadList;
using quvmsg::ReadTextList;
using quvmsg::WriteList;
using quvmsg::WriteTextList;

int QuvMessage::praseMsgHead(QuvCtrlMessageHead* msg_head) {
    // A null record is refused with 250 before any text is parsed.
    if (msg_head == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Both values are read into locals and assigned only after both reads succeed, so a wrong
        // JSON type leaves the caller's head unchanged.
        const int32_t code = value["control_code"].asInt();
        const int32_t type = value["control_type"].asInt();
        msg_head->ctrl_code = code;
        msg_head->ctrl_type = type;
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseWebMsgHead(QuvCtrlMessageHead* msg_head) {
    if (msg_head == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // The web console sends these numbers as text; NumFromText converts them, so "7" becomes
        // 7.
        const int32_t code = quvmsg::NumFromText<int32_t>(value["control_code"]);
        const int32_t type = quvmsg::NumFromText<int32_t>(value["control_type"]);
        msg_head->ctrl_code = code;
        msg_head->ctrl_type = type;
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseCtrlServiceInfo(std::vector<bl::BlServiceInfo>& svc_list) {
    // The member svc_info is emptied here. The results go to the caller's svc_list, which ReadList
    // appends to and never empties.
    if (!svc_info.empty()) {
        svc_info.clear();
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Only names are read: "servicename" for each service and "name" for each sub-service.
        // Every other field keeps its default.
        ReadList(value, "service", svc_list, [](Json::Value& e, bl::BlServiceInfo& svc) {
            svc.ServiceName = e["servicename"].asString();
            ReadList(e, "subservice", svc.subservice_list,
                     [](Json::Value& s, bl::BlSubServiceInfo& sub) { sub.ServiceName = s["name"].asString(); });
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseUmountDiskInfo(std::vector<bl::BlSanDiskInfo>* disk_info) {
    if (disk_info == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Each disk gets only its serial id; volumes are read only by praseMountDiskInfo.
        ReadList(value, "storage_info", *disk_info,
                 [](Json::Value& e, bl::BlSanDiskInfo& disk) { disk.serial_id = e["serial_id"].asString(); });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseMountDiskInfo(std::vector<bl::BlSanDiskInfo>* disk_info) {
    if (disk_info == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        ReadList(value, "storage_info", *disk_info, [](Json::Value& e, bl::BlSanDiskInfo& disk) {
            disk.serial_id = e["serial_id"].asString();
            ReadList(e, "vol_list", disk.vol_info, [](Json::Value& v, bl::BlSanVolumeInfo& vol) {
                // The offset arrives as text, as quvagentWriteDiskInfo sends it through
                // TextFromU64, and is converted to an unsigned 64-bit value.
                vol.disk_offset = quvmsg::NumFromText<unsigned long long>(v["disk_offset"]);
                ReadTextList(v, "access_path_list", "access_path", vol.accessPath);
            });
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseAddIpInfo(bl::IPInfo* ipinfo, bl::GatewayInfo* gatewayinfo, std::string& mac) {
    // mac is a reference and needs no check; only the two pointers can be null.
    if (ipinfo == nullptr || gatewayinfo == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // All four strings are read before any output is touched. A wrong type therefore throws,
        // and readGuarded turns it into 250 while ipinfo, gatewayinfo and mac keep their old
        // values.
        std::string ip = value["ip"].asString();
        std::string mask = value["mask"].asString();
        std::string gateway = value["gateway"].asString();
        std::string adapter_mac = value["target_adapter_mac"].asString();
        // The moves hand over the local strings without copying them. Only ip and mask of ipinfo
        // and gateway of gatewayinfo are set; their other fields are left as they were.
        ipinfo->ip = std::move(ip);
        ipinfo->mask = std::move(mask);
        gatewayinfo->gateway = std::move(gateway);
        mac = std::move(adapter_mac);
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseNetFsInfo(std::vector<QuvTaskNetFsClientInfo>& netfs_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Appends one record per "netfs" item to the caller's list; the list is not emptied first.
        ReadList(value, "netfs", netfs_list, [](Json::Value& e, QuvTaskNetFsClientInfo& fs) {
            // Statuses are read with asInt and cast to unsigned. A stored value above INT_MAX
            // makes asInt throw, which readGuarded turns into 250.
            fs.cur_status = static_cast<uint32_t>(e["cur_status"].asInt());
            fs.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
            fs.net_fs_type = e["net_fs_type"].asInt();
            fs.host_ip = e["host_ip"].asString();
            fs.share_samba_path = e["share_samba_path"].asString();
            fs.share_nfs_path = e["share_nfs_path"].asString();
            ReadTextList(e, "mount_point_list", "mount_point", fs.mount_point_list);
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::writeNetFsInfo(const std::vector<QuvTaskNetFsClientInfo>& netfs_list) {
    // Replaces the whole "netfs" key. An empty list is stored as null, the way the writers store
    // one.
    writeValue["netfs"] = WriteList(netfs_list, [](const QuvTaskNetFsClientInfo& fs, Json::Value& item) {
        item["share_nfs_path"] = Json::Value(fs.share_nfs_path);
        item["share_samba_path"] = Json::Value(fs.share_samba_path);
        item["net_fs_type"] = Json::Value(fs.net_fs_type);
        item["host_ip"] = Json::Value(fs.host_ip);
        // The statuses are written as unsigned numbers, while praseNetFsInfo reads them back with
        // asInt; the HAResStatus values 0 to 3 fit both.
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(fs.expected_status));
        item["cur_status"] = Json::Value(static_cast<Json::UInt>(fs.cur_status));
        item["mount_point_list"] = WriteTextList(fs.mount_point_list, "mount_point");
    });
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::quvagentWriteDiskInfo(const std::vector<bl::BlSanDiskInfo>& disk_info) {
    writeValue["storage_info"] = WriteList(disk_info, [](const bl::BlSanDiskInfo& disk, Json::Value& item) {
        // Enum fields such as drive type, status and partition type are sent as their integer
        // values.
        item["drive_type"] = Json::Value(static_cast<int>(disk.drive_type));
        item["disk_name"] = Json::Value(disk.disk_name);
        item["serial_id"] = Json::Value(disk.serial_id);
        // 64-bit sizes and offsets are sent as text through TextFromU64 rather than as JSON
        // numbers. praseMountDiskInfo reads disk_offset back with NumFromText.
        item["total_size"] = Json::Value(quvmsg::TextFromU64(disk.total_size));
        item["status"] = Json::Value(static_cast<int>(disk.status));
        item["ptt_type"] = Json::Value(static_cast<int>(disk.ptt_type));
        item["vol_list"] = WriteList(disk.vol_info, [](const bl::BlSanVolumeInfo& vol, Json::Value& v) {
            v["dev_path"] = Json::Value(vol.dev_path);
            // The same mount path is also sent under "mount_dir" below; a change to one key should
            // be made to both.
            v["mountpath"] = Json::Value(vol.mountpath);
            v["disk_offset"] = Json::Value(quvmsg::TextFromU64(vol.disk_offset));
            v["total_size"] = Json::Value(quvmsg::TextFromU64(vol.total_size));
            // The volume's left_size is sent under the key "free_size".
            v["free_size"] = Json::Value(quvmsg::TextFromU64(vol.left_size));
            v["fs_type"] = Json::Value(static_cast<int>(vol.file_system_type));
            v["mount_dir"] = Json::Value(vol.mountpath);
            v["access_path_list"] = WriteTextList(vol.accessPath, "access_path");
        });
    });
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::quvagentWriteNicInfo(const std::vector<bl::BlNicInfo>& nicinfo_list) {
    // Each adapter carries its addresses and gateways as nested lists. Its index is sent as text,
    // like the disk sizes.
    writeValue["quv_nicinfo"] = WriteList(nicinfo_list, [](const bl::BlNicInfo& nic, Json::Value& item) {
        item["name"] = Json::Value(nic.name);
        item["macaddr"] = Json::Value(nic.macaddr);
        item["index"] = Json::Value(quvmsg::TextFromU64(nic.index));
        item["regname"] = Json::Value(nic.regname);
        item["ipinfo_list"] = WriteList(nic.ipinfo_list, [](const bl::IPInfo& ip, Json::Value& a) {
            a["ifname"] = Json::Value(ip.ifname);
            a["ip"] = Json::Value(ip.ip);
            a["mask"] = Json::Value(ip.mask);
        });
        item["gateway_list"] = WriteList(nic.gateway_list, [](const bl::GatewayInfo& gw, Json::Value& g) {
            g["gateway"] = Json::Value(gw.gateway);
            g["ifname"] = Json::Value(gw.ifname);
        });
    });
    return ZQ_ERROR_SUCCESS;
}
