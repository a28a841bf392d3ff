// Values of the module header that starts every control message of the product
// family. The agent writes them and never examines them in received messages.
#pragma once

enum ZQ_MODULE_VERSION {
    ZQ_MV_UNDEFINED = 0,
    ZQ_MV_0_1 = 1,
    ZQ_MV_0_2 = 2,
    ZQ_MV_1_0 = 10,
    ZQ_MV_1_1 = 11,
    ZQ_MV_2_0 = 20,
    ZQ_MV_3_0 = 30,
    ZQ_MV_4_0 = 40,
    ZQ_MV_5_0 = 50,
    ZQ_MV_5_1 = 51,
    ZQ_MV_LATEST = 51,
    ZQ_MV_UNKNOWN = 1000,
};

// Module-type byte. Only the HA module's value is used by this product.
enum ZQ_MODULE_TYPE {
    ZQ_MT_UNKOWN = 0,
    ZQ_MT_HA = 7,
};

// Source and destination bytes. Only the HA agent and server are used here.
enum ZQ_COMPONENT_TYPE {
    ZQ_CT_HA_AGENT = 6,
    ZQ_CT_HA_SERVER = 7,
};
