#include "quv_agent.h"

#include <chrono>
#include <cstdio>

#include "bl_aes_encrypt.h"
#include "bl_log.h"
#include "bl_process.h"
#include "bl_sysinfo.h"
#include "quv_agent_config.h"
#include "quv_agent_shell_linux.h"
#include "quv_log_service.h"
#include "zq_agent_config.h"
#include "zq_common_error.h"

#define QUV_AGENT_LOG(level, format, ...)                                                              \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), \
            __FILE__, __LINE__, __FUNCTION__, format, ##__VA_ARGS__)

namespace quv {

QUVAgent::~QUVAgent() {
  Shutdown();
  // A task that the stopped pool left behind (stuck in the kernel) may still
  // use the handler: the process ends only when the kernel lets it go.
  _bf_client.WaitUnreferenced();
}

void QUVAgent::Shutdown() {
  // The shell calls it, and this object's destructor again.
  if (_shut_down) return;
  _shut_down = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentStopMs);
  // Scripts still running get their stop first, so that no worker of the pool
  // and neither the monitor nor the handshake waits on one below.
  QuvScriptStop::Request();
  // No stop-all from the quorum disk starts now, and the client thread is not
  // held in a handshake that waits for one.
  _event_handler.BeginShutdown();
  // The link threads and the task pool end here; the handler then receives no
  // further event while its own threads are stopped.
  _bf_client.Stop();
  _event_handler.Shutdown(deadline);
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

std::string QUVAgent::_LogDirectory() {
  std::string log_path;
  {
    ZqSysConfig shared;
    log_path = shared.GetLogPath();
  }
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "the log path is:%s", log_path.c_str());
  log_path += bl::BlSysInfo::GetProgramName();
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "the log path is:%s", log_path.c_str());
  return log_path;
}

bool QUVAgent::_StartupFailed(const std::string& reason) {
  // A failure before the log's own set-up still reaches the log, at the
  // default level; the log drops lines holding words such as "key", so the
  // reason is worded without them.
  if (!_log_ready) _log_ready = InitLogService(_LogDirectory().c_str(), bl::BL_LOG_LEVEL_INFO);
  QUV_AGENT_LOG(bl::BL_LOG_LEVEL_ERROR, "start-up failed: %s", reason.c_str());
  return false;
}

bool QUVAgent::Init(const char* dir, const char* file) {
  if (!_bf_client.Init(dir, file)) {
    // The framework printed its line on standard error already.
    const std::string& why = _bf_client.LoadError();
    return _StartupFailed(why.empty() ? std::string("the link settings of ") + dir + file + " cannot be used" : why);
  }
  if (!_event_handler.Init(this)) return _StartupFailed("a resource manager cannot be initialised");
  _bf_client.SetSockEventHandler(&_event_handler);
  _bf_client.SetLinkWatcher(&_event_handler);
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
  QUVAgentConfigService& conf = bl::BlSingleton<QUVAgentConfigService>::Instance();
  if (!conf.Init(const_cast<char*>(conf_path.c_str()))) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init config service failed");
    std::fprintf(stderr, "%s\n", conf.LastError().c_str());
    return _StartupFailed(conf.LastError());
  }
  if (!InitLogService(_LogDirectory().c_str(), conf.GetLogOutLevel())) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init log service failed");
    return false;
  }
  _log_ready = true;
  // The configuration was read before its log existed: its warnings go there
  // now, or on standard error alone when the level set drops warnings.
  for (const std::string& warning : conf.Warnings()) {
    if (conf.GetLogOutLevel() > bl::BL_LOG_LEVEL_WARN) {
      std::fprintf(stderr, "%s\n", warning.c_str());
    } else {
      QUV_AGENT_LOG(bl::BL_LOG_LEVEL_WARN, "%s", warning.c_str());
    }
  }
  {
    ZqSysConfig shared;
    _bf_client.SetClientUUID(shared.GetClientUUID().c_str());
    const std::string server_ip = shared.GetServerIP();
    _bf_client.SetServerIP(server_ip.c_str());
    if (server_ip.empty()) {
      // Not fatal (the agent keeps trying), but it cannot connect until the
      // shared file names the server and the agent is restarted.
      const std::string line = "no server address: ServerIP is missing or empty in " + ZqSysConfig::GetQxConfFile();
      std::fprintf(stderr, "%s\n", line.c_str());
      QUV_AGENT_LOG(bl::BL_LOG_LEVEL_ERROR, "%s", line.c_str());
    }
    if (conf.GetDoubleLinkFlag() == 0) _bf_client.SetMasterIP("0.0.0.0");
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the client uuid is:%s", shared.GetClientUUID().c_str());
  }
  // The key text was read from the key file by the daemon shell before any
  // thread existed; without it an encrypted link cannot authenticate.
  const std::string key_file = std::string(dir) + BL_AES_KEY_FILE_NAME;
  if (_bf_client.IsCryptoEnabled()) {
    if (!BlAesHasKey()) {
      std::string why = BlAesKeyFileFault();
      if (why.empty()) why = "has not been read";
      std::fprintf(stderr, "link encryption is on but the key file %s %s\n", key_file.c_str(), why.c_str());
      return _StartupFailed(std::string("link encryption is on but the link cipher file in ") + dir + " " + why);
    }
    // Every installation ships the same value: it proves nothing about either end.
    if (BlAesKeyDigestIs(QUV_SHIPPED_KEY_SHA256)) {
      QUV_AGENT_LOG(bl::BL_LOG_LEVEL_WARN,
                    "the link cipher file in %s holds the standard value every installation ships with: anyone "
                    "with a copy of the agent can authenticate to its server and read the link; give the agent "
                    "and the server a value of this site's own",
                    dir);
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
