// The iSCSI initiator layer on any output of "iscsiadm": the node list, the
// session list, discovery, login and logout answers (each with an exit status)
// and the names in the node folder, handed in through the layer's runner.
// Every command the layer then runs must carry a valid target name and a
// portal with a valid address and port (both come from the tool's own output);
// login and logout act only on a node the listing shows offline or online, at
// the address of its record and the caller's port; removing an address logs
// out its nodes as one logout per node would; records hold what the listings
// hold.
//
// Input: sections cut at "%%" lines: exit statuses ("node session discovery
// login logout delete"), then the outputs of "-m node", "-m session",
// discovery, login and logout, then the node folder's names, one a line.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bl_iscsi.h"
#include "fuzz_support.h"

namespace {

using bl::iscsi_manager;
using bl::iscsiInfo;

const int kPort = 3260;
const char* const kAddresses[] = {"10.0.0.5", "fd00::5"};

struct Outputs {
  int status[6] = {0, 0, 0, 0, 0, 0};  // node, session, discovery, login, logout, delete
  std::string node, session, discovery, login, logout;
};

std::vector<std::vector<std::string>> g_calls;

bool HasBreak(const std::string& text) { return text.find_first_of(std::string("\n\0", 2)) != std::string::npos; }

// "address:port" or "[v6]:port" with a valid address and port.
bool ValidPortal(const std::string& text) {
  std::string address, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string::npos) return false;  // IPv6 must be bracketed
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  return iscsi_manager::IsValidAddress(address) && iscsi_manager::IsValidPort(n);
}

bool SameNumericAddress(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  if (inet_pton(AF_INET, a.c_str(), x) == 1 && inet_pton(AF_INET, b.c_str(), y) == 1) return !memcmp(x, y, 4);
  if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) return !memcmp(x, y, 16);
  return false;
}

// The stand-in for iscsiadm: the output and status of the mode asked for.
bool Run(const Outputs& out, const std::vector<std::string>& argv, bl::BlExecResult* result) {
  g_calls.push_back(argv);
  if (argv.empty() || argv[0] != "iscsiadm") quvfuzz::Contradiction("a tool other than iscsiadm was run");
  for (size_t i = 0; i < argv.size(); ++i) {
    if (HasBreak(argv[i])) quvfuzz::Contradiction("an argument holds a line break or NUL");
    if (i + 1 < argv.size() && argv[i] == "-T" && !iscsi_manager::IsValidTargetName(argv[i + 1])) {
      quvfuzz::Contradiction("a target name that is not valid reached the tool");
    }
    if (i + 1 < argv.size() && argv[i] == "-p" && !ValidPortal(argv[i + 1])) {
      quvfuzz::Contradiction("a portal that is not valid reached the tool");
    }
  }
  auto has = [&argv](const char* word) {
    for (const std::string& a : argv) {
      if (a == word) return true;
    }
    return false;
  };
  if (has("discovery")) return quvfuzz::FakeRun(out.discovery, out.status[2], result);
  if (has("session")) return quvfuzz::FakeRun(out.session, out.status[1], result);
  if (has("-l")) return quvfuzz::FakeRun(out.login, out.status[3], result);
  if (has("-u")) return quvfuzz::FakeRun(out.logout, out.status[4], result);
  if (has("--o=delete")) return quvfuzz::FakeRun(std::string(), out.status[5], result);
  if (has("-R")) return quvfuzz::FakeRun(std::string(), 0, result);
  return quvfuzz::FakeRun(out.node, out.status[0], result);
}

// The calls since the last look that hold `word`.
std::vector<std::vector<std::string>> Calls(const char* word) {
  std::vector<std::vector<std::string>> found;
  for (const auto& argv : g_calls) {
    for (const std::string& a : argv) {
      if (a == word) {
        found.push_back(argv);
        break;
      }
    }
  }
  return found;
}

std::string ArgAfter(const std::vector<std::string>& argv, const char* flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return std::string();
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  bl::SplitString(line, " ", words);
  return words;
}

void CheckNodeScan(const Outputs& out, const std::vector<iscsiInfo>& nodes) {
  std::vector<std::string> lines;
  bl::SplitString(out.node, "\n", lines);
  if (nodes.size() > lines.size()) quvfuzz::Contradiction("more node records than node lines");
  for (const iscsiInfo& n : nodes) {
    if (n.status != bl::ISCSI_NODE_STATUS_OFFLINE && n.status != bl::ISCSI_NODE_STATUS_ONLINE) {
      quvfuzz::Contradiction("a node record with a state other than offline or online");
    }
    if (n.targetName.empty() || n.ip_addr.empty() || n.targetName.find(' ') != std::string::npos ||
        out.node.find(n.targetName) == std::string::npos) {
      quvfuzz::Contradiction("a node record whose target is not a word of the node list");
    }
    if (n.status == bl::ISCSI_NODE_STATUS_ONLINE &&
        (out.status[1] != 0 || out.session.find(n.targetName) == std::string::npos)) {
      quvfuzz::Contradiction("a node online without a session line naming it");
    }
  }
}

void CheckLoginLogout(iscsi_manager& iscsi, const std::string& target) {
  iscsiInfo node;
  const int state = iscsi.checkTargetIqnStatus(target, node);
  const bool valid = iscsi_manager::IsValidTargetName(target);

  g_calls.clear();
  const int login = iscsi.loginIscsiTargetPortal(target, kPort);
  const auto logins = Calls("-l");
  if (!valid && (login != -1 || !g_calls.empty())) quvfuzz::Contradiction("login ran for a target name refused");
  if (valid && state == bl::ISCSI_NODE_STATUS_ONLINE && (login != 0 || !logins.empty())) {
    quvfuzz::Contradiction("login of an online target did not succeed without a login command");
  }
  if (valid && state == bl::ISCSI_NODE_STATUS_NOT_AVALIABLE && (login != -1 || !logins.empty())) {
    quvfuzz::Contradiction("login of an unknown target did not fail without a login command");
  }
  for (const auto& argv : logins) {
    if (ArgAfter(argv, "-T") != target || ArgAfter(argv, "-p") != iscsi_manager::PortalText(node.ip_addr, kPort)) {
      quvfuzz::Contradiction("login went to another target or portal than the node record's");
    }
  }

  g_calls.clear();
  const int logout = iscsi.logoutIscsiTargetPortal(target, false, kPort);
  const auto logouts = Calls("-u");
  if (!valid && (logout != -1 || !g_calls.empty())) quvfuzz::Contradiction("logout ran for a target name refused");
  if (valid && state != bl::ISCSI_NODE_STATUS_ONLINE && (logout != 0 || !logouts.empty())) {
    quvfuzz::Contradiction("logout of a target not online did not succeed without a logout command");
  }
  for (const auto& argv : logouts) {
    if (ArgAfter(argv, "-T") != target || ArgAfter(argv, "-p") != iscsi_manager::PortalText(node.ip_addr, kPort)) {
      quvfuzz::Contradiction("logout went to another target or portal than the node record's");
    }
  }
}

void CheckDiscovery(iscsi_manager& iscsi, const Outputs& out, const std::string& address) {
  std::vector<iscsiInfo> found;
  const int rc = iscsi.discoveryIscsiTargetPortal(address, kPort, &found);
  if (rc != 0 && !found.empty()) quvfuzz::Contradiction("a failed discovery handed back records");
  std::vector<std::string> lines;
  bl::SplitString(out.discovery, "\n", lines);
  std::set<std::string> second_words;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = Words(line);
    if (w.size() >= 2) second_words.insert(w[1]);
  }
  for (const iscsiInfo& r : found) {
    if (r.ip_addr != address || r.portal != kPort || r.status != bl::ISCSI_NODE_STATUS_OFFLINE ||
        second_words.count(r.targetName) == 0) {
      quvfuzz::Contradiction("a discovered record that the discovery output does not hold");
    }
  }
}

void CheckSessionList(iscsi_manager& iscsi, const std::set<std::string>& folders, const std::string& address) {
  std::vector<iscsiInfo> list;
  if (iscsi.getSessionList(address, list, true, kPort) != 0) return;
  std::set<std::string> names;
  for (const iscsiInfo& r : list) {
    names.insert(r.targetName);
    if (r.status != bl::ISCSI_NODE_STATUS_OFFLINE && r.status != bl::ISCSI_NODE_STATUS_ONLINE) {
      quvfuzz::Contradiction("a session-list record with a state other than offline or online");
    }
  }
  if (names != folders || list.size() != folders.size()) {
    quvfuzz::Contradiction("the session list is not the node folder's targets");
  }
}

// The removal of an address logs out its nodes, in listing order, as
// logoutIscsiTargetPortal does for each (the stand-in's answers do not change
// with a logout), and deletes records only at an address some node has.
void CheckRemove(iscsi_manager& iscsi, const std::vector<iscsiInfo>& nodes, const std::string& address) {
  g_calls.clear();
  iscsi.removeTargetPortal2(address);
  const auto logouts = Calls("-u");
  const bool deleted = !Calls("--o=delete").empty();
  g_calls.clear();
  std::vector<iscsiInfo> listed;
  if (iscsi.scanLocalNodes(listed) == 0) {
    for (const iscsiInfo& n : listed) {
      if (iscsi_manager::IsValidAddress(n.ip_addr) && SameNumericAddress(n.ip_addr, address)) {
        iscsi.logoutIscsiTargetPortal(n.targetName, true, n.portal);
      }
    }
  }
  if (Calls("-u") != logouts) quvfuzz::Contradiction("the removal's logouts differ from one logout per node");
  if (!deleted) return;
  for (const iscsiInfo& n : nodes) {
    if (SameNumericAddress(n.ip_addr, address)) return;
  }
  quvfuzz::Contradiction("node records were deleted at an address no node has");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> s = quvfuzz::Sections(data, size, 7);
  Outputs out;
  std::istringstream codes(s[0]);
  for (int& status : out.status) {
    if (!(codes >> status)) break;
  }
  out.node = s[1];
  out.session = s[2];
  out.discovery = s[3];
  out.login = s[4];
  out.logout = s[5];

  const std::string dir = quvfuzz::ScratchDir("iscsi-nodes");
  quvfuzz::ResetDir(dir);
  std::set<std::string> folders;
  std::istringstream names(s[6]);
  for (std::string name; std::getline(names, name) && folders.size() < 16;) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
        name.size() > 200) {
      continue;
    }
    if (mkdir((dir + "/" + name).c_str(), 0700) == 0) folders.insert(name);
  }

  iscsi_manager iscsi(dir + "/", [&out](const std::vector<std::string>& argv, bl::BlExecResult* r, bool, int) {
    return Run(out, argv, r);
  });

  g_calls.clear();
  std::vector<iscsiInfo> nodes;
  if (iscsi.scanLocalNodes(nodes) == 0) {
    CheckNodeScan(out, nodes);
  } else if (out.status[0] == 0 && out.status[1] == 0 && out.node.find_first_not_of('\n') != std::string::npos) {
    quvfuzz::Contradiction("the node scan failed on listings that both succeeded");
  }

  std::set<std::string> targets = {"iqn.2024-01.com.example:absent"};
  for (const iscsiInfo& n : nodes) {
    if (targets.size() < 8) targets.insert(n.targetName);
  }
  for (const std::string& target : targets) CheckLoginLogout(iscsi, target);
  for (const char* address : kAddresses) {
    CheckDiscovery(iscsi, out, address);
    CheckSessionList(iscsi, folders, address);
    CheckRemove(iscsi, nodes, address);
  }
  g_calls.clear();
  iscsi.RescanTarget(kAddresses[0], kPort, *targets.begin());
  return 0;
}
