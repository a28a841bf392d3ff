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
  _error.clear();
  if (context == nullptr) return false;
  const char* path = static_cast<const char*>(context);
  bl::BlConfigFile file;
  if (!file.InitConfig(context)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Load %s failed", path);
    _error = std::string("cannot read the agent configuration ") + path;
    return false;
  }
  for (const char* key : {QUV_AGENT_CONFIG_HOST_NAME, QUV_AGENT_CONFIG_LOG_PATH, QUV_AGENT_CONFIG_LOG_OUT_LEVEL,
                          QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG}) {
    if (!file.GetValueAsString(key, nullptr)) {
      _error = std::string(key) + " is missing in " + path;
      return false;
    }
  }
  file.GetValueAsString(QUV_AGENT_CONFIG_HOST_NAME, &_host_name);
  file.GetValueAsString(QUV_AGENT_CONFIG_LOG_PATH, &_log_path);
  // A level that is not one of the five would let every line through (or none).
  const struct {
    const char* key;
    long long min;
    long long max;
    int* field;
  } numbers[] = {
      {QUV_AGENT_CONFIG_LOG_OUT_LEVEL, bl::BL_LOG_LEVEL_TRACE, bl::BL_LOG_LEVEL_ERROR, &_log_out_level},
      {QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG, -2147483648LL, 2147483647LL, &_double_link_flag},
  };
  for (const auto& n : numbers) {
    std::string text;
    file.GetValueAsString(n.key, &text);
    long long value = 0;
    if (!bl::BlUtil::BlParseInt(text, n.min, n.max, &value)) {
      _error = std::string("invalid ") + n.key + " in " + path + ": \"" + text + "\" is not a number from " +
               std::to_string(n.min) + " to " + std::to_string(n.max);
      return false;
    }
    *n.field = static_cast<int>(value);
  }
  return true;
}

bool QUVAgentConfigService::UnInit(void* context) {
  (void)context;
  return true;
}

}  // namespace quv
