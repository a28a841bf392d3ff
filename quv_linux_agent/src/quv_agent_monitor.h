// The monitor thread: runs one tick of the periodic check, then waits one
// period, until asked to stop.
//
// Owns its native thread (through bl::BlThread) and the wake-up used to end a
// wait early. StartThread/StopThread/JoinThread are called by the connection
// handler that owns it; the tick runs on the monitor thread only. StopThread
// wakes a waiting thread, so a stop takes at most one running tick.
#ifndef QUV_AGENT_MONITOR_H
#define QUV_AGENT_MONITOR_H

#include <functional>
#include <string>

#include "bl_mutex.h"
#include "bl_thread.h"

namespace quv {

// Reaches the handler of the process-wide agent object.
namespace QuvAgentHandlerInerIntf {
int StopAllResInTask();
int DoMonitor();
int getDiskPathBySerialId(const std::string& serial_id, std::string& disk_path);
}  // namespace QuvAgentHandlerInerIntf

class QuvAgentMonitor : public bl::BlThread {
 public:
  typedef std::function<int()> Tick;

  // The handler passes QuvAgentHandlerInerIntf::DoMonitor; tests their own tick.
  explicit QuvAgentMonitor(Tick tick);
  ~QuvAgentMonitor() override;

  bool Run() override;
  void StopThread() override;

  int do_monitor();
  // The period in milliseconds; a negative value is refused with -1.
  int init(int time_val);

 private:
  // Waits one period; returns early when a stop was requested.
  void _WaitPeriod();

  int _time_val;
  bool _skip_flag;
  Tick _tick;
  bl::BlMutex _wait_lock;
  bl::BlCond _wait_cond;
};

}  // namespace quv

#endif  // QUV_AGENT_MONITOR_H
