// Bounded waits on child programs, through every runner: a time limit or the
// process's stop request ends the child's whole process group (the members that
// outlive the leader keep the grace), a tool that has exited is judged by its
// exit status even while a daemon it started holds its output, a child stuck in
// the kernel is reaped by a later wait, and bl_lsblk's own children end with it.
// The table runs twice: with pidfds and as on a kernel without pidfd_open.
//
// The program runs in a private mount namespace with the build's bl_lsblk at
// /usr/bin/bl_lsblk. A child stuck in the kernel is a real one: it reads a file
// of a FUSE file system (the test peer quvfreezefs) that holds every read while
// frozen, which not even SIGKILL ends. The one stand-in is a "blkid" on PATH
// that hangs, for bl_lsblk to run.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_function.h"
#include "bl_spawn.h"
#include "bl_test_support.h"
#include "quv_agent_shell_linux.h"
#include "quv_test_disks.h"
#include "quv_test_freeze.h"

namespace {

using bl::BlChildStop;
using bl::BlFunction;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// True once `done` holds, looked at every 10 ms. The limit only ends the wait
// for something that never comes: a busy machine (or the race checker) can take
// many seconds to start a shell or to have the FUSE peer take a request.
bool Eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  const std::string& path() const { return _path; }
  std::vector<pid_t> Pids() const { return quvtest::ReadPids(_path); }
  bool WaitFor(size_t count) const {
    return Eventually([&] { return Pids().size() >= count; });
  }

 private:
  std::string _path;
};

bool NoChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string Fill(std::string text, const std::string& mark, const std::string& value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

// Each time-limited runner form, given a shell script.
struct LimitForm {
  const char* name;
  std::function<bool(const std::string& script, int limit_ms)> run;
};

const LimitForm kLimitForms[] = {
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

// How a run through one of the runners ended, in that runner's own terms.
struct RunEnd {
  bool ok = false;     // the runner's own result
  int code = -1;       // the exit code it reports (-1 when it reports none)
  std::string output;  // what it read (the script runner reads nothing)
};

// What one form runs: the script as text and as an executable file, or (for
// the argument vector, when given) a program with its arguments.
struct Job {
  std::string script;
  std::string file;
  std::vector<std::string> argv;
};

// A runner form: runs the job with no time limit of its own, so that only the
// stop request ends it.
struct Form {
  const char* name;
  std::function<RunEnd(const Job& job)> run;
};

const Form kArgv = {"argument vector", [](const Job& job) {
                      bl::BlExecResult r;
                      RunEnd run;
                      run.ok = BlFunction::ExeArgv(job.argv.empty() ? std::vector<std::string>{"sh", "-c", job.script}
                                                                    : job.argv,
                                                   &r, false, bl::kBL_CHILD_UNBOUNDED);
                      run.code = r.exit_code;
                      run.output = r.output;
                      return run;
                    }};
const Form kText = {"shell text", [](const Job& job) {
                      RunEnd run;
                      run.ok = BlFunction::ExeSystemCmd(job.script, &run.output, false, bl::kBL_CHILD_UNBOUNDED);
                      return run;
                    }};
const Form kLines = {"shell lines", [](const Job& job) {
                       std::vector<std::string> lines;
                       RunEnd run;
                       run.code = BlFunction::ExeSystem2(job.script, lines);
                       run.ok = run.code == 0;
                       for (const std::string& line : lines) run.output += line + "\n";
                       return run;
                     }};
// The service-script runner.
const Form kScript = {"service script", [](const Job& job) {
                        RunEnd run;
                        run.code = quv::quvagent_exec(job.file.c_str(), quv::QUV_SERVICE_OP_MONITOR, "s1", 0);
                        run.ok = run.code == 0;
                        return run;
                      }};

// One row of the table: what the children do, which runners run them, and what
// must hold once every run has ended. The script's %P is the form's pid file,
// %D a file for what the children report, %F the frozen file. The check's
// seconds are those from the stop request to the run's end when the case
// stops the runs, else those of the whole run.
struct Case {
  const char* what;
  std::string script;
  std::vector<std::string> argv;  // instead of the script, for the argument vector
  std::vector<const Form*> forms;
  size_t pids;       // written by the children before the runs are ended
  bool stop;         // the stop request ends the runs once the pids are there
  bool stuck;        // the children block on the frozen file first
  std::function<void(const Form& form, const RunEnd& run, const std::vector<pid_t>& pids, const std::string& report,
                     double seconds)>
      check;
  std::function<bool()> ready;  // more to wait for before the stop, when given
};

// True once `pid` waits for the FUSE peer's answer.
bool WaitsForThePeer(pid_t pid) {
  return Eventually(
      [pid] { return quvtest::ReadFile("/proc/" + std::to_string(pid) + "/wchan") == "request_wait_answer"; });
}

// Runs every form of the case at once, each in a thread of its own, and checks
// each one's end. The pids the children wrote.
std::vector<pid_t> RunCase(const Case& c, const quvtest::FreezableImage& image) {
  const std::string& frozen_file = image.path();
  SCOPED_TRACE(c.what);
  const size_t n = c.forms.size();
  std::vector<std::unique_ptr<PidFile>> pid_files;
  std::vector<std::unique_ptr<PidFile>> reports;
  std::vector<RunEnd> runs(n);
  std::vector<double> seconds(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    pid_files.emplace_back(new PidFile);
    reports.emplace_back(new PidFile);
  }
  // Every file is written before any thread starts a child, which would
  // otherwise inherit a script still open for writing (and its exec fail).
  quvtest::TempDir dir;
  std::vector<Job> jobs(n);
  for (size_t i = 0; i < n; ++i) {
    jobs[i].script =
        Fill(Fill(Fill(c.script, "%P", pid_files[i]->path()), "%D", reports[i]->path()), "%F", frozen_file);
    jobs[i].file = dir / ("job" + std::to_string(i) + ".sh");
    quvtest::WriteFile(jobs[i].file, "#!/bin/sh\n" + jobs[i].script + "\n");
    chmod(jobs[i].file.c_str(), 0755);
    jobs[i].argv = c.argv;
  }
  std::vector<Clock::time_point> ends(n);
  const auto begin = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      runs[i] = c.forms[i]->run(jobs[i]);
      ends[i] = Clock::now();
    });
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(pid_files[i]->WaitFor(c.pids)) << c.forms[i]->name;
    if (c.stuck) {
      for (pid_t pid : pid_files[i]->Pids()) EXPECT_TRUE(WaitsForThePeer(pid)) << c.forms[i]->name;
    }
  }
  if (c.ready) {
    EXPECT_TRUE(c.ready());
  }
  // A read still queued for the peer would end on SIGKILL: each child (one
  // read each) is stuck only once the peer has taken its read.
  if (c.stuck) {
    EXPECT_TRUE(Eventually([&] { return image.Held() >= static_cast<int>(n); })) << image.Held();
  }
  const auto stop = Clock::now();
  if (c.stop) BlChildStop::Request();
  for (std::thread& t : threads) t.join();
  BlChildStop::Reset();
  for (size_t i = 0; i < n; ++i) seconds[i] = std::chrono::duration<double>(ends[i] - (c.stop ? stop : begin)).count();
  std::vector<pid_t> all;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(c.forms[i]->name);
    const std::vector<pid_t> pids = pid_files[i]->Pids();
    c.check(*c.forms[i], runs[i], pids, quvtest::ReadFile(reports[i]->path()), seconds[i]);
    all.insert(all.end(), pids.begin(), pids.end());
  }
  return all;
}

class BlChildTable : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { bl::BlChildUsePidFd(GetParam()); }
  void TearDown() override { bl::BlChildUsePidFd(true); }
};

}  // namespace

// A tool that outlives its limit is a failed run, and nothing it started stays
// behind: not a grandchild that still runs, not a leader that ignores SIGTERM
// (it gets SIGKILL after the grace).
TEST(BlChildBoundsTest, TimeLimitEndsTheWholeGroup) {
  struct LimitCase {
    const char* what;
    const char* script;  // %s: the pid file
    size_t pids;
  } cases[] = {
      {"leader and child both hang", "echo $$ >> %s; sleep 1000 & echo $! >> %s; wait", 2},
      {"the leader ignores SIGTERM", "trap '' TERM; echo $$ >> %s; while :; do sleep 1; done", 1},
  };
  for (const LimitForm& form : kLimitForms) {
    for (const LimitCase& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.what);
      PidFile pids;
      const std::string script = Fill(c.script, "%s", pids.path());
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

// Without pidfd_open (kernels before 5.3) a wait looks at its child by itself:
// a few times a second once the child has run a while, not every 20 ms.
TEST(BlChildBoundsTest, WithoutPidfdAWaitWakesOnlyAFewTimesASecond) {
  // The voluntary context switches of the calling thread while `wait` runs.
  auto wakeups = [](const std::function<void()>& wait) {
    long count = -1;
    std::thread t([&] {
      struct rusage before, after;
      getrusage(RUSAGE_THREAD, &before);
      wait();
      getrusage(RUSAGE_THREAD, &after);
      count = after.ru_nvcsw - before.ru_nvcsw;
    });
    t.join();
    return count;
  };
  bl::BlChildUsePidFd(false);
  // Reading the output of a child that prints nothing for 2 s.
  const long reading = wakeups([] {
    bl::BlExecResult r;
    EXPECT_TRUE(BlFunction::ExeArgv({"sleep", "2"}, &r, false, 10000));
  });
  // Waiting for the end of a child without output.
  const long waiting = wakeups([] {
    pid_t pid = -1;
    ASSERT_EQ(bl::BlSpawn({"sleep", "2"}, true, -1, -1, &pid, bl::BL_SPAWN_OWN_GROUP), 0);
    int status = -1;
    EXPECT_EQ(bl::BlWaitChildBounded(pid, bl::BlChildDeadline(10000), 0, &status), bl::BL_CHILD_EXITED);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
  bl::BlChildUsePidFd(true);
  // 2 s at a 20 ms interval would be 100.
  EXPECT_LT(reading, 30);
  EXPECT_LT(waiting, 30);
  EXPECT_GT(waiting, 3) << "the wait did not poll: the seam did not take the pidfd away";
}

TEST_P(BlChildTable, EveryRunnerEndsWhatItStartedAndNothingElse) {
  quvtest::TempDir dir;
  quvtest::WriteFile(dir / "image", std::string(65536, 'x'));
  quvtest::FreezableImage image(dir / "image", dir / "fuse");
  ASSERT_TRUE(image.ok());
  quvtest::DiskFixtures disks;
  ASSERT_TRUE(disks.Add(quvtest::ScsiDisk("sdq", "Q-CHILD", "ext4")));
  // bl_lsblk probes the type of a device that lsblk gives none (here: every
  // one) with blkid, which hangs here.
  quvtest::PathShim shim;
  PidFile blkid_pids;
  shim.Script("blkid", "echo $$ >> " + blkid_pids.path() + "; exec sleep 1000");

  auto all_ended = [](const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) EXPECT_TRUE(quvtest::ProcessEndedSoon(pid)) << pid;
  };
  const Case cases[] = {
      {"a member that traps SIGTERM outlives its leader and keeps the whole grace",
       "sh -c 'trap \"echo term >> %D\" TERM; echo $$ >> %P; while :; do sleep 0.1; done' &\n"
       "echo $$ >> %P; wait",
       {},
       {&kArgv, &kText, &kLines, &kScript},
       2,
       true,
       false,
       [&](const Form&, const RunEnd& run, const std::vector<pid_t>& pids, const std::string& report,
           double seconds) {
         EXPECT_FALSE(run.ok);
         // It had its SIGTERM (its trap ran) and goes on, so only the SIGKILL
         // at the end of the grace ends it: a lower bound, which no load can
         // break.
         EXPECT_EQ(report, "term\n") << "the member got no SIGTERM";
         EXPECT_GE(seconds, bl::kBL_CHILD_STOP_GRACE_MS / 1000.0) << "the member was killed before the grace was over";
         all_ended(pids);
       },
       nullptr},
      {"a tool that exits while a daemon it started holds the output is judged by its exit status",
       "sleep 120 2>/dev/null & echo $! >> %P; echo out; exit 3",
       {},
       {&kArgv, &kText, &kLines},
       1,
       false,
       false,
       [&](const Form& form, const RunEnd& run, const std::vector<pid_t>& pids, const std::string&, double seconds) {
         // The daemon outlives the run however slow the machine: it is still there below.
         EXPECT_LT(seconds, 60.0) << "the run waited for the daemon";
         EXPECT_EQ(run.output, "out\n");
         // The text form does not look at the exit status.
         if (&form == &kText) {
           EXPECT_TRUE(run.ok);
         } else {
           EXPECT_FALSE(run.ok);
           EXPECT_EQ(run.code, 3);
         }
         // The daemon is left alone.
         ASSERT_EQ(pids.size(), 1u);
         const char state = quvtest::ProcessState(pids[0]);
         EXPECT_TRUE(state != 0 && state != 'Z') << state;
         kill(pids[0], SIGKILL);
         all_ended(pids);
       },
       nullptr},
      {"a child stuck in the kernel past SIGKILL is kept, and a later wait reaps it",
       "echo $$ >> %P; exec dd if=%F of=/dev/null bs=512 count=1 2>/dev/null",
       {},
       {&kArgv, &kText, &kLines, &kScript},
       1,
       true,
       true,
       [&](const Form&, const RunEnd& run, const std::vector<pid_t>& pids, const std::string&, double) {
         EXPECT_FALSE(run.ok);
         ASSERT_EQ(pids.size(), 1u);
         EXPECT_EQ(quvtest::ProcessState(pids[0]), 'D');
       },
       nullptr},
      {"bl_lsblk's blkid ends with bl_lsblk",
       "",
       {"/usr/bin/bl_lsblk", "-J", "-oNAME,FSTYPE", "/dev/sdq"},
       {&kArgv},
       0,
       true,
       false,
       [&](const Form&, const RunEnd& run, const std::vector<pid_t>&, const std::string&, double) {
         EXPECT_FALSE(run.ok);
         ASSERT_EQ(blkid_pids.Pids().size(), 1u);
         all_ended(blkid_pids.Pids());
       },
       [&] { return blkid_pids.WaitFor(1); }},
  };

  for (const Case& c : cases) {
    if (c.stuck) {
      ASSERT_TRUE(image.Freeze());
    }
    const std::vector<pid_t> pids = RunCase(c, image);
    if (!c.stuck) continue;
    // Kept, not reaped: still this process's children, stuck until the thaw.
    EXPECT_EQ(bl::BlKeptChildCount(), static_cast<int>(c.forms.size()));
    ASSERT_TRUE(image.Thaw());
    for (pid_t pid : pids) {
      Eventually([pid] { return quvtest::ProcessState(pid) == 'Z'; });
      EXPECT_EQ(quvtest::ProcessState(pid), 'Z') << pid;
    }
    // Whatever run comes next reaps them; nothing woke up for them before.
    EXPECT_TRUE(BlFunction::ExeArgv({"true"}, nullptr));
    for (pid_t pid : pids) EXPECT_EQ(quvtest::ProcessState(pid), 0) << pid << " was not reaped";
    EXPECT_EQ(bl::BlKeptChildCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PidFd, BlChildTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithPidfd" : "WithoutPidfd");
                         });

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
