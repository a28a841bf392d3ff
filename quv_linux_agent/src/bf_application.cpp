#include "bf_application.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_aes_encrypt.h"
#include "bl_arg_parser.h"
#include "bl_file.h"
#include "bl_log.h"
#include "bl_process.h"
#include "quv_agent.h"
#include "quv_agent_config.h"

bool OpenCoreDump() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return false;
  struct rlimit unlimited;
  unlimited.rlim_cur = RLIM_INFINITY;
  unlimited.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &unlimited) == 0) return true;
  struct rlimit hard;
  hard.rlim_cur = limit.rlim_max;
  hard.rlim_max = limit.rlim_max;
  return setrlimit(RLIMIT_CORE, &hard) == 0;
}

BfApplication::BfApplication() : _lock_dir(DEFAULT_LOCK_DIR), _run_as_daemon(false), _exit_flag(false) {
  sigemptyset(&_mask);
  sigemptyset(&_old_mask);
}

BfApplication::~BfApplication() {}

int BfApplication::bf_main(int argc, char** argv) {
  if (!ArgParse(argc, argv)) return -1;
  if (_exit_flag) return 0;
  int status = _CheckLastExitStatus();
  if (status == -1) {
    std::fprintf(stderr, "check last exit status error\n");
    return -1;
  }
  std::printf("************* %s%s *************\n", _proc_name.c_str(),
              status == 0 ? " last exit normally" : " last exit abnormally");
  std::fflush(stdout);
  _LoadLinkKey();
  if (_run_as_daemon) {
    if (!_RunAsDaemon()) {
      std::fprintf(stderr, "run as daemon error\n");
      return -1;
    }
    // The pid file still names the parent; the lock itself stayed with us.
    bl::BlProcess::UpdatePidFile();
  }
  if (!_BlockSignal()) {
    std::fprintf(stderr, "block signal error\n");
    return -1;
  }
  if (!_InitService()) {
    std::fprintf(stderr, "init service error\n");
    return -1;
  }
  bl::BlSingleton<quv::QUVAgent>::Instance().BeforeStart(status);
  if (!_StartService()) {
    std::fprintf(stderr, "start service error\n");
    return -1;
  }
  _WaitSignal();
  quv::QUVAgent& agent = bl::BlSingleton<quv::QUVAgent>::Instance();
  agent.BeforeStop();
  agent.Stop();
  agent.AfterStop();
  _SetExitStatus('0');
  return 0;
}

bool BfApplication::ArgParse(int argc, char** argv) {
  _ParseProcName(argc > 0 ? argv[0] : "");
  // "daemon", "directory" and "file" are the names the help text shows.
  static const bl::BlArgParser::Option options[] = {
      {'h', "help", bl::BlArgParser::no},
      {'v', "version", bl::BlArgParser::no},
      {'b', "run as daemon", bl::BlArgParser::no},
      {'d', "config directory", bl::BlArgParser::yes},
      {'f', "config file name", bl::BlArgParser::yes},
      {'b', "daemon", bl::BlArgParser::no},
      {'d', "directory", bl::BlArgParser::yes},
      {'f', "file", bl::BlArgParser::yes},
      {0, nullptr, bl::BlArgParser::no},
  };
  bl::BlArgParser parser(argc, argv, options, false);
  if (!parser.error().empty()) {
    _ShowArgError(parser.error(), true);
    return false;
  }
  for (int i = 0; i < parser.arguments(); ++i) {
    int code = parser.code(i);
    if (code == 0) break;
    switch (code) {
      case 'b': _run_as_daemon = true; break;
      case 'd': _conf_dir = parser.argument(i); break;
      case 'f': _conf_file = parser.argument(i); break;
      case 'h':
        _ShowHelp();
        _exit_flag = true;
        return true;
      case 'v':
        _ShowVersion();
        _exit_flag = true;
        return true;
      default: break;
    }
  }
  _CheckAndSetConf();
  return true;
}

void BfApplication::_ShowArgError(const std::string& message, bool help) {
  if (!message.empty()) std::printf("%s: %s\n", _proc_name.c_str(), message.c_str());
  if (help) std::printf("Try '%s -h or --help' for more information.\n", _proc_name.c_str());
  std::fflush(stdout);
}

void BfApplication::_ShowHelp() {
  std::printf("Usage: %s [options]\nOptions:\n"
              "  -h, --help\t\tDisplay this help message and exit.\n"
              "  -v, --version\t\tDisplay version information and exit.\n"
              "  -b, --daemon\t\tRun this program as daemon.\n"
              "  -d, --directory\tThe directory of config\n"
              "  -f, --file\t\tThe config file name for this program.\n\n",
              _proc_name.c_str());
  std::fflush(stdout);
}

void BfApplication::_ShowVersion() {
  std::printf("v%d.%d\n", 1, 0);
  std::fflush(stdout);
}

void BfApplication::_ParseProcName(const char* proc_path) {
  const char* slash = std::strrchr(proc_path, '/');
  _proc_name = slash != nullptr ? slash + 1 : proc_path;
}

void BfApplication::_CheckAndSetConf() {
  if (_conf_dir.empty()) _conf_dir = DEFAULT_CONF_DIR;
  // The file name is joined to the directory directly.
  if (_conf_dir.back() != '/') _conf_dir += '/';
  if (_conf_file.empty()) _conf_file = quv::QUV_AGENT_CONFIG_FILE;
}

std::string BfApplication::GetDirPath(const std::string& full_path) {
  size_t pos = full_path.rfind('/');
  return pos == std::string::npos ? std::string() : full_path.substr(0, pos);
}

std::string BfApplication::_ExitFilePath() const { return _lock_dir + quv::QUV_AGENT_LOCK_FILE; }

int BfApplication::_CheckLastExitStatus() {
  const std::string path = _ExitFilePath();
  bl::BlDirectory::BlDirCreate(GetDirPath(path));
  FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) {
    FILE* out = std::fopen(path.c_str(), "we");
    if (out == nullptr) return -1;
    std::fputc('1', out);
    std::fclose(out);
    return 0;
  }
  std::fclose(in);
  FILE* file = std::fopen(path.c_str(), "r+e");
  if (file == nullptr) return -1;
  char c = '1';
  if (std::fscanf(file, " %c", &c) != 1) c = '1';
  std::rewind(file);
  std::fputc('1', file);
  std::fclose(file);
  return c - '0';
}

int BfApplication::_SetExitStatus(char status) {
  const std::string path = _ExitFilePath();
  bl::BlDirectory::BlDirCreate(GetDirPath(path));
  FILE* out = std::fopen(path.c_str(), "we");
  if (out == nullptr) return -1;
  std::fputc(status, out);
  std::fclose(out);
  return 0;
}

bool BfApplication::_RunAsDaemon() { return daemon(1, 0) == 0; }

bool BfApplication::_BlockSignal() {
  sigemptyset(&_mask);
  sigaddset(&_mask, SIGHUP);
  sigaddset(&_mask, SIGPIPE);
  sigaddset(&_mask, SIGALRM);
  sigaddset(&_mask, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &_mask, &_old_mask) != 0) {
    std::fprintf(stderr, "pthread_sigmask fail\n");
    return false;
  }
  return true;
}

void BfApplication::_WaitSignal() {
  while (!_exit_flag) {
    int signo = 0;
    if (sigwait(&_mask, &signo) != 0) {
      std::fprintf(stderr, "[BfApplication::_WaitSignal] wait signal error\n");
      continue;
    }
    _SigHandler(signo);
  }
}

void BfApplication::_SigHandler(int signo) {
  if (signo == SIGTERM) _exit_flag = true;
}

void BfApplication::_LoadLinkKey() {
  std::string error;
  if (BlAesHasKey()) return;
  if (BlAesLoadKeyFile(_conf_dir + BL_AES_KEY_FILE_NAME, &error)) BlAesDefaultInit();
}

bool BfApplication::_InitService() {
  quv::QUVConfigPath path;
  path.dir = _conf_dir;
  path.file = _conf_file;
  return bl::BlSingleton<quv::QUVAgent>::Instance().Init(static_cast<void*>(&path));
}

bool BfApplication::_StartService() { return bl::BlSingleton<quv::QUVAgent>::Instance().Start(); }
