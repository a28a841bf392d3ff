// The DM service type: its script drives the instances; its probe offers every
// DM service file of the init directory to that script and lists those it
// answers for. Owns only the init directory it was given (/etc/init.d/ by
// default); runs on the handshake's thread; -1 when the directory cannot be read.
#pragma once

#include <string>

#include "quv_agent_service_res_linux.h"

namespace quv {

class QuvAgnetSvcDm : public QuvAgentServiceRes {
 public:
    explicit QuvAgnetSvcDm(const std::string& script_dir = kQUV_SCRIPT_DIR, int max_polls = kQUV_SCRIPT_MAX_POLLS,
                           const std::string& init_d = "/etc/init.d/");

    int scanService(bl::BlServiceInfo& service) override;

 private:
    std::string _init_d;
};

}  // namespace quv
