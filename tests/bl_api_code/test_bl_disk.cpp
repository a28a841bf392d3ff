// The disk inventory, the system information's disk totals and the hard-disk id,
// inside the private disk namespace. The listing tool is a stand-in laid over
// /usr/bin/bl_lsblk that prints a fixture listing: disks named sdq, sdr and sds
// (which this machine does not have) whose mounted partitions are real ext4 loop
// devices, so statfs runs for real. "udevadm" is a stand-in on PATH that prints
// fixture properties per device. Both record their argument vectors.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_sysinfo.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"
#include "quv_test_loop.h"

using bl::BlDisk;
using bl::DiskInfo;
using bl::VolumeInfo;

namespace {

const char kSerialQ[] = "QUV=Q 1\n";  // an "=" in it, and the line feed udev's text ends with
const char kSerialR[] = "QUV_R\n";

// Sizes of a mounted file system, in bytes.
struct Fs {
  uint64_t total;
  uint64_t free;
};

// statfs reports block counts, so each is multiplied by f_bsize to get bytes. A failed call yields
// {0, 0}. Used bytes are total minus free.
Fs StatFs(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return {0, 0};
  return {fs.f_blocks * fs.f_bsize, fs.f_bfree * fs.f_bsize};
}

class DiskInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both loop devices must exist before anything is formatted or mounted; mounting them needs
    // root.
    ASSERT_TRUE(_q1.ok() && _r1.ok()) << "no free loop device";
    ASSERT_TRUE(_q1.MakeExt4() && _r1.MakeExt4());
    _dir_q1 = _tmp / "q1";
    _dir_r1 = _tmp / "r1";
    mkdir(_dir_q1.c_str(), 0755);
    mkdir(_dir_r1.c_str(), 0755);
    ASSERT_EQ(mount(_q1.path().c_str(), _dir_q1.c_str(), "ext4", 0, nullptr), 0);
    ASSERT_EQ(mount(_r1.path().c_str(), _dir_r1.c_str(), "ext4", 0, nullptr), 0);
    // Something to use on the first one.
    quvtest::WriteFile(_dir_q1 + "/data", std::string(1 << 20, 'd'));
    // This file system only: a sync() waits for every one on the host, a
    // frozen one of a test beside this one too.
    const int data = open((_dir_q1 + "/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(data, 0);
    EXPECT_EQ(0, syncfs(data));
    close(data);

    const std::string log = _tmp / "argv.log";
    // Each call appends "bl_lsblk" and every argument in brackets to the log, such as
    // "bl_lsblk[-JOb]". It then prints the plain tree for "-p" and the JSON listing for anything
    // else.
    quvtest::WriteFile(_tmp / "bl_lsblk",
                       "#!/bin/sh\n{ printf 'bl_lsblk'; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                           log + "'\ncase \"$1\" in -p) cat '" + (_tmp / "tree") + "' ;; *) cat '" + (_tmp / "json") +
                           "' ;; esac\n");
    ASSERT_TRUE(quvtest::OverlayFile(_tmp / "bl_lsblk", "/usr/bin/bl_lsblk"));
    _shim.Recording("udevadm", log,
                    "f='" + _tmp.path() + "/udev-'$(basename \"${3#--name=}\"); [ -f \"$f\" ] && cat \"$f\"; exit 0");
    // The property sets decide the kind: ID_SCSI makes sdq SCSI, ID_ATA with ID_ATA_SATA makes sdr
    // SATA, and ID_ATA alone makes sds IDE. sds has no serial at all.
    quvtest::WriteFile(_tmp / "udev-sdq", "P: /devices/x/block/sdq\nE: ID_SCSI=1\nE: ID_SERIAL=QUV=Q 1\n"
                                          "E: ID_SERIAL_SHORT=Q1\n");
    quvtest::WriteFile(_tmp / "udev-sdr", "E: ID_ATA=1\nE: ID_ATA_SATA=1\nE: ID_SERIAL=QUV_R\n");
    quvtest::WriteFile(_tmp / "udev-sds", "E: ID_ATA=1\n");
    // In the plain listing sdq1 sits behind a multi-byte tree drawing and sdr1 behind "`-", so
    // matching a device name must look past both prefixes.
    quvtest::WriteFile(_tmp / "tree", "NAME      MAJ:MIN RM  SIZE RO TYPE MOUNTPOINTS\n/dev/sdq    8:0    0   64M  0 disk\n"
                                      "\xe2\x94\x9c\xe2\x94\x80/dev/sdq1 8:1 0 32M 0 part " + _dir_q1 +
                                      "\n/dev/sdr    8:16   0  128M  0 disk\n`-/dev/sdr1 8:17 0 64M 0 part\n"
                                      "/dev/sds    8:32   0    1M  0 disk\n");
    WriteListing(_dir_q1);
    // Fake sysfs entries give start sectors for sdq1, sdq3 and sdr1. sdq2 has a directory but no
    // start file, so its offset stays 0.
    for (const char* part : {"sdq/sdq1", "sdq/sdq2", "sdq/sdq3", "sdr/sdr1"}) {
      std::filesystem::create_directories(std::string("/sys/block/") + part);
    }
    quvtest::WriteFile("/sys/block/sdq/sdq1/start", "2048\n");
    quvtest::WriteFile("/sys/block/sdq/sdq3/start", "81920\n");
    quvtest::WriteFile("/sys/block/sdr/sdr1/start", "34\n");
  }
  void TearDown() override {
    // Lazy detach, so a mount still in use does not leave the loop device mounted after the test.
    umount2(_dir_q1.c_str(), MNT_DETACH);
    umount2(_dir_r1.c_str(), MNT_DETACH);
    std::error_code ec;
    for (const char* disk : {"sdq", "sdr"}) std::filesystem::remove_all(std::string("/sys/block/") + disk, ec);
  }
  // sdq1 is mounted at `q1_mount`.
  void WriteListing(const std::string& q1_mount) {
    // Sizes come as numbers or strings, such as sdq1's "33554432". sdq3 holds an LVM child and
    // vg-other sits directly on sdq; neither is a partition. The loop and rom entries are to be
    // skipped.
    quvtest::WriteFile(_tmp / "json", R"({"blockdevices":[
 {"name":"sdq","type":"disk","size":67108864,"children":[
   {"name":"sdq1","type":"part","fstype":"ext4","parttype":"0x83","mountpoint":")" + q1_mount + R"(","size":"33554432"},
   {"name":"sdq2","type":"part","fstype":"swap","parttype":"0x82","mountpoint":"[SWAP]","size":4194304},
   {"name":"sdq3","type":"part","fstype":"ext3","parttype":"0x83","mountpoint":null,"size":8388608,
    "children":[{"name":"vg-lv","type":"lvm","mountpoint":null,"size":1}]},
   {"name":"vg-other","type":"lvm","fstype":"ext4","mountpoint":null,"size":1}]},
 {"name":"sdr","type":"disk","size":"134217728","children":[
   {"name":"sdr1","type":"part","fstype":"ext2","parttype":"0fc63daf-8483-4772-8e79-3d69d8477de4",
    "mountpoint":")" + _dir_r1 + R"(","size":67108864}]},
 {"name":"sds","type":"disk","size":1048576},
 {"name":"loop9","type":"loop","size":1048576},
 {"name":"sr0","type":"rom","size":1073741824}]})");
  }
  // Deletes the log after reading it, so the next read holds only calls made after this one.
  std::string TakeLog() {
    const std::string text = quvtest::ReadFile(_tmp / "argv.log");
    unlink((_tmp / "argv.log").c_str());
    return text;
  }

  // 32 MiB and 64 MiB; _q1's 33554432 bytes is what VolumeGetTotalSize must report for it.
  quvtest::LoopDevice _q1{32ull << 20};
  quvtest::LoopDevice _r1{64ull << 20};
  quvtest::TempDir _tmp;
  quvtest::PathShim _shim;
  std::string _dir_q1;
  std::string _dir_r1;
};

TEST_F(DiskInventory, DisksWithTheirPartitionsKindsAndSerials) {
  // GetAllDisksInfo appends after the placeholder, so 1 + 3 gives 4 entries and the real disks sit
  // at 1 to 3.
  std::vector<DiskInfo> disks(1);  // appended to
  BlDisk::GetAllDisksInfo(disks);
  ASSERT_EQ(disks.size(), 4u) << "loop and rom devices are passed over";
  const DiskInfo& q = disks[1];
  const DiskInfo& r = disks[2];
  const DiskInfo& s = disks[3];
  const Fs q1 = StatFs(_dir_q1);
  const Fs r1 = StatFs(_dir_r1);

  EXPECT_EQ(q.name, "sdq");
  EXPECT_EQ(q.disk_type, bl::DT_SCSI);
  EXPECT_EQ(q.disk_serial, kSerialQ);
  EXPECT_EQ(q.partition_type, 2);  // 0x83 is an MBR type
  EXPECT_EQ(q.total_size, 67108864u);
  // A disk's free size is its size minus the used bytes of its mounted partitions. Swap and
  // unmounted partitions count as wholly free.
  EXPECT_EQ(q.free_size, 67108864u - (q1.total - q1.free));
  ASSERT_EQ(q.volumes_info.size(), 3u) << "the logical volume on the disk is not a partition";
  const VolumeInfo& v1 = q.volumes_info[0];
  EXPECT_EQ(v1.volume_name, "sdq1");
  EXPECT_EQ(v1.fs_type, bl::FST_EXT4);
  EXPECT_EQ(v1.total_size, q1.total);
  EXPECT_EQ(v1.free_size, q1.free);
  EXPECT_LT(v1.free_size, v1.total_size);
  EXPECT_EQ(v1.disk_start_offset, 2048u);
  const VolumeInfo& v2 = q.volumes_info[1];  // swap: the listing's size, all free
  EXPECT_EQ(v2.fs_type, bl::FST_UNKNOWN);
  EXPECT_EQ(v2.total_size, 4194304u);
  EXPECT_EQ(v2.free_size, 4194304u);
  EXPECT_EQ(v2.disk_start_offset, 0u);  // sysfs does not say
  const VolumeInfo& v3 = q.volumes_info[2];  // unmounted ext3 holding an LVM volume
  EXPECT_EQ(v3.volume_name, "sdq3");
  EXPECT_EQ(v3.fs_type, bl::FST_EXT3);
  EXPECT_EQ(v3.total_size, 8388608u);
  EXPECT_EQ(v3.free_size, 8388608u);
  EXPECT_EQ(v3.disk_start_offset, 81920u);

  EXPECT_EQ(r.disk_type, bl::DT_SATA);
  EXPECT_EQ(r.disk_serial, kSerialR);
  // The GUID partition type gives 1, and so does sds, which has no partitions.
  EXPECT_EQ(r.partition_type, 1);  // GUID types only
  ASSERT_EQ(r.volumes_info.size(), 1u);
  EXPECT_EQ(r.volumes_info[0].fs_type, bl::FST_EXT2);
  EXPECT_EQ(r.volumes_info[0].disk_start_offset, 34u);
  EXPECT_EQ(r.free_size, 134217728u - (r1.total - r1.free));

  EXPECT_EQ(s.disk_type, bl::DT_IDE);
  EXPECT_EQ(s.disk_serial, "");
  EXPECT_EQ(s.partition_type, 1);
  EXPECT_TRUE(s.volumes_info.empty());
  EXPECT_EQ(s.free_size, s.total_size);

  // One listing, then per disk the plain listing and udev, no shell in between.
  const std::string log = TakeLog();
  // The JSON listing comes first. Then, for sdq, udev is asked, then the plain listing, then udev
  // again, each run directly.
  EXPECT_EQ(log.rfind("bl_lsblk[-JOb]\n", 0), 0u) << log;
  EXPECT_NE(log.find("udevadm[info][--query=all][--name=/dev/sdq]\nbl_lsblk[-p]\nudevadm[info][--query=all][--name=/dev/sdq]\n"),
            std::string::npos)
      << log;

  // Seeded with 1 so the check proves both are overwritten. The total is 64 + 128 + 1 MiB =
  // 203423744.
  uint64_t total = 1, free = 1;
  EXPECT_TRUE(bl::BlSysInfo::GetStorageInfo(&total, &free));
  EXPECT_EQ(total, 67108864u + 134217728u + 1048576u);
  EXPECT_EQ(free, q.free_size + r.free_size + s.free_size);
}

TEST_F(DiskInventory, QueriesBySerialAndByPartitionName) {
  DiskInfo info;
  info.volumes_info.resize(1);
  ASSERT_TRUE(BlDisk::DiskGetInfo(kSerialQ, info));
  EXPECT_EQ(info.name, "sdq");
  EXPECT_EQ(info.disk_serial, kSerialQ);
  EXPECT_EQ(info.disk_type, bl::DT_SCSI);
  EXPECT_EQ(info.partition_type, 2);
  // The three volumes are appended after the placeholder entry, giving 4.
  EXPECT_EQ(info.volumes_info.size(), 4u);
  DiskInfo untouched;
  untouched.name = "kept";
  EXPECT_FALSE(BlDisk::DiskGetInfo("QUV=Q 1", untouched)) << "without its line feed";
  EXPECT_FALSE(BlDisk::DiskGetInfo("", untouched)) << "sds has no serial, and an empty one is nobody's";
  // Neither failed lookup touched the output.
  EXPECT_EQ(untouched.name, "kept");

  std::vector<VolumeInfo> vols;
  EXPECT_TRUE(BlDisk::DiskGetVolumesInfo(kSerialR, vols));
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].volume_name, "sdr1");
  EXPECT_FALSE(BlDisk::DiskGetVolumesInfo("", vols));

  VolumeInfo vol;
  // Preset fields that VolumeGetInfo must leave alone.
  vol.is_boot = true;
  vol.number = 7;
  ASSERT_TRUE(BlDisk::VolumeGetInfo("sdq3", vol));
  EXPECT_EQ(vol.volume_name, "sdq3");
  EXPECT_EQ(vol.fs_type, bl::FST_EXT3);
  EXPECT_EQ(vol.total_size, 8388608u);
  EXPECT_EQ(vol.disk_start_offset, 81920u);
  EXPECT_TRUE(vol.is_boot);  // not the inventory's to set
  EXPECT_EQ(vol.number, 7);
  // Only a bare partition name matches. A disk name, a /dev path or an empty name is refused.
  for (const char* name : {"sdq", "/dev/sdq1", ""}) EXPECT_FALSE(BlDisk::VolumeGetInfo(name, vol)) << name;

  EXPECT_EQ(BlDisk::VolumeGetDiskSerial("sdr1"), kSerialR);
  // Captures standard error so the trace lines the lookups write can be checked.
  quvtest::CaptureFd err(2);
  EXPECT_EQ(BlDisk::VolumeGetDiskSerial("sdq"), "");
  EXPECT_EQ(BlDisk::VolumeGetDiskSerial("/dev/sdq1"), "");
  const std::string trace = err.Stop();
  EXPECT_NE(trace.find("Disk count: 3"), std::string::npos);
  EXPECT_NE(trace.find("VolumeGetDiskSerial: sdq2"), std::string::npos);
  EXPECT_NE(trace.find("VolumeGetDiskSerial failed"), std::string::npos);

  // Reports the size of the device at that path, here the 32 MiB loop device, and 0 for a path
  // with no device.
  EXPECT_EQ(BlDisk::VolumeGetTotalSize(_q1.path()), 32u << 20);
  EXPECT_EQ(BlDisk::VolumeGetTotalSize("/dev/quvt-no-such-disk"), 0u);
}

TEST_F(DiskInventory, PlainListingMustNameTheDeviceItself) {
  std::string id = "kept";
  // The plain listing must name the device exactly. A prefix, an option-like "-p" or an unlisted
  // device fails, and the id stays "kept".
  EXPECT_FALSE(BlDisk::GetHardDiskIDByName("/dev/sd", id)) << "only a prefix of /dev/sdq";
  EXPECT_FALSE(BlDisk::GetHardDiskIDByName("-p", id));
  EXPECT_FALSE(BlDisk::GetHardDiskIDByName("/dev/sdt", id));
  EXPECT_EQ(id, "kept");
  EXPECT_TRUE(BlDisk::GetHardDiskIDByName("/dev/sdq1", id)) << "behind the tree's drawing";
  EXPECT_EQ(id, "") << "udev knows no serial of it";
  EXPECT_TRUE(BlDisk::GetHardDiskIDByName("/dev/sdr1", id));
  EXPECT_TRUE(BlDisk::GetHardDiskIDByName("/dev/sdq", id));
  EXPECT_EQ(id, kSerialQ);
  // Preset to 9 so the check shows an unknown device is set to DT_UNKOWN rather than left
  // unchanged.
  int type = 9;
  BlDisk::GetDiskType("/dev/sdt", &type);
  EXPECT_EQ(type, bl::DT_UNKOWN);
}

TEST_F(DiskInventory, HardDiskIdIsTheSerialOfTheSystemVolumesDisk) {
  EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "") << "nothing of the listing is mounted at /";
  // With sdq1 now listed at "/", the system volume is sdq1, and its disk sdq gives the id.
  WriteListing("/");
  quvtest::CaptureFd err(2);
  EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), kSerialQ);
  EXPECT_NE(err.Stop().find("sys_volume_name:sdq1"), std::string::npos);

  // A listing that does not parse lists nothing.
  quvtest::WriteFile(_tmp / "json", "{\"blockdevices\":[{\"name\":");
  // A truncated listing yields no disks, totals of 0 that still count as success, and an empty
  // hard-disk id.
  std::vector<DiskInfo> disks;
  BlDisk::GetAllDisksInfo(disks);
  EXPECT_TRUE(disks.empty());
  uint64_t total = 1, free = 1;
  EXPECT_TRUE(bl::BlSysInfo::GetStorageInfo(&total, &free));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "");
  // Members of the wrong kinds are read as nothing, not thrown over.
  quvtest::WriteFile(_tmp / "json", R"({"blockdevices":[{"name":["x"],"type":"disk"},
    {"name":"sdx","type":"disk","size":{},"children":[{"name":"sdx1","type":"part","mountpoint":{"a":1},
    "size":[1]}, 7]}, "text"]})");
  // A disk whose name is an array is skipped, as are child entries that are not objects. Sizes
  // given as an object or an array read as 0, and an object mountpoint reads as none.
  BlDisk::GetAllDisksInfo(disks);
  ASSERT_EQ(disks.size(), 1u) << "a disk without a name is passed over";
  EXPECT_EQ(disks[0].name, "sdx");
  EXPECT_EQ(disks[0].total_size, 0u);
  ASSERT_EQ(disks[0].volumes_info.size(), 1u);
  EXPECT_EQ(disks[0].volumes_info[0].total_size, 0u);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
