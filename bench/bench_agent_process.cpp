// Whole-process benchmark of the installed agent against the simulated HA
// server, side by side with its anchors, all in one run (not a test). Run as
// root: it moves into private mount and network namespaces, installs the agent
// there at its real paths and starts, in the same namespaces,
//   - a raw loopback echo written here, which answers packets of the agent's
//     request size with packets of its acknowledgement size;
//   - keepalived's VRRP child (one VRRP instance on a veth pair of its own) and
//     pacemaker-execd, when their Debian packages are installed (scripts/bench
//     installs them).
// It measures
//   - launch to handshake and SIGTERM to exit of the connected agent,
//   - idle PSS, CPU seconds per minute (the scheduler's run time of every thread),
//     threads and wake-ups (context switches) per second of the agent and of the
//     two daemons over N seconds (default 60; first argument),
//   - acknowledgement latency of task-status requests one at a time (back to
//     back, and sparse: a random pause of 0.3 to 1.3 s before each) and acks/s
//     with 32 requests in flight, each beside the raw echo of the same sizes.
// Results are printed with their ratios; docs/benchmarks.md keeps a run's numbers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kAgent[] = "/opt/zq_agent/vornask_quvagent/quvagent";
const char kKeepalived[] = "/usr/sbin/keepalived";
const char kExecd[] = "/usr/lib/pacemaker/pacemaker-execd";
const char kKeepalivedConf[] = "/run/quvbench-keepalived.conf";
const char kVrrpPidFile[] = "/run/quvbench-keepalived-vrrp.pid";
const int kInFlight = 32;
const int kLaunchCycles = 3;

const std::string kStatus =
    "{\"control_type\":4,\"control_code\":10,\"net\":[],\"service\":[],\"storage\":[],\"iscsi_info\":[]}";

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

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Prepare(std::string* etc_copy) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/quv-bench-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  *etc_copy = tmpl;
  if (!Sh("cp -a /etc/. " + *etc_copy + "/")) return false;
  if (mount(etc_copy->c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  for (const char* dir : {"/run", "/opt", "/var/log", "/dev/shm"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  // pacemaker-execd's state directory, when the package made one.
  if (access("/var/lib/pacemaker", F_OK) == 0) {
    mount("tmpfs", "/var/lib/pacemaker", "tmpfs", 0, "mode=0755");
    mkdir("/var/lib/pacemaker/cores", 0755);
  }
  if (!Sh("ip link set lo up")) return false;
  if (!Sh("DESTDIR=/run/stage cmake --install " QUV_BINARY_DIR " --prefix / >/dev/null")) return false;
  if (!Sh("cp -a /run/stage/opt/. /opt/ && cp -a /run/stage/etc/. /etc/")) return false;
  mkdir("/etc/zq_agent", 0755);
  mkdir("/run/shim", 0755);
  // The release detection runs "sudo lsb_release"; minimal hosts lack sudo.
  Spit("/run/shim/sudo", "#!/bin/sh\nexec \"$@\"\n");
  chmod("/run/shim/sudo", 0755);
  std::string path = std::string("/run/shim:") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return true;
}

// Starts a program with its output on /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Milliseconds from SIGTERM to the reaped exit.
double Terminate(pid_t pid) {
  auto t0 = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return Ms(Clock::now() - t0);
}

// ---- Process figures --------------------------------------------------------

struct ProcSample {
  double cpu_ns = 0;  // time on a CPU of the live threads (scheduler statistics, not ticks)
  long switches = 0;  // voluntary and involuntary context switches of the live threads
  long pss_kb = 0;
  int threads = 0;
};

long StatusNumber(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::atol(text.c_str() + at + name.size() + 2);
}

ProcSample Sample(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  s.threads = static_cast<int>(StatusNumber("\n" + Slurp(dir + "/status"), "Threads"));
  s.pss_kb = StatusNumber("\n" + Slurp(dir + "/smaps_rollup"), "Pss");
  if (DIR* tasks = opendir((dir + "/task").c_str())) {
    while (dirent* t = readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      const std::string task = dir + "/task/" + t->d_name;
      std::string status = "\n" + Slurp(task + "/status");
      s.switches += StatusNumber(status, "voluntary_ctxt_switches") + StatusNumber(status, "nonvoluntary_ctxt_switches");
      // Tick-sampled utime and stime charge a whole tick to a thread that wakes on
      // it; the scheduler's own run time is exact for short wake-ups.
      s.cpu_ns += std::atof(Slurp(task + "/schedstat").c_str());
    }
    closedir(tasks);
  }
  return s;
}

struct IdleFigures {
  bool present = false;
  double pss_mb = 0, cpu_s_per_min = 0, wakeups_per_s = 0, threads = 0;
};

IdleFigures Idle(const ProcSample& a, const ProcSample& b, double secs) {
  IdleFigures f;
  f.present = b.threads > 0;
  f.pss_mb = static_cast<double>(b.pss_kb) / 1024.0;
  f.cpu_s_per_min = (b.cpu_ns - a.cpu_ns) / 1e9 * 60.0 / secs;
  f.wakeups_per_s = static_cast<double>(b.switches - a.switches) / secs;
  f.threads = b.threads;
  return f;
}

// ---- Anchors ----------------------------------------------------------------

// keepalived with one VRRP instance on a veth pair of its own; the VRRP child's pid.
pid_t StartKeepalived(pid_t* parent) {
  if (access(kKeepalived, X_OK) != 0) return -1;
  if (!Sh("ip link add kb0 type veth peer name kb1 && ip link set kb0 up && ip link set kb1 up && "
          "ip addr add 192.168.95.10/24 dev kb0")) {
    return -1;
  }
  Spit(kKeepalivedConf,
       "global_defs {\n  router_id quvbench\n}\n"
       "vrrp_instance VI_1 {\n  state BACKUP\n  interface kb0\n  virtual_router_id 51\n  priority 100\n"
       "  advert_int 1\n  virtual_ipaddress {\n    192.168.95.100/24\n  }\n}\n");
  *parent = Spawn({kKeepalived, "-n", "-l", "-G", "-P", "-f", kKeepalivedConf, "-p", "/run/quvbench-keepalived.pid",
                   "-r", kVrrpPidFile});
  for (int i = 0; i < 100; ++i) {
    long child = std::atol(Slurp(kVrrpPidFile).c_str());
    if (child > 0) return static_cast<pid_t>(child);
    std::this_thread::sleep_for(milliseconds(50));
  }
  return -1;
}

pid_t StartExecd() {
  if (access(kExecd, X_OK) != 0) return -1;
  return Spawn({kExecd}, {"PCMK_logfile=/var/log/quvbench-execd.log"});
}

// A raw loopback echo: the server reads requests of `request_len` bytes and
// answers each with `reply_len` bytes; the requester plays the HA server's side
// (TCP_NODELAY, as the simulated server), the echo the agent's (default options).
class RawEcho {
 public:
  RawEcho(size_t request_len, size_t reply_len) : _request_len(request_len), _reply_len(reply_len) {}
  ~RawEcho() { Stop(); }

  bool Start() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    _client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(_client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    _server = accept(listener, nullptr, nullptr);
    close(listener);
    if (_server < 0) return false;
    _thread = std::thread([this] {
      std::vector<char> in(_request_len), out(_reply_len, 'a');
      while (ReadAll(_server, in.data(), in.size()) && WriteAll(_server, out.data(), out.size())) {
      }
    });
    return true;
  }

  void Stop() {
    if (_client >= 0) shutdown(_client, SHUT_RDWR);
    if (_server >= 0) shutdown(_server, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    if (_client >= 0) close(_client);
    if (_server >= 0) close(_server);
    _client = _server = -1;
  }

  // `total` requests with at most `window` outstanding; latencies in ms.
  std::vector<double> Run(int total, int window, double* secs) {
    std::vector<char> request(_request_len, 'r'), reply(_reply_len);
    std::deque<Clock::time_point> sent;
    std::vector<double> lat;
    auto start = Clock::now();
    int issued = 0;
    while (static_cast<int>(lat.size()) < total) {
      while (issued < total && static_cast<int>(sent.size()) < window) {
        sent.push_back(Clock::now());
        if (!WriteAll(_client, request.data(), request.size())) return lat;
        ++issued;
      }
      if (!ReadAll(_client, reply.data(), reply.size())) break;
      lat.push_back(Ms(Clock::now() - sent.front()));
      sent.pop_front();
    }
    *secs = std::chrono::duration<double>(Clock::now() - start).count();
    return lat;
  }

 private:
  static bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }

  size_t _request_len, _reply_len;
  int _client = -1, _server = -1;
  std::thread _thread;
};

// ---- The agent --------------------------------------------------------------

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Launch {
  pid_t pid = -1;
  double to_handshake_ms = -1;
};

Launch LaunchAgent(quv::QuvHaSimServer& server) {
  Launch l;
  size_t from = server.PacketCount();
  auto t0 = Clock::now();
  l.pid = Spawn({kAgent});
  quv::QuvHaSimPacket hs;
  if (server.WaitForHandshake(seconds(30), &hs, from)) l.to_handshake_ms = Ms(hs.time - t0);
  return l;
}

bool IsAck(const quv::QuvHaSimPacket& p) { return p.from_agent && p.MsgType() == quv::kQuvHaSimMsgAck; }

// `total` status requests with at most `window` outstanding (a new one goes out
// as soon as an acknowledgement arrives); latencies in ms.
std::vector<double> AgentLoad(quv::QuvHaSimServer& server, int total, int window, uint64_t* seq, double* secs) {
  std::map<uint64_t, Clock::time_point> outstanding;
  std::vector<double> lat;
  size_t from = server.PacketCount();
  int issued = 0;
  auto start = Clock::now();
  while (static_cast<int>(lat.size()) < total) {
    while (issued < total && static_cast<int>(outstanding.size()) < window) {
      outstanding[++*seq] = Clock::now();
      server.SendRequest(kStatus, *seq);
      ++issued;
    }
    quv::QuvHaSimPacket ack;
    if (!server.WaitForPacket(IsAck, seconds(30), &ack, from)) break;
    from = ack.index + 1;
    auto it = outstanding.find(ack.header.sequence);
    if (it == outstanding.end()) continue;
    lat.push_back(Ms(ack.time - it->second));
    outstanding.erase(it);
  }
  *secs = std::chrono::duration<double>(Clock::now() - start).count();
  return lat;
}

// One request at a time, each after a random pause of 0.3 to 1.3 s, so that the
// pool's workers are idle and at any phase of their 1 s look when it arrives.
std::vector<double> AgentSparse(quv::QuvHaSimServer& server, int total, uint64_t* seq) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> pause_ms(300, 1300);
  std::vector<double> lat;
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_for(milliseconds(pause_ms(rng)));
    auto t0 = Clock::now();
    quv::QuvHaSimPacket ack;
    if (server.Request(kStatus, ++*seq, seconds(30), &ack)) lat.push_back(Ms(ack.time - t0));
  }
  return lat;
}

void PrintLatency(const char* what, const std::vector<double>& lat, int total, double secs) {
  std::printf("%-34s %4zu/%-4d acked  %9.1f acks/s  p50 %8.2f ms  p99 %8.2f ms\n", what, lat.size(), total,
              secs > 0 ? static_cast<double>(lat.size()) / secs : 0.0, Percentile(lat, 0.5), Percentile(lat, 0.99));
}

void PrintIdle(const char* who, const IdleFigures& f) {
  if (!f.present) {
    std::printf("%-26s not installed\n", who);
    return;
  }
  std::printf("%-26s PSS %6.2f MB  CPU %7.4f s/min  threads %3.0f  wake-ups %6.2f /s\n", who, f.pss_mb, f.cpu_s_per_min,
              f.threads, f.wakeups_per_s);
}

void PrintRatio(const char* what, double ours, const IdleFigures& anchor, double IdleFigures::*field) {
  if (!anchor.present || anchor.*field <= 0) return;
  std::printf("  %-40s %8.2f\n", what, ours / (anchor.*field));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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

  pid_t keepalived_parent = -1;
  pid_t vrrp = StartKeepalived(&keepalived_parent);
  pid_t execd = StartExecd();

  // Launch to handshake and SIGTERM to exit, connected, a few times.
  std::vector<double> to_handshake, to_exit;
  Launch agent;
  for (int i = 0; i <= kLaunchCycles; ++i) {
    agent = LaunchAgent(server);
    if (agent.to_handshake_ms < 0) {
      std::fprintf(stderr, "no handshake\n");
      kill(agent.pid, SIGKILL);
      return 1;
    }
    to_handshake.push_back(agent.to_handshake_ms);
    if (i == kLaunchCycles) break;  // this one stays for the rest
    std::this_thread::sleep_for(seconds(3));
    to_exit.push_back(Terminate(agent.pid));
  }

  std::this_thread::sleep_for(seconds(5));
  std::printf("idle: measuring %d s\n", idle_seconds);
  ProcSample a0 = Sample(agent.pid), k0 = Sample(vrrp), e0 = Sample(execd);
  std::this_thread::sleep_for(seconds(idle_seconds));
  ProcSample a1 = Sample(agent.pid), k1 = Sample(vrrp), e1 = Sample(execd);
  const double secs = idle_seconds;
  IdleFigures ours = Idle(a0, a1, secs), keepalived = Idle(k0, k1, secs), pacemaker = Idle(e0, e1, secs);

  uint64_t seq = 0;
  double t_b2b = 0, t_window = 0;
  std::vector<double> b2b = AgentLoad(server, 20, 1, &seq, &t_b2b);
  std::vector<double> sparse = AgentSparse(server, 20, &seq);
  std::vector<double> window = AgentLoad(server, 3200, kInFlight, &seq, &t_window);
  to_exit.push_back(Terminate(agent.pid));

  // The echo uses the wire sizes of the agent's status request and its acknowledgement.
  size_t request_len = 0, reply_len = 0;
  for (const quv::QuvHaSimPacket& p : server.Packets()) {
    if (!p.from_agent && p.header.body_len > 0 && request_len == 0) request_len = 56 + p.header.body_len;
    if (IsAck(p) && reply_len == 0) reply_len = 56 + p.header.body_len;
  }
  RawEcho echo(request_len, reply_len);
  double e_b2b = 0, e_window = 0;
  std::vector<double> echo_b2b, echo_window;
  if (echo.Start()) {
    echo_b2b = echo.Run(2000, 1, &e_b2b);
    echo_window = echo.Run(64000, kInFlight, &e_window);
  }
  echo.Stop();

  std::printf("\n== launch and stop (%d runs)\n", static_cast<int>(to_handshake.size()));
  std::printf("launch to handshake   p50 %8.1f ms  max %8.1f ms\n", Percentile(to_handshake, 0.5),
              *std::max_element(to_handshake.begin(), to_handshake.end()));
  std::printf("SIGTERM to exit       p50 %8.1f ms  max %8.1f ms\n", Percentile(to_exit, 0.5),
              *std::max_element(to_exit.begin(), to_exit.end()));

  std::printf("\n== idle over %d s\n", idle_seconds);
  PrintIdle("quvagent", ours);
  PrintIdle("keepalived VRRP child", keepalived);
  PrintIdle("pacemaker-execd", pacemaker);
  std::printf("ratios, quvagent / anchor:\n");
  PrintRatio("PSS / pacemaker-execd", ours.pss_mb, pacemaker, &IdleFigures::pss_mb);
  PrintRatio("PSS / keepalived VRRP child", ours.pss_mb, keepalived, &IdleFigures::pss_mb);
  PrintRatio("CPU per minute / pacemaker-execd", ours.cpu_s_per_min, pacemaker, &IdleFigures::cpu_s_per_min);
  PrintRatio("CPU per minute / keepalived VRRP child", ours.cpu_s_per_min, keepalived, &IdleFigures::cpu_s_per_min);
  PrintRatio("threads / pacemaker-execd", ours.threads, pacemaker, &IdleFigures::threads);
  PrintRatio("threads / keepalived VRRP child", ours.threads, keepalived, &IdleFigures::threads);
  PrintRatio("wake-ups / pacemaker-execd", ours.wakeups_per_s, pacemaker, &IdleFigures::wakeups_per_s);
  PrintRatio("wake-ups / keepalived VRRP child", ours.wakeups_per_s, keepalived, &IdleFigures::wakeups_per_s);

  std::printf("\n== acknowledgements (request %zu bytes, acknowledgement %zu bytes on the wire)\n", request_len,
              reply_len);
  PrintLatency("quvagent one at a time, back to back", b2b, 20, t_b2b);
  PrintLatency("quvagent one at a time, sparse", sparse, 20, 0);
  PrintLatency("quvagent 32 in flight", window, 3200, t_window);
  PrintLatency("raw echo one at a time", echo_b2b, 2000, e_b2b);
  PrintLatency("raw echo 32 in flight", echo_window, 64000, e_window);
  const double echo_p50 = Percentile(echo_b2b, 0.5), echo_p99 = Percentile(echo_b2b, 0.99);
  const double rate = t_window > 0 ? static_cast<double>(window.size()) / t_window : 0;
  const double echo_rate = e_window > 0 ? static_cast<double>(echo_window.size()) / e_window : 0;
  if (echo_p50 > 0 && echo_rate > 0) {
    std::printf("ratios, quvagent / raw echo:\n");
    std::printf("  %-40s %10.0f\n", "back-to-back p50", Percentile(b2b, 0.5) / echo_p50);
    std::printf("  %-40s %10.0f\n", "back-to-back p99", Percentile(b2b, 0.99) / echo_p99);
    std::printf("  %-40s %10.0f\n", "sparse p50", Percentile(sparse, 0.5) / echo_p50);
    std::printf("  %-40s %10.0f\n", "sparse p99", Percentile(sparse, 0.99) / echo_p99);
    std::printf("  %-40s %10.4f\n", "acks/s with 32 in flight", rate / echo_rate);
  }

  if (keepalived_parent > 0) Terminate(keepalived_parent);
  if (execd > 0) Terminate(execd);
  server.Stop();
  umount2("/etc", MNT_DETACH);
  Sh("rm -rf " + etc_copy);
  return 0;
}
