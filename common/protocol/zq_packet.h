// Message header after the module header, and the message types it carries.
#pragma once

#include <cstdint>

enum ZqMessageType {
    ZQ_MT_UNKNOWN = 0,
    ZQ_MT_HANDSHAKE = 1,
    ZQ_MT_CONTROL = 2,
    ZQ_MT_ACK = 3,
    ZQ_MT_DATA = 4,
    ZQ_MT_HEARTBEAT = 5,
    ZQ_MT_LOG = 6,
    ZQ_MT_PROGRESS = 7,
};

struct ZqMsgHeader {
    int32_t type;  // ZqMessageType
    int32_t len;   // length of the text that follows
};

static_assert(sizeof(ZqMsgHeader) == 8, "message header is 8 bytes on the wire");
