/*
 * Probes the MySQL and MariaDB servers. Two fixed names, with mysqld renamed on some OS releases,
 * go to checkService of the base class. Each server that is not judged not available is added to
 * the caller's record as stopped or running.
 */
#include "quv_agent_svc_mysql.h"

#include <iostream>

#include "bl_sysinfo.h"

namespace quv {

QuvAgnetSvcMysql::QuvAgnetSvcMysql(const std::string& script_dir, int max_polls)
    : QuvAgentServiceRes(script_dir, max_polls) {}

std::string QuvAgnetSvcMysql::convertServiceName(const std::string& service_name) {
    // Only the exact name mysqld is mapped, and on any OS type outside the listed Ubuntu releases
    // it passes through unchanged; mariadb is never renamed.
    if (service_name != "mysqld") return service_name;
    switch (bl::BlSysInfo::GetOsType()) {
        case bl::LINUX_UBUNTU_12_04_32:
        case bl::LINUX_UBUNTU_14_04_32:
        case bl::LINUX_UBUNTU_14_10_32:
        case bl::LINUX_UBUNTU_16_04_32:
        case bl::LINUX_UBUNTU_12_04_64:
        case bl::LINUX_UBUNTU_14_04_64:
        case bl::LINUX_UBUNTU_14_10_64:
        case bl::LINUX_UBUNTU_16_04_64:
            return "mysql";
        default:
            return service_name;
    }
}

int QuvAgnetSvcMysql::scanService(bl::BlServiceInfo& service) {
    QuvServiceInfo probe;
    probe.service_name = "mysql";
    for (const char* name : {"mysqld", "mariadb"}) {
        QuvSubServiceInfo sub;
        sub.sub_service_name = convertServiceName(name);
        probe.sub_service_list.push_back(sub);
    }
    // Its result is returned whatever the statuses turn out. Found entries are echoed to standard
    // output rather than to the service log.
    int ret = checkService(probe);
    service.ServiceName = "mysql";
    for (const auto& sub : probe.sub_service_list) {
        if (sub.cur_status == HA_RES_STATUS_NOT_AVAILABLE) continue;
        std::cout << "get service name:" << sub.sub_service_name << "\n";
        bl::BlSubServiceInfo found;
        found.ServiceName = sub.sub_service_name;
        found.status = sub.cur_status == HA_RES_STATUS_NOT_RUNNING ? bl::SERVICE_STATUS_STOP : bl::SERVICE_STATUS_RUNNING;
        service.subservice_list.push_back(found);
    }
    return ret;
}

}  // namespace quv
