// The agent's service object: owns the framework client (the server link) and
// the connection handler, and wires them together at start-up.
//
// One per process (bl::BlSingleton), created by the daemon shell after the
// signal mask is in place and destroyed at process exit. Init, Start and the
// stop operations run on the main thread; afterwards the object is passive and
// its members synchronise themselves. Teardown stops the framework client
// first, so the handler receives no event while it is destroyed, and before
// that waits for any event task the stopped pool left behind (stuck in the
// kernel), which may still use the handler.
// Failure: Init and Start return false with the reason on standard error and
// in the log (worded so the log's secret-word filter lets it through). A log
// level or double-link flag that is not a plain number does not fail Init: its
// warning goes to the log once the log is set up (to standard error alone when
// the level set is above warn).
#ifndef QUV_AGENT_H
#define QUV_AGENT_H

#include <string>

#include "bf_client.h"
#include "bf_iservice.h"
#include "bl_singleton.h"
#include "quv_agent_handler.h"

namespace quv {

// How long the whole stop may take, from SIGTERM to the last wait on the
// agent's threads: what is left of the 10 s promised to the operator goes to
// the exit status and the process's end.
const int kAgentStopMs = 9000;

// Argument block of Init(void*): dir is expected to end with "/".
struct QUVConfigPath {
  std::string dir;
  std::string file;
};

class QUVAgent : public IService, public bl::BlSingleton<QUVAgent> {
 public:
  ~QUVAgent() override;

  bool Init(const char* dir, const char* file) override;
  void BeforeStart(int status) override;
  bool Start() override;
  void AfterStart() override;
  void BeforeStop() override;
  void Stop() override;
  void AfterStop() override;

  // context: a QUVConfigPath.
  bool Init(void* context) override;
  bool UnInit(void* context) override;

  // Stops everything the object runs: the scripts still running, the
  // framework client with its link threads and task pool, then the handler's
  // monitor and quorum-disk threads. Bounded: the handler's waits end at
  // kAgentStopMs from the first call; later calls do nothing more. The
  // daemon shell calls it before it writes the orderly exit status.
  void Shutdown();

  fw::BfClient* GetBfClient() { return &_bf_client; }
  QUVAgentHandler* GetEventHandler() { return &_event_handler; }

 private:
  friend class bl::BlSingleton<QUVAgent>;
  QUVAgent() = default;

  // The log directory of this installation (the program's name included).
  static std::string _LogDirectory();
  // Writes a start-up failure to the log (setting the log up first when the
  // failure came before it) and returns false.
  bool _StartupFailed(const std::string& reason);

  fw::BfClient _bf_client;
  QUVAgentHandler _event_handler;
  bool _log_ready = false;
  bool _shut_down = false;
};

}  // namespace quv

#endif  // QUV_AGENT_H
