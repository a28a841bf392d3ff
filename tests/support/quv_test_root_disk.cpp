/*
 * Finds the disk that holds "/". FindRootDisk takes the last mountinfo line whose mount point is
 * "/" and reaches its /sys/dev/block entry through the line's device numbers or, failing that,
 * through the block node its source names. It resolves that link to the device's sysfs folder and,
 * when the folder is a partition, reads the disk name off its parent. FindScannedRootDisk adds a
 * name-prefix check on the result.
 */
#include "quv_test_root_disk.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace quvtest {

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string SysDevBlock(unsigned major, unsigned minor) {
  return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace

bool FindRootDisk(RootDisk* root, std::string* why_not) {
  // The last mount of "/" is the one in force.
  std::ifstream table("/proc/self/mountinfo");
  if (!table) {
    *why_not = "cannot read /proc/self/mountinfo";
    return false;
  }
  std::string numbers, fs_type, source;
  bool found = false;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // Fields 0 to 5 are fixed (ID, parent ID, major:minor, root, mount point, options); in "36 35
    // 98:0 / / rw master:1 - ext4 /dev/vda2 rw" the scan stops at index 7, giving type ext4 and
    // source /dev/vda2.
    size_t dash = 6;  // optional fields end at "-", then type and source
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size() || f[4] != "/") continue;
    numbers = f[2];
    fs_type = f[dash + 1];
    source = f[dash + 2];
    found = true;
  }
  if (!found) {
    *why_not = "no mount of \"/\" in /proc/self/mountinfo";
    return false;
  }
  // The device numbers of the mount, or (btrfs and others report their own) the
  // node the source names.
  std::string sys;
  unsigned maj = 0, min = 0;
  char colon = 0;
  std::istringstream pair(numbers);
  struct stat st;
  if (pair >> maj >> colon >> min && colon == ':' && access(SysDevBlock(maj, min).c_str(), F_OK) == 0) {
    sys = SysDevBlock(maj, min);
  } else if (source.compare(0, 1, "/") == 0 && stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
             access(SysDevBlock(major(st.st_rdev), minor(st.st_rdev)).c_str(), F_OK) == 0) {
    sys = SysDevBlock(major(st.st_rdev), minor(st.st_rdev));
  } else {
    *why_not = "\"/\" is on " + fs_type + " (" + source + "), not on a block disk";
    return false;
  }
  char real[PATH_MAX];
  if (realpath(sys.c_str(), real) == nullptr) {
    *why_not = "cannot resolve " + sys;
    return false;
  }
  const std::string device = real;
  root->volume = BaseName(device);
  // A partition's folder lies in its disk's.
  root->disk = access((device + "/partition").c_str(), F_OK) == 0 ? BaseName(device.substr(0, device.rfind('/')))
                                                                    : root->volume;
  return true;
}

bool FindScannedRootDisk(RootDisk* root, std::string* why_not) {
  if (!FindRootDisk(root, why_not)) return false;
  for (const char* kind : {"sd", "vd", "xvd"}) {
    // A prefix match: "sda" and "xvdb" pass, "nvme0n1" and "dm-0" do not.
    if (root->disk.compare(0, std::string(kind).size(), kind) == 0) return true;
  }
  *why_not = "\"/\" is on " + root->disk + ", a kind of disk the disk scan does not list";
  return false;
}

}  // namespace quvtest
