// Facts about the running program and the host, read from /proc, sysfs and the
// distribution's own tools. Static functions without state; any thread may call
// them and each call reads and runs its commands anew (GetCpuRate and
// GetNetworkSpeed block their caller for one second). Failures give an empty
// result, false or the documented code; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// Operating-system codes shared with the HA server. A code may carry the minor
// version added to its base (CentOS 7.6 on x86_64 is 216).
enum ZqOsType {
  OTHER_OS = 0,
  WINXP_X32 = 1, WINXP_X64 = 2, WIN_SERVER_03_X32 = 3, WIN_SERVER_03_X64 = 4,
  WIN_SERVER_03_X32_R2 = 5, WIN_SERVER_03_X64_R2 = 6, WIN7_X32 = 7, WIN7_X64 = 8,
  WIN_SERVER_08_X32 = 9, WIN_SERVER_08_X64 = 10, WIN_SERVER_08_X32_R2 = 11,
  WIN_SERVER_08_X64_R2 = 12, WIN8_X32 = 13, WIN8_X64 = 14, WIN8_1_X32 = 15, WIN8_1_X64 = 16,
  WIN_SERVER_12_X32 = 17, WIN_SERVER_12_X64 = 18, WIN_SERVER_12_X32_R2 = 19,
  WIN_SERVER_12_X64_R2 = 20, WIN10_X32 = 21, WIN10_X64 = 22, WIN_SERVER_16_X32 = 23,
  WIN_SERVER_16_X64 = 24, WIN_2000 = 25, WIN_VISTIA_X32 = 26, WIN_VISITA_X64 = 27,
  LINUX_CENTOS_6_0_32 = 100, LINUX_CENTOS_7_0_32 = 110, LINUX_CENTOS_5_0_32 = 120,
  LINUX_UBUNTU_12_04_32 = 150, LINUX_UBUNTU_14_04_32 = 151, LINUX_UBUNTU_14_10_32 = 152,
  LINUX_UBUNTU_16_04_32 = 153, LINUX_UBUNTU_16_10_32 = 154,
  LINUX_CENTOS_6_0_64 = 200, LINUX_CENTOS_7_0_64 = 210, LINUX_CENTOS_5_0_64 = 220,
  LINUX_UBUNTU_12_04_64 = 250, LINUX_UBUNTU_14_04_64 = 251, LINUX_UBUNTU_14_10_64 = 252,
  LINUX_UBUNTU_16_04_64 = 253, LINUX_UBUNTU_16_10_64 = 254,
  LINUX_REDHAT_6_0_64 = 300, LINUX_REDHAT_7_0_64 = 310, LINUX_REDHAT_5_0_64 = 320,
  LINUX_REDHAT_5_0_32 = 330, LINUX_REDHAT_6_0_32 = 340, LINUX_REDHAT_7_0_32 = 350,
  LINUX_KYLYN_4_0_164 = 400, LINUX_KYLYN_4_0_64 = 410,
  LINUX_GENERIC = 500,
};

// The counters of the first line of /proc/stat, in clock ticks.
struct CpuInfo {
  std::string name;  // the line's label, normally "cpu"
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;
  uint64_t guest = 0;
  uint64_t guest_nice = 0;
};

class BlSysInfo {
 public:
  // File name of the running executable (no directory), empty on failure.
  static std::string GetProgramName();
  // The host name.
  static std::string GetSystemName();
  // Always "/etc/opt/".
  static std::string GetProgramDataDir();
  // Name of the partition mounted at "/" as "/usr/bin/bl_lsblk -JOb" lists
  // it (one level below the disks); empty when none is or the listing fails.
  static std::string GetSystemVolume();

  // Appends the first line's label to cpu_stat->name and sets the ten
  // counters; false when /proc/stat cannot be read.
  static bool GetCpuStat(CpuInfo* cpu_stat);
  // Busy share of all processors over one second, in percent (iowait counts
  // as busy); 0 when the counters did not move.
  static int GetCpuRate();
  static long GetCpuNumber();
  // Bytes received and sent in one second by the physical adapters, summed
  // over the adapters present in both readings (paired by name).
  static uint64_t GetNetworkSpeed();
  // Total memory and free memory (MemFree + Buffers + Cached) in bytes, from
  // the labelled lines of /proc/meminfo; false when it cannot be read or has
  // no MemTotal or MemFree line.
  static bool GetMemInfo(uint64_t* mem_total, uint64_t* mem_free);
  // Sums of the sizes and free space of the disk inventory's disks (bl_disk.h),
  // in bytes; 0 and 0 when it lists none. Always true.
  static bool GetStorageInfo(uint64_t* total_size, uint64_t* free_size);
  // Machine, processor, operating system and kernel release from uname;
  // version from the quoted VERSION= line of /etc/os-release, else from uname.
  // A sysname passed in non-empty is kept. Always true.
  static bool GetSysInfo(std::string* machine, std::string* processor, std::string* sysname,
                         std::string* release, std::string* version);
  // Do nothing; 0.
  static int SetRandSytemName();
  static int SetRandSystemNamByReg();
  static int RebootComputer();

  // The host's code; 500 when the release is not recognised, -1 when no release
  // text could be read at all.
  static int GetOsType();
  // The detection itself: a code, 0 when not recognised, -1 without release text.
  static int GetLinuxOsType();
  // Distribution word ("Ubuntu", "Red Hat", "CentOS", "Kylin"; left unchanged
  // when none occurs) and the numbers of every dotted word of a release text.
  static void GetOsVerion(std::string in_os_info, std::string& out_release_version,
                          std::vector<int>& out_version_list);
  static int GetSpecificVersionRedHat(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionCentOS(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionUbuntu(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionKylin(std::vector<int> out_version_list, int version_bit);
};

}  // namespace bl
