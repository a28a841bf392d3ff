/*
 * Sets up the private machine the end-to-end tests run in and gives them helpers to drive the
 * installed agent. E2EMain enters the machine, runs every test and then leaves it. EnterE2EMachine
 * makes new mount and network namespaces, lays a private /etc copy and tmpfs folders over the real
 * paths, installs the build there and puts a sudo shim first on PATH. Tests then write
 * configuration with WriteAgentConfig, start the agent through AgentRun, and read its output
 * files, logs, pid file and exit status. The only state kept between entering and leaving is
 * g_etc_copy.
 */
#include "quv_test_e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "quv_test_disks.h"

namespace quvtest {

const char* const kE2EAgent = "/opt/zq_agent/vornask_quvagent/quvagent";
const char* const kE2EConfDir = "/etc/zq_agent/vornask_quvagent/";
const char* const kE2EExitFile = "/opt/zq_agent/vornask_quvagent/quvagent.exit";
const char* const kE2ELogDir = "/var/log/brenvik/quvagent";
const char* const kE2EShimDir = "/run/quv-e2e-shim";

namespace {
// The temporary folder that holds the /etc copy. LeaveE2EMachine treats it being empty as "nothing
// to undo", so it is cleared once that work is done.
std::string g_etc_copy;
}

// Reads the whole file as bytes. When the file cannot be opened, the stream copies nothing, so the
// result is an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes the text. A failure to open is not reported.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// std::system returns the raw wait status, so only a shell that exited normally with code 0 counts
// as success.
bool ShOk(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

AgentRun::AgentRun(std::vector<std::string> args) {
  // A per-program counter gives each run its own pair of files. For example, the third AgentRun
  // writes /run/agent-out-3 and /run/agent-err-3.
  static int counter = 0;
  ++counter;
  _out = "/run/agent-out-" + std::to_string(counter);
  _err = "/run/agent-err-" + std::to_string(counter);
  // Only the child takes the branch below and it never returns from it. The parent just keeps the
  // pid, which stays -1 when fork fails, so the destructor then skips the kill.
  _pid = fork();
  if (_pid == 0) {
    int o = open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kE2EAgent));
    // `args` is this constructor's own by-value copy and lives in the child until execv, so
    // pointers into its strings stay valid.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    // A forked child inherits the forking thread's blocked-signal mask, and execv keeps it.
    // Clearing the mask means the agent starts with no blocked signals, so the SIGTERM sent by
    // Terminate can reach it.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(kE2EAgent, argv.data());
    // Runs only when execv fails. Wait then reports 127.
    _exit(127);
  }
}

AgentRun::~AgentRun() {
  // Only a child that was started and not yet reaped is killed. The 5 s wait reaps it, so no
  // zombie outlives the object.
  if (_pid > 0 && !_reaped) {
    kill(_pid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

// Polls waitpid with WNOHANG every 20 ms until the deadline. Once reaped, the status is cached, so
// later calls return it at once. A timeout returns -1 and leaves _reaped false, so a later call
// can keep waiting.
int AgentRun::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!_reaped) {
    int status = 0;
    pid_t r = waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      _reaped = true;
      // For example, exit(3) gives 3, while death by signal 9 gives 128 + 9 = 137.
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return _status;
}

double AgentRun::Terminate(int* status) {
  auto start = std::chrono::steady_clock::now();
  kill(_pid, SIGTERM);
  *status = Wait(std::chrono::seconds(15));
  if (*status == -1) return -1;
  // Measured from just before SIGTERM until the reap, in fractional seconds.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every setting is fixed except the port, send limit, double-link flag, master and slave IPs and
// log level, which come from `s`. shared_file decides whether the shared client-agent file is
// written with server_ip and crypto or removed.
void WriteAgentConfig(const AgentSetup& s) {
  std::ostringstream conf;
  conf << "ServerIP=10.255.255.1\nServerPort=" << s.port
       << "\nConnectionType=1\nHeartBeatPeriod=1\nConnectTimeout=0\nReadTimeout=5000\nWriteTimeout=5000\n"
          "ReadQueueSize=100\nWriteQueueSize=100\nSendLimit="
       << s.send_limit << "\nWorkThreadNum=8\nEnableCrypto=0\n"
       << "DoubleLinkFlag=" << s.double_link << "\nMasterIP=" << s.master_ip << "\nMasterPort=0\nSlaveIP="
       << s.slave_ip << "\nSlavePort=0\nHostName=e2e\nLogPath=/var/log/brenvik\nLogOutLevel=" << s.log_level
       << "\n";
  Spit(std::string(kE2EConfDir) + "quvagent.conf", conf.str());
  if (s.shared_file) {
    Spit("/etc/zq_agent/qx_agent.conf", "ServerIP=" + s.server_ip +
                                            "\nClientName=node-e2e\nClientUuid=uuid-e2e-1\nEnableCrypto=" +
                                            std::to_string(s.crypto) + "\n");
  } else {
    // An unlink failure is ignored, so a file that is already absent is fine.
    unlink("/etc/zq_agent/qx_agent.conf");
  }
}

void ResetAgentState() {
  unlink(kE2EExitFile);
  // Also removes the sudo shim's record, so a test reads only the mask from its own run.
  ShOk(std::string("rm -rf ") + kE2ELogDir + " /run/quv-e2e-sigblk");
}

std::string AgentKeyFile() { return std::string(kE2EConfDir) + "quvagent.key"; }

std::string AgentLogText() {
  std::string all;
  DIR* d = opendir(kE2ELogDir);
  if (d == nullptr) return all;
  // Files come in readdir order, which is not sorted. A missing log folder yields an empty string.
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") all += "== " + n + "\n" + Slurp(std::string(kE2ELogDir) + "/" + n);
  }
  closedir(d);
  return all;
}

// atoi gives 0 for a missing or non-numeric pid file.
pid_t AgentPidFromFile() { return static_cast<pid_t>(std::atoi(Slurp("/run/quvagent.pid").c_str())); }

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // The error text is discarded, so callers cannot tell a failed parse apart from its result.
  r->parse(text.data(), text.data() + text.size(), &v, &err);
  return v;
}

std::string ControlRequest(int type, int code, const std::string& extra) {
  // For example, ControlRequest(2, 5, ",\"x\":1") gives {"control_type":2,"control_code":5,"x":1}.
  // `extra` must be empty or start with a comma.
  return "{\"control_type\":" + std::to_string(type) + ",\"control_code\":" + std::to_string(code) + extra + "}";
}

bool EnterE2EMachine() {
  // Unsharing comes first so every later mount and network change stays inside this process. Steps
  // run in order and return false at the first failure, leaving what was done so far for
  // LeaveE2EMachine.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  // Makes every mount private recursively, so the mounts below do not propagate back to the host's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/quv-e2e-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_etc_copy = tmpl;
  // The copy is made before the bind mount below, while /etc still shows the real files. `cp -a`
  // keeps owners and modes.
  if (!ShOk("cp -a /etc/. " + g_etc_copy + "/")) return false;
  if (mount(g_etc_copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  for (const char* dir : {"/run", "/opt", "/var/log"}) {
    // These tmpfs mounts come before the install, because the stage folder below lives under /run.
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  if (!EnterDiskFixtures()) return false;
  // In a new network namespace the loopback interface starts down.
  if (!ShOk("ip link set lo up")) return false;
  // The install, at the real paths of this private machine.
  const std::string stage = "/run/quv-e2e-stage";
  // The stage folder lies on the /run tmpfs, so it disappears along with this mount namespace.
  if (!ShOk("DESTDIR=" + stage + " cmake --install " QUV_BINARY_DIR " --prefix / >/dev/null")) return false;
  if (!ShOk("cp -a " + stage + "/opt/. /opt/ && cp -a " + stage + "/etc/. /etc/")) return false;
  if (!OverlayFile(stage + "/usr/bin/bl_lsblk", "/usr/bin/bl_lsblk")) return false;
  mkdir("/etc/zq_agent", 0755);
  // Stand-in for sudo: runs the command, noting the signal mask it got. The shell
  // reads its own status with a builtin: a grep child would race the shell,
  // which blocks every signal while it waits for a child.
  mkdir(kE2EShimDir, 0755);
  Spit(std::string(kE2EShimDir) + "/sudo",
       "#!/bin/sh\nwhile read -r key value; do\n  [ \"$key\" = SigBlk: ] && echo \"SigBlk: $value\" > "
       "/run/quv-e2e-sigblk\n"
       "done < /proc/$$/status\nexec \"$@\"\n");
  chmod((std::string(kE2EShimDir) + "/sudo").c_str(), 0755);
  // The shim folder comes first, so "sudo" resolves to the shim. When PATH is unset, /usr/bin:/bin
  // is used.
  std::string path =
      std::string(kE2EShimDir) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return true;
}

void LeaveE2EMachine() {
  if (g_etc_copy.empty()) return;
  // A lazy unmount detaches /etc even if files under it are still open. The tmpfs mounts exist
  // only in this private namespace and are not undone here.
  umount2("/etc", MNT_DETACH);
  ShOk("rm -rf " + g_etc_copy);
  g_etc_copy.clear();
}

int E2EMain(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test listing must not need root or touch anything.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!EnterE2EMachine()) {
    std::fprintf(stderr, "cannot prepare the private namespaces\n");
    // Undoes a partial setup, such as a /etc copy already made.
    LeaveE2EMachine();
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  LeaveE2EMachine();
  return rc;
}

}  // namespace quvtest
