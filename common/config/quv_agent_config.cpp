#include "quv_agent_config.h"

#include "bl_config_file.h"
#include "bl_log.h"
#include "bl_util.h"

namespace quv {

const char* const QUV_AGENT_CONFIG_FILE = "quvagent.conf";
const char* const QUV_AGENT_LOCK_FILE = "quvagent.exit";
const char* const QUV_AGENT_CONFIG_HOST_NAME = "HostName";
const char* const QUV_AGENT_CONFIG_LOG_PATH = "LogPath";
const char* const QUV_AGENT_CONFIG_LOG_OUT_LEVEL = "LogOutLevel";
const char* const QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG = "DoubleLinkFlag";
const char* const QUV_AGENT_CONFIG_HOST_UUID = "HostUUID";
const char* const QUV_AGENT_CONFIG_SERVER_IP = "ServerIP";
const char* const QUV_AGENT_CONFIG_SERVER_PORT = "ServerPort";
const char* const QUV_AGENT_CONFIG_MASTER_IP = "MasterIP";
const char* const QUV_AGENT_CONFIG_MASTER_PORT = "MasterPort";
const char* const QUV_AGENT_CONFIG_SLAVE_IP = "SlaveIP";
const char* const QUV_AGENT_CONFIG_SLAVE_PORT = "SlavePort";

bool QUVAgentConfigService::Init(void* context) {
  if (context == nullptr) return false;
  const char* path = static_cast<const char*>(context);
  bl::BlConfigFile file;
  if (!file.InitConfig(context)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load %s failed", path);
    return false;
  }
  if (!file.GetValueAsString(QUV_AGENT_CONFIG_HOST_NAME, &_host_name)) return false;
  if (!file.GetValueAsString(QUV_AGENT_CONFIG_LOG_PATH, &_log_path)) return false;
  if (!file.GetValueAsNum(QUV_AGENT_CONFIG_LOG_OUT_LEVEL, &_log_out_level)) return false;
  std::string flag;
  if (!file.GetValueAsString(QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG, &flag)) return false;
  _double_link_flag = bl::BlUtil::BlStringToNum<int>(flag);
  return true;
}

bool QUVAgentConfigService::UnInit(void* context) {
  (void)context;
  return true;
}

}  // namespace quv
