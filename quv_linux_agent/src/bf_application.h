// The daemon shell: gives SIGCHLD its default disposition back, parses the
// command line, keeps the exit-status file, turns the process into a daemon on
// request, blocks the signals it handles, drives
// the service object's lifecycle and waits for SIGTERM.
//
// Owns the parsed settings and the signal sets; runs on the main thread only.
// Every failure prints its text on standard error and makes bf_main return -1.
// With -b the starting process forks the daemon and waits (up to
// kStartupWaitSeconds) for the daemon's report of its start-up, showing on its
// own standard error what the daemon printed there meanwhile; it then exits
// with 0 or, once a failed daemon has ended, the failure status (255). The
// orderly exit status "0" is written only after the service object has
// stopped everything it ran.
#ifndef BF_APPLICATION_H
#define BF_APPLICATION_H

#include <signal.h>
#include <sys/types.h>

#include <string>

#define DEFAULT_CONF_DIR "/etc/zq_agent/vornask_quvagent/"
#define DEFAULT_LOCK_DIR "/opt/zq_agent/vornask_quvagent/"

// How long `quvagent -b` waits for the daemon's start-up report.
const int kStartupWaitSeconds = 10;

// Raises the core-file size limit; true on success.
bool OpenCoreDump();

class BfApplication {
 public:
  BfApplication();
  ~BfApplication();
  BfApplication(const BfApplication&) = delete;
  BfApplication& operator=(const BfApplication&) = delete;

  int bf_main(int argc, char** argv);
  bool ArgParse(int argc, char** argv);

  // Where the exit-status file lives; tests point it elsewhere.
  void SetLockDir(const std::string& dir) { _lock_dir = dir; }
  const std::string& GetConfDir() const { return _conf_dir; }
  const std::string& GetConfFile() const { return _conf_file; }
  bool RunAsDaemonFlag() const { return _run_as_daemon; }
  bool ExitFlag() const { return _exit_flag; }

  int _CheckLastExitStatus();
  int _SetExitStatus(char status);
  static std::string GetDirPath(const std::string& full_path);

 private:
  // Forks; the starting process never returns (it exits with the daemon's
  // start-up result), the daemon returns true once detached.
  bool _RunAsDaemon();
  // The starting process: the daemon's reported status, its exit status when it
  // ended without a report, or 255.
  int _WaitForDaemon(pid_t child, int status_fd, int text_fd);
  // The starting process, after a failure report: waits until the daemon has
  // ended (killed past kStartupWaitSeconds), so the pid lock is free again.
  void _AwaitFailedDaemon(pid_t child);
  // Tells the starting process (if any) the start-up result; standard error
  // goes to /dev/null from here on.
  void _ReportStartup(int status);
  // Prints the failure, reports it and gives bf_main's result.
  int _StartupFailed(const char* message);
  void _ShowArgError(const std::string& message, bool help);
  void _ShowHelp();
  void _ShowVersion();
  void _ParseProcName(const char* proc_path);
  void _CheckAndSetConf();
  const std::string& _GetProcName() { return _proc_name; }
  bool _BlockSignal();
  void _WaitSignal();
  void _SigHandler(int signo);
  bool _InitService();
  bool _StartService();
  // Reads the link key file of the configuration directory; a failure is only
  // remembered here (the service decides whether the link needs the key).
  void _LoadLinkKey();
  std::string _ExitFilePath() const;

  std::string _conf_dir;
  std::string _conf_file;
  std::string _proc_name;
  std::string _lock_dir;
  bool _run_as_daemon;
  bool _exit_flag;
  sigset_t _mask;
  sigset_t _old_mask;
  int _startup_fd;  // the daemon's end of the start-up report; -1 when none
};

#endif  // BF_APPLICATION_H
