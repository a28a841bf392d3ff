#include "quv_agent.h"

#include <cstdio>

#include "bl_aes_encrypt.h"
#include "bl_log.h"
#include "bl_process.h"
#include "bl_sysinfo.h"
#include "quv_agent_config.h"
#include "quv_log_service.h"
#include "zq_agent_config.h"
#include "zq_common_error.h"

#define QUV_AGENT_LOG(level, format, ...)                                                              \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), \
            __FILE__, __LINE__, __FUNCTION__, format, ##__VA_ARGS__)

namespace quv {

QUVAgent::~QUVAgent() {
  // The link threads and the task pool end here; the handler, destroyed next,
  // then receives no further event.
  _bf_client.Stop();
}

bool QUVAgent::Init(void* context) {
  if (context == nullptr) return false;
  QUVConfigPath* path = static_cast<QUVConfigPath*>(context);
  return Init(path->dir.c_str(), path->file.c_str());
}

bool QUVAgent::UnInit(void* context) {
  (void)context;
  return true;
}

bool QUVAgent::Init(const char* dir, const char* file) {
  if (!_bf_client.Init(dir, file)) return false;
  if (!_event_handler.Init(this)) return false;
  _bf_client.SetSockEventHandler(&_event_handler);
  {
    ZqSysConfig shared;
    if (shared.IsCryptoEnabled()) _bf_client.EnableCrypto();
  }
  {
    bl::BlDumpHandler dump;
    dump.SetDumpSavedDir("c:\\dump\\");
    dump.InitDumpHandler();
  }
  std::string conf_path = std::string(dir) + file;
  if (!bl::BlSingleton<QUVAgentConfigService>::Instance().Init(const_cast<char*>(conf_path.c_str()))) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init config service failed");
    return false;
  }
  QUVAgentConfigService& conf = bl::BlSingleton<QUVAgentConfigService>::Instance();
  std::string log_path;
  {
    ZqSysConfig shared;
    log_path = shared.GetLogPath();
  }
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "the log path is:%s", log_path.c_str());
  log_path += bl::BlSysInfo::GetProgramName();
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "the log path is:%s", log_path.c_str());
  if (!InitLogService(log_path.c_str(), conf.GetLogOutLevel())) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init log service failed");
    return false;
  }
  {
    ZqSysConfig shared;
    _bf_client.SetClientUUID(shared.GetClientUUID().c_str());
    _bf_client.SetServerIP(shared.GetServerIP().c_str());
    if (conf.GetDoubleLinkFlag() == 0) _bf_client.SetMasterIP("0.0.0.0");
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the client uuid is:%s", shared.GetClientUUID().c_str());
  }
  // The key text was read from the key file by the daemon shell before any
  // thread existed; without it an encrypted link cannot authenticate.
  const std::string key_file = std::string(dir) + BL_AES_KEY_FILE_NAME;
  if (_bf_client.IsCryptoEnabled()) {
    if (!BlAesHasKey()) {
      QUV_AGENT_LOG(bl::BL_LOG_LEVEL_ERROR, "link encryption is on but the key file %s is missing or malformed",
                    key_file.c_str());
      std::fprintf(stderr, "link encryption is on but the key file %s is missing or malformed\n",
                   key_file.c_str());
      return false;
    }
  } else {
    QUV_AGENT_LOG(bl::BL_LOG_LEVEL_WARN, "link encryption is off: the server link is neither authenticated nor encrypted");
  }
  return true;
}

void QUVAgent::BeforeStart(int status) {
  std::printf("[QUVAgent::BeforeStart] status:%d\n", status);
  std::fflush(stdout);
}

bool QUVAgent::Start() {
  if (!_bf_client.Start()) return false;
  QUV_AGENT_LOG(bl::BL_LOG_LEVEL_INFO, "QUVAgent start ok.");
  return true;
}

void QUVAgent::AfterStart() { QUV_AGENT_LOG(bl::BL_LOG_LEVEL_INFO, "[QUVAgent::AfterStart]"); }
void QUVAgent::BeforeStop() { QUV_AGENT_LOG(bl::BL_LOG_LEVEL_INFO, "[QUVAgent::BeforeStop]"); }
void QUVAgent::Stop() { QUV_AGENT_LOG(bl::BL_LOG_LEVEL_INFO, "QUVAgent stop."); }
void QUVAgent::AfterStop() { QUV_AGENT_LOG(bl::BL_LOG_LEVEL_INFO, "[QUVAgent::AfterStop]"); }

}  // namespace quv
