// QUVConfigTool: the console dialogue of quvsetup. It shows and sets the
// agent's link settings (double link with its master and slave client
// addresses, the server address copied from the shared client-agent file) in
// the agent configuration file and restarts the agent service.
//
// Owns only the configuration file's path; the file's contents live in the
// tool's configuration copy (QuvSetupConfig). Single-threaded: all dialogue is
// on standard input and standard output. Bad answers are asked again; at the end
// of standard input a set-up is left without writing. A set-up that cannot write
// (no server address in the shared file, a file the tool cannot read whole, a
// failed rewrite) says so on the console, keeps the old file, does not restart
// the agent and makes Failed() true, so the program exits non-zero.
#pragma once

#include <string>
#include <vector>

#include "bl_network_mgt.h"

#define DEFAULT_AGENT_CONFIG_PATH "/etc/zq_agent/vornask_quvagent/"
#define DEFAULT_SERVER_PORT 8890

class QUVConfigTool {
 public:
  QUVConfigTool();

  void PrintUsage();
  // 0, or 1 when the settings could not be written.
  int SetConifigInfo();
  int ReadConfigInfo();
  // Reads one line of at most maxLen - 1 characters (a longer line is left
  // for the next call); returns its length.
  int GetUserInput(char* buffer, int maxLen);
  // A set-up of this run could not write its settings.
  bool Failed() const { return _failed; }

 private:
  // False when standard input ended before an answer was accepted, or when
  // the host's addresses cannot be listed; the outputs are then not to be used.
  bool _GetClientDoubleLinkIpSet(std::string& master_ip, std::string& slave_ip,
                                 int& double_link_flag);
  bool _ValidateIP(const char* ip);
  bool _CheckRange(int num, int min, int max);
  bool _IsIpExist(const std::string& check_ip, const std::vector<bl::BlNicInfo>& local_ip_list);
  // Runs "service quvagent restart" without the terminal (bounded by its
  // limit), shows its output and, when it did not succeed, why. True when it
  // exited with 0.
  bool _RestartService();
  // The backup server's address and port prompts, which no menu entry
  // reaches. The address is a valid IPv4 text or "no set used ip" (skipped);
  // the port is 1 to 65535, DEFAULT_SERVER_PORT when skipped. False at the end
  // of standard input, the output then not to be used.
  bool _GetServerIP(std::string& ip);
  bool _GetServerPort(int& port);
  // False at the end of standard input.
  bool _ReadLine(std::string* line);

  friend class QuvConfigToolTest;  // drives the prompts no menu entry reaches

  std::string _config_file;
  bool _failed;
};
