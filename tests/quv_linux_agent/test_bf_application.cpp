/*
 * Tests BfApplication's command-line parsing and its exit-status file. Each argument case builds a
 * null-terminated argv behind the program name, captures standard output while ArgParse runs, then
 * checks the result, the exit flag and, only when parsing goes on, the daemon flag and
 * configuration paths. The file test points the lock directory at a temporary subdirectory and
 * checks what _CheckLastExitStatus returns and leaves behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bf_application.h"
#include "bl_test_support.h"

namespace {

struct ArgCase {
  std::vector<std::string> args;
  bool ok;
  bool exit_flag;
  bool daemon;
  const char* dir;
  const char* file;
  // A substring the captured output must contain; the empty string matches any output.
  const char* out;  // expected in standard output
};

TEST(BfApplication, ParsesTheOptionTableAndItsAliases) {
  // The configuration directory always ends with a slash ("/etc/x" becomes "/etc/x/"). When -d is
  // repeated the last one wins, and a stray word is ignored. Help and version set the exit flag,
  // while an unknown option or a missing value makes ArgParse fail.
  const ArgCase cases[] = {
      {{}, true, false, false, "/etc/zq_agent/vornask_quvagent/", "quvagent.conf", ""},
      {{"-b", "-d", "/etc/x", "-f", "a.conf"}, true, false, true, "/etc/x/", "a.conf", ""},
      {{"--daemon", "--directory", "/d/", "--file", "b.conf"}, true, false, true, "/d/", "b.conf", ""},
      {{"--run", "--config directory=/e", "--config file name", "c.conf"}, true, false, true, "/e/", "c.conf", ""},
      {{"-d", "/a", "-d", "/b/", "word"}, true, false, false, "/b/", "quvagent.conf", ""},
      {{"-b", "-h"}, true, true, true, "", "", "Usage: prog [options]\nOptions:\n  -h, --help\t\t"},
      {{"-v", "-b"}, true, true, false, "", "", "v1.0\n"},
      {{"-h", "-x"}, false, false, false, "", "", "Try 'prog -h or --help' for more information.\n"},
      {{"--config"}, false, false, false, "", "", "prog: "},
      {{"-d"}, false, false, false, "", "", "Try 'prog"},
  };
  for (const ArgCase& c : cases) {
    std::vector<char*> argv;
    std::string name = "/usr/sbin/prog";
    // ArgParse takes char**, so argv points into writable string buffers rather than literals.
    argv.push_back(&name[0]);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    BfApplication app;
    quvtest::CaptureFd out(1);
    // argc leaves out the trailing null pointer.
    bool ok = app.ArgParse(static_cast<int>(argv.size()) - 1, argv.data());
    std::string text = out.Stop();
    EXPECT_EQ(c.ok, ok) << text;
    EXPECT_EQ(c.exit_flag, app.ExitFlag()) << text;
    // When the exit flag is set, the expected paths in the table are empty and are never compared.
    if (c.ok && !c.exit_flag) {
      EXPECT_EQ(c.daemon, app.RunAsDaemonFlag());
      EXPECT_EQ(c.dir, app.GetConfDir());
      EXPECT_EQ(c.file, app.GetConfFile());
    }
    EXPECT_NE(std::string::npos, text.find(c.out)) << text;
  }
}

TEST(BfApplication, ExitStatusFileReadsTheFirstCharacterAndMarksTheRun) {
  const struct {
    const char* before;  // null: no file
    int status;
    const char* after;
  } cases[] = {
      {nullptr, 0, "1"}, {"0", 0, "1"}, {"0 and more", 0, "1 and more"}, {"", 1, "1"},
      {"1", 1, "1"},     {"  0", 0, "1 0"}, {"7", 7, "1"},
  };
  for (const auto& c : cases) {
    quvtest::TempDir dir;
    BfApplication app;
    app.SetLockDir(dir / "sub/");
    if (c.before != nullptr) {
      // Writes through the class first, so the file sits in the lock directory before its content
      // is replaced.
      ASSERT_EQ(0, app._SetExitStatus('x'));
      quvtest::WriteFile(dir / "sub/quvagent.exit", c.before);
    }
    EXPECT_EQ(c.status, app._CheckLastExitStatus()) << (c.before ? c.before : "(none)");
    EXPECT_EQ(c.after, quvtest::ReadFile(dir / "sub/quvagent.exit")) << (c.before ? c.before : "(none)");
    // Setting a status rewrites the whole file to that single character.
    ASSERT_EQ(0, app._SetExitStatus('0'));
    EXPECT_EQ("0", quvtest::ReadFile(dir / "sub/quvagent.exit"));
  }
  BfApplication app;
  app.SetLockDir("/proc/nonexistent/");
  // An unreadable lock directory gives -1.
  EXPECT_EQ(-1, app._CheckLastExitStatus());
  // GetDirPath drops the last path component and keeps no trailing slash.
  EXPECT_EQ("/a/b", BfApplication::GetDirPath("/a/b/c"));
}

}  // namespace
