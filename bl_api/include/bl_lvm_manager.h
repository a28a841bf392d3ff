// The host's LVM2 volume groups, logical volumes and physical volumes, as the
// LVM2 tools ("vgs", "lvs", "pvs" and the change commands) report and change them.
//
// bl::BlLvmManager owns one list, the volume groups of its last full scan or load;
// everything else works on the host afresh. It holds no lock: one object is used by
// one thread at a time, and every user makes and destroys its own object (the
// singleton operations exist but nothing takes the process-wide instance).
//
// Every tool runs as an argument vector, never through a shell. Group and volume
// names are checked against LVM's own name rules and device paths must be absolute
// before anything runs; a refused value is the operation's false (or empty) result.
// As with the tools themselves, a change command's true result says that the tool
// ran; the commands that create something confirm it with a query afterwards.
// Nothing throws; only CreateSnapshot and LoadFromFile log. The tools run through
// the runner given to the constructor (bl_argv_runner.h); the static
// GetVGByDevice runs its tool itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bl_argv_runner.h"
#include "bl_singleton.h"

namespace bl {

// One logical volume.
struct BlLV {
  std::string vg_name;
  std::string lv_name;
  std::string lv_uuid;
  uint64_t lv_size = 0;  // bytes
  bool is_active = true;
  int is_sys = 0;   // mounted on "/"
  int is_swap = 0;  // in use as swap
  int is_home = 0;  // mounted on "/home"
};

// One physical volume.
struct BlPV {
  std::string vg_name;  // empty when it belongs to no group
  std::string pv_name;  // device path as "pvs" prints it
  std::string pv_uuid;
  uint64_t pv_size = 0;   // bytes
  uint64_t dev_size = 0;  // bytes of the underlying device
};

typedef std::vector<BlLV> BlLvList;
typedef std::vector<BlPV> BlPvList;

// One volume group with its volumes in the tools' output order.
struct BlVG {
  std::string vg_name;
  std::string vg_uuid;
  uint64_t vg_size = 0;       // bytes
  uint64_t vg_free_size = 0;  // bytes
  bool is_clustered = false;  // never set
  bool is_partial = false;    // never set
  int is_sys_vg = 0;          // one of its logical volumes is mounted on "/"
  BlLvList lvs;
  BlPvList pvs;
};

typedef std::vector<BlVG> BlVgList;

class BlLvmManager : public BlSingleton<BlLvmManager> {
 public:
  // `runner` runs the LVM2 tools and the listing tool that tells a logical
  // volume's mount point (fuzz targets hand it the tools' output).
  explicit BlLvmManager(BlArgvRunner runner = BlExeArgvRunner());

  // Life cycle of the singleton base: nothing to start or stop; both return true.
  bool Init(void* context) override;
  bool UnInit(void* context) override;

  // Scans (the list of the manager is only touched by ScanAllVolumeGroups).
  // Empties the list and appends every volume group of the host; false when a
  // "vgs" line is malformed or a group's logical-volume scan fails (the groups
  // appended before stay).
  bool ScanAllVolumeGroups();
  // Fills `bl_vg` with the named group and appends its volumes to its lists.
  bool ScanVolumeGroupByName(BlVG& bl_vg, const std::string& vg_name);
  const BlVgList& GetVGList() const { return _volume_groups; }
  // The first group with a logical volume mounted on "/", or null.
  BlVG* GetSysVG();
  // The list on standard output, one "Label:value" line per field.
  void Print();
  // The device-mapper name: both names with every "-" doubled, joined by "-".
  static std::string GetLvFullName(const std::string& vg_name, const std::string& lv_name);

  // Commands. Results as the header comment says.
  bool CreateVG(const char* vg_name, const std::vector<std::string>& device_list);
  bool RemoveVG(const char* vg_name);
  bool AddPV(const char* vg, const char* pv);
  bool RemovePV(const char* vg, const char* pv);
  bool ActivateVG(const char* vg);
  bool DeactivateVG(const char* vg);
  bool CreateLV(const char* name, uint64_t size, const char* vg);
  bool RemoveLV(const char* name, const char* vg);
  bool ActivateLV(const char* name, const char* vg);
  bool DeactivateLV(const char* name, const char* vg);
  bool CreateSnapshot(const char* name, const char* vg, const char* snap_name, uint64_t size);

  // Queries on one object.
  bool GetVGDetail(const char* vg, BlVG& bl_vg);
  bool VGExist(const char* vg);
  bool LVExist(const char* name, const char* vg);
  bool GetLVDetail(const char* name, const char* vg, BlLV& bl_lv);
  bool GetPVDetail(const char* device, BlPV& bl_pv);
  // The group that holds the device, or empty text (also for a device in no group).
  static std::string GetVGByDevice(const std::string& dev_path);

  // Saving and loading the list. The JSON text replaces the list; the XML file is
  // appended to it. SaveToFile is false when the file could not be written.
  bool SaveToStr(std::string& str);
  bool LoadFromStr(const char* str);
  bool SaveToFile(const char* file_name);
  bool LoadFromFile(const char* file_name);

  // LVM's rules for a group or volume name (also refusing a leading "-").
  static bool IsValidLvmName(const std::string& name);
  // An absolute device path without newline.
  static bool IsValidDevicePath(const std::string& path);

 private:
  bool _ScanVolumeGroups();
  bool _ScanLogicalVolumesByVG(BlVG& bl_vg);
  bool _ScanPhysicalVolumesByVG(BlVG& bl_vg);
  void _PrintVG(const BlVG& bl_vg);
  void _PrintLV(const BlLvList& lv_list);
  void _PrintPV(const BlPvList& pv_list);

  BlVgList _volume_groups;
  BlArgvRunner _run;
};

}  // namespace bl
