// The task resource lists of QuvMessage: "net", "service", "storage", "iscsi_info"
// and the quorum-disk keys. Readers append to the caller's list only when the whole
// list was read; writers store null for an empty list.
#include <cstdint>
#include <string>
#include <vector>

#include "quv_message.h"
#include "quv_message_json.h"
#include "zq_common_error.h"

namespace {

using quvmsg::ReadList;
using quvmsg::WriteList;

// Offsets travel as decimal text, so "4096" reads as 4096 and text that holds no number reads as
// 0. writeStorageInfo writes them back with TextFromU64.
uint64_t OffsetFromText(Json::Value& v) {
    return quvmsg::NumFromText<unsigned long long>(v);
}

// Reads one element of a service's "subservice" list. The statuses arrive as signed integers and
// are stored as their unsigned bit patterns, so -1 becomes 4294967295.
void ReadSubService(Json::Value& e, QuvSubServiceInfo& sub) {
    sub.sub_service_name = e["sub_service_name"].asString();
    sub.cur_status = static_cast<uint32_t>(e["cur_status"].asInt());
    sub.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
    sub.priority = e["priority"].asInt();
    // Every record read here starts with is_send false, whatever the message carried.
    sub.is_send = false;
}

void ReadVolume(Json::Value& e, QuvVolumeInfo& vol) {
    vol.current_status = static_cast<uint32_t>(e["current_status"].asInt());
    vol.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
    vol.offset = OffsetFromText(e["offset"]);
    vol.vol_name = e["vol_name"].asString();
    // This list is nested in a volume, which is nested in a disk. A malformed access-path element
    // throws out of the whole storage read, so the caller's storage list stays unchanged.
    quvmsg::ReadTextList(e, "access_path_list", "access_path", vol.access_path);
    vol.is_send = false;
    // The agent reports a volume against the state the server expects of it.
    vol.current_status = vol.expected_status;
}

}  // namespace

// Appends the "net" entries to net_list. On a throw, the guard returns ZQ_ERROR_PARAM_INVALID and
// net_list keeps only what it held before.
int QuvMessage::praseNicInfo(std::vector<QuvNetInfo>& net_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        ReadList(value, "net", net_list, [](Json::Value& e, QuvNetInfo& net) {
            net.ip = e["ip"].asString();
            net.mask = e["mask"].asString();
            net.gateway = e["gateway"].asString();
            net.mac = e["mac"].asString();
            net.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
            net.cur_status = static_cast<uint32_t>(e["cur_status"].asInt());
            net.is_send = false;
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::writeNicInfo(const std::vector<QuvNetInfo>& net_list) {
    // Overwrites any "net" value already in writeValue, so calling this twice keeps only the
    // second list.
    writeValue["net"] = WriteList(net_list, [](const QuvNetInfo& net, Json::Value& item) {
        item["ip"] = Json::Value(net.ip);
        item["mask"] = Json::Value(net.mask);
        item["gateway"] = Json::Value(net.gateway);
        item["mac"] = Json::Value(net.mac);
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(net.expected_status));
        item["cur_status"] = Json::Value(static_cast<Json::UInt>(net.cur_status));
    });
    return ZQ_ERROR_SUCCESS;
}

// Services and their subservices are read in one guarded pass. A bad subservice element discards
// every service read by this call, not just its own.
int QuvMessage::praseServiceInfo(std::vector<QuvServiceInfo>& svc_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        ReadList(value, "service", svc_list, [](Json::Value& e, QuvServiceInfo& svc) {
            svc.service_name = e["servicename"].asString();
            svc.is_selfdefine = e["is_selfdefine"].asBool();
            svc.priority = e["priority"].asInt();
            ReadList(e, "subservice", svc.sub_service_list, ReadSubService);
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseScriptInfo(std::vector<QuvServiceInfo>& svc_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Reads the same "service" key as praseServiceInfo, but only names and scripts. Priority
        // and subservices are not read from the message.
        ReadList(value, "service", svc_list, [](Json::Value& e, QuvServiceInfo& svc) {
            svc.service_name = e["servicename"].asString();
            svc.script = e["script"].asString();
            svc.is_selfdefine = false;
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::writeServiceInfo(const std::vector<QuvServiceInfo>& svc_list) {
    writeValue["service"] = WriteList(svc_list, [](const QuvServiceInfo& svc, Json::Value& item) {
        item["servicename"] = Json::Value(svc.service_name);
        item["is_selfdefine"] = Json::Value(svc.is_selfdefine);
        item["priority"] = Json::Value(svc.priority);
        // Script bodies travel only from the server to the agent, never back.
        item["script"] = Json::Value("");
        // The subservice keys match ReadSubService, so a written service reads back with its
        // subservice names, statuses and priorities.
        item["subservice"] =
            WriteList(svc.sub_service_list, [](const QuvSubServiceInfo& sub, Json::Value& s) {
                s["sub_service_name"] = Json::Value(sub.sub_service_name);
                s["cur_status"] = Json::Value(static_cast<Json::UInt>(sub.cur_status));
                s["expected_status"] = Json::Value(static_cast<Json::UInt>(sub.expected_status));
                s["priority"] = Json::Value(sub.priority);
            });
    });
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseStorageInfo(std::vector<QuvStorageInfo>& storage_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        // Disks hold volumes and volumes hold access paths: three nested lists. A malformed
        // element in any of them fails the whole call.
        ReadList(value, "storage", storage_list, [](Json::Value& e, QuvStorageInfo& disk) {
            disk.serial_id = e["serial_id"].asString();
            disk.is_mirror_iscsi = e["is_mirror_iscsi"].asInt();
            disk.current_status = static_cast<uint32_t>(e["current_status"].asInt());
            disk.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
            disk.disk_name = e["disk_name"].asString();
            ReadList(e, "vol_list", disk.vol_list, ReadVolume);
            disk.is_send = false;
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::writeStorageInfo(const std::vector<QuvStorageInfo>& storage_list) {
    // The keys mirror praseStorageInfo, with the offset as decimal text and the access paths as
    // [{"access_path": ...}] objects.
    writeValue["storage"] = WriteList(storage_list, [](const QuvStorageInfo& disk, Json::Value& item) {
        item["serial_id"] = Json::Value(disk.serial_id);
        item["is_mirror_iscsi"] = Json::Value(disk.is_mirror_iscsi);
        item["current_status"] = Json::Value(static_cast<Json::UInt>(disk.current_status));
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(disk.expected_status));
        item["disk_name"] = Json::Value(disk.disk_name);
        item["vol_list"] = WriteList(disk.vol_list, [](const QuvVolumeInfo& vol, Json::Value& v) {
            v["current_status"] = Json::Value(static_cast<Json::UInt>(vol.current_status));
            v["expected_status"] = Json::Value(static_cast<Json::UInt>(vol.expected_status));
            v["offset"] = Json::Value(quvmsg::TextFromU64(vol.offset));
            v["vol_name"] = Json::Value(vol.vol_name);
            v["access_path_list"] = quvmsg::WriteTextList(vol.access_path, "access_path");
        });
    });
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseIscsiInfo(std::vector<QuvIScsiTgtInfo>& iscsi_list) {
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        ReadList(value, "iscsi_info", iscsi_list, [](Json::Value& e, QuvIScsiTgtInfo& tgt) {
            // The wire key "iqn" fills targetIQN, and "cur_status" fills current_status.
            // writeIscsiInfo uses the same names.
            tgt.targetIQN = e["iqn"].asString();
            tgt.ip_addr = e["ip_addr"].asString();
            tgt.sock = e["socket"].asInt();
            tgt.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
            tgt.current_status = static_cast<uint32_t>(e["cur_status"].asInt());
        });
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::writeIscsiInfo(const std::vector<QuvIScsiTgtInfo>& iscsi_list) {
    writeValue["iscsi_info"] = WriteList(iscsi_list, [](const QuvIScsiTgtInfo& tgt, Json::Value& item) {
        item["iqn"] = Json::Value(tgt.targetIQN);
        item["ip_addr"] = Json::Value(tgt.ip_addr);
        item["socket"] = Json::Value(tgt.sock);
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(tgt.expected_status));
        item["cur_status"] = Json::Value(static_cast<Json::UInt>(tgt.current_status));
    });
    return ZQ_ERROR_SUCCESS;
}

// Removes the elements at the given positions from an already written list and returns how many
// remain. Positions past the end are ignored, and a repeated position drops its element once.
// Example: four elements and positions {1, 3, 7} keep elements 0 and 2 and return 2.
size_t QuvMessage::dropWritten(const std::string& key, const std::vector<size_t>& positions) {
    // A key never written, or one that WriteList left null for an empty list, has nothing to drop
    // and reports 0.
    if (!writeValue.isMember(key) || !writeValue[key].isArray()) {
        return 0;
    }
    const Json::Value& list = writeValue[key];
    // Marks are collected first so that dropping one element does not shift the positions of later
    // ones.
    std::vector<bool> dropped(list.size(), false);
    for (size_t position : positions) {
        if (position < dropped.size()) {
            dropped[position] = true;
        }
    }
    Json::Value kept(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!dropped[i]) {
            kept.append(list[i]);
        }
    }
    const size_t left = kept.size();
    // An emptied list goes back to null, the same form WriteList gives an empty list.
    writeValue[key] = left == 0 ? Json::Value() : kept;
    return left;
}

int QuvMessage::praseQdiskInfo(QuvQdiskInfo* qdisk_info) {
    if (qdisk_info == nullptr) {
        return ZQ_ERROR_PARAM_INVALID;
    }
    // Both values are read into locals first, so a throw leaves *qdisk_info as it was.
    return readGuarded(ZQ_ERROR_PARAM_INVALID, [&]() {
        std::string serial_id = value["serial_id"].asString();
        const uint64_t offset = OffsetFromText(value["offset"]);
        qdisk_info->serial_id = std::move(serial_id);
        qdisk_info->start_offset = offset;
        return ZQ_ERROR_SUCCESS;
    });
}

int QuvMessage::praseQdiskCheckInfo(std::string& serial_id) {
    // Unlike the other readers here, a failed read reports ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE.
    return readGuarded(ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE, [&]() {
        serial_id = value["serial_id"].asString();
        return ZQ_ERROR_SUCCESS;
    });
}
