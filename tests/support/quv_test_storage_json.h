// The "storage" list of a control request as the HA server writes it, for the
// end-to-end tests: disks with their volumes, each volume with its offset and
// access paths. Plain text building, any thread.
#ifndef QUV_TEST_STORAGE_JSON_H_
#define QUV_TEST_STORAGE_JSON_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quvtest {

struct StorageVol {
  std::string name;
  uint64_t offset = 0;  // in 512-byte sectors
  std::vector<std::string> paths;
};

struct StorageDisk {
  std::string serial;
  std::string name;  // the disk name the volume requests go by
  std::vector<StorageVol> vols;
};

// ",\"storage\":[...]" with every disk and volume expected in `expected`.
inline std::string StorageList(const std::vector<StorageDisk>& disks, int expected) {
  Json::Value list(Json::arrayValue);
  for (const StorageDisk& d : disks) {
    Json::Value disk;
    disk["serial_id"] = d.serial;
    disk["disk_name"] = d.name;
    disk["is_mirror_iscsi"] = 0;
    disk["expected_status"] = expected;
    disk["current_status"] = 0;
    disk["vol_list"] = Json::Value(Json::arrayValue);
    for (const StorageVol& v : d.vols) {
      Json::Value vol;
      vol["vol_name"] = v.name;
      vol["offset"] = std::to_string(v.offset);
      vol["expected_status"] = expected;
      vol["current_status"] = 0;
      vol["access_path_list"] = Json::Value(Json::arrayValue);
      for (const std::string& p : v.paths) {
        Json::Value path;
        path["access_path"] = p;
        vol["access_path_list"].append(path);
      }
      disk["vol_list"].append(vol);
    }
    list.append(disk);
  }
  return ",\"storage\":" + Json::FastWriter().write(list);
}

}  // namespace quvtest

#endif  // QUV_TEST_STORAGE_JSON_H_
