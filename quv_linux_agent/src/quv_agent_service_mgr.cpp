/*
 * Keeps this host's task service list and sends each service record to a type handler. init()
 * fills a name-keyed map; handlerOf falls back to the self-define handler (the map's entry, or the
 * member built in the constructor) for self-defined or unknown types. Start, stop and status
 * requests parse the message's own list and run handler scripts on it. Add and delete merge into
 * or prune the task list under the metadata lock, comparing the record before and after with
 * SameTask. The handshake scan and the periodic check run scripts on a copy of the list and then
 * bring results back under the lock.
 */
#include "quv_agent_service_mgr.h"


#include "bl_mutex.h"
#include "quv_agent_svc_dm.h"
#include "quv_agent_svc_log.h"
#include "quv_agent_svc_mysql.h"
#include "quv_agent_svc_oracle.h"
#include "quv_agent_svc_sqlserver.h"
#include "quv_message.h"

namespace quv {

namespace {

// Map key of the handler used for self-defined services, unknown types and every script creation.
const char kSELFDEFINE[] = "SELFDEFINE";

// What the checks read of a task service: its sub-services' names and
// expected states.
bool SameTask(const QuvServiceInfo& a, const QuvServiceInfo& b) {
    // Order counts: [a, b] against [b, a] is a change, and so is a list that only grew, since the
    // sizes differ first; cur_status and is_send are not compared, so a change in those alone
    // counts as the same task.
    if (a.sub_service_list.size() != b.sub_service_list.size()) return false;
    for (size_t i = 0; i < a.sub_service_list.size(); ++i) {
        const QuvSubServiceInfo& x = a.sub_service_list[i];
        const QuvSubServiceInfo& y = b.sub_service_list[i];
        if (x.sub_service_name != y.sub_service_name || x.expected_status != y.expected_status) return false;
    }
    return true;
}

// Keeps of a finding the sub-services that its task service still expects
// in the state they were judged against; false when none is left.
bool StillExpected(QuvServiceInfo& finding, const QuvServiceInfo& entry) {
    // A sub-service is kept only when name and expected state both still match: a finding for b
    // judged against RUNNING is dropped once the task list expects b stopped, and also when b was
    // deleted meanwhile.
    std::vector<QuvSubServiceInfo> kept;
    for (const QuvSubServiceInfo& sub : finding.sub_service_list) {
        for (const QuvSubServiceInfo& now : entry.sub_service_list) {
            if (now.sub_service_name == sub.sub_service_name && now.expected_status == sub.expected_status) {
                kept.push_back(sub);
                break;
            }
        }
    }
    finding.sub_service_list.swap(kept);
    return !finding.sub_service_list.empty();
}

bl::BlServiceStatus ScanStatusOf(uint32_t cur_status) {
    // Any other state, such as the not-available state a failed monitor run gives, shows as
    // unknown.
    if (cur_status == HA_RES_STATUS_RUNNING) return bl::SERVICE_STATUS_RUNNING;
    if (cur_status == HA_RES_STATUS_NOT_RUNNING) return bl::SERVICE_STATUS_STOP;
    return bl::SERVICE_STATUS_UNKOWN;
}

}  // namespace

// Built from the parameter, not _paths: selfdefine_svc is declared before _paths and so is
// initialized first. This member serves self-defined services until init() puts a "SELFDEFINE"
// handler into the map.
QuvAgentServiceMgr::QuvAgentServiceMgr(const QuvSvcHostPaths& paths)
    : selfdefine_svc(paths.script_dir, paths.max_polls), _paths(paths) {}

QuvAgentServiceMgr::~QuvAgentServiceMgr() = default;

bool QuvAgentServiceMgr::init() {
    const std::string& dir = _paths.script_dir;
    const int polls = _paths.max_polls;
    // Keys are matched exactly against service_name, so "MySQL" would go to the self-define
    // handler; calling init again replaces the handlers through reset.
    _svc_mgr["mysql"].reset(new QuvAgnetSvcMysql(dir, polls));
    _svc_mgr["ORACLE"].reset(new QuvAgnetSvcOracle(dir, polls, _paths.oratab));
    _svc_mgr["DmService"].reset(new QuvAgnetSvcDm(dir, polls, _paths.init_d));
    _svc_mgr["SQLSERVER"].reset(new QuvAgnetSvcSqlserver(dir, polls));
    _svc_mgr[kSELFDEFINE].reset(new QuvAgentServiceRes(dir, polls));
    return true;
}

QuvAgentServiceRes* QuvAgentServiceMgr::selfDefineHandler() {
    auto it = _svc_mgr.find(kSELFDEFINE);
    // Before init the map is empty and the member handler answers.
    return it == _svc_mgr.end() ? &selfdefine_svc : it->second.get();
}

QuvAgentServiceRes* QuvAgentServiceMgr::handlerOf(const QuvServiceInfo& service) {
    // is_selfdefine wins over the name, so a self-defined service called "mysql" still runs its
    // own script.
    if (service.is_selfdefine) return selfDefineHandler();
    auto it = _svc_mgr.find(service.service_name);
    if (it == _svc_mgr.end()) return selfDefineHandler();
    return it->second.get();
}

std::vector<QuvServiceInfo> QuvAgentServiceMgr::taskServiceList() {
    QuvMetaDataLocker lock(this);
    return QuvRecordsOf(_task_service_list);
}

// ---- handshake ----

int QuvAgentServiceMgr::scanAllRes(void* msg) {
    QuvMessage* message = static_cast<QuvMessage*>(msg);
    // A null message is refused before any script runs.
    if (message == nullptr) return ZQ_ERROR_PARAM_INVALID;
    // The handshake runs on the link's client thread: no script may hold it long.
    QuvScriptPollCap cap(_paths.check_polls);
    std::vector<bl::BlServiceInfo> service_list;
    // Built-in types come first, then self-defined services, in one list handed to the message
    // writer, whose code is returned.
    scanInnerService(service_list);
    scanDefineService(service_list);
    return message->quvagentWriteServiceInfo(service_list);
}

void QuvAgentServiceMgr::scanInnerService(std::vector<bl::BlServiceInfo>& service_list) {
    // std::map walks keys in byte order: DmService, ORACLE, SELFDEFINE, SQLSERVER, mysql. A type
    // is reported only when its scan returns 0 and finds at least one sub-service; the self-define
    // handler's base scan finds none, so it adds nothing here.
    for (auto& entry : _svc_mgr) {
        bl::BlServiceInfo record;
        if (entry.second->scanService(record) == 0 && !record.subservice_list.empty()) {
            service_list.push_back(record);
        }
    }
}

void QuvAgentServiceMgr::scanDefineService(std::vector<bl::BlServiceInfo>& service_list) {
    QuvAgentServiceRes* handler = selfDefineHandler();
    // The scripts run on a copy, so task changes do not wait for them; the states
    // found are written back to the services still in the list.
    std::vector<QuvServiceInfo> services = taskServiceList();
    for (auto& service : services) {
        if (!service.is_selfdefine) continue;
        // Fills cur_status of each sub-service on the copy; the result is not read.
        handler->checkService(service);
        bl::BlServiceInfo record;
        record.ServiceName = service.service_name;
        for (const auto& sub : service.sub_service_list) {
            bl::BlSubServiceInfo found;
            found.ServiceName = sub.sub_service_name;
            found.DisplayName = sub.sub_service_name;
            found.status = ScanStatusOf(sub.cur_status);
            record.subservice_list.push_back(found);
        }
        service_list.push_back(record);
    }
    // Only cur_status is written back, matched by service and sub-service name; services or
    // sub-services deleted while the scripts ran simply find no match, and no revision is stamped
    // here.
    QuvMetaDataLocker lock(this);
    for (const auto& checked : services) {
        if (!checked.is_selfdefine) continue;
        for (auto& entry : _task_service_list) {
            QuvServiceInfo& task = entry.record;
            if (task.service_name != checked.service_name) continue;
            for (auto& task_sub : task.sub_service_list) {
                for (const auto& sub : checked.sub_service_list) {
                    if (sub.sub_service_name == task_sub.sub_service_name) task_sub.cur_status = sub.cur_status;
                }
            }
        }
    }
}

namespace {
// Reads the request's "service" list; logs and returns the message layer's code
// when the list cannot be read.
int ReadServices(void* msg, std::vector<QuvServiceInfo>* services) {
    QuvMessage* message = static_cast<QuvMessage*>(msg);
    // praseServiceInfo is called only on a non-null message, so a 0 result also tells callers that
    // msg is not null.
    int ret = message == nullptr ? ZQ_ERROR_PARAM_INVALID : message->praseServiceInfo(*services);
    if (ret != 0) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not phrase the service task message\n");
    }
    return ret;
}
}  // namespace

// ---- start, stop, status ----

int QuvAgentServiceMgr::StartRes(void* msg) {
    std::vector<QuvServiceInfo> services;
    int ret = ReadServices(msg, &services);
    if (ret != 0) return ret;
    // Services run in list order and the first failure returns its code; services started before
    // it stay started.
    for (auto& service : services) {
        ret = handlerOf(service)->startService(service);
        if (ret != 0) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: start service(%s) failed, ret = %d\n",
                        service.service_name.c_str(), ret);
            return ret;
        }
    }
    return 0;
}

int QuvAgentServiceMgr::StopRes(void* msg) {
    std::vector<QuvServiceInfo> services;
    int ret = ReadServices(msg, &services);
    if (ret != 0) return ret;
    for (auto& service : services) {
        // As with start, the first failing stop ends the walk and the services already stopped
        // stay stopped.
        ret = handlerOf(service)->stopService(service);
        if (ret != 0) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: stop service failed\n");
            return ret;
        }
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, " stop service success\n");
    }
    return 0;
}

int QuvAgentServiceMgr::checkResIsNormal(void* msg) {
    std::vector<QuvServiceInfo> services;
    int ret = ReadServices(msg, &services);
    if (ret != 0) return ret;
    // The states go back through the message; the result is 0 whatever they are.
    requestServiceStatus(services);
    // msg is not null here, since ReadServices gives the parameter error for a null message.
    static_cast<QuvMessage*>(msg)->writeServiceInfo(services);
    return 0;
}

void QuvAgentServiceMgr::requestServiceStatus(std::vector<QuvServiceInfo>& request_service_list) {
    // The same bound as in the periodic check, so both read one state of a slow script.
    QuvScriptPollCap cap(_paths.check_polls);
    // Check results are not read; each sub-service's cur_status carries the answer.
    for (auto& service : request_service_list) handlerOf(service)->checkService(service);
}

int QuvAgentServiceMgr::CheckSignalServiceStatus(QuvServiceInfo& check_service) {
    QuvScriptPollCap cap(_paths.check_polls);
    // Unlike requestServiceStatus, the handler's result is returned to the caller.
    int ret = handlerOf(check_service)->checkService(check_service);
    if (ret != 0) QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "get the service (%s) failed", check_service.service_name.c_str());
    return ret;
}

// ---- task list ----

void QuvAgentServiceMgr::clearTaskList() {
    QuvMetaDataLocker lock(this);
    _task_service_list.clear();
}

int QuvAgentServiceMgr::addTaskRes(void* msg) {
    std::vector<QuvServiceInfo> services;
    int ret = ReadServices(msg, &services);
    if (ret != 0) return ret;
    // Checked where they enter: a name that cannot name a script is refused
    // before anything is stored.
    for (const auto& service : services) {
        if (!QuvIsValidScriptName(service.service_name)) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: rejected service name of %zu bytes in add task\n",
                        service.service_name.size());
            return ZQ_ERROR_PARAM_INVALID;
        }
    }
    // The lock is taken only after every name has passed, so a list like ["mysql", <bad name>]
    // stores nothing.
    QuvMetaDataLocker lock(this);
    for (const auto& service : services) _UpdateServiceInfo(service);
    return 0;
}

void QuvAgentServiceMgr::_UpdateServiceInfo(QuvServiceInfo service_info) {
    // Only the first entry with the name is merged; its sub-services missing from the request are
    // kept.
    for (auto& entry : _task_service_list) {
        if (entry.record.service_name != service_info.service_name) continue;
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "update the service node(%s)\n", service_info.service_name.c_str());
        // Copy taken before the merge so QuvStampIfChanged can compare old and new with SameTask.
        const QuvServiceInfo before = entry.record;
        _UpdateSubServiceInfo(service_info.sub_service_list, entry.record.sub_service_list);
        QuvStampIfChanged(entry, before, SameTask, _revisions);
        return;
    }
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "add the new service node (%s)\n", service_info.service_name.c_str());
    // A new service gets the next revision and its sub-services' is_send cleared; its cur_status
    // stays as received.
    for (auto& sub : service_info.sub_service_list) sub.is_send = false;
    _task_service_list.push_back(Entry{service_info, _revisions.Next()});
}

void QuvAgentServiceMgr::_UpdateSubServiceInfo(const std::vector<QuvSubServiceInfo>& sub_service_list,
                                               std::vector<QuvSubServiceInfo>& task_sub_service_list) {
    for (const auto& sub : sub_service_list) {
        bool matched = false;
        // No break, so every task sub-service of that name is updated. cur_status is reset to the
        // expected state, so the record reads as normal until the next check. Example: task [a
        // RUNNING], request [a STOPPED, b RUNNING] gives a STOPPED/STOPPED and appends b
        // RUNNING/RUNNING with is_send false.
        for (auto& task_sub : task_sub_service_list) {
            if (task_sub.sub_service_name != sub.sub_service_name) continue;
            task_sub.expected_status = sub.expected_status;
            task_sub.cur_status = sub.expected_status;
            matched = true;
        }
        if (!matched) {
            QuvSubServiceInfo added = sub;
            added.is_send = false;
            added.cur_status = sub.expected_status;
            task_sub_service_list.push_back(added);
        }
    }
}

int QuvAgentServiceMgr::delTaskRes(void* msg) {
    std::vector<QuvServiceInfo> services;
    int ret = ReadServices(msg, &services);
    if (ret != 0) return ret;
    // Names are not checked here; a name not in the list is ignored.
    QuvMetaDataLocker lock(this);
    for (const auto& service : services) _delTaskServiceType(service);
    return 0;
}

void QuvAgentServiceMgr::_delTaskServiceType(const QuvServiceInfo& service) {
    for (auto it = _task_service_list.begin(); it != _task_service_list.end(); ++it) {
        if (it->record.service_name != service.service_name) continue;
        // Example: entry [a, b] and request [a] leave [b] and a new stamp; request [a, b] empties
        // it and the entry is erased. A request with no sub-services changes nothing.
        const QuvServiceInfo before = it->record;
        _delTaskSubService(it->record, service.sub_service_list);
        QuvStampIfChanged(*it, before, SameTask, _revisions);
        if (it->record.sub_service_list.empty()) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "delete service type %s\n", it->record.service_name.c_str());
            _task_service_list.erase(it);
        }
        // Returning right after erase keeps the invalidated iterator from being incremented; only
        // the first entry of that name is handled.
        return;
    }
}

void QuvAgentServiceMgr::_delTaskSubService(QuvServiceInfo& service,
                                            const std::vector<QuvSubServiceInfo>& sub_svc_list) {
    for (const auto& sub : sub_svc_list) {
        auto& task_subs = service.sub_service_list;
        for (auto it = task_subs.begin(); it != task_subs.end(); ++it) {
            if (it->sub_service_name != sub.sub_service_name) continue;
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "delete service %s\n", it->sub_service_name.c_str());
            // break is required since erase invalidates it; with duplicate names, one copy goes
            // per requested sub-service.
            task_subs.erase(it);
            break;
        }
    }
}

// ---- periodic check and stop-all ----

int QuvAgentServiceMgr::checkLoaclResIsNormal(void* msg) {
    QuvMessage* message = static_cast<QuvMessage*>(msg);
    if (message == nullptr) return ZQ_ERROR_PARAM_INVALID;
    QuvScriptPollCap cap(_paths.check_polls);
    // The scripts run on a copy without the lock, so a stop-all or a task
    // change never waits for them.
    std::vector<QuvServiceInfo> abnormal = QuvCheckPass(
        *this, _task_service_list,
        [this](std::vector<QuvServiceInfo>& services) {
            std::vector<QuvServiceInfo> found;
            // CheckServiceStatus marks is_send on the copy and appends the differing sub-services
            // to found.
            CheckServiceStatus(services, found);
            return found;
        },
        StillExpected, "service");
    message->writeServiceInfo(abnormal);
    // The abnormal list is written even when empty; -1 means at least one sub-service differed
    // from its expected state.
    return abnormal.empty() ? 0 : -1;
}

void QuvAgentServiceMgr::CheckServiceStatus(std::vector<QuvServiceInfo>& services,
                                            std::vector<QuvServiceInfo>& service_list) {
    // All monitor scripts run first, then the comparison pass. A failed check is only logged; the
    // base handler never fails and marks an unanswered sub-service not available, which equals
    // neither running nor stopped and so is reported.
    for (auto& service : services) {
        if (handlerOf(service)->checkService(service) != 0) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "get the service (%s) failed", service.service_name.c_str());
        }
    }
    for (auto& service : services) {
        QuvServiceInfo report;
        report.service_name = service.service_name;
        for (auto& sub : service.sub_service_list) {
            // Example: expected RUNNING, the monitor answers stopped, cur_status differs and the
            // sub-service is reported.
            if (sub.cur_status == sub.expected_status) continue;
            report.sub_service_list.push_back(sub);
            // is_send is set on the checked copy after the sub-service was copied into report, so
            // the report carries the earlier value.
            sub.is_send = true;
        }
        if (report.sub_service_list.empty()) continue;
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "the service(%s) is abnormal\n", service.service_name.c_str());
        service_list.push_back(report);
    }
}

// True when any sub-service is expected running; a service whose sub-services are all expected
// stopped, or that has none, is skipped by stop-all.
bool QuvAgentServiceMgr::_IsRunningService(QuvServiceInfo service) {
    for (const auto& sub : service.sub_service_list) {
        if (sub.expected_status == HA_RES_STATUS_RUNNING) return true;
    }
    return false;
}

int QuvAgentServiceMgr::stopAllRes() {
    {
        // The lock is held across the stop scripts, so task changes and the handshake's write-back
        // wait for them; the inner scope releases it before clearTaskList, which takes the same
        // lock itself.
        QuvMetaDataLocker lock(this);
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "Info: start stop services in task.service resource size[%d]\n",
                    static_cast<int>(_task_service_list.size()));
        for (auto& entry : _task_service_list) {
            QuvServiceInfo& service = entry.record;
            if (!_IsRunningService(service)) continue;
            int ret = handlerOf(service)->stopService(service);
            if (ret != 0) {
                QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: Stop task service failed\n");
                // On the first failure the task list is left as it was, not cleared.
                return ret;
            }
        }
    }
    clearTaskList();
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_WARN, "stop service resource success");
    return 0;
}

// ---- scripts ----

int QuvAgentServiceMgr::createScript(void* msg) {
    QuvMessage* message = static_cast<QuvMessage*>(msg);
    std::vector<QuvServiceInfo> pairs;
    // A null message or an unreadable script list gives -1.
    if (message == nullptr || message->praseScriptInfo(pairs) != 0) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: can not phrase the script message\n");
        return -1;
    }
    if (pairs.empty()) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_WARN, "Warn: the service name or script is null\n");
        // An empty list writes nothing and counts as success.
        return 0;
    }
    // Every script goes through the self-define handler, whatever type its name belongs to.
    QuvAgentServiceRes* handler = selfDefineHandler();
    for (auto& pair : pairs) {
        if (pair.service_name.empty() || pair.script.empty()) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: the service name or script is invalid\n");
            return -1;
        }
        // The walk stops at the first invalid or failed pair; scripts written before it remain.
        if (handler->createScript(pair.service_name, pair.script) != 0) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: failed to create script,service name(%s)\n",
                        pair.service_name.c_str());
            return -1;
        }
    }
    return 0;
}

void QuvAgentServiceMgr::transBlServiceInfoToQuvServiceInfo(const std::vector<bl::BlServiceInfo>& bl_svc_list,
                                                            std::vector<QuvServiceInfo>& svc_list) {
    // Only names are copied; statuses and flags keep their defaults, and records are appended to
    // svc_list without clearing it.
    for (const auto& bl_svc : bl_svc_list) {
        QuvServiceInfo svc;
        svc.service_name = bl_svc.ServiceName;
        for (const auto& bl_sub : bl_svc.subservice_list) {
            QuvSubServiceInfo sub;
            sub.sub_service_name = bl_sub.ServiceName;
            svc.sub_service_list.push_back(sub);
        }
        svc_list.push_back(svc);
    }
}

}  // namespace quv
