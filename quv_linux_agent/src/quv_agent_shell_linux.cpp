#include "quv_agent_shell_linux.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <vector>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_spawn.h"
#include "quv_agent_svc_log.h"

namespace quv {

const char* const kQUV_SCRIPT_DIR = "/etc/zq_agent/vornask_quvagent/scripts/";

namespace {

// Bounded wait for a child killed on time-out, so that it is not left a zombie.
const int kKILLED_REAP_POLLS = 100;

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 3;  // ended by a signal
}

// Starts `program` with `argv`. 0 and the pid, or the runner's result: a negative
// errno when no child could be made, 3 when the program could not be executed.
int StartChild(const std::string& program, const std::vector<std::string>& argv, pid_t* pid) {
    int rc = bl::BlSpawnProgram(program, argv, -1, -1, pid);
    if (rc == 0) return 0;
    if (rc == EAGAIN || rc == ENOMEM) return -rc;
    char buf[256];
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to execl cmd, %s\n", strerror_r(rc, buf, sizeof(buf)));
    return 3;
}

// Polls for the child's end `max_polls` times (without limit when below 1, then
// waiting blocked); past the limit the child alone is killed and reaped.
int WaitChild(pid_t pid, int max_polls) {
    if (max_polls < 1) {
        int status = bl::BlWaitChild(pid);
        return status < 0 ? 3 : ExitCodeOf(status);
    }
    for (int i = 0; i < max_polls; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return ExitCodeOf(status);
        // Someone else reaped it (or children are not kept): nothing more to learn.
        if (r < 0 && errno == ECHILD) return 3;
        bl::BlFunction::BlMSleep(kQUV_SCRIPT_POLL_MS);
    }
    kill(pid, SIGKILL);
    for (int i = 0; i < kKILLED_REAP_POLLS; ++i) {
        bl::BlFunction::BlMSleep(kQUV_SCRIPT_POLL_MS);
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
    }
    return 3;
}

int RunScript(const char* cmd, int op, const char* arg, int max_polls, bool log) {
    std::string word = getOpStr(op);
    if (word.empty() || cmd == nullptr) return 0;
    if (!bl::BlFile::BlFileIsExist(cmd)) return 0;
    std::string sub = arg == nullptr ? "" : arg;
    if (log) QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "excel cmd: %s %s %s\n", cmd, word.c_str(), sub.c_str());
    pid_t pid = -1;
    int rc = StartChild(cmd, {cmd, word, sub}, &pid);
    if (rc != 0) return rc;
    return WaitChild(pid, max_polls);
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
    pid_t pid = -1;
    int rc = StartChild(path, {cmd}, &pid);
    if (rc != 0) return rc;
    return WaitChild(pid, time_out);
}

}  // namespace quv
