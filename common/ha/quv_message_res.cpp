// The task resource lists of QuvMessage: "net", "service", "storage", "iscsi_info"
// and the quorum-disk keys. Readers append to the caller's list only when the whole
// list was read; writers store null for an empty list.
#include <cstdint>
#include <exception>
#include <string>

#include "bl_util.h"
#include "quv_message.h"
#include "zq_common_error.h"

namespace {

// Offsets travel as decimal text; text without a number reads as 0.
uint64_t OffsetFromText(const std::string& text) {
    return bl::BlUtil::BlStringToNum<unsigned long long>(text);
}

std::string OffsetToText(uint64_t offset) {
    return bl::BlUtil::BlNumToString<unsigned long long>(offset);
}

// Reads every element of root[key] with read_one(element, record) and appends the
// records behind those the caller already holds. A key that is missing or holds
// anything but a list yields nothing; a list element that is not an object or null
// throws, and the caller's guard turns that into its failure code.
template <typename Record, typename ReadOne>
void ReadList(Json::Value& root, const char* key, std::vector<Record>& out, ReadOne read_one) {
    Json::Value list = root[key];
    std::vector<Record> records;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        Json::Value& element = list[i];
        Record record;
        read_one(element, record);
        records.push_back(std::move(record));
    }
    out.insert(out.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
}

void ReadSubService(Json::Value& e, QuvSubServiceInfo& sub) {
    sub.sub_service_name = e["sub_service_name"].asString();
    sub.cur_status = static_cast<uint32_t>(e["cur_status"].asInt());
    sub.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
    sub.priority = e["priority"].asInt();
    sub.is_send = false;
}

void ReadVolume(Json::Value& e, QuvVolumeInfo& vol) {
    vol.current_status = static_cast<uint32_t>(e["current_status"].asInt());
    vol.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
    vol.offset = OffsetFromText(e["offset"].asString());
    vol.vol_name = e["vol_name"].asString();
    std::vector<std::string> paths;
    ReadList(e, "access_path_list", paths,
             [](Json::Value& p, std::string& path) { path = p["access_path"].asString(); });
    vol.access_path.insert(vol.access_path.end(), paths.begin(), paths.end());
    vol.is_send = false;
    // The agent reports a volume against the state the server expects of it.
    vol.current_status = vol.expected_status;
}

}  // namespace

int QuvMessage::praseNicInfo(std::vector<QuvNetInfo>& net_list) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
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
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::writeNicInfo(const std::vector<QuvNetInfo>& net_list) {
    Json::Value list;
    for (const QuvNetInfo& net : net_list) {
        Json::Value item(Json::objectValue);
        item["ip"] = Json::Value(net.ip);
        item["mask"] = Json::Value(net.mask);
        item["gateway"] = Json::Value(net.gateway);
        item["mac"] = Json::Value(net.mac);
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(net.expected_status));
        item["cur_status"] = Json::Value(static_cast<Json::UInt>(net.cur_status));
        list.append(item);
    }
    writeValue["net"] = list;
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseServiceInfo(std::vector<QuvServiceInfo>& svc_list) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
        ReadList(value, "service", svc_list, [](Json::Value& e, QuvServiceInfo& svc) {
            svc.service_name = e["servicename"].asString();
            svc.is_selfdefine = e["is_selfdefine"].asBool();
            svc.priority = e["priority"].asInt();
            ReadList(e, "subservice", svc.sub_service_list, ReadSubService);
        });
        return ZQ_ERROR_SUCCESS;
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::praseScriptInfo(std::vector<QuvServiceInfo>& svc_list) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
        ReadList(value, "service", svc_list, [](Json::Value& e, QuvServiceInfo& svc) {
            svc.service_name = e["servicename"].asString();
            svc.script = e["script"].asString();
            svc.is_selfdefine = false;
        });
        return ZQ_ERROR_SUCCESS;
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::writeServiceInfo(const std::vector<QuvServiceInfo>& svc_list) {
    Json::Value list;
    for (const QuvServiceInfo& svc : svc_list) {
        Json::Value item(Json::objectValue);
        item["servicename"] = Json::Value(svc.service_name);
        item["is_selfdefine"] = Json::Value(svc.is_selfdefine);
        item["priority"] = Json::Value(svc.priority);
        // Script bodies travel only from the server to the agent, never back.
        item["script"] = Json::Value("");
        Json::Value subs;
        for (const QuvSubServiceInfo& sub : svc.sub_service_list) {
            Json::Value s(Json::objectValue);
            s["sub_service_name"] = Json::Value(sub.sub_service_name);
            s["cur_status"] = Json::Value(static_cast<Json::UInt>(sub.cur_status));
            s["expected_status"] = Json::Value(static_cast<Json::UInt>(sub.expected_status));
            s["priority"] = Json::Value(sub.priority);
            subs.append(s);
        }
        item["subservice"] = subs;
        list.append(item);
    }
    writeValue["service"] = list;
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseStorageInfo(std::vector<QuvStorageInfo>& storage_list) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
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
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::writeStorageInfo(const std::vector<QuvStorageInfo>& storage_list) {
    Json::Value list;
    for (const QuvStorageInfo& disk : storage_list) {
        Json::Value item(Json::objectValue);
        item["serial_id"] = Json::Value(disk.serial_id);
        item["is_mirror_iscsi"] = Json::Value(disk.is_mirror_iscsi);
        item["current_status"] = Json::Value(static_cast<Json::UInt>(disk.current_status));
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(disk.expected_status));
        item["disk_name"] = Json::Value(disk.disk_name);
        Json::Value vols;
        for (const QuvVolumeInfo& vol : disk.vol_list) {
            Json::Value v(Json::objectValue);
            v["current_status"] = Json::Value(static_cast<Json::UInt>(vol.current_status));
            v["expected_status"] = Json::Value(static_cast<Json::UInt>(vol.expected_status));
            v["offset"] = Json::Value(OffsetToText(vol.offset));
            v["vol_name"] = Json::Value(vol.vol_name);
            Json::Value paths;
            for (const std::string& path : vol.access_path) {
                Json::Value p(Json::objectValue);
                p["access_path"] = Json::Value(path);
                paths.append(p);
            }
            v["access_path_list"] = paths;
            vols.append(v);
        }
        item["vol_list"] = vols;
        list.append(item);
    }
    writeValue["storage"] = list;
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseIscsiInfo(std::vector<QuvIScsiTgtInfo>& iscsi_list) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
        ReadList(value, "iscsi_info", iscsi_list, [](Json::Value& e, QuvIScsiTgtInfo& tgt) {
            tgt.targetIQN = e["iqn"].asString();
            tgt.ip_addr = e["ip_addr"].asString();
            tgt.sock = e["socket"].asInt();
            tgt.expected_status = static_cast<uint32_t>(e["expected_status"].asInt());
            tgt.current_status = static_cast<uint32_t>(e["cur_status"].asInt());
        });
        return ZQ_ERROR_SUCCESS;
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::writeIscsiInfo(const std::vector<QuvIScsiTgtInfo>& iscsi_list) {
    Json::Value list;
    for (const QuvIScsiTgtInfo& tgt : iscsi_list) {
        Json::Value item(Json::objectValue);
        item["iqn"] = Json::Value(tgt.targetIQN);
        item["ip_addr"] = Json::Value(tgt.ip_addr);
        item["socket"] = Json::Value(tgt.sock);
        item["expected_status"] = Json::Value(static_cast<Json::UInt>(tgt.expected_status));
        item["cur_status"] = Json::Value(static_cast<Json::UInt>(tgt.current_status));
        list.append(item);
    }
    writeValue["iscsi_info"] = list;
    return ZQ_ERROR_SUCCESS;
}

int QuvMessage::praseQdiskInfo(QuvQdiskInfo* qdisk_info) {
    try {
        if (qdisk_info == nullptr || !parseMessage()) {
            return ZQ_ERROR_PARAM_INVALID;
        }
        std::string serial_id = value["serial_id"].asString();
        const uint64_t offset = OffsetFromText(value["offset"].asString());
        qdisk_info->serial_id = std::move(serial_id);
        qdisk_info->start_offset = offset;
        return ZQ_ERROR_SUCCESS;
    } catch (const std::exception&) {
        return ZQ_ERROR_PARAM_INVALID;
    }
}

int QuvMessage::praseQdiskCheckInfo(std::string& serial_id) {
    try {
        if (!parseMessage()) {
            return ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
        }
        serial_id = value["serial_id"].asString();
        return ZQ_ERROR_SUCCESS;
    } catch (const std::exception&) {
        return ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    }
}
