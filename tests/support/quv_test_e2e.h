// The private machine of the end-to-end tests: the installed quvagent at its
// real paths inside private mount and network namespaces.
//
// EnterE2EMachine runs in main before any thread starts. It moves the whole test
// program into new mount and network namespaces, puts a private copy over /etc and
// tmpfs over /run, /opt and /var/log, puts the disk fixtures in place (fixture
// /sys/block, /dev, /proc/partitions and udev database: quv_test_disks.h, to which
// a test adds disks with quvtest::DiskFixtures), brings loopback up, installs the
// build there (program, configuration, key file, scripts folder, and
// /usr/bin/bl_lsblk through an overlay) and puts a shim folder first on PATH.
// The one stand-in it installs is "sudo" (missing on the test machine): it runs
// its command and records the signal mask it was started with in
// /run/quv-e2e-sigblk. LeaveE2EMachine removes the /etc copy.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quvtest {

extern const char* const kE2EAgent;     // the installed program
extern const char* const kE2EConfDir;   // its configuration folder, with the trailing "/"
extern const char* const kE2EExitFile;  // its exit-status file
extern const char* const kE2ELogDir;    // its log folder
extern const char* const kE2EShimDir;   // first on PATH: stand-ins for missing tools

// False, with the reason on standard error, when the machine cannot be set up.
bool EnterE2EMachine();
void LeaveE2EMachine();

// gtest main for an end-to-end test program: lists tests without root, else
// enters the machine, runs every test and leaves it.
int E2EMain(int argc, char** argv);

std::string Slurp(const std::string& path);
void Spit(const std::string& path, const std::string& text);
// Runs a fixed shell command line; true when it exited with 0.
bool ShOk(const std::string& cmd);

// One run of the installed agent with its standard output and error in files.
// The destructor kills and reaps a run that is still alive.
class AgentRun {
 public:
  explicit AgentRun(std::vector<std::string> args);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;
  pid_t pid() const { return _pid; }
  // The exit status (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then the seconds until it ended (-1 when it did not within 15 s).
  double Terminate(int* status);
  std::string Out() const { return Slurp(_out); }
  std::string Err() const { return Slurp(_err); }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = -1;
  std::string _out;
  std::string _err;
};

// The agent's link configuration and the shared client-agent file.
struct AgentSetup {
  int port = 9000;
  std::string server_ip = "127.0.0.1";
  int crypto = 0;  // shared file's EnableCrypto
  int double_link = 0;
  std::string master_ip = "0.0.0.0";
  std::string slave_ip = "0.0.0.0";
  int log_level = 2;
  int send_limit = 0;  // bytes per second per link, 0 unlimited
  bool shared_file = true;
};
void WriteAgentConfig(const AgentSetup& s);

// Removes what one run leaves behind: the exit-status file, the logs, the sudo record.
void ResetAgentState();
std::string AgentKeyFile();
// Every log file of the agent, each after a "== name" line.
std::string AgentLogText();
pid_t AgentPidFromFile();

Json::Value ParseJson(const std::string& text);
// A control request with the given head and extra members (",\"key\":...").
std::string ControlRequest(int type, int code, const std::string& extra = "");

}  // namespace quvtest
