// Abstract base of the four resource managers (virtual IPs, services, SAN
// disks, iSCSI targets) that the connection handler drives.
//
// Owns: the metadata lock guarding the implementation's task list.
// Threads: task-pool workers, the monitor, the framework client thread and the
// quorum-disk command thread call it at the same time. Operations that change
// or walk the held list take the lock with LockMetaData; the periodic check
// only tries it to copy the list, waits for it a bounded time to write its
// findings back, and never holds it across a tool, script, probe or wait that
// a stop-all would then wait for (quv_agent_task_entry.h). Start/stop/status/scan/createScript work
// on the lists carried in the message and take no lock.
// Failure: int results are 0 or an error-table code; init() false makes the
// agent's start-up fail. The defaults touch neither the message nor the host.
#ifndef QUV_AGENT_RES_MANAGER_H
#define QUV_AGENT_RES_MANAGER_H

#include "bl_mutex.h"

namespace quv {

// Index of a manager in the handler's table; also the walk order (the start
// walk runs it backwards).
enum eQUV_AGENT_RES_TYPE {
  QUV_AGENT_RES_TYPE_NIC = 0,
  QUV_AGENT_RES_TYPE_SERVICE = 1,
  QUV_AGENT_RES_TYPE_STORAGE = 2,
  QUV_AGENT_RES_TYPE_ISCSI = 3,
  QUV_AGENT_RES_TYPE_BUTT = 4
};

class QuvAgentResMgr {
 public:
  QuvAgentResMgr() = default;
  virtual ~QuvAgentResMgr() = default;
  QuvAgentResMgr(const QuvAgentResMgr&) = delete;
  QuvAgentResMgr& operator=(const QuvAgentResMgr&) = delete;

  // msg is always the QuvMessage of the request or monitor pass.
  virtual int scanAllRes(void* msg) { (void)msg; return 0; }
  virtual int StartRes(void* msg) { (void)msg; return 0; }
  virtual int StopRes(void* msg) { (void)msg; return 0; }
  virtual void clearTaskList() {}
  virtual int addTaskRes(void* msg) { (void)msg; return 0; }
  virtual int delTaskRes(void* msg) { (void)msg; return 0; }
  virtual int checkResIsNormal(void* msg) { (void)msg; return 0; }
  virtual int checkLoaclResIsNormal(void* msg) { (void)msg; return 0; }
  virtual int stopAllRes() { return 0; }
  virtual int createScript(void* msg) { (void)msg; return 0; }
  virtual bool init() { return true; }

  bool LockMetaData() { return _res_lock.Lock(); }
  bool TryLockMetaData() { return _res_lock.TryLock(); }
  // False when a task change kept the lock for `milliseconds`.
  bool LockMetaDataWithin(unsigned int milliseconds) { return _res_lock.LockWithin(milliseconds); }
  bool UnLockMetaData() { return _res_lock.Unlock(); }

 private:
  bl::BlMutex _res_lock;
};

// Holds a manager's metadata lock for one scope.
class QuvMetaDataLocker {
 public:
  explicit QuvMetaDataLocker(QuvAgentResMgr* mgr) : _mgr(mgr) { _mgr->LockMetaData(); }
  ~QuvMetaDataLocker() { _mgr->UnLockMetaData(); }
  QuvMetaDataLocker(const QuvMetaDataLocker&) = delete;
  QuvMetaDataLocker& operator=(const QuvMetaDataLocker&) = delete;

 private:
  QuvAgentResMgr* _mgr;
};

}  // namespace quv

#endif  // QUV_AGENT_RES_MANAGER_H
