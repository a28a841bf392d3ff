// Reading a control message and rendering its reply, with 1, 10 and 100
// resources of each kind in the request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quv_message.h"

namespace {

// Builds a control request whose net, service and storage arrays each hold n entries, so the
// request grows linearly with n.
std::string StatusRequest(int n) {
  std::string net, svc, disk;
  for (int i = 0; i < n; ++i) {
    // The separator is empty before the first entry and a comma before each later one, which keeps
    // every array valid JSON.
    const std::string c = i ? "," : "";
    // The address is derived from i so that no two entries share one: i=251 gives 10.0.1.2.
    net += c + "{\"ip\":\"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
           "\",\"mask\":\"255.255.255.0\",\"gateway\":\"10.0.0.254\",\"mac\":\"52:54:00:00:00:01\","
           "\"expected_status\":1}";
    svc += c + "{\"servicename\":\"svc" + std::to_string(i) +
           "\",\"type\":\"SELFDEFINE\",\"subservice\":[{\"name\":\"svc" + std::to_string(i) +
           "\",\"expected_status\":1}]}";
    disk += c + "{\"serial_id\":\"SER" + std::to_string(i) + "\",\"expected_status\":1,\"volume\":[]}";
  }
  return "{\"control_type\":4,\"control_code\":10,\"net\":[" + net + "],\"service\":[" + svc +
         "],\"storage\":[" + disk + "],\"iscsi_info\":[]}";
}

void BM_ReadAndReply(benchmark::State& state) {
  // The request is built once, outside the timed loop, so only reading and rendering are measured.
  const std::string text = StatusRequest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    QuvMessage msg;
    msg.pushMessage(text);
    msg.praseCtrlMsgHead();
    msg.quvagentInitMsg();
    std::vector<QuvNetInfo> net;
    std::vector<QuvServiceInfo> svc;
    std::vector<QuvStorageInfo> disks;
    msg.praseNicInfo(net);
    msg.praseServiceInfo(svc);
    msg.praseStorageInfo(disks);
    msg.writeNicInfo(net);
    msg.writeServiceInfo(svc);
    msg.writeStorageInfo(disks);
    msg.quvagentAddErrorCode(0);
    // Consuming the reply's size keeps the compiler from dropping the rendering work.
    benchmark::DoNotOptimize(msg.quvagentGetWriteString().size());
  }
  state.SetLabel(std::to_string(text.size()) + " request bytes");
}
BENCHMARK(BM_ReadAndReply)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
