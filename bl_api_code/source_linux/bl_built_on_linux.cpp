#include "bl_built_on_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bl_fdinfo_linux.h"
#include "bl_fstab.h"
#include "bl_mount_users_linux.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

// Devices stacked deeper than this are taken as reaching the volumes.
const int kMaxChain = 16;

// Kinds of file system that keep nothing on a disk.
const char* const kIndependentTypes[] = {"tmpfs",    "ramfs",  "devtmpfs",   "proc",    "sysfs",     "devpts",
                                         "mqueue",   "cgroup", "cgroup2",    "debugfs", "tracefs",   "securityfs",
                                         "pstore",   "bpf",    "configfs",   "fusectl", "hugetlbfs", "binfmt_misc",
                                         "efivarfs", "nsfs",   "rpc_pipefs", "nfsd",    "selinuxfs", "autofs"};

// Network file systems, whose files a remote host gives.
const char* const kNetworkTypes[] = {"nfs",   "nfs4", "cifs",   "smb3",      "smbfs",    "ceph",     "9p",   "afs",
                                     "ncpfs", "coda", "lustre", "glusterfs", "orangefs", "virtiofs", "davfs"};

bool FuseType(const std::string& type) {
  return type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0 || type.compare(0, 8, "fuseblk.") == 0;
}

std::string SysDir(dev_t dev) {
  return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

bool ReadNumbers(const std::string& path, dev_t* dev) {
  std::ifstream in(path);
  std::string line;
  unsigned int major_number = 0, minor_number = 0;
  if (!std::getline(in, line) || sscanf(line.c_str(), "%u:%u", &major_number, &minor_number) != 2) return false;
  *dev = makedev(major_number, minor_number);
  return true;
}

// The devices under a /sys folder of `dev`: "slaves" (what it stacks on), or
// "" for its own partitions.
std::vector<dev_t> Related(dev_t dev, const char* folder) {
  std::vector<dev_t> related;
  const std::string dir = SysDir(dev) + (folder[0] != '\0' ? std::string("/") + folder : std::string());
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return related;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string sub = dir + "/" + entry->d_name;
    struct stat st;
    if (folder[0] == '\0' && stat((sub + "/partition").c_str(), &st) != 0) continue;
    dev_t number = 0;
    if (ReadNumbers(sub + "/dev", &number)) related.push_back(number);
  }
  closedir(listing);
  return related;
}

bool OneOf(dev_t number, const std::vector<dev_t>& set) {
  return number != 0 && std::find(set.begin(), set.end(), number) != set.end();
}

// The file system type of every mount of this table, by mount id.
std::map<int, std::string> TypesById() {
  std::map<int, std::string> types;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line), rest(line.substr(dash + 3));
    int id = -1;
    std::string type;
    if (head >> id && rest >> type) types[id] = type;
  }
  return types;
}

bool IndependentType(const std::string& type) {
  for (const char* t : kIndependentTypes) {
    if (type == t) return true;
  }
  return false;
}

// Whether a device or a file system reaches the volumes, followed through the
// loop devices' records and the stacked devices /sys lists. What cannot be
// told answers `unknown`: true where only a proof of independence counts (a
// mount in the way), false where only a proof of reaching does (a device to
// be taken away with the disk).
class Chain {
 public:
  // `read` (may be null): where a loop device listed without its record for
  // being below the floor is read.
  Chain(const BlLoopDevices& loops, BlLoopDevices* read, const std::vector<BlMountInfo>& mounts,
        const std::vector<dev_t>& volumes, const std::vector<dev_t>& disks, bool unknown)
      : _loops(loops), _read(read), _mounts(mounts), _volumes(volumes), _disks(disks), _unknown(unknown) {}

  // The file system numbered `fs` (a mount's, or that of a loop device's
  // backing file).
  bool FsReaches(dev_t fs, int depth) {
    if (depth > kMaxChain) return _unknown;
    if (major(fs) != 0) return OneOf(fs, _volumes) || Stacked(fs, depth);
    // A number of its own: what this table shows with it. One it does not
    // show (another namespace's, an overlay layer's) cannot be told.
    if (_types.empty()) _types = TypesById();
    bool shown = false;
    for (const BlMountInfo& m : _mounts) {
      if (m.fs_dev != fs) continue;
      shown = true;
      if (!IndependentType(_types[m.id])) return _unknown;
    }
    return shown ? false : _unknown;
  }

  // The block device `node`, used as a device (a loop device's backing node,
  // what a stacked device lies on).
  bool NodeReaches(dev_t node, int depth) {
    if (depth > kMaxChain) return _unknown;
    return OneOf(node, _disks) || Stacked(node, depth);
  }

 private:
  // What the block device `dev` lies on: a loop device's backing (also for a
  // partition of one), the devices it stacks on.
  bool Stacked(dev_t dev, int depth) {
    const dev_t whole = BlWholeDisk(dev);
    const BlLoopDevice* loop = _loops.Find(whole);
    if (loop != nullptr && !loop->known && loop->before && _read != nullptr) {
      _read->Read({whole});
      loop = _loops.Find(whole);
    }
    if (loop != nullptr) {
      if (!loop->known) return _unknown;
      return loop->node != 0 ? NodeReaches(loop->node, depth + 1) : FsReaches(loop->file_fs, depth + 1);
    }
    // Bound since the list was made: not read.
    if (BlLoopBound(whole)) return _unknown;
    for (dev_t under : Related(dev, "slaves")) {
      if (NodeReaches(under, depth + 1)) return true;
    }
    return false;
  }

  const BlLoopDevices& _loops;
  BlLoopDevices* const _read;
  const std::vector<BlMountInfo>& _mounts;
  const std::vector<dev_t>& _volumes;
  const std::vector<dev_t>& _disks;
  const bool _unknown;
  std::map<int, std::string> _types;
};

// The file system a path (absolute, as the kernel writes it) lies on, by the
// table alone; 0 when it cannot be told.
dev_t FileSystemOf(const std::vector<BlMountInfo>& mounts, std::string path) {
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  if (path.empty() || path[0] != '/') return 0;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const BlMountInfo* at = BlReachedByTable(mounts, path);
  return at != nullptr ? at->fs_dev : 0;
}

std::string LinkText(const std::string& path) {
  char text[256];
  const ssize_t n = readlink(path.c_str(), text, sizeof(text) - 1);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The mount namespaces that some process runs in ("mnt:[N]").
std::set<std::string> NamespacesWithProcesses() {
  std::set<std::string> shown;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return shown;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string ns = LinkText(std::string("/proc/") + entry->d_name + "/ns/mnt");
    if (!ns.empty()) shown.insert(ns);
  }
  closedir(proc);
  return shown;
}

// True when the descriptor table at `dir` (a process's or a thread's folder
// in /proc) has a descriptor on a node of `device` that lies on one of the
// mounts `nodes_on`.
bool TableHoldsDevice(const std::string& dir, dev_t device, const std::set<int>& nodes_on) {
  BlDirPtr fds(opendir((dir + "/fd").c_str()));
  BlScopedFd infos(open((dir + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds || infos.get() < 0) return false;
  while (struct dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    if (nodes_on.count(static_cast<int>(BlFdinfoMountIdAt(infos.get(), entry->d_name))) == 0) continue;
    struct stat st;
    if (fstatat(dirfd(fds.get()), entry->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      return true;
    }
  }
  return false;
}

// True when the process in `proc_dir` holds `device` so, in its own table or
// a thread's own.
bool HoldsDevice(BlProcParts* parts, const std::string& proc_dir, dev_t device, const std::set<int>& nodes_on) {
  if (TableHoldsDevice(proc_dir, device, nodes_on)) return true;
  std::vector<BlProcPart> threads;
  parts->Threads(proc_dir, &threads);
  for (const BlProcPart& t : threads) {
    if (t.files && TableHoldsDevice(t.dir, device, nodes_on)) return true;
  }
  return false;
}

}  // namespace

std::vector<dev_t> BlDiskDevices(dev_t disk, const std::vector<dev_t>& volumes) {
  std::vector<dev_t> devices;
  if (disk != 0) devices.push_back(disk);
  for (dev_t v : volumes) {
    if (v != 0 && !OneOf(v, devices)) devices.push_back(v);
  }
  for (size_t at = 0; at < devices.size() && devices.size() < 1024; ++at) {
    std::vector<dev_t> more = Related(devices[at], "");
    const std::vector<dev_t> under = Related(devices[at], "slaves");
    more.insert(more.end(), under.begin(), under.end());
    more.push_back(BlWholeDisk(devices[at]));
    for (dev_t d : more) {
      if (!OneOf(d, devices)) devices.push_back(d);
    }
  }
  return devices;
}

uint64_t BlFirstSequence(const std::vector<dev_t>& devices) {
  std::vector<dev_t> all;
  for (dev_t d : devices) {
    if (d != 0 && !OneOf(d, all)) all.push_back(d);
  }
  for (size_t at = 0; at < all.size(); ++at) {
    if (all.size() >= 1024) return 0;
    for (dev_t over : Related(all[at], "holders")) {
      if (!OneOf(over, all)) all.push_back(over);
    }
  }
  uint64_t first = 0;
  for (dev_t d : all) {
    const uint64_t seq = BlDiskSequence(d);
    if (seq == 0) return 0;
    if (first == 0 || seq < first) first = seq;
  }
  return first;
}

bool BlIndependent(BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, const BlMountInfo& m,
                   const std::vector<dev_t>& volumes, const std::vector<dev_t>& disks) {
  return !Chain(loops, &loops, mounts, volumes, disks, true).FsReaches(m.fs_dev, 0);
}

bool BlNodeReaches(const BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t node,
                   const std::vector<dev_t>& disks) {
  // One below the floor is older than the disks: it reaches none of them.
  return Chain(loops, nullptr, mounts, std::vector<dev_t>(), disks, false).NodeReaches(node, 0);
}

bool BlServedFileSystem(const BlMountInfo& m) {
  if (major(m.fs_dev) != 0) return false;
  if (FuseType(m.type)) return true;
  for (const char* t : kNetworkTypes) {
    if (m.type == t) return true;
  }
  return false;
}

bool BlAnswersLocally(const BlMountInfo& m) { return BlTypeAnswersLocally(m.type, m.fs_dev); }

bool BlTypeAnswersLocally(const std::string& type, dev_t fs) {
  if (FuseType(type) || type == "autofs") return false;
  if (major(fs) != 0) return true;
  // Btrfs numbers each subvolume anonymously.
  return type == "btrfs" || IndependentType(type);
}

std::vector<std::string> BlHoldersOf(BlLoopDevices& loops, const std::vector<BlMountInfo>& mounts, dev_t fs) {
  std::vector<std::string> holders;
  const std::vector<dev_t> before = loops.Before();
  if (!before.empty() && (major(fs) == 0 || BlDiskSequence(fs) < loops.Floor())) loops.Read(before);
  for (const BlLoopDevice& loop : loops.Bound()) {
    if (loop.known && loop.file_fs == fs) holders.push_back("loop device " + loop.name + " backed by " + loop.shown);
  }
  std::ifstream swaps("/proc/swaps");
  std::string line;
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (fields >> name >> type && type == "file") {
      const std::string path = BlFstab::UnescapeField(name);
      if (FileSystemOf(mounts, path) == fs) holders.push_back("swap file " + path);
    }
  }
  return holders;
}

std::vector<std::string> BlUnseenHolders(const std::vector<BlMountInfo>& mounts) {
  std::vector<std::string> holders;
  std::map<int, std::string> types = TypesById();
  std::set<std::string> with_processes;
  for (const BlMountInfo& m : mounts) {
    const std::string& type = types[m.id];
    if (type == "overlay") {
      holders.push_back("the overlay mounted at " + m.dir + ", whose layers cannot be proven to lie elsewhere");
    } else if (type == "nsfs" && m.root.compare(0, 5, "mnt:[") == 0) {
      if (with_processes.empty()) with_processes = NamespacesWithProcesses();
      if (with_processes.count(m.root) != 0) continue;
      holders.push_back("the mount namespace " + m.root + " that the nsfs mount at " + m.dir +
                        " keeps, in which no process runs");
    }
  }
  return holders;
}

int BlEndDeviceOpeners(const std::vector<BlMountInfo>& mounts, dev_t device, int wait_ms) {
  std::map<int, std::string> types = TypesById();
  std::set<int> nodes_on;
  for (const BlMountInfo& m : mounts) {
    if (types[m.id] == "devtmpfs" || types[m.id] == "tmpfs") nodes_on.insert(m.id);
  }
  BlProcParts parts;
  return BlEndProcessesWhere(
      [&](const std::string& proc_dir) { return HoldsDevice(&parts, proc_dir, device, nodes_on); }, wait_ms);
}

}  // namespace bl
