// Disk inventory of the host: static queries that read the host afresh on every
// call and keep nothing. Any thread may call them; failures give 0 or empty.
#pragma once

#include <cstdint>
#include <string>

namespace bl {

class BlDisk {
 public:
  // Size in bytes of the block device at the path (BLKGETSIZE64); 0 when it
  // cannot be opened or asked.
  static uint64_t VolumeGetTotalSize(const std::string& volume_name);
};

}  // namespace bl
