// The virtual-IP link probe: where the host holds an address, and whether the
// adapter's link is detected.
//
// QUvAgentNetUtil is a namespace of free functions without state. Any thread
// may probe (task-pool workers for status requests, the monitor for its
// checks); each probe runs "/sbin/ip" and "ethtool" as argument vectors, no
// shell, and blocks its thread until both have ended. Failures are the
// result codes below; lines go to the agent's log.
#pragma once

#include <vector>

#include "quv_common_define.h"

// An adapter record that nothing fills.
struct QuvAdapterInfo {};

namespace QUvAgentNetUtil {

// Sets check_task_nic.cur_status: 1 address present and link detected,
// 2 address absent and the MAC's adapter has its link, 3 otherwise.
// Returns 1 when both tools could be asked, -1 when one could not be run,
// 6052 when the adapter scan failed (cur_status unchanged in both cases).
int CheckIpStatus(QuvNetInfo& check_task_nic);

// Do nothing; kept for the virtual-IP manager's call sequence.
bool SetAdapterInfo(QuvNetInfo& source_nic_info);
bool GetLocalAdapterInfo(std::vector<QuvAdapterInfo>& local_adapter_info);
int RestartAdapter(QuvNetInfo& check_task_nic);

}  // namespace QUvAgentNetUtil
