// The agent's own keys of its configuration file (quvagent.conf) and the names
// shared with the set-up tool.
//
// QUVAgentConfigService is a process-wide singleton loaded once on the main
// thread during start-up and read afterwards by the same start-up code; it has
// no lock. It owns copies of the values only. Init fails (false) when the file
// cannot be loaded or a required key is missing; LastError() then says which key
// of which file. LogOutLevel and DoubleLinkFlag are read as far as their text
// holds a number (leading blanks, a sign, digits; none gives 0) and a number is
// kept as it is: such a value does not fail the load. Warnings() then holds one
// line per value whose text was not a plain number, or per level outside 0 to 4,
// naming the key, the file and the value used; Init logs nothing of it, since the
// log is set up only afterwards (the caller logs them). The agent never writes
// the file.
#pragma once

#include <string>
#include <vector>

#include "bl_singleton.h"

namespace quv {

extern const char* const QUV_AGENT_CONFIG_FILE;
extern const char* const QUV_AGENT_LOCK_FILE;
extern const char* const QUV_AGENT_CONFIG_HOST_NAME;
extern const char* const QUV_AGENT_CONFIG_LOG_PATH;
extern const char* const QUV_AGENT_CONFIG_LOG_OUT_LEVEL;
extern const char* const QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG;
extern const char* const QUV_AGENT_CONFIG_HOST_UUID;
extern const char* const QUV_AGENT_CONFIG_SERVER_IP;
extern const char* const QUV_AGENT_CONFIG_SERVER_PORT;
extern const char* const QUV_AGENT_CONFIG_MASTER_IP;
extern const char* const QUV_AGENT_CONFIG_MASTER_PORT;
extern const char* const QUV_AGENT_CONFIG_SLAVE_IP;
extern const char* const QUV_AGENT_CONFIG_SLAVE_PORT;

class QUVAgentConfigService : public bl::BlSingleton<QUVAgentConfigService> {
 public:
  // context: the configuration file's path as a NUL-terminated text.
  bool Init(void* context) override;
  bool UnInit(void* context) override;

  const std::string& GetHostName() const { return _host_name; }
  const std::string& GetHostUUID() const { return _host_uuid; }
  const std::string& GetLogPath() const { return _log_path; }
  int GetLogOutLevel() const { return _log_out_level; }
  int GetDoubleLinkFlag() const { return _double_link_flag; }
  // Why the last Init failed (key and file); empty after a success.
  const std::string& LastError() const { return _error; }
  // What the last Init read otherwise than its text says; empty when nothing.
  const std::vector<std::string>& Warnings() const { return _warnings; }

 protected:
  friend class bl::BlSingleton<QUVAgentConfigService>;
  QUVAgentConfigService() = default;

 private:
  std::string _host_name;
  std::string _host_uuid;
  std::string _log_path;
  int _log_out_level = 0;
  int _double_link_flag = 0;
  std::string _error;
  std::vector<std::string> _warnings;
};

}  // namespace quv
