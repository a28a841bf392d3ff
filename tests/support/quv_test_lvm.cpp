/*
 * Confines LVM tools to a test's own devices. The constructor writes an lvm.conf whose filters
 * accept only those devices and points LVM_SYSTEM_DIR at its folder, so every tool started through
 * Run while the object lives reads it. The destructor clears leftover groups and physical volumes
 * before restoring the variable, because the removal tools must still see that configuration.
 */
#include "quv_test_lvm.h"

#include <stdlib.h>
#include <unistd.h>

#include "bl_function.h"

namespace quvtest {

LvmSandbox::LvmSandbox(const std::vector<std::string>& devices) : _devices(devices), _had_env(false), _ok(false) {
  std::string accept;
  // Each device becomes an accept rule anchored at both ends, ahead of a final reject-all rule:
  // for /dev/loop3 the filter is [ "a|^/dev/loop3$|", "r|.*|" ].
  for (const std::string& d : devices) accept += "\"a|^" + d + "$|\", ";
  const std::string filter = "[ " + accept + "\"r|.*|\" ]";
  WriteFile(_dir / "lvm.conf",
            "devices {\n"
            "  filter = " + filter + "\n"
            "  global_filter = " + filter + "\n"
            "  obtain_device_list_from_udev = 0\n"
            "  external_device_info_source = \"none\"\n"
            "  use_devicesfile = 0\n"
            "  hints = \"none\"\n"
            "  scan_lvs = 0\n"
            "  md_component_detection = 0\n"
            "  multipath_component_detection = 0\n"
            "  fw_raid_component_detection = 0\n"
            "}\n"
            "activation {\n"
            "  udev_sync = 0\n"
            "  udev_rules = 0\n"
            "  monitoring = 0\n"
            "}\n"
            "global {\n"
            "  activation = 0\n"
            "  use_lvmlockd = 0\n"
            "  use_lvmpolld = 0\n"
            "  event_activation = 0\n"
            "  locking_dir = \"" + _dir.path() + "/lock\"\n"
            "}\n"
            "backup {\n"
            "  backup = 0\n"
            "  archive = 0\n"
            "}\n");
  const char* old = getenv("LVM_SYSTEM_DIR");
  _had_env = old != nullptr;
  // The old value and whether it existed are kept so the destructor can restore or unset it.
  if (old != nullptr) _old_env = old;
  setenv("LVM_SYSTEM_DIR", _dir.path().c_str(), 1);
  // The tools complain on standard error about every inherited descriptor.
  setenv("LVM_SUPPRESS_FD_WARNINGS", "1", 1);
  // With no devices the filter rejects everything, so the sandbox is not ok.
  _ok = !devices.empty();
}

LvmSandbox::~LvmSandbox() {
  for (const std::string& device : _devices) {
    std::string vg;
    Run({"pvs", "--noheadings", "-o", "vg_name", device}, &vg);
    vg.erase(0, vg.find_first_not_of(" \t\n"));
    // pvs pads the group name with blanks; after trimming, an empty name means the device holds no
    // group.
    vg.erase(vg.find_last_not_of(" \t\n") + 1);
    if (!vg.empty()) Run({"vgremove", "-f", vg});
    Run({"pvremove", "-ff", "-y", device});
  }
  if (_had_env) {
    setenv("LVM_SYSTEM_DIR", _old_env.c_str(), 1);
  } else {
    unsetenv("LVM_SYSTEM_DIR");
  }
}

std::string LvmSandbox::UniqueName(const std::string& prefix) { return prefix + std::to_string(getpid()); }

const bl::BlVG* FindGroup(const bl::BlVgList& list, const std::string& name) {
  for (const bl::BlVG& vg : list) {
    if (vg.vg_name == name) return &vg;
  }
  return nullptr;
}

bool LvmSandbox::Run(const std::vector<std::string>& argv, std::string* output) {
  bl::BlExecResult result;
  bool ok = bl::BlFunction::ExeArgv(argv, &result, true);
  // The output is filled whether or not the tool succeeded.
  if (output != nullptr) *output = result.output;
  return ok;
}

}  // namespace quvtest
