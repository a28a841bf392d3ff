// Scan records of the services installed on the host, as the service scan reports
// them in the handshake. Plain values.
#pragma once

#include <string>
#include <vector>

namespace bl {

enum BlServiceStatus : int {
    SERVICE_STATUS_UNKOWN = 0,
    SERVICE_STATUS_RUNNING = 1,
    SERVICE_STATUS_STOP = 2,
};

// One sub-service of an installed service (for example one database instance).
struct BlSubServiceInfo {
    std::string ServiceName;
    std::string DisplayName;
    BlServiceStatus status = SERVICE_STATUS_UNKOWN;
    std::string dataDir;  // where the sub-service keeps its data
};

// One installed service with its sub-services.
struct BlServiceInfo {
    std::string ServiceName;
    std::vector<BlSubServiceInfo> subservice_list;
};

}  // namespace bl
