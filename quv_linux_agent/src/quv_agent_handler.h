// The agent's connection handler: introduces the host to the HA server on every
// connection, unwraps each received control message, dispatches it to the
// resource managers or the quorum-disk manager and acknowledges every packet;
// writes the link's state (lost or not made and why, up again) to the log.
//
// Owns: the four resource managers of the table (released through their virtual
// destructor), a second storage manager for the volume requests (never given
// task disks), the quorum-disk manager, the monitor thread and the registry of
// the starts, stops and volume requests under way (quv_agent_walks.h).
// Threads: OnConnect and the link reports on the framework client thread,
// OnGetData/OnClose on task-pool workers (several at once), the periodic checks on the monitor
// thread, the stop-all of every task resource (over a copy of the manager
// table) on the quorum-disk command thread. The handler takes no
// lock of its own: each request has its own QuvMessage, the managers guard
// their task lists, and the registry of walks guards itself.
// Failure: results become the reply's "error_code"; a send the framework
// refuses is logged and dropped.
#ifndef QUV_AGENT_HANDLER_H
#define QUV_AGENT_HANDLER_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bf_client_handler.h"
#include "bf_link_report.h"
#include "quv_agent_monitor.h"
#include "quv_agent_qdisk.h"
#include "quv_agent_res_manager.h"
#include "quv_agent_storage_mgr.h"
#include "quv_agent_walks.h"

namespace fw {
class BfClient;
}

namespace quv {

class QUVAgent;

class QUVAgentHandler : public fw::IClientHandler, public fw::IClientLinkWatcher {
 public:
  typedef std::array<QuvAgentResMgr*, QUV_AGENT_RES_TYPE_BUTT> ResMgrTable;

  // The four managers of this build and a monitor that reaches the handler
  // through the process-wide agent object every 5000 ms.
  QUVAgentHandler();
  // Takes ownership of the managers; the monitor runs `tick` every period_ms;
  // the quorum disk's threads run every qdisk_period_ms, with its lock and
  // join bounds (quv_agent_qdisk_thread.h); qdisk_pace, when given, says when
  // the heartbeat writes instead.
  QUVAgentHandler(const ResMgrTable& managers, QuvAgentMonitor::Tick tick, int period_ms,
                  int qdisk_period_ms = kQdiskPeriodMs, int qdisk_lock_wait_ms = kQdiskLockWaitMs,
                  int qdisk_join_wait_ms = kQdiskJoinWaitMs, std::shared_ptr<QuvQdiskPace> qdisk_pace = nullptr);
  ~QUVAgentHandler() override;
  QUVAgentHandler(const QUVAgentHandler&) = delete;
  QUVAgentHandler& operator=(const QUVAgentHandler&) = delete;

  // Keeps the agent and its framework client (agent may be null: nothing is
  // sent then) and initialises the managers in table order.
  bool Init(QUVAgent* agent);
  // The stop has begun: no stop-all from the quorum disk starts any more, and
  // a handshake waiting for one goes no further. Called before the framework
  // client is stopped, so that its client thread is not held in OnConnect.
  void BeginShutdown();
  // Stops and joins the monitor and forgets the quorum disk (stopping its
  // threads) and refuses any further stop-all from the disk; the quorum disk's
  // threads and a stop-all still under way are waited for at most the join
  // bound together, and never past `deadline`. Called once no event can
  // arrive any more; later calls do nothing more. A stop-all from the disk
  // that still runs then (in a command thread left behind) keeps the resource
  // managers from being freed.
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  // Shutdown with the join bound alone.
  void Shutdown();

  void OnConnect() override;
  void OnGetData(fw::IClientTask* task) override;
  void OnClose(fw::IClientTask* task) override;
  void OnError(fw::IClientTask* task) override;
  // A link lost or not made (warn), up (info): one line each, in the agent's log.
  void OnLinkReport(const fw::BfLinkReport& report) override;

  virtual void sendBuf(int seq_no, int type, void* data, int data_len);
  virtual int ctlMsgHandler(char* msg, int len, std::string* outbuf);
  virtual int ctlMsgServiceHandler(void* msg);
  virtual int ctlMsgClientHandler(void* msg);
  virtual int ScanClientInfo(void* msg);

  // Task commands.
  int dispathAddTaskInfo(void* msg);
  int dispatchDelTaskInfo(void* msg);
  int dispathStopTaskInfo(void* msg);
  int dispathStartTaskInfo(void* msg);
  int dispathRequestSourceStatus(void* msg);
  int dispatchScriptInfo(void* msg);
  int dispathDeleteVolume(void* msg);
  int dispathMountVolume(void* msg);
  int dispathCheckVolume(void* msg);
  int stopAllTask();
  int clearAllInfo();

  // Periodic checks (monitor thread).
  int CheckSourceStatus();
  int CheckQdiskStatus();
  int sendMsgToClient(void* msg);

  int getDiskPathBySerialId(const std::string& serial_id, std::string& disk_path);

  QUVAgent* GetAgent() { return _quv_agent; }
  fw::BfClient* GetBfClient() { return _bfclient; }
  // Start and stop walks and volume mounts and unmounts running now (the
  // periodic check pauses only for the starts and stops).
  int RunningWalks() const { return _walks.Running(); }

 protected:
  // Hands one framed body to the framework client; false when it refused it.
  virtual bool _Deliver(uint64_t sequence, const void* data, int len);

 private:
  // Stops every task resource of the managers, in table order, ending at the
  // first failure; touches nothing but the managers and the log.
  static int StopAllIn(const ResMgrTable& managers);

  uint32_t _timeval;
  QuvWalkRegistry _walks;
  QUVAgent* _quv_agent;
  fw::BfClient* _bfclient;
  QuvAgentStorageMgr _storage_mgr;
  QUVAgentQdiskMgr _qdisk_mgr;
  ResMgrTable _res_mgr;
  int check_qdisk_wrong_status_times;
  QuvAgentMonitor _monitor_chcek;
  bool _stop_all_left;
  bool _shut_down;
};

}  // namespace quv

#endif  // QUV_AGENT_HANDLER_H
