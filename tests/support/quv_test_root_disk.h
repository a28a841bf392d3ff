// The machine's own disk: the block disk that holds "/", found from this
// process's mount table and sysfs, for the tests that see how the storage code
// treats it. Only reads; works inside the disk fixtures' namespace too, whose
// /sys/block links to the machine's entries.
#pragma once

#include <string>

namespace quvtest {

struct RootDisk {
  std::string disk;    // kernel name of the whole disk ("vda", "nvme0n1")
  std::string volume;  // kernel name of the device that holds "/" ("vda2"; the disk itself when unpartitioned)
};

// False, with the reason in *why_not, when "/" is on no block disk (overlay,
// tmpfs, a network file system: a container, say).
bool FindRootDisk(RootDisk* root, std::string* why_not);

// As FindRootDisk, and false also when the disk is of a kind the disk scan does
// not list (it lists "sd", "vd" and "xvd" disks; not "nvme0n1", "dm-0", "md0").
bool FindScannedRootDisk(RootDisk* root, std::string* why_not);

}  // namespace quvtest
