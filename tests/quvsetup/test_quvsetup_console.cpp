// The quvsetup program driven through its console.
//
// The test program first moves into private mount and network namespaces,
// binds a private copy of /etc over /etc and puts tmpfs over /run, and gives a
// veth pair two addresses, so "an address configured on this host" is real and
// nothing on the machine changes. The one stand-in is "service" (no service
// manager runs here): a PATH shim that records the command line it got.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quv_test_netns.h"

namespace {

const char* const kTool = QUV_BINARY_DIR "/quvsetup/quvsetup";
const char* const kConfDir = "/etc/zq_agent/vornask_quvagent";
const char* const kConfFile = "/etc/zq_agent/vornask_quvagent/quvagent.conf";
const char* const kSharedFile = "/etc/zq_agent/qx_agent.conf";
const char* const kShimDir = "/run/quvsetup-test-shim";
const char* const kRestartRecord = "/run/quvsetup-test-restarts";
const char* const kMasterIp = "192.168.77.1";
const char* const kSlaveIp = "192.168.77.2";
std::string g_etc_copy;
std::unique_ptr<quvtest::VethPair> g_veth;

const char* const kMenu =
    "+--------------------------------------------+\n"
    "*           QUV Agent Setup Tool V1.0        *\n"
    "+--------------------------------------------+\n"
    "* [1]\tSetup  Agent Configuration           *\n"
    "* [2]\tDisplay Agent Configuration          *\n"
    "* [0]\tQuit                                 *\n"
    "+--------------------------------------------+\n"
    "+>:";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, -1 when killed or not run
};

// Runs the tool with `input` on standard input (then its end), collecting both
// output streams; a tool that does not end within 30 s is killed.
ToolRun RunTool(const std::string& input) {
  ToolRun run;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execl(kTool, kTool, "ignored-argument", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The input is far below a pipe's capacity, so it goes in at once.
  if (write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "short write to the tool";
  }
  close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!killed && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  EXPECT_FALSE(killed) << "quvsetup did not end; output so far:\n" << run.out;
  return run;
}

// Runs the tool as a shell runs a command in a terminal: in a session of its own
// on a pseudo-terminal (its controlling terminal, with "stty tostop" when asked),
// in the terminal's foreground group, with `input` typed at it. With
// `ignore_sigchld` the tool starts with SIGCHLD ignored, as a parent that ignores
// it leaves it through exec. A tool that does not end within 30 s is killed.
ToolRun RunToolOnTerminal(const std::string& input, bool tostop, bool ignore_sigchld) {
  ToolRun run;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    if (master >= 0) close(master);
    return run;
  }
  const std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(126);
    struct termios mode;
    tcgetattr(slave, &mode);
    if (tostop) mode.c_lflag |= TOSTOP;
    tcsetattr(slave, TCSANOW, &mode);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    if (ignore_sigchld) signal(SIGCHLD, SIG_IGN);
    execl(kTool, kTool, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "short write to the terminal";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool killed = false;
  int wstatus = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    struct pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof(buf));
      if (n > 0) {
        run.out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // EIO: nothing holds the terminal open any more.
      if (n == 0 || errno != EINTR) break;
    }
  }
  close(master);
  waitpid(pid, &wstatus, 0);
  if (!killed && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  EXPECT_FALSE(killed) << "quvsetup did not end; output so far:\n" << run.out;
  return run;
}

std::vector<std::string> Restarts() {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(kRestartRecord));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Files in the configuration directory other than the configuration itself
// (a left-over temporary file would show here).
std::vector<std::string> StrayFiles() {
  std::vector<std::string> names;
  Sh(std::string("ls -A ") + kConfDir + " > /run/quvsetup-test-ls 2>/dev/null");
  std::istringstream list(Slurp("/run/quvsetup-test-ls"));
  for (std::string name; std::getline(list, name);) {
    if (name != "quvagent.conf") names.push_back(name);
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

const char* const kHandWritten =
    "# written by hand\n"
    "ServerIP=127.0.0.1\n"
    "ServerPort=9000\n"
    "EnableCrypto=0\n"
    "DoubleLinkFlag=0\n"
    "MasterIP=0.0.0.0\n"
    "MasterPort=0\n"
    "SlaveIP=0.0.0.0\n"
    "SlavePort=0\n"
    "HostName = node-a\n"
    "LogOutLevel= 2\n";

class QuvSetupConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh(std::string("rm -rf ") + kConfDir + " " + kRestartRecord);
    mkdir(kConfDir, 0755);
    Spit(kSharedFile, "ServerIP = 10.1.2.3\nClientName = node-a\n");
  }
  void TearDown() override { Sh(std::string("rm -rf ") + kConfDir + " " + kRestartRecord); }
};

TEST_F(QuvSetupConsole, MenuAnswers) {
  struct Case {
    const char* input;
    size_t menus;       // times the menu is shown
    bool illegal;       // "Illegal request" shown
    bool setup_opened;  // the double-link question asked
  } cases[] = {
      {"0\n", 1, false, false},
      {"", 1, false, false},               // end of input quits
      {"\n", 1, false, false},             // empty line quits
      {"quit\n", 1, false, false},         // no leading number quits
      {"3\n0\n", 2, true, false},
      {"-1\n0\n", 2, true, false},
      {"256\n", 1, false, false},          // low byte 0
      {"  2\n0\n", 2, false, false},
      {"257\nN\n0\n", 2, false, true},     // low byte 1: set-up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input);
    ToolRun run = RunTool(c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Count(run.out, kMenu), c.menus);
    EXPECT_EQ(run.out.find("Illegal request\n") != std::string::npos, c.illegal);
    EXPECT_EQ(run.out.find("Set client double link(Y/N): ") != std::string::npos, c.setup_opened);
  }
  // A menu line longer than 255 characters is taken as two answers: 255
  // characters of "3", then the rest ("2" -> display).
  unlink(kConfFile);  // written by the set-up above
  ToolRun run = RunTool(std::string(255, '3') + "2\n0\n");
  EXPECT_EQ(Count(run.out, kMenu), 3u);
  EXPECT_EQ(Count(run.out, "Illegal request\n"), 1u);
  EXPECT_NE(run.out.find("This QUVAgent is not configured"), std::string::npos);
}

TEST_F(QuvSetupConsole, NotConfiguredThenSingleLinkSetupCreatesTheFile) {
  ToolRun run = RunTool("2\n1\nN\n2\n0\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind(std::string("Init config file failed , the file path is:") + kConfFile +
                              "\n",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find(std::string(kMenu) + "This QUVAgent is not configured\n"),
            std::string::npos);
  // No configuration: no reset question.
  EXPECT_EQ(run.out.find("Configuration is already exist"), std::string::npos);
  EXPECT_NE(run.out.find("Set client double link(Y/N): Don't config double link\n"),
            std::string::npos);
  // The display in the same run shows the new values.
  EXPECT_NE(run.out.find(std::string(kMenu) + "Double Link Flag:0\n" + kMenu), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Master IP:"), std::string::npos);

  EXPECT_EQ(Slurp(kConfFile),
            "DoubleLinkFlag = 0\n"
            "MasterIP = 0.0.0.0\n"
            "MasterPort = 0\n"
            "ServerIP = 10.1.2.3\n"
            "SlaveIP = 0.0.0.0\n"
            "SlavePort = 0\n");
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(ModeOf(kConfFile), 0666 & ~mask);
  EXPECT_EQ(Restarts(), std::vector<std::string>{"quvagent restart"});
  EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(QuvSetupConsole, DoubleLinkSetupOverAnExistingFile) {
  Spit(kConfFile, kHandWritten);
  chmod(kConfFile, 0600);
  ToolRun run = RunTool(
      "1\n"
      "\n"                  // reset? asks again
      "maybe\n"             // asks again
      "yes\n"               // first letter Y
      "yes\n"               // not a single letter
      "y\n"
      "10.9.9.9\n"          // not on this host
      " 192.168.77.1\n"     // leading blank: valid form, but no host address has that text
      "192.168.77.256\n"    // not valid
      "192.168.77\n"        // three parts: not valid
      "192.168.77.1\n"
      "192.168.77.1\n"      // same as master
      "slave\n"             // not valid
      "192.168.77.2x\n"     // valid form, not on this host
      "192.168.77.2\n"
      "2\n0\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Count(run.out, "Configuration is already exist, do you want to reset?\n*Y/N:>"), 3u);
  EXPECT_NE(run.out.find("Set client double link(Y/N): Input error , please input Y/N: Set the "
                         "double link connection, please confirm that the IP will not configured "
                         "on quvluter task\n"),
            std::string::npos)
      << run.out;
  const char* const expected_answers[] = {
      "Enter master client IP: the ip(10.9.9.9) is not exist,please input useful ip address\n",
      "Enter master client IP: the ip( 192.168.77.1) is not exist,please input useful ip address\n",
      "Enter master client IP: the input ip :192.168.77.256 is not valid,please input the right ip\n",
      "Enter master client IP: the input ip :192.168.77 is not valid,please input the right ip\n",
      "Enter master client IP: Enter salve client IP: the ip(192.168.77.1) is same as master ip "
      ",please input different ip address\n",
      "Enter salve client IP: the input ip :slave is not valid,please input the right ip\n",
      "Enter salve client IP: the ip(192.168.77.2x) is not exist,please input useful ip address\n",
      "Enter salve client IP: +---",
  };
  for (const char* answer : expected_answers) {
    EXPECT_NE(run.out.find(answer), std::string::npos) << answer << "\n--- output:\n" << run.out;
  }
  EXPECT_NE(run.out.find("Double Link Flag:1\nMaster IP:192.168.77.1\nSlave IP:192.168.77.2\n"),
            std::string::npos);

  // Every key that was there stays with its value; the six link keys are set.
  EXPECT_EQ(Slurp(kConfFile),
            "DoubleLinkFlag = 1\n"
            "EnableCrypto = 0\n"
            "HostName = node-a\n"
            "LogOutLevel = 2\n"
            "MasterIP = 192.168.77.1\n"
            "MasterPort = 0\n"
            "ServerIP = 10.1.2.3\n"
            "ServerPort = 9000\n"
            "SlaveIP = 192.168.77.2\n"
            "SlavePort = 0\n");
  EXPECT_EQ(ModeOf(kConfFile), 0600u);
  EXPECT_EQ(Restarts(), std::vector<std::string>{"quvagent restart"});
  EXPECT_TRUE(StrayFiles().empty());

  // A second run reads the file it wrote the same way.
  ToolRun again = RunTool("2\n1\nY\nn\n0\n");
  EXPECT_NE(again.out.find("Double Link Flag:1\nMaster IP:192.168.77.1\nSlave IP:192.168.77.2\n"),
            std::string::npos);
  EXPECT_NE(Slurp(kConfFile).find("HostName = node-a\nLogOutLevel = 2\nMasterIP = 0.0.0.0\n"),
            std::string::npos);
  EXPECT_EQ(Restarts().size(), 2u);
}

TEST_F(QuvSetupConsole, DeclinedResetAndEndOfInputChangeNothing) {
  Spit(kConfFile, kHandWritten);
  chmod(kConfFile, 0640);
  struct Case {
    const char* input;
    const char* last_prompt;
  } cases[] = {
      {"1\nN\n0\n", "*Y/N:>"},
      {"1\nno\n0\n", "*Y/N:>"},
      {"1\n", "*Y/N:>"},                                       // input ends at the question
      {"1\nY\n", "Set client double link(Y/N): "},             // ... at the double-link question
      {"1\nY\ny\n192.168.77.1\n", "Enter salve client IP: "},  // ... at the slave address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input);
    ToolRun run = RunTool(c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string(c.last_prompt) + kMenu), std::string::npos) << run.out;
    EXPECT_EQ(Slurp(kConfFile), kHandWritten);
    EXPECT_EQ(ModeOf(kConfFile), 0640u);
    EXPECT_TRUE(Restarts().empty());
  }
}

TEST_F(QuvSetupConsole, ServerAddressIsOnlyReadFromTheSharedFile) {
  // Without a server address in the shared file (or without the file) the
  // tool says so instead of writing an empty ServerIP; the shared file is only read.
  Spit(kConfFile, kHandWritten);
  Spit(kSharedFile, "ClientName = node-a\n");
  chmod(kSharedFile, 0644);
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "no ServerIP" : "no shared file");
    if (!present) unlink(kSharedFile);
    ToolRun run = RunTool("1\nY\nn\n0\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(std::string("The server address cannot be taken from ") + kSharedFile +
                           " (the file is missing or has no ServerIP); nothing was written\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Slurp(kConfFile), kHandWritten);
    EXPECT_TRUE(Restarts().empty());
  }
  Spit(kSharedFile, "ClientName = node-a\n");
  EXPECT_EQ(Slurp(kSharedFile), "ClientName = node-a\n");
}

// The readers stop at the first line of 512 characters or more. A rewrite
// must neither turn a readable line into such a line ("k=v" of 510 characters
// becomes "k = v" of 512) nor drop the keys after a line the tool could not
// read, nor write a control character it was given; a full file system must
// leave the old file as it was. In each case: the old file byte for byte, no
// restart, the reason on the console, exit 1.
TEST_F(QuvSetupConsole, RewritesThatCouldNotBeReadBackAreRefused) {
  const std::string long_value(510 - std::string("LogPath=").size(), 'p');
  const std::string grown = std::string(kHandWritten) + "LogPath=" + long_value + "\n";
  ASSERT_EQ(510u, std::string("LogPath=" + long_value).size());
  const std::string comment = "#" + std::string(599, 'c') + "\n";
  const std::string after_comment =
      std::string("ServerIP=1.1.1.1\nMasterIP=0.0.0.0\nDoubleLinkFlag=0\n") + comment + "HostName=h\nLogPath=/var/log\n";
  const char* const kShared = "ServerIP = 10.1.2.3\nClientName = node-a\n";
  struct Case {
    const char* what;
    std::string file;
    bool full_disk;
    const char* reason;
    const char* shared;  // the shared file the server address comes from
  } cases[] = {
      {"510-character line", grown, false, "would be written as a line the programs cannot read back", kShared},
      {"600-character comment", after_comment, false, "reading stopped before the end of the file", kShared},
      {"full file system", kHandWritten, true, "writing failed: No space left on device", kShared},
      // A reader that splits lines at a CR would find a key of its own there.
      {"CR in the server address", kHandWritten, false, "the entry ServerIP holds a control character",
       "ServerIP = 1.1.1.4\rX=1\n"},
      {"tab in the server address", kHandWritten, false, "the entry ServerIP holds a control character",
       "ServerIP = 1.1.1.4\tX\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(kSharedFile, c.shared);
    Spit(kConfFile, c.file);
    chmod(kConfFile, 0640);
    if (c.full_disk) {
      // A small file system of its own, filled up after the file was put there.
      ASSERT_TRUE(Sh(std::string("mount -t tmpfs -o size=64k tmpfs ") + kConfDir));
      Spit(kConfFile, c.file);
      Sh(std::string("dd if=/dev/zero of=") + kConfDir + "/filler bs=4k count=64 2>/dev/null");
    }
    ToolRun run = RunTool("1\nY\nn\n2\n0\n");
    const std::string after = Slurp(kConfFile);
    if (c.full_disk) {
      unlink((std::string(kConfDir) + "/filler").c_str());
      EXPECT_EQ(StrayFiles(), std::vector<std::string>{}) << "a temporary file was left behind";
      Sh(std::string("umount ") + kConfDir);
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(after, c.file);
    EXPECT_TRUE(Restarts().empty());
    EXPECT_NE(run.out.find(std::string("The configuration was not written to ") + kConfFile), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the file is unchanged and the agent was not restarted\n"), std::string::npos);
    // The display afterwards shows what is in the file, not what was refused.
    EXPECT_NE(run.out.find("Double Link Flag:0\n"), std::string::npos) << run.out;
  }
  // A file the tool reads whole is rewritten as before.
  Spit(kSharedFile, kShared);
  Spit(kConfFile, std::string(kHandWritten) + "LogPath=" + std::string(400, 'p') + "\n");
  ToolRun run = RunTool("1\nY\nn\n0\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(Slurp(kConfFile).find("LogPath = " + std::string(400, 'p') + "\n"), std::string::npos);
  EXPECT_EQ(Restarts(), std::vector<std::string>{"quvagent restart"});
}

TEST_F(QuvSetupConsole, FailedRewriteIsReportedAndNothingIsRestarted) {
  // No configuration directory: the rewrite cannot create its file.
  Sh(std::string("rm -rf ") + kConfDir);
  ToolRun run = RunTool("1\nn\n0\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Get log object failed(using std out): module_id = -2\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(std::string("Open Config file failed: ") + kConfFile), std::string::npos);
  EXPECT_NE(run.out.find("the file is unchanged and the agent was not restarted"), std::string::npos) << run.out;
  EXPECT_TRUE(Restarts().empty());
  struct stat st;
  EXPECT_NE(stat(kConfDir, &st), 0);

  // A link to nothing stays a link: no file holding the written keys alone takes its place.
  mkdir(kConfDir, 0755);
  const std::string gone = std::string(kConfDir) + "/gone.conf";
  ASSERT_EQ(0, symlink(gone.c_str(), kConfFile));
  run = RunTool("1\nn\n0\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("it is a link to a file that does not exist; the link was kept"), std::string::npos)
      << run.out;
  ASSERT_EQ(0, lstat(kConfFile, &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat(gone.c_str(), &st), 0);
  EXPECT_TRUE(Restarts().empty());
}

// The restart runs without the administrator's terminal, so job control cannot
// stop it halfway (under "stty tostop" a background job that writes to the
// terminal stops, as does one that reads it), and its output is shown; with
// SIGCHLD ignored at the tool's start its end is still learned. The service
// STAND-IN writes to both output streams, reads its input and tries the
// terminal itself.
TEST_F(QuvSetupConsole, RestartRunsWithoutTheTerminalAndShowsWhatItPrints) {
  const std::string service = std::string(kShimDir) + "/service";
  const std::string recording = Slurp(service);
  const std::string done = std::string(kRestartRecord) + ".done";
  Spit(service, std::string("#!/bin/sh\necho \"$*\" >> ") + kRestartRecord +
                    "\necho 'Restarting quvagent'\n"
                    "echo 'a warning' >&2\n"
                    "read answer\n"
                    "{ echo 'to the terminal' > /dev/tty; } 2>/dev/null || echo 'no terminal'\n"
                    "echo done >> " +
                    done + "\n");
  struct Case {
    const char* what;
    bool terminal;
    bool tostop;
    bool ignore_sigchld;
  } cases[] = {
      {"a terminal with tostop", true, true, false},
      {"SIGCHLD ignored at start", false, false, true},
      {"both", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kRestartRecord);
    unlink(done.c_str());
    unlink(kConfFile);
    ToolRun run;
    if (c.terminal) {
      run = RunToolOnTerminal("1\nN\n0\n", c.tostop, c.ignore_sigchld);
    } else {
      struct sigaction ignore = {}, old = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGCHLD, &ignore, &old);  // inherited by the tool
      run = RunTool("1\nN\n0\n");
      sigaction(SIGCHLD, &old, nullptr);
    }
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Restarts(), std::vector<std::string>{"quvagent restart"});
    EXPECT_EQ(Slurp(done), "done\n") << "the restart did not run to its end";
    for (const char* line : {"Restarting quvagent", "a warning", "no terminal"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--- output:\n" << run.out;
    }
    EXPECT_EQ(run.out.find("to the terminal"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("restart failed"), std::string::npos) << run.out;
  }
  unlink(done.c_str());
  Spit(service, recording);
}

// A restart that fails says so, with its own words and its exit status.
TEST_F(QuvSetupConsole, AFailedRestartIsShown) {
  const std::string service = std::string(kShimDir) + "/service";
  const std::string recording = Slurp(service);
  Spit(service, "#!/bin/sh\necho 'quvagent: unrecognized service' >&2\nexit 1\n");
  ToolRun run = RunTool("1\nN\n0\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("quvagent: unrecognized service\nservice quvagent restart failed: exit status 1\n"),
            std::string::npos)
      << run.out;
  Spit(service, recording);
}

bool PrepareNamespace() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/quvsetup-test-etc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_etc_copy = tmpl;
  if (!Sh("cp -a /etc/. " + g_etc_copy + "/")) return false;
  if (mount(g_etc_copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
  Sh("rm -rf /etc/zq_agent");
  if (mkdir("/etc/zq_agent", 0755) != 0) return false;
  if (!Sh("ip link set lo up")) return false;
  g_veth.reset(new quvtest::VethPair("qsv0", "02:00:00:00:77:01", "qsv1", "02:00:00:00:77:02"));
  if (!g_veth->ok()) return false;
  if (!Sh(std::string("ip addr add ") + kMasterIp + "/24 dev qsv0") ||
      !Sh(std::string("ip addr add ") + kSlaveIp + "/24 dev qsv1")) {
    return false;
  }
  // Stand-in for the host's service command: records what it was asked to do.
  mkdir(kShimDir, 0755);
  Spit(std::string(kShimDir) + "/service",
       std::string("#!/bin/sh\necho \"$*\" >> ") + kRestartRecord + "\n");
  chmod((std::string(kShimDir) + "/service").c_str(), 0755);
  std::string path =
      std::string(kShimDir) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  return true;
}

void CleanUp() {
  g_veth.reset();
  umount2("/run", MNT_DETACH);
  umount2("/etc", MNT_DETACH);
  if (!g_etc_copy.empty()) Sh("rm -rf " + g_etc_copy);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test listing must not need root or touch anything.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!PrepareNamespace()) {
    std::fprintf(stderr, "cannot prepare the private namespaces\n");
    CleanUp();
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  CleanUp();
  return rc;
}
