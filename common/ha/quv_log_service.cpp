/*
 * Registers one log module per name in g_module_names and logs the requested level. It then
 * creates the log directory and gives the singleton log manager that directory, the output level
 * and the module set. The call returns the manager's Init result.
 */
#include "quv_log_service.h"

#include <string>

#include "bl_file.h"
#include "bl_log.h"
#include "bl_log_manager.h"
#include "zq_common_error.h"

namespace quv {

const char* const g_module_names[QUV_MAX] = {"System", "Task", "Cluster", "Service", "Storage", "Network"};

bool InitLogService(const char* log_path, int log_out_level) {
  bl::LogInfoSet modules;
  for (int id = 0; id < QUV_MAX; ++id) modules.push_back(bl::LogInfo(id, g_module_names[id]));
  CommonLog(bl::BL_LOG_LEVEL_INFO, QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN),
            __FILE__, __LINE__, __FUNCTION__, "the log out level is:%d", log_out_level);
  // A null path becomes an empty directory name, because building a std::string from a null
  // pointer is undefined.
  const std::string dir = log_path != nullptr ? log_path : "";
  bl::BlDirectory::BlDirCreate(dir);
  bl::BlLogManager& manager = bl::BlSingleton<bl::BlLogManager>::Instance();
  manager.SetLogDir(dir);
  manager.SetOutputLevel(log_out_level);
  return manager.Init(&modules);
}

}  // namespace quv
