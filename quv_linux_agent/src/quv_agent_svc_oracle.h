// The Oracle service type: its script drives the instances, its probe lists the
// instances of the host's oratab with their running state and data volume.
//
// Owns only the oratab path it was given (the host's /etc/oratab by default).
// The probe runs on the framework client thread during the handshake, reads
// files, the process list and the mount table, and changes nothing; failures are
// logged and leave the record (or a field of it) empty.
#pragma once

#include <string>

#include "quv_agent_service_res_linux.h"

namespace quv {

class QuvAgnetSvcOracle : public QuvAgentServiceRes {
 public:
    explicit QuvAgnetSvcOracle(const std::string& script_dir = kQUV_SCRIPT_DIR,
                               int max_polls = kQUV_SCRIPT_MAX_POLLS,
                               const std::string& oratab = "/etc/oratab");

    // One sub-service per instance line; -1 when the oratab or the process list
    // cannot be read.
    int scanService(bl::BlServiceInfo& service) override;

    // The first line printed by getOracleBase.sh, without its newline.
    std::string getOracleBase();
    // The value of the first line "s_key=value" of the parameter file, up to a "#".
    bool getOraclePfileValueByKey(std::string s_key, std::string& s_value, const std::string& pfile);
    // The device name of the mount holding the first control file; the path
    // itself when no device can be named.
    void getDataVolByCtlFile(const std::string& ctl_file, std::string& dataVol);
    int getOracleDataVol(const std::string& service_name, std::string& DataVol);

 private:
    std::string _oratab;
};

// 1 when an "ora_smon_" process of exactly this instance runs, else 2.
int getOracleInstanceStatus(const std::string& orcl_name);
// The next line of `in_str` from `pos` with its newline: 0, or -1 when no newline follows.
int getLineFromString(const std::string& in_str, std::string& out_str, size_t& pos);

}  // namespace quv
