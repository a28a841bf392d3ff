#include "quv_agent_util_linux.h"

#include <errno.h>

#include <sstream>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_log.h"
#include "bl_network_mgt.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

namespace {

// Every resource-manager line goes to the agent's "Storage" log module.
#define NET_LOG(level, ...)                                                                  \
  CommonLog(level, quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, \
            __FUNCTION__, __VA_ARGS__)

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs a tool and hands back its standard output. A tool that is not
// installed answers with nothing, as it would through a shell; false only
// when it could not be started otherwise or its output could not be read.
bool Ask(const std::vector<std::string>& argv, std::string& output) {
  bl::BlExecResult result;
  bl::BlFunction::ExeArgv(argv, &result, false, bl::kBL_TOOL_LIMIT_QUERY_MS);
  if (!result.started) {
    output.clear();
    return result.spawn_error == ENOENT;
  }
  output = result.output;
  return result.complete;
}

// The adapter of the first one-line entry "N: <adapter> inet <ip>/<len> ...".
bool AdapterHoldingAddress(const std::string& listing, const std::string& ip,
                           std::string& adapter) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> w = Words(line);
    if (w.size() >= 4 && w[2] == "inet" && w[3].compare(0, ip.size() + 1, ip + "/") == 0) {
      adapter = w[1];
      return true;
    }
  }
  return false;
}

// The word after "Link detected:" ("yes", "no"), empty when there is none.
std::string LinkState(const std::string& report) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> w = Words(line);
    if (w.size() >= 3 && w[0] == "Link" && w[1] == "detected:") return w[2];
  }
  return "";
}

}  // namespace

namespace QUvAgentNetUtil {

int CheckIpStatus(QuvNetInfo& check_task_nic) {
  std::vector<bl::BlNicInfo> nics;
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(nics)) {
    NET_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to ScanAllNetWorkInfo\n");
    return ZQ_ERROR_HA_CLIENT_GET_NIC_SOURCE_FIALED;
  }

  const std::vector<std::string> list_cmd = {"/sbin/ip", "-f", "inet", "-o", "addr"};
  NET_LOG(bl::BL_LOG_LEVEL_INFO, "ExeSystem cmd:%s ", Join(list_cmd).c_str());
  std::string listing;
  if (!Ask(list_cmd, listing)) {
    NET_LOG(bl::BL_LOG_LEVEL_ERROR, "ExeSystem cmd:%s failed", Join(list_cmd).c_str());
    return -1;
  }
  std::string adapter;
  const bool found = AdapterHoldingAddress(listing, check_task_nic.ip, adapter);
  if (!found) {
    NET_LOG(bl::BL_LOG_LEVEL_INFO, "check_task_nic.expected_status is:%d",
            static_cast<int>(check_task_nic.expected_status));
    NET_LOG(bl::BL_LOG_LEVEL_WARN, "the check nic:%s is not found in the nic list where ip is:%s",
            check_task_nic.mac.c_str(), check_task_nic.ip.c_str());
    for (const bl::BlNicInfo& nic : nics) {
      if (nic.macaddr == check_task_nic.mac) adapter = nic.name;
    }
  }

  std::string link;
  // No adapter, or a name the tool would take for an option: no answer.
  if (!adapter.empty() && adapter[0] != '-') {
    const std::vector<std::string> link_cmd = {"ethtool", adapter};
    std::string report;
    if (!Ask(link_cmd, report)) {
      NET_LOG(bl::BL_LOG_LEVEL_ERROR, "ExeSystem cmd:%s failed", Join(link_cmd).c_str());
      return -1;
    }
    link = LinkState(report);
    NET_LOG(bl::BL_LOG_LEVEL_INFO, "the output of the cmd:%s is:\n %s", Join(link_cmd).c_str(),
            link.c_str());
  }

  if (link == "yes") {
    check_task_nic.cur_status = found ? HA_RES_STATUS_RUNNING : HA_RES_STATUS_NOT_RUNNING;
  } else {
    check_task_nic.cur_status = HA_RES_STATUS_NOT_AVAILABLE;
  }
  return 1;
}

bool SetAdapterInfo(QuvNetInfo& /*source_nic_info*/) { return true; }

bool GetLocalAdapterInfo(std::vector<QuvAdapterInfo>& /*local_adapter_info*/) { return true; }

int RestartAdapter(QuvNetInfo& /*check_task_nic*/) { return 0; }

}  // namespace QUvAgentNetUtil
