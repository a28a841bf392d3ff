// The resource manager of the "service" list: services started, stopped and
// watched through their scripts.
//
// Owns the task service list (the services of every task on this host) and the
// five service-type handlers created by init(). Called by the connection handler
// on task-pool workers, by the monitor thread and by the framework client thread
// (handshake). The metadata lock of the base guards the task list: task changes
// and stop-all wait for it, the periodic check only tries it, start, stop, status
// and create scripts work on their own message's list and take no lock. Failures
// are the result codes 250 (unreadable list), 6042 (start), 6043 (stop) and -1
// (create scripts, periodic check with abnormal sub-services). Add task refuses
// (250, nothing stored) a list holding a service name that cannot name a script.
// The handshake's scan and the periodic check run each monitor script with a
// short limit of its own (QuvSvcHostPaths::check_polls; a script past it counts as
// not available), both on a copy of the task list, outside the lock, so a stop-all
// or a task change never waits for a script. The periodic check writes its findings
// back as every manager does (quv_agent_task_entry.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bl_service_info.h"
#include "quv_agent_res_manager.h"
#include "quv_agent_service_res_linux.h"
#include "quv_agent_task_entry.h"
#include "quv_common_define.h"

namespace quv {

// Where the handlers find scripts and the installed databases; the real host's
// paths unless a test gives fixture roots.
struct QuvSvcHostPaths {
    std::string script_dir = kQUV_SCRIPT_DIR;
    int max_polls = kQUV_SCRIPT_MAX_POLLS;
    // Limit of each monitor script wherever it runs (the handshake's scan, the
    // periodic check, a status request) and of the handshake's other scripts.
    int check_polls = kQUV_SCRIPT_MONITOR_POLLS;
    std::string oratab = "/etc/oratab";
    std::string init_d = "/etc/init.d/";
};

class QuvAgentServiceMgr : public QuvAgentResMgr {
 public:
    explicit QuvAgentServiceMgr(const QuvSvcHostPaths& paths = QuvSvcHostPaths());
    ~QuvAgentServiceMgr() override;

    int scanAllRes(void* msg) override;
    int StartRes(void* msg) override;
    int StopRes(void* msg) override;
    void clearTaskList() override;
    int addTaskRes(void* msg) override;
    int delTaskRes(void* msg) override;
    int checkResIsNormal(void* msg) override;
    int checkLoaclResIsNormal(void* msg) override;
    int stopAllRes() override;
    int createScript(void* msg) override;
    bool init() override;

    void scanInnerService(std::vector<bl::BlServiceInfo>& service_list);
    void scanDefineService(std::vector<bl::BlServiceInfo>& service_list);
    int CheckSignalServiceStatus(QuvServiceInfo& check_service);
    void transBlServiceInfoToQuvServiceInfo(const std::vector<bl::BlServiceInfo>& bl_svc_list,
                                            std::vector<QuvServiceInfo>& svc_list);

    // A copy of the task list, taken under the lock.
    std::vector<QuvServiceInfo> taskServiceList();

 private:
    bool _IsRunningService(QuvServiceInfo service);
    void _UpdateServiceInfo(QuvServiceInfo service_info);
    void _UpdateSubServiceInfo(const std::vector<QuvSubServiceInfo>& sub_service_list,
                               std::vector<QuvSubServiceInfo>& task_sub_service_list);
    void _delTaskServiceType(const QuvServiceInfo& service);
    void _delTaskSubService(QuvServiceInfo& service, const std::vector<QuvSubServiceInfo>& sub_svc_list);
    void requestServiceStatus(std::vector<QuvServiceInfo>& request_service_list);
    // Runs the monitor scripts of `services` (a copy of the task list) and
    // appends, per service, the sub-services whose state differs from the
    // expected one.
    void CheckServiceStatus(std::vector<QuvServiceInfo>& services, std::vector<QuvServiceInfo>& service_list);
    // The handler of a record: "SELFDEFINE" for self-defined services and for
    // types without a handler of their own.
    QuvAgentServiceRes* handlerOf(const QuvServiceInfo& service);
    QuvAgentServiceRes* selfDefineHandler();

    using Entry = QuvTaskEntry<QuvServiceInfo>;

    std::vector<Entry> _task_service_list;
    QuvRevisions _revisions;
    std::map<std::string, std::unique_ptr<QuvAgentServiceRes>> _svc_mgr;
    QuvAgentServiceRes selfdefine_svc;
    QuvSvcHostPaths _paths;
};

}  // namespace quv
