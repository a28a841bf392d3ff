#include "quv_agent_shell_linux.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <vector>

#include "bl_child.h"
#include "bl_file.h"
#include "bl_spawn.h"
#include "quv_agent_svc_log.h"

namespace quv {

const char* const kQUV_SCRIPT_DIR = "/etc/zq_agent/vornask_quvagent/scripts/";

namespace {

thread_local int t_poll_cap = 0;  // 0: no cap on this thread

int ExitCodeOf(int status) {
    if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
    return 3;  // ended by a signal, or not reaped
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

// Waits for the script's end, at most `max_polls` polls of 100 ms (without limit
// when below 1); past the limit its group is killed at once. A stop request ends
// the wait at once (SIGTERM to the group, SIGKILL after the grace).
int WaitChild(pid_t pid, int max_polls) {
    const int limit_ms = max_polls < 1 ? bl::kBL_CHILD_UNBOUNDED : max_polls * kQUV_SCRIPT_POLL_MS;
    int status = -1;
    switch (bl::BlWaitChildBounded(pid, bl::BlChildDeadline(limit_ms), 0, &status)) {
        case bl::BL_CHILD_EXITED:
            return ExitCodeOf(status);
        case bl::BL_CHILD_STOPPED:
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_WARN, "stop requested: ending script process group %d\n",
                        static_cast<int>(pid));
            return 3;
        case bl::BL_CHILD_TIMED_OUT:
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "script process group %d ran past its time limit and is killed\n",
                        static_cast<int>(pid));
            return 3;
        default:
            // Someone else reaped it (or children are not kept): nothing more to learn.
            return 3;
    }
}

}  // namespace

void QuvScriptStop::Request() { bl::BlChildStop::Request(); }

void QuvScriptStop::Reset() { bl::BlChildStop::Reset(); }

bool QuvScriptStop::IsRequested() { return bl::BlChildStop::IsRequested(); }

bool QuvScriptStop::Wait(int milliseconds) { return bl::BlChildStop::Wait(milliseconds); }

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
