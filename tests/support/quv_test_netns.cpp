/*
 * Gives root tests a private network world: a new network and mount namespace with loopback up,
 * veth pairs removed with their object, a /sys in which only chosen adapters look virtual, and
 * readers of the kernel's IPv4 addresses and routes. EnterPrivateNetNamespace comes first, so
 * later mounts and links stay inside it.
 */
#include "quv_test_netns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quvtest {

namespace {
bool g_in_netns = false;
}

bool EnterPrivateNetNamespace() {
  // The mount namespace comes with the network one so later sysfs mounts stay out of the parent's
  // view.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    perror("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return false;
  }
  // Without private propagation, mounts made here could reach the parent namespace through shared
  // peers.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount --make-rprivate /");
    return false;
  }
  g_in_netns = Sh("ip link set lo up") == 0;
  return g_in_netns;
}

bool InPrivateNetNamespace() { return g_in_netns; }

int Sh(const std::string& cmd) {
  int status = system(cmd.c_str());
  // Returns -1 when system fails or the shell was killed by a signal, and otherwise the command's
  // exit code.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

VethPair::VethPair(const std::string& name0, const std::string& mac0, const std::string& name1,
                   const std::string& mac1)
    : _name0(name0) {
  _ok = Sh("ip link add " + name0 + " address " + mac0 + " type veth peer name " + name1 +
           " address " + mac1) == 0 &&
        Sh("ip link set " + name0 + " up") == 0 && Sh("ip link set " + name1 + " up") == 0;
}

// Deleting one end of a veth removes its peer as well, so only name0 is kept.
VethPair::~VethPair() { Sh("ip link del " + _name0 + " 2>/dev/null"); }

SysfsAdapterView::SysfsAdapterView(const std::vector<std::string>& virtual_names) {
  char tmpl[] = "/tmp/quvtest_sysfs_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  _dir = tmpl;
  // A second sysfs keeps the real class/net entries reachable after a tmpfs covers /sys/class/net.
  const std::string second = _dir + "/sys";
  auto mount_at = [this](const char* source, const std::string& target, const char* type) {
    if (mount(source, target.c_str(), type, 0, nullptr) != 0) {
      perror(("mount " + target).c_str());
      return false;
    }
    _mounts.push_back(target);
    return true;
  };
  if (!mount_at("sysfs", "/sys", "sysfs") || mkdir(second.c_str(), 0755) != 0 ||
      !mount_at("sysfs", second, "sysfs") || !mount_at("tmpfs", "/sys/class/net", "tmpfs")) {
    return;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(second + "/class/net", ec)) {
    const std::string name = entry.path().filename().string();
    // Each adapter is linked back to its real entry, so /sys/class/net still lists every adapter.
    if (symlink(entry.path().c_str(), ("/sys/class/net/" + name).c_str()) != 0) return;
  }
  if (ec || !mount_at("tmpfs", "/sys/devices/virtual/net", "tmpfs")) return;
  for (const std::string& name : virtual_names) {
    // Only these names get a folder under the emptied virtual/net, so only they look virtual.
    if (mkdir(("/sys/devices/virtual/net/" + name).c_str(), 0755) != 0) return;
  }
  _ok = true;
}

SysfsAdapterView::~SysfsAdapterView() {
  // Unmounts in reverse order, since later mounts sit on top of earlier ones; lazy detach does not
  // fail on a busy mount.
  for (auto it = _mounts.rbegin(); it != _mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  if (!_dir.empty()) {
    rmdir((_dir + "/sys").c_str());
    rmdir(_dir.c_str());
  }
}

std::vector<KernelAddr> KernelIPv4Addrs() {
  std::vector<KernelAddr> out;
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (struct ifaddrs* it = all; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = "";
    char mask[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, ip, sizeof(ip));
    if (it->ifa_netmask) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mask,
                sizeof(mask));
    }
    out.push_back({it->ifa_name, ip, mask});
  }
  freeifaddrs(all);
  return out;
}

std::vector<std::string> LabelsOf(const std::string& ip) {
  std::vector<std::string> labels;
  for (const KernelAddr& a : KernelIPv4Addrs()) {
    if (a.ip == ip) labels.push_back(a.label);
  }
  return labels;
}

std::vector<KernelRoute> KernelRoutes() {
  std::vector<KernelRoute> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    KernelRoute r;
    std::string flags, refcnt, use;
    // Flags, RefCnt and Use are dropped; addresses stay hexadecimal strings, and a short line is
    // skipped.
    if (words >> r.ifname >> r.dest_hex >> r.gateway_hex >> flags >> refcnt >> use >> r.metric) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace quvtest
