/*
 * Test doubles for the iSCSI initiator tool. InitiatorFolders lays tmpfs over /var/lib and
 * /etc/iscsi for the lifetime of the object. IscsiadmStandIn installs an "iscsiadm" wrapper in a
 * shim folder: it sets the state and node folders, then carries the text of iscsiadm-standin.sh.
 * It also seeds and reads the files that script works on: portal lists, node folders, session
 * files, knobs and a calls log. Tests set up state with the Add and Knob methods, run the code,
 * then inspect Sessions, NodeTargets and TakeCalls.
 */
#include "quv_test_iscsiadm.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "bl_test_support.h"

namespace quvtest {

namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir order is unspecified, so names are sorted as strings. For example, session "10" sorts
  // before "2".
  std::sort(names.begin(), names.end());
  return names;
}

// mkdir -p: the node folder may be one of the initiator's own, whose parents a
// test's tmpfs does not hold yet.
void MakeDirs(const std::string& path) {
  // Starting at index 1 skips the leading slash. For example, "/var/lib/iscsi/nodes" makes /var,
  // /var/lib, /var/lib/iscsi, then nodes. Errors such as EEXIST are ignored.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

}  // namespace

InitiatorFolders::InitiatorFolders() {
  // Each mount's success is recorded, so the destructor unmounts only what was mounted.
  _var_lib = mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0;
  // Makes sure the mount point exists in /etc.
  mkdir("/etc/iscsi", 0755);
  _etc_iscsi = mount("tmpfs", "/etc/iscsi", "tmpfs", 0, "mode=0755") == 0;
}

InitiatorFolders::~InitiatorFolders() {
  // Removes kState first, then unmounts lazily in the reverse order of mounting.
  std::system((std::string("rm -rf ") + kState).c_str());
  if (_etc_iscsi) umount2("/etc/iscsi", MNT_DETACH);
  if (_var_lib) umount2("/var/lib", MNT_DETACH);
}

IscsiadmStandIn::IscsiadmStandIn(const std::string& shim_dir, const std::string& state_dir,
                                 const std::string& node_dir)
    : _state(state_dir), _nodes(node_dir) {
  for (const std::string& d : {_state + "/portals", _state + "/sessions", _nodes}) MakeDirs(d);
  const std::string wrapper = shim_dir + "/iscsiadm";
  // The stand-in's text behind its two settings: one program start a call.
  WriteFile(wrapper, "#!/bin/sh\nISCSIADM_STANDIN_STATE='" + _state + "'\nISCSIADM_STANDIN_NODES='" + _nodes + "'\n" +
                         ReadFile(QUV_SOURCE_DIR "/tests/support/iscsiadm-standin.sh"));
  chmod(wrapper.c_str(), 0755);
}

void IscsiadmStandIn::AddPortal(const std::string& address, int port, const std::vector<std::string>& targets) {
  std::string text;
  for (const std::string& t : targets) text += t + "\n";
  WriteFile(_state + "/portals/" + address + "," + std::to_string(port), text);
}

void IscsiadmStandIn::AddNode(const std::string& address, int port, const std::string& target, int group) {
  std::string dir = _nodes + "/" + target;
  mkdir(dir.c_str(), 0755);
  // A negative group leaves the suffix off, giving "address,port". A group of 1 gives
  // "address,port,1".
  dir += "/" + address + "," + std::to_string(port) + (group >= 0 ? "," + std::to_string(group) : "");
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/default", "node.name = " + target + "\n");
}

void IscsiadmStandIn::AddNodeLine(const std::string& line) {
  const std::string path = _state + "/node-lines";
  // Appends by reading the whole file and writing it back.
  WriteFile(path, ReadFile(path) + line + "\n");
}

void IscsiadmStandIn::AddSession(const std::string& address, int port, const std::string& target) {
  const std::vector<std::string> used = Entries(_state + "/sessions");
  int sid = 1;
  // The new sid is one past the highest existing number, and at least 1. For example, with
  // sessions 1 and 3 the new sid is 4 and next-sid becomes 5.
  for (const std::string& n : used) sid = std::max(sid, std::atoi(n.c_str()) + 1);
  WriteFile(_state + "/sessions/" + std::to_string(sid), address + " " + std::to_string(port) + " 1 " + target + "\n");
  WriteFile(_state + "/next-sid", std::to_string(sid + 1) + "\n");
}

std::vector<std::string> IscsiadmStandIn::Sessions() const {
  std::vector<std::string> out;
  for (const std::string& n : Entries(_state + "/sessions")) {
    std::istringstream in(ReadFile(_state + "/sessions/" + n));
    std::string a, p, g, t;
    in >> a >> p >> g >> t;
    // The third field written by AddSession is dropped, leaving "address port target".
    out.push_back(a + " " + p + " " + t);
  }
  return out;
}

std::vector<std::string> IscsiadmStandIn::NodeTargets() const { return Entries(_nodes); }

void IscsiadmStandIn::Knob(const std::string& name, const std::string& value) {
  const std::string path = _state + "/" + name;
  // An empty value removes the knob file, so a missing file is the knob's off state.
  if (value.empty()) {
    unlink(path.c_str());
  } else {
    WriteFile(path, value + "\n");
  }
}

void IscsiadmStandIn::HoldWhen(const std::string& pattern, const std::string& wait) {
  if (pattern.empty()) {
    Knob("hold-when", "");
    return;
  }
  // The wait text is written before the pattern, so once hold-when exists, its hold-wait is
  // already in place.
  WriteFile(_state + "/hold-wait", wait);
  Knob("hold-when", pattern);
}

std::vector<std::string> IscsiadmStandIn::TakeCalls() {
  const std::string log = _state + "/calls.log";
  std::vector<std::string> calls = Lines(ReadFile(log));
  // Deleting the log means each call returns only the calls made since the previous one.
  unlink(log.c_str());
  return calls;
}

}  // namespace quvtest
