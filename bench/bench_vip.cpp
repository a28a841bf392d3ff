// Taking over and releasing one virtual IP on a veth pair, in a private
// network namespace entered before any thread starts (run as root):
//   - the host layer's AddIP and DelIP alone;
//   - the virtual-IP manager's StartRes and StopRes with their real waits;
//   - the status computation of a running address;
//   - the status request and the periodic check with 1 to 100 task addresses,
//     each on an adapter of its own, per entry;
//   - the installed agent's start task and stop task, from the simulated HA
//     server's request to the agent's acknowledgement;
//   - for comparison, the IPaddr2 resource agent of Debian's resource-agents
//     package run directly with its OCF environment (skipped when missing).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_network_mgt.h"
#include "quv_agent_nic_mgr.h"
#include "quv_hasim_server.h"
#include "quv_message.h"

namespace {

const char kAdapter[] = "bv0";
const char kMac[] = "02:52:00:00:05:00";
const char kVip[] = "192.168.94.20";
const char kMask[] = "255.255.255.0";
const char kGateway[] = "192.168.94.1";
const char kIPaddr2[] = "/usr/lib/ocf/resource.d/heartbeat/IPaddr2";

bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    perror("unshare");
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount --make-rprivate /");
    return false;
  }
  // The interface-file clean-up must not reach the host's files.
  mount("tmpfs", "/etc/sysconfig/network-scripts", "tmpfs", 0, "size=1m");
  return Sh("ip link set lo up") &&
         Sh(std::string("ip link add ") + kAdapter + " address " + kMac +
            " type veth peer name bv1 address 02:52:00:00:05:01") &&
         Sh(std::string("ip link set ") + kAdapter + " up && ip link set bv1 up") &&
         Sh(std::string("ip addr add 192.168.94.10/24 dev ") + kAdapter) &&
         Sh(std::string("ip route add default via ") + kGateway + " dev " + kAdapter);
}

std::string Request(int code, uint32_t expected) {
  return "{\"control_type\":4,\"control_code\":" + std::to_string(code) +
         ",\"net\":[{\"ip\":\"" + kVip + "\",\"mask\":\"" + kMask + "\",\"gateway\":\"" +
         kGateway + "\",\"mac\":\"" + kMac + "\",\"expected_status\":" +
         std::to_string(expected) + ",\"cur_status\":0}]}";
}

void BM_HostAddDelete(benchmark::State& state) {
  for (auto _ : state) {
    if (!bl::NetWorkMgt::AddIP(kMac, kVip, kMask, kGateway, false) ||
        !bl::NetWorkMgt::DelIP(kMac, kVip, kMask, kGateway, true)) {
      state.SkipWithError("AddIP or DelIP failed");
      break;
    }
  }
}
BENCHMARK(BM_HostAddDelete)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ManagerStartStop(benchmark::State& state) {
  quv::QuvAgentNicMgr mgr;
  const std::string start = Request(9, 1), stop = Request(8, 2);
  for (auto _ : state) {
    QuvMessage start_msg, stop_msg;
    start_msg.pushMessage(start);
    stop_msg.pushMessage(stop);
    if (mgr.StartRes(&start_msg) != 0 || mgr.StopRes(&stop_msg) != 0) {
      state.SkipWithError("StartRes or StopRes failed");
      break;
    }
  }
}
BENCHMARK(BM_ManagerStartStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ManagerStatusRunning(benchmark::State& state) {
  quv::QuvAgentNicMgr mgr;
  if (!bl::NetWorkMgt::AddIP(kMac, kVip, kMask, kGateway, false)) {
    state.SkipWithError("AddIP failed");
    return;
  }
  const std::string status = Request(10, 1);
  for (auto _ : state) {
    QuvMessage msg;
    msg.pushMessage(status);
    msg.quvagentInitMsg();
    if (mgr.checkResIsNormal(&msg) != 0) {
      state.SkipWithError("checkResIsNormal failed");
      break;
    }
  }
  bl::NetWorkMgt::DelIP(kMac, kVip, kMask, kGateway, true);
}
BENCHMARK(BM_ManagerStatusRunning)->Unit(benchmark::kMicrosecond)->UseRealTime();

// N task addresses, each on an adapter of its own (N veth pairs, so the adapter
// scan grows with N as well): qa<i> with MAC 02:53:00:00:<i> and 192.168.<100+i>.20/24.
class ManyAdapters {
 public:
  explicit ManyAdapters(int n) : _n(n) {
    const std::string last = std::to_string(n - 1);
    _ok = Sh("for i in $(seq 0 " + last +
             "); do m=$(printf '%02x' $i); "
             "ip link add qa$i address 02:53:00:00:00:$m type veth peer name qb$i address 02:53:00:00:01:$m && "
             "ip link set qa$i up && ip link set qb$i up && "
             "ip addr add 192.168.$((100 + i)).20/24 dev qa$i || exit 1; done");
  }
  ~ManyAdapters() {
    Sh("for i in $(seq 0 " + std::to_string(_n - 1) + "); do ip link del qa$i 2>/dev/null; done");
  }
  bool ok() const { return _ok; }

  // The "net" request of the N addresses, all expected running.
  std::string Request(int code) const {
    std::string net;
    for (int i = 0; i < _n; ++i) {
      char mac[32];
      snprintf(mac, sizeof(mac), "02:53:00:00:00:%02x", i);
      if (i > 0) net += ",";
      net += "{\"ip\":\"192.168." + std::to_string(100 + i) + ".20\",\"mask\":\"255.255.255.0\",\"gateway\":"
             "\"0.0.0.0\",\"mac\":\"" + std::string(mac) + "\",\"expected_status\":1,\"cur_status\":0}";
    }
    return "{\"control_type\":4,\"control_code\":" + std::to_string(code) + ",\"net\":[" + net + "]}";
  }

 private:
  int _n;
  bool _ok;
};

// One check of the N addresses per iteration: the status request, or the
// periodic check of the same addresses held as the task list (all as expected:
// no probe, no recheck). The time per address is printed beside the total.
void RunEntriesCheck(benchmark::State& state, bool periodic) {
  const int n = static_cast<int>(state.range(0));
  ManyAdapters adapters(n);
  if (!adapters.ok()) {
    state.SkipWithError("the adapters could not be made");
    return;
  }
  quv::QuvAgentNicMgr mgr;
  QuvMessage add;
  add.pushMessage(adapters.Request(5));
  add.quvagentInitMsg();
  if (periodic && mgr.addTaskRes(&add) != 0) {
    state.SkipWithError("addTaskRes failed");
    return;
  }
  const std::string status = adapters.Request(10);
  for (auto _ : state) {
    QuvMessage msg;
    bool ok;
    if (periodic) {
      msg.quvagentInitMsg(2, 0);
      ok = mgr.checkLoaclResIsNormal(&msg) == 0;
    } else {
      msg.pushMessage(status);
      msg.quvagentInitMsg();
      ok = mgr.checkResIsNormal(&msg) == 0 &&
           msg.quvagentGetWriteString().find("\"cur_status\" : 2") == std::string::npos;
    }
    if (!ok) {
      state.SkipWithError("the check failed or found an address missing");
      break;
    }
  }
  state.counters["per_entry"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ManagerStatusEntries(benchmark::State& state) { RunEntriesCheck(state, false); }
BENCHMARK(BM_ManagerStatusEntries)->Arg(1)->Arg(10)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ManagerMonitorEntries(benchmark::State& state) { RunEntriesCheck(state, true); }
BENCHMARK(BM_ManagerMonitorEntries)->Arg(1)->Arg(10)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs the agent script with its output on /dev/null, as a cluster manager
// would: its background ARP sender then holds no pipe of ours.
bool RunIPaddr2(const char* action) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  char* const argv[] = {const_cast<char*>(kIPaddr2), const_cast<char*>(action), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, kIPaddr2, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveIPaddr2() { return access(kIPaddr2, X_OK) == 0; }

std::string g_rsc_tmp;

void SetOcfEnvironment() {
  char tmpl[] = "/tmp/quv-bench-ocf-XXXXXX";
  if (mkdtemp(tmpl)) g_rsc_tmp = tmpl;
  setenv("HA_RSCTMP", g_rsc_tmp.c_str(), 1);
  setenv("OCF_ROOT", "/usr/lib/ocf", 1);
  setenv("OCF_RESOURCE_INSTANCE", "bench-vip", 1);
  setenv("OCF_RESKEY_ip", kVip, 1);
  setenv("OCF_RESKEY_cidr_netmask", "24", 1);
  setenv("OCF_RESKEY_nic", kAdapter, 1);
}

void BM_IPaddr2StartStop(benchmark::State& state) {
  if (!HaveIPaddr2()) {
    state.SkipWithError("resource-agents is not installed");
    return;
  }
  for (auto _ : state) {
    if (!RunIPaddr2("start") || !RunIPaddr2("stop")) {
      state.SkipWithError("IPaddr2 start or stop failed");
      break;
    }
  }
}
BENCHMARK(BM_IPaddr2StartStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_IPaddr2MonitorRunning(benchmark::State& state) {
  if (!HaveIPaddr2() || !RunIPaddr2("start")) {
    state.SkipWithError("resource-agents is not installed or start failed");
    return;
  }
  for (auto _ : state) {
    if (!RunIPaddr2("monitor")) {
      state.SkipWithError("IPaddr2 monitor failed");
      break;
    }
  }
  RunIPaddr2("stop");
}
BENCHMARK(BM_IPaddr2MonitorRunning)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The agent installed at its real paths inside the private mount namespace
// (a copy of /etc, tmpfs over /run, /opt and /var/log), linked to the
// simulated server on loopback with the link key.
const char kConfDir[] = "/etc/zq_agent/vornask_quvagent";
const char kAgent[] = "/opt/zq_agent/vornask_quvagent/quvagent";
std::string g_etc_copy;
pid_t g_agent = -1;
std::unique_ptr<quv::QuvHaSimServer> g_server;

bool InstallAgent() {
  char tmpl[] = "/tmp/quv-bench-etc-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_etc_copy = tmpl;
  return Sh("cp -a /etc/. " + g_etc_copy + "/ && mount --bind " + g_etc_copy + " /etc") &&
         Sh("for d in /run /opt /var/log; do mount -t tmpfs tmpfs $d; done") &&
         Sh(std::string("DESTDIR=/run/stage cmake --install ") + QUV_BINARY_DIR +
            " --prefix / >/dev/null && cp -a /run/stage/opt/. /opt/ && cp -a /run/stage/etc/. /etc/");
}

bool StartAgent() {
  quv::QuvHaSimConfig config;
  config.key_file = std::string(kConfDir) + "/quvagent.key";
  g_server.reset(new quv::QuvHaSimServer(config));
  if (!g_server->Start()) return false;
  const std::string conf = std::string(kConfDir) + "/quvagent.conf";
  if (!Sh("sed -i 's/^ServerPort=.*/ServerPort=" + std::to_string(g_server->Port()) + "/' " +
          conf) ||
      !Sh("mkdir -p /etc/zq_agent && printf 'ServerIP=127.0.0.1\\nClientName=bench\\n"
          "ClientUuid=bench-0001\\nEnableCrypto=1\\n' > /etc/zq_agent/qx_agent.conf")) {
    return false;
  }
  // The release detection runs "sudo lsb_release"; minimal hosts lack sudo.
  if (!Sh("command -v sudo >/dev/null")) {
    Sh("mkdir -p /run/shim && printf '#!/bin/sh\\nexec \"$@\"\\n' > /run/shim/sudo && "
       "chmod 755 /run/shim/sudo");
    setenv("PATH", ("/run/shim:" + std::string(getenv("PATH") ? getenv("PATH") : "")).c_str(), 1);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  char* const argv[] = {const_cast<char*>(kAgent), nullptr};
  int rc = posix_spawn(&g_agent, kAgent, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 && g_server->WaitForHandshake(std::chrono::seconds(30));
}

void StopAgent() {
  if (g_agent > 0) {
    kill(g_agent, SIGTERM);
    int status;
    waitpid(g_agent, &status, 0);
  }
  if (g_server) g_server->Stop();
}

void BM_AgentStartStopTask(benchmark::State& state) {
  if (g_agent <= 0) {
    state.SkipWithError("the agent could not be started");
    return;
  }
  uint64_t seq = 100;
  if (!g_server->Request(Request(5, 1), ++seq, std::chrono::seconds(30))) {
    state.SkipWithError("add task not acknowledged");
    return;
  }
  double start_s = 0, stop_s = 0;
  for (auto _ : state) {
    quv::QuvHaSimPacket start, stop;
    auto t0 = std::chrono::steady_clock::now();
    bool started = g_server->Request(Request(9, 1), ++seq, std::chrono::seconds(30), &start);
    auto t1 = std::chrono::steady_clock::now();
    bool stopped = g_server->Request(Request(8, 2), ++seq, std::chrono::seconds(30), &stop);
    start_s += std::chrono::duration<double>(t1 - t0).count();
    stop_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (!started || !stopped ||
        start.Text().find("\"error_code\" : 0") == std::string::npos ||
        stop.Text().find("\"error_code\" : 0") == std::string::npos) {
      state.SkipWithError("start or stop task failed");
      break;
    }
  }
  // Mean seconds of each request, printed beside the pair's time.
  state.counters["start_s"] = benchmark::Counter(start_s, benchmark::Counter::kAvgIterations);
  state.counters["stop_s"] = benchmark::Counter(stop_s, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AgentStartStopTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the namespaces belong to the whole process.
  if (!EnterPrivateNetwork()) {
    fprintf(stderr, "bench_vip: needs root and network namespaces\n");
    return 1;
  }
  SetOcfEnvironment();
  if (!InstallAgent() || !StartAgent()) {
    fprintf(stderr, "bench_vip: the agent could not be installed or did not connect\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopAgent();
  if (!g_rsc_tmp.empty()) Sh("rm -rf " + g_rsc_tmp);
  if (!g_etc_copy.empty()) Sh("umount -l /etc; rm -rf " + g_etc_copy);
  return 0;
}
