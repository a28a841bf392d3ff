// The storage manager's rules against a stand-in storage host: scripted scans
// (failures included), recorded host calls, and waits recorded by the sleeper
// instead of slept. The real facade on loop devices is tested in
// test_quv_agent_storage_mgr_disks.cpp and end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bl_fs.h"
#include "bl_test_support.h"
#include "quv_agent_shell_linux.h"
#include "quv_agent_storage_mgr.h"
#include "quv_message.h"
#include "quv_util_linux.h"
#include "zq_common_error.h"

namespace {

using quv::QuvAgentStorageMgr;

const uint32_t kRun = HA_RES_STATUS_RUNNING, kNotRun = HA_RES_STATUS_NOT_RUNNING, kNA = HA_RES_STATUS_NOT_AVAILABLE;

struct Vol {
  std::string name;
  uint64_t offset;
  std::vector<std::string> paths;
};

bl::BlSanDiskInfo HostDisk(const std::string& name, const std::string& serial, const std::string& scsi,
                           const std::vector<Vol>& vols = {}) {
  bl::BlSanDiskInfo d;
  d.disk_name = name;
  d.serial_id = serial;
  d.id_scsi_serail = scsi;
  d.status = bl::BL_DS_OFFLINE;
  for (const Vol& v : vols) {
    bl::BlSanVolumeInfo vol;
    vol.name = v.name;
    vol.disk_offset = v.offset;
    vol.accessPath = v.paths;
    vol.dev_path = "/dev/" + v.name;
    if (!v.paths.empty()) d.status = bl::BL_DS_ONLINE;
    d.vol_info.push_back(vol);
  }
  return d;
}

QuvStorageInfo TaskDisk(const std::string& serial, uint32_t expected, const std::vector<Vol>& vols = {},
                        const std::string& disk_name = "") {
  QuvStorageInfo d;
  d.serial_id = serial;
  d.disk_name = disk_name;
  d.expected_status = expected;
  for (const Vol& v : vols) {
    QuvVolumeInfo vol;
    vol.vol_name = v.name;
    vol.offset = v.offset;
    vol.access_path = v.paths;
    vol.expected_status = expected;
    d.vol_list.push_back(vol);
  }
  return d;
}

// Stand-in for the storage facade. Scans come from `scans` in order (the last
// repeats); every call is recorded as text; `fail` maps a call's text to the
// result it gives instead of 0.
// Path lookups go through the seam too: each group a call looks up (one
// task's paths) is recorded in `lookups`, and each call in `lookup_calls`; a
// path is named by `names`, else by its text form, and fails when in
// `unanswered`. The mount table's generation is `generation`; the mounts of a
// volume node are `mounts[node]` (MountsOf fails where `mounts_fail`).
// `before_scan` and `before_lookup` (when set) run first, on the calling
// thread (a test blocks a pass there). `held` lists the volume devices whose
// file system is still held.
struct FakeHost : quv::QuvStorageHost {
  std::vector<std::pair<int, std::vector<bl::BlSanDiskInfo>>> scans;
  size_t next_scan = 0;
  std::vector<std::string> calls;
  std::map<std::string, int> fail;
  std::vector<std::vector<std::string>> lookups;
  size_t lookup_calls = 0;
  uint64_t generation = 0;
  std::map<std::string, std::vector<bl::BlMountEntry>> mounts;
  bool mounts_fail = false;
  size_t mounts_asked = 0;
  std::map<std::string, std::string> names;
  std::set<std::string> unanswered;
  std::set<std::string> held;
  std::vector<std::string> held_asked;
  size_t owner_records = 0;  // umountTaskPaths calls given the owners' records
  size_t named_paths = 0;    // paths umountTaskPaths was given named, not to look up again
  std::function<void()> before_scan, before_lookup;
  std::mutex lock;  // calls, scans and lookups, for a pass on another thread

  void Scans(std::vector<bl::BlSanDiskInfo> disks) { scans.push_back({0, std::move(disks)}); }
  int Result(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
    auto it = fail.find(call);
    return it == fail.end() ? 0 : it->second;
  }
  int ScanAllStorage(std::vector<bl::BlSanDiskInfo>* disks) override {
    if (before_scan) before_scan();
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back("scan");
    if (scans.empty()) return 0;
    const auto& s = scans[std::min(next_scan++, scans.size() - 1)];
    *disks = s.second;
    return s.first;
  }
  std::vector<std::vector<std::string>> CanonicalGroups(const std::vector<std::vector<std::string>>& groups,
                                                        std::vector<std::vector<bool>>* looked_up) override {
    if (before_lookup) before_lookup();
    std::lock_guard<std::mutex> hold(lock);
    ++lookup_calls;
    std::vector<std::vector<std::string>> out;
    if (looked_up != nullptr) looked_up->clear();
    for (const std::vector<std::string>& paths : groups) {
      lookups.push_back(paths);
      out.emplace_back();
      if (looked_up != nullptr) looked_up->emplace_back();
      for (const std::string& path : paths) {
        auto it = names.find(path);
        out.back().push_back(it != names.end() ? it->second : bl::FsOp::CanonicalText(path));
        if (looked_up != nullptr) looked_up->back().push_back(unanswered.count(path) == 0);
      }
    }
    return out;
  }
  uint64_t MountTableGeneration() override {
    std::lock_guard<std::mutex> hold(lock);
    return generation;
  }
  bool MountsOf(const std::vector<std::string>& dev_paths, std::vector<bl::BlMountEntry>* found) override {
    std::lock_guard<std::mutex> hold(lock);
    ++mounts_asked;
    found->clear();
    for (const std::string& dev : dev_paths) {
      auto it = mounts.find(dev);
      if (it != mounts.end()) found->insert(found->end(), it->second.begin(), it->second.end());
    }
    return !mounts_fail;
  }
  bool VolumeHeld(const std::string& dev_path) override {
    std::lock_guard<std::mutex> hold(lock);
    held_asked.push_back(dev_path);
    return held.count(dev_path) != 0;
  }
  size_t Lookups(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const auto& call : lookups) n += static_cast<size_t>(std::count(call.begin(), call.end(), path));
    return n;
  }
  int umountTaskPaths(std::vector<bl::BlSanVolumeInfo>& vols, const std::vector<std::string>& owner_serials,
                      const std::vector<std::string>& owner_names,
                      const std::vector<bl::BlSanDiskInfo>* owner_disks,
                      const bl::BLStorageMgr::PathNames* names) override {
    if (owner_disks != nullptr && owner_disks->size() == owner_serials.size()) ++owner_records;
    for (const bl::BlSanVolumeInfo& vol : vols) {
      for (const std::string& path : vol.accessPath) {
        bool given = false;
        for (size_t i = 0; names != nullptr && i < names->size(); ++i) given = given || (*names)[i].first == path;
        if (given) ++named_paths;
      }
    }
    return QuvStorageHost::umountTaskPaths(vols, owner_serials, owner_names, owner_disks, names);
  }
  int offlineDisk(const std::string& serial_id, bool is_force) override {
    return Result("offline " + serial_id + (is_force ? " force" : ""));
  }
  // With `together`, as the real facade: one call for every disk.
  bool together = false;
  int offlineDisks(const std::vector<std::string>& serial_ids, bool is_force,
                   const bl::BLStorageMgr::TaskOffsets* task_offsets) override {
    if (!together) return QuvStorageHost::offlineDisks(serial_ids, is_force, task_offsets);
    std::string c = "offline";
    for (const std::string& serial : serial_ids) c += " " + serial;
    return Result(c + (is_force ? " force" : ""));
  }
  int onlineDisk(bl::BlSanDiskInfo& disk) override {
    std::string c = "online " + disk.serial_id;
    for (const bl::BlSanVolumeInfo& v : disk.vol_info) {
      c += " " + std::to_string(v.disk_offset) + ":";
      for (const std::string& p : v.accessPath) c += p + ",";
    }
    return Result(c);
  }
  int umountVolume(std::vector<bl::BlSanVolumeInfo>& vols) override {
    std::string c = "umount";
    for (const bl::BlSanVolumeInfo& v : vols) {
      c += " ";
      for (const std::string& p : v.accessPath) c += p + ",";
    }
    return Result(c);
  }
  int mountVolume(std::string& path, std::string& disk_name, unsigned long long offset) override {
    return Result("mount " + path + " " + disk_name + " " + std::to_string(offset));
  }
  int mountVolume(std::string& path, const std::string& lv_name) override {
    return Result("mountlv " + path + " " + lv_name);
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Without(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.rfind(prefix, 0) != 0) out.push_back(c);
    }
    return out;
  }
};

std::string Request(int code, const std::vector<QuvStorageInfo>& disks) {
  QuvMessage m;
  m.quvagentInitMsg(4, code);
  m.writeStorageInfo(disks);
  return m.quvagentGetWriteString();
}

struct Reply {
  int result = 0;
  Json::Value storage;  // the reply's "storage" (null when written empty or not at all)
  bool has_storage = false;
  std::vector<QuvStorageInfo> disks;
};

class StorageMgrTest : public ::testing::Test {
 protected:
  StorageMgrTest()
      : host(std::make_shared<FakeHost>()), mgr(host, [this](int ms) { waits.push_back(ms); }) {}

  Reply Call(int (QuvAgentStorageMgr::*op)(void*), int code, const std::vector<QuvStorageInfo>& disks,
             const std::string& raw = "") {
    QuvMessage msg;
    if (code == 0) {
      msg.quvagentInitMsg(2, 0);  // the monitor's report
    } else {
      msg.pushMessage(raw.empty() ? Request(code, disks) : raw);
      msg.quvagentInitMsg();
    }
    Reply r;
    r.result = (mgr.*op)(&msg);
    Json::Value v;
    if (!Json::Reader().parse(msg.quvagentGetWriteString(), v)) return r;
    r.has_storage = v.isMember("storage");
    r.storage = v["storage"];
    if (r.storage.isArray()) {
      QuvMessage back;
      back.pushMessage(msg.quvagentGetWriteString());
      EXPECT_EQ(0, back.praseStorageInfo(r.disks));
    }
    return r;
  }
  int Add(const std::vector<QuvStorageInfo>& disks) { return Call(&QuvAgentStorageMgr::addTaskRes, 5, disks).result; }

  std::shared_ptr<FakeHost> host;
  std::vector<int> waits;
  QuvAgentStorageMgr mgr;
};

TEST(StorageRules, SerialMatchingAndTranslation) {
  const std::vector<bl::BlSanDiskInfo> scan = {
      HostDisk("sdb", "SER-B", "SCSI-B"), HostDisk("sdc", "SER-C", ""), HostDisk("sdd", "", "SCSI-D"),
      HostDisk("sde", "SCSI-B", "SCSI-E")};
  const struct {
    std::string serial;
    const char* found;      // disk name found by the status rule, null for none
    std::string translated;  // serial id start and stop act under
  } table[] = {
      {"SER-B", "sdb", "SER-B"},
      {"SCSI-B", "sdb", "SER-B"},  // SCSI serial of sdb comes before sde's own serial
      {"SER-C", "sdc", "SER-C"},
      {"SCSI-D", "sdd", "SCSI-D"},  // a host disk without serial id of its own is not a translation
      {"NOPE", nullptr, "NOPE"},
      {"", nullptr, ""},  // an empty serial matches no disk, not sdc's empty SCSI serial
  };
  for (const auto& row : table) {
    const bl::BlSanDiskInfo* d = QuvAgentStorageMgr::findDiskInLocalSanList(row.serial, scan);
    EXPECT_EQ(row.found != nullptr, d != nullptr) << row.serial;
    if (d != nullptr && row.found != nullptr) {
      EXPECT_EQ(row.found, d->disk_name) << row.serial;
    }
    EXPECT_EQ(row.translated, QuvAgentStorageMgr::ResetStorageNodeSerailToSanSerail(row.serial, scan)) << row.serial;
  }
  bl::BlSanDiskInfo sys = HostDisk("vda", "SYS", "", {{"vda1", 2048, {"/"}}, {"vda2", 4096, {"/srv/data"}}});
  EXPECT_TRUE(QuvAgentStorageMgr::isSystemMountPath("/srv/data", {sys}));
  EXPECT_FALSE(QuvAgentStorageMgr::isSystemMountPath("/srv/data", {HostDisk("sdb", "B", "", {{"b1", 1, {"/srv/data"}}})}));
}

TEST_F(StorageMgrTest, StartTranslatesProbesUnmountsAndBringsDisksOnlineInOrder) {
  const std::vector<bl::BlSanDiskInfo> present = {
      HostDisk("sdb", "SER-B", "SCSI-B", {{"sdb1", 2048, {}}}), HostDisk("sdc", "SER-C", "", {{"sdc1", 2048, {}}})};
  host->Scans(present);
  std::vector<QuvStorageInfo> req = {TaskDisk("SCSI-B", kRun, {{"sdb1", 2048, {"/srv/a", "/srv/b"}}}),
                                     TaskDisk("SER-C", kRun, {{"sdc1", 2048, {"/srv/c"}}})};
  host->fail["umount /srv/a,/srv/b,"] = -1;  // not mounted yet: logged, the start goes on
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9, req).result);
  EXPECT_EQ((std::vector<std::string>{"umount /srv/a,/srv/b,", "online SER-B 2048:/srv/a,/srv/b,", "umount /srv/c,",
                                      "online SER-C 2048:/srv/c,"}),
            host->Without("scan"));
  EXPECT_EQ(2u, host->Count("scan"));  // the translation scan and one probe scan
  EXPECT_TRUE(waits.empty());

  // The first disk that cannot be brought online ends the start.
  host->calls.clear();
  host->fail["online SER-B 2048:/srv/a,/srv/b,"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StartRes, 9, req).result);
  EXPECT_EQ(0u, host->Count("online SER-C"));
  EXPECT_EQ(0u, host->Count("umount /srv/c"));

  // Refused before the host is touched: an empty serial, a bad access path.
  for (const QuvStorageInfo& bad : {TaskDisk("", kRun, {{"x1", 2048, {"/srv/x"}}}),
                                    TaskDisk("SER-B", kRun, {{"x1", 2048, {"/srv/x", "relative"}}}),
                                    TaskDisk("SER-B", kRun, {{"x1", 2048, {"/"}}})}) {
    host->calls.clear();
    EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StartRes, 9, {req[1], bad}).result);
    EXPECT_TRUE(host->calls.empty()) << host->calls[0];
  }
  // A task path where a volume of the system disk is mounted is never unmounted.
  host->scans = {{0, {present[0], HostDisk("vda", "SYS", "", {{"vda1", 2048, {"/"}}, {"vda2", 4096, {"/srv/sys"}}})}}};
  host->next_scan = 0;
  host->calls.clear();
  host->fail.clear();
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9, {TaskDisk("SER-B", kRun, {{"sdb1", 2048, {"/srv/sys"}}})}).result);
  EXPECT_EQ((std::vector<std::string>{"online SER-B 2048:/srv/sys,"}), host->Without("scan"));

  // Nothing to start, and an unreadable list.
  host->calls.clear();
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9, {}).result);
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Call(&QuvAgentStorageMgr::StartRes, 9, {}, "{\"storage\":[7]").result);
  EXPECT_TRUE(host->calls.empty());
}

// Access paths that nest, across disks and within one, in every order of the
// message: each path is unmounted after the paths inside it and mounted after
// the paths that contain it; calls of one disk that follow each other stay one
// call. A disk's unmount still stops at its first failure, and the first
// failed mount ends the start.
TEST_F(StorageMgrTest, StartMountsOuterPathsFirstWhateverTheOrder) {
  host->Scans({HostDisk("sdb", "SER-A", "", {{"sdb1", 2048, {}}, {"sdb2", 4096, {}}}),
               HostDisk("sdc", "SER-B", "", {{"sdc1", 2048, {}}})});
  const struct {
    const char* name;
    std::vector<QuvStorageInfo> disks;
    std::map<std::string, int> fail;
    int result;
    std::vector<std::string> calls;
  } rows[] = {
      {"outer disk first",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01"}}}), TaskDisk("SER-B", kRun, {{"b1", 2048, {"/u01/data"}}})},
       {},
       0,
       {"umount /u01/data,", "umount /u01,", "online SER-A 2048:/u01,", "online SER-B 2048:/u01/data,"}},
      {"inner disk first",
       {TaskDisk("SER-B", kRun, {{"b1", 2048, {"/u01/data/"}}}), TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01"}}})},
       {},
       0,
       {"umount /u01/data/,", "umount /u01,", "online SER-A 2048:/u01,", "online SER-B 2048:/u01/data/,"}},
      {"one disk, inner volume first",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01//data"}}, {"a2", 4096, {"/u01"}}})},
       {},
       0,
       {"umount /u01//data, /u01,", "online SER-A 4096:/u01, 2048:/u01//data,"}},
      {"one disk, outer volume first",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01", "/w"}}, {"a2", 4096, {"/u01/data"}}})},
       {},
       0,
       {"umount /u01/data, /u01,/w,", "online SER-A 2048:/u01,/w, 4096:/u01/data,"}},
      {"each disk inside the other",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/p", "/q/m"}}}),
        TaskDisk("SER-B", kRun, {{"b1", 2048, {"/p/m", "/q"}}})},
       {},
       0,
       {"umount /p/m,", "umount /p,/q/m,", "online SER-A 2048:/p,", "umount /q,", "online SER-B 2048:/q,",
        "online SER-A 2048:/q/m,", "online SER-B 2048:/p/m,"}},
      {"a disk's unmount stops at its first failure",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/a", "/p"}}}), TaskDisk("SER-B", kRun, {{"b1", 2048, {"/p/m"}}})},
       {{"umount /a,", -1}},
       0,
       {"umount /a,", "umount /p/m,", "online SER-A 2048:/a,/p,", "online SER-B 2048:/p/m,"}},
      {"the first failed mount ends the start",
       {TaskDisk("SER-B", kRun, {{"b1", 2048, {"/u01/data"}}}), TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01"}}})},
       {{"online SER-A 2048:/u01,", -1}},
       ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL,
       {"umount /u01/data,", "umount /u01,", "online SER-A 2048:/u01,"}},
      {"a name that only begins like another does not nest",
       {TaskDisk("SER-B", kRun, {{"b1", 2048, {"/u01x"}}}), TaskDisk("SER-A", kRun, {{"a1", 2048, {"/u01"}}})},
       {},
       0,
       {"umount /u01x,", "online SER-B 2048:/u01x,", "umount /u01,", "online SER-A 2048:/u01,"}},
      {"something else at a disk's path: it stays, and the disk is not brought online",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/a"}}}), TaskDisk("SER-B", kRun, {{"b1", 2048, {"/b"}}})},
       {{"umount /b,", bl::BL_E_MP_IN_USE}},
       ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL,
       {"umount /a,", "online SER-A 2048:/a,", "umount /b,"}},
      {"a path given to two volumes, written two ways: nothing is done",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/v"}}}), TaskDisk("SER-B", kRun, {{"b1", 2048, {"//v/./"}}})},
       {},
       ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL,
       {}},
      {"one volume named twice is still one volume",
       {TaskDisk("SER-A", kRun, {{"a1", 2048, {"/v"}}, {"a1", 2048, {"/v"}}})},
       {},
       0,
       {"umount /v, /v,", "online SER-A 2048:/v, 2048:/v,"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    host->calls.clear();
    host->next_scan = 0;
    host->fail = r.fail;
    EXPECT_EQ(r.result, Call(&QuvAgentStorageMgr::StartRes, 9, r.disks).result);
    EXPECT_EQ(r.calls, host->Without("scan"));
  }
}

// Paths nest as the kernel resolves them: an inner path that reaches the outer
// one through a link or "..", listed first, is still mounted after it. The
// names are the host's (real lookups: test_bl_fs_linux.cpp).
TEST_F(StorageMgrTest, StartNestsPathsAsTheKernelResolvesThem) {
  host->Scans({HostDisk("sdb", "SER-A", "", {{"sdb1", 2048, {}}}), HostDisk("sdc", "SER-B", "", {{"sdc1", 2048, {}}})});
  const std::string outer = "/srv/p", link = "/srv/lnk", side = "/srv/side";
  host->names[link + "/m"] = outer + "/m";
  host->names[side + "/../p/m"] = outer + "/m";
  for (const std::string& inner : {link + "/m", side + "/../p/m"}) {
    SCOPED_TRACE(inner);
    host->calls.clear();
    host->next_scan = 0;
    EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9,
                      {TaskDisk("SER-B", kRun, {{"b1", 2048, {inner}}}), TaskDisk("SER-A", kRun, {{"a1", 2048, {outer}}})})
                     .result);
    EXPECT_EQ((std::vector<std::string>{"umount " + inner + ",", "umount " + outer + ",", "online SER-A 2048:" + outer + ",",
                                        "online SER-B 2048:" + inner + ","}),
              host->Without("scan"));
  }
}

// The volume requests mount from the outside in and release and unmount from
// the inside out, across their disks, whatever the message's order.
TEST_F(StorageMgrTest, VolumeRequestsOrderNestedPathsAsStartAndStopDo) {
  host->Scans({HostDisk("sdb", "B", "", {{"sdb1", 2048, {"/n"}}}), HostDisk("sdc", "C", "", {{"sdc1", 2048, {"/n/m"}}})});
  const QuvStorageInfo outer = TaskDisk("B", kRun, {{"sdb1", 2048, {"/n"}}}, "sdb");
  const QuvStorageInfo inner = TaskDisk("C", kRun, {{"sdc1", 2048, {"/n/m"}}}, "sdc");
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner disk first" : "outer disk first");
    const std::vector<QuvStorageInfo> both =
        inner_first ? std::vector<QuvStorageInfo>{inner, outer} : std::vector<QuvStorageInfo>{outer, inner};
    host->calls.clear();
    EXPECT_EQ(0, Call(&QuvAgentStorageMgr::mountSelectVolume, 12, both).result);
    EXPECT_EQ((std::vector<std::string>{"umount /n/m,", "umount /n,", "mount /n sdb 2048", "mount /n/m sdc 2048"}),
              host->Without("scan"));
    host->calls.clear();
    EXPECT_EQ(0, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, both).result);
    EXPECT_EQ((std::vector<std::string>{"umount /n/m,", "umount /n,"}), host->Without("scan"));
  }
  // Something else mounted at a path the unmount request names: 6045.
  host->calls.clear();
  host->fail["umount /n,"] = bl::BL_E_MP_IN_USE;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {outer}).result);
}

// Stop and stop-all hand every disk to the host at once, so that it can take a
// volume mounted inside another one, of another disk, first.
TEST_F(StorageMgrTest, StopAndStopAllTakeTheDisksOfflineTogether) {
  host->together = true;
  host->Scans({HostDisk("sdb", "SER-A", "SCSI-A"), HostDisk("sdc", "SER-B", "")});
  const std::vector<QuvStorageInfo> req = {TaskDisk("SER-B", kNotRun), TaskDisk("SCSI-A", kNotRun)};
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StopRes, 8, req).result);
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B SER-A"}), host->calls);
  host->fail["offline SER-B SER-A"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StopRes, 8, req).result);

  ASSERT_EQ(0, Add(req));
  host->calls.clear();
  host->fail["offline SER-B SER-A force"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  EXPECT_EQ(2u, mgr.TaskList().size());
  host->fail.clear();
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B SER-A force", "scan", "offline SER-B SER-A force"}),
            host->calls);
  EXPECT_TRUE(mgr.TaskList().empty());
}

TEST_F(StorageMgrTest, PresenceProbeAttemptsAndWaits) {
  const auto disk_b = HostDisk("sdb", "SER-B", "", {{"sdb1", 2048, {}}});
  const std::vector<QuvStorageInfo> req = {TaskDisk("SER-B", kRun, {{"sdb1", 2048, {"/srv/a"}}})};
  // Translation scan, then a failing scan, a scan without the disk, a scan with it.
  host->scans = {{0, {}}, {-1, {}}, {0, {}}, {0, {disk_b}}};
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9, req).result);
  EXPECT_EQ(4u, host->Count("scan"));
  EXPECT_EQ((std::vector<int>{5000, 5000}), waits);

  // Never there: five probe scans, 5000 ms after each, 2000 ms more, then the
  // start goes on and fails at the disk.
  host->scans = {{0, {}}};
  host->next_scan = 0;
  host->calls.clear();
  waits.clear();
  host->fail["online SER-B 2048:/srv/a,"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StartRes, 9, req).result);
  EXPECT_EQ(6u, host->Count("scan"));
  EXPECT_EQ((std::vector<int>{5000, 5000, 5000, 5000, 5000, 2000}), waits);

  // The periodic check probes three times.
  ASSERT_EQ(0, Add(req));
  host->calls.clear();
  waits.clear();
  Reply r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
  EXPECT_EQ((std::vector<int>{5000, 5000, 5000, 2000}), waits);
  EXPECT_EQ(4u, host->Count("scan"));
  EXPECT_EQ(-1, r.result);
  ASSERT_EQ(1u, r.disks.size());
  EXPECT_EQ(kNA, r.disks[0].current_status);
}

// The manager's own waits end at the agent's stop request: a start whose disk
// never appears would otherwise hold a pool worker, and with it the agent's
// exit, for 27 s.
TEST(StorageMgrStop, TheStopRequestCutsTheProbeWaitsShort) {
  auto host = std::make_shared<FakeHost>();
  host->scans = {{0, {}}};
  host->fail["online SER-B 2048:/srv/a,"] = -1;
  QuvAgentStorageMgr mgr(host);
  QuvMessage msg;
  msg.pushMessage(Request(9, {TaskDisk("SER-B", kRun, {{"sdb1", 2048, {"/srv/a"}}})}));
  msg.quvagentInitMsg();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quv::QuvScriptStop::Request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, mgr.StartRes(&msg));
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  quv::QuvScriptStop::Reset();
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(6u, host->Count("scan"));  // every probe still looked
}

TEST_F(StorageMgrTest, StopTranslatesAndStopsAtTheFirstFailure) {
  host->Scans({HostDisk("sdb", "SER-B", "SCSI-B"), HostDisk("sdc", "SER-C", "")});
  const std::vector<QuvStorageInfo> req = {TaskDisk("SCSI-B", kNotRun), TaskDisk("SER-C", kNotRun),
                                           TaskDisk("GONE", kNotRun)};
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StopRes, 8, req).result);
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B", "offline SER-C", "offline GONE"}), host->calls);

  host->calls.clear();
  host->fail["offline SER-B"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StopRes, 8, req).result);
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B"}), host->calls);

  host->calls.clear();
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StopRes, 8, {TaskDisk("", 2)}).result);
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StopRes, 8, {}).result);
}

TEST_F(StorageMgrTest, AddMergesAndDeleteRemovesByEitherSerial) {
  host->Scans({HostDisk("sdb", "SER-B", "SCSI-B")});
  QuvStorageInfo first = TaskDisk("SCSI-B", kRun, {{"v1", 2048, {"/a", "/b"}}});
  first.current_status = kNotRun;
  ASSERT_EQ(0, Add({first, TaskDisk("SER-C", kRun)}));
  // Same disk again: the expected state changes; a volume whose path list
  // matches is updated, the same paths in another order are another volume.
  QuvStorageInfo again = TaskDisk("SCSI-B", kNotRun, {{"v1", 2048, {"/a", "/b"}}, {"v2", 4096, {"/b", "/a"}}});
  again.current_status = kRun;
  ASSERT_EQ(0, Add({again}));
  std::vector<QuvStorageInfo> list = mgr.TaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("SCSI-B", list[0].serial_id);
  EXPECT_EQ(kNotRun, list[0].expected_status);
  EXPECT_EQ(kNotRun, list[0].current_status);  // the stored state stays
  EXPECT_FALSE(list[0].is_send);
  ASSERT_EQ(2u, list[0].vol_list.size());
  EXPECT_EQ(kNotRun, list[0].vol_list[0].expected_status);
  EXPECT_EQ((std::vector<std::string>{"/b", "/a"}), list[0].vol_list[1].access_path);
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Call(&QuvAgentStorageMgr::addTaskRes, 5, {}, "not json").result);
  EXPECT_EQ(2u, mgr.TaskList().size());

  // Delete: stored under the SCSI serial, named by the host serial; a disk that
  // is not listed passes.
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::delTaskRes, 6, {TaskDisk("SER-B", 1), TaskDisk("NOT-THERE", 1)}).result);
  list = mgr.TaskList();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("SER-C", list[0].serial_id);
  EXPECT_TRUE(mgr.isCheck());
  mgr.clearTaskList();
  EXPECT_FALSE(mgr.isCheck());
}

TEST_F(StorageMgrTest, StopAllForcesOfflineAndKeepsTheListOnFailure) {
  host->Scans({HostDisk("sdb", "SER-B", "SCSI-B"), HostDisk("sdc", "SER-C", "")});
  ASSERT_EQ(0, Add({TaskDisk("SCSI-B", kRun), TaskDisk("SER-C", kRun)}));
  host->calls.clear();
  host->fail["offline SER-C force"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  // The first disk, stored under its SCSI serial, went offline under its own serial.
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B force", "offline SER-C force"}), host->calls);
  EXPECT_EQ(2u, mgr.TaskList().size());

  host->fail.clear();
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_TRUE(mgr.TaskList().empty());
  host->calls.clear();
  EXPECT_EQ(0, mgr.stopAllRes());  // nothing held: no host call
  EXPECT_TRUE(host->calls.empty());

  // A stored disk without serial id cannot be confirmed offline.
  ASSERT_EQ(0, Add({TaskDisk("", kRun)}));
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  EXPECT_EQ(1u, mgr.TaskList().size());
}

// A server may delete a running task and add it again to change it, so a
// delete unmounts nothing; the stop-all must still release such a disk, or a
// server taking its 0 as "released" may mount the disk on another node.
TEST_F(StorageMgrTest, StopAllReleasesTheDisksOfTasksDeletedWhileRunning) {
  host->together = true;
  host->Scans({HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {"/a"}}}),
               HostDisk("sdc", "SER-B", "", {{"sdc1", 2048, {}}}),
               HostDisk("sdd", "SER-C", "", {{"sdd1", 2048, {"/c"}}})});
  ASSERT_EQ(0, Add({TaskDisk("SCSI-A", kRun), TaskDisk("SER-B", kNotRun), TaskDisk("SER-C", kRun)}));
  const std::vector<QuvStorageInfo> del = {TaskDisk("SER-A", kRun), TaskDisk("SER-B", kNotRun)};
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::delTaskRes, 6, del).result);
  ASSERT_EQ(1u, mgr.TaskList().size());
  // A new connection empties the task list, not what the stop-all still owes.
  mgr.clearTaskList();
  ASSERT_EQ(0, Add({TaskDisk("SER-C", kRun)}));
  host->calls.clear();
  EXPECT_EQ(0, mgr.stopAllRes());
  // After the task disks; the offline one deleted is not named.
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-C SER-A force"}), host->calls);
  EXPECT_TRUE(mgr.TaskList().empty());
  host->calls.clear();
  EXPECT_EQ(0, mgr.stopAllRes());  // released: nothing is owed any more
  EXPECT_TRUE(host->calls.empty());

  // Remembered without a scan under its SCSI serial, then added again under
  // its own serial: the stop-all names the disk once.
  host->scans = {{-1, {}}, {0, {HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {"/a"}}})}}};
  host->next_scan = 0;
  ASSERT_EQ(0, Add({TaskDisk("SCSI-A", kRun)}));
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::delTaskRes, 6, {TaskDisk("SCSI-A", kRun)}).result);
  ASSERT_EQ(0, Add({TaskDisk("SER-A", kRun)}));
  host->calls.clear();
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-A force"}), host->calls);
}

// Only a task disk with a volume mounted when the delete's scan looked is
// remembered, found by the rules of the delete (either serial).
TEST(StorageMgrDeleted, RememberedOnlyWhenAVolumeIsMountedAtTheDelete) {
  const auto mounted = HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {}}, {"sdb2", 4096, {"/a"}}});
  const auto offline = HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {}}});
  const std::vector<std::string> released = {"scan", "offline SER-A force"}, none = {};
  const struct {
    const char* name;
    const char* stored;   // as added; empty: never added
    const char* deleted;  // as named by the delete
    std::pair<int, std::vector<bl::BlSanDiskInfo>> at_delete;
    std::vector<std::string> stop_all;
  } table[] = {
      {"mounted, named by its serial", "SER-A", "SER-A", {0, {mounted}}, released},
      {"mounted, stored and named by its SCSI serial", "SCSI-A", "SCSI-A", {0, {mounted}}, released},
      {"mounted, stored by its SCSI serial, named by its serial", "SCSI-A", "SER-A", {0, {mounted}}, released},
      {"offline", "SER-A", "SER-A", {0, {offline}}, none},
      {"not on the host", "SER-A", "SER-A", {0, {}}, none},
      {"no task disk", "", "SER-A", {0, {mounted}}, none},
      // Whether it is mounted cannot be told: taken as mounted.
      {"the scan failed", "SCSI-A", "SCSI-A", {-1, {}}, released},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto host = std::make_shared<FakeHost>();
    host->together = true;
    host->scans = {row.at_delete, {0, {mounted}}};
    QuvAgentStorageMgr mgr(host, [](int) {});
    auto send = [&](int (QuvAgentStorageMgr::*op)(void*), int code, const std::vector<QuvStorageInfo>& disks) {
      QuvMessage msg;
      msg.pushMessage(Request(code, disks));
      msg.quvagentInitMsg();
      return (mgr.*op)(&msg);
    };
    if (*row.stored != '\0') {
      ASSERT_EQ(0, send(&QuvAgentStorageMgr::addTaskRes, 5, {TaskDisk(row.stored, kRun)}));
    }
    EXPECT_EQ(0, send(&QuvAgentStorageMgr::delTaskRes, 6, {TaskDisk(row.deleted, kRun)}));
    EXPECT_TRUE(mgr.TaskList().empty());
    host->calls.clear();
    EXPECT_EQ(0, mgr.stopAllRes());
    EXPECT_EQ(row.stop_all, host->calls);
  }
}

// Remembered with the mounts of its task volumes as the mount table names
// them (ids and directories), a deleted disk is released by the stop-all only
// while one of those mounts remains, however its task's paths were written (a
// link, ".."): neither the delete nor the stop-all looks a path up. Moved
// away by hand (unmounted, mounted anew elsewhere or at the same folder) it is
// forgotten and not touched, and stays forgotten. Where that cannot be told
// (no task volume, a failed scan, a mount table that cannot be read) it is
// released.
TEST(StorageMgrDeleted, ReleasedWhileAMountItsDeleteSawRemains) {
  const dev_t sdb1 = makedev(8, 17);
  const bl::BlMountEntry at_p{7, "/srv/p", sdb1}, at_h{9, "/srv/h", sdb1}, p_again{11, "/srv/p", sdb1};
  const auto on = HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {"/srv/p"}}, {"sdb2", 4096, {}}});
  const std::vector<std::string> released = {"scan", "offline SER-A force"}, looked = {"scan"};
  using Mounts = std::vector<bl::BlMountEntry>;
  const struct {
    const char* name;
    std::vector<std::string> paths;  // the task volume's; none: no volume at all
    Mounts at_delete, at_stop_all;
    bool delete_blind, stop_all_blind;  // the mount table cannot be read
    int stop_all_scan;
    std::vector<std::string> stop_all;
  } table[] = {
      {"still mounted, its path through a link", {"/srv/lnk"}, {at_p}, {at_p}, false, false, 0, released},
      {"still mounted, its path through \"..\"", {"/srv/p/sub/.."}, {at_p}, {at_p}, false, false, 0, released},
      {"still at its mount and at another", {"/srv/p"}, {at_p}, {at_h, at_p}, false, false, 0, released},
      {"one of its two mounts left", {"/srv/p"}, {at_p, at_h}, {at_h}, false, false, 0, released},
      {"moved to another folder", {"/srv/p"}, {at_p}, {at_h}, false, false, 0, looked},
      {"mounted anew at the same folder", {"/srv/p"}, {at_p}, {p_again}, false, false, 0, looked},
      {"unmounted", {"/srv/lnk"}, {at_p}, {}, false, false, 0, looked},
      {"no task volume", {}, {at_p}, {}, false, false, 0, released},
      {"the delete cannot read the mount table", {"/srv/p"}, {at_p}, {}, true, false, 0, released},
      {"the stop-all cannot read the mount table", {"/srv/p"}, {at_p}, {}, false, true, 0, released},
      {"the stop-all's scan fails", {"/srv/p"}, {at_p}, {}, false, false, -1, released},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto host = std::make_shared<FakeHost>();
    host->together = true;
    // The delete's scan, the stop-all's, and then the task's mount back in place.
    host->scans = {{0, {on}}, {row.stop_all_scan, {on}}, {0, {on}}};
    host->mounts["/dev/sdb1"] = row.at_delete;
    host->mounts_fail = row.delete_blind;
    QuvAgentStorageMgr mgr(host, [](int) {});
    auto send = [&](int (QuvAgentStorageMgr::*op)(void*), int code, const std::vector<QuvStorageInfo>& disks) {
      QuvMessage msg;
      msg.pushMessage(Request(code, disks));
      msg.quvagentInitMsg();
      return (mgr.*op)(&msg);
    };
    std::vector<Vol> vols;
    if (!row.paths.empty()) vols.push_back({"sdb1", 2048, row.paths});
    const std::vector<QuvStorageInfo> task = {TaskDisk("SER-A", kRun, vols)};
    ASSERT_EQ(0, send(&QuvAgentStorageMgr::addTaskRes, 5, task));
    ASSERT_EQ(0, send(&QuvAgentStorageMgr::delTaskRes, 6, task));
    host->mounts["/dev/sdb1"] = row.at_stop_all;
    host->mounts_fail = row.stop_all_blind;
    host->calls.clear();
    EXPECT_EQ(0, mgr.stopAllRes());
    EXPECT_EQ(row.stop_all, host->calls);
    EXPECT_EQ(0u, host->lookup_calls) << "neither the delete nor the stop-all looks a path up";
    // Released or forgotten, nothing is owed any more.
    host->mounts["/dev/sdb1"] = row.at_delete;
    host->calls.clear();
    EXPECT_EQ(0, mgr.stopAllRes());
    EXPECT_TRUE(host->calls.empty());
  }
}

// Remembered until a stop takes the disk offline, a stop-all succeeds or the
// disk is added again; a failed stop or stop-all forgets nothing.
TEST_F(StorageMgrTest, ADeletedDiskIsForgottenByAStopOrAnAddAgain) {
  host->together = true;
  const auto mounted = HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {"/a"}}});
  const auto offline = HostDisk("sdb", "SER-A", "SCSI-A", {{"sdb1", 2048, {}}});
  host->Scans({mounted});
  auto delete_running = [&]() {
    ASSERT_EQ(0, Add({TaskDisk("SER-A", kRun)}));
    ASSERT_EQ(0, Call(&QuvAgentStorageMgr::delTaskRes, 6, {TaskDisk("SER-A", kRun)}).result);
    host->calls.clear();
  };

  // A failed stop-all keeps it, and the task list with it.
  delete_running();
  ASSERT_EQ(0, Add({TaskDisk("SER-B", kRun)}));
  host->fail["offline SER-B SER-A force"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  host->fail.clear();
  EXPECT_EQ(1u, mgr.TaskList().size());
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-B SER-A force", "scan", "offline SER-B SER-A force"}),
            host->calls);

  // Added again (by its SCSI serial): one task disk, named once; deleted again
  // while offline, nothing is owed.
  delete_running();
  ASSERT_EQ(0, Add({TaskDisk("SCSI-A", kRun)}));
  host->fail["offline SER-A force"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  host->fail.clear();
  host->scans = {{0, {offline}}};
  host->next_scan = 0;
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::delTaskRes, 6, {TaskDisk("SCSI-A", kRun)}).result);
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-A force", "scan"}), host->calls);

  // A failed stop, and a stop of another disk, keep it; a stop that names it
  // (by its SCSI serial) and succeeds forgets it.
  host->scans = {{0, {mounted}}};
  delete_running();
  const std::vector<QuvStorageInfo> stop = {TaskDisk("SCSI-A", kNotRun)};
  host->fail["offline SER-A"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::StopRes, 8, stop).result);
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StopRes, 8, {TaskDisk("SER-Z", kNotRun)}).result);
  host->fail["offline SER-A force"] = -1;
  host->calls.clear();
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "offline SER-A force"}), host->calls);
  host->fail.clear();
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StopRes, 8, stop).result);
  host->calls.clear();
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_TRUE(host->calls.empty());

  // A stored disk without serial id ends the stop-all's list as before: the
  // disks after it, the remembered ones too, wait for the next stop-all.
  delete_running();
  ASSERT_EQ(0, Add({TaskDisk("", kRun)}));
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, mgr.stopAllRes());
  mgr.clearTaskList();
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ((std::vector<std::string>{"scan", "scan", "offline SER-A force"}), host->calls);
}

TEST_F(StorageMgrTest, StatusRulesABC) {
  const std::vector<bl::BlSanDiskInfo> scan = {
      HostDisk("sdb", "ON", "SCSI-ON", {{"sdb1", 2048, {"/m/a", "/m/b"}}, {"sdb2", 4096, {}}}),
      HostDisk("sdc", "OFF", "", {{"sdc1", 2048, {}}}),
      HostDisk("sdd", "ODD", "", {{"sdd1", 2048, {"/m/odd"}}}),
  };
  host->Scans(scan);
  const struct {
    QuvStorageInfo disk;
    uint32_t want;
  } table[] = {
      {TaskDisk("ON", kRun, {{"sdb1", 2048, {"/m/a", "/m/b"}}}), kRun},
      {TaskDisk("SCSI-ON", kRun, {{"sdb1", 2048, {"/m/b"}}}), kRun},
      {TaskDisk("ON", kRun), kRun},
      {TaskDisk("ON", kRun, {{"sdb1", 2048, {"/m/a", "/m/c"}}}), kNotRun},  // a path not mounted
      {TaskDisk("ON", kRun, {{"sdb9", 9999, {"/m/a"}}}), kNA},              // no volume at the offset
      {TaskDisk("OFF", kRun, {{"sdc1", 2048, {"/m/x"}}}), kNotRun},         // disk offline
      {TaskDisk("MISSING", kRun), kNA},
      {TaskDisk("", kRun), kNA},
      {TaskDisk("OFF", kNotRun, {{"sdc1", 2048, {"/m/x"}}}), kNotRun},
      {TaskDisk("OFF", kNotRun, {{"sdc1", 2048, {"/m/odd"}}}), kNA},  // its path held by another disk's volume
      {TaskDisk("ON", kNotRun), kRun},
      {TaskDisk("MISSING", kNotRun), kNA},
      {TaskDisk("ON", 0), kNA},
      {TaskDisk("ON", 3), kNA},
  };
  std::vector<QuvStorageInfo> req;
  for (const auto& row : table) req.push_back(row.disk);
  Reply r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10, req);
  EXPECT_EQ(0, r.result);
  ASSERT_EQ(req.size(), r.disks.size());
  for (size_t i = 0; i < req.size(); ++i) EXPECT_EQ(table[i].want, r.disks[i].current_status) << "row " << i;
  EXPECT_EQ((std::vector<int>{2000}), waits);

  // A failing scan leaves every disk not available; an empty list is written as null.
  host->scans = {{-1, {}}};
  host->next_scan = 0;
  r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10, {req[0], req[8]});
  ASSERT_EQ(2u, r.disks.size());
  EXPECT_EQ(kNA, r.disks[0].current_status);
  EXPECT_EQ(kNA, r.disks[1].current_status);
  r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10, {});
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.has_storage);
  EXPECT_TRUE(r.storage.isNull());
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Call(&QuvAgentStorageMgr::checkResIsNormal, 10, {}, "{").result);
}

TEST_F(StorageMgrTest, PeriodicCheckReportsAbnormalDisksAndSkipsWhenBusyOrEmpty) {
  Reply r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.has_storage && r.storage.isNull());
  EXPECT_TRUE(host->calls.empty());

  host->Scans({HostDisk("sdb", "B", "SCSI-B", {{"sdb1", 2048, {"/m/a"}}}), HostDisk("sdc", "C", "")});
  QuvStorageInfo keep = TaskDisk("B", 0);
  keep.current_status = 0;
  ASSERT_EQ(0, Add({TaskDisk("SCSI-B", kRun, {{"sdb1", 2048, {"/m/a"}}}), TaskDisk("C", kRun), keep}));
  r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
  EXPECT_EQ(-1, r.result);
  // Stored under the SCSI serial, the disk is found by the probe and is normal;
  // the offline disk is reported; an expected value other than 1 or 2 keeps its
  // stored state (0 equals 0: normal).
  ASSERT_EQ(1u, r.disks.size());
  EXPECT_EQ("C", r.disks[0].serial_id);
  EXPECT_EQ(kNotRun, r.disks[0].current_status);
  EXPECT_EQ((std::vector<int>{2000}), waits);
  std::vector<QuvStorageInfo> list = mgr.TaskList();
  EXPECT_FALSE(list[0].is_send);
  EXPECT_TRUE(list[1].is_send);
  EXPECT_EQ(kNotRun, list[1].current_status);

  // A task change holds the lock: the pass checks nothing and writes null.
  host->calls.clear();
  ASSERT_TRUE(mgr.LockMetaData());
  r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
  mgr.UnLockMetaData();
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.storage.isNull());
  EXPECT_TRUE(host->calls.empty());
}

// Where a scripted host call waits until the test opens it: the first call
// that reaches it waits, the later ones pass.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> hold(_lock);
    if (_entered) return;
    _entered = true;
    _changed.notify_all();
    _changed.wait(hold, [this] { return _open; });
  }
  // True once a call waits here (the limit only keeps a broken build from hanging).
  bool Entered() {
    std::unique_lock<std::mutex> hold(_lock);
    return _changed.wait_for(hold, std::chrono::seconds(60), [this] { return _entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(_lock);
    _open = true;
    _changed.notify_all();
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _entered = false;
  bool _open = false;
};

// True when the operation has ended while whatever holds the pass still holds
// it: judged by its end, the limit only keeps a failing run from hanging.
bool EndsWhileHeld(std::future<int>& op) { return op.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

// A periodic pass held in a host call (a scan, or a path lookup on a file
// system that stopped answering) holds up no stop-all and no task change; what
// changed meanwhile does not take the pass's result.
TEST(StorageMgrBlockedPass, AStopAllAndATaskChangeNeverWaitForIt) {
  for (const std::string where : {"scan", "lookup"}) {
    SCOPED_TRACE(where);
    auto host = std::make_shared<FakeHost>();
    std::atomic<bool> status_wait{false};
    QuvAgentStorageMgr mgr(host, [&status_wait](int ms) {
      if (ms == 2000) status_wait = true;
    });
    host->Scans({HostDisk("sdb", "T1", "", {{"sdb1", 2048, {"/m/t1"}}}), HostDisk("sdc", "T2", "", {{"sdc1", 2048, {}}})});
    const QuvStorageInfo t1 = TaskDisk("T1", kRun, {{"sdb1", 2048, {"/m/t1"}}});
    const QuvStorageInfo t2 = TaskDisk("T2", kNotRun, {{"sdc1", 2048, {"/frozen/a", "/frozen/b", "/frozen/c"}}});
    auto add = [&mgr](const std::vector<QuvStorageInfo>& disks) {
      QuvMessage msg;
      msg.pushMessage(Request(5, disks));
      msg.quvagentInitMsg();
      return mgr.addTaskRes(&msg);
    };
    auto check = [&mgr] {
      QuvMessage msg;
      msg.quvagentInitMsg(2, 0);
      return mgr.checkLoaclResIsNormal(&msg);
    };
    ASSERT_EQ(0, add({t1, t2}));
    Gate gate;
    if (where == "scan") {
      // The scan after the status wait: the one the status rules judge by.
      host->before_scan = [&] {
        if (status_wait) gate.Pass();
      };
    } else {
      host->before_lookup = [&gate] { gate.Pass(); };
    }
    auto pass = std::async(std::launch::async, check);
    ASSERT_TRUE(gate.Entered());
    // A task change: T2 now expected running, with the same paths.
    QuvStorageInfo changed = t2;
    changed.expected_status = kRun;
    auto change = std::async(std::launch::async, [&] { return add({changed}); });
    const bool change_ended = EndsWhileHeld(change);
    auto stop_all = std::async(std::launch::async, [&mgr] { return mgr.stopAllRes(); });
    const bool stop_all_ended = EndsWhileHeld(stop_all);
    gate.Open();
    EXPECT_TRUE(change_ended);
    EXPECT_TRUE(stop_all_ended);
    EXPECT_EQ(0, change.get());
    EXPECT_EQ(0, stop_all.get());
    // The list the pass judged is gone: nothing is written back or reported.
    EXPECT_EQ(0, pass.get());
    EXPECT_TRUE(mgr.TaskList().empty());
    EXPECT_EQ(1u, host->Count("offline T1 force"));

    // Without the stop-all: the changed entry keeps its state, the unchanged
    // one takes the pass's result.
    ASSERT_EQ(0, add({t1, t2}));
    Gate again;
    status_wait = false;
    host->before_scan = [&] {
      if (status_wait) again.Pass();
    };
    host->before_lookup = nullptr;
    auto second = std::async(std::launch::async, check);
    ASSERT_TRUE(again.Entered());
    QuvStorageInfo moved = t2;
    moved.vol_list[0].access_path = {"/frozen/d"};
    auto change2 = std::async(std::launch::async, [&] { return add({moved}); });
    const bool change2_ended = EndsWhileHeld(change2);
    again.Open();
    EXPECT_TRUE(change2_ended);
    EXPECT_EQ(0, change2.get());
    EXPECT_EQ(0, second.get());
    const std::vector<QuvStorageInfo> list = mgr.TaskList();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(kRun, list[0].current_status);
    EXPECT_EQ(0u, list[1].current_status);
    EXPECT_FALSE(list[1].is_send);
  }
}

// A pass held in its scan while the server sends its tasks again: an add that
// changes nothing keeps the entry's stamp, so the pass writes its finding back
// and reports it; a change that leaves what the disk is expected to be lets
// the finding be reported (the entry keeps its own state); one that changes
// the expectation, or a delete, makes the finding moot.
TEST(StorageMgrBlockedPass, AFindingIsReportedWhileItsEntryExpectsTheSame) {
  const QuvStorageInfo t = TaskDisk("T", kRun, {{"sdb1", 2048, {"/m/t"}}});  // its disk offline: abnormal
  QuvStorageInfo more = t;
  more.vol_list[0].access_path.push_back("/m/u");
  QuvStorageInfo stopped = t;
  stopped.expected_status = kNotRun;
  const struct {
    const char* name;
    int code;  // 5 add, 6 delete
    QuvStorageInfo change;
    bool reported, written;
  } rows[] = {
      {"the same add again", 5, t, true, true},
      {"another volume added", 5, more, true, false},
      {"expected stopped now", 5, stopped, false, false},
      {"deleted", 6, t, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto host = std::make_shared<FakeHost>();
    std::atomic<bool> status_wait{false};
    QuvAgentStorageMgr mgr(host, [&status_wait](int ms) {
      if (ms == 2000) status_wait = true;
    });
    host->Scans({HostDisk("sdb", "T", "", {{"sdb1", 2048, {}}})});
    auto send = [&mgr](int code, const std::vector<QuvStorageInfo>& disks) {
      QuvMessage msg;
      msg.pushMessage(Request(code, disks));
      msg.quvagentInitMsg();
      return code == 5 ? mgr.addTaskRes(&msg) : mgr.delTaskRes(&msg);
    };
    ASSERT_EQ(0, send(5, {t}));
    Gate gate;
    host->before_scan = [&] {
      if (status_wait) gate.Pass();
    };
    QuvMessage report;
    report.quvagentInitMsg(2, 0);
    auto pass = std::async(std::launch::async, [&] { return mgr.checkLoaclResIsNormal(&report); });
    ASSERT_TRUE(gate.Entered());
    EXPECT_EQ(0, send(row.code, {row.change}));
    gate.Open();
    EXPECT_EQ(row.reported ? -1 : 0, pass.get());
    QuvMessage back;
    back.pushMessage(report.quvagentGetWriteString());
    std::vector<QuvStorageInfo> reported;
    back.praseStorageInfo(reported);
    ASSERT_EQ(row.reported ? 1u : 0u, reported.size());
    if (row.reported) {
      EXPECT_EQ(kNotRun, reported[0].current_status);
    }
    const std::vector<QuvStorageInfo> list = mgr.TaskList();
    if (row.code == 5) {
      ASSERT_EQ(1u, list.size());
      EXPECT_EQ(row.written ? kNotRun : 0u, list[0].current_status);
      EXPECT_EQ(row.written, list[0].is_send);
    }
  }
}

// A path's name lives as long as what it was made from. A text form of a
// mounted path ("//", ".", a trailing "/") compares without a lookup; a path
// the mount table does not list is looked up once, and again only after the
// mount table changed or its last lookup failed. The budget: a quiet standby
// host looks nothing up pass after pass; a pass after a change of the table
// makes at most one lookup per task whose paths the table does not list (its
// paths together); the stop-all looks nothing up. "P/sub/.." mounted at P
// reads as mounted.
TEST_F(StorageMgrTest, APathsNameLivesAsLongAsTheMountTableItWasMadeFrom) {
  host->Scans({HostDisk("sdb", "ON", "", {{"sdb1", 2048, {"/m/a"}}}), HostDisk("sdc", "OFF", "", {{"sdc1", 2048, {}}}),
               HostDisk("sdd", "LNK", "", {{"sdd1", 2048, {"/m/l"}}})});
  Reply r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10, {TaskDisk("ON", kRun, {{"sdb1", 2048, {"/m/a/", "//m/./a"}}})});
  ASSERT_EQ(1u, r.disks.size());
  EXPECT_EQ(kRun, r.disks[0].current_status);
  EXPECT_TRUE(host->lookups.empty());
  // After the mount, "sub" is a missing part of the volume's own tree: the
  // lookup keeps the "..", and the folded text is what the table lists.
  host->names["/m/a/sub/.."] = "/m/a/sub/..";
  r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10, {TaskDisk("ON", kRun, {{"sdb1", 2048, {"/m/a/sub/.."}}})});
  ASSERT_EQ(1u, r.disks.size());
  EXPECT_EQ(kRun, r.disks[0].current_status);
  EXPECT_EQ(1u, host->Lookups("/m/a/sub/.."));

  host->lookups.clear();
  host->lookup_calls = 0;
  host->names["/lnk"] = "/m/l";
  const QuvStorageInfo standby = TaskDisk("OFF", kNotRun, {{"sdc1", 2048, {"/s/x", "/s/y"}}, {"sdc2", 4096, {"/s/z"}}});
  const QuvStorageInfo linked = TaskDisk("LNK", kRun, {{"sdd1", 2048, {"/lnk"}}});
  ASSERT_EQ(0, Add({TaskDisk("ON", kRun, {{"sdb1", 2048, {"/m/a"}}}), standby, linked}));
  const std::vector<std::vector<std::string>> per_task = {{"/s/x", "/s/y", "/s/z"}, {"/lnk"}};
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {}).result);
  EXPECT_EQ(per_task, host->lookups) << "named on the first pass, one lookup per task";
  EXPECT_EQ(1u, host->lookup_calls);

  // The table changed: each task whose paths it does not list is looked up
  // once more, in one call; a link retargeted meanwhile counts from then on.
  host->lookups.clear();
  host->names["/lnk"] = "/m/other";
  ++host->generation;
  r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
  EXPECT_EQ(per_task, host->lookups);
  ASSERT_EQ(1u, r.disks.size());
  EXPECT_EQ("LNK", r.disks[0].serial_id);
  EXPECT_EQ(kNotRun, r.disks[0].current_status);
  host->names["/lnk"] = "/m/l";
  ++host->generation;
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {}).result);

  // A failed lookup is no fact: the path is looked up again on the next pass,
  // and judged meanwhile by its last good name.
  host->lookups.clear();
  host->unanswered = {"/lnk", "/s/y"};
  ++host->generation;
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {}).result) << "by the last good name";
  host->unanswered = {"/s/y"};
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {}).result);
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {}).result);
  EXPECT_EQ((std::vector<std::vector<std::string>>{per_task[0], per_task[1], {"/s/y"}, {"/lnk"}, {"/s/y"}}),
            host->lookups);

  // The stop-all looks nothing up.
  host->unanswered.clear();
  host->lookups.clear();
  ++host->generation;
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_TRUE(host->lookups.empty());
}

// One task's lookup that does not answer (a file system under its paths
// stopped answering) spoils no other task's name: a task whose own lookup
// failed with it is named on the next pass and reads running from then on,
// while the other task's lookup is made again on every pass, after the
// lookups of the others. A path whose lookup another thread has under way is
// not looked up twice: it is judged by its last good name meanwhile.
TEST(StorageMgrNames, AHangingLookupSpoilsNoOtherTasksNames) {
  auto host = std::make_shared<FakeHost>();
  QuvAgentStorageMgr mgr(host, [](int) {});
  host->Scans({HostDisk("sdb", "T2", "", {{"sdb1", 2048, {}}}), HostDisk("sdc", "T3", "", {{"sdc1", 2048, {"/m/p"}}})});
  host->names["/run/nest/lnk"] = "/m/p";
  const QuvStorageInfo t2 = TaskDisk("T2", kNotRun, {{"sdb1", 2048, {"/fz/a", "/fz/b", "/fz/c"}}});
  const QuvStorageInfo t3 = TaskDisk("T3", kRun, {{"sdc1", 2048, {"/run/nest/lnk"}}});
  auto send = [&mgr](int (QuvAgentStorageMgr::*op)(void*), int type, int code, const std::vector<QuvStorageInfo>& disks) {
    QuvMessage msg;
    if (type == 2) {
      msg.quvagentInitMsg(2, 0);
    } else {
      msg.pushMessage(Request(code, disks));
      msg.quvagentInitMsg();
    }
    const int rc = (mgr.*op)(&msg);
    QuvMessage back;
    back.pushMessage(msg.quvagentGetWriteString());
    std::vector<QuvStorageInfo> written;
    back.praseStorageInfo(written);
    return std::make_pair(rc, written);
  };
  auto pass = [&] { return send(&QuvAgentStorageMgr::checkLoaclResIsNormal, 2, 0, {}); };
  ASSERT_EQ(0, send(&QuvAgentStorageMgr::addTaskRes, 4, 5, {t2, t3}).first);
  // The first lookup of both is cut short together.
  host->unanswered = {"/fz/a", "/fz/b", "/fz/c", "/run/nest/lnk"};
  auto first = pass();
  ASSERT_EQ(1u, first.second.size());
  EXPECT_EQ("T3", first.second[0].serial_id);
  // T3's own path answers now; T2's still hang.
  host->unanswered = {"/fz/a", "/fz/b", "/fz/c"};
  for (int n = 0; n < 3; ++n) {
    auto later = pass();
    EXPECT_EQ(0, later.first);
    EXPECT_TRUE(later.second.empty());
  }
  auto status = send(&QuvAgentStorageMgr::checkResIsNormal, 4, 10, {t3});
  ASSERT_EQ(1u, status.second.size());
  EXPECT_EQ(kRun, status.second[0].current_status);
  const std::vector<std::string> t2_paths = {"/fz/a", "/fz/b", "/fz/c"}, t3_paths = {"/run/nest/lnk"};
  EXPECT_EQ((std::vector<std::vector<std::string>>{t2_paths, t3_paths, t2_paths, t3_paths, t2_paths, t2_paths}),
            host->lookups)
      << "T2 made again on every pass";

  // A task added beside the one whose lookup keeps failing is looked up first.
  host->Scans({HostDisk("sdb", "T2", "", {{"sdb1", 2048, {}}}), HostDisk("sdc", "T3", "", {{"sdc1", 2048, {"/m/p"}}}),
               HostDisk("sdd", "T4", "", {{"sdd1", 2048, {}}})});
  ASSERT_EQ(0, send(&QuvAgentStorageMgr::addTaskRes, 4, 5, {TaskDisk("T4", kNotRun, {{"sdd1", 2048, {"/t4"}}})}).first);
  host->lookups.clear();
  EXPECT_EQ(0, pass().first);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/t4"}, t2_paths}), host->lookups);

  // A status request's lookup under way after a change of the table: the
  // pass beside it looks nothing up twice and judges by the last good name.
  host->unanswered.clear();
  ++host->generation;
  Gate gate;
  host->before_lookup = [&gate] { gate.Pass(); };
  auto request = std::async(std::launch::async, [&] { return send(&QuvAgentStorageMgr::checkResIsNormal, 4, 10, {t3}); });
  ASSERT_TRUE(gate.Entered());
  host->lookups.clear();
  auto beside = pass();
  const std::vector<std::vector<std::string>> seen = host->lookups;  // the request still waits at the gate
  gate.Open();
  EXPECT_TRUE(beside.second.empty());
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/t4"}, t2_paths}), seen);
  auto answered = request.get();
  ASSERT_EQ(1u, answered.second.size());
  EXPECT_EQ(kRun, answered.second[0].current_status);
}

// A task disk whose volume's file system is still held though no mount here
// shows it (a copy of its mount in another mount namespace, a lazily detached
// mount in use): expected stopped, it is not free and reads running, and the
// periodic check reports it; expected running, its access path is not mounted
// here, so it reads not running and is reported, with a line that says its
// file system is held elsewhere. A volume this mount table shows is not asked
// about (one of its paths unmounted by hand is still reported).
TEST_F(StorageMgrTest, AHeldFileSystemMakesOnlyADiskExpectedStoppedReadRunning) {
  host->Scans({HostDisk("sdb", "HELD", "", {{"sdb1", 2048, {}}}), HostDisk("sdc", "FREE", "", {{"sdc1", 2048, {}}}),
               HostDisk("sdd", "HALF", "", {{"sdd1", 2048, {"/m/a"}}})});
  host->held = {"/dev/sdb1", "/dev/sdd1"};
  const QuvStorageInfo held_running = TaskDisk("HELD", kRun, {{"sdb1", 2048, {"/m/h"}}});
  const QuvStorageInfo held_stopped = TaskDisk("HELD", kNotRun, {{"sdb1", 2048, {"/m/h"}}});
  const QuvStorageInfo free = TaskDisk("FREE", kNotRun, {{"sdc1", 2048, {"/m/f"}}});
  quvtest::CaptureFd err(2);
  Reply r = Call(&QuvAgentStorageMgr::checkResIsNormal, 10,
                 {held_running, free, held_stopped, TaskDisk("HALF", kRun, {{"sdd1", 2048, {"/m/a", "/m/b"}}})});
  ASSERT_EQ(4u, r.disks.size());
  EXPECT_EQ(kNotRun, r.disks[0].current_status) << "expected running, its path is not mounted here";
  EXPECT_EQ(kNotRun, r.disks[1].current_status);
  EXPECT_EQ(kRun, r.disks[2].current_status) << "expected stopped, read as the mounted disk it is";
  EXPECT_EQ(kNotRun, r.disks[3].current_status) << "mounted here at one path of two";
  EXPECT_EQ((std::vector<std::string>{"/dev/sdb1", "/dev/sdc1", "/dev/sdb1"}), host->held_asked);
  const std::string log = err.Peek();
  EXPECT_NE(std::string::npos, log.find("disk HELD is not mounted at its access paths here; the file system of "
                                        "/dev/sdb1 is held elsewhere"))
      << log;

  for (const QuvStorageInfo& held : {held_running, held_stopped}) {
    SCOPED_TRACE(held.expected_status == kRun ? "expected running" : "expected stopped");
    mgr.clearTaskList();
    ASSERT_EQ(0, Add({held, free}));
    r = Call(&QuvAgentStorageMgr::checkLoaclResIsNormal, 0, {});
    EXPECT_EQ(-1, r.result);
    ASSERT_EQ(1u, r.disks.size());
    EXPECT_EQ("HELD", r.disks[0].serial_id);
    EXPECT_EQ(held.expected_status == kRun ? kNotRun : kRun, r.disks[0].current_status);
  }
  err.Stop();
}

// A start costs work linear in its disks and paths: two scans whatever the
// number of disks, every path looked up once (all in one host call), and each
// unmount given the owners' records of the start's scan instead of scanning.
TEST_F(StorageMgrTest, AStartScansOnceAndLooksEachPathUpOnce) {
  std::vector<bl::BlSanDiskInfo> present;
  std::vector<QuvStorageInfo> req;
  std::vector<std::string> paths;
  for (const std::string name : {"sdb", "sdc", "sdd", "sde"}) {
    present.push_back(HostDisk(name, "S-" + name, "", {{name + "1", 2048, {}}}));
    const std::vector<std::string> two = {"/t/" + name + "/a", "/t/" + name + "/b"};
    req.push_back(TaskDisk("S-" + name, kRun, {{name + "1", 2048, two}}));
    paths.insert(paths.end(), two.begin(), two.end());
  }
  host->Scans(present);
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::StartRes, 9, req).result);
  EXPECT_EQ(2u, host->Count("scan"));  // the translation scan and one probe scan
  ASSERT_EQ(1u, host->lookups.size());
  EXPECT_EQ(paths, host->lookups[0]);
  EXPECT_EQ(req.size(), host->owner_records);
  EXPECT_EQ(paths.size(), host->named_paths) << "the unmount looks no path up again";
  EXPECT_EQ(req.size(), host->Count("online"));
}

TEST_F(StorageMgrTest, CheckVolumeMarksTheFirstDiskWhosePathIsInUse) {
  host->Scans({HostDisk("sdb", "B", "", {{"sdb1", 2048, {"/m/used"}}})});
  Reply r = Call(&QuvAgentStorageMgr::checkVolumeList, 13,
                 {TaskDisk("X", kRun, {{"x1", 2048, {"/m/free"}}}), TaskDisk("Y", kRun, {{"y1", 2048, {"/m/used"}}}),
                  TaskDisk("Z", kRun, {{"z1", 2048, {"/m/z"}}})});
  EXPECT_EQ(ZQ_ERROR_HA_TASK_CLIENT_RES_NOT_AVAILIABLE, r.result);
  ASSERT_EQ(3u, r.disks.size());
  EXPECT_EQ(kNotRun, r.disks[0].current_status);
  EXPECT_EQ(kNA, r.disks[1].current_status);
  EXPECT_EQ(0u, r.disks[2].current_status);  // after the one that ended the check: as the message gave it
  r = Call(&QuvAgentStorageMgr::checkVolumeList, 13, {TaskDisk("X", kRun, {{"x1", 2048, {"/m/free"}}})});
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(kNotRun, r.disks[0].current_status);
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::checkVolumeList, 13, {}).result);
  EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, Call(&QuvAgentStorageMgr::checkVolumeList, 13, {}, "[").result);
  EXPECT_TRUE(mgr.TaskList().empty());
}

TEST_F(StorageMgrTest, MountVolumeReleasesThenMountsAtTheRequestPaths) {
  host->Scans({HostDisk("sdb", "B", "", {{"sdb1", 2048, {"/old"}}, {"sdb2", 4096, {}}}),
               HostDisk("vda", "SYS", "", {{"vda1", 2048, {"/"}}})});
  const QuvStorageInfo disk =
      TaskDisk("B", kRun, {{"sdb1", 2048, {"/new/a", "/new/b"}}, {"vg-lv", 4096, {"/new/lv"}}}, "sdb");
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::mountSelectVolume, 12, {disk}).result);
  EXPECT_EQ((std::vector<std::string>{"umount /old,", "umount ", "mount /new/a sdb 2048", "mount /new/b sdb 2048",
                                      "mountlv /new/lv vg-lv"}),
            host->Without("scan"));
  EXPECT_EQ((std::vector<int>{2000, 2000, 2000}), waits);  // precheck, then one per released volume

  // A disk name the host does not have: 6044, nothing touched.
  host->calls.clear();
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL,
            Call(&QuvAgentStorageMgr::mountSelectVolume, 12, {TaskDisk("Q", kRun, {}, "sdq"), disk}).result);
  EXPECT_TRUE(host->Without("scan").empty());
  // Bad names and paths are refused before anything is done.
  for (const QuvStorageInfo& bad : {TaskDisk("B", kRun, {{"../x-y", 2048, {"/new/a"}}}, "sdb"),
                                    TaskDisk("B", kRun, {{"sdb1", 2048, {"new/a"}}}, "sdb")}) {
    host->calls.clear();
    EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::mountSelectVolume, 12, {bad}).result);
    EXPECT_TRUE(host->calls.empty());
  }
  // A release that fails is logged and the mount still runs; a failed mount is 6044.
  host->calls.clear();
  host->fail["umount /old,"] = -1;
  host->fail["mount /new/b sdb 2048"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_MOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::mountSelectVolume, 12, {disk}).result);
  EXPECT_EQ((std::vector<std::string>{"umount /old,", "mount /new/a sdb 2048", "mount /new/b sdb 2048"}),
            host->Without("scan"));
  // The volume of a disk that holds the system is never released.
  host->calls.clear();
  host->fail.clear();
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::mountSelectVolume, 12, {TaskDisk("SYS", kRun, {{"vda1", 2048, {"/x"}}}, "vda")})
                   .result);
  EXPECT_EQ(0u, host->Count("umount"));
}

TEST_F(StorageMgrTest, UnmountVolumeOnlyWhenEverythingIsThere) {
  host->Scans({HostDisk("sdb", "B", "", {{"sdb1", 2048, {"/m/a", "/m/b"}}}),
               HostDisk("vda", "SYS", "", {{"vda1", 2048, {"/"}}, {"vda2", 4096, {"/home"}}})});
  const QuvStorageInfo disk = TaskDisk("B", kNotRun, {{"sdb1", 2048, {"/m/a", "/m/b"}}}, "sdb");
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {disk}).result);
  EXPECT_EQ((std::vector<std::string>{"umount /m/a,/m/b,"}), host->Without("scan"));

  // A path that is not mounted, a second disk missing by name: 0, nothing unmounted.
  for (const std::vector<QuvStorageInfo>& req :
       {std::vector<QuvStorageInfo>{TaskDisk("B", kNotRun, {{"sdb1", 2048, {"/m/a", "/m/c"}}}, "sdb")},
        std::vector<QuvStorageInfo>{disk, TaskDisk("Q", kNotRun, {}, "sdq")},
        std::vector<QuvStorageInfo>{TaskDisk("B", kNotRun, {{"sdb7", 2048, {"/m/a"}}}, "sdb")}}) {
    host->calls.clear();
    EXPECT_EQ(0, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, req).result);
    EXPECT_EQ(0u, host->Count("umount"));
  }
  host->calls.clear();
  host->fail["umount /m/a,/m/b,"] = -1;
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {disk}).result);
  // The system disk's mounts are refused.
  host->calls.clear();
  EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL,
            Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {TaskDisk("SYS", 2, {{"vda2", 4096, {"/home"}}}, "vda")})
                .result);
  EXPECT_EQ(0u, host->Count("umount"));
  // Paths that are not absolute, or "/" itself, are refused before the host is asked.
  for (const std::string& bad : {std::string("m/a"), std::string("/"), std::string("/m/a\n/m/b")}) {
    host->calls.clear();
    EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UMOUNT_STORAGE_FAIL,
              Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {TaskDisk("B", kNotRun, {{"sdb1", 2048, {bad}}}, "sdb")})
                  .result)
        << bad;
    EXPECT_TRUE(host->calls.empty()) << bad;
  }
  EXPECT_EQ(0, Call(&QuvAgentStorageMgr::deleteSelectVolume, 11, {}).result);
}

QuvVolumeInfo PathsVol(const std::string& name, const std::vector<std::string>& paths) {
  QuvVolumeInfo v;
  v.vol_name = name;
  v.access_path = paths;
  return v;
}

TEST(StorageVolumeList, DeleteErasesTheFirstVolumeWithTheSamePathList) {
  const QuvVolumeInfo ab = PathsVol("v1", {"/a", "/b"}), ab_again = PathsVol("v2", {"/a", "/b"}),
                      c = PathsVol("v3", {"/c"}), ba = PathsVol("x", {"/b", "/a"}), a = PathsVol("x", {"/a"});
  const struct {
    const char* what;
    std::vector<QuvVolumeInfo> del;
    std::vector<QuvVolumeInfo> stored;
    int result;
    std::vector<std::string> left;  // names of the stored volumes afterwards
    bool logged;
  } cases[] = {
      {"nothing to remove from nothing", {}, {}, 0, {}, false},
      {"nothing to remove", {}, {ab, c}, 0, {"v1", "v3"}, false},
      {"nothing stored", {ab}, {}, -1, {}, false},
      {"matched by paths, not by name", {PathsVol("other", {"/c"})}, {ab, c}, 0, {"v1"}, false},
      {"only the first of two equal lists", {ab}, {ab, c, ab_again}, 0, {"v3", "v2"}, false},
      {"the same list twice takes both", {ab, ab}, {ab, c, ab_again}, 0, {"v3"}, false},
      {"the same paths in another order", {ba}, {ab, c}, -1, {"v1", "v3"}, true},
      {"a shorter list", {a}, {ab, c}, -1, {"v1", "v3"}, true},
      {"the ones before a missing one stay erased", {c, ba, ab}, {ab, c}, -1, {"v1"}, true},
  };
  for (const auto& t : cases) {
    std::vector<QuvVolumeInfo> stored = t.stored;
    quvtest::CaptureFd err(2);
    EXPECT_EQ(t.result, QuvAgentStorageMgr::_delStorageVolInfo(t.del, stored)) << t.what;
    const std::string logged = err.Stop();
    std::vector<std::string> left;
    for (const QuvVolumeInfo& v : stored) left.push_back(v.vol_name);
    EXPECT_EQ(t.left, left) << t.what;
    EXPECT_EQ(t.logged, logged.find("Error: can not find the storage vol in task list.") != std::string::npos)
        << t.what << logged;
  }
}

// The manager's own number reader differs from the mount utilities' one: it
// prints its complaint to standard output and reads a name without digits as 0.
TEST(StorageDiskNumber, TheManagersOwnReader) {
  const struct {
    const char* name;
    int number;
    int util_number;
  } cases[] = {
      {"sdb2", 2, 2}, {"sdc12", 12, 12}, {"nvme0n1", 0, 0}, {"loop7", 7, 7}, {"sda", 0, -1}, {"", -1, -1},
  };
  for (const auto& c : cases) {
    quvtest::CaptureFd out(1);
    EXPECT_EQ(c.number, quv::GetDiskNumberByDiskName(c.name)) << c.name;
    const std::string printed = out.Stop();
    EXPECT_EQ(c.util_number, QuvUtil::GetDiskNumberByDiskName(c.name)) << c.name;
    EXPECT_EQ(*c.name == '\0' ? "the disk name is empty , please check your input disk_name\n" : "", printed)
        << c.name;
  }
}

TEST(StorageMgrListener, InitSucceedsAndTheFlagFollowsNotifications) {
  QuvAgentStorageMgr mgr(std::make_shared<FakeHost>(), [](int) {});
  EXPECT_TRUE(mgr.init());
  EXPECT_FALSE(mgr.Monitor().changeFlag());
  quv::QuvAgentStorageMonitor monitor;
  EXPECT_EQ(0, monitor.notifyStorageChange(7, nullptr));
  EXPECT_TRUE(monitor.changeFlag());
  QuvMessage msg;
  EXPECT_EQ(0, mgr.scanAllRes(&msg));
}

}  // namespace
