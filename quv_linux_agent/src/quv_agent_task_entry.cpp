// The log lines of the resource managers' periodic pass. The log drops every
// line that holds a secret word ("pass", "key", ...), the function's name
// included: none of them may appear here.
#include "quv_agent_task_entry.h"

#include "quv_agent_storage_log.h"

namespace quv {

void QuvLogCheckOutcome(const char* list_key, const QuvPassOutcome& outcome) {
  if (outcome.busy) {
    STORAGE_LOG(kStorageInfo, "the %s task list was being changed when the periodic check began: left out", list_key);
  }
  if (outcome.moot != 0) {
    STORAGE_LOG(kStorageInfo, "the %s task list changed during the check: %d findings not reported", list_key,
                static_cast<int>(outcome.moot));
  }
  if (outcome.unwritten != 0) {
    STORAGE_LOG(kStorageWarn, "the %s task list stayed busy %u ms after the check: %d findings not reported",
                list_key, kWriteBackWaitMs, static_cast<int>(outcome.unwritten));
  }
}

}  // namespace quv
