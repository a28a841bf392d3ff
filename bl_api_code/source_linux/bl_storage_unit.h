// Helpers shared by the free storage functions of the pool unit (device checks,
// the udev-database scan, the pools and their command drivers): the checks of
// names and paths that reach the host, the two kernel tables they walk, and
// running a tool. Stateless; any thread may call them.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_scoped_linux.h"
#include "bl_storage.h"

namespace Json {
class Value;
}

namespace bl {
namespace storage_unit {

// A descriptor, a stdio stream and a directory stream closed when the scope ends.
using Fd = BlScopedFd;
using FilePtr = BlFilePtr;
using DirPtr = BlDirPtr;

// Any character below 0x20, or DEL.
bool HasControlChar(const std::string& text);
// A kernel device name pasted into a path: not empty, no "/", not "." or "..",
// no control character.
bool IsKernelName(const std::string& name);
// A device path handed to a tool or opened: absolute, no control character.
bool IsDevicePath(const std::string& path);
// A directory to mount at or record: a valid access path (bl::FsOp) without
// control characters.
bool IsMountDir(const std::string& path);
// True when `name` is the disk itself or one of the partitions the kernel
// lists under it in /sys/block ("sda" owns "sda1", not "sdaa1").
bool IsDiskOrItsPartition(const std::string& disk, const std::string& name);

// One line of /proc/partitions that names a device.
struct PartitionLine {
  unsigned major = 0;
  unsigned minor = 0;
  std::string name;
};
// False (errno set) when /proc/partitions cannot be opened.
bool ReadPartitions(std::vector<PartitionLine>* lines);

// One entry of /proc/mounts, octal escapes undone.
struct MountEntry {
  std::string device;
  std::string dir;
};
// False (errno set) when /proc/mounts (or `table`, a file of its form) cannot
// be opened.
bool ReadMounts(std::vector<MountEntry>* entries, const std::string& table = "/proc/mounts");

// The storage type of the first "-fc-" (BL_ST_FC_SAN) or, unless fc_only,
// "-iscsi-" (BL_ST_IP_SAN) in a udev database file, line by line and left to
// right (the by-path names it lists); BL_ST_LOCAL when neither occurs. False
// (errno set) when the file cannot be opened.
bool StorageTypeOfUdevFile(const std::string& path, bool fc_only, BLStorageType* type);

// The "blockdevices" array of "/usr/bin/bl_lsblk -JOb" (every column, sizes in
// bytes); false when the listing does not parse as such. Never throws.
bool ListBlockDevices(Json::Value* devices);

// The argument vector as one line, for messages.
std::string CommandText(const std::vector<std::string>& argv);
// True when the tool started, exited with 0 and its output was read to the end
// within `limit_ms` (bl_child_limits.h); `output` (when given) receives its
// output and error output.
bool RunTool(const std::vector<std::string>& argv, int limit_ms, std::string* output = nullptr);

}  // namespace storage_unit
}  // namespace bl
