// The LVM manager's scan on any output of the LVM2 tools ("vgs", both forms of
// "lvs", "pvs") and of the listing tool that tells a logical volume's mount
// point, handed in through the manager's runner. A scan that succeeds must
// hold only well-formed records (names, UUIDs, non-zero sizes, every volume
// under its own group, the root-volume flags consistent); the single-group
// scan and the queries must read the same lines as the full scan does, every
// group holding the physical volumes "pvs" lists under it; and the
// list, saved as JSON text and as an XML file, must load back equal.
//
// Input: sections cut at "%%" lines: exit statuses ("vgs lvs-with-lv_active
// lvs pvs listing"), then the outputs of "vgs", "lvs" with the lv_active
// column, "lvs" without it, "pvs", and "bl_lsblk -J" for every volume.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "bl_lvm_manager.h"
#include "fuzz_lvm_lists.h"
#include "fuzz_support.h"

namespace {

struct Outputs {
  int status[5] = {0, 0, 0, 0, 0};
  std::string vgs, lvs_active, lvs, pvs, listing;
};

// The columns asked for ("-o"), which tell the stand-in which listing to print.
std::string Columns(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-o") return argv[i + 1];
  }
  return std::string();
}

// The lines of an output as the manager receives them.
std::vector<std::string> Pieces(const std::string& output) {
  bl::BlExecResult r;
  quvfuzz::FakeRun(output, 0, &r);
  return r.lines;
}

// The rest of the first "vgs" line whose first word is `vg`, as "vgs" prints
// it for that group alone (the stand-in of its detail and size queries).
std::string VgsLineOf(const std::string& vgs, const std::string& vg, bool size_only) {
  for (const std::string& line : Pieces(vgs)) {
    std::istringstream in(line);
    std::string name, uuid, size;
    in >> name;
    if (name != vg) continue;
    if (!size_only) return line.substr(line.find(name) + name.size()) + "\n";
    in >> uuid >> size;
    return "  " + size + "\n";
  }
  return std::string();
}

// The second word of every line of a "lvs" listing, as "lvs -o lv_name" prints
// the names.
std::string LvNames(const std::string& lvs) {
  std::string out;
  for (const std::string& line : Pieces(lvs)) {
    std::istringstream in(line);
    std::string uuid, name;
    in >> uuid >> name;
    out += "  " + name + "\n";
  }
  return out;
}

bool Run(const Outputs& out, const std::vector<std::string>& argv, bl::BlExecResult* r) {
  if (argv.empty()) quvfuzz::Contradiction("an empty command");
  for (const std::string& a : argv) {
    if (a.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
      quvfuzz::Contradiction("an argument holds a line break or NUL");
    }
  }
  const std::string& tool = argv[0];
  if (tool == "vgs") {
    if (Columns(argv) == "vg_name,vg_uuid,vg_size,vg_free") return quvfuzz::FakeRun(out.vgs, out.status[0], r);
    if (!bl::BlLvmManager::IsValidLvmName(argv.back())) quvfuzz::Contradiction("a group name refused by LVM ran");
    return quvfuzz::FakeRun(VgsLineOf(out.vgs, argv.back(), Columns(argv) == "vg_size"), 0, r);
  }
  if (tool == "lvs") {
    if (!bl::BlLvmManager::IsValidLvmName(argv.back())) quvfuzz::Contradiction("a group name refused by LVM ran");
    const std::string columns = Columns(argv);
    if (columns == "lv_name") return quvfuzz::FakeRun(LvNames(out.status[1] == 0 ? out.lvs_active : out.lvs), 0, r);
    if (columns == "lv_uuid,lv_name,lv_size,lv_active") return quvfuzz::FakeRun(out.lvs_active, out.status[1], r);
    return quvfuzz::FakeRun(out.lvs, out.status[2], r);
  }
  if (tool == "pvs") return quvfuzz::FakeRun(out.pvs, out.status[3], r);
  if (tool == "/usr/bin/bl_lsblk") return quvfuzz::FakeRun(out.listing, out.status[4], r);
  quvfuzz::Contradiction("a tool the scan does not use was run");
}

// The physical volumes "pvs" lists under the group `vg`, in its order, each
// as "uuid name size dev_size" read as a text stream reads them.
std::vector<std::string> PvsOf(const std::string& pvs, const std::string& vg) {
  std::vector<std::string> out;
  for (const std::string& line : Pieces(pvs)) {
    std::istringstream in(line);
    std::string uuid, name, group;
    uint64_t size = 0, dev_size = 0;
    in >> uuid >> name >> size >> dev_size >> group;
    if (group == vg) out.push_back(uuid + " " + name + " " + std::to_string(size) + " " + std::to_string(dev_size));
  }
  return out;
}

void CheckScanned(const bl::BlVgList& list, const std::string& pvs) {
  for (const bl::BlVG& vg : list) {
    if (!bl::BlLvmManager::IsValidLvmName(vg.vg_name) || vg.vg_uuid.empty() || vg.vg_size == 0) {
      quvfuzz::Contradiction("a scanned group without a valid name, a UUID or a size");
    }
    int sys = 0;
    for (const bl::BlLV& lv : vg.lvs) {
      if (lv.vg_name != vg.vg_name || lv.lv_name.empty() || lv.lv_uuid.empty() || lv.lv_size == 0) {
        quvfuzz::Contradiction("a scanned volume without its group, a name, a UUID or a size");
      }
      if (lv.is_sys + lv.is_swap + lv.is_home > 1) quvfuzz::Contradiction("a volume with two mount roles");
      sys += lv.is_sys;
    }
    if (vg.is_sys_vg != (sys > 0 ? 1 : 0)) quvfuzz::Contradiction("the root-group flag does not follow its volumes");
    std::vector<std::string> listed;
    for (const bl::BlPV& pv : vg.pvs) {
      if (pv.vg_name != vg.vg_name) quvfuzz::Contradiction("a physical volume listed under another group");
      listed.push_back(pv.pv_uuid + " " + pv.pv_name + " " + std::to_string(pv.pv_size) + " " +
                       std::to_string(pv.dev_size));
    }
    if (listed != PvsOf(pvs, vg.vg_name)) {
      quvfuzz::Contradiction("a group's physical volumes are not the lines \"pvs\" lists under it, in order");
    }
  }
}

bool UniqueGroupNames(const bl::BlVgList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (list[i].vg_name == list[j].vg_name) return false;
    }
  }
  return true;
}

// The queries of every group (a group listed twice has no answer of its own).
void CheckQueries(bl::BlLvmManager& lvm, const bl::BlVgList& list) {
  if (!UniqueGroupNames(list)) return;
  for (size_t i = 0; i < list.size() && i < 4; ++i) {
    const bl::BlVG& vg = list[i];
    if (!lvm.VGExist(vg.vg_name.c_str())) quvfuzz::Contradiction("a scanned group does not exist");
    bl::BlVG detail;
    if (!lvm.GetVGDetail(vg.vg_name.c_str(), detail) || detail.vg_uuid != vg.vg_uuid || detail.vg_size != vg.vg_size ||
        detail.vg_free_size != vg.vg_free_size) {
      quvfuzz::Contradiction("a group's details differ from its line in the full scan");
    }
    bl::BlVG alone;
    if (!lvm.ScanVolumeGroupByName(alone, vg.vg_name) || !quvfuzz::SameVg(alone, vg)) {
      quvfuzz::Contradiction("the scan of one group differs from its part of the full scan");
    }
    for (const bl::BlLV& lv : vg.lvs) {
      if (!bl::BlLvmManager::IsValidLvmName(lv.lv_name)) continue;
      const bl::BlLV* first = &lv;
      for (const bl::BlLV& other : vg.lvs) {
        if (other.lv_name == lv.lv_name) {
          first = &other;
          break;
        }
      }
      bl::BlLV found;
      if (!lvm.GetLVDetail(lv.lv_name.c_str(), vg.vg_name.c_str(), found) || found.lv_uuid != first->lv_uuid ||
          found.lv_size != first->lv_size || found.is_active != first->is_active) {
        quvfuzz::Contradiction("a volume's details differ from its line in the scan");
      }
      if (!lvm.LVExist(lv.lv_name.c_str(), vg.vg_name.c_str())) {
        quvfuzz::Contradiction("a scanned volume does not exist");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> s = quvfuzz::Sections(data, size, 6);
  Outputs out;
  std::istringstream codes(s[0]);
  for (int& status : out.status) {
    if (!(codes >> status)) break;
  }
  out.vgs = s[1];
  out.lvs_active = s[2];
  out.lvs = s[3];
  out.pvs = s[4];
  out.listing = s[5];

  bl::BlLvmManager lvm([&out](const std::vector<std::string>& argv, bl::BlExecResult* r, bool, int) {
    return Run(out, argv, r);
  });
  const bool scanned = lvm.ScanAllVolumeGroups();
  const bl::BlVgList list = lvm.GetVGList();
  CheckScanned(list, out.pvs);
  const bl::BlVG* first_root = nullptr;
  for (const bl::BlVG& vg : list) {
    if (vg.is_sys_vg == 1) {
      first_root = &vg;
      break;
    }
  }
  const bl::BlVG* sys = lvm.GetSysVG();
  if ((sys == nullptr) != (first_root == nullptr) || (sys != nullptr && !quvfuzz::SameVg(*sys, *first_root))) {
    quvfuzz::Contradiction("GetSysVG is not the first group holding the root volume");
  }
  if (scanned) CheckQueries(lvm, list);
  quvfuzz::CheckRoundTrips(lvm, quvfuzz::ScratchPath("lvm.xml"));
  return 0;
}
