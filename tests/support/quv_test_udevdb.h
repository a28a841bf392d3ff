// Fixture entries of the older udev layout, for root-only tests inside the disk
// namespace (quv_test_disks.h): database files /dev/.udev/db/block:<name>, the
// /sys/block entry of a fixture disk turned into a link (as sysfs lists block
// devices) with a device state file, and links of /dev/disk/by-id. Everything is
// made inside the namespace's private /dev and /sys/block and removed again by
// the destructor. Failures are reported as false with the reason on standard error.
#pragma once

#include <string>
#include <vector>

namespace quvtest {

class OldUdevLayout {
 public:
  OldUdevLayout() = default;
  ~OldUdevLayout();
  OldUdevLayout(const OldUdevLayout&) = delete;
  OldUdevLayout& operator=(const OldUdevLayout&) = delete;

  // /dev/.udev/db/block:<name> holding the lines, each ended by a line feed
  // ("E:KEY=VALUE" properties, "S:<link>" names).
  bool DbEntry(const std::string& name, const std::vector<std::string>& lines);
  // Turns the directory /sys/block/<disk> (a fixture disk's) into a link to it,
  // and writes `state` and a line feed to its device/state.
  bool SysBlockLink(const std::string& disk, const std::string& state);
  // /dev/disk/by-id/<link> leading to "../../<target>".
  bool ById(const std::string& link, const std::string& target);

 private:
  std::vector<std::string> _files;
  std::vector<std::string> _sys_links;
};

}  // namespace quvtest
