// Storage-change listener of the storage manager. The Linux storage layer never
// sends a change, so the flag stays false; nothing reads it.
//
// Owns: its flag. Threads: whoever the storage layer would notify; the flag is
// atomic. Failure: none.
#pragma once

#include <atomic>
#include <cstdint>

#include "bl_storage_mgr.h"

namespace quv {

class QuvAgentStorageMonitor : public bl::BLStorageMonitor {
 public:
  QuvAgentStorageMonitor() : _change_flag(false), _handle(0) {}

  // Logs the change type and raises the flag; msg is not read. Returns 0.
  int notifyStorageChange(int type, void* msg) override;
  void setChangeFlag(bool flag) { _change_flag = flag; }
  bool changeFlag() const { return _change_flag; }

 private:
  std::atomic<bool> _change_flag;
  uint32_t _handle;
};

}  // namespace quv
