#include "quv_agent_shell_linux.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_mutex.h"
#include "bl_spawn.h"
#include "quv_agent_svc_log.h"

namespace quv {

const char* const kQUV_SCRIPT_DIR = "/etc/zq_agent/vornask_quvagent/scripts/";

namespace {

// After a stop request a script's group has this long to end on SIGTERM
// before it gets SIGKILL.
const int kSTOP_GRACE_MS = 3000;
// Bounded wait for a killed script, so that it is not left a zombie.
const int kKILLED_REAP_POLLS = 100;

// The stop request of the whole process.
struct StopState {
    bl::BlMutex lock;
    bl::BlCond cond;
    bool requested = false;
};

// Never destroyed: the service object's teardown at process exit still
// requests the stop after the other statics are gone.
StopState& Stop() {
    static StopState* const state = new StopState;
    return *state;
}

thread_local int t_poll_cap = 0;  // 0: no cap on this thread

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 3;  // ended by a signal
}

// Starts `program` with `argv` as the leader of a process group of its own. 0 and
// the pid, or the runner's result: a negative errno when no child could be made,
// 3 when the program could not be executed.
int StartChild(const std::string& program, const std::vector<std::string>& argv, pid_t* pid) {
    int rc = bl::BlSpawnProgram(program, argv, -1, -1, pid, true);
    if (rc == 0) return 0;
    if (rc == EAGAIN || rc == ENOMEM) return -rc;
    char buf[256];
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to execl cmd, %s\n", strerror_r(rc, buf, sizeof(buf)));
    return 3;
}

// True once the child has ended; it is not reaped, so its pid (the group's id)
// cannot be taken by another process meanwhile.
bool HasEnded(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

void Reap(pid_t pid) {
    for (int i = 0; i < kKILLED_REAP_POLLS; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        bl::BlFunction::BlMSleep(kQUV_SCRIPT_POLL_MS);
    }
}

// Ends the script's whole group: SIGTERM and a grace first when `grace_ms` is
// above 0, then SIGKILL for whatever is left; the script itself is reaped.
void EndGroup(pid_t pid, int grace_ms) {
    if (grace_ms > 0) {
        kill(-pid, SIGTERM);
        for (int waited = 0; waited < grace_ms && !HasEnded(pid); waited += kQUV_SCRIPT_POLL_MS) {
            bl::BlFunction::BlMSleep(kQUV_SCRIPT_POLL_MS);
        }
    }
    kill(-pid, SIGKILL);
    Reap(pid);
}

// Polls for the child's end `max_polls` times (without limit when below 1); past
// the limit the script's group is killed. A stop request ends the wait at once.
int WaitChild(pid_t pid, int max_polls) {
    for (int i = 0; max_polls < 1 || i < max_polls; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return ExitCodeOf(status);
        // Someone else reaped it (or children are not kept): nothing more to learn.
        if (r < 0 && errno == ECHILD) return 3;
        if (QuvScriptStop::Wait(kQUV_SCRIPT_POLL_MS)) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_WARN, "stop requested: ending script process group %d\n",
                        static_cast<int>(pid));
            EndGroup(pid, kSTOP_GRACE_MS);
            return 3;
        }
    }
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "script process group %d ran past its time limit and is killed\n",
                static_cast<int>(pid));
    EndGroup(pid, 0);
    return 3;
}

}  // namespace

void QuvScriptStop::Request() {
    StopState& state = Stop();
    bl::BlAutoLocker guard(&state.lock);
    state.requested = true;
    state.cond.Broadcast();
}

void QuvScriptStop::Reset() {
    StopState& state = Stop();
    bl::BlAutoLocker guard(&state.lock);
    state.requested = false;
}

bool QuvScriptStop::IsRequested() {
    StopState& state = Stop();
    bl::BlAutoLocker guard(&state.lock);
    return state.requested;
}

bool QuvScriptStop::Wait(int milliseconds) {
    StopState& state = Stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bl::BlAutoLocker guard(&state.lock);
    while (!state.requested) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        unsigned int ms = static_cast<unsigned int>(left.count());
        state.cond.TimedWait(state.lock, ms / 1000, ms % 1000);
    }
    return state.requested;
}

QuvScriptPollCap::QuvScriptPollCap(int max_polls) : _saved(t_poll_cap) {
    if (max_polls > 0 && (t_poll_cap == 0 || max_polls < t_poll_cap)) t_poll_cap = max_polls;
}

QuvScriptPollCap::~QuvScriptPollCap() { t_poll_cap = _saved; }

int QuvScriptPollCap::Apply(int max_polls) {
    if (t_poll_cap == 0) return max_polls;
    return max_polls < 1 || max_polls > t_poll_cap ? t_poll_cap : max_polls;
}

namespace {

int RunScript(const char* cmd, int op, const char* arg, int max_polls, bool log) {
    std::string word = getOpStr(op);
    if (word.empty() || cmd == nullptr) return 0;
    if (!bl::BlFile::BlFileIsExist(cmd)) return 0;
    std::string sub = arg == nullptr ? "" : arg;
    // Nothing new starts once the agent is stopping.
    if (QuvScriptStop::IsRequested()) return 3;
    if (log) QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "excel cmd: %s %s %s\n", cmd, word.c_str(), sub.c_str());
    pid_t pid = -1;
    int rc = StartChild(cmd, {cmd, word, sub}, &pid);
    if (rc != 0) return rc;
    return WaitChild(pid, QuvScriptPollCap::Apply(max_polls));
}

}  // namespace

std::string getOpStr(int op) {
    switch (op) {
        case QUV_SERVICE_OP_START:
            return "start";
        case QUV_SERVICE_OP_STOP:
            return "stop";
        case QUV_SERVICE_OP_MONITOR:
            return "monitor";
        default:
            return "";
    }
}

bool QuvIsValidScriptName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\n\0", 3)) == std::string::npos;
}

std::string getFullName(const std::string& name) { return getFullName(kQUV_SCRIPT_DIR, name); }

std::string getFullName(const std::string& script_dir, const std::string& name) {
    return script_dir + name + ".sh";
}

int quvagent_exec2(const char* cmd, int op, const char* arg, int max_polls) {
    return RunScript(cmd, op, arg, max_polls, true);
}

int quvagent_exec(const char* cmd, int op, const char* arg, int max_polls) {
    return RunScript(cmd, op, arg, max_polls, false);
}

int QuvAgentShell::exec_shell(const char* path, const char* cmd, int time_out) {
    if (path == nullptr || cmd == nullptr) return 3;
    if (QuvScriptStop::IsRequested()) return 3;
    pid_t pid = -1;
    int rc = StartChild(path, {cmd}, &pid);
    if (rc != 0) return rc;
    return WaitChild(pid, QuvScriptPollCap::Apply(time_out));
}

}  // namespace quv
