// Disk-scan benchmark (not a test). Run as root: it enters a private mount
// namespace with the disk fixtures of the tests (fixture /sys/block, /dev,
// /proc/partitions and udev database) and times bl::BLStorageMgr::ScanAllStorage
// with N fixture disks besides the machine's own: loop devices with ext4 for
// the first 8, fixture entries beyond. Two series: udev knows every file-system
// type (as on a host whose udev has probed its disks), and udev knows none, so
// each volume costs the blkid and bl_lsblk runs. The anchors, measured in the
// same run: the scan of the machine's own disk alone (given a udev entry with
// its type, as udev would), and one run of "blkid -o export" on a fixture disk.
// Usage: bench_storage_scan [ROUNDS] (default 9; the median is reported).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_storage_mgr.h"
#include "quv_test_disks.h"
#include "quv_test_root_disk.h"

namespace {

const int kLoopDisks = 8;

double MedianScanMs(int rounds, size_t* disks_seen) {
  std::vector<double> times;
  for (int r = 0; r <= rounds; ++r) {
    bl::BLStorageMgr mgr;
    std::vector<bl::BlSanDiskInfo> disks;
    auto start = std::chrono::steady_clock::now();
    if (mgr.ScanAllStorage(&disks, false, true) != 0) return -1;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r > 0) times.push_back(ms);  // the first round warms the caches
    *disks_seen = disks.size();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool AddDisks(quvtest::DiskFixtures& fixtures, int n, bool udev_types) {
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "sdb%c%c", 'a' + i / 26, 'a' + i % 26);
    quvtest::FixtureDisk layout = quvtest::ScsiDisk(name, std::string("BENCH-") + name, "ext4", 16384);
    layout.loop = i < kLoopDisks;
    if (!layout.loop) layout.mkfs.clear();
    if (udev_types) layout.udev.push_back("ID_FS_TYPE=ext4");
    if (!fixtures.Add(layout)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (!quvtest::EnterDiskNamespace()) {
    std::fprintf(stderr, "bench_storage_scan: run as root (cannot enter the disk namespace)\n");
    return 1;
  }
  // The namespace gave the machine's mounted disks their types; the disk that
  // holds "/" also gets a serial, as udev would. Without one (a container) the
  // first anchor scans no disk of the machine.
  quvtest::RootDisk root;
  std::string no_root;
  if (quvtest::FindRootDisk(&root, &no_root) &&
      !quvtest::SetUdevProperties(root.disk, {"ID_BUS=scsi", "ID_SERIAL_SHORT=BENCH-OWN"})) {
    std::fprintf(stderr, "bench_storage_scan: cannot give %s a udev entry\n", root.disk.c_str());
    return 1;
  }
  std::fclose(stderr);  // the scan's trace lines
  size_t own = 0;
  const double anchor = MedianScanMs(rounds, &own);
  double blkid_ms = 0;
  {
    quvtest::DiskFixtures one;
    if (!AddDisks(one, 1, true)) return 1;
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      bl::BlFunction::ExeArgv({"blkid", "-o", "export", "/dev/sdbaa"}, nullptr);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    blkid_ms = times[times.size() / 2];
  }
  std::printf("anchors: scan of the machine's own %zu disk(s) %.2f ms; one blkid run %.2f ms\n\n", own, anchor,
              blkid_ms);
  std::printf("| udev knows the types | fixture disks | ms per scan | ms per fixture disk | scan / anchor |\n");
  std::printf("|---|---|---|---|---|\n");
  for (bool udev_types : {true, false}) {
    for (int n : {1, 8, 64}) {
      quvtest::DiskFixtures fixtures;
      if (!AddDisks(fixtures, n, udev_types)) return 1;
      size_t seen = 0;
      const double ms = MedianScanMs(rounds, &seen);
      if (ms < 0 || seen != own + static_cast<size_t>(n)) {
        std::printf("scan failed or missed disks (%zu of %zu)\n", seen, own + n);
        return 1;
      }
      std::printf("| %s | %d | %.2f | %.2f | %.1f |\n", udev_types ? "yes" : "no", n, ms, (ms - anchor) / n,
                  ms / anchor);
      std::fflush(stdout);
    }
  }
  return 0;
}
