/*
 * Runs the agent process from the command line to shutdown: restores SIGCHLD, parses options,
 * reads and re-marks the exit-status file, optionally forks a daemon, then initialises and starts
 * the agent singleton and waits for SIGTERM before stopping it. The exit-status file holds one
 * character: '1' is written at every start and '0' only after an orderly stop, so a '1' found at
 * the next start means the last run ended abnormally. With -b the starting process and the daemon
 * talk through two close-on-exec pipes. One carries the daemon's standard error until start-up;
 * the other carries a single int32 start-up status written by _ReportStartup. Signals are blocked
 * on the main thread before any service starts and are collected with sigwait.
 */
#include "bf_application.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bl_aes_encrypt.h"
#include "bl_arg_parser.h"
#include "bl_child.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_process.h"
#include "quv_agent.h"
#include "quv_agent_config.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

// Asks for an unlimited core size first. When that is refused (an unprivileged process may not
// raise its hard limit), it raises the soft limit to the current hard limit. The result is false
// only if the limits cannot be read or both changes fail.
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

BfApplication::BfApplication()
    : _lock_dir(DEFAULT_LOCK_DIR), _run_as_daemon(false), _exit_flag(false), _startup_fd(-1) {
  sigemptyset(&_mask);
  sigemptyset(&_old_mask);
}

BfApplication::~BfApplication() {}

int BfApplication::bf_main(int argc, char** argv) {
  // Inherited ignored, SIGCHLD would have the kernel reap every child (the
  // daemon too) before anything could wait for it.
  if (!bl::BlRestoreChildSignal()) {
    std::fprintf(stderr, "restore SIGCHLD error\n");
    return -1;
  }
  if (!ArgParse(argc, argv)) return -1;
  if (_exit_flag) return 0;
  // 0 when the file held '0' or did not exist yet, 1 when it held '1', and -1 when the file could
  // not be read or re-marked.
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
    // Only the daemon returns here; the starting process waits for its report.
    if (!_RunAsDaemon()) {
      std::fprintf(stderr, "run as daemon error\n");
      return -1;
    }
    // The pid file still names the parent; the lock itself stayed with us.
    bl::BlProcess::UpdatePidFile();
  }
  // From here on every failure goes through _StartupFailed, so a waiting starting process learns
  // of it through the status pipe.
  if (!_BlockSignal()) return _StartupFailed("block signal error");
  if (!_InitService()) return _StartupFailed("init service error");
  // The agent learns how the last run ended before it starts.
  bl::BlSingleton<quv::QUVAgent>::Instance().BeforeStart(status);
  if (!_StartService()) return _StartupFailed("start service error");
  // Reported only after Start has succeeded, so the starting process exits 0 only for a running
  // agent.
  _ReportStartup(0);
  // Blocks the main thread until SIGTERM sets _exit_flag.
  _WaitSignal();
  quv::QUVAgent& agent = bl::BlSingleton<quv::QUVAgent>::Instance();
  agent.BeforeStop();
  agent.Stop();
  agent.AfterStop();
  // "0" means an orderly stop: written only once everything has stopped.
  agent.Shutdown();
  if (_SetExitStatus('0') != 0) {
    // The next start will report an abnormal last exit; say why now.
    std::fprintf(stderr, "cannot write the exit status file %s\n", _ExitFilePath().c_str());
    CommonLog(bl::BL_LOG_LEVEL_ERROR, quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN),
              __FILE__, __LINE__, __FUNCTION__, "cannot write the exit status file %s", _ExitFilePath().c_str());
  }
  return 0;
}

int BfApplication::_StartupFailed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  // The starting process exits with this 255 once the failed daemon has ended.
  _ReportStartup(255);
  return -1;
}

bool BfApplication::ArgParse(int argc, char** argv) {
  // The program name is taken first so that argument errors and help text can show it.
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
    // Code 0 ends the parsed options. -h and -v return at once without applying the defaults,
    // because bf_main exits on _exit_flag.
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
  // "/usr/bin/quvagent" gives "quvagent"; a path without a slash is kept whole, and an empty argv
  // leaves an empty name.
  _proc_name = slash != nullptr ? slash + 1 : proc_path;
}

void BfApplication::_CheckAndSetConf() {
  // After the default is applied the directory is never empty, so back() always has a character to
  // read; "/etc/agent" becomes "/etc/agent/".
  if (_conf_dir.empty()) _conf_dir = DEFAULT_CONF_DIR;
  // The file name is joined to the directory directly.
  if (_conf_dir.back() != '/') _conf_dir += '/';
  if (_conf_file.empty()) _conf_file = quv::QUV_AGENT_CONFIG_FILE;
}

std::string BfApplication::GetDirPath(const std::string& full_path) {
  // "/a/b/status" gives "/a/b"; both "status" and "/status" give an empty string, the latter
  // because its slash is at position 0.
  size_t pos = full_path.rfind('/');
  return pos == std::string::npos ? std::string() : full_path.substr(0, pos);
}

// _lock_dir is joined without a separator, so it must end with '/', as the default does.
std::string BfApplication::_ExitFilePath() const { return _lock_dir + quv::QUV_AGENT_LOCK_FILE; }

int BfApplication::_CheckLastExitStatus() {
  const std::string path = _ExitFilePath();
  bl::BlDirectory::BlDirCreate(GetDirPath(path));
  // "e" is the glibc mode flag for close-on-exec, so the file is not inherited by programs the
  // agent runs.
  FILE* in = std::fopen(path.c_str(), "re");
  // No file means a first start: the file is created holding '1' and the last exit counts as
  // normal.
  if (in == nullptr) {
    FILE* out = std::fopen(path.c_str(), "we");
    if (out == nullptr) return -1;
    bool ok = std::fputc('1', out) != EOF;
    if (std::fclose(out) != 0) ok = false;
    return ok ? 0 : -1;
  }
  std::fclose(in);
  FILE* file = std::fopen(path.c_str(), "r+e");
  if (file == nullptr) return -1;
  char c = '1';
  // The first non-space character is the status, and an empty file reads as '1'. rewind is
  // required between reading and writing on an update stream; it also puts the new '1' over the
  // first byte.
  if (std::fscanf(file, " %c", &c) != 1) c = '1';
  std::rewind(file);
  bool ok = std::fputc('1', file) != EOF;
  if (std::fclose(file) != 0) ok = false;
  // A run whose "1" did not reach the file could later pass for an orderly stop.
  if (!ok) return -1;
  // '0' gives 0 and '1' gives 1; any other character gives another nonzero value, which bf_main
  // reports as abnormal.
  return c - '0';
}

int BfApplication::_SetExitStatus(char status) {
  const std::string path = _ExitFilePath();
  bl::BlDirectory::BlDirCreate(GetDirPath(path));
  // O_TRUNC leaves only the new character in the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = write(fd, &status, 1);
  } while (n < 0 && errno == EINTR);
  // fsync makes the '0' reach the disk before bf_main returns, so the orderly stop stays recorded
  // if the machine goes down right after.
  bool ok = n == 1 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

bool BfApplication::_RunAsDaemon() {
  int status_pipe[2];
  int text_pipe[2];
  // Both pipes are close-on-exec, so programs the agent runs later hold no ends that would keep
  // the starting process from seeing end-of-file.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(text_pipe, O_CLOEXEC) != 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return false;
  }
  // Flushing before fork keeps buffered output from being printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    for (int fd : {status_pipe[0], status_pipe[1], text_pipe[0], text_pipe[1]}) close(fd);
    return false;
  }
  if (child > 0) {
    // Closing its write ends lets the starting process see end-of-file once the daemon's ends are
    // closed.
    close(status_pipe[1]);
    close(text_pipe[1]);
    int result = _WaitForDaemon(child, status_pipe[0], text_pipe[0]);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips exit handlers and static destructors, so the starting process tears down nothing
    // it inherited along with the daemon.
    _exit(result);
  }
  close(status_pipe[0]);
  close(text_pipe[0]);
  // setsid detaches the daemon from the terminal's session and process group.
  if (setsid() < 0) return false;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  // Until start-up has been reported, what the daemon prints on standard error
  // goes to the starting process, which shows it.
  bool ok = dup2(null_fd, 0) == 0 && dup2(null_fd, 1) == 1 && dup2(text_pipe[1], 2) == 2;
  close(null_fd);
  close(text_pipe[1]);
  // The status pipe's write end stays open until _ReportStartup sends the result; if the daemon
  // ends first, the starting process reads end-of-file instead of a status.
  _startup_fd = status_pipe[1];
  return ok;
}

int BfApplication::_WaitForDaemon(pid_t child, int status_fd, int text_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartupWaitSeconds);
  // After the report, what is still on its way to standard error gets this long.
  const auto kDrain = std::chrono::seconds(2);
  // Before a report the wait is bounded by the deadline; after it, by kDrain more. For example, a
  // report at 3 s ends the wait by 5 s, or earlier once the text pipe closes.
  auto drain_until = deadline;
  int result = -1;
  bool have_status = false;
  struct pollfd fds[2] = {{status_fd, POLLIN, 0}, {text_fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (have_status ? drain_until : deadline) - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // A closed write end makes poll flag the descriptor with nothing to read; the read then
    // returns 0, and setting fd to -1 drops the pipe, since poll ignores negative descriptors.
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      char buf[4096];
      ssize_t got = read(fds[1].fd, buf, sizeof(buf));
      if (got > 0) {
        ssize_t ignored = write(2, buf, static_cast<size_t>(got));
        (void)ignored;
      } else if (got == 0 || errno != EINTR) {
        close(fds[1].fd);
        fds[1].fd = -1;
      }
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      int32_t reported = 0;
      // A status is taken only if all four bytes arrive in one read; end-of-file or a short read
      // means no report, and the pipe is closed either way.
      ssize_t got = read(fds[0].fd, &reported, sizeof(reported));
      if (got < 0 && errno == EINTR) continue;
      if (got == static_cast<ssize_t>(sizeof(reported))) {
        result = reported;
        have_status = true;
        drain_until = std::chrono::steady_clock::now() + kDrain;
      }
      close(fds[0].fd);
      fds[0].fd = -1;
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (have_status) {
    // A failed daemon still holds the pid lock until it has ended: answering
    // before that would let a start made right after this one exit 0 as
    // "already running" with no agent left.
    if (result != 0) _AwaitFailedDaemon(child);
    // Only the low byte survives as an exit status: 0 stays 0 and 255 stays 255.
    return result & 0xff;
  }
  // No report: the daemon ended during start-up, or it is still starting.
  int wstatus = 0;
  // Without a report, waits up to kDrain past the deadline for the daemon to end; a nonzero exit
  // code is passed on, while exit 0 or death by a signal becomes 255.
  while (std::chrono::steady_clock::now() < deadline + kDrain) {
    pid_t r = waitpid(child, &wstatus, WNOHANG);
    if (r == child) {
      if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) return WEXITSTATUS(wstatus);
      std::fprintf(stderr, "%s: the daemon ended during start-up\n", _proc_name.c_str());
      return 255;
    }
    // An error other than EINTR, such as no such child, ends the wait and leads to the time-out
    // message.
    if (r < 0 && errno != EINTR) break;
    bl::BlFunction::BlMSleep(50);
  }
  std::fprintf(stderr, "%s: the daemon did not report its start-up within %d s\n", _proc_name.c_str(),
               kStartupWaitSeconds);
  return 255;
}

void BfApplication::_AwaitFailedDaemon(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartupWaitSeconds);
  // Polls every 20 ms for up to kStartupWaitSeconds; an error other than EINTR ends the wait.
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(child, nullptr, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;
    bl::BlFunction::BlMSleep(20);
  }
  // It reported its failure and will not end: nothing of it may stay behind.
  std::fprintf(stderr, "%s: the failed daemon did not end within %d s; it was killed\n", _proc_name.c_str(),
               kStartupWaitSeconds);
  kill(child, SIGKILL);
  // The blocking wait after SIGKILL collects the child so it leaves no zombie.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BfApplication::_ReportStartup(int status) {
  // Nothing happens without -b or after the first report, because _startup_fd is set to -1 below.
  if (_startup_fd < 0) return;
  // Flushing first sends buffered standard-error text down the text pipe; replacing descriptor 2
  // then closes the daemon's copy of that pipe, which lets the starting process stop draining
  // early.
  std::fflush(stderr);
  // From here on the daemon's standard error goes where the rest of its output goes.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 2);
    close(null_fd);
  }
  // Sent as one int32 so the starting process can require exactly four bytes; closing the pipe
  // right after lets it see end-of-file.
  const int32_t value = status;
  ssize_t n;
  do {
    n = write(_startup_fd, &value, sizeof(value));
  } while (n < 0 && errno == EINTR);
  close(_startup_fd);
  _startup_fd = -1;
}

bool BfApplication::_BlockSignal() {
  // The set is blocked on the main thread before the service starts, so threads it creates inherit
  // the mask and these signals are left to sigwait here. Only SIGTERM ends the run; blocking
  // SIGHUP, SIGPIPE and SIGALRM keeps their default actions from ending the process.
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
    // A failed sigwait is only reported and retried.
    if (sigwait(&_mask, &signo) != 0) {
      std::fprintf(stderr, "[BfApplication::_WaitSignal] wait signal error\n");
      continue;
    }
    _SigHandler(signo);
  }
}

void BfApplication::_SigHandler(int signo) {
  // Other signals from the set are consumed without effect.
  if (signo == SIGTERM) _exit_flag = true;
}

void BfApplication::_LoadLinkKey() {
  std::string error;
  // An already loaded key is kept. BlAesDefaultInit runs only after a successful load, and the
  // error text is not used.
  if (BlAesHasKey()) return;
  if (BlAesLoadKeyFile(_conf_dir + BL_AES_KEY_FILE_NAME, &error)) BlAesDefaultInit();
}

bool BfApplication::_InitService() {
  quv::QUVConfigPath path;
  path.dir = _conf_dir;
  path.file = _conf_file;
  // path lives only for this call, so Init may not keep the pointer past its return.
  return bl::BlSingleton<quv::QUVAgent>::Instance().Init(static_cast<void*>(&path));
}

bool BfApplication::_StartService() { return bl::BlSingleton<quv::QUVAgent>::Instance().Start(); }
