// Logging: levels, line formats, the secret-word filter on every output, the
// line limit, file modes, the daily file change and the fallbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_file.h"
#include "bl_log.h"
#include "bl_log_manager.h"
#include "bl_test_support.h"
#include "bl_time.h"

namespace {

using bl::BlLogManager;
using quvtest::CaptureFd;
using quvtest::Lines;
using quvtest::TempDir;

// The module id registered as "Storage" in the fixture. Module 99 is never registered and stands
// for an unknown module.
const int kStorage = 4;

// The date part of BlTime's time string, everything before the first space, as used in log file
// names.
std::string Today() {
  const std::string now = bl::BlTime::GetTimeString();
  return now.substr(0, now.find(' '));
}

// BlLogManager is a process-wide singleton. Every test points it at a fresh directory with output
// level 0 and modules 0 and 4, and TearDown uninitialises it and resets the level so no test sees
// another's state.
class BlLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlLogManager& mgr = BlLogManager::Instance();
    mgr.SetLogDir(_dir.path());
    mgr.SetOutputLevel(0);
    bl::LogInfoSet modules = {{0, "System"}, {kStorage, "Storage"}};
    mgr.Init(&modules);
  }
  void TearDown() override {
    BlLogManager::Instance().UnInit(nullptr);
    BlLogManager::Instance().SetOutputLevel(0);
  }
  // The path of a module's file for today: <dir>/<name>_<date>.log.
  std::string ModuleFile(const std::string& name) {
    return _dir.path() + "/" + name + "_" + Today() + ".log";
  }
  std::string Storage() { return quvtest::ReadFile(ModuleFile("Storage")); }
  // The trace file is read under the lowercase name "system", the name GetModuleName also gives
  // for module -2, even though module 0 is registered as "System".
  std::string System() { return quvtest::ReadFile(ModuleFile("system")); }

  TempDir _dir;
};

// The header fields keep their format characters as plain text ("Func%d", "ev%s"), and only the
// message is formatted. The source path is cut to its base name without extension. A TraceLog line
// ends in CR LF plus an extra newline.
TEST_F(BlLogTest, LineFormatsKeepHeaderFieldsAsPlainText) {
  CaptureFd err(2);
  TraceLog("../src/quv_agent_handler.cpp", 12, "Func%d", "value %d", 5);
  CommonLog(2, kStorage, "ev%s", "General success", "/a/b/quv_res.cpp", 34, "Start",
            "started %s", "svc");
  const std::string copied = err.Stop();

  const std::regex trace(
      "\\d\\d:\\d\\d:\\d\\d\\|\\(\\d+\\)quv_agent_handler:12\\|Func%d\\|value 5\r\n\n");
  EXPECT_TRUE(std::regex_match(System(), trace)) << System();
  const std::regex common(
      "\\d\\d:\\d\\d:\\d\\d\\|info\\|\\(\\d+\\)quv_res:34\\|Start:ev%s\\|General success\\|"
      "started svc\n");
  EXPECT_TRUE(std::regex_match(Storage(), common)) << Storage();
  // Every written line is copied to standard error.
  EXPECT_NE(copied.find("value 5\r\n\n"), std::string::npos);
  EXPECT_NE(copied.find("started svc\n"), std::string::npos);
}

// At level 2, trace and level 1 are dropped; 2, 3 and 4 are written as info, warn and error. 7 is
// written as "none" and -1 is dropped until the level itself is -1. At BL_LOG_LEVEL_SEC, even
// level -99 is written. Six lines in all, and no trace file is created.
TEST_F(BlLogTest, OutputLevelDecidesWhatIsWritten) {
  BlLogManager& mgr = BlLogManager::Instance();
  CaptureFd err(2);
  mgr.SetOutputLevel(2);
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "trace dropped");
  CommonLog(1, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "debug dropped");
  for (int level = 2; level <= 4; ++level) {
    CommonLog(level, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__,
              "level %d", level);
  }
  CommonLog(7, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "level seven");
  CommonLog(-1, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "minus one");
  mgr.SetOutputLevel(-1);
  CommonLog(-1, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "now minus one");
  mgr.SetOutputLevel(bl::BL_LOG_LEVEL_SEC);
  CommonLog(-99, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "hidden level");
  err.Stop();

  EXPECT_FALSE(bl::BlFile::BlFileIsExist(ModuleFile("system")));
  const std::vector<std::string> lines = Lines(Storage());
  ASSERT_EQ(lines.size(), 6u) << Storage();
  EXPECT_NE(lines[0].find("|info|"), std::string::npos);
  EXPECT_NE(lines[1].find("|warn|"), std::string::npos);
  EXPECT_NE(lines[2].find("|error|"), std::string::npos);
  EXPECT_NE(lines[2].find("level 4"), std::string::npos);
  EXPECT_NE(lines[3].find("|none|"), std::string::npos);
  EXPECT_NE(lines[4].find("now minus one"), std::string::npos);
  EXPECT_NE(lines[5].find("hidden level"), std::string::npos);

  EXPECT_EQ(GetLogLevelStr(0), "trace");
  EXPECT_EQ(GetLogLevelStr(1), "debug");
  EXPECT_EQ(GetLogLevelStr(bl::BL_LOG_LEVEL_SEC), "sec");
  // Any level without a name of its own, such as 5, is shown as "none".
  EXPECT_EQ(GetLogLevelStr(5), "none");
}

// For both output levels, every line with a secret word is dropped from the file and from standard
// error. The match ignores case ("PassWord", "KEY"), finds words inside others ("monkey") and also
// looks at the function name ("SendToken"). Only "clean" gets through.
TEST_F(BlLogTest, SecretWordsAreDroppedOnEveryPath) {
  BlLogManager& mgr = BlLogManager::Instance();
  for (int level : {0, bl::BL_LOG_LEVEL_SEC}) {
    SCOPED_TRACE(level);
    mgr.SetOutputLevel(level);
    CaptureFd err(2);
    CommonLog(3, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__,
              "user PassWord=%s", "x");
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "api KEY loaded");
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "the monkey");
    CommonLog(3, kStorage, "", "General success", __FILE__, __LINE__, "SendToken", "plain");
    CommonLog(3, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "db pwd");
    // An unregistered module falls back to standard error, filtered as well.
    CommonLog(3, 99, "", "General success", __FILE__, __LINE__, __FUNCTION__, "tokens here");
    CommonLog(3, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "clean");
    const std::string copied = err.Stop();
    EXPECT_EQ(Lines(copied).size(), 1u) << copied;
    EXPECT_NE(copied.find("clean"), std::string::npos);
  }
  // One "clean" line from each of the two passes.
  EXPECT_EQ(Lines(Storage()).size(), 2u) << Storage();
  EXPECT_FALSE(bl::BlFile::BlFileIsExist(ModuleFile("system")));
  EXPECT_TRUE(mgr.FilterLog("Secret Token"));
  EXPECT_FALSE(mgr.FilterLog("nothing to hide"));
}

// For an unknown module, a notice naming the module id comes first, then the formatted line on
// standard error. The empty event leaves "F:" followed by an empty field.
TEST_F(BlLogTest, UnregisteredModuleGoesToStandardError) {
  CaptureFd err(2);
  CommonLog(2, 99, "", "General success", "x.cpp", 1, "F", "lost %d", 1);
  const std::string copied = err.Stop();
  const std::vector<std::string> lines = Lines(copied);
  ASSERT_EQ(lines.size(), 2u) << copied;
  EXPECT_EQ(lines[0], "Get log object failed(using std out): module_id = 99");
  EXPECT_NE(lines[1].find("|F:|General success|lost 1"), std::string::npos);
  // A direct write to an unknown module reports failure, and its name is empty.
  EXPECT_FALSE(BlLogManager::Instance().WriteLog(2, 99, "direct"));
  EXPECT_EQ(BlLogManager::Instance().GetModuleName(99), "");
  EXPECT_EQ(BlLogManager::Instance().GetModuleName(kStorage), "Storage");
  EXPECT_EQ(BlLogManager::Instance().GetModuleName(-2), "system");
}

// A 20000-character message is cut so that the line, newline included, is 10240 bytes: 10239
// characters and '\n'.
TEST_F(BlLogTest, LongLinesAreCutAt10239Characters) {
  CaptureFd err(2);
  const std::string big(20000, 'z');
  CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "%s",
            big.c_str());
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", big.c_str());
  err.Stop();
  const std::string storage = Storage();
  ASSERT_EQ(storage.size(), 10240u);
  EXPECT_EQ(storage.back(), '\n');
  EXPECT_EQ(storage[10238], 'z');
  // The cut TraceLog line has lost its CR LF.
  const std::string system = System();
  ASSERT_EQ(system.size(), 10240u);
  // The cut also removes the CR LF of the trace line, leaving only the final newline.
  EXPECT_EQ(system.substr(10237), "zz\n");
}

// A file already there for today is appended to, and its mode 0666 is set back to 0640.
TEST_F(BlLogTest, ExistingFileIsAppendedAndGetsMode0640) {
  quvtest::WriteFile(ModuleFile("Storage"), "old line\n");
  ASSERT_EQ(chmod(ModuleFile("Storage").c_str(), 0666), 0);
  CaptureFd err(2);
  CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "new line");
  err.Stop();
  EXPECT_EQ(quvtest::FileMode(ModuleFile("Storage")), 0640u);
  const std::vector<std::string> lines = Lines(Storage());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

// Four threads write 200 lines each. All 800 lines must be there, and each must match the full
// pattern from header to "end", so no line is broken by another.
TEST_F(BlLogTest, LinesOfManyThreadsDoNotInterleave) {
  CaptureFd err(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__,
                  "thread %d line %d end", t, i);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  err.Stop();
  const std::vector<std::string> lines = Lines(Storage());
  ASSERT_EQ(lines.size(), 800u);
  const std::regex well_formed(".*\\|thread \\d line \\d+ end");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, well_formed)) << line;
}

// The log directory would sit under a regular file, so it cannot be created. The line is lost
// without reaching standard error, and a notice naming the file is printed twice on standard
// output.
TEST(BlLogFailures, UncreatableDirectoryLosesLinesWithANotice) {
  TempDir dir;
  quvtest::WriteFile(dir / "file", "x");
  BlLogManager& mgr = BlLogManager::Instance();
  mgr.SetLogDir(dir / "file/logs");
  bl::LogInfoSet modules = {{kStorage, "Storage"}};
  mgr.Init(&modules);
  CaptureFd out(1);
  CaptureFd err(2);
  CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "lost");
  const std::string copied = err.Stop();
  const std::string notice = out.Stop();
  mgr.UnInit(nullptr);
  EXPECT_EQ(copied, "");
  const std::string path = dir / "file/logs" + "/Storage_" + Today() + ".log";
  EXPECT_EQ(notice, "BlFileLogger: can not open " + path + "\nBlFileLogger: can not open " + path +
                        "\n");
}

// A clock the test moves by hand.
int64_t g_fake_usec = 0;
// BlLog takes this function as its clock, so the test sets the time through g_fake_usec before
// each write.
bl::BlTime FakeClock() { return bl::BlTime(g_fake_usec); }

// Microseconds since the epoch for a local time. tm_isdst = -1 lets mktime decide whether daylight
// saving time applies.
int64_t LocalUsec(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000000;
}

// No file is opened until the first write, and the file name carries the date of that write's
// time. Each change of full date, even one that keeps the day of the month, opens a new file.
TEST(BlLogFile, NewFileWhenTheDateChanges) {
  TempDir dir;
  bl::BlLog log(&FakeClock);
  log.SetFileInfo(dir / "Storage", true);
  EXPECT_FALSE(log.IsOpen());

  g_fake_usec = LocalUsec(2026, 3, 5, 23, 59, 59);
  EXPECT_TRUE(log.Write("before midnight"));
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(log.GetFileFullPath(), dir / "Storage_2026-03-05.log");
  g_fake_usec = LocalUsec(2026, 3, 6, 0, 0, 1);
  EXPECT_TRUE(log.Write("after midnight"));
  // Same day of the month, one month later, nothing in between: still a new file.
  g_fake_usec = LocalUsec(2026, 4, 6, 12, 0, 0);
  EXPECT_TRUE(log.Write("next month"));

  EXPECT_EQ(quvtest::ReadFile(dir / "Storage_2026-03-05.log"), "before midnight\n");
  EXPECT_EQ(quvtest::ReadFile(dir / "Storage_2026-03-06.log"), "after midnight\n");
  EXPECT_EQ(quvtest::ReadFile(dir / "Storage_2026-04-06.log"), "next month\n");
  EXPECT_EQ(quvtest::FileMode(dir / "Storage_2026-04-06.log"), 0640u);
  EXPECT_TRUE(log.Close());
  EXPECT_FALSE(log.IsOpen());
}

// A plain BlLog copies nothing to standard error. One that never got SetFileInfo can neither open
// nor write.
TEST(BlLogFile, BackgroundLogWritesNothingToStandardError) {
  TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  CaptureFd err(2);
  EXPECT_TRUE(log.Write("quiet"));
  EXPECT_EQ(err.Stop(), "");
  bl::BlLog unnamed;
  EXPECT_FALSE(unnamed.Open());
  EXPECT_FALSE(unnamed.Write("nowhere"));
}

// With a known group, the file's group is changed on open. With an unknown group, the write still
// succeeds and the file keeps the process's effective group.
TEST(BlLogFile, OwnerGroupIsSetOnOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  struct group* grp = getgrnam("daemon");
  if (grp == nullptr) GTEST_SKIP() << "no group daemon";
  const gid_t gid = grp->gr_gid;
  TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  log.SetUserGroup("daemon");
  EXPECT_TRUE(log.Write("line"));
  struct stat st;
  ASSERT_EQ(stat(log.GetFileFullPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);

  // An unknown group changes nothing and loses no line.
  bl::BlLog other;
  other.SetFileInfo(dir / "n", true);
  other.SetUserGroup("no-such-group-here");
  EXPECT_TRUE(other.Write("line"));
  ASSERT_EQ(stat(other.GetFileFullPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, getegid());
}

// A thread that outlives main (one left stuck in the kernel, that returns while
// the process exits) still logs. The test runs itself again as a child: there
// an exit handler registered before the log's first use, so run after every
// exit-time destructor of the log, writes a line, which must reach the file.
const char kExitDirVariable[] = "BL_LOG_TEST_EXIT_DIR";
const char kAtExitLine[] = "logged while the process exits";

// Registered with atexit in the child, so it runs while the process exits.
void LogAtExit() {
  CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "%s", kAtExitLine);
}

// In the child (the environment variable set), the handler is registered before the manager's
// first use. Since exit handlers run in reverse order of registration, it runs after the manager's
// exit-time destructors. The parent re-runs this one test through /proc/self/exe and checks that
// both lines reached today's Storage file.
TEST(BlLogExit, ALineLoggedWhileTheProcessExitsReachesItsFile) {
  if (const char* dir = std::getenv(kExitDirVariable)) {
    std::atexit(&LogAtExit);
    BlLogManager& mgr = BlLogManager::Instance();
    mgr.SetLogDir(dir);
    bl::LogInfoSet modules = {{kStorage, "Storage"}};
    mgr.Init(&modules);
    CommonLog(2, kStorage, "", "General success", __FILE__, __LINE__, __FUNCTION__, "before the exit");
    return;
  }
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kExitDirVariable, dir.path().c_str(), 1);
    const std::string filter = "--gtest_filter=BlLogExit.ALineLoggedWhileTheProcessExitsReachesItsFile";
    execl("/proc/self/exe", "test_bl_log", filter.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails, and _exit leaves without running the parent's exit handlers in
    // the child.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string logged = quvtest::ReadFile(dir.path() + "/Storage_" + Today() + ".log");
  EXPECT_NE(std::string::npos, logged.find("before the exit")) << logged;
  EXPECT_NE(std::string::npos, logged.find(kAtExitLine)) << logged;
}

// GetNowTime gives the time of day only, as HH:MM:SS.
TEST(BlLogTime, NowTimeIsTheTimeOfDay) {
  EXPECT_TRUE(std::regex_match(GetNowTime(), std::regex("\\d\\d:\\d\\d:\\d\\d")));
}

}  // namespace
