// The quvhasim program: waits for an agent's handshake, sends a request file
// and prints the reply; rejects bad usage and files that are not JSON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bl_wire_magic.h"
#include "hasim_test_client.h"

using namespace hasim_test;

namespace {

// Built from the QUV_BINARY_DIR compile definition, so the test runs the program from the build
// tree.
const std::string kProgram = std::string(QUV_BINARY_DIR) + "/tools/quvhasim";
const std::string kUuid = "5d6c7b8a-9f0e-1d2c-3b4a-596877665544";

// The program with its standard output and error on one pipe.
class Program {
 public:
  // The pipe is made with O_CLOEXEC so its original ends close at exec. dup2 copies do not inherit
  // that flag, so the program keeps them as fds 1 and 2. When pipe2 fails, no child is started and
  // both members stay -1.
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kProgram.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      // Exit status 127 tells a failed execv apart from the program's own exit codes.
      _exit(127);
    }
    // The parent drops the write end so a read sees end of file once the program and any children
    // holding the pipe have exited; Wait depends on that.
    close(fds[1]);
    _out = fds[0];
  }
  // Wait sets _pid to -1 after reaping, so only a program still running is killed here.
  ~Program() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) close(_out);
  }

  // Reads output until it contains `text` or `timeout_ms` passes.
  bool WaitOutput(const std::string& text, int timeout_ms = 5000) {
    // One deadline for the whole loop; each poll gets only the time left.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{_out, POLLIN, 0};
      // A timeout or a poll error ends the wait with false.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      ssize_t n = read(_out, buf, sizeof(buf));
      // At end of file or on a read error, the result depends only on what was already read.
      if (n <= 0) return output.find(text) != std::string::npos;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Exit status, or -1 when it does not end within `timeout_ms`.
  int Wait(int timeout_ms = 5000) {
    // "\x01" never appears in the output, so this reads everything until end of file or the
    // timeout. Then waitpid is polled every 10 ms, 500 times for the default 5000. Death by a
    // signal also gives -1.
    WaitOutput("\x01", timeout_ms);  // drain until the pipe closes
    for (int i = 0; i < timeout_ms / 10; ++i) {
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Everything read so far, kept across calls for the tests to search.
  std::string output;

 private:
  pid_t _pid = -1;
  int _out = -1;
};

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, before the program is
  // started.
  std::ofstream(path) << text;
}

TEST(HaSimProgram, SendsTheRequestFileAndPrintsTheReply) {
  TempDir dir;
  std::string request = dir.File("status.json");
  WriteFile(request, "{\n  \"control_type\": 4,\n  \"control_code\": 10\n}\n");
  // Port 0 lets the system choose one; the program prints it on its first line.
  Program prog({"--listen", "127.0.0.1:0", "--request", request, "--seq", "5", "--wait", "10",
                "--timeout", "10"});
  ASSERT_TRUE(prog.WaitOutput("\n")) << prog.output;
  size_t at = prog.output.find(" port ");
  ASSERT_NE(at, std::string::npos) << prog.output;
  // atoi stops at the first character that is not a digit, after the port number.
  int port = std::atoi(prog.output.c_str() + at + 6);
  ASSERT_GT(port, 0);

  Client agent;
  ASSERT_TRUE(agent.Connect(static_cast<uint16_t>(port)));
  // The program holds the request until this handshake arrives.
  ASSERT_TRUE(agent.Send(Packet(kUuid, 0, fw::FW_PACKET_MAGIC_NUM, 0,
                                Envelope(1, "{\"control_type\":1,\"control_code\":0}"))));
  Received req;
  ASSERT_TRUE(agent.Read(&req));
  EXPECT_EQ(req.seq, 5u);
  EXPECT_EQ(req.MsgType(), 2);
  // The file is sent byte for byte, newlines included, not rewritten.
  EXPECT_EQ(req.Text(), "{\n  \"control_type\": 4,\n  \"control_code\": 10\n}\n");
  // A reply carrying the request's sequence 5 ends the program with status 0.
  ASSERT_TRUE(agent.Send(Packet(kUuid, 5, fw::FW_PACKET_MAGIC_NUM, 0,
                                Envelope(3, "{\"control_type\":4,\"control_code\":10,\"error_code\":0}"))));
  EXPECT_EQ(prog.Wait(), 0) << prog.output;
  EXPECT_NE(prog.output.find("handshake from " + kUuid), std::string::npos) << prog.output;
  EXPECT_NE(prog.output.find("{\"control_type\":1,\"control_code\":0}"), std::string::npos);
  EXPECT_NE(prog.output.find("reply to sequence 5:\n{\"control_type\":4,\"control_code\":10,\"error_code\":0}"),
            std::string::npos)
      << prog.output;
}

// Each usage error names the argument at fault, then shows the usage.
TEST(HaSimProgram, UsageErrorsNameTheArgumentAtFault) {
  TempDir dir;
  std::string good = dir.File("good.json");
  WriteFile(good, "{\"control_type\": 4, \"control_code\": 10}");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, "quvhasim: --request is missing"},
      {{"--request", good}, "quvhasim: --listen is missing"},
      {{"--listen", "127.0.0.1:0", "--request"}, "quvhasim: --request needs a value"},
      {{"--listen", "127.0.0.1:0", "--request", good, "--port", "9000"}, "quvhasim: unknown argument \"--port\""},
      {{"status.json"}, "quvhasim: unknown argument \"status.json\""},
      {{"--listen", "127.0.0.1", "--request", good}, "quvhasim: bad value for --listen: \"127.0.0.1\""},
      {{"--listen", "[::1]9000", "--request", good}, "quvhasim: bad value for --listen: \"[::1]9000\""},
      {{"--listen", "127.0.0.1:0", "--request", good, "--type", "x"},
       "quvhasim: bad value for --type: \"x\" (a whole number from 0 to 2147483647)"},
      {{"--listen", "127.0.0.1:0", "--request", good, "--wait", "0"},
       "quvhasim: bad value for --wait: \"0\" (a whole number from 1 to 86400)"},
      {{"--listen", "127.0.0.1:0", "--request", good, "--seq", "-1"}, "quvhasim: bad value for --seq: \"-1\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.says);
    Program prog(tc.args);
    EXPECT_EQ(prog.Wait(), 2);
    // rfind(text, 0) == 0 holds only when the output starts with text.
    EXPECT_EQ(prog.output.rfind(tc.says, 0), 0u) << prog.output;
    EXPECT_NE(prog.output.find("\nusage: quvhasim"), std::string::npos) << prog.output;
  }
  Program help({"--help"});
  // --help exits with 0 and starts with the usage text.
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.output.rfind("usage: quvhasim", 0), 0u) << help.output;
}

// Bad request files exit with 1, not the usage status 2.
TEST(HaSimProgram, RejectsRequestFilesThatAreNotJson) {
  TempDir dir;
  std::string bad = dir.File("bad.json");
  WriteFile(bad, "{\"control_type\": 4,");
  struct Case {
    std::string file;
    const char* says;
  } cases[] = {
      {bad, "is not JSON"},
      {dir.path() + "/none.json", "cannot read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.says);
    Program prog({"--listen", "127.0.0.1:0", "--request", tc.file});
    EXPECT_EQ(prog.Wait(), 1);
    EXPECT_NE(prog.output.find(tc.says), std::string::npos) << prog.output;
  }
}

}  // namespace
