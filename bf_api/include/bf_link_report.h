// What the framework client tells its user about the state of each link, so that
// an operator can see at the log level an agent is installed with whether it is
// connected and, when not, why: one report when a link is lost or its first
// connection attempt of an outage fails, one more only when the reason of a later
// attempt differs, and one when the link is up (the first connection included).
// Attempts that fail for the reason already reported make no report.
//
// Reports are raised on the client thread, in order; a watcher must return
// promptly (it holds up the reconnection) and must not call back into the client.
#pragma once

#include <string>

namespace fw {

enum BfLinkFault {
  BF_LINK_FAULT_NONE = 0,
  BF_LINK_FAULT_NO_SERVER,      // no server address is set
  BF_LINK_FAULT_LOCAL_ADDRESS,  // the link's local address cannot be bound (detail: errno)
  BF_LINK_FAULT_CONNECT,        // the connection cannot be made (detail: errno)
  BF_LINK_FAULT_AUTH,           // the authentication failed (detail: bl::BlAuth::AuthFault)
  BF_LINK_FAULT_CLOSED,         // the server closed the connection
  BF_LINK_FAULT_IO,             // a send or a receive failed (detail: errno, 0 unknown)
  BF_LINK_FAULT_UNANSWERED,     // the server answered none of the heartbeats a send waits on
  BF_LINK_FAULT_BAD_PACKET,     // a packet of the server could not be read
};

struct BfLinkReport {
  bool up = false;    // the link is up; otherwise it is down for `fault`
  bool lost = false;  // down: the link was up until now
  bool is_master = true;
  bool double_link = false;
  bool authenticated = false;  // up: the link passed the authentication
  std::string local_ip;
  std::string server_ip;
  int server_port = 0;
  int fault = BF_LINK_FAULT_NONE;
  int detail = 0;
};

// The report as one log line: "server link down: ..." or "server link up: ...",
// with the server's address and port, the link (for a double link) and the reason
// in words. It holds no word the log's secret filter drops.
std::string BfLinkReportText(const BfLinkReport& report);

class IClientLinkWatcher {
 public:
  virtual ~IClientLinkWatcher() {}
  virtual void OnLinkReport(const BfLinkReport& report) = 0;
};

}  // namespace fw
