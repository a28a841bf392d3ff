// Adapter scan, IPv4 aliases and gateway routes, through /proc/net,
// getifaddrs and the legacy IPv4 ioctls. The interface files are handled in
// bl_network_ifcfg_linux.cpp.
#include "bl_network_mgt.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_mutex.h"
#include "bl_scoped_linux.h"

namespace {

#define NET_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kNetworkScriptsDir[] = "/etc/sysconfig/network-scripts/";
// Metric of every route AddGatewayInfo adds.
const int kRouteMetric = 100;

// Label choice and the address ioctl happen under this lock, so two
// additions on one adapter never pick the same label, and a deletion never
// clears a label that an addition is about to reuse.
bl::BlMutex g_alias_lock;

// An IPv4 socket for one request, closed when the scope ends.
class Ipv4Socket {
 public:
  // The socket only serves as a handle for the interface and route ioctls; on failure _fd is -1,
  // which every caller checks through fd() before use.
  Ipv4Socket() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Ipv4Socket() {
    if (_fd >= 0) close(_fd);
  }
  Ipv4Socket(const Ipv4Socket&) = delete;
  Ipv4Socket& operator=(const Ipv4Socket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

using FilePtr = bl::BlFilePtr;

bool IsDottedQuad(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Copies a name into the interface-request field; false when it does not fit.
bool SetIfName(struct ifreq& req, const char* name) {
  // ifr_name holds IFNAMSIZ bytes including the terminator, so with IFNAMSIZ 16 a 15-character
  // name fits and a 16-character one is refused rather than cut short.
  size_t len = strlen(name);
  if (len >= sizeof(req.ifr_name)) {
    return false;
  }
  memcpy(req.ifr_name, name, len);
  req.ifr_name[len] = '\0';
  return true;
}

// "0101A8C0" (last octet first) -> "192.168.1.1".
bool RouteHexToDotted(const std::string& hex, std::string& dotted) {
  // Reads the eight hex digits as four byte pairs and prints them in reverse: "0101A8C0" gives
  // pairs 01, 01, A8, C0, that is 1, 1, 168, 192, printed as 192.168.1.1.
  if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  unsigned p[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned>(strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
  }
  char buf[16];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", p[3], p[2], p[1], p[0]);
  dotted = buf;
  return true;
}

}  // namespace

bool GetMacAddr(std::string ifname, std::string& macaddr) {
  Ipv4Socket sock;
  if (sock.fd() < 0) {
    NET_TRACE("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  if (!SetIfName(req, ifname.c_str())) {
    NET_TRACE("interface name [%s] is too long\n", ifname.c_str());
    return false;
  }
  if (ioctl(sock.fd(), SIOCGIFHWADDR, &req) < 0) {
    NET_TRACE("ioctl SIOCGIFHWADDR error! errno = %d\n", errno);
    return false;
  }
  // Only the first six bytes of the hardware address are printed, as lowercase hex pairs; AddIP
  // and DelIP compare MAC texts in exactly this form.
  const unsigned char* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char buf[32];
  snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
           hw[5]);
  macaddr = buf;
  return true;
}

bool GetAllNic(std::vector<bl::BlNicInfo>& nicinfo_list) {
  FilePtr f(fopen("/proc/net/dev", "re"));
  if (!f) {
    return false;
  }
  std::string line;
  // /proc/net/dev starts with two header lines; a file shorter than that yields no adapters and
  // still succeeds.
  for (int i = 0; i < 2; ++i) {
    if (!bl::BlFile::BlReadLine(f.get(), line)) return true;
  }
  while (bl::BlFile::BlReadLine(f.get(), line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    bl::BlNicInfo nic;
    // The name is the text before the colon with leading blanks dropped, as in "  eth0: 1234 ...".
    nic.name = line.substr(start, colon - start);
    nic.regname = "null";
    // One adapter whose MAC cannot be read fails the whole scan, leaving the adapters already
    // appended in the list.
    if (!GetMacAddr(nic.name, nic.macaddr)) {
      return false;
    }
    nicinfo_list.push_back(nic);
  }
  return true;
}

bool GetIPInfo(std::vector<bl::IPInfo>& ipinfo_list, bl::BlAddrFamilies families) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) < 0) {
    NET_TRACE("getifaddrs error! errno = %d\n", errno);
    return false;
  }
  for (struct ifaddrs* it = all; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    int family = it->ifa_addr->sa_family;
    char ip[INET6_ADDRSTRLEN] = "";
    char mask[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, ip,
                INET_ADDRSTRLEN);
      // An entry may come without a netmask; its mask is then empty.
      if (it->ifa_netmask) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mask,
                  INET_ADDRSTRLEN);
      }
    } else if (family == AF_INET6 && families == bl::BL_ADDR_IPV4_AND_IPV6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, ip,
                INET6_ADDRSTRLEN);
      if (it->ifa_netmask) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr, mask,
                  INET6_ADDRSTRLEN);
      }
    } else {
      continue;
    }
    if (ip[0] == '\0') continue;
    bl::IPInfo info;
    // For an alias the kernel reports its label, such as "eth0:1", which ScanAllNetWorkInfo cuts
    // back to the adapter name and FindAddressLabel keeps whole.
    info.ifname = it->ifa_name ? it->ifa_name : "";
    info.ip = ip;
    info.mask = mask;
    ipinfo_list.push_back(info);
  }
  freeifaddrs(all);
  return true;
}

bool GetGateway(std::vector<bl::GatewayInfo>& gatewayinfo_list) {
  FilePtr f(fopen("/proc/net/route", "re"));
  if (!f) {
    NET_TRACE("errno = %d\n", errno);
    return false;
  }
  std::string line;
  // The first line is the column header (Iface, Destination, Gateway, ...); only the first three
  // columns are read.
  if (!bl::BlFile::BlReadLine(f.get(), line)) return true;
  while (bl::BlFile::BlReadLine(f.get(), line)) {
    std::istringstream words(line);
    std::string ifname, dest, gateway;
    if (!(words >> ifname >> dest >> gateway)) continue;
    // A zero gateway marks a route with no gateway, a directly reachable network, which is not
    // listed.
    if (gateway.compare(0, 8, "00000000") == 0) continue;
    bl::GatewayInfo info;
    info.ifname = ifname;
    // A row whose gateway or destination is not eight hex digits is dropped rather than failing
    // the read.
    if (!RouteHexToDotted(gateway, info.gateway) || !RouteHexToDotted(dest, info.dest_sub_net)) {
      continue;
    }
    gatewayinfo_list.push_back(info);
  }
  return true;
}

// Only traces the resolver's IPv4 name servers; nothing is returned but whether res_init
// succeeded.
bool GetNSInfo() {
  if (res_init() != 0) {
    NET_TRACE("res_init failed! errno = %d\n", errno);
    return false;
  }
  for (int i = 0; i < _res.nscount; ++i) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &_res.nsaddr_list[i].sin_addr, buf, sizeof(buf));
    NET_TRACE("Name Server:  %s\n", buf);
  }
  return true;
}

namespace bl {
namespace NetWorkMgt {

bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nicinfo_list, BlAddrFamilies families) {
  std::vector<IPInfo> addrs;
  if (!GetAllNic(nicinfo_list) || !GetIPInfo(addrs, families)) {
    return false;
  }
  for (const IPInfo& addr : addrs) {
    // Addresses are filed under the adapter name before any colon, so those of "eth0:1" join eth0;
    // addresses of names not found in /proc/net/dev are dropped.
    std::string adapter = addr.ifname.substr(0, addr.ifname.find(':'));
    for (BlNicInfo& nic : nicinfo_list) {
      if (nic.name == adapter) {
        nic.ipinfo_list.push_back(addr);
        break;
      }
    }
  }
  std::vector<GatewayInfo> gateways;
  if (!GetGateway(gateways)) {
    return false;
  }
  for (const GatewayInfo& gw : gateways) {
    for (BlNicInfo& nic : nicinfo_list) {
      if (nic.name == gw.ifname) {
        nic.gateway_list.push_back(gw);
        break;
      }
    }
  }
  // Adapters without a route of their own get the gateways of their subnets.
  for (BlNicInfo& nic : nicinfo_list) {
    if (!nic.gateway_list.empty()) continue;
    for (const IPInfo& addr : nic.ipinfo_list) {
      in_addr_t ip = ntohl(inet_addr(addr.ip.c_str()));
      in_addr_t mask = ntohl(inet_addr(addr.mask.c_str()));
      for (const GatewayInfo& gw : gateways) {
        in_addr_t g = ntohl(inet_addr(gw.gateway.c_str()));
        if ((g & mask) == (ip & mask)) {
          nic.gateway_list.push_back(gw);
          break;
        }
      }
    }
  }
  return true;
}

}  // namespace NetWorkMgt
}  // namespace bl

bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname) {
  std::vector<bl::BlNicInfo> nics;
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(nics)) {
    return false;
  }
  for (const bl::BlNicInfo& nic : nics) {
    // The first adapter whose MAC text matches exactly wins; the text must be in GetMacAddr's
    // lowercase form.
    if (nic.macaddr == macaddr) {
      majorname = nic.name;
      return true;
    }
  }
  return false;
}

namespace {

// The label of `ip` on the adapters with the MAC text; the last match wins.
bool FindAddressLabel(const std::vector<bl::BlNicInfo>& nics, const std::string& macaddr,
                      const std::string& ip, std::string& label) {
  bool found = false;
  // The label returned is the interface name getifaddrs gave the address, such as "eth0:2", or the
  // bare adapter name for its main address.
  for (const bl::BlNicInfo& nic : nics) {
    if (nic.macaddr != macaddr) continue;
    for (const bl::IPInfo& addr : nic.ipinfo_list) {
      if (addr.ip == ip) {
        label = addr.ifname;
        found = true;
      }
    }
  }
  return found;
}

// Clearing a label removes the first IPv4 address the kernel keeps under it.
// The address to delete must be that one, or another address would go.
bool IsFirstUnderLabel(const std::vector<bl::BlNicInfo>& nics, const std::string& label,
                       const std::string& ip) {
  for (const bl::BlNicInfo& nic : nics) {
    for (const bl::IPInfo& addr : nic.ipinfo_list) {
      if (addr.ifname == label && IsDottedQuad(addr.ip)) {
        return addr.ip == ip;
      }
    }
  }
  // A label under which no IPv4 address is listed counts as first, so the deletion goes ahead.
  return true;
}

}  // namespace

int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname) {
  std::vector<bl::BlNicInfo> nics;
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(nics)) {
    return -1;
  }
  subname.clear();
  // Returns -1 when the scan fails, 1 when the address is found, and 0 otherwise with subname left
  // empty.
  return FindAddressLabel(nics, macaddr, ip, subname) ? 1 : 0;
}

bool ChooseAliasLabel(const std::vector<bl::BlNicInfo>& nicinfo_list, const std::string& adapter,
                      std::string& label) {
  uint64_t largest = 0;
  bool any_alias = false;
  for (const bl::BlNicInfo& nic : nicinfo_list) {
    if (nic.name != adapter) continue;
    for (const bl::IPInfo& addr : nic.ipinfo_list) {
      size_t colon = addr.ifname.find(':');
      if (colon == std::string::npos) continue;
      const char* num = addr.ifname.c_str() + colon + 1;
      // A label whose text after the colon does not start with a digit stops the choice, since the
      // next number could not be known.
      if (*num < '0' || *num > '9') {
        NET_TRACE("the alias label [%s] is not numbered\n", addr.ifname.c_str());
        return false;
      }
      uint64_t value = strtoull(num, nullptr, 10);
      if (!any_alias || value > largest) largest = value;
      any_alias = true;
    }
    break;
  }
  uint64_t next = any_alias ? largest + 1 : 0;
  std::string text = adapter + ":" + std::to_string(next);
  // The whole label must fit an interface name: "enp0s31f6" plus ":123456" is 16 characters and is
  // refused at IFNAMSIZ 16.
  if (next > 0xffffffffULL || text.size() >= IFNAMSIZ) {
    NET_TRACE("the alias label [%s] does not fit an interface name\n", text.c_str());
    return false;
  }
  label = text;
  return true;
}

bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask) {
  Ipv4Socket sock;
  if (sock.fd() < 0) {
    NET_TRACE("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  if (!SetIfName(req, ifname)) {
    NET_TRACE("interface name [%s] is too long\n", ifname);
    return false;
  }
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  sin->sin_family = AF_INET;
  if (inet_pton(AF_INET, IPaddr, &sin->sin_addr) != 1) {
    NET_TRACE("inet_aton error! errno = %d\n", errno);
    return false;
  }
  // Setting an address on a label that does not exist yet creates the alias; an address that is
  // already there is only traced and the netmask is still set.
  if (ioctl(sock.fd(), SIOCSIFADDR, &req) < 0) {
    if (errno != EEXIST) {
      NET_TRACE("ioctl SIOCSIFADDR error! errno = %d\n", errno);
      return false;
    }
    NET_TRACE("ioctl SIOCSIFADDR Warning! errno = %d\n , the ip address is already exist", errno);
  }
  // The same request is reused for the netmask: only sin_addr is rewritten, the name and the
  // AF_INET family stay.
  if (inet_pton(AF_INET, IPmask, &sin->sin_addr) != 1) {
    NET_TRACE("inet_pton error! errno = %d\n", errno);
    return false;
  }
  if (ioctl(sock.fd(), SIOCSIFNETMASK, &req) < 0) {
    if (errno != EADDRNOTAVAIL) {
      NET_TRACE("ioctl SIOCSIFNETMASK error! errno = %d\n", errno);
      return false;
    }
    NET_TRACE("ioctl SIOCSIFNETMASK Warning! errno = %d\n , the ip netmask is already exist",
              errno);
  }
  return true;
}

bool IsDefaultGateWayExist(std::string ifname) {
  std::vector<bl::GatewayInfo> gateways;
  if (!GetGateway(gateways)) {
    NET_TRACE("get gate way info failed");
    return false;
  }
  for (const bl::GatewayInfo& gw : gateways) {
    if (gw.ifname == ifname && gw.dest_sub_net == "0.0.0.0") return true;
  }
  return false;
}

bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist) {
  in_addr gw, ip, mask;
  if (inet_pton(AF_INET, gateway, &gw) != 1 || inet_pton(AF_INET, ip_addr, &ip) != 1 ||
      inet_pton(AF_INET, net_mask, &mask) != 1) {
    NET_TRACE("route values are not IPv4 addresses: gateway[%s] ip[%s] mask[%s]\n", gateway,
              ip_addr, net_mask);
    return false;
  }
  Ipv4Socket sock;
  if (sock.fd() < 0) {
    NET_TRACE("socket error! errno = %d\n", errno);
    return false;
  }
  in_addr dest = {};
  in_addr genmask = {};
  if (is_default_gateway_exist) {
    dest.s_addr = ip.s_addr & mask.s_addr;
    genmask = mask;
  }
  struct rtentry route;
  memset(&route, 0, sizeof(route));
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&route.rt_gateway);
  sin->sin_family = AF_INET;
  sin->sin_addr = gw;
  sin = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  sin->sin_family = AF_INET;
  sin->sin_addr = dest;
  sin = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  sin->sin_family = AF_INET;
  sin->sin_addr = genmask;
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  route.rt_metric = kRouteMetric;
  if (ioctl(sock.fd(), SIOCADDRT, &route) < 0) {
    // errno is kept before inet_ntop and the trace calls can change it; ESRCH and EEXIST are still
    // answered as success.
    int err = errno;
    char dest_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &dest, dest_text, sizeof(dest_text));
    NET_TRACE("ioctl SIOCADDRT error! errno = %d\n", err);
    NET_TRACE("gatewey[%s],dest net[%s]", gateway, dest_text);
    return err == ESRCH || err == EEXIST;
  }
  return true;
}

bool DelIPAddr(const char* ifname) {
  Ipv4Socket sock;
  if (sock.fd() < 0) {
    NET_TRACE("socket error! errno = %d\n", errno);
    return false;
  }
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  if (!SetIfName(req, ifname)) {
    NET_TRACE("interface name [%s] is too long\n", ifname);
    return false;
  }
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(INADDR_ANY);
  if (ioctl(sock.fd(), SIOCSIFADDR, &req) < 0) {
    if (errno != ENODEV) {
      NET_TRACE("ioctl SIOCSIFADDR error! errno = %d\n", errno);
      return false;
    }
    NET_TRACE("ioctl SIOCSIFADDR Warning! errno = %d ,the ip address is not exist\n ", errno);
  }
  return true;
}

bool DelIPInfoFromFileForRH7(const char* /*ifname*/, const char* ip_addr) {
  // Without the network-scripts directory there is nothing to clean, which counts as success; the
  // interface name is not used, every ifcfg file is searched for the address.
  if (!bl::BlDirectory::BlDirIsExist(kNetworkScriptsDir)) {
    NET_TRACE("the dir %s is not exist , so return ", kNetworkScriptsDir);
    return true;
  }
  return DeleteNicIpaddrRecord(kNetworkScriptsDir, ip_addr);
}

bool DelGatewayInfo(const char* gateway) {
  Ipv4Socket sock;
  if (sock.fd() < 0) {
    NET_TRACE("socket error! errno = %d\n", errno);
    return false;
  }
  in_addr gw;
  if (inet_pton(AF_INET, gateway, &gw) != 1) {
    NET_TRACE("inet_aton error! errno = %d\n", errno);
    return false;
  }
  struct rtentry route;
  memset(&route, 0, sizeof(route));
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&route.rt_gateway);
  sin->sin_family = AF_INET;
  sin->sin_addr = gw;
  reinterpret_cast<sockaddr_in*>(&route.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&route.rt_genmask)->sin_family = AF_INET;
  route.rt_flags = RTF_GATEWAY;
  if (ioctl(sock.fd(), SIOCDELRT, &route) < 0) {
    NET_TRACE("ioctl SIOCDELRT error! errno = %d\n", errno);
    return false;
  }
  return true;
}

// Ignores its arguments and always returns 0.
int DelIpAdressByReSetReg(const std::string&, const std::string&, const std::string&, bool) {
  return 0;
}

bool TestConnection(const char* ip) {
  // Only a dotted IPv4 address reaches the ping command line as its target.
  if (!IsDottedQuad(ip)) {
    NET_TRACE("refused to ping [%s]: not an IPv4 address\n", ip);
    return false;
  }
  bl::BlExecResult result;
  bl::BlFunction::ExeArgv({"ping", "-c", "3", ip}, &result, false, bl::kBL_TOOL_LIMIT_QUERY_MS);
  if (!result.started) {
    return false;
  }
  // Reachability is judged by the output alone: one reply line holding "icmp_seq", "ttl" and
  // "time" is enough, whatever ping's exit status.
  for (const std::string& line : result.lines) {
    if (line.find("icmp_seq") != std::string::npos && line.find("ttl") != std::string::npos &&
        line.find("time") != std::string::npos) {
      return true;
    }
  }
  return false;
}

namespace bl {
namespace NetWorkMgt {

bool CheckIP(std::string ip) { return TestConnection(ip.c_str()); }

bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool /*is_update_conf*/) {
  if (!IsDottedQuad(ip) || !IsDottedQuad(mask) || !IsDottedQuad(gateway)) {
    NET_TRACE("refused to add ip[%s] mask[%s] gateway[%s]: not IPv4 addresses\n", ip.c_str(),
              mask.c_str(), gateway.c_str());
    return false;
  }
  std::string adapter;
  // The adapter is looked up before the lock is taken; the scan, label choice and address ioctl
  // then run together under g_alias_lock.
  if (!GetAdapterMajorNameByMac(mac, adapter)) {
    return false;
  }
  std::vector<BlNicInfo> nics;
  {
    bl::BlAutoLocker hold(&g_alias_lock);
    if (!ScanAllNetWorkInfo(nics)) {
      return false;
    }
    std::string label;
    if (!ChooseAliasLabel(nics, adapter, label)) {
      return false;
    }
    if (!AddIPAddr(label.c_str(), ip.c_str(), mask.c_str())) {
      return false;
    }
  }
  // The gateway step runs after the lock is released and uses the scan made before the address was
  // added. A gateway already listed on the adapter is left alone, and the result of AddGatewayInfo
  // does not change the true returned.
  for (const BlNicInfo& nic : nics) {
    if (nic.macaddr != mac) continue;
    for (const GatewayInfo& gw : nic.gateway_list) {
      if (gw.gateway == gateway) {
        NET_TRACE("the gateway[%s] in nic[%s] is exist", gateway.c_str(), nic.name.c_str());
        return true;
      }
    }
    bool has_default = IsDefaultGateWayExist(nic.name);
    AddGatewayInfo(gateway.c_str(), ip.c_str(), mask.c_str(), has_default);
    break;
  }
  return true;
}

bool DelIP(std::string mac, std::string ip, std::string /*mask*/, std::string /*gateway*/,
           bool /*is_update_conf*/) {
  if (!IsDottedQuad(ip)) {
    NET_TRACE("refused to delete ip[%s]: not an IPv4 address\n", ip.c_str());
    return false;
  }
  std::string label;
  {
    bl::BlAutoLocker hold(&g_alias_lock);
    std::vector<BlNicInfo> nics;
    if (!ScanAllNetWorkInfo(nics)) {
      return false;
    }
    // Clearing the label would remove the first address under it, so an address that is not first
    // is refused rather than taking another address with it.
    if (FindAddressLabel(nics, mac, ip, label) && !IsFirstUnderLabel(nics, label, ip)) {
      NET_TRACE("ip[%s] shares the label [%s] with an earlier address; not removed\n", ip.c_str(),
                label.c_str());
      return false;
    }
    if (!DelIPAddr(label.c_str())) {
      return false;
    }
  }
  // The interface files are cleaned after the lock is released; they have their own lock in
  // DeleteNicIpaddrRecord.
  return DelIPInfoFromFileForRH7(label.c_str(), ip.c_str());
}

// Always answers false without removing anything.
bool DelAllIPs() { return false; }

}  // namespace NetWorkMgt
}  // namespace bl
