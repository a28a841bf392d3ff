// The open-iscsi initiator through "iscsiadm" and its node folder.
//
// iscsiadm prints its listings on standard output and its refusals on standard
// error with an exit status of its own: 15 when a session already exists, 21
// when there is nothing (no records, no sessions, no matching session).
#include "bl_iscsi.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_util.h"

namespace bl {

const char* const kISCSI_NODE_DIR = "/var/lib/iscsi/nodes/";
const char* const kISCSI_ETC_NODE_DIR = "/etc/iscsi/nodes/";

namespace {

#define ISCSI_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kTool[] = "iscsiadm";
const int kExitSessionExists = 15;
const int kExitNothingFound = 21;
// The longest name the iSCSI naming rules allow.
const size_t kMaxTargetName = 223;

std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Runs iscsiadm; false (logged) when it could not be started, its output was cut
// short or it ran past `limit_ms`. With `with_error` its refusals join the output.
bool RunTool(const BlArgvRunner& runner, const std::vector<std::string>& args, bool with_error, BlExecResult* run,
             int limit_ms) {
  std::vector<std::string> argv(1, kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  runner(argv, run, with_error, limit_ms);
  if (!run->started || !run->complete) {
    ISCSI_TRACE("the cmd:%s excute failed", CommandText(argv).c_str());
    return false;
  }
  return true;
}

bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The whole text as a numeric address of the family. inet_pton reads up to the
// first NUL, so a text with one inside would pass for its first part alone.
bool NumericAddress(int family, const std::string& text, unsigned char* out) {
  return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), out) == 1;
}

// A portal address as a key: the bytes of a numeric IPv6 or IPv4 address (two
// spellings of one address give one key), else the text itself; empty for an
// empty address.
std::string AddressKey(const std::string& address) {
  if (address.empty()) return std::string();
  unsigned char bytes[16];
  if (NumericAddress(AF_INET6, address, bytes)) return "6" + std::string(reinterpret_cast<char*>(bytes), 16);
  if (NumericAddress(AF_INET, address, bytes)) return "4" + std::string(reinterpret_cast<char*>(bytes), 4);
  return "t" + address;
}

// Two portal addresses name the same host: equal numbers, or equal text when
// either is not numeric. An empty address matches nothing.
bool SameAddress(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && AddressKey(a) == AddressKey(b);
}

// "address:port,group" or "[v6]:port,group" into address and port (0 when the
// text has no port).
bool ParsePortal(const std::string& text, std::string* address, int* port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *address = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
  } else {
    const std::string host_port = text.substr(0, text.find(','));
    size_t colon = host_port.rfind(':');
    *address = host_port.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  }
  *port = 0;
  std::vector<std::string> pieces;
  if (rest.find_first_not_of(',') != std::string::npos && SplitString(rest, ",", pieces) == 0) {
    *port = BlUtil::BlStringToNum<int>(pieces[0]);
  }
  return !address->empty();
}

struct Session {
  std::string address;
  std::string target;
};

// One line of "iscsiadm -m session": "tcp: [sid] portal,group target (kind)".
bool ParseSessionLine(const std::string& line, Session* session) {
  std::vector<std::string> fields;
  SplitString(line, " ", fields);
  for (size_t i = 0; i + 2 < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.size() > 2 && f.front() == '[' && f.back() == ']' && IsDigits(f.substr(1, f.size() - 2))) {
      int port = 0;
      session->target = fields[i + 2];
      return ParsePortal(fields[i + 1], &session->address, &port);
    }
  }
  return false;
}

// The initiator's sessions; -1 when they could not be listed. "No active
// sessions" (status 21) is an empty list.
int ListSessions(const BlArgvRunner& runner, std::vector<Session>* sessions) {
  BlExecResult run;
  if (!RunTool(runner, {"-m", "session"}, false, &run, kBL_TOOL_LIMIT_QUERY_MS)) return -1;
  if (run.exit_code == kExitNothingFound || run.output.find("No active sessions") != std::string::npos) {
    return 0;
  }
  if (run.exit_code != 0) {
    ISCSI_TRACE("the cmd:%s excute failed, status %d", "iscsiadm -m session", run.exit_code);
    return -1;
  }
  std::vector<std::string> lines;
  SplitString(run.output, "\n", lines);
  for (const std::string& line : lines) {
    Session s;
    if (ParseSessionLine(line, &s)) sessions->push_back(s);
  }
  return 0;
}

// The sessions by target and address: a node is looked up in constant time,
// not compared with every session.
class SessionIndex {
 public:
  explicit SessionIndex(const std::vector<Session>& sessions) {
    for (const Session& s : sessions) _keys.insert(Key(s.target, AddressKey(s.address)));
  }
  // A session names the target at the address of that key; an empty key
  // (an empty address) matches nothing.
  bool Has(const std::string& target, const std::string& address_key) const {
    return !address_key.empty() && _keys.count(Key(target, address_key)) != 0;
  }

 private:
  // The target's length leads, so that no other pair of texts gives the same key.
  static std::string Key(const std::string& target, const std::string& address_key) {
    return std::to_string(target.size()) + ":" + target + address_key;
  }
  std::unordered_set<std::string> _keys;
};

// Marks online every record (from `first` on) that a session names by target
// and address; a null `address` compares with each record's own address.
void MarkOnline(const std::vector<Session>& sessions, std::vector<iscsiInfo>& records, size_t first,
                const std::string* address) {
  const SessionIndex index(sessions);
  const std::string asked = address != nullptr ? AddressKey(*address) : std::string();
  for (size_t i = first; i < records.size(); ++i) {
    iscsiInfo& r = records[i];
    if (index.Has(r.targetName, address != nullptr ? asked : AddressKey(r.ip_addr))) {
      r.status = ISCSI_NODE_STATUS_ONLINE;
    }
  }
}

// The state of each target's first node record (as checkTargetIqnStatus
// tells it) while the nodes of an address are logged out one after another:
// the node scan's answer, until a logout of that target may have changed it;
// the sessions are then listed again. The node list is the scan's, which a
// logout does not change.
class TargetStates {
 public:
  TargetStates(const BlArgvRunner& runner, const std::vector<iscsiInfo>& nodes) : _run(runner), _nodes(nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) _first.emplace(nodes[i].targetName, i);
  }
  // The target's state; `node` gets its first record.
  int Of(const std::string& target, iscsiInfo* node) {
    auto it = _first.find(target);
    if (it == _first.end()) return ISCSI_NODE_STATUS_NOT_AVALIABLE;
    *node = _nodes[it->second];
    if (_changed.count(target) != 0) {
      std::vector<Session> sessions;
      if (ListSessions(_run, &sessions) != 0) {
        ISCSI_TRACE("excute func scanLocalNodes failed");
        return ISCSI_NODE_STATUS_NOT_AVALIABLE;
      }
      _listed.reset(new SessionIndex(sessions));
      _changed.clear();
    }
    if (_listed) {
      node->status = _listed->Has(node->targetName, AddressKey(node->ip_addr)) ? ISCSI_NODE_STATUS_ONLINE
                                                                                : ISCSI_NODE_STATUS_OFFLINE;
    }
    return node->status;
  }
  // A logout of the target ran: its state is asked of the tool again.
  void LoggedOut(const std::string& target) { _changed.insert(target); }

 private:
  const BlArgvRunner& _run;
  const std::vector<iscsiInfo>& _nodes;
  std::unordered_map<std::string, size_t> _first;  // target name -> index of its first record
  std::unique_ptr<SessionIndex> _listed;          // sessions listed since the scan, if any
  std::unordered_set<std::string> _changed;        // targets logged out since the last listing
};

// "successful." as iscsiadm ends a finished login or logout, not as part of
// a longer word.
bool SaysSuccessful(const std::string& output) {
  const std::string word = "successful.";
  for (size_t at = output.find(word); at != std::string::npos; at = output.find(word, at + 1)) {
    if (at == 0 || !std::isalpha(static_cast<unsigned char>(output[at - 1]))) return true;
  }
  return false;
}

// Runs "-m node -T <target> -p <record address>:<port> <action>"; false when
// the record's address is not usable or the tool could not be run.
bool RunAtNode(const BlArgvRunner& runner, const std::string& target, const iscsiInfo& node, int port,
               const char* action, BlExecResult* run, int limit_ms = kBL_TOOL_LIMIT_ISCSI_MS) {
  if (!iscsi_manager::IsValidAddress(node.ip_addr)) {
    ISCSI_TRACE("the target vol %s has no valid portal address", target.c_str());
    return false;
  }
  return RunTool(runner, {"-m", "node", "-T", target, "-p", iscsi_manager::PortalText(node.ip_addr, port), action},
                 true, run, limit_ms);
}

// A login that its limit or a stop cut short goes on in the initiator, which
// may still log the node in after the login was answered as failed: the node
// is logged out at once, whether its session is there yet or not. Bounded like
// a listing, as the request is already late; while the agent stops nothing can
// run, and that is logged.
void LogOutCutShortLogin(const BlArgvRunner& runner, const std::string& target, const iscsiInfo& node, int port) {
  BlExecResult run;
  if (!RunAtNode(runner, target, node, port, "-u", &run, kBL_TOOL_LIMIT_QUERY_MS)) {
    LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__,
             "the cut-short login of %s could not be undone%s: the initiator may still log it in", target.c_str(),
             run.stopped ? " (stopping)" : "");
    return;
  }
  LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__,
           "the cut-short login of %s is undone by a logout, status %d: %s", target.c_str(), run.exit_code,
           run.output.c_str());
}

// A target name and port that may reach the tool; logged when not.
bool UsableTarget(const std::string& target, int port) {
  if (iscsi_manager::IsValidTargetName(target) && iscsi_manager::IsValidPort(port)) return true;
  ISCSI_TRACE("the target vol or its port %d is not valid", port);
  return false;
}

// The logout of a target whose state and first node record are known.
int LogoutInState(const BlArgvRunner& runner, const std::string& targetName, int status, const iscsiInfo& node,
                  int target_port) {
  if (status == ISCSI_NODE_STATUS_OFFLINE) {
    ISCSI_TRACE("the target vol %s is already logout", targetName.c_str());
    return 0;
  }
  if (status != ISCSI_NODE_STATUS_ONLINE) {
    ISCSI_TRACE("the target vol %s is not found", targetName.c_str());
    return 0;
  }
  BlExecResult run;
  if (!RunAtNode(runner, targetName, node, target_port, "-u", &run)) return -1;
  const bool said = SaysSuccessful(run.output) && run.output.find("Logout of") != std::string::npos;
  if (said || run.exit_code == 0 || run.exit_code == kExitNothingFound) {
    ISCSI_TRACE("logout the target vol success ,the out cmd is:\n\n %s", run.output.c_str());
    return 0;
  }
  ISCSI_TRACE("logout the target vol failed ,the out cmd is:\n\n %s", run.output.c_str());
  return -1;
}

}  // namespace

int SplitString(const std::string& source_string, const std::string& split_flag,
                std::vector<std::string>& result_list) {
  size_t found = 0;
  size_t start = source_string.find_first_not_of(split_flag);
  while (start != std::string::npos) {
    size_t end = source_string.find_first_of(split_flag, start);
    result_list.push_back(source_string.substr(start, end - start));
    ++found;
    start = end == std::string::npos ? end : source_string.find_first_not_of(split_flag, end);
  }
  if (found != 0) return 0;
  if (result_list.empty()) {
    std::printf("there is no session in the operating system");
    std::fflush(stdout);
  }
  return -1;
}

iscsi_manager::iscsi_manager(const std::string& node_dir, BlArgvRunner runner)
    : _node_dir(node_dir), _run(std::move(runner)) {}

// Looked up at every read: open-iscsi may be installed while the agent runs.
std::string iscsi_manager::HostNodeDir() {
  return BlDirectory::BlDirIsExist(kISCSI_NODE_DIR) ? kISCSI_NODE_DIR : kISCSI_ETC_NODE_DIR;
}

std::string iscsi_manager::_nodeDir() const { return _node_dir.empty() ? HostNodeDir() : _node_dir; }

bool iscsi_manager::IsValidTargetName(const std::string& name) {
  if (name.size() < 5 || name.size() > kMaxTargetName) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == '/') return false;
  }
  if (name.find("..") != std::string::npos) return false;
  const std::string kind = name.substr(0, 4);
  const std::string rest = name.substr(4);
  if (kind == "iqn.") {
    // iqn.yyyy-mm.naming-authority[:unique]
    return rest.size() > 8 && IsDigits(rest.substr(0, 4)) && rest[4] == '-' && IsDigits(rest.substr(5, 2)) &&
           rest[7] == '.';
  }
  if (kind == "eui.") return rest.size() == 16 && IsHex(rest);
  if (kind == "naa.") return (rest.size() == 16 || rest.size() == 32) && IsHex(rest);
  return false;
}

bool iscsi_manager::IsValidPort(int port) { return port >= 1 && port <= 65535; }

bool iscsi_manager::IsValidAddress(const std::string& address) {
  unsigned char buf[16];
  return NumericAddress(AF_INET, address, buf) || NumericAddress(AF_INET6, address, buf);
}

std::string iscsi_manager::PortalText(const std::string& address, int port) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + BlUtil::BlNumToString(port);
}

bool iscsi_manager::ParseNodeLine(const std::string& line, iscsiInfo* record) {
  std::vector<std::string> fields;
  SplitString(line, " ", fields);
  if (fields.size() != 2) return false;
  iscsiInfo r;
  if (!ParsePortal(fields[0], &r.ip_addr, &r.portal)) return false;
  r.targetName = fields[1];
  r.status = ISCSI_NODE_STATUS_OFFLINE;
  *record = r;
  return true;
}

int iscsi_manager::scanLocalNodes(std::vector<iscsiInfo>& session_list) {
  BlExecResult run;
  if (!RunTool(_run, {"-m", "node"}, false, &run, kBL_TOOL_LIMIT_QUERY_MS)) return -1;
  if (run.exit_code != 0 && run.exit_code != kExitNothingFound) {
    ISCSI_TRACE("the cmd:%s excute failed, status %d", "iscsiadm -m node", run.exit_code);
    return -1;
  }
  std::vector<std::string> lines;
  if (SplitString(run.output, "\n", lines) != 0) {
    ISCSI_TRACE("split the cmd out result failed:%s ", run.output.c_str());
    return -1;
  }
  const size_t first = session_list.size();
  for (const std::string& line : lines) {
    std::printf("the record :%s ", line.c_str());
    iscsiInfo record;
    if (!ParseNodeLine(line, &record)) {
      ISCSI_TRACE("the record :%s is not a effect log , so continue", line.c_str());
      continue;
    }
    session_list.push_back(record);
  }
  std::fflush(stdout);
  std::vector<Session> sessions;
  if (ListSessions(_run, &sessions) != 0) return -1;
  if (sessions.empty()) {
    ISCSI_TRACE("there is no session in the operating system");
    return 0;
  }
  MarkOnline(sessions, session_list, first, nullptr);
  return 0;
}

int iscsi_manager::checkTargetIqnStatus(const std::string& targetName, iscsiInfo& target_info) {
  std::vector<iscsiInfo> nodes;
  if (scanLocalNodes(nodes) != 0) {
    ISCSI_TRACE("excute func scanLocalNodes failed");
    return ISCSI_NODE_STATUS_NOT_AVALIABLE;
  }
  for (const iscsiInfo& node : nodes) {
    if (node.targetName == targetName) {
      target_info = node;
      return node.status;
    }
  }
  return ISCSI_NODE_STATUS_NOT_AVALIABLE;
}

int iscsi_manager::getSessionInfo(const std::string& ip_addr, int /*port*/, std::vector<iscsiInfo>& session_list) {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  const std::string node_dir = _nodeDir();
  if (!BlDirectory::BlDirGetSubDirsAndFiles(node_dir, dirs, files)) {
    ISCSI_TRACE("get dir from the path:%s failed", node_dir.c_str());
  }
  if (dirs.empty()) {
    ISCSI_TRACE("there is no node in th os");
    return 0;
  }
  const size_t first = session_list.size();
  for (const std::string& name : dirs) {
    iscsiInfo record;
    record.targetName = name;
    record.status = ISCSI_NODE_STATUS_OFFLINE;
    session_list.push_back(record);
  }
  std::vector<Session> sessions;
  if (ListSessions(_run, &sessions) != 0) return -1;
  if (sessions.empty()) {
    ISCSI_TRACE("there is no session in the operating system");
    return 0;
  }
  MarkOnline(sessions, session_list, first, &ip_addr);
  return 0;
}

int iscsi_manager::getSessionList(const std::string& ip_addr, std::vector<iscsiInfo>& session_list, bool bforce,
                                  int portal) {
  if (bforce && discoveryIscsiTargetPortal(ip_addr, portal) != 0) {
    ISCSI_TRACE("the func discovery target node failed");
  }
  if (getSessionInfo(ip_addr, portal, session_list) != 0) {
    ISCSI_TRACE("the func get Session Info failed");
    return -1;
  }
  return 0;
}

int iscsi_manager::discoveryIscsiTargetPortal(const std::string& ip_addr, int port,
                                              std::vector<iscsiInfo>* session_list) {
  if (!IsValidAddress(ip_addr) || !IsValidPort(port)) {
    ISCSI_TRACE("the target portal %s:%d is not valid", ip_addr.c_str(), port);
    return -1;
  }
  BlExecResult run;
  if (!RunTool(_run, {"-m", "discovery", "-t", "sendtargets", "-p", PortalText(ip_addr, port)}, false, &run,
               kBL_TOOL_LIMIT_ISCSI_MS)) {
    return -1;
  }
  if (run.exit_code != 0) {
    ISCSI_TRACE("the discovery at %s failed, status %d", PortalText(ip_addr, port).c_str(), run.exit_code);
    return -1;
  }
  std::vector<std::string> lines;
  SplitString(run.output, "\n", lines);
  for (const std::string& line : lines) {
    if (session_list != nullptr) {
      std::vector<std::string> fields;
      SplitString(line, " ", fields);
      if (fields.size() >= 2) {
        iscsiInfo record;
        record.ip_addr = ip_addr;
        record.portal = port;
        record.targetName = fields[1];
        record.status = ISCSI_NODE_STATUS_OFFLINE;
        session_list->push_back(record);
      }
    }
    std::printf("the found target and lun %s\n", line.c_str());
  }
  std::fflush(stdout);
  return 0;
}

int iscsi_manager::loginIscsiTargetPortal(const std::string& targetName, int target_port) {
  iscsiInfo node;
  const int status = _stateOfTarget(targetName, target_port, &node);
  if (status < 0) return -1;
  if (status == ISCSI_NODE_STATUS_ONLINE) {
    ISCSI_TRACE("the target vol %s is already login", targetName.c_str());
    return 0;
  }
  if (status != ISCSI_NODE_STATUS_OFFLINE) {
    ISCSI_TRACE("the target vol %s is not found", targetName.c_str());
    return -1;
  }
  BlExecResult run;
  if (!RunAtNode(_run, targetName, node, target_port, "-l", &run)) {
    if (run.timed_out || run.stopped) LogOutCutShortLogin(_run, targetName, node, target_port);
    return -1;
  }
  if (SaysSuccessful(run.output) || run.exit_code == 0 || run.exit_code == kExitSessionExists) {
    ISCSI_TRACE("login the target vol success ,the out cmd is:\n\n %s", run.output.c_str());
    return 0;
  }
  ISCSI_TRACE("login the target vol failed ,the out cmd is:\n\n %s", run.output.c_str());
  return -1;
}

int iscsi_manager::logoutIscsiTargetPortal(const std::string& targetName, bool /*bforce*/, int target_port) {
  iscsiInfo node;
  const int status = _stateOfTarget(targetName, target_port, &node);
  if (status < 0) return -1;
  return LogoutInState(_run, targetName, status, node, target_port);
}

int iscsi_manager::_stateOfTarget(const std::string& targetName, int port, iscsiInfo* node) {
  if (!UsableTarget(targetName, port)) return -1;
  return checkTargetIqnStatus(targetName, *node);
}

int iscsi_manager::removeTargetPortal2(const std::string& ip_addr) {
  if (!IsValidAddress(ip_addr)) {
    ISCSI_TRACE("the target address %s is not valid", ip_addr.c_str());
    return -1;
  }
  std::vector<iscsiInfo> nodes;
  if (scanLocalNodes(nodes) != 0) {
    ISCSI_TRACE("excute func scan local node failed");
    return -1;
  }
  // Each node is logged out as logoutIscsiTargetPortal would, from the one
  // scan: listing every node again per node costs time in the square of them.
  TargetStates states(_run, nodes);
  std::vector<iscsiInfo> found;
  for (const iscsiInfo& node : nodes) {
    if (!SameAddress(node.ip_addr, ip_addr)) continue;
    int rc = -1;
    if (UsableTarget(node.targetName, node.portal)) {
      iscsiInfo first;
      const int status = states.Of(node.targetName, &first);
      if (status == ISCSI_NODE_STATUS_ONLINE) states.LoggedOut(node.targetName);
      rc = LogoutInState(_run, node.targetName, status, first, node.portal);
    }
    if (rc != 0) ISCSI_TRACE("excute func log out target node failed");
    found.push_back(node);
  }
  if (found.empty()) {
    ISCSI_TRACE("the node discovery list is not found target where ip is:%s", ip_addr.c_str());
    return 0;
  }
  // The port comes from the node listing; one it did not give (or out of range)
  // must not name a portal.
  if (!IsValidPort(found[0].portal)) {
    ISCSI_TRACE("the node record of %s has no valid port, its records are not deleted", ip_addr.c_str());
    return -1;
  }
  const std::vector<std::string> args = {"-m", "node", "-p", PortalText(ip_addr, found[0].portal), "--o=delete"};
  BlExecResult run;
  if (!RunTool(_run, args, true, &run, kBL_TOOL_LIMIT_ISCSI_MS)) {
    ISCSI_TRACE("excute cmd:%s failed,the out put is:\n %s", CommandText(args).c_str(), run.output.c_str());
    return -1;
  }
  if (run.exit_code == 0) {
    ISCSI_TRACE("excute cmd:%s success,the out put is null", CommandText(args).c_str());
    return 0;
  }
  ISCSI_TRACE("the target record delete failed,the out is:%s", run.output.c_str());
  return -1;
}

int iscsi_manager::getAllDiskNumberInNode(const std::string& /*targetName*/, std::vector<int>& disk_num_list) {
  disk_num_list.clear();
  return 0;
}

bool iscsi_manager::RescanTarget(const std::string& ip, int port, const std::string& target_name) {
  if (!IsValidAddress(ip) || !IsValidPort(port) || !IsValidTargetName(target_name)) {
    ISCSI_TRACE("the target portal %s:%d is not valid", ip.c_str(), port);
    return false;
  }
  const std::vector<std::string> args = {"-m", "node", "-R", "-p", PortalText(ip, port), "-T", target_name};
  BlExecResult run;
  if (!RunTool(_run, args, true, &run, kBL_TOOL_LIMIT_ISCSI_MS)) {
    ISCSI_TRACE("excute cmd:%s failed,the out put is:\n %s", CommandText(args).c_str(), run.output.c_str());
    return false;
  }
  return true;
}

}  // namespace bl
