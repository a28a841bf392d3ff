// Command drivers of the storage pools: a disk listing, and a disk's volumes
// brought online or taken offline, from a program's argument vector.
#include <climits>
#include <cstdio>
#include <string>

#include "bl_storage_pool.h"
#include "bl_util.h"

namespace {

// The disk listing; `by_mount` prints each volume's mount path instead of its
// device path, and the shorter access-path lines.
int PrintDisks(bool by_mount) {
  bl::Storagemgt mgt;
  std::vector<bl::BlSanDiskInfo> disks;
  // Each disk's record carries its volumes in vol_info, and each volume carries its access paths;
  // a nonzero scan result is printed and returned unchanged.
  const int rc = mgt.ScanAllStroage(disks);
  if (rc != 0) {
    printf("ScanAllStroage failed,ret = %d\n", rc);
    return rc;
  }
  for (const bl::BlSanDiskInfo& disk : disks) {
    // The sizes are cast to long long so that %lld matches whatever integer type the fields have.
    printf("%s type(%d) status(%d) size(%lld) serial_id(%s)\n", disk.disk_name.c_str(), disk.drive_type, disk.status,
           static_cast<long long>(disk.total_size), disk.serial_id.c_str());
    for (const bl::BlSanVolumeInfo& vol : disk.vol_info) {
      printf("    %s file(%d) disk_offset(%lld) total_size(%lld) left_size(%lld)\n",
             by_mount ? vol.mountpath.c_str() : vol.dev_path.c_str(), vol.file_system_type,
             static_cast<long long>(vol.disk_offset), static_cast<long long>(vol.total_size),
             static_cast<long long>(vol.left_size));
      for (const std::string& path : vol.accessPath) {
        if (by_mount) {
          printf("access:%s\n", path.c_str());
        } else {
          printf("access path : %s \n", path.c_str());
        }
      }
    }
  }
  return 0;
}

}  // namespace

int testSuit(int argc, char** argv) {
  // argv[1] names the subcommand; without it nothing is read from stdin and nothing runs.
  if (argc <= 1 || argv == nullptr || argv[1] == nullptr) {
    printf("the input is invalid\n");
    return -1;
  }
  // Waits for Enter.
  clearerr(stdin);
  char line[1024];
  // The line read is thrown away, so the program simply pauses until Enter; end of input or a read
  // error is cleared and does not stop the command.
  if (fgets(line, sizeof(line), stdin) == nullptr) clearerr(stdin);
  const std::string command = argv[1];
  // The handlers get the arguments after the subcommand: for "prog online SER 4096 /mnt/x" they
  // see argc-2 and argv+2, so argv[0] is SER.
  if (command == "scan") return testScanDisk(argc - 2, argv + 2);
  if (command == "online") return testOnlineDisk(argc - 2, argv + 2);
  if (command == "offline") return testOfflineDisk(argc - 2, argv + 2);
  // An unknown subcommand is reported, but it returns 0, unlike a missing one.
  printf("the input is invalid%s\n", command.c_str());
  return 0;
}

void testScanAllStorage() { PrintDisks(true); }

int testScanDisk(int /*argc*/, char** /*argv*/) { return PrintDisks(false); }

int testOnlineDisk(int argc, char** argv) {
  // The count must be even; two, though even, lack the mount path.
  if (argc < 4 || argc % 2 != 0 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr ||
      argv[2] == nullptr) {
    printf("the input is invalid argc %d\n", argc);
    return -1;
  }
  long long offset = 0;
  // The offset is parsed within 0 to LLONG_MAX, so the cast to uint64_t below cannot wrap.
  if (!bl::BlUtil::BlParseInt(argv[1], 0, LLONG_MAX, &offset)) {
    printf("the input is invalid\n");
    return -1;
  }
  printf("++++++++++++\n");
  bl::BlSanDiskInfo disk;
  disk.serial_id = argv[0];
  // One volume is built at the given offset, with the path as both its mount path and its only
  // access path.
  bl::BlSanVolumeInfo vol;
  vol.disk_offset = static_cast<uint64_t>(offset);
  vol.mountpath = argv[2];
  vol.accessPath.push_back(argv[2]);
  disk.vol_info.push_back(vol);
  bl::Storagemgt mgt;
  const int rc = mgt.onlineDisk(disk);
  printf("finist online disk ret = %d\n", rc);
  return rc;
}

int testOfflineDisk(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    printf("the input is invalid\n");
    return -1;
  }
  bl::Storagemgt mgt;
  const int rc = mgt.offlineDisk(argv[0]);
  if (rc != 0) {
    printf("failed to offline disk,ret = %d\n", rc);
    return rc;
  }
  printf("success to offline disk \n");
  return 0;
}
