/*
 * Provides a SQL Server service type whose probe returns 0 and leaves the record unchanged.
 */
#include "quv_agent_svc_sqlserver.h"

namespace quv {

QuvAgnetSvcSqlserver::QuvAgnetSvcSqlserver(const std::string& script_dir, int max_polls)
    : QuvAgentServiceRes(script_dir, max_polls) {}

int QuvAgnetSvcSqlserver::scanService(bl::BlServiceInfo& /*service*/) { return 0; }

}  // namespace quv
