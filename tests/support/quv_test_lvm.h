// LVM for root tests: a private LVM configuration that sees only the test's own
// loop devices (quv_test_loop.h). LVM metadata lives on those devices, which
// other processes can see: the sandbox removes what is left on them, and names
// are made unique per process. This kernel has no device-mapper, so activation is
// off and no logical volume ever gets a node of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bl_lvm_manager.h"
#include "bl_test_support.h"

namespace quvtest {

// The group of that name in the list, or null.
const bl::BlVG* FindGroup(const bl::BlVgList& list, const std::string& name);

// A private LVM configuration (LVM_SYSTEM_DIR) for the lifetime of the object:
// the device filter accepts only `devices`, activation is off, no locking daemon,
// no metadata backups, locks in its own directory. The destructor removes every
// volume group and physical volume on those devices and restores the environment.
class LvmSandbox {
 public:
  explicit LvmSandbox(const std::vector<std::string>& devices);
  ~LvmSandbox();
  LvmSandbox(const LvmSandbox&) = delete;
  LvmSandbox& operator=(const LvmSandbox&) = delete;

  bool ok() const { return _ok; }
  // `prefix` followed by the process id: unique among concurrent test runs.
  static std::string UniqueName(const std::string& prefix);
  // Runs an LVM tool with the sandbox's configuration; true when it exited with 0.
  static bool Run(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  TempDir _dir;
  std::vector<std::string> _devices;
  bool _had_env;
  std::string _old_env;
  bool _ok;
};

}  // namespace quvtest
