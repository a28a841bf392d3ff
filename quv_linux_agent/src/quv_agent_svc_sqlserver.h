// The SQL Server service type: driven by its script like any other; it has no
// probe, so the handshake never lists it. No state.
#pragma once

#include <string>

#include "quv_agent_service_res_linux.h"

namespace quv {

class QuvAgnetSvcSqlserver : public QuvAgentServiceRes {
 public:
    explicit QuvAgnetSvcSqlserver(const std::string& script_dir = kQUV_SCRIPT_DIR,
                                  int max_polls = kQUV_SCRIPT_MAX_POLLS);

    // Finds nothing: 0 with the record untouched.
    int scanService(bl::BlServiceInfo& service) override;
};

}  // namespace quv
