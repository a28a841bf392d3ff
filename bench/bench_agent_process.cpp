// Whole-process benchmark of the installed agent against the simulated HA
// server (not a test). Run as root: it moves into private mount and network
// namespaces, installs the agent there at its real paths, starts it in the
// foreground and measures
//   - resident memory, thread count and CPU time while idle for N seconds
//     (default 60; first argument),
//   - acknowledgements per second and latency percentiles of task-status
//     requests sent one at a time and 32 at a time.
// Results are printed; docs/benchmarks.md keeps the numbers of a run.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Prepare(std::string* etc_copy) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/quv-bench-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  *etc_copy = tmpl;
  if (!Sh("cp -a /etc/. " + *etc_copy + "/")) return false;
  if (mount(etc_copy->c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  for (const char* dir : {"/run", "/opt", "/var/log"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  if (!Sh("ip link set lo up")) return false;
  if (!Sh("DESTDIR=/run/stage cmake --install " QUV_BINARY_DIR " --prefix / >/dev/null")) return false;
  if (!Sh("cp -a /run/stage/opt/. /opt/ && cp -a /run/stage/etc/. /etc/")) return false;
  mkdir("/etc/zq_agent", 0755);
  mkdir("/run/shim", 0755);
  Spit("/run/shim/sudo", "#!/bin/sh\nexec \"$@\"\n");
  chmod("/run/shim/sudo", 0755);
  std::string path = std::string("/run/shim:") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return true;
}

// utime + stime of a process in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "?";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

const std::string kStatus =
    "{\"control_type\":4,\"control_code\":10,\"net\":[],\"service\":[],\"storage\":[],\"iscsi_info\":[]}";

// Sends `total` status requests, `window` outstanding at a time; prints the rate
// and the latency percentiles.
void Load(quv::QuvHaSimServer& server, int total, int window, uint64_t* seq) {
  std::vector<double> latencies;
  auto start = Clock::now();
  int sent = 0;
  while (sent < total) {
    int batch = std::min(window, total - sent);
    std::vector<std::pair<uint64_t, Clock::time_point>> out;
    for (int i = 0; i < batch; ++i) {
      ++*seq;
      out.emplace_back(*seq, Clock::now());
      if (!server.SendRequest(kStatus, *seq)) std::fprintf(stderr, "send failed\n");
    }
    for (auto& o : out) {
      quv::QuvHaSimPacket ack;
      if (server.WaitForAck(o.first, std::chrono::seconds(30), &ack)) {
        latencies.push_back(std::chrono::duration<double, std::milli>(ack.time - o.second).count());
      }
    }
    sent += batch;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("window %2d: %d requests, %zu acknowledged, %.1f acks/s, p50 %.1f ms, p99 %.1f ms\n", window, total,
              latencies.size(), static_cast<double>(latencies.size()) / secs, Percentile(latencies, 0.5),
              Percentile(latencies, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string etc_copy;
  if (!Prepare(&etc_copy)) {
    std::fprintf(stderr, "cannot prepare the private namespaces (run as root)\n");
    if (!etc_copy.empty()) Sh("umount -l /etc; rm -rf " + etc_copy);
    return 1;
  }
  quv::QuvHaSimServer server;
  if (!server.Start()) return 1;
  Spit("/etc/zq_agent/qx_agent.conf", "ServerIP=127.0.0.1\nClientName=bench\nClientUuid=bench-1\nEnableCrypto=0\n");
  Sh("sed -i 's/^ServerPort=.*/ServerPort=" + std::to_string(server.Port()) +
     "/' /etc/zq_agent/vornask_quvagent/quvagent.conf");

  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/opt/zq_agent/vornask_quvagent/quvagent", "quvagent", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!server.WaitForHandshake(std::chrono::seconds(30))) {
    std::fprintf(stderr, "no handshake\n");
    kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long hz = sysconf(_SC_CLK_TCK);
  long cpu0 = CpuTicks(pid);
  std::printf("idle: measuring %d s\n", idle_seconds);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  long cpu1 = CpuTicks(pid);
  std::printf("idle: VmRSS %s, Threads %s, CPU %.2f s over %d s\n", StatusField(pid, "VmRSS").c_str(),
              StatusField(pid, "Threads").c_str(), static_cast<double>(cpu1 - cpu0) / static_cast<double>(hz),
              idle_seconds);

  uint64_t seq = 0;
  Load(server, 20, 1, &seq);
  Load(server, 320, 32, &seq);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  server.Stop();
  umount2("/etc", MNT_DETACH);
  Sh("rm -rf " + etc_copy);
  return 0;
}
