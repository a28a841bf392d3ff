/*
 * Lists the DM service instances of the init directory. Each file whose name contains one of four
 * spellings of DmService becomes a probe entry, and checkService of the base class judges them
 * all. Every entry not judged not available is then copied into the caller's record as stopped or
 * running.
 */
#include "quv_agent_svc_dm.h"

#include <vector>

#include "bl_file.h"
#include "quv_agent_svc_log.h"

namespace quv {

QuvAgnetSvcDm::QuvAgnetSvcDm(const std::string& script_dir, int max_polls, const std::string& init_d)
    : QuvAgentServiceRes(script_dir, max_polls), _init_d(init_d) {}

int QuvAgnetSvcDm::scanService(bl::BlServiceInfo& service) {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    if (!bl::BlDirectory::BlDirGetSubDirsAndFiles(_init_d, dirs, files)) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "BlDirGetSubDirsAndFiles from dir %s failed", _init_d.c_str());
        return -1;
    }
    service.ServiceName = "DmService";
    QuvServiceInfo probe;
    probe.service_name = "DmService";
    for (const auto& name : files) {
        bool is_dm = false;
        // Matching is by case-sensitive substring over these four spellings only, so a file named
        // DMservice is not offered.
        for (const char* word : {"DmService", "Dmservice", "dmService", "dmservice"}) {
            if (name.find(word) != std::string::npos) is_dm = true;
        }
        if (!is_dm) continue;
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, " find a dm instance named %s", name.c_str());
        QuvSubServiceInfo sub;
        sub.sub_service_name = name;
        probe.sub_service_list.push_back(sub);
    }
    // Called even when no file matched, so ret then comes from checkService for an empty probe.
    int ret = checkService(probe);
    for (const auto& sub : probe.sub_service_list) {
        if (sub.cur_status == HA_RES_STATUS_NOT_AVAILABLE) continue;
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "get service name:%s", sub.sub_service_name.c_str());
        bl::BlSubServiceInfo found;
        found.ServiceName = sub.sub_service_name;
        // A not-running entry becomes stopped; any other status that was kept becomes running.
        found.status = sub.cur_status == HA_RES_STATUS_NOT_RUNNING ? bl::SERVICE_STATUS_STOP : bl::SERVICE_STATUS_RUNNING;
        service.subservice_list.push_back(found);
    }
    return ret;
}

}  // namespace quv
