// The script protocol and its runner with real /bin/sh scripts in a private
// scripts directory: exit codes per operation, early end of a start, the time-out
// kill, the child's clean state, atomic script replacement and rejected names.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "bl_file.h"
#include "bl_test_support.h"
#include "quv_agent_service_res_linux.h"
#include "quv_agent_shell_linux.h"
#include "svc_test_scripts.h"
#include "zq_common_error.h"

using quv::QuvAgentServiceRes;
using quvtest::ScriptDir;

namespace {

// Every sub-service gets expected_status 1 and cur_status 0, so a checkService result shows up as
// a change of cur_status alone.
QuvServiceInfo Service(const std::string& name, const std::vector<std::string>& subs) {
    QuvServiceInfo s;
    s.service_name = name;
    for (const auto& n : subs) {
        QuvSubServiceInfo sub;
        sub.sub_service_name = n;
        sub.expected_status = 1;
        sub.cur_status = 0;
        s.sub_service_list.push_back(sub);
    }
    return s;
}

// waitpid(-1, WNOHANG) fails with ECHILD only when the process has no child at all. A running
// child returns 0 and a zombie is reaped and returns its pid, so either makes this false.
bool NoChildLeft() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Waits (bounded) until `path` holds `text`.
bool WaitForText(const std::string& path, const std::string& text) {
    // 500 tries of 10 ms bound the wait to about five seconds. Callers look for " ", which appears
    // only once a script's "$$ $!" line is complete.
    for (int i = 0; i < 500; ++i) {
        if (quvtest::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// The two getFullName cases show it builds the path under the fixed install directory and never
// under a test's ScriptDir.
TEST(QuvServiceScriptTest, OperationWordsAndPaths) {
    EXPECT_EQ(quv::getOpStr(quv::QUV_SERVICE_OP_START), "start");
    EXPECT_EQ(quv::getOpStr(quv::QUV_SERVICE_OP_STOP), "stop");
    EXPECT_EQ(quv::getOpStr(quv::QUV_SERVICE_OP_MONITOR), "monitor");
    EXPECT_EQ(quv::getOpStr(3), "");
    EXPECT_EQ(quv::getOpStr(-1), "");
    EXPECT_EQ(quv::getFullName("mysql"), "/etc/zq_agent/vornask_quvagent/scripts/mysql.sh");
    EXPECT_EQ(quv::getFullName("webapp"), "/etc/zq_agent/vornask_quvagent/scripts/webapp.sh");

    // An operation without a word runs nothing.
    ScriptDir dir;
    std::string path = dir.Write("svc", "exit 1");
    // Operation 7 has no word. The result 0 and the empty log show nothing was launched, since
    // running the script would have yielded its exit 1.
    EXPECT_EQ(quv::quvagent_exec2(path.c_str(), 7, "A"), 0);
    EXPECT_TRUE(dir.Calls().empty());
}

// Per row: quvagent_exec2 returns the raw exit code, 3 when the script is killed or cannot be
// executed, and 0 when the file is absent. Start succeeds only on exit 1 and stop only on exit 2.
// The monitor passes 1 and 2 through and turns every other outcome into 3; for example, "exit 255"
// gives 255 to the runner and 3 to the monitor.
TEST(QuvServiceScriptTest, ExitCodeTable) {
    struct Case {
        const char* what;
        const char* body;  // nullptr: no script file
        mode_t mode;
        int runner;        // what the runner yields for every operation
        int start;
        int stop;
        uint32_t monitor;
    } cases[] = {
        {"exit 0", "exit 0", 0700, 0, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL, ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 3},
        {"exit 1", "exit 1", 0700, 1, 0, ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 1},
        {"exit 2", "exit 2", 0700, 2, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL, 0, 2},
        {"exit 3", "exit 3", 0700, 3, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL, ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 3},
        {"exit 255", "exit 255", 0700, 255, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL,
         ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 3},
        {"killed", "kill -9 $$", 0700, 3, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL, ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL,
         3},
        {"missing file", nullptr, 0, 0, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL, ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 3},
        {"not executable", "exit 1", 0600, 3, ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL,
         ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL, 3},
    };
    // A fresh ScriptDir per row keeps the previous row's svc.sh from answering for the "missing
    // file" row, which writes nothing.
    for (const auto& c : cases) {
        ScriptDir dir;
        QuvAgentServiceRes res(dir.dir());
        std::string path = dir.dir() + "svc.sh";
        if (c.body != nullptr) dir.Write("svc", c.body, c.mode);
        for (int op : {quv::QUV_SERVICE_OP_START, quv::QUV_SERVICE_OP_STOP, quv::QUV_SERVICE_OP_MONITOR}) {
            // The runner is called with the full path for each of the three operations; these
            // scripts ignore their arguments, so one expected value covers all three.
            EXPECT_EQ(quv::quvagent_exec2(path.c_str(), op, "A"), c.runner) << c.what << " op " << op;
        }
        QuvServiceInfo svc = Service("svc", {"A"});
        EXPECT_EQ(res.startService(svc), c.start) << c.what;
        EXPECT_EQ(res.stopService(svc), c.stop) << c.what;
        // is_send and priority are set first, so the asserts below show that checkService writes
        // cur_status only and returns 0 even when the script is absent or killed.
        svc.sub_service_list[0].is_send = true;
        svc.sub_service_list[0].priority = 7;
        EXPECT_EQ(res.checkService(svc), 0) << c.what;
        EXPECT_EQ(svc.sub_service_list[0].cur_status, c.monitor) << c.what;
        EXPECT_EQ(svc.sub_service_list[0].expected_status, 1u) << c.what;
        EXPECT_TRUE(svc.sub_service_list[0].is_send) << c.what;
        EXPECT_EQ(svc.sub_service_list[0].priority, 7) << c.what;
        // Every run of the row, the killed one included, must have been reaped.
        EXPECT_TRUE(NoChildLeft()) << c.what;
    }
}

TEST(QuvServiceScriptTest, ScriptGetsOperationAndSubServiceOnly) {
    ScriptDir dir;
    std::string out = dir.tmp("args");
    // The script records $0, the argument count and each argument between "|" marks, so a split or
    // an extra argument shows in the file.
    std::string path = dir.Write("svc", "printf '%s|' \"$0\" \"$#\" \"$@\" > '" + out + "'; exit 1");
    QuvAgentServiceRes res(dir.dir());
    QuvServiceInfo svc = Service("svc", {"sub one"});
    EXPECT_EQ(res.startService(svc), 0);
    // The script is run by its full path with exactly two arguments, and "sub one" stays a single
    // argument despite its space. Its exit 1 makes the start succeed.
    EXPECT_EQ(quvtest::ReadFile(out), path + "|2|start|sub one|");
}

TEST(QuvServiceScriptTest, FirstFailingSubServiceEndsTheWalk) {
    ScriptDir dir;
    // Start succeeds for A and fails for B, so C is never started. Stop succeeds for A, since exit
    // 2 is its success, and fails for B.
    dir.WriteTable("svc", {{"start A", "1"}, {"start B", "0"}, {"start C", "1"},
                           {"stop A", "2"}, {"stop B", "1"}, {"stop C", "2"}});
    QuvAgentServiceRes res(dir.dir());
    QuvServiceInfo svc = Service("svc", {"A", "B", "C"});
    EXPECT_EQ(res.startService(svc), ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"svc start A", "svc start B"}));
    dir.ClearCalls();
    EXPECT_EQ(res.stopService(svc), ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"svc stop A", "svc stop B"}));
    dir.ClearCalls();
    // The monitor runs for every sub-service.
    res.checkService(svc);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"svc monitor A", "svc monitor B", "svc monitor C"}));

    // An empty list succeeds without running anything.
    dir.ClearCalls();
    QuvServiceInfo empty = Service("svc", {});
    EXPECT_EQ(res.startService(empty), 0);
    EXPECT_EQ(res.stopService(empty), 0);
    EXPECT_EQ(res.checkService(empty), 0);
    EXPECT_TRUE(dir.Calls().empty());
}

// Reads "<script pid> <grandchild pid>" that a test script wrote.
void ReadPids(const std::string& path, pid_t* script, pid_t* grandchild) {
    // Expects text such as "123 456". Callers wait for the space first, so both parts are present.
    std::string text = quvtest::ReadFile(path);
    *script = std::stoi(text.substr(0, text.find(' ')));
    *grandchild = std::stoi(text.substr(text.find(' ') + 1));
}

// True once no process of the group is left (bounded wait).
bool GroupGone(pid_t group) {
    for (int i = 0; i < 200; ++i) {
        // kill with a negative pid probes the process group whose id is the script's pid; ESRCH
        // means no member is left. This holds only if the runner made the script lead its own
        // group. The wait is bounded at about two seconds.
        if (kill(-group, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts a background sleep, then writes the shell's pid and that sleep's pid to a temporary name
// and renames it, so a reader never sees half a line. All three %s take the same path, and the
// trailing "; " lets the rest of the script follow.
const char kLeavesAGrandchild[] = "sleep 300 & echo \"$$ $!\" > '%s'.t; mv '%s'.t '%s'; ";

std::string GrandchildScript(const std::string& pids, const std::string& rest) {
    char head[1024];
    // The formatted head must fit in 1024 bytes; snprintf cuts anything longer, so the pids path
    // has to stay short.
    std::snprintf(head, sizeof(head), kLeavesAGrandchild, pids.c_str(), pids.c_str(), pids.c_str());
    return head + rest;
}

TEST(QuvServiceScriptTest, TimeOutKillsTheScriptsGroupAndReapsIt) {
    ScriptDir dir;
    std::string pids = dir.tmp("pids");
    // The script leaves a grandchild behind and then waits far beyond the limit:
    // the whole group goes, so a monitor that hangs every pass leaves nothing.
    std::string path = dir.Write("slow", GrandchildScript(pids, "while :; do sleep 1; done"));
    // The loop never ends, so only the limit of 5 passed last can end the run; the result 3
    // matches the killed row of the exit-code table.
    int rc = quv::quvagent_exec2(path.c_str(), quv::QUV_SERVICE_OP_START, "A", 5);
    EXPECT_EQ(rc, 3);
    ASSERT_TRUE(WaitForText(pids, " "));
    pid_t script = 0, grandchild = 0;
    ReadPids(pids, &script, &grandchild);
    EXPECT_TRUE(NoChildLeft()) << "the killed script is left a zombie";
    EXPECT_TRUE(GroupGone(script));
    // The background sleep is gone too: the kill reached the whole group, not only the script.
    EXPECT_NE(kill(grandchild, 0), 0) << "the script's own child outlived it";

    // A script that ends on its own leaves what it started running (a start
    // script that launches a daemon).
    std::string starter = dir.Write("starter", GrandchildScript(pids, "exit 1"));
    // This script exits 1 on its own, so no group kill happens and its background sleep must still
    // be alive. The sleep is killed next so it does not outlive the test.
    EXPECT_EQ(quv::quvagent_exec2(starter.c_str(), quv::QUV_SERVICE_OP_START, "A"), 1);
    ReadPids(pids, &script, &grandchild);
    EXPECT_EQ(kill(grandchild, 0), 0);
    kill(grandchild, SIGKILL);

    // exec_shell without a limit waits however long; with one it kills.
    quv::QuvAgentShell shell;
    std::string quick = dir.Write("quick", "sleep 0.3; exit 4");
    // A limit of 0 lets the 0.3 s script finish with its own exit code 4. A limit of 2 cuts the
    // 300 s sleep and yields 3.
    EXPECT_EQ(shell.exec_shell(quick.c_str(), "quick", 0), 4);
    std::string endless = dir.Write("endless", "exec sleep 300");
    EXPECT_EQ(shell.exec_shell(endless.c_str(), "endless", 2), 3);
    EXPECT_TRUE(NoChildLeft());
}

// SIGTERM of the agent must not wait 9000 s for a script: a stop request ends
// every wait, the script's group gets SIGTERM (SIGKILL after the grace when it
// ignores it) and is reaped, the run fails, and nothing starts afterwards.
TEST(QuvServiceScriptTest, StopRequestEndsEveryScriptWait) {
    ScriptDir dir;
    const struct {
        const char* name;
        const char* prefix;
        double at_least_s;  // the grace is used only by a group that ignores SIGTERM
    } cases[] = {
        {"plain", "", 0.0},
        {"deaf", "trap '' TERM; ", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pids = dir.tmp(std::string("pids-") + c.name);
        // The script's own settings come before it shows its pids.
        std::string path = dir.Write(c.name, std::string(c.prefix) + GrandchildScript(pids, "while :; do sleep 1; done"));
        int rc = -1;
        // No limit is given, so only the stop request can end this run. rc is read only after
        // join.
        std::thread runner([&] { rc = quv::quvagent_exec2(path.c_str(), quv::QUV_SERVICE_OP_START, "A"); });
        ASSERT_TRUE(WaitForText(pids, " "));
        pid_t script = 0, grandchild = 0;
        ReadPids(pids, &script, &grandchild);
        auto begin = std::chrono::steady_clock::now();
        // Called from this thread, the request ends the wait held by the runner thread.
        quv::QuvScriptStop::Request();
        runner.join();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(rc, 3);
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LT(took, 8.0);
        EXPECT_TRUE(GroupGone(script));
        EXPECT_NE(kill(grandchild, 0), 0);
        EXPECT_TRUE(NoChildLeft());

        // While stopping nothing new starts.
        dir.ClearCalls();
        std::string ok = dir.Write("ok", "exit 1");
        // Between Request and Reset, a run yields 3 without the script being started. Reset at the
        // end of each pass is needed, or the next case's script would never start and its
        // WaitForText would fail.
        EXPECT_EQ(quv::quvagent_exec2(ok.c_str(), quv::QUV_SERVICE_OP_START, "A"), 3);
        EXPECT_TRUE(dir.Calls().empty());
        quv::QuvScriptStop::Reset();
        EXPECT_EQ(quv::quvagent_exec2(ok.c_str(), quv::QUV_SERVICE_OP_START, "A"), 1);
    }
}

TEST(QuvServiceScriptTest, PollCapLimitsTheRunsOfItsThreadOnly) {
    ScriptDir dir;
    std::string slow = dir.Write("slow", "exec sleep 30");
    std::string quick = dir.Write("quick", "exit 2");
    {
        // Two seconds: a quick script ends well within them on a loaded host,
        // a slow one is cut long before its 30.
        quv::QuvScriptPollCap cap(20);
        auto begin = std::chrono::steady_clock::now();
        // The cap of 20 from this thread's scope cuts a 30 s monitor to 3, well under ten seconds.
        EXPECT_EQ(quv::quvagent_exec2(slow.c_str(), quv::QUV_SERVICE_OP_MONITOR, "A"), 3);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 10.0);
        EXPECT_EQ(quv::quvagent_exec2(quick.c_str(), quv::QUV_SERVICE_OP_MONITOR, "A"), 2);
        {
            quv::QuvScriptPollCap looser(50);  // an outer, smaller cap stays in force
            // Apply returns the smaller of its argument and the thread's cap, and the inner 50
            // does not raise the outer 20: min(90000, 20) = 20.
            EXPECT_EQ(quv::QuvScriptPollCap::Apply(90000), 20);
        }
        int elsewhere = 0;
        // A thread with no cap of its own gets its argument back unchanged, so the cap belongs to
        // the thread that made it.
        std::thread other([&] { elsewhere = quv::QuvScriptPollCap::Apply(90000); });
        other.join();
        EXPECT_EQ(elsewhere, 90000);
    }
    EXPECT_EQ(quv::QuvScriptPollCap::Apply(90000), 90000);
    EXPECT_TRUE(NoChildLeft());
}

TEST(QuvServiceScriptTest, ChildStartsWithCleanSignalStateAndDescriptors) {
    // The agent's threads block these; the script must see none of it.
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGPIPE}) sigaddset(&set, s);
    // The script is forked from this thread, so without a reset in the runner it would inherit
    // this mask and the ignored SIGHUP; an ignored disposition survives exec.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct sigaction ign = {}, old_hup = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &old_hup);
    // Deliberately inheritable, away from the low numbers the shell itself uses.
    int opened = open("/dev/null", O_RDONLY);
    // F_DUPFD, unlike F_DUPFD_CLOEXEC, gives copies without close-on-exec, at the lowest free
    // numbers from 6 and from 50.
    int leaked = fcntl(opened, F_DUPFD, 6);
    int leaked_high = fcntl(opened, F_DUPFD, 50);
    close(opened);

    ScriptDir dir;
    std::string out = dir.tmp("state");
    // Built-ins only, so the shell's own state is read.
    std::string path = dir.Write(
        "svc", "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status > '" +
                   out + "'; for f in /proc/$$/fd/*; do echo \"fd ${f##*/}\"; done >> '" + out + "'; exit 1");
    int rc = quv::quvagent_exec2(path.c_str(), quv::QUV_SERVICE_OP_START, "A");
    // State is restored before any ASSERT can return early, so a failure leaves the test process
    // as it was.
    close(leaked);
    close(leaked_high);
    sigaction(SIGHUP, &old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(rc, 1);
    std::string state = quvtest::ReadFile(out);
    // SigBlk is 16 hex digits; all zero means the script starts with nothing blocked.
    EXPECT_NE(state.find("SigBlk: 0000000000000000"), std::string::npos) << state;
    size_t ign_at = state.find("SigIgn: ");
    ASSERT_NE(ign_at, std::string::npos) << state;
    // Bits 31 and up are the C library's own real-time signals.
    EXPECT_EQ(std::stoull(state.substr(ign_at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << state;
    std::set<int> fds;
    size_t pos = 0;
    // Collects the number after each "fd " line; pos moves past the match so the same line is not
    // read twice.
    while ((pos = state.find("fd ", pos)) != std::string::npos) {
        fds.insert(std::stoi(state.substr(pos + 3)));
        pos += 3;
    }
    EXPECT_EQ(fds.count(leaked), 0u) << state;
    EXPECT_EQ(fds.count(leaked_high), 0u) << state;
    // The script must still have standard input, output and error even though every other
    // inherited descriptor is closed.
    EXPECT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u) << state;
}

TEST(QuvServiceScriptTest, CreateScriptReplacesAtomicallyWhileTheOldOneRuns) {
    ScriptDir dir;
    QuvAgentServiceRes res(dir.dir());
    std::string fifo = dir.tmp("go");
    // The old script blocks reading this FIFO, which holds it mid-run while the replacement
    // happens. Writing "go" releases it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string name = "svc";
    std::string old_text = "#!/bin/sh\necho \"old $1\" >> '" + dir.log() + "'\nread x < '" + fifo +
                           "'\necho \"old-end $1\" >> '" + dir.log() + "'\nexit 1\n";
    ASSERT_EQ(res.createScript(name, old_text), 0);
    // Mode 0500 gives the owner read and execute only.
    EXPECT_EQ(quvtest::FileMode(dir.dir() + "svc.sh"), 0500u);

    int old_rc = -1;
    std::thread running([&] {
        QuvServiceInfo svc = Service("svc", {"A"});
        old_rc = res.startService(svc);
    });
    ASSERT_TRUE(WaitForText(dir.log(), "old start"));

    std::string new_text = "#!/bin/sh\necho \"new $1\" >> '" + dir.log() + "'\nexit 2\n";
    // The shell reads its script as it runs, so the old run can reach "old-end" and exit 1 only if
    // the replacement leaves the open file's bytes untouched.
    EXPECT_EQ(res.createScript(name, new_text), 0);
    EXPECT_EQ(quvtest::ReadFile(dir.dir() + "svc.sh"), new_text);
    EXPECT_EQ(quvtest::FileMode(dir.dir() + "svc.sh"), 0500u);

    quvtest::WriteFile(fifo, "go\n");
    running.join();
    EXPECT_EQ(old_rc, 0) << "the running script must finish with its old text";
    QuvServiceInfo svc = Service("svc", {"A"});
    // The new text's exit 2 makes the stop succeed, and its log line shows the new file is the one
    // that runs.
    EXPECT_EQ(res.stopService(svc), 0);
    EXPECT_EQ(dir.Calls(), (std::vector<std::string>{"old start", "old-end start", "new stop"}));

    // Nothing but the script is left in the directory.
    std::vector<std::string> dirs, files;
    ASSERT_TRUE(bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.dir(), dirs, files));
    // No temporary file from either write is left beside the script.
    EXPECT_EQ(files, (std::vector<std::string>{"svc.sh"}));
}

TEST(QuvServiceScriptTest, CreateScriptNeverFollowsAPlantedLink) {
    ScriptDir dir;
    QuvAgentServiceRes res(dir.dir());
    std::string victim = dir.tmp("victim");
    quvtest::WriteFile(victim, "precious");
    chmod(victim.c_str(), 0644);
    ASSERT_EQ(symlink(victim.c_str(), (dir.dir() + "svc.sh").c_str()), 0);
    std::string name = "svc", text = "#!/bin/sh\nexit 1\n";
    // Success here must replace the link itself: the target keeps its text and mode, and lstat
    // then finds a regular file at svc.sh.
    EXPECT_EQ(res.createScript(name, text), 0);
    EXPECT_EQ(quvtest::ReadFile(victim), "precious");
    EXPECT_EQ(quvtest::FileMode(victim), 0644u);
    struct stat st;
    ASSERT_EQ(lstat((dir.dir() + "svc.sh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(quvtest::ReadFile(dir.dir() + "svc.sh"), text);

    // An empty text gives an empty script; a missing directory fails and is not made.
    std::string empty_name = "empty", empty;
    // This layer accepts an empty text and writes an empty script with mode 0500, while the
    // manager's createScript refuses a pair with empty text with -1.
    EXPECT_EQ(res.createScript(empty_name, empty), 0);
    EXPECT_EQ(quvtest::ReadFile(dir.dir() + "empty.sh"), "");
    EXPECT_EQ(quvtest::FileMode(dir.dir() + "empty.sh"), 0500u);
    // The directory path ends in "/" like dir.dir(); creating fails with -1 and the directory is
    // not made.
    QuvAgentServiceRes nowhere(dir.tmp("no-such-dir") + "/");
    EXPECT_EQ(nowhere.createScript(name, text), -1);
    EXPECT_FALSE(bl::BlDirectory::BlDirIsExist(dir.tmp("no-such-dir")));
}

TEST(QuvServiceScriptTest, ScriptTextIsNeverLogged) {
    ScriptDir dir;
    QuvAgentServiceRes res(dir.dir());
    std::string name = "svc", text = "#!/bin/sh\n# marker-Zq81x\nexit 1\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The log must carry the text's SHA-256 as lowercase hex and its size. This text is 10 + 15 +
    // 7 = 32 bytes, so "32 bytes" has to appear while the marker line must not.
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr), 1);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
    for (unsigned int i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);

    quvtest::CaptureFd err(2);
    quvtest::CaptureFd out(1);
    EXPECT_EQ(res.createScript(name, text), 0);
    std::string logged = err.Stop() + out.Stop();
    EXPECT_EQ(logged.find("marker-Zq81x"), std::string::npos) << logged;
    EXPECT_NE(logged.find(hex), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::to_string(text.size()) + " bytes"), std::string::npos) << logged;
}

TEST(QuvServiceScriptTest, RejectedNamesActLikeMissingScripts) {
    ScriptDir dir;
    QuvAgentServiceRes res(dir.dir());
    // Scripts planted where a traversing name would lead; none may run.
    quvtest::WriteFile(dir.tmp("evil.sh"), "#!/bin/sh\necho ran >> '" + dir.log() + "'\nexit 1\n");
    chmod(dir.tmp("evil.sh").c_str(), 0700);
    // ".sh" is where an empty name would lead, and evil.sh is where "../evil" would lead.
    quvtest::WriteFile(dir.dir() + ".sh", "#!/bin/sh\necho ran >> '" + dir.log() + "'\nexit 1\n");
    chmod((dir.dir() + ".sh").c_str(), 0700);

    // The last name is built with an explicit length so its NUL stays inside; cut at the NUL as a
    // C string, it would read "ev", which is a valid name.
    const std::string names[] = {"", ".", "..", "../evil", "a/b", "/tmp/evil", "a\nb", std::string("ev\0il", 5)};
    for (const auto& bad : names) {
        EXPECT_FALSE(quv::QuvIsValidScriptName(bad));
        QuvServiceInfo svc = Service(bad, {"A"});
        // A rejected name behaves like the "missing file" row: start and stop fail and the monitor
        // reports 3, with no script run.
        EXPECT_EQ(res.startService(svc), ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL);
        EXPECT_EQ(res.stopService(svc), ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL);
        res.checkService(svc);
        EXPECT_EQ(svc.sub_service_list[0].cur_status, 3u);
        std::string name = bad, text = "#!/bin/sh\nexit 1\n";
        EXPECT_EQ(res.createScript(name, text), -1);
    }
    EXPECT_TRUE(dir.Calls().empty());
    std::vector<std::string> dirs, files;
    ASSERT_TRUE(bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.dir(), dirs, files));
    // Only the planted ".sh" remains, so no rejected create wrote a file or made a directory.
    EXPECT_EQ(files, (std::vector<std::string>{".sh"}));
    EXPECT_TRUE(dirs.empty());
    // Dots or spaces inside a name are allowed; only the exact names "." and ".." are refused
    // among the dotted ones.
    for (const char* good : {"webapp", "my.app", "a b", "..x", "x.."}) EXPECT_TRUE(quv::QuvIsValidScriptName(good));
}
