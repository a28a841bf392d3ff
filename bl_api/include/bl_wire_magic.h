// Fixed numbers that both ends of the server link and of the quorum disk agree on.
// The HA server (and the project's simulated server) include this header, so it
// holds constants only.
#pragma once

#include <cstdint>

// Every authentication request and answer starts with this number.
#define BL_AUTH_MAGIC 0x51564155u  // "UAVQ" in little-endian bytes
// The answering end adds its first random draw to this to form a link's packet magic.
#define BL_PACKET_MAGIC_BASE 0x20190000u

namespace fw {
// The packet magic used when a link is not authenticated, and the magic every packet
// received from the server must carry.
constexpr uint32_t FW_PACKET_MAGIC_NUM = 0x5A51C0DEu;
}  // namespace fw

// Marks a valid command block written by the HA server on the quorum disk.
#define QUV_QDISK_MAGIC_NUM 0x51444B31u  // "1KDQ"
