// Bounded waits on child programs: a time limit or the process's stop request
// ends the child's whole process group, and the run counts as failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_function.h"
#include "bl_test_support.h"

namespace {

using bl::BlChildStop;
using bl::BlFunction;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file the test's commands write their process ids into, one per line.
class PidFile {
 public:
  PidFile() {
    char name[] = "/tmp/quv-child-pids-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    _path = name;
  }
  ~PidFile() { unlink(_path.c_str()); }
  const std::string& path() const { return _path; }
  std::vector<pid_t> Pids() const { return quvtest::ReadPids(_path); }
  bool WaitFor(size_t count) const {
    for (int i = 0; i < 500; ++i) {
      if (Pids().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string _path;
};

bool NoChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Each runner form with a short limit, given a shell script.
struct Form {
  const char* name;
  std::function<bool(const std::string& script, int limit_ms)> run;
};

const Form kForms[] = {
    {"argument vector",
     [](const std::string& script, int limit_ms) {
       bl::BlExecResult r;
       bool ok = BlFunction::ExeArgv({"sh", "-c", script}, &r, false, limit_ms);
       EXPECT_TRUE(r.started);
       EXPECT_TRUE(r.timed_out);
       EXPECT_FALSE(r.stopped);
       EXPECT_FALSE(r.complete);
       return ok;
     }},
    {"shell text",
     [](const std::string& script, int limit_ms) {
       std::string out;
       return BlFunction::ExeSystemCmd(script, &out, false, limit_ms);
     }},
};

}  // namespace

// A tool that outlives its limit is a failed run, and nothing it started stays
// behind: not a grandchild holding the output pipe after its parent has exited,
// not a leader that ignores SIGTERM (it gets SIGKILL after the grace).
TEST(BlChildBoundsTest, TimeLimitEndsTheWholeGroup) {
  struct Case {
    const char* what;
    const char* script;  // %s: the pid file
    size_t pids;
  } cases[] = {
      {"leader and child both hang", "echo $$ >> %s; sleep 1000 & echo $! >> %s; wait", 2},
      {"the leader is gone, its child holds the output", "sleep 1000 & echo $! >> %s", 1},
      {"the leader ignores SIGTERM", "trap '' TERM; echo $$ >> %s; while :; do sleep 1; done", 1},
  };
  for (const Form& form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.what);
      PidFile pids;
      std::string script = c.script;
      for (size_t at; (at = script.find("%s")) != std::string::npos;) script.replace(at, 2, pids.path());
      const auto begin = Clock::now();
      EXPECT_FALSE(form.run(script, 300));
      EXPECT_GT(SecondsSince(begin), 0.25);
      EXPECT_LT(SecondsSince(begin), 10.0);
      ASSERT_EQ(pids.Pids().size(), c.pids);
      for (pid_t pid : pids.Pids()) EXPECT_TRUE(quvtest::ProcessEndedSoon(pid)) << pid;
      EXPECT_TRUE(NoChildren());
    }
  }
  // A run within its limit is untouched by it.
  bl::BlExecResult r;
  EXPECT_TRUE(BlFunction::ExeArgv({"sh", "-c", "sleep 0.2; echo done"}, &r, false, 5000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "done\n");
}

// The stop request ends a wait that has no limit of its own, in every runner
// form and whatever the child does with SIGTERM; until Reset no child starts.
TEST(BlChildBoundsTest, StopRequestEndsEveryWaitAndStartsNothingNew) {
  PidFile pids;
  const std::string script = "trap '' TERM; echo $$ >> " + pids.path() + "; sleep 1000 & echo $! >> " + pids.path() +
                             "; while :; do sleep 1; done";
  bl::BlExecResult argv_run;
  bool argv_ok = true;
  bool text_ok = true;
  std::vector<std::string> lines;
  int code = 0;
  std::thread a([&] {
    argv_ok = BlFunction::ExeArgv({"sh", "-c", script}, &argv_run, false, bl::kBL_CHILD_UNBOUNDED);
  });
  std::thread b([&] {
    std::string out;
    text_ok = BlFunction::ExeSystemCmd(script, &out, false, bl::kBL_CHILD_UNBOUNDED);
  });
  std::thread c([&] { code = BlFunction::ExeSystem2(script, lines); });
  ASSERT_TRUE(pids.WaitFor(6));
  const auto stop = Clock::now();
  BlChildStop::Request();
  a.join();
  b.join();
  c.join();
  EXPECT_LT(SecondsSince(stop), 8.0);
  EXPECT_FALSE(argv_ok);
  EXPECT_TRUE(argv_run.started);
  EXPECT_TRUE(argv_run.stopped);
  EXPECT_FALSE(argv_run.complete);
  EXPECT_FALSE(text_ok);
  EXPECT_EQ(code, -1);
  for (pid_t pid : pids.Pids()) EXPECT_TRUE(quvtest::ProcessEndedSoon(pid)) << pid;
  EXPECT_TRUE(NoChildren());

  // Nothing new starts while the stop stands, and pauses end at once.
  bl::BlExecResult refused;
  EXPECT_FALSE(BlFunction::ExeArgv({"true"}, &refused));
  EXPECT_FALSE(refused.started);
  EXPECT_TRUE(refused.stopped);
  std::string out;
  EXPECT_FALSE(BlFunction::ExeSystem("echo x", &out));
  EXPECT_TRUE(BlChildStop::Wait(60000));

  BlChildStop::Reset();
  EXPECT_FALSE(BlChildStop::Wait(20));
  EXPECT_TRUE(BlFunction::ExeArgv({"true"}, nullptr));
}
