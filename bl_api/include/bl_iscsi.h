// The host's open-iscsi initiator: node records, sessions, SendTargets
// discovery, login, logout, record removal and rescan, all through "iscsiadm"
// run as an argument vector (no shell) and the initiator's node folder
// (/var/lib/iscsi/nodes/, or /etc/iscsi/nodes/ where the former is absent).
//
// Owns: nothing between calls but the path of a node folder given by the
// caller; every question runs the tool afresh, so the initiator's own database
// is the only shared state. Threads: any thread may call any operation; each
// call blocks its thread until its commands end. Failure: int results, 0
// success and -1 failure (bool for RescanTarget); a target name, address or port
// that fails the checks below fails the operation before any command runs.
// Listing lines that do not have the tool's shape are skipped. The tool runs
// through the runner given to the constructor (bl_argv_runner.h).
#pragma once

#include <string>
#include <vector>

#include "bl_argv_runner.h"

namespace bl {

// Where the initiator keeps one folder per target name.
extern const char* const kISCSI_NODE_DIR;
// Where Debian's and Ubuntu's open-iscsi keep it instead.
extern const char* const kISCSI_ETC_NODE_DIR;

// Login state of one node (one target at one portal).
enum ISCSI_NODE_STATUS {
  ISCSI_NODE_STATUS_NOT_AVALIABLE = 0,  // unknown node, or the node list could not be read
  ISCSI_NODE_STATUS_OFFLINE = 1,        // known, no session
  ISCSI_NODE_STATUS_ONLINE = 2,         // a session with the node exists
};

struct iscsiInfo {
  std::string targetName;
  std::string ip_addr;  // portal address, IPv6 without brackets
  int portal = 0;       // portal TCP port; 0 where the listing gave none
  int status = ISCSI_NODE_STATUS_NOT_AVALIABLE;
};

// Cuts `source_string` at every character of `split_flag`; runs of separators
// give no empty pieces. Appends the pieces; -1 when there was none.
int SplitString(const std::string& source_string, const std::string& split_flag,
                std::vector<std::string>& result_list);

class iscsi_manager {
 public:
  // `node_dir`: the initiator's node folder (tests point it at a fixture);
  // empty for the host's own, chosen by HostNodeDir at every read. `runner`
  // runs "iscsiadm" (fuzz targets hand it the tool's output).
  explicit iscsi_manager(const std::string& node_dir = std::string(), BlArgvRunner runner = BlExeArgvRunner());

  // kISCSI_NODE_DIR where that folder exists, else kISCSI_ETC_NODE_DIR.
  static std::string HostNodeDir();

  // The node folder's targets with their state towards `ip_addr`; with
  // `bforce`, SendTargets discovery against ip_addr:portal first.
  int getSessionList(const std::string& ip_addr, std::vector<iscsiInfo>& session_list, bool bforce, int portal);
  // SendTargets discovery; appends one offline record per target found when a
  // list is given. The tool adds the targets to the node database.
  int discoveryIscsiTargetPortal(const std::string& ip_addr, int port, std::vector<iscsiInfo>* session_list = nullptr);
  // 0 when logged in or already online at the address of its node record. A
  // login that its limit or a stop cut short fails and is followed by a logout
  // of the node (the initiator may still complete it).
  int loginIscsiTargetPortal(const std::string& targetName, int target_port);
  // 0 when logged out, already offline or not a known node.
  int logoutIscsiTargetPortal(const std::string& targetName, bool bforce, int target_port);
  // Logs out every node at `ip_addr` and deletes the records of its portal.
  // The nodes are listed once; a target's sessions are listed again only
  // after a logout of that target, when it comes up at another portal.
  int removeTargetPortal2(const std::string& ip_addr);
  // Empties the list: the disks behind a target are not enumerated here.
  int getAllDiskNumberInNode(const std::string& targetName, std::vector<int>& disk_num_list);
  // True when the rescan command could be run.
  bool RescanTarget(const std::string& ip, int port, const std::string& target_name);

  // The node folder's targets (address and port not set) with their state
  // towards `ip_addr`; `port` is not used.
  int getSessionInfo(const std::string& ip_addr, int port, std::vector<iscsiInfo>& session_list);
  // The state of the first node of "iscsiadm -m node" named `targetName`,
  // copied into target_info; not available when there is none.
  int checkTargetIqnStatus(const std::string& targetName, iscsiInfo& target_info);
  // Every node of "iscsiadm -m node" with its login state.
  int scanLocalNodes(std::vector<iscsiInfo>& session_list);

  // A target name of the iqn., eui. or naa. form without blanks, control
  // characters, "/" or "..".
  static bool IsValidTargetName(const std::string& name);
  static bool IsValidPort(int port);
  // A numeric IPv4 or IPv6 address, the whole text (a NUL inside refuses it).
  static bool IsValidAddress(const std::string& address);
  // "address:port", an IPv6 address in brackets.
  static std::string PortalText(const std::string& address, int port);
  // One line of "iscsiadm -m node" ("address:port,group target"); false for a
  // line of another shape. The record comes back offline.
  static bool ParseNodeLine(const std::string& line, iscsiInfo* record);

 private:
  // The target's state by checkTargetIqnStatus; -1 for a name or port that
  // may not reach the tool.
  int _stateOfTarget(const std::string& targetName, int port, iscsiInfo* node);
  std::string _nodeDir() const;

  std::string _node_dir;  // empty: the host's
  BlArgvRunner _run;
};

}  // namespace bl
