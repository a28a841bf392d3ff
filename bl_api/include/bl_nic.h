// Adapter helpers: the physical adapters with their MAC text, addresses and
// byte counters, the host's first usable IPv4 address, the local address of a
// socket, a ping test, the adapter-name list, setting an address with the
// classic interface tool, and the addresses of a host name.
//
// bl::BlNic is a namespace of free functions without state; every call reads
// /proc/net/dev, sysfs and getifaddrs afresh and any thread may call any of
// them. The two tools (ping, ifconfig) run as argument vectors and block the
// caller until they end. Failures are the result (false or an empty text),
// with a trace line where the function says so; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One physical adapter.
struct NicInfo {
  std::string name;
  std::string mac_address;  // the sysfs address file as read, line end included
  std::vector<std::string> ip_addresses;  // IPv4 of its own label, IPv6 but link-local
  uint64_t trans_size = 0;  // bytes sent since the adapter came up
  uint64_t recv_size = 0;   // bytes received
};

namespace BlNic {

// Appends one record per adapter of /proc/net/dev that is not virtual (no
// directory under /sys/devices/virtual/net). False when /proc/net/dev cannot
// be read.
bool GetNicInfo(std::vector<NicInfo>* nics);

// The first IPv4 address of the host other than 0.0.0.0 and 127.0.0.1; empty
// when there is none. The argument is not used.
std::string GetLocalIp(int index_of_adaptor);

// The local IPv4 address of a socket as a dotted quad; empty for a socket that
// is not IPv4 or cannot be asked.
std::string GetLocalIpFromSocket(int socket_fd);

// The mac_address of the first GetNicInfo record; empty (and a trace) when the
// scan fails or finds no adapter.
std::string GetFirstMacAddress();

// Pings an IPv4 or IPv6 address three times; true when ping exits with 0.
// Anything that is not an address literal is refused without running ping.
bool TestConnection(const char* dest_ip);

// Replaces the list with the adapter names of /proc/net/dev after its first
// adapter line (the loopback adapter, which the kernel registers first), each
// the text before its ":" with the file's leading blanks ("   eth0").
bool ScanLocalNics(std::vector<std::string>& nic_name_vec);

// Sets an IPv4 address and netmask on an adapter with "ifconfig"; true when
// it exits with 0. A null argument, an adapter name the kernel could not hold
// or a value that is not a dotted quad is refused without running anything.
bool ConfigIP(const char* iface, const char* ip, const char* netmask);

// Appends the IPv4 addresses of a host name as dotted quads, each once, in
// the resolver's order. False (and a trace) when the name does not resolve.
bool GetHostIps(const std::string& host_name, std::vector<std::string>* ip_set);

}  // namespace BlNic
}  // namespace bl

// The steps of GetNicInfo.

// The adapter's sysfs address file as read (with its line end); empty when it
// cannot be read or the name cannot be an adapter name.
std::string GetMacByName(const std::string& nic_name);
// Appends the adapter's IPv4 addresses held under its own name (not alias
// labels) and its IPv6 addresses that are not link-local, in getifaddrs order.
void GetIpAddrByName(const std::string& nic_name, std::vector<std::string>* ip_addr);
