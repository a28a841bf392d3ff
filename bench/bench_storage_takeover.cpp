// Mount takeover and release of one loop-device volume (benchmark, not a test).
// Run as root: it enters the private machine of the end-to-end tests (private
// mount and network namespaces, fixture disks, the agent installed from this
// build tree) before any thread starts, and adds SCSI disk "sdq" over a loop
// device with one ext4 partition at sector 2048, whose udev entries hold the
// file-system types. Then, in one run:
//   - the storage manager's StartRes then StopRes on that volume (two access
//     paths), with its real waits (none when the disk is present);
//   - the installed quvagent: start task then stop task sent by the simulated
//     HA server, each timed from request to acknowledgement;
//   - the anchor: Debian's resource-agents "Filesystem" agent run directly with
//     its OCF environment (start then stop of the same partition at one
//     directory), skipped when it is not installed.
// Usage: bench_storage_takeover [ROUNDS] (default 5; the median is reported).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bl_function.h"
#include "quv_agent_storage_mgr.h"
#include "quv_hasim_server.h"
#include "quv_message.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"

namespace {

const char kFilesystemAgent[] = "/usr/lib/ocf/resource.d/heartbeat/Filesystem";
const char kDirA[] = "/run/bench-store/a";
const char kDirB[] = "/run/bench-store/b";

std::string Request(int code, int expected, bool two_paths) {
  std::string paths = std::string("{\"access_path\":\"") + kDirA + "\"}";
  if (two_paths) paths += std::string(",{\"access_path\":\"") + kDirB + "\"}";
  return "{\"control_type\":4,\"control_code\":" + std::to_string(code) +
         ",\"storage\":[{\"serial_id\":\"BENCH-STORE-1\",\"disk_name\":\"sdq\",\"expected_status\":" +
         std::to_string(expected) + ",\"current_status\":0,\"vol_list\":[{\"vol_name\":\"sdq1\",\"offset\":\"2048\"," +
         "\"expected_status\":" + std::to_string(expected) + ",\"current_status\":0,\"access_path_list\":[" + paths +
         "]}]}]}";
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of `rounds` runs of `once` (false ends the series: -1).
double MedianMs(int rounds, const std::function<bool()>& once) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return Median(times);
}

bool RunFilesystem(const char* action) { return bl::BlFunction::ExeArgv({kFilesystemAgent, action}, nullptr); }

bool ManagerStartStop(quv::QuvAgentStorageMgr& mgr, bool two_paths) {
  QuvMessage start, stop;
  start.pushMessage(Request(9, 1, two_paths));
  stop.pushMessage(Request(8, 2, two_paths));
  return mgr.StartRes(&start) == 0 && mgr.StopRes(&stop) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!quvtest::EnterE2EMachine()) {
    std::fprintf(stderr, "bench_storage_takeover: run as root (cannot enter the private machine)\n");
    return 1;
  }
  int result = 1;
  {
    quvtest::DiskFixtures disks;
    quvtest::FixtureDisk sdq = quvtest::ScsiDisk("sdq", "BENCH-STORE-1", "", 65536);
    // udev knows the types, as on a host whose udev has probed its disks (the
    // scan then runs no blkid; see bench_storage_scan for the other case).
    sdq.udev.push_back("ID_FS_TYPE=");
    sdq.parts = {{1, 2048, 20480, 0x83, "ext4", true, {"ID_FS_TYPE=ext4"}}};
    if (!disks.Add(sdq)) {
      quvtest::LeaveE2EMachine();
      return 1;
    }
    std::fclose(stderr);  // the host layer's trace lines

    quv::QuvAgentStorageMgr mgr;
    const double mgr_two = MedianMs(rounds, [&]() { return ManagerStartStop(mgr, true); });
    const double mgr_one = MedianMs(rounds, [&]() { return ManagerStartStop(mgr, false); });

    double fs = -1;
    if (access(kFilesystemAgent, X_OK) == 0) {
      setenv("OCF_ROOT", "/usr/lib/ocf", 1);
      setenv("HA_RSCTMP", "/run", 1);
      setenv("OCF_RESOURCE_INSTANCE", "bench-fs", 1);
      setenv("OCF_RESKEY_device", "/dev/sdq1", 1);
      setenv("OCF_RESKEY_directory", kDirA, 1);
      setenv("OCF_RESKEY_fstype", "ext4", 1);
      fs = MedianMs(rounds, []() { return RunFilesystem("start") && RunFilesystem("stop"); });
    }

    // The installed agent: start task and stop task, request to acknowledgement.
    quvtest::ResetAgentState();
    quv::QuvHaSimConfig config;
    quv::QuvHaSimServer server(config);
    std::vector<double> starts, stops;
    if (server.Start()) {
      quvtest::AgentSetup s;
      s.port = server.Port();
      quvtest::WriteAgentConfig(s);
      quvtest::AgentRun agent({});
      uint64_t seq = 0;
      if (server.WaitForHandshake(std::chrono::seconds(30)) &&
          server.Request(Request(5, 1, false), ++seq, std::chrono::seconds(30))) {
        for (int r = 0; r < rounds; ++r) {
          quv::QuvHaSimPacket up, down;
          auto t0 = std::chrono::steady_clock::now();
          bool ok = server.Request(Request(9, 1, false), ++seq, std::chrono::seconds(60), &up);
          auto t1 = std::chrono::steady_clock::now();
          ok = server.Request(Request(8, 2, false), ++seq, std::chrono::seconds(60), &down) && ok;
          auto t2 = std::chrono::steady_clock::now();
          if (!ok || quvtest::ParseJson(up.Text())["error_code"].asInt() != 0 ||
              quvtest::ParseJson(down.Text())["error_code"].asInt() != 0) {
            starts.clear();
            break;
          }
          starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          stops.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
      }
      int status = 0;
      agent.Terminate(&status);
      server.Stop();
    }
    const double agent_start = Median(starts), agent_stop = Median(stops);

    std::printf("rounds: %d (medians)\n\n", rounds);
    std::printf("| what | ms |\n|---|---|\n");
    std::printf("| manager StartRes + StopRes, one access path | %.1f |\n", mgr_one);
    std::printf("| manager StartRes + StopRes, two access paths | %.1f |\n", mgr_two);
    std::printf("| agent start task (request to acknowledgement) | %.1f |\n", agent_start);
    std::printf("| agent stop task (request to acknowledgement) | %.1f |\n", agent_stop);
    std::printf("| Filesystem start + stop | %.1f |\n\n", fs);
    if (fs > 0) {
      std::printf("| ours / Filesystem start + stop | ratio |\n|---|---|\n");
      std::printf("| manager, one access path | %.2f |\n", mgr_one / fs);
      std::printf("| agent start task + stop task | %.2f |\n", (agent_start + agent_stop) / fs);
    }
    result = mgr_one > 0 && agent_start > 0 ? 0 : 1;
  }
  quvtest::LeaveE2EMachine();
  return result;
}
