// The storage records: values that start empty and copy or move as a whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "bl_storage.h"

namespace {

// Checks every field of a default-made disk record against its empty value: empty strings and
// lists, zero sizes and flags, and the unknown member of each enum. It is used on both the
// default-made record and a copy of it.
void ExpectEmpty(const bl::BlSanDiskInfo& d) {
  EXPECT_TRUE(d.disk_name.empty() && d.serial_id.empty() && d.id_scsi_serail.empty() && d.disk_signature.empty());
  EXPECT_EQ(d.drive_type, bl::BL_ST_UNKOWN);
  EXPECT_EQ(d.bus_type, bl::BL_SB_UNKNOWN);
  EXPECT_EQ(d.total_size, 0u);
  EXPECT_EQ(d.ptt_type, bl::PT_UNKOWN);
  EXPECT_EQ(d.file_system_type, bl::FS_UNKOWN);
  EXPECT_EQ(d.status, bl::BL_DS_UNKOWN);
  EXPECT_FALSE(d.is_dynamic_disk || d.is_lvm || d.is_multipath || d.is_boot || d.is_init);
  EXPECT_EQ(d.sector_size, 0);
  EXPECT_TRUE(d.part_info.empty() && d.vol_info.empty());
}

TEST(StorageRecords, StartEmptyAndCopyAsAWhole) {
  bl::BlSanDiskInfo empty;
  ExpectEmpty(empty);
  bl::BlSanDiskInfo copy(empty);
  ExpectEmpty(copy);
  bl::BlSanVolumeInfo v;
  EXPECT_TRUE(v.name.empty() && v.dev_path.empty() && v.mountpath.empty() && v.nt_path.empty());
  EXPECT_EQ(v.disk_offset + v.total_size + v.left_size + v.stripe_size, 0u);
  EXPECT_EQ(v.is_system + v.is_boot + v.vol_type, 0);
  EXPECT_EQ(v.file_system_type, bl::FS_UNKOWN);
  EXPECT_TRUE(v.accessPath.empty() && v.volume_plex_info.empty());

  // Builds a record with lists nested inside lists (two volumes, each with two access paths and a
  // plex entry, plus one partition), so copying and assigning must carry every level.
  bl::BlSanDiskInfo disk;
  disk.disk_name = "sdb";
  disk.serial_id = "S1";
  disk.status = bl::BL_DS_ONLINE;
  v.name = "sdb1";
  v.accessPath = {"/data", "/backup"};
  v.mountpath = v.accessPath.front();
  v.volume_plex_info.push_back({1, 2, "sdb"});
  disk.vol_info = {v, v};
  disk.part_info.resize(1);
  disk.part_info[0].ptt_number = 3;
  bl::BlSanDiskInfo assigned;
  assigned = disk;
  bl::BlSanDiskInfo copied(disk);
  // The assigned record and the copy-made record are checked the same way, down to the plex
  // entry's disk name inside the second volume.
  for (const bl::BlSanDiskInfo* d : {&assigned, &copied}) {
    EXPECT_EQ(d->serial_id, "S1");
    ASSERT_EQ(d->vol_info.size(), 2u);
    EXPECT_EQ(d->vol_info[1].accessPath, (std::vector<std::string>{"/data", "/backup"}));
    EXPECT_EQ(d->vol_info[1].mountpath, "/data");
    EXPECT_EQ(d->vol_info[1].volume_plex_info[0].disk_name, "sdb");
    EXPECT_EQ(d->part_info[0].ptt_number, 3u);
  }
  // A copy owns its own lists.
  copied.vol_info[0].accessPath.clear();
  EXPECT_EQ(disk.vol_info[0].accessPath.size(), 2u);
  // Only the moved-to record is checked; it must hold the two volumes and the serial that copied
  // had.
  bl::BlSanDiskInfo moved(std::move(copied));
  EXPECT_EQ(moved.vol_info.size(), 2u);
  EXPECT_EQ(moved.serial_id, "S1");
}

// Fixes the 16-byte MBR entry layout, with sys_ind at offset 4, start4 at 8 and size4 at 12.
// WriteMbr copies this struct as is to sector offset 446 + 16 × i, so it depends on this layout.
TEST(StorageRecords, FixedLayoutsAndValues) {
  EXPECT_EQ(sizeof(bl::BlPatTable), 16u);
  EXPECT_EQ(offsetof(bl::BlPatTable, sys_ind), 4u);
  EXPECT_EQ(offsetof(bl::BlPatTable, start4), 8u);
  EXPECT_EQ(offsetof(bl::BlPatTable, size4), 12u);
  EXPECT_EQ(sizeof(bl::BL_PATH), 1024u);
  bl::BlSanPartitionInfo part;
  EXPECT_EQ(part._params._MBR._part_type, 0);
  EXPECT_EQ(part._params._gpt._part_name[1023], 0);
  bl::BlCreateDynamicVolumeParam dyn;
  EXPECT_TRUE(dyn.access_path.empty() && dyn.disk_list.empty());
  bl::BlCreatePartitionParam create;
  EXPECT_EQ(create.ptt_type, bl::PT_UNKOWN);
  EXPECT_EQ(bl::FS_MPATH_MEMBER, 16);
  EXPECT_EQ(bl::BL_SB_RAID, 6);
  EXPECT_EQ(bl::BL_ST_NAS, 4);
  EXPECT_EQ(bl::BL_DS_ERROR, 3);
  EXPECT_EQ(bl::BL_PTT_MBR_BUTT, 15);
  EXPECT_EQ(bl::BL_PTT_GPT_BUTT, 7);
}

}  // namespace
