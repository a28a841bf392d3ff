/*
 * Builds the fake disk world for root-only tests inside a private mount namespace.
 * EnterDiskNamespace covers /run, /sys/block and /dev with tmpfs and binds a file over
 * /proc/partitions. EnterDiskFixtures then seeds the udev database folder with the machine's
 * mounted disks. DiskFixtures::Add then creates sparse images, loop devices, block nodes,
 * partition lines, udev entries and /sys/block folders for each fixture disk and its partitions.
 * The partition lines live in the file-scope g_fixture_lines, shared by every DiskFixtures object,
 * so /proc/partitions is rewritten after each change. RemoveAll undoes all of this in reverse:
 * thaw, unmount, detach, unlink.
 */
#include "quv_test_disks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <mntent.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "bl_storage.h"
#include "quv_test_loop.h"
#include "quv_test_root_disk.h"

namespace quvtest {

namespace {

const char kWorkDir[] = "/run/quv-disks";
const char kUdevDir[] = "/run/udev/data";
const char kPartitionsFile[] = "/run/quv-disks/partitions";
// Device numbers of fixture entries that have no node: a major the kernel
// reserves for local use.
const unsigned kFixtureMajor = 240;
const unsigned kLoopMajor = 7;

struct PartitionLine {
  unsigned major;
  unsigned minor;
  uint64_t blocks;
  std::string name;
};

// Read once when /proc/partitions is first covered; each rewrite starts with this text, so the
// machine's own lines stay first.
std::string g_host_partitions;             // the machine's lines, headers included
std::vector<PartitionLine> g_fixture_lines;  // in the order the fixtures were added
// Counts up across every DiskFixtures object, so entries without a loop device never share numbers
// even after RemoveAll.
unsigned g_next_fixture_minor = 0;
// Folders that already carry an overlay mount; a second file for the same folder goes into the
// existing overlay.
std::set<std::string> g_overlaid;

// Always false, so callers can write `return Fail(...)` or `ok || Fail(...)`; it reads errno, so
// it must run before any other call changes it.
bool Fail(const std::string& what) {
  std::fprintf(stderr, "disk fixture: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

bool WriteText(const std::string& path, const std::string& text) {
  // Truncating keeps the file's inode, which matters for the file bound over /proc/partitions.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first makes a failed flush show up in the stream state.
  out.close();
  return static_cast<bool>(out) || Fail("write " + path);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the fixture file in place: it is bound over /proc/partitions by inode.
bool WritePartitions() {
  std::ostringstream text;
  text << g_host_partitions;
  char line[160];
  for (const PartitionLine& l : g_fixture_lines) {
    // Blocks are 1 KiB units: a disk of 32768 sectors gets the line "  7     9      16384 sdq"
    // when its loop device has minor 9.
    std::snprintf(line, sizeof(line), "%4u %7u %10llu %s\n", l.major, l.minor,
                  static_cast<unsigned long long>(l.blocks), l.name.c_str());
    text << line;
  }
  return WriteText(kPartitionsFile, text.str());
}

bool Run(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  // std::system returns -1 when no shell ran; a command killed by a signal is also a failure.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "disk fixture: failed: %s\n", cmd.c_str());
    return false;
  }
  return true;
}

// Copies the tree `from` into `to`: folders made anew (or bound when another
// file system is mounted there), device nodes made with the same numbers, links
// copied; sockets and plain files are left out.
bool CopyDevTree(const std::string& from, const std::string& to, dev_t top_dev) {
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return Fail("opendir " + from);
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name;
    const std::string dst = to + "/" + name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The folder gets its mode bits from the source, with the file-type bits masked off.
      mkdir(dst.c_str(), st.st_mode & 07777);
      // A folder on another device than the top of /dev is a separate mount (such as /dev/pts); it
      // is bound whole instead of copied.
      if (st.st_dev != top_dev) {
        if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ok = Fail("bind " + dst);
      } else {
        ok = CopyDevTree(src, dst, top_dev) && ok;
      }
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // st_mode keeps the character or block type, so the copy is the same kind of node with the
      // same device numbers.
      if (mknod(dst.c_str(), st.st_mode, st.st_rdev) != 0) ok = Fail("mknod " + dst);
      if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) ok = Fail("chown " + dst);
    } else if (S_ISLNK(st.st_mode)) {
      char target[1024] = {0};
      // One byte is kept back so the target stays NUL-terminated.
      ssize_t n = readlink(src.c_str(), target, sizeof(target) - 1);
      if (n > 0 && symlink(target, dst.c_str()) != 0) ok = Fail("symlink " + dst);
    }
  }
  closedir(d);
  return ok;
}

bool FixtureSysBlock() {
  std::vector<std::pair<std::string, std::string>> links;
  // The links are collected before the tmpfs is mounted, because the tmpfs hides the originals.
  DIR* d = opendir("/sys/block");
  if (d == nullptr) return Fail("opendir /sys/block");
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[1024] = {0};
    ssize_t n = readlink(("/sys/block/" + name).c_str(), target, sizeof(target) - 1);
    if (n > 0) links.emplace_back(name, target);
  }
  closedir(d);
  if (mount("tmpfs", "/sys/block", "tmpfs", 0, "mode=0755") != 0) return Fail("tmpfs over /sys/block");
  for (const auto& link : links) {
    // Each link is recreated with its original target text, so the machine's disks still resolve
    // into the real sysfs device tree.
    if (symlink(link.second.c_str(), ("/sys/block/" + link.first).c_str()) != 0) return Fail("link " + link.first);
  }
  return true;
}

bool FixtureDev() {
  const std::string host = std::string(kWorkDir) + "/host-dev";
  mkdir(host.c_str(), 0755);
  // The real /dev stays reachable through this bind after the tmpfs covers /dev; its device number
  // marks which folders belong to /dev itself.
  if (mount("/dev", host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Fail("bind /dev");
  struct stat top;
  if (stat(host.c_str(), &top) != 0) return Fail("stat /dev");
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return Fail("tmpfs over /dev");
  bool ok = CopyDevTree(host, "/dev", top.st_dev);
  // The helper bind is no longer needed once the copy exists; a lazy unmount lets it go even if
  // something still refers to it.
  umount2(host.c_str(), MNT_DETACH);
  rmdir(host.c_str());
  return ok;
}

bool FixturePartitions() {
  // The captured text must come from the real file, so this read happens before the bind below
  // covers it.
  g_host_partitions = ReadText("/proc/partitions");
  g_fixture_lines.clear();
  if (!WritePartitions()) return false;
  if (mount(kPartitionsFile, "/proc/partitions", nullptr, MS_BIND, nullptr) != 0) {
    return Fail("bind over /proc/partitions");
  }
  return true;
}

std::string PartName(const std::string& disk, int number) {
  // A name ending in a digit gets a "p" separator: ("sdq", 1) gives "sdq1", ("dm-90", 1) gives
  // "dm-90p1".
  const bool digit_end = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
  return disk + (digit_end ? "p" : "") + std::to_string(number);
}

std::string UdevFile(unsigned major, unsigned minor) {
  // The udev database names block devices as "b<major>:<minor>", for example "b7:9".
  return std::string(kUdevDir) + "/b" + std::to_string(major) + ":" + std::to_string(minor);
}

bool WriteUdev(unsigned major, unsigned minor, const std::vector<std::string>& props) {
  std::string text;
  for (const std::string& p : props) text += "E:" + p + "\n";
  return WriteText(UdevFile(major, minor), text);
}

bool WriteSysFile(const std::string& path, const std::string& value) { return WriteText(path, value + "\n"); }

// The value of KEY in "KEY=VALUE" properties, empty when absent.
std::string PropertyOf(const std::vector<std::string>& props, const std::string& key) {
  for (const std::string& p : props) {
    // Matches the key followed by "="; with props {"DM_NAME=mp0"} the key "DM_NAME" gives "mp0",
    // while "DM" gives nothing.
    if (p.compare(0, key.size() + 1, key + "=") == 0) return p.substr(key.size() + 1);
  }
  return std::string();
}

// An MBR whose primary entries describe the fixture's partitions.
bool WriteMbr(const std::string& image, const std::vector<FixturePart>& parts) {
  unsigned char sector[512] = {0};
  for (const FixturePart& p : parts) {
    // Only numbers 1 to 4 fit the four primary slots; other partitions still get nodes but no MBR
    // entry.
    if (p.number < 1 || p.number > 4) continue;
    bl::BlPatTable entry{};
    entry.sys_ind = static_cast<uint8_t>(p.mbr_type);
    // Start and size are stored as 32-bit sector counts.
    entry.start4 = static_cast<uint32_t>(p.start);
    entry.size4 = static_cast<uint32_t>(p.sectors);
    // Entries are 16 bytes each and start at byte 446, so partition 2 lands at byte 462.
    std::memcpy(sector + 446 + 16 * (p.number - 1), &entry, sizeof(entry));
  }
  // The two signature bytes at the end of the sector that mark it as an MBR.
  sector[510] = 0x55;
  sector[511] = 0xaa;
  // The image is opened without O_TRUNC, so its size and any other content stay.
  int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + image);
  bool ok = pwrite(fd, sector, sizeof(sector), 0) == static_cast<ssize_t>(sizeof(sector));
  close(fd);
  return ok || Fail("write MBR " + image);
}

// Attaches the range of the image to a free loop device that clears itself
// when its last user is gone; the descriptor stays open until detached.
bool AttachLoop(const std::string& image, uint64_t offset, uint64_t size, unsigned block_size, int* loop_fd,
                unsigned* minor) {
  struct stat st;
  // An empty device path from AttachLoopFile counts as failure; fstat on the open descriptor then
  // gives the device's minor number.
  if (AttachLoopFile(image, LO_FLAGS_AUTOCLEAR, loop_fd, LoopRange{offset, size, block_size}).empty() ||
      fstat(*loop_fd, &st) != 0) {
    return Fail("attach a loop device to " + image);
  }
  *minor = minor(st.st_rdev);
  return true;
}

}  // namespace

bool MakeNode(const std::string& path, unsigned major, unsigned minor) {
  // Any earlier node at the path is removed first, so mknod cannot fail with EEXIST.
  unlink(path.c_str());
  if (mknod(path.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0) return Fail("mknod " + path);
  return true;
}

// The machine's own mounted disks get the udev entry udev would have written
// for them: their file-system type, as the mount table names it.
bool FixtureMachineUdev() {
  FILE* table = setmntent("/proc/self/mounts", "re");
  if (table == nullptr) return Fail("read the mount table");
  std::vector<std::pair<std::string, std::string>> types;
  while (struct mntent* m = getmntent(table)) {
    const std::string source = m->mnt_fsname;
    // Only sources under /dev are kept, without the prefix: "/dev/sda1" becomes "sda1".
    if (source.compare(0, 5, "/dev/") == 0) types.emplace_back(source.substr(5), m->mnt_type);
  }
  endmntent(table);
  std::set<std::string> done;
  for (const auto& t : types) {
    // A device mounted in several places is written once; the result is not checked, so a source
    // that /proc/partitions does not list only prints a message.
    if (done.insert(t.first).second) SetUdevProperties(t.first, {"ID_FS_TYPE=" + t.second});
  }
  return true;
}

bool EnterDiskFixtures() {
  mkdir(kWorkDir, 0755);
  mkdir("/run/udev", 0755);
  mkdir(kUdevDir, 0755);
  // The order matters: the udev step reads the /proc/partitions fixture that FixturePartitions
  // bound just before.
  return FixtureSysBlock() && FixtureDev() && FixturePartitions() && FixtureMachineUdev();
}

bool EnterDiskNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return Fail("unshare");
  // Making every mount private keeps the tmpfs and bind mounts below from propagating back to the
  // machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("make / private");
  // kWorkDir and the udev folder live under /run, so this tmpfs must come before
  // EnterDiskFixtures.
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return Fail("tmpfs over /run");
  return EnterDiskFixtures() && OverlayFile(QUV_BINARY_DIR "/tools/bl_lsblk", "/usr/bin/bl_lsblk");
}

bool OverlayFile(const std::string& src, const std::string& dest) {
  const std::string dir = dest.substr(0, dest.rfind('/'));
  if (!g_overlaid.count(dir)) {
    // Each overlaid folder gets its own numbered upper and work folders: the first one is
    // overlay-0.
    const std::string base = std::string(kWorkDir) + "/overlay-" + std::to_string(g_overlaid.size());
    const std::string upper = base + "/upper", work = base + "/work";
    mkdir(kWorkDir, 0755);
    mkdir(base.c_str(), 0755);
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) return Fail("overlay over " + dir);
    g_overlaid.insert(dir);
  }
  // The copy goes through the merged view into the upper folder, so the machine's folder is left
  // as it was.
  return Run("cp '" + src + "' '" + dest + "' && chmod 0755 '" + dest + "'");
}

bool GiveRootDiskItsOwnSerial(const std::string& serial) {
  RootDisk root;
  std::string no_root;
  // With no root disk found there is nothing to hide, so this counts as success.
  if (!FindRootDisk(&root, &no_root)) return true;
  return SetUdevProperties(root.disk, {"ID_BUS=scsi", "ID_SERIAL_SHORT=" + serial});
}

bool SetUdevProperties(const std::string& name, const std::vector<std::string>& props) {
  std::istringstream lines(ReadText("/proc/partitions"));
  std::string line;
  while (std::getline(lines, line)) {
    unsigned major = 0, minor = 0;
    unsigned long long blocks = 0;
    char dev[100] = {0};
    // Finds the line whose name is exactly `name`; the header and blank lines fail the four-field
    // scan and are skipped.
    if (std::sscanf(line.c_str(), " %u %u %llu %99s", &major, &minor, &blocks, dev) != 4 || name != dev) continue;
    // Keep the entry's other properties.
    std::vector<std::string> merged;
    std::istringstream old(ReadText(UdevFile(major, minor)));
    for (std::string entry; std::getline(old, entry);) {
      if (entry.compare(0, 2, "E:") != 0) continue;
      const std::string prop = entry.substr(2);
      const std::string key = prop.substr(0, prop.find('='));
      // An old property is kept only when props do not set its key; the second test catches "KEY="
      // with an empty value, which PropertyOf cannot tell from absence.
      if (PropertyOf(props, key).empty() && std::find(props.begin(), props.end(), key + "=") == props.end()) {
        merged.push_back(prop);
      }
    }
    // The new properties follow the kept ones, in the order given.
    merged.insert(merged.end(), props.begin(), props.end());
    return WriteUdev(major, minor, merged);
  }
  // errno is set so that Fail reports a reason.
  errno = ENOENT;
  return Fail("no /proc/partitions line for " + name);
}

FixtureDisk ScsiDisk(const std::string& name, const std::string& serial, const std::string& mkfs,
                         uint64_t sectors) {
  FixtureDisk layout;
  layout.name = name;
  layout.sectors = sectors;
  layout.mkfs = mkfs;
  layout.udev = {"ID_BUS=scsi", "ID_SERIAL_SHORT=" + serial, "ID_SCSI_SERIAL=" + serial,
               "ID_PATH=pci-0000:00:10.0-scsi-0:0:0:0"};
  return layout;
}

bool IsMountPoint(const std::string& dir) {
  bool found = false;
  FILE* table = setmntent("/proc/self/mounts", "re");
  // An unreadable mount table counts as not mounted.
  if (table == nullptr) return false;
  while (struct mntent* m = getmntent(table)) found = found || dir == m->mnt_dir;
  endmntent(table);
  return found;
}

DiskFixtures::~DiskFixtures() { RemoveAll(); }

bool DiskFixtures::AddNode(Node node, const std::string& image, uint64_t offset,
                           const std::vector<std::string>& udev, unsigned block_size) {
  if (!image.empty()) {
    // The loop device covers sectors × 512 bytes of the image starting at `offset`; its descriptor
    // and minor go into the node.
    if (!AttachLoop(image, offset, node.sectors * 512, block_size, &node.loop_fd, &node.minor)) return false;
    if (offset == 0) node.image = image;  // a partition is a range of its disk's image
    node.major = kLoopMajor;
    node.loop_dev = "/dev/loop" + std::to_string(node.minor);
  } else {
    node.major = kFixtureMajor;
    // The node has no loop device, so it takes the next number of the fixture major.
    node.minor = g_next_fixture_minor++;
  }
  // The node is recorded before anything else can fail, so RemoveAll still detaches its loop
  // device and removes what was made.
  _nodes.push_back(node);
  // Without a loop device behind it the node exists but cannot be opened (ENXIO).
  if (!MakeNode("/dev/" + node.name, node.major, node.minor)) return false;
  g_fixture_lines.push_back({node.major, node.minor, node.sectors / 2, node.name});
  // The partition line goes in after the node exists, and /proc/partitions is rewritten whole each
  // time.
  return WriteUdev(node.major, node.minor, udev) && WritePartitions();
}

bool DiskFixtures::Add(const FixtureDisk& layout) {
  std::string image;
  bool any_loop = layout.loop;
  for (const FixturePart& p : layout.parts) any_loop = any_loop || p.loop;
  if (any_loop) {
    image = std::string(kWorkDir) + "/" + layout.name + ".img";
    // An image left from an earlier run is emptied first, so the new image starts sparse with no
    // stale data; a missing file is fine.
    if (truncate(image.c_str(), 0) != 0 && errno != ENOENT) return Fail("truncate " + image);
    int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("create " + image);
    // Sizing sets the image length without writing data, so the file stays sparse.
    bool sized = ftruncate(fd, static_cast<off_t>(layout.sectors * 512)) == 0;
    close(fd);
    if (!sized) return Fail("size " + image);
    _images.push_back(image);
    // The MBR is written straight into the image before any loop device or freezable server opens
    // it.
    if (!layout.parts.empty() && !WriteMbr(image, layout.parts)) return false;
    if (layout.freezable) {
      auto served = std::make_unique<FreezableImage>(image, std::string(kWorkDir) + "/" + layout.name + ".fuse");
      if (!served->ok()) return false;
      // From here on, loop devices attach to the served path, so freezing the server stalls their
      // I/O; _images keeps the raw file for unlinking.
      image = served->path();
      _freezable.emplace_back(layout.name, std::move(served));
    }
  }
  Node disk;
  disk.name = layout.name;
  disk.sectors = layout.sectors;
  // A disk with loop false gets an empty image, which AddNode turns into a fixture-only entry.
  if (!AddNode(disk, layout.loop ? image : std::string(), 0, layout.udev, layout.block_size)) return false;
  // mkfs runs on the new node, so the file system lands in the image through the loop device.
  if (!layout.mkfs.empty() && !Run("mkfs." + layout.mkfs + " -q -F /dev/" + layout.name + " >/dev/null 2>&1")) {
    return false;
  }
  const std::string sys = "/sys/block/" + layout.name;
  if (mkdir(sys.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir " + sys);
  _sys_dirs.push_back(sys);
  // Taken after AddNode, so it is the disk's own node with the numbers it was given.
  const Node& added = _nodes.back();
  mkdir((sys + "/slaves").c_str(), 0755);
  for (const std::string& slave : layout.slaves) {
    // Each slave link points two folders up, so "sdb" gives the target "../../sdb".
    if (symlink(("../../" + slave).c_str(), (sys + "/slaves/" + slave).c_str()) != 0) return Fail("slave link");
  }
  if (!WriteSysFile(sys + "/size", std::to_string(layout.sectors)) ||
      !WriteSysFile(sys + "/dev", std::to_string(added.major) + ":" + std::to_string(added.minor))) {
    return false;
  }
  for (const FixturePart& p : layout.parts) {
    Node part;
    part.name = PartName(layout.name, p.number);
    part.sectors = p.sectors;
    std::vector<std::string> udev = p.udev;
    if (p.mbr_type != 0) {
      char type[16];
      // The type is written in hex: 0x83 gives "0x83".
      std::snprintf(type, sizeof(type), "0x%x", p.mbr_type);
      udev.push_back(std::string("ID_PART_ENTRY_TYPE=") + type);
    }
    udev.push_back("ID_PART_ENTRY_NUMBER=" + std::to_string(p.number));
    // The partition's loop device covers its own range of the image: start 2048 gives an offset of
    // 1048576 bytes.
    if (!AddNode(part, p.loop ? image : std::string(), p.start * 512, udev, layout.block_size)) return false;
    const std::string psys = sys + "/" + part.name;
    mkdir(psys.c_str(), 0755);
    const Node& pn = _nodes.back();
    if (!WriteSysFile(psys + "/start", std::to_string(p.start)) ||
        !WriteSysFile(psys + "/size", std::to_string(p.sectors)) ||
        !WriteSysFile(psys + "/partition", std::to_string(p.number)) ||
        !WriteSysFile(psys + "/dev", std::to_string(pn.major) + ":" + std::to_string(pn.minor))) {
      return false;
    }
    if (!p.mkfs.empty() && !Run("mkfs." + p.mkfs + " -q -F /dev/" + part.name + " >/dev/null 2>&1")) return false;
  }
  const std::string dm_name = PropertyOf(layout.udev, "DM_NAME");
  if (!dm_name.empty()) {
    mkdir("/dev/mapper", 0755);
    const std::string link = "/dev/mapper/" + dm_name;
    unlink(link.c_str());
    // The link is relative to /dev/mapper: a disk "dm-90" gets the target "../dm-90".
    if (symlink(("../" + layout.name).c_str(), link.c_str()) != 0) return Fail("link " + link);
  }
  return true;
}

std::string DiskFixtures::LoopOf(const std::string& name) const {
  // The first node with the name wins; disks and partitions are searched alike.
  for (const Node& n : _nodes) {
    if (n.name == name) return n.loop_dev;
  }
  return std::string();
}

std::string DiskFixtures::ImageOf(const std::string& name) const {
  for (const Node& n : _nodes) {
    if (n.name == name) return n.image;
  }
  return std::string();
}

bool DiskFixtures::Freeze(const std::string& disk) {
  for (auto& f : _freezable) {
    // Each disk has at most one FreezableImage entry, added under its name by Add.
    if (f.first == disk) return f.second->Freeze();
  }
  return false;
}

bool DiskFixtures::Thaw(const std::string& disk) {
  for (auto& f : _freezable) {
    if (f.first == disk) return f.second->Thaw();
  }
  return false;
}

void DiskFixtures::ThawAll() {
  for (auto& f : _freezable) f.second->Thaw();
}

void DiskFixtures::RemoveAll() {
  // Nothing below may block on a frozen disk.
  ThawAll();
  // What is still mounted from a fixture goes first, innermost mounts first.
  std::set<std::string> sources;
  for (const Node& n : _nodes) {
    sources.insert("/dev/" + n.name);
    if (!n.loop_dev.empty()) sources.insert(n.loop_dev);
  }
  std::vector<std::string> dirs;
  if (FILE* table = setmntent("/proc/self/mounts", "re")) {
    while (struct mntent* m = getmntent(table)) {
      // A /dev/mapper link counts as the node it names.
      std::string source = m->mnt_fsname;
      char target[1024] = {0};
      if (readlink(source.c_str(), target, sizeof(target) - 1) > 0) {
        const std::string t = target;
        source = "/dev/" + t.substr(t.rfind('/') + 1);
      }
      if (sources.count(source)) dirs.push_back(m->mnt_dir);
    }
    endmntent(table);
  }
  // The mount table lists mounts in the order they were made, so walking it backwards unmounts
  // nested mounts before their parents.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  std::set<std::string> names;
  for (Node& n : _nodes) {
    names.insert(n.name);
    if (n.loop_fd >= 0) {
      // The loop device is cleared explicitly before its descriptor closes; the autoclear flag
      // alone would wait for its last user.
      ioctl(n.loop_fd, LOOP_CLR_FD, 0);
      close(n.loop_fd);
    }
    unlink(UdevFile(n.major, n.minor).c_str());
    unlink(("/dev/" + n.name).c_str());
  }
  // Only lines whose names belong to this object go; lines of other DiskFixtures objects stay in
  // the shared list.
  g_fixture_lines.erase(std::remove_if(g_fixture_lines.begin(), g_fixture_lines.end(),
                                       [&names](const PartitionLine& l) { return names.count(l.name) > 0; }),
                        g_fixture_lines.end());
  if (!_nodes.empty()) WritePartitions();
  for (const std::string& dir : _sys_dirs) Run("rm -rf '" + dir + "'");
  _freezable.clear();
  // Images are unlinked only after every loop device has let go of them and the freezable servers
  // are gone.
  for (const std::string& image : _images) unlink(image.c_str());
  if (DIR* d = opendir("/dev/mapper")) {
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(d)) {
      char target[256] = {0};
      const std::string link = std::string("/dev/mapper/") + e->d_name;
      // A link's target is "../<name>", so skipping its first three characters gives the node
      // name.
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 3 && names.count(std::string(target + 3))) {
        stale.push_back(link);
      }
    }
    closedir(d);
    for (const std::string& link : stale) unlink(link.c_str());
  }
  _nodes.clear();
  _sys_dirs.clear();
  _images.clear();
}

int RunInPrivateRoot(const std::function<int()>& body) {
  // Flushing before fork keeps buffered output from being printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  // The pid makes the folder name distinct for each test process.
  const std::string root = "/run/quv-root-" + std::to_string(getpid());
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Each setup step that fails ends the child with its own code from 120 to 126, which the
    // parent returns as the child's exit code.
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    mkdir(root.c_str(), 0755);
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(122);
    // /run first: its recursive bind then holds the new root only as an empty folder.
    std::vector<std::string> names{"run"};
    DIR* d = opendir("/");
    if (d == nullptr) _exit(123);
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "run") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
      const std::string src = "/" + name, dst = root + "/" + name;
      struct stat st;
      if (lstat(src.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[1024] = {0};
        if (readlink(src.c_str(), target, sizeof(target) - 1) > 0 && symlink(target, dst.c_str()) != 0) _exit(124);
      } else if (S_ISDIR(st.st_mode)) {
        // Folders are bound recursively, so mounts below them, /proc and /sys included, stay
        // visible in the new root.
        mkdir(dst.c_str(), 0755);
        if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(125);
      }
    }
    // /boot is made as an empty folder after the binds, so it exists in the new root whether or
    // not this root had one.
    mkdir((root + "/boot").c_str(), 0755);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  pid_t r = waitpid(pid, &status, 0);
  // The tmpfs existed only in the child's namespace, so the parent sees an empty folder it can
  // remove.
  rmdir(root.c_str());
  if (r != pid) return -1;
  // A child that died from a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int DiskTestMain(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no root, so it returns before any namespace is entered.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!EnterDiskNamespace()) {
    std::fprintf(stderr, "cannot prepare the disk namespace\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace quvtest
