// Adapters, IPv4 aliases, gateway routes and the interface-file clean-up.
//
// bl::NetWorkMgt is a namespace of free operations over the kernel's view of
// the host's network: /proc/net/dev, /proc/net/route, getifaddrs and the
// legacy IPv4 ioctls. It owns no state between calls; every call scans afresh.
//
// Threads: any thread may call any operation (task-pool workers and the
// monitor do so at once). AddIP and DelIP serialise their label lookup and
// address ioctl on one process-wide lock, so two additions on one adapter get
// two labels; the interface-file rewrite has a lock of its own.
//
// Failures are returned as false (or the documented int codes) and traced to
// the base library's system log; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One address of an adapter; ifname is the kernel's label (eth0 or eth0:1).
struct IPInfo {
  std::string ifname;
  std::string ip;
  std::string mask;
};

// One route that has a gateway.
struct GatewayInfo {
  std::string ifname;
  std::string gateway;
  std::string dest_sub_net;
};

// One network adapter with its addresses and gateway routes.
struct BlNicInfo {
  std::string name;
  std::string macaddr;
  uint64_t index = 0;
  std::string regname;
  std::vector<IPInfo> ipinfo_list;
  std::vector<GatewayInfo> gateway_list;
};

// Which address families an address listing gives. The set-up tool lists
// IPv4 only; the agent both.
enum BlAddrFamilies {
  BL_ADDR_IPV4_AND_IPV6 = 0,
  BL_ADDR_IPV4_ONLY = 1,
};

namespace NetWorkMgt {

// Appends one record per adapter with its addresses and gateways attached.
// False when a step fails; the list then holds what was gathered so far.
bool ScanAllNetWorkInfo(std::vector<BlNicInfo>& nicinfo_list,
                        BlAddrFamilies families = BL_ADDR_IPV4_AND_IPV6);

// Adds ip/mask as the next alias label of the adapter with the MAC text mac,
// and a route through gateway unless the adapter already knows it. True when
// address and mask are set; the route's outcome does not count.
bool AddIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool is_update_conf);

// Removes ip from the adapter with the MAC text mac, then removes the
// address's lines from the interface files. An absent address succeeds.
bool DelIP(std::string mac, std::string ip, std::string mask, std::string gateway,
           bool is_update_conf);

// Reachability by ping; true when at least one echo reply came back.
bool CheckIP(std::string ip);

// Does nothing.
bool DelAllIPs();

}  // namespace NetWorkMgt
}  // namespace bl

// The steps of the scan and of the address operations. They keep no state.

// The adapters of /proc/net/dev with name, macaddr and regname "null".
bool GetAllNic(std::vector<bl::BlNicInfo>& nicinfo_list);
// The hardware address of one adapter as "%02x:..:%02x".
bool GetMacAddr(std::string ifname, std::string& macaddr);
// Every IPv4 and IPv6 address of the host (IPv4 only when asked), in
// getifaddrs order; entries without an address are skipped.
bool GetIPInfo(std::vector<bl::IPInfo>& ipinfo_list,
               bl::BlAddrFamilies families = bl::BL_ADDR_IPV4_AND_IPV6);
// Every route of the main table that has a gateway.
bool GetGateway(std::vector<bl::GatewayInfo>& gatewayinfo_list);
// Traces the resolver's name servers.
bool GetNSInfo();

bool GetAdapterMajorNameByMac(std::string macaddr, std::string& majorname);
// 1 found, 0 not found, -1 scan failed.
int GetAdapterSubNameByMacAndIp(std::string macaddr, std::string ip, std::string& subname);
// The next free alias label of adapter `adapter` in a scan: false when a
// label's alias part is not a number or the label would not fit the kernel's
// interface-name field.
bool ChooseAliasLabel(const std::vector<bl::BlNicInfo>& nicinfo_list, const std::string& adapter,
                      std::string& label);
bool AddIPAddr(const char* ifname, const char* IPaddr, const char* IPmask);
bool IsDefaultGateWayExist(std::string ifname);
bool AddGatewayInfo(const char* gateway, const char* ip_addr, const char* net_mask,
                    bool is_default_gateway_exist);
bool DelIPAddr(const char* ifname);
bool DelIPInfoFromFileForRH7(const char* ifname, const char* ip_addr);
// Cleans every file whose path contains "ifcfg-" under config_dir. An entry
// that is no regular file (a pipe, a link to nothing) is skipped with a log
// line; a file that cannot be cleaned (too large, unwritable) is logged and
// the walk goes on, and the result is then false.
bool DeleteNicIpaddrRecord(std::string config_dir, std::string ip_addr);
// Removes from one interface file the IPADDR lines holding exactly the
// address and that key's NETMASK and PREFIX lines; a file without the
// address is left untouched.
bool DelFileLineByCondition(const char* ifname, const char* str_condition);
// Removes every line of the file that holds the condition, cut at its first
// line feed and then at its first carriage return, as literal text (no shell,
// no pattern). The file keeps its mode and owner and is replaced through a
// temporary file; false, with the file as it was, when it cannot be read or
// rewritten or the condition is empty.
bool DeleteFileLineByCondition(std::string file_path, std::string condition);
// The text before the first occurrence of delete_condition, or the whole text.
std::string GetFrontStrByCondition(std::string source_str, std::string delete_condition);
bool TestConnection(const char* ip);
bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask,
                           const char* Gateway);
bool DelGatewayInfo(const char* gateway);
int DelIpAdressByReSetReg(const std::string& ip_addr, const std::string& net_mask,
                          const std::string& gate_way, bool is_dhcp);
