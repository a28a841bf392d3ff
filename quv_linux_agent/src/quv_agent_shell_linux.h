// The service-script protocol and its runner.
//
// A service's script lies in the script directory under the service's own name
// plus ".sh" and is run as <script> <start|stop|monitor> <sub-service>. The runner
// starts it through the clean spawn (empty signal mask, default dispositions, no
// descriptor beyond 0-2) as the leader of a process group of its own, waits for its
// end and kills the whole group when it runs past its limit. A stop request of the
// process (QuvScriptStop, the same request that ends every tool run) ends every
// wait at once: the group gets SIGTERM, SIGKILL after a 3 s grace, the script is
// reaped and the run counts as failed (3); no script starts after it. A thread may
// cap the limit of the runs it makes (QuvScriptPollCap). The only shared state is the stop request, so any
// number of threads may run scripts at once; each call blocks its thread for the
// script's run. Failures are folded into the exit code as described below.
#pragma once

#include <string>

#include "bl_child_limits.h"

namespace quv {

// The fixed script directory of the agent.
extern const char* const kQUV_SCRIPT_DIR;
// A script's limit is counted in polls of 100 ms.
const int kQUV_SCRIPT_POLL_MS = 100;
// Polls before a start or stop script is killed: 9000 s.
const int kQUV_SCRIPT_MAX_POLLS = bl::kBL_SCRIPT_LIMIT_MS / kQUV_SCRIPT_POLL_MS;
// Polls a monitor script may take wherever it runs (the handshake's scan, the
// periodic check, a status request), and the other scripts of the handshake.
const int kQUV_SCRIPT_MONITOR_POLLS = bl::kBL_SCRIPT_MONITOR_LIMIT_MS / kQUV_SCRIPT_POLL_MS;

// The agent's process-wide stop request (bl::BlChildStop): script and tool runs
// and the resource managers' waits end on it. Any thread may call these.
class QuvScriptStop {
 public:
    // Ends every script wait now (each script's group is stopped and reaped) and
    // keeps new scripts from starting.
    static void Request();
    // Lets scripts run again (a new start of the service object, or a test).
    static void Reset();
    static bool IsRequested();
    // Pauses up to `milliseconds`; true as soon as a stop is requested.
    static bool Wait(int milliseconds);
};

// While it lives, every script run of the constructing thread waits at most
// `max_polls` polls (an outer, smaller cap stays in force). Not shared.
class QuvScriptPollCap {
 public:
    explicit QuvScriptPollCap(int max_polls);
    ~QuvScriptPollCap();
    QuvScriptPollCap(const QuvScriptPollCap&) = delete;
    QuvScriptPollCap& operator=(const QuvScriptPollCap&) = delete;
    // `max_polls` limited by the calling thread's cap (below 1: no limit of its own).
    static int Apply(int max_polls);

 private:
    int _saved;
};

enum QUV_SERVICE_OP {
    QUV_SERVICE_OP_START = 0,
    QUV_SERVICE_OP_STOP = 1,
    QUV_SERVICE_OP_MONITOR = 2,
};

// "start", "stop", "monitor"; empty for any other value.
std::string getOpStr(int op);

// True for a name that may become a file name in the script directory: not empty,
// not "." or "..", no "/", NUL or newline.
bool QuvIsValidScriptName(const std::string& name);

// The script path of a service in the agent's script directory, or in `script_dir`
// (which ends with "/").
std::string getFullName(const std::string& name);
std::string getFullName(const std::string& script_dir, const std::string& name);

// Runs the script `cmd` with the operation's word and `arg`. Returns the exit code
// (0..255); 3 when the script was killed by a signal, ran past `max_polls` polls,
// was ended by a stop request, could not be executed or its end could not be
// observed, or a stop was requested before it started; 0 when the file does not
// exist or the operation has no word; a negative errno when no child could be
// created. quvagent_exec2 logs the command line first, quvagent_exec does not.
int quvagent_exec2(const char* cmd, int op, const char* arg, int max_polls = kQUV_SCRIPT_MAX_POLLS);
int quvagent_exec(const char* cmd, int op, const char* arg, int max_polls = kQUV_SCRIPT_MAX_POLLS);

// A general runner without data of its own.
class QuvAgentShell {
 public:
    // Runs the program `path` with argv[0] = `cmd` and no further argument. With
    // `time_out` below 1 it waits however long the program runs (until a stop
    // request), otherwise it kills the program after that many 100 ms polls
    // (result 3). The exit code, 3 for a signal, a stop or a failed exec, a
    // negative errno when no child could be created.
    int exec_shell(const char* path, const char* cmd, int time_out);
};

}  // namespace quv
