// Storage records of the host layer: the host's disks and volumes as the storage
// scan reports them, with the enumerations whose values the HA server receives as
// numbers. Plain values: a disk owns its volumes, a volume its access paths; copies
// and moves take every field with all list elements. No behaviour, no locking.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace bl {

// The base library's fixed path buffer.
typedef char BL_PATH[1024];

typedef enum : int {
    BL_ST_UNKOWN = 0,
    BL_ST_LOCAL = 1,
    BL_ST_FC_SAN = 2,
    BL_ST_IP_SAN = 3,
    BL_ST_NAS = 4,
} BLStorageType;

enum BLStorageBusType : int {
    BL_SB_UNKNOWN = 0,
    BL_SB_SCSI = 1,
    BL_SB_SATA = 2,
    BL_SB_IDE = 3,
    BL_SB_FIBRE = 4,
    BL_SB_ISCSI = 5,
    BL_SB_RAID = 6,
};

enum BlPartitionType : int {
    PT_UNKOWN = 0,
    PT_GPT = 1,
    PT_MBR = 2,
};

typedef enum : int {
    BL_DS_UNKOWN = 0,
    BL_DS_ONLINE = 1,
    BL_DS_OFFLINE = 2,
    BL_DS_ERROR = 3,
} BLDevStatus;

enum BlFileSystemType : int {
    FS_UNKOWN = 0,
    FS_EXT2 = 1,
    FS_EXT3 = 2,
    FS_EXT4 = 3,
    FS_FAT32 = 4,
    FS_NTFS = 5,
    FS_NFS = 6,
    FS_CIFS = 7,
    FS_LVM2 = 8,
    FS_XFS = 9,
    FS_VFAT = 10,
    FS_SWAP = 11,
    FS_GFS = 12,
    FS_GFS2 = 13,
    FS_FAT = 14,
    FS_REFS = 15,
    FS_MPATH_MEMBER = 16,
};

enum BlPttMbrType : int {
    BL_PTT_MBR_ENTRY_UNUSED = 0,
    BL_PTT_MBR_FAT_12 = 1,
    BL_PTT_MBR_XENIX_1 = 2,
    BL_PTT_MBR_XENIX_2 = 3,
    BL_PTT_MBR_FAT_16 = 4,
    BL_PTT_MBR_EXTENDED = 5,
    BL_PTT_MBR_HUGE = 6,
    BL_PTT_MBR_IFS = 7,
    BL_PTT_MBR_OS2BOOTMGR = 8,
    BL_PTT_MBR_FAT32 = 9,
    BL_PTT_MBR_PREP = 10,
    BL_PTT_MBR_LDM = 11,
    BL_PTT_MBR_UNIX = 12,
    BL_PTT_MBR_NTFT = 13,
    BL_PTT_HIDDEN_IFS = 14,
    BL_PTT_MBR_BUTT = 15,
};

enum BlPttGptType : int {
    BL_PTT_GPT_ENTRY_UNUSED = 0,
    BL_PTT_GPT_SYSTEM = 1,
    BL_PTT_GPT_MSFT_RESERVED = 2,
    BL_PTT_GPT_BASIC_DATA = 3,
    BL_PTT_GPT_LDM_METADATA = 4,
    BL_PTT_GPT_LDM_DATA = 5,
    BL_PTT_GPT_MSFT_RECOVERY = 6,
    BL_PTT_GPT_BUTT = 7,
};

// One 16-byte MBR partition-table entry, laid out as on the disk (the two
// four-byte numbers little-endian, as the host stores them).
#pragma pack(push, 1)
struct BlPatTable {
    uint8_t boot_ind;
    uint8_t head;
    uint8_t sector;
    uint8_t cyl;
    uint8_t sys_ind;
    uint8_t end_head;
    uint8_t end_sector;
    uint8_t end_cyl;
    uint32_t start4;  // first sector
    uint32_t size4;   // sector count
};
#pragma pack(pop)
static_assert(sizeof(BlPatTable) == 16, "an MBR entry is 16 bytes");

// One partition-table entry; never filled on Linux.
struct BlSanPartitionInfo {
    uint64_t offset = 0;
    BlPartitionType ptt_type = PT_UNKOWN;
    uint64_t total_size = 0;
    uint64_t hidden_sector = 0;
    unsigned long ptt_number = 0;
    char partitionType = 0;
    bool is_boot = false;
    bool is_system = false;
    union {
        struct {
            int _part_type;
        } _MBR;
        struct {
            BL_PATH _part_name;
            BL_PATH _part_type;
        } _gpt;
    } _params = {};
};

// Parameters of a partition to create; no Linux operation fills or reads them.
struct BlMbrPartInfo {
    BlPttMbrType mbr_type;
    bool is_boot;
};
struct BlGptPartInfo {
    BlPttGptType gpt_type;
    uint64_t gpt_attr;
    char name[36];
};
struct BlCreatePartitionParam {
    BlPartitionType ptt_type = PT_UNKOWN;
    union {
        BlMbrPartInfo mbr;
        BlGptPartInfo gpt;
    } info = {};
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Parameters of a dynamic volume to create; no Linux operation fills or reads them.
struct BlCreateDynamicVolumeDiskParam {
    int disk_number = 0;
    uint64_t total_size = 0;
};
struct BlCreateDynamicVolumeParam {
    int dynamic_type = 0;
    unsigned long stripe_size = 0;
    int fs_type = 0;
    std::string access_path;
    std::vector<BlCreateDynamicVolumeDiskParam> disk_list;
};

// One plex of a volume; never filled on Linux.
struct BlSanVolumePlexInfo {
    int64_t offset = 0;
    int64_t volume_use_size = 0;
    std::string disk_name;
};

// One volume: a partition, a whole disk used as a volume, a multipath device or a
// logical volume.
struct BlSanVolumeInfo {
    std::string name;
    std::string dev_path;
    std::string mountpath;     // first entry of accessPath; empty when not mounted
    uint64_t disk_offset = 0;  // start on its disk, in 512-byte sectors
    uint64_t total_size = 0;   // bytes
    uint64_t left_size = 0;
    int is_system = 0;
    int is_boot = 0;
    std::string nt_path;
    int vol_type = 0;
    unsigned long stripe_size = 0;
    BlFileSystemType file_system_type = FS_UNKOWN;
    std::vector<std::string> accessPath;  // every mount directory, in mount-table order
    std::vector<BlSanVolumePlexInfo> volume_plex_info;
};

// One disk of the host.
struct BlSanDiskInfo {
    std::string disk_name;
    std::string serial_id;  // empty when the disk reports none; matches no disk then
    std::string id_scsi_serail;
    std::string disk_signature;
    BLStorageType drive_type = BL_ST_UNKOWN;
    BLStorageBusType bus_type = BL_SB_UNKNOWN;
    uint64_t total_size = 0;  // bytes
    BlPartitionType ptt_type = PT_UNKOWN;
    BlFileSystemType file_system_type = FS_UNKOWN;
    BLDevStatus status = BL_DS_UNKOWN;
    bool is_dynamic_disk = false;
    bool is_lvm = false;
    bool is_multipath = false;
    bool is_boot = false;
    int sector_size = 0;
    bool is_init = false;
    std::vector<BlSanPartitionInfo> part_info;  // never filled on Linux
    std::vector<BlSanVolumeInfo> vol_info;      // in /proc/partitions order
};

static_assert(std::is_nothrow_move_constructible<BlSanDiskInfo>::value &&
                  std::is_nothrow_move_constructible<BlSanVolumeInfo>::value,
              "disk lists move their records, never copy them");

}  // namespace bl
