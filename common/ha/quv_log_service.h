// The agent's log modules and the one-time set-up of the log manager.
// InitLogService runs on the main thread during start-up, before the link
// threads exist; its result is the log manager's Init result.
#pragma once

namespace quv {

enum QUVModule {
  QUV_SYSTEM = 0,
  QUV_TASK = 1,
  QUV_CLUSTER = 2,
  QUV_SERVICE = 3,
  QUV_STORAGE = 4,
  QUV_NETWORK = 5,
  QUV_MAX = 6
};

extern const char* const g_module_names[QUV_MAX];

// log_path: the log directory without a final "/"; log_out_level 0 (trace) to 4 (error).
bool InitLogService(const char* log_path, int log_out_level);

}  // namespace quv
