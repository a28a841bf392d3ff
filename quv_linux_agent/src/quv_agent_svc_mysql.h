// The MySQL/MariaDB service type: its script drives the servers; its probe asks
// that script which of the two answers. No state; runs on the handshake's thread.
#pragma once

#include <string>

#include "quv_agent_service_res_linux.h"

namespace quv {

class QuvAgnetSvcMysql : public QuvAgentServiceRes {
 public:
    explicit QuvAgnetSvcMysql(const std::string& script_dir = kQUV_SCRIPT_DIR,
                              int max_polls = kQUV_SCRIPT_MAX_POLLS);

    // "mysqld" (or "mysql") and "mariadb", each when mysql.sh answers 1 or 2.
    int scanService(bl::BlServiceInfo& service) override;
    // "mysql" for "mysqld" on the Ubuntu releases that name the service so.
    std::string convertServiceName(const std::string& service_name);
};

}  // namespace quv
