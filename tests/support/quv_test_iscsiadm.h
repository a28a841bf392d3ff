// The iscsiadm STAND-IN (tests/support/iscsiadm-standin.sh) put first on PATH:
// the test machines have no iSCSI transport, so the real tool can neither
// discover nor log in. It keeps portals, node records and sessions in folders,
// answers in the real tool's formats and exit codes, and logs every call.
#pragma once

#include <string>
#include <vector>

namespace quvtest {

// The initiator's folders of an end-to-end test, empty: tmpfs over /var/lib
// (so /var/lib/iscsi is absent until a test makes it) and over /etc/iscsi (in
// the machine's private copy of /etc), and a fresh state folder for the
// stand-in (kState); all gone with the object.
class InitiatorFolders {
 public:
  InitiatorFolders();
  ~InitiatorFolders();
  InitiatorFolders(const InitiatorFolders&) = delete;
  InitiatorFolders& operator=(const InitiatorFolders&) = delete;
  bool ok() const { return _var_lib && _etc_iscsi; }

  static constexpr const char* kState = "/run/iscsiadm-standin";

 private:
  bool _var_lib = false;
  bool _etc_iscsi = false;
};

class IscsiadmStandIn {
 public:
  // Writes the "iscsiadm" wrapper into `shim_dir` (a folder first on PATH),
  // with its state in `state_dir` and its node records in `node_dir` (any
  // folder, such as /etc/iscsi/nodes or /var/lib/iscsi/nodes; made with its
  // parents when missing). A later stand-in on the same shim folder takes over.
  IscsiadmStandIn(const std::string& shim_dir, const std::string& state_dir, const std::string& node_dir);

  // A portal that answers SendTargets discovery with these targets.
  void AddPortal(const std::string& address, int port, const std::vector<std::string>& targets);
  // A node record as discovery leaves it (group 1), or as "-o new" does (group < 0).
  void AddNode(const std::string& address, int port, const std::string& target, int group = 1);
  // A line that "-m node" prints as it is after the node folder's records: bytes
  // that the folder's names cannot hold (a NUL, say). The line end is added.
  void AddNodeLine(const std::string& line);
  // A logged-in session.
  void AddSession(const std::string& address, int port, const std::string& target);
  // Every session as "address port target".
  std::vector<std::string> Sessions() const;
  // Every target name in the node folder.
  std::vector<std::string> NodeTargets() const;
  // Sets a knob ("login-outcome", "logout-outcome", optionally ".<target>")
  // to `value`; an empty value removes it.
  void Knob(const std::string& name, const std::string& value);
  // A call whose arguments match the shell case pattern first runs the
  // shell text `wait` (a hold point's); an empty pattern ends that.
  void HoldWhen(const std::string& pattern, const std::string& wait);
  // Every call since the last TakeCalls, its arguments joined by spaces.
  std::vector<std::string> TakeCalls();

 private:
  std::string _state;
  std::string _nodes;
};

}  // namespace quvtest
