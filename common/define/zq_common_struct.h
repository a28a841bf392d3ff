// Module header in front of every control message of the product family: 24 bytes,
// host byte order, laid out exactly as the structure lies in memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZqModuleHeader {
    uint32_t module_version;  // ZQ_MODULE_VERSION
    uint8_t module_type;      // ZQ_MODULE_TYPE
    uint8_t source;           // ZQ_COMPONENT_TYPE
    uint8_t destination;      // ZQ_COMPONENT_TYPE, 0 when unspecified
    int8_t _reserved1;
    uint64_t operation_id;
    int32_t _reserved2;
    int32_t body_len;  // bytes that follow this header
};

static_assert(sizeof(ZqModuleHeader) == 24, "module header is 24 bytes on the wire");
static_assert(offsetof(ZqModuleHeader, operation_id) == 8, "module header layout");
static_assert(offsetof(ZqModuleHeader, body_len) == 20, "module header layout");
