// Private network namespaces and veth pairs for root-only tests.
//
// EnterPrivateNetNamespace must run in main before any thread starts: the
// process (and so /proc/net, getifaddrs and the ioctls of every later thread)
// moves into a new network namespace and a private mount namespace, so
// nothing the tests do reaches the machine's own adapters, routes or files.
#pragma once

#include <string>
#include <vector>

namespace quvtest {

// False (with the reason on standard error) when the namespaces cannot be
// entered, for example without root.
bool EnterPrivateNetNamespace();
bool InPrivateNetNamespace();

// Runs a fixed shell command line; its exit status (-1 when it cannot run).
int Sh(const std::string& cmd);

// A veth pair with fixed MAC addresses, both ends up; removed on destruction.
class VethPair {
 public:
  VethPair(const std::string& name0, const std::string& mac0, const std::string& name1,
           const std::string& mac1);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  bool ok() const { return _ok; }

 private:
  std::string _name0;
  bool _ok;
};

// Sysfs as seen from the current network namespace, with only the named
// adapters counted as virtual (a veth is virtual to the kernel, so this is how
// a test gets a "physical" adapter): a fresh sysfs is mounted on /sys,
// /sys/class/net holds links into a second sysfs instance (the address files
// stay the kernel's own), and /sys/devices/virtual/net is a tmpfs holding only
// the given names. Create it after the adapters; everything is unmounted on
// destruction. Needs a private mount namespace.
class SysfsAdapterView {
 public:
  explicit SysfsAdapterView(const std::vector<std::string>& virtual_names);
  ~SysfsAdapterView();
  SysfsAdapterView(const SysfsAdapterView&) = delete;
  SysfsAdapterView& operator=(const SysfsAdapterView&) = delete;
  bool ok() const { return _ok; }

 private:
  std::string _dir;
  std::vector<std::string> _mounts;  // in mount order
  bool _ok = false;
};

// IPv4 addresses as getifaddrs reports them: label, address, mask.
struct KernelAddr {
  std::string label;
  std::string ip;
  std::string mask;
};
std::vector<KernelAddr> KernelIPv4Addrs();
// Labels under which the kernel holds an IPv4 address.
std::vector<std::string> LabelsOf(const std::string& ip);

// Lines of /proc/net/route: interface, destination, gateway, metric.
struct KernelRoute {
  std::string ifname;
  std::string dest_hex;
  std::string gateway_hex;
  int metric;
};
std::vector<KernelRoute> KernelRoutes();

}  // namespace quvtest
