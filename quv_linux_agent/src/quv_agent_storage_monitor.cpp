/*
 * Logs each storage change notice with its type and raises the change flag.
 */
#include "quv_agent_storage_monitor.h"

#include "quv_agent_storage_log.h"

namespace quv {

int QuvAgentStorageMonitor::notifyStorageChange(int type, void* /*msg*/) {
  STORAGE_LOG(kStorageWarn, "get storage notify info,type=%d", type);
  _change_flag = true;
  return 0;
}

}  // namespace quv
