// LVM for root tests: a private LVM configuration that sees only the test's own
// loop devices (quv_test_loop.h), and a private /dev in which a test creates
// stand-in device nodes (this kernel has no device-mapper, so no logical volume
// ever gets a node of its own). LVM metadata lives on the loop devices, which
// other processes can see: the sandbox removes what is left on them, and names
// are made unique per process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bl_test_support.h"

namespace quvtest {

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

// For use inside RunInPrivateMountNamespace: mounts a tmpfs over /dev holding the
// usual character nodes (null, zero, full, random, urandom) and a copy of the
// nodes named in `keep`. False when a step fails.
bool MountPrivateDev(const std::vector<std::string>& keep);
// Creates a block node (and its missing parent directories) with the numbers of `devno`.
bool MakeBlockNode(const std::string& path, dev_t devno);

}  // namespace quvtest
