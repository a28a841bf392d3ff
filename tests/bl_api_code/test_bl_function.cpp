// Command runners against a real /bin/sh and real programs, the sleep, and the small
// host queries. After every run no child may be left unreaped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_regex.h"

namespace {

using bl::BlFunction;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// True when this process has no child left, reaped or not.
bool NoChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The standard signals (1-31) in a signal-set field of /proc/<pid>/status. The C
// library's two internal real-time signals (32 and 33) are left to it.
unsigned long long StandardSignals(const std::string& status, const std::string& key);

std::string StatusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "missing";
  size_t start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

unsigned long long StandardSignals(const std::string& status, const std::string& key) {
  std::string field = StatusField(status, key);
  if (field.size() != 16) return ~0ULL;
  return std::stoull(field, nullptr, 16) & 0x7fffffffULL;  // bit n-1 is signal n
}

// Blocks and ignores the signals a daemon blocks, and opens a descriptor without
// close-on-exec, for the lifetime of the object; the child must see none of it.
class HostileParentState {
 public:
  HostileParentState() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGUSR1}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &_old_mask);
    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &_old_pipe);
    sigaction(SIGHUP, &ign, &_old_hup);
    _leaked_fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
  }
  ~HostileParentState() {
    close(_leaked_fd);
    sigaction(SIGPIPE, &_old_pipe, nullptr);
    sigaction(SIGHUP, &_old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
  }
  int leaked_fd() const { return _leaked_fd; }

 private:
  sigset_t _old_mask;
  struct sigaction _old_pipe;
  struct sigaction _old_hup;
  int _leaked_fd = -1;
};

TEST(BlFunctionShellTest, TextFormResults) {
  struct Case {
    const char* cmd;
    bool ok;
    const char* output;
  } cases[] = {
      {"echo abc", true, "abc\n"},
      {"exit 3", true, ""},                            // the exit status is not looked at
      {"printf 'a\\000b'", true, "a"},                 // kept up to the first NUL
      {"quv-no-such-command-here", true, ""},          // the shell's complaint is not captured
      {"echo out; echo err >&2", true, "out\n"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(BlFunction::ExeSystem(c.cmd, &out), c.ok) << c.cmd;
    EXPECT_EQ(out, c.output) << c.cmd;
    EXPECT_TRUE(NoChildren()) << c.cmd;
  }
  std::string out = "untouched";
  EXPECT_FALSE(BlFunction::ExeSystem("", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(BlFunction::ExeSystem("echo x", nullptr));
  EXPECT_FALSE(BlFunction::ExeCmd("echo x", nullptr));
}

TEST(BlFunctionShellTest, ExeCmdJoinsErrorOutputUnlessRedirected) {
  std::string out;
  EXPECT_TRUE(BlFunction::ExeCmd("ls /quv-missing-directory", &out));
  EXPECT_NE(out.find("/quv-missing-directory"), std::string::npos) << out;
  EXPECT_TRUE(BlFunction::ExeCmd("(echo out; echo err >&2)", &out));
  EXPECT_EQ(out, "out\nerr\n");
  // The command already redirects its error output: nothing is added.
  EXPECT_TRUE(BlFunction::ExeCmd("ls /quv-missing-directory 2>/dev/null", &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(BlFunction::ExeCmd("(echo out; echo err >&2) 2>/dev/null", &out));
  EXPECT_EQ(out, "out\n");
  EXPECT_TRUE(NoChildren());
}

TEST(BlFunctionShellTest, OutputCapOfOneMebibyte) {
  struct Case {
    const char* cmd;
    bool ok;
    size_t size;
  } cases[] = {
      {"head -c 1048575 /dev/zero | tr '\\000' a", true, 1048575},
      {"head -c 1048576 /dev/zero | tr '\\000' a", false, 1048576},
      // Far more than the cap: the writer is ended, not waited for forever.
      {"yes aaaaaaaaaaaaaaa | head -c 8000000", false, 1048576},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(BlFunction::ExeSystem(c.cmd, &out), c.ok) << c.cmd;
    EXPECT_EQ(out.size(), c.size) << c.cmd;
    EXPECT_EQ(out.find_first_not_of(out.empty() ? "" : out.substr(0, 1) + "\n"), std::string::npos);
    EXPECT_TRUE(NoChildren()) << c.cmd;
  }
}

// Output arriving in many pieces is kept in order: of 2 MiB, the first 1 MiB
// exactly, and the result says the output did not end.
TEST(BlFunctionShellTest, TwoMebibytesKeepTheFirstOne) {
  std::string full;
  for (int i = 1; full.size() < 2 * bl::kSHELL_OUTPUT_BUFFER; ++i) full += std::to_string(i) + "\n";
  const std::string first = full.substr(0, bl::kSHELL_OUTPUT_BUFFER);
  const std::string count = std::to_string(std::count(full.begin(), full.end(), '\n'));

  std::string out;
  EXPECT_FALSE(BlFunction::ExeSystem("seq 1 " + count, &out));
  EXPECT_TRUE(out == first) << out.size();
  bl::BlExecResult r;
  EXPECT_FALSE(BlFunction::ExeArgv({"seq", "1", count}, &r));
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.output == first) << r.output.size();
  EXPECT_TRUE(NoChildren());
}

TEST(BlFunctionShellTest, VectorFormsAndExitCodes) {
  std::vector<std::string> lines;
  EXPECT_TRUE(BlFunction::ExeSystem("printf 'a\\n\\nb'", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(BlFunction::ExeSystem("echo c", lines));  // appended behind
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "c"}));

  lines.clear();
  EXPECT_TRUE(BlFunction::ExeSystem("head -c 2000 /dev/zero | tr '\\000' x; echo", lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 1023u);
  EXPECT_EQ(lines[1].size(), 977u);

  struct Case {
    const char* cmd;
    bool vector_ok;
    int code;
  } cases[] = {
      {"true", true, 0},
      {"exit 3", false, 3},
      {"quv-no-such-command-here 2>/dev/null", false, 127},
      {"kill -9 $$", false, 9},
      {"kill -TERM $$", false, 15},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(BlFunction::ExeSystem(c.cmd, out), c.vector_ok) << c.cmd;
    EXPECT_EQ(BlFunction::ExeSystem2(c.cmd, out), c.code) << c.cmd;
    EXPECT_TRUE(NoChildren()) << c.cmd;
  }
  EXPECT_FALSE(BlFunction::ExeSystem("", lines));
  EXPECT_EQ(BlFunction::ExeSystem2("", lines), -1);
}

TEST(BlFunctionShellTest, ChildStartsWithCleanSignalsAndDescriptors) {
  HostileParentState hostile;
  std::string status;
  // Read by the shell itself with built-ins only: a helper program reading the
  // shell's status could catch it in the middle of a fork, when it briefly blocks
  // signals of its own accord.
  ASSERT_TRUE(BlFunction::ExeSystem(
      "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '\\n%s %s' \"$k\" \"$v\";; esac; done "
      "< /proc/self/status; echo",
      &status));
  EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StandardSignals(status, "SigIgn"), 0u);

  std::vector<std::string> fds;
  ASSERT_TRUE(BlFunction::ExeSystem("ls /proc/$$/fd", fds));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "leaked fd " << hostile.leaked_fd();

  // The same through the argument-vector runner, the program reading its own state.
  bl::BlExecResult r;
  ASSERT_TRUE(BlFunction::ExeArgv({"cat", "/proc/self/status"}, &r));
  EXPECT_EQ(StatusField(r.output, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StandardSignals(r.output, "SigIgn"), 0u);
  ASSERT_TRUE(BlFunction::ExeArgv({"/bin/sh", "-c", "ls /proc/$$/fd"}, &r));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(NoChildren());
}

TEST(BlFunctionArgvTest, TextWithShellSyntaxIsPassedUnchanged) {
  const std::string text = "it's \"quoted\" $(touch /tmp/quv-pwned) `id` ; rm -rf x | y && z > w $HOME \\n *";
  bl::BlExecResult r;
  ASSERT_TRUE(BlFunction::ExeArgv({"printf", "%s", text}, &r));
  EXPECT_EQ(r.output, text);
  EXPECT_EQ(r.lines, (std::vector<std::string>{text}));
  EXPECT_EQ(r.exit_code, 0);
  struct stat st;
  EXPECT_NE(stat("/tmp/quv-pwned", &st), 0);
}

TEST(BlFunctionArgvTest, ResultsAndExitStatus) {
  bl::BlExecResult r;
  EXPECT_FALSE(BlFunction::ExeArgv({"sh", "-c", "echo partial; exit 7"}, &r));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.output, "partial\n");

  EXPECT_FALSE(BlFunction::ExeArgv({"sh", "-c", "kill -9 $$"}, &r));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, 9);

  EXPECT_FALSE(BlFunction::ExeArgv({"quv-no-such-program"}, &r));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.spawn_error, ENOENT);
  EXPECT_EQ(r.exit_code, 127);

  EXPECT_FALSE(BlFunction::ExeArgv({}, &r));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(BlFunction::ExeArgv({""}, nullptr));

  // Error output is captured only on request.
  EXPECT_TRUE(BlFunction::ExeArgv({"sh", "-c", "echo out; echo err >&2"}, &r, true));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"out", "err"}));
  EXPECT_TRUE(BlFunction::ExeArgv({"sh", "-c", "echo out; echo err 2>/dev/null >&2"}, &r));
  EXPECT_EQ(r.output, "out\n");

  EXPECT_TRUE(BlFunction::ExeArgv({"true"}, nullptr));
  EXPECT_TRUE(NoChildren());
}

TEST(BlFunctionArgvTest, OutputCap) {
  bl::BlExecResult r;
  EXPECT_FALSE(BlFunction::ExeArgv({"head", "-c", "1048576", "/dev/zero"}, &r));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.output.size(), 1048576u);
  EXPECT_TRUE(BlFunction::ExeArgv({"head", "-c", "1048575", "/dev/zero"}, &r));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.output.size(), 1048575u);
  EXPECT_EQ(r.output, std::string(1048575, '\0'));  // bytes kept as written
  EXPECT_FALSE(BlFunction::ExeArgv({"yes"}, &r));
  EXPECT_EQ(r.output.size(), 1048576u);
  EXPECT_NE(r.term_signal, 0);  // ended by the closed pipe
  EXPECT_TRUE(NoChildren());
}

TEST(BlFunctionArgvTest, PathLookupFindsAShim) {
  char dir_template[] = "/tmp/quv-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string shim = dir + "/quv-shim-tool";
  {
    // Stand-in program for a host tool.
    std::ofstream f(shim);
    f << "#!/bin/sh\necho \"shim:$1\"\n";
  }
  chmod(shim.c_str(), 0755);
  const char* old = getenv("PATH");
  std::string old_path = old != nullptr ? old : "";
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  bl::BlExecResult r;
  bool ok = BlFunction::ExeArgv({"quv-shim-tool", "a b"}, &r);
  setenv("PATH", old_path.c_str(), 1);
  unlink(shim.c_str());
  rmdir(dir.c_str());
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.output, "shim:a b\n");
}

void OnAlarm(int) {}

TEST(BlFunctionTest, MSleep) {
  auto start = Clock::now();
  BlFunction::BlMSleep(-5);
  BlFunction::BlMSleep(0);
  EXPECT_LT(ElapsedMs(start), 1000);

  // A signal in the middle of the sleep does not shorten it.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnAlarm;  // no SA_RESTART
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  struct itimerval timer;
  memset(&timer, 0, sizeof(timer));
  timer.it_value.tv_usec = 20000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  start = Clock::now();
  BlFunction::BlMSleep(150);
  long elapsed = ElapsedMs(start);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(elapsed, 149);
}

TEST(BlFunctionTest, Uuids) {
  std::string a = BlFunction::BlGenerateUUID();
  EXPECT_TRUE(bl::BlRegex::MatchConent(a, "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")) << a;
  std::string b = BlFunction::BlGenerateUUID2();
  std::string c = BlFunction::BlGenerateUUID2();
  EXPECT_TRUE(bl::BlRegex::MatchConent(b, "^[0-9a-f]{32}$")) << b;
  EXPECT_NE(b, c);
}

TEST(BlFunctionTest, IsValidIP) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"0.1.2.3", false}, {"1.2.3.0", true},    {"001.2.3.4", true}, {"1.2.3", false},
      {"256.1.1.1", false}, {"192.168.10.254", true}, {"10.0.0.1 ", false}, {"", false},
      {"fe80::1", true},  {":", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BlFunction::IsValidIP(c.ip), c.want) << c.ip;
}

TEST(BlFunctionTest, DiskIdOfNoDriveIsEmpty) {
  EXPECT_EQ(BlFunction::BlGetHardDiskIDByName("/quv-no-such-device"), "");
  EXPECT_EQ(BlFunction::BlGetHardDiskIDByName("/dev/null"), "");
}

// A TCP listener on a loopback address and a port chosen by the kernel.
class TestListener {
 public:
  explicit TestListener(bool v6) {
    _fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    }
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(_fd, 1) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    _port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~TestListener() { Close(); }
  void Close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

TEST(BlFunctionPort, HeldPortIsInUseAndReleasedPortIsNot) {
  for (bool v6 : {false, true}) {
    const std::string ip = v6 ? "::1" : "127.0.0.1";
    TestListener listener(v6);
    ASSERT_GT(listener.port(), 0) << ip;
    EXPECT_TRUE(BlFunction::CheckPortIsInUse(ip, listener.port())) << ip;
    listener.Close();
    EXPECT_FALSE(BlFunction::CheckPortIsInUse(ip, listener.port())) << ip;
    // The probe released the port again.
    TestListener again(v6);
    EXPECT_GT(again.port(), 0);
  }
}

TEST(BlFunctionPort, UnusableAddressesCountAsInUse) {
  EXPECT_TRUE(BlFunction::CheckPortIsInUse("not-an-address", 0));
  EXPECT_TRUE(BlFunction::CheckPortIsInUse("127.0.0.1", 70000));
  EXPECT_TRUE(BlFunction::CheckPortIsInUse("127.0.0.1", -1));
  // An address this host does not have cannot be bound.
  EXPECT_TRUE(BlFunction::CheckPortIsInUse("192.0.2.1", 0));
}

}  // namespace
