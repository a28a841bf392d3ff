// Adapter helpers over /proc/net/dev, sysfs, getifaddrs and the resolver.
#include "bl_nic.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "bl_function.h"
#include "bl_log.h"

namespace {

// Passes the caller's file, line and function to TraceLog, followed by a printf-style format and
// its arguments.
#define NIC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kProcNetDev[] = "/proc/net/dev";
// An adapter with a directory here counts as virtual and is left out of GetNicInfo.
const char kVirtualNetDir[] = "/sys/devices/virtual/net/";
const char kClassNetDir[] = "/sys/class/net/";

// Frees a getifaddrs list on every return path of the loops that walk it.
struct IfaddrsFree {
  void operator()(struct ifaddrs* list) const {
    if (list) freeifaddrs(list);
  }
};
using IfaddrsPtr = std::unique_ptr<struct ifaddrs, IfaddrsFree>;

// Strips leading blanks and tabs only, e.g. "  eth0" gives "eth0"; an all-blank string gives an
// empty one.
std::string TrimLeft(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// A name the kernel could hold as an adapter name, so it is safe to paste
// into a sysfs path or hand to a tool as an argument.
bool IsAdapterName(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so names of IFNAMSIZ characters or more are refused; a
  // leading '-' would read as an option to a tool.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    // The unsigned cast refuses the blank and every control byte, while bytes above 127 pass.
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

bool IsDottedQuad(const char* text) {
  in_addr addr;
  return inet_pton(AF_INET, text, &addr) == 1;
}

// One line of /proc/net/dev: the adapter name and its byte counters. False
// for a line without ":" or without the sixteen counters.
bool ParseDevLine(const std::string& line, std::string& name, uint64_t& recv, uint64_t& trans) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  name = TrimLeft(line.substr(0, colon));
  const char* p = line.c_str() + colon + 1;
  uint64_t counters[16];
  // strtoull skips leading blanks itself, so runs of spaces between counters need no handling; the
  // loop stops at the first field that is not a number or that overflows (ERANGE).
  for (uint64_t& counter : counters) {
    char* end = nullptr;
    errno = 0;
    counter = strtoull(p, &end, 10);
    if (end == p || errno != 0) return false;
    p = end;
  }
  // Received bytes are the first column and transmitted bytes the ninth, after eight receive
  // columns: "eth0: 1500 10 0 0 0 0 0 0 900 8 ..." gives recv 1500 and trans 900.
  recv = counters[0];
  trans = counters[8];
  return !name.empty();
}

bool IsVirtualAdapter(const std::string& name) {
  // Only the directory's existence is tested; any opendir failure, a denied permission included,
  // counts as not virtual.
  DIR* dir = opendir((std::string(kVirtualNetDir) + name + "/").c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

}  // namespace

std::string GetMacByName(const std::string& nic_name) {
  // Checking the name first keeps something like "../x" from leading the path out of
  // /sys/class/net.
  if (!IsAdapterName(nic_name)) return std::string();
  const std::string path = std::string(kClassNetDir) + nic_name + "/address";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char buf[256];
  // Reads until end of file or error, retrying on EINTR; the text comes back untrimmed, so any
  // trailing newline in the file stays in the result.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

void GetIpAddrByName(const std::string& nic_name, std::vector<std::string>* ip_addr) {
  // Results are appended to ip_addr, never replaced; an empty name only prints a message and
  // leaves the vector as it was.
  if (nic_name.empty()) {
    std::printf("iface can't be NULL!\n");
    return;
  }
  if (ip_addr == nullptr) return;
  struct ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    std::perror("getifaddrs error");
    return;
  }
  IfaddrsPtr all(raw);
  for (struct ifaddrs* it = all.get(); it; it = it->ifa_next) {
    // getifaddrs lists one entry per address per adapter, so one adapter can add several
    // addresses; entries without an address are skipped.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr || nic_name != it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof(text));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& addr = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // Link-local IPv6 addresses are dropped; families other than IPv4 and IPv6 leave text empty
      // and so add nothing at the push below.
      if (IN6_IS_ADDR_LINKLOCAL(&addr)) continue;
      inet_ntop(AF_INET6, &addr, text, sizeof(text));
    }
    if (text[0] != '\0') ip_addr->push_back(text);
  }
}

namespace bl {
namespace BlNic {

bool GetNicInfo(std::vector<NicInfo>* nics) {
  if (nics == nullptr) return false;
  std::ifstream dev(kProcNetDev);
  if (!dev.is_open()) return false;
  std::string line;
  // Skips the two header lines; a file with fewer lines counts as success with nothing appended.
  for (int i = 0; i < 2; ++i) {
    if (!std::getline(dev, line)) return true;
  }
  while (std::getline(dev, line)) {
    NicInfo nic;
    // A line that does not parse is skipped rather than failing the call; each adapter kept costs
    // one sysfs read and one full getifaddrs walk.
    if (!ParseDevLine(line, nic.name, nic.recv_size, nic.trans_size)) continue;
    if (IsVirtualAdapter(nic.name)) continue;
    nic.mac_address = GetMacByName(nic.name);
    GetIpAddrByName(nic.name, &nic.ip_addresses);
    nics->push_back(nic);
  }
  return true;
}

std::string GetLocalIp(int /*index_of_adaptor*/) {
  struct ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::string();
  IfaddrsPtr all(raw);
  for (struct ifaddrs* it = all.get(); it; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
              sizeof(text));
    if (std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "127.0.0.1") != 0) return text;
  }
  return std::string();
}

// Gives the local address the kernel bound to the socket; an IPv6 socket or a getsockname failure
// yields an empty string.
std::string GetLocalIpFromSocket(int socket_fd) {
  struct sockaddr_storage local;
  socklen_t len = sizeof(local);
  std::memset(&local, 0, sizeof(local));
  if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.ss_family != AF_INET) {
    return std::string();
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof(text));
  return text;
}

// "First" follows /proc/net/dev order among non-virtual adapters, and its MAC text can be empty if
// the sysfs read failed.
std::string GetFirstMacAddress() {
  std::vector<NicInfo> nics;
  if (!GetNicInfo(&nics)) {
    NIC_TRACE("GetNicInfo failed");
    return std::string();
  }
  if (nics.empty()) {
    NIC_TRACE("GetNicInfo:No Mac found");
    return std::string();
  }
  return nics.front().mac_address;
}

bool TestConnection(const char* dest_ip) {
  if (dest_ip == nullptr) return false;
  in6_addr addr6;
  // Only a literal IPv4 or IPv6 address gets through, so no text starting with '-' reaches ping as
  // an option and no host name is handed to it.
  if (!IsDottedQuad(dest_ip) && inet_pton(AF_INET6, dest_ip, &addr6) != 1) {
    NIC_TRACE("refused to ping [%s]: not an IP address", dest_ip);
    return false;
  }
  return BlFunction::ExeArgv({"ping", "-c", "3", dest_ip}, nullptr, true, kBL_TOOL_LIMIT_QUERY_MS);
}

bool ScanLocalNics(std::vector<std::string>& nic_name_vec) {
  // The list is cleared first; a file that cannot be opened reads as empty, giving true with an
  // empty list.
  nic_name_vec.clear();
  // Read-only: /proc/net/dev cannot be opened for writing, not even by root.
  std::ifstream dev(kProcNetDev);
  std::string line;
  for (int i = 0; i < 3; ++i) {
    if (!std::getline(dev, line)) return true;
  }
  while (std::getline(dev, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // As the file has it: the kernel's blanks before a short name stay.
    nic_name_vec.push_back(line.substr(0, colon));
  }
  return true;
}

bool ConfigIP(const char* iface, const char* ip, const char* netmask) {
  if (iface == nullptr || ip == nullptr || netmask == nullptr) return false;
  if (!IsAdapterName(iface) || !IsDottedQuad(ip) || !IsDottedQuad(netmask)) {
    NIC_TRACE("refused to configure [%s] with [%s] netmask [%s]", iface, ip, netmask);
    return false;
  }
  return BlFunction::ExeArgv({"ifconfig", iface, ip, "netmask", netmask}, nullptr, true, kBL_TOOL_LIMIT_QUERY_MS);
}

bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set) {
  if (ip_set == nullptr) return false;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  struct addrinfo* found = nullptr;
  // An empty name is refused before the resolver is asked; on failure ip_set is left untouched.
  if (host_name.empty() || getaddrinfo(host_name.c_str(), nullptr, &hints, &found) != 0) {
    NIC_TRACE("gethostbyname failed:host_name = %s", host_name.c_str());
    return false;
  }
  std::vector<std::string> seen;
  for (struct addrinfo* it = found; it; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text,
              sizeof(text));
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    ip_set->push_back(text);
  }
  freeaddrinfo(found);
  return true;
}

}  // namespace BlNic
}  // namespace bl
