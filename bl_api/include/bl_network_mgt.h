// Adapter records of the host layer: one adapter with its addresses and gateway
// routes. Plain values, copied member by member; the adapter scan fills them and
// the control messages report them to the HA server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bl {

// One address of an adapter.
struct IPInfo {
    std::string ifname;  // label the kernel keeps with the address ("eth0", "eth0:1")
    std::string ip;      // dotted quad for IPv4, inet_ntop text for IPv6
    std::string mask;    // netmask in the same text form
};

// One route of an adapter that has a gateway.
struct GatewayInfo {
    std::string ifname;        // interface column of the route
    std::string gateway;       // dotted quad
    std::string dest_sub_net;  // destination; "0.0.0.0" for a default route
};

// One network adapter.
struct BlNicInfo {
    std::string name;     // interface name
    std::string macaddr;  // "%02x:%02x:%02x:%02x:%02x:%02x"
    uint64_t index = 0;
    std::string regname;
    std::vector<IPInfo> ipinfo_list;
    std::vector<GatewayInfo> gateway_list;
};

}  // namespace bl
