// The three readers of the mount table on any table text: the storage unit's
// list of entries, the mount helpers' directories of a device (bl::FsOp) and
// the mount utilities' check of one directory (QuvLocalUseMount::IsMounted).
// They read the same text, so they must agree: a device's directories are the
// entries that name it, in table order, and the first entry of a directory
// decides whether it is mounted from a source.
//
// Devices compared are names that do not exist on this host (the helpers
// also compare existing paths through their links, which depends on the host).
// Directories are looked up in the fuzzer's own thread: nothing here lies on a
// disk that can stop answering, and a bounded lookup costs a process each.
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bl_file.h"
#include "bl_fs.h"
#include "bl_storage_unit.h"
#include "fuzz_support.h"
#include "quv_util_linux.h"

namespace {

using bl::storage_unit::MountEntry;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void CheckDeviceDirs(const std::vector<MountEntry>& entries, const std::string& table) {
  std::set<std::string> done;
  for (const MountEntry& e : entries) {
    if (done.size() >= 8) break;
    if (!done.insert(e.device).second || e.device.empty() || Exists(e.device)) continue;
    std::vector<std::string> expected;
    for (const MountEntry& other : entries) {
      if (other.device == e.device) expected.push_back(other.dir);
    }
    std::vector<std::string> dirs;
    if (bl::FsOp::getMountInfo(e.device, &dirs, table) != 0 || dirs != expected) {
      quvfuzz::Contradiction("the mount helpers list other directories for a device than the table holds");
    }
  }
}

void CheckDirectoryChecks(const std::vector<MountEntry>& entries, const std::string& table) {
  std::set<std::string> done;
  for (const MountEntry& e : entries) {
    if (done.size() >= 8) break;
    if (!done.insert(e.dir).second || e.dir.empty()) continue;
    const std::string wanted = WithoutTrailingSlash(e.dir);
    const MountEntry* first = nullptr;
    for (const MountEntry& other : entries) {
      if (other.dir == wanted) {
        first = &other;
        break;
      }
    }
    // A relative name is refused, wherever the fuzzer runs.
    const bool absolute = e.dir[0] == '/';
    const bool is_dir = absolute && bl::BlDirectory::BlDirIsExist(e.dir);
    const int same = QuvLocalUseMount::IsMounted(e.dir, first ? first->device : e.device, "", 1, table);
    const int other = QuvLocalUseMount::IsMounted(e.dir, "quvfuzz:/other-source", "", 1, table);
    int expect_same = absolute ? QUV_NET_DRIVE_CHECK_LOCAL_PATH_NOT_EXIST : QUV_NET_DRIVE_CHECK_FAILED;
    int expect_other = expect_same;
    if (is_dir) {
      expect_same = first ? QUV_NET_DRIVE_CHECK_S_OK : QUV_NET_DRIVE_CHECK_FAILED;
      expect_other = !first ? QUV_NET_DRIVE_CHECK_FAILED
                            : first->device == "quvfuzz:/other-source" ? QUV_NET_DRIVE_CHECK_S_OK
                                                                       : QUV_NET_DRIVE_CHECK_REMOTE_PATH_NOT_FIX;
    }
    if (same != expect_same || other != expect_other) {
      quvfuzz::Contradiction("the mount utilities judge a directory otherwise than its first table entry");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  bl::FsOp::SetLookupInCaller(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& table = quvfuzz::ScratchPath("mounts");
  quvfuzz::WriteScratch(table, data, size);

  std::vector<MountEntry> entries;
  if (!bl::storage_unit::ReadMounts(&entries, table)) quvfuzz::Contradiction("the table file could not be read");
  CheckDeviceDirs(entries, table);
  CheckDirectoryChecks(entries, table);
  return 0;
}
