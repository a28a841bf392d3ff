// The service-type handler base: turns one service record into script runs.
//
// Owns nothing but the script directory and the runner's poll limit it was given
// (the agent's fixed directory and 9000 s unless a test supplies its own). Start,
// stop and check run the script named after the record's service name, one run per
// sub-service, on the calling thread; createScript replaces a script atomically.
// No lock and no state between calls, so handlers are used from task-pool workers,
// the monitor and the handshake at once. Failures are the documented result codes.
#pragma once

#include <string>

#include "bl_service_info.h"
#include "quv_agent_shell_linux.h"
#include "quv_common_define.h"

namespace quv {

class QuvAgentServiceRes : public QuvAgentShell {
 public:
    explicit QuvAgentServiceRes(const std::string& script_dir = kQUV_SCRIPT_DIR,
                                int max_polls = kQUV_SCRIPT_MAX_POLLS);
    // The manager deletes the database handlers through this base.
    virtual ~QuvAgentServiceRes() = default;

    // Installed instances of the service type; the base finds none and returns 0.
    virtual int scanService(bl::BlServiceInfo& service);
    // Start script per sub-service in order; the first answer other than 1 ends
    // the walk with 6042.
    virtual int startService(QuvServiceInfo& service);
    // Stop script per sub-service; the first answer other than 2 gives 6043.
    virtual int stopService(QuvServiceInfo& service);
    // Monitor script per sub-service: cur_status 1, 2, or 3 for any other answer.
    virtual int checkService(QuvServiceInfo& service);
    // Writes `script` as the script of service `file_name`: 0, or -1 when the
    // name is not a script name or the file cannot be written.
    virtual int createScript(std::string& file_name, std::string& script);

    const std::string& scriptDir() const { return _script_dir; }
    // The script's answer for one sub-service; a rejected service name answers
    // like a missing script (0).
    int runScript(const std::string& service_name, int op, const std::string& sub_service_name);

 protected:
    std::string _svc_type;
    bool _is_self_define = false;

 private:
    std::string _script_dir;  // ends with "/"
    int _max_polls;
};

}  // namespace quv
