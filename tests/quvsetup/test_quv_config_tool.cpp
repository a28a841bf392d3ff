// The set-up tool's backup-server prompts, which no menu entry reaches, driven
// through the tool's own console streams.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "bl_test_support.h"
#include "quv_config_tool.h"

// One tool is built per test; Answer swaps the buffers of std::cin and std::cout so the tool's
// private prompts read a case's text and print into a string.
class QuvConfigToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool reads the agent's file at construction; what it says about it
    // is not part of these cases.
    quvtest::CaptureFd quiet(1);
    // Standard output is captured only while `quiet` lives, so only what construction prints is
    // swallowed.
    _tool.reset(new QUVConfigTool());
  }

  // Runs a prompt on `input` (then its end); the text it printed.
  template <typename Prompt>
  std::string Answer(const std::string& input, Prompt prompt) {
    std::istringstream in(input);
    std::ostringstream out;
    std::streambuf* old_in = std::cin.rdbuf(in.rdbuf());
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    // Clears any end-of-input or fail flag so the prompt starts reading from a fresh state.
    std::cin.clear();
    prompt(*_tool);
    std::cin.rdbuf(old_in);
    std::cout.rdbuf(old_out);
    // Cleared again after restoring, so the end of this case's input leaves no flag on the real
    // std::cin.
    std::cin.clear();
    return out.str();
  }
  bool ServerIP(const std::string& input, std::string* ip, std::string* printed) {
    bool ok = false;
    *printed = Answer(input, [&](QUVConfigTool& t) { ok = t._GetServerIP(*ip); });
    return ok;
  }
  bool ServerPort(const std::string& input, int* port, std::string* printed) {
    bool ok = false;
    *printed = Answer(input, [&](QUVConfigTool& t) { ok = t._GetServerPort(*port); });
    return ok;
  }

  std::unique_ptr<QUVConfigTool> _tool;
};

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(QuvConfigToolTest, BackupServerAddress) {
  const char kPrompt[] = "Enter Backup Server IP(S for skip): ";
  struct Case {
    const char* input;
    bool ok;
    const char* ip;
    size_t prompts;
  } cases[] = {
      {"S\n", true, "no set used ip", 1},
      {"s\n", true, "no set used ip", 1},
      {"10.1.2.3\n", true, "10.1.2.3", 1},
      {"server\n10.1.2.256\n10.1.2\n\n10.1.2.4\n", true, "10.1.2.4", 5},
      {"skip\nS\n", true, "no set used ip", 2},
      {"bad\n", false, nullptr, 2},  // the input ends: no answer
      {"", false, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The value is checked only when the prompt succeeded.
    std::string ip = "unset";
    std::string printed;
    EXPECT_EQ(ServerIP(c.input, &ip, &printed), c.ok);
    if (c.ok) {
      EXPECT_EQ(ip, c.ip);
    }
    EXPECT_EQ(Count(printed, kPrompt), c.prompts) << printed;
    // The output must begin with the prompt.
    EXPECT_EQ(printed.rfind(kPrompt, 0), 0u);
  }
}

TEST_F(QuvConfigToolTest, BackupServerPort) {
  const char kPrompt[] = "Enter Backup Server Port[8890](S for skip): ";
  struct Case {
    const char* input;
    bool ok;
    int port;
    // The cases expect "  9001 tail" to be taken as 9001, and an empty answer or S to keep the
    // default 8890.
    size_t prompts;
  } cases[] = {
      {"\n", true, 8890, 1},
      {"S\n", true, 8890, 1},
      {"s\n", true, 8890, 1},
      {"9000\n", true, 9000, 1},
      {"  9001 tail\n", true, 9001, 1},
      {"0\nabc\n-5\n70000\n8080\n", true, 8080, 5},
      {"abc\nS\n", true, 8890, 2},  // a rejected answer does not replace the default
      {"65535\n", true, 65535, 1},
      {"abc\n", false, 0, 2},
      {"", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int port = -7;
    std::string printed;
    EXPECT_EQ(ServerPort(c.input, &port, &printed), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(Count(printed, kPrompt), c.prompts) << printed;
  }
}

}  // namespace
