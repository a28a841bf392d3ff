// The host readers' cost in the length of their tools' listings (not a test):
// the iSCSI node scan with a session for every node, the removal of an
// address's nodes (every node offline, so no logout runs) and the LVM full
// scan, on N listing lines handed in through the classes' runners by the
// tests' in-process tool stand-in (no tool runs). Anchors, measured in the
// same run on the same N: one read of the node listing (a node scan without
// sessions) for the iSCSI cases, one read of the "pvs" listing (a
// physical-volume query) for the LVM scan. "x_anchor" is a case's time over
// its anchor's: flat in N while the cost grows linearly; "tool_runs" counts
// the runs of one call. Results go to standard error: the node scan prints
// every node line on standard output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bl_iscsi.h"
#include "bl_log.h"
#include "bl_log_manager.h"
#include "bl_lvm_manager.h"
#include "quv_test_runner.h"

namespace {

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `op` over the benchmark's iterations and reports it against `anchor`;
// `tool` runs the tools of `op`.
void Report(benchmark::State& state, const std::function<void()>& anchor, const std::function<void()>& op,
            quvtest::ToolStandIn& tool) {
  double anchor_s = 0;
  for (int i = 0; i < 3; ++i) anchor_s += Seconds(anchor) / 3;
  double op_s = 0;
  size_t op_runs = 0;
  for (auto _ : state) {
    tool.Clear();
    op_s += Seconds(op);
    op_runs = tool.Calls().size();
  }
  state.counters["x_anchor"] = op_s / static_cast<double>(state.iterations()) / anchor_s;
  state.counters["tool_runs"] = op_runs;
}

std::string Target(int i) { return "iqn.2001-04.com.example:t" + std::to_string(i); }

std::string NodeListing(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "10.0.0.5:3260,1 " + Target(i) + "\n";
  return out;
}

std::string SessionListing(int n, const char* address) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "tcp: [" + std::to_string(i + 1) + "] " + address + ":3260,1 " + Target(i) + " (non-flash)\n";
  }
  return out;
}

// iscsiadm with `nodes` and `sessions` as its listings; no sessions at all
// when `sessions` is empty.
quvtest::ToolStandIn::Answers Iscsiadm(const std::string& nodes, const std::string& sessions) {
  return [nodes, sessions](const std::vector<std::string>& argv) -> quvtest::ToolStandIn::Answer {
    if (argv.back() == "node") return {nodes};
    if (argv.back() != "session") return {};
    if (sessions.empty()) return {"iscsiadm: No active sessions.\n", 21};
    return {sessions};
  };
}

void BM_NodeScanAllOnline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quvtest::ToolStandIn no_sessions(Iscsiadm(NodeListing(n), std::string()));
  quvtest::ToolStandIn tool(Iscsiadm(NodeListing(n), SessionListing(n, "10.0.0.5")));
  bl::iscsi_manager anchor("/nonexistent/", no_sessions.Runner());
  bl::iscsi_manager scan("/nonexistent/", tool.Runner());
  Report(
      state, [&]() { std::vector<bl::iscsiInfo> v; anchor.scanLocalNodes(v); },
      [&]() { std::vector<bl::iscsiInfo> v; scan.scanLocalNodes(v); }, tool);
}
BENCHMARK(BM_NodeScanAllOnline)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_RemoveAnAddressOfOfflineNodes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quvtest::ToolStandIn no_sessions(Iscsiadm(NodeListing(n), std::string()));
  quvtest::ToolStandIn tool(Iscsiadm(NodeListing(n), SessionListing(n, "10.0.0.6")));
  bl::iscsi_manager anchor("/nonexistent/", no_sessions.Runner());
  bl::iscsi_manager remove("/nonexistent/", tool.Runner());
  Report(
      state, [&]() { std::vector<bl::iscsiInfo> v; anchor.scanLocalNodes(v); },
      [&]() { remove.removeTargetPortal2("10.0.0.5"); }, tool);
}
BENCHMARK(BM_RemoveAnAddressOfOfflineNodes)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_LvmFullScan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string vgs, pvs;
  for (int i = 0; i < n; ++i) {
    vgs += "  g" + std::to_string(i) + " U" + std::to_string(i) + " 1073741824 0\n";
    pvs += "  P" + std::to_string(i) + " /dev/pv" + std::to_string(i) + " 1073741824 1073741824 g" +
           std::to_string(i) + "\n";
  }
  quvtest::ToolStandIn tool([&](const std::vector<std::string>& argv) -> quvtest::ToolStandIn::Answer {
    if (argv[0] == "vgs") return {vgs};
    if (argv[0] == "pvs") return {pvs};
    return {};  // groups without logical volumes
  });
  bl::BlLvmManager lvm(tool.Runner());
  bl::BlPV pv;
  Report(
      state, [&]() { lvm.GetPVDetail("/dev/absent", pv); }, [&]() { lvm.ScanAllVolumeGroups(); }, tool);
}
BENCHMARK(BM_LvmFullScan)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bl::BlSingleton<bl::BlLogManager>::Instance().SetOutputLevel(bl::BL_LOG_LEVEL_ERROR);
  benchmark::Initialize(&argc, argv);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
