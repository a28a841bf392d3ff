/*
 * Loads the agent configuration into the singleton. Init reads the file whose path is the context,
 * fails with _error set when the file cannot be loaded or any of four required keys is absent,
 * then copies the host name and log path and converts the two numeric keys, recording odd values
 * as warnings instead of failing. UnInit does nothing.
 */
#include "quv_agent_config.h"

#include <climits>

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
  // Cleared first so that LastError and Warnings describe only this call, even after an early
  // return.
  _error.clear();
  _warnings.clear();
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
    // Every required key is checked before any value is copied, so a failed load leaves the
    // earlier fields as they were.
    if (!file.GetValueAsString(key, nullptr)) {
      _error = std::string(key) + " is missing in " + path;
      return false;
    }
  }
  file.GetValueAsString(QUV_AGENT_CONFIG_HOST_NAME, &_host_name);
  file.GetValueAsString(QUV_AGENT_CONFIG_LOG_PATH, &_log_path);
  // Both numbers are read as far as the text holds one (none: 0), so a file
  // that an older agent accepted still starts this one; a value that is not
  // what it says is reported rather than refused.
  const struct {
    const char* key;
    int* field;
    bool is_level;
  } numbers[] = {
      {QUV_AGENT_CONFIG_LOG_OUT_LEVEL, &_log_out_level, true},
      {QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG, &_double_link_flag, false},
  };
  for (const auto& n : numbers) {
    std::string text;
    file.GetValueAsString(n.key, &text);
    *n.field = bl::BlUtil::BlStringToNum<int>(text);
    // Worded without the log's secret words, which would drop the line.
    const std::string used = "; the value used is " + std::to_string(*n.field);
    // The full int range makes this only a test of whether the whole text is one plain number:
    // "3x" keeps 3 and warns that it is not plain, while a level of 7 keeps 7 and warns that it is
    // outside the levels.
    if (!bl::BlUtil::BlParseInt(text, INT_MIN, INT_MAX, nullptr)) {
      _warnings.push_back(std::string(n.key) + " in " + path + " is not a plain number" + used);
    } else if (n.is_level && (*n.field < bl::BL_LOG_LEVEL_TRACE || *n.field > bl::BL_LOG_LEVEL_ERROR)) {
      _warnings.push_back(std::string(n.key) + " in " + path + " is outside the levels 0 to 4" + used);
    }
  }
  return true;
}

bool QUVAgentConfigService::UnInit(void* context) {
  (void)context;
  return true;
}

}  // namespace quv
