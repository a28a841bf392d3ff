/*
 * Runs the quvsetup console dialogue: PrintUsage loops over a numbered menu, and each entry works
 * on the QuvSetupConfig singleton that the constructor loads from _config_file. A set-up follows
 * this order: confirm a reset when a master address is already stored, collect the double-link
 * answers, take the server address from the shared client-agent file, reload the configuration,
 * set its keys, rewrite the file and restart the agent. Any set-up that cannot write sets _failed,
 * which main turns into the exit status.
 */
#include "quv_config_tool.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_util.h"
#include "quv_agent_config.h"
#include "quv_setup_config.h"
#include "zq_agent_config.h"

namespace {

// Stored as both master and slave address when double link is declined.
const char* const kNoAddress = "0.0.0.0";

// True when the last read from standard input found nothing but its end.
bool InputEnded(int length) { return length == 0 && std::cin.eof(); }

}  // namespace

// A load failure, such as a missing file, is only reported here; the tool goes on with an empty
// map, and SetConifigInfo later decides whether it may write.
QUVConfigTool::QUVConfigTool()
    : _config_file(std::string(DEFAULT_AGENT_CONFIG_PATH) + quv::QUV_AGENT_CONFIG_FILE), _failed(false) {
  if (!quv::QuvSetupConfig::Instance().Init(_config_file)) {
    std::printf("Init config file failed , the file path is:%s\n", _config_file.c_str());
    std::fflush(stdout);
  }
}

// Clearing first lets a line longer than maxLen - 1 be read on: getline stores maxLen - 1
// characters and sets failbit, and the rest of the line stays for the next call. At the end of
// input the result is 0 with eof set.
int QUVConfigTool::GetUserInput(char* buffer, int maxLen) {
  std::cin.clear();
  std::cin.getline(buffer, maxLen);
  buffer[maxLen - 1] = '\0';
  return static_cast<int>(std::strlen(buffer));
}

// A std::string line has no length limit; an empty line is accepted (true, empty text), and only
// an input error or the end of input gives false.
bool QUVConfigTool::_ReadLine(std::string* line) {
  std::cin.clear();
  line->clear();
  if (!std::getline(std::cin, *line)) return false;
  return true;
}

void QUVConfigTool::PrintUsage() {
  for (;;) {
    std::cout << "+--------------------------------------------+\n"
              << "*           QUV Agent Setup Tool V1.0        *\n"
              << "+--------------------------------------------+\n"
              << "* [1]\tSetup  Agent Configuration           *\n"
              << "* [2]\tDisplay Agent Configuration          *\n"
              << "* [0]\tQuit                                 *\n"
              << "+--------------------------------------------+\n"
              << "+>:" << std::flush;
    // An empty line, text without a number, or the end of input all make atoi yield 0, so each of
    // them quits the menu.
    char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
    GetUserInput(buffer, sizeof(buffer));
    // Only the low byte of the number counts, so 257 chooses 1.
    const int8_t choice = static_cast<int8_t>(std::atoi(buffer));
    if (choice == 0) return;
    if (choice == 1) {
      SetConifigInfo();
    } else if (choice == 2) {
      ReadConfigInfo();
    } else {
      std::cout << "Illegal request" << std::endl;
    }
  }
}

// Shows the in-memory copy as loaded at start-up or after the last write. The existence check
// comes after the reads, so a missing file prints the "not configured" line whatever the map
// holds.
int QUVConfigTool::ReadConfigInfo() {
  quv::QuvSetupConfig& config = quv::QuvSetupConfig::Instance();
  std::string master_ip;
  std::string slave_ip;
  int flag = 0;  // shown as 0 when the file has no flag
  config.GetValueAsString(quv::QUV_AGENT_CONFIG_MASTER_IP, &master_ip);
  config.GetValueAsString(quv::QUV_AGENT_CONFIG_SLAVE_IP, &slave_ip);
  config.GetValueAsNum(quv::QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG, &flag);
  if (!bl::BlFile::BlFileIsExist(_config_file)) {
    std::cout << "This QUVAgent is not configured" << std::endl;
    return 0;
  }
  std::cout << "Double Link Flag:" << flag << std::endl;
  if (flag != 0) {
    std::cout << "Master IP:" << master_ip << std::endl;
    std::cout << "Slave IP:" << slave_ip << std::endl;
  }
  return 0;
}

// The reset question is asked only when a master address is stored. An answer starting with y or n
// in either case decides, and anything else asks again. Declining or reaching the end of input
// returns 0 without marking a failure.
int QUVConfigTool::SetConifigInfo() {
  quv::QuvSetupConfig& config = quv::QuvSetupConfig::Instance();
  std::string master_ip;
  config.GetValueAsString(quv::QUV_AGENT_CONFIG_MASTER_IP, &master_ip);
  if (!master_ip.empty()) {
    for (;;) {
      std::cout << "Configuration is already exist, do you want to reset?" << std::endl;
      std::cout << "*Y/N:>" << std::flush;
      char answer[512];
      std::memset(answer, 0, sizeof(answer));
      int length = GetUserInput(answer, sizeof(answer));
      if (InputEnded(length)) return 0;
      const int first = std::toupper(static_cast<unsigned char>(answer[0]));
      if (first == 'N') return 0;
      if (first == 'Y') break;
    }
  }

  std::string slave_ip;
  int double_link_flag = 0;
  // master_ip is overwritten here; a false result (input ended or addresses not listable) leaves
  // without writing and without failure.
  if (!_GetClientDoubleLinkIpSet(master_ip, slave_ip, double_link_flag)) return 0;

  std::string server_ip;
  {
    ZqSysConfig shared;
    server_ip = shared.GetServerIP();
  }
  if (server_ip.empty()) {
    std::cout << "The server address cannot be taken from " << ZqSysConfig::GetQxConfFile()
              << " (the file is missing or has no ServerIP); nothing was written" << std::endl;
    _failed = true;
    return 1;
  }

  // Reload so keys changed on disk since the start are written back as they are now.
  if (!config.Init(_config_file) && bl::BlFile::BlFileIsExist(_config_file)) {
    std::cout << "Cannot read " << _config_file << "; nothing was written" << std::endl;
    _failed = true;
    return 1;
  }
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_SERVER_IP, server_ip);
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_MASTER_IP, master_ip);
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_MASTER_PORT, "0");
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_SLAVE_IP, slave_ip);
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_SLAVE_PORT, "0");
  config.SetKeyValue(quv::QUV_AGENT_CONFIG_DOUBLE_LINK_FLAG, std::to_string(double_link_flag));
  // Any method other than 1 rewrites. On failure the reload drops the keys set above, so memory
  // matches the unchanged file again.
  if (!config.UpdateConfig(2)) {
    // The old file is as it was; restarting would only restart the old settings.
    std::cout << "The configuration was not written to " << _config_file << ": " << config.LastError()
              << "; the file is unchanged and the agent was not restarted" << std::endl;
    _failed = true;
    config.Init(_config_file);
    return 1;
  }
  // The restart's result does not change the return value or _failed; only its console output
  // reports it.
  _RestartService();
  return 0;
}

bool QUVConfigTool::_GetClientDoubleLinkIpSet(std::string& master_ip, std::string& slave_ip,
                                              int& double_link_flag) {
  std::cout << "Set client double link(Y/N): " << std::flush;
  bool double_link = false;
  for (;;) {
    std::string answer;
    if (!_ReadLine(&answer)) return false;
    if (answer == "Y" || answer == "y") {
      double_link = true;
      break;
    }
    if (answer == "N" || answer == "n") break;
    std::cout << "Input error , please input Y/N: " << std::flush;
  }

  std::vector<bl::BlNicInfo> local_ip_list;
  // Only IPv4 addresses can be link addresses.
  if (!bl::NetWorkMgt::ScanAllNetWorkInfo(local_ip_list, bl::BL_ADDR_IPV4_ONLY)) {
    std::cout << "get local ip info failed" << std::endl;
    return false;
  }

  double_link_flag = double_link ? 1 : 0;
  if (!double_link) {
    std::cout << "Don't config double link" << std::endl;
    master_ip = kNoAddress;
    slave_ip = kNoAddress;
    return true;
  }
  std::cout << "Set the double link connection, please confirm that the IP will not configured "
               "on quvluter task"
            << std::endl;

  // The master address must be valid IPv4 text and must be held by this host; each rejected answer
  // prints why and asks again.
  for (;;) {
    std::cout << "Enter master client IP: " << std::flush;
    std::string ip;
    if (!_ReadLine(&ip)) return false;
    if (!_ValidateIP(ip.c_str())) {
      std::printf("the input ip :%s is not valid,please input the right ip\n", ip.c_str());
    } else if (!_IsIpExist(ip, local_ip_list)) {
      std::printf("the ip(%s) is not exist,please input useful ip address\n", ip.c_str());
    } else {
      master_ip = ip;
      break;
    }
    std::fflush(stdout);
  }
  // The slave has the same checks as the master and must also differ from it, compared as text.
  for (;;) {
    std::cout << "Enter salve client IP: " << std::flush;
    std::string ip;
    if (!_ReadLine(&ip)) return false;
    if (!_ValidateIP(ip.c_str())) {
      std::printf("the input ip :%s is not valid,please input the right ip\n", ip.c_str());
    } else if (ip == master_ip) {
      std::printf("the ip(%s) is same as master ip ,please input different ip address\n",
                  ip.c_str());
    } else if (!_IsIpExist(ip, local_ip_list)) {
      std::printf("the ip(%s) is not exist,please input useful ip address\n", ip.c_str());
    } else {
      slave_ip = ip;
      break;
    }
    std::fflush(stdout);
  }
  return true;
}

bool QUVConfigTool::_ValidateIP(const char* ip) {
  if (ip == nullptr) return false;
  int part[4] = {-1, -1, -1, -1};
  // Fields sscanf does not fill keep -1 and fail the range check; for example, "10.0.1" leaves
  // part[3] at -1 and is rejected.
  std::sscanf(ip, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
  for (int p : part) {
    if (!_CheckRange(p, 0, 255)) return false;
  }
  return true;
}

bool QUVConfigTool::_CheckRange(int num, int min, int max) { return num >= min && num <= max; }

bool QUVConfigTool::_IsIpExist(const std::string& check_ip,
                               const std::vector<bl::BlNicInfo>& local_ip_list) {
  for (const bl::BlNicInfo& nic : local_ip_list) {
    for (const bl::IPInfo& info : nic.ipinfo_list) {
      if (info.ip == check_ip) return true;
    }
  }
  return false;
}

bool QUVConfigTool::_RestartService() {
  std::cout << std::flush;
  // The restart runs without the administrator's terminal (a session of its own,
  // standard input from /dev/null), so job control cannot stop it halfway
  // between the agent's stop and its start; what it prints is shown here.
  bl::BlExecResult run;
  const bool ok = bl::BlFunction::ExeArgv({"service", "quvagent", "restart"}, &run, true, bl::kBL_TOOL_LIMIT_CHANGE_MS);
  std::cout << run.output;
  // Ends partial output with a line feed so the failure reason starts on its own line.
  if (!run.output.empty() && run.output.back() != '\n') std::cout << '\n';
  if (!ok) {
    std::cout << "service quvagent restart failed: ";
    // The causes are tried in order: not started, timed out, killed by a signal, then exit status.
    // A negative exit code means the end is unknown.
    if (!run.started) {
      std::cout << "it could not be run (" << std::strerror(run.spawn_error) << ")";
    } else if (run.timed_out) {
      std::cout << "it did not finish within " << bl::kBL_TOOL_LIMIT_CHANGE_MS / 1000 << " s and was ended";
    } else if (run.term_signal != 0) {
      std::cout << "it was ended by signal " << run.term_signal;
    } else if (run.exit_code >= 0) {
      std::cout << "exit status " << run.exit_code;
    } else {
      std::cout << "its end could not be learned";
    }
    std::cout << std::endl;
  }
  std::cout << std::flush;
  return ok;
}

// Invalid text asks again without any message; only S/s or the end of input leaves the loop
// without an address.
bool QUVConfigTool::_GetServerIP(std::string& ip) {
  for (;;) {
    std::cout << "Enter Backup Server IP(S for skip): " << std::flush;
    if (!_ReadLine(&ip)) return false;
    if (ip == "S" || ip == "s") {
      ip = "no set used ip";
      return true;
    }
    if (_ValidateIP(ip.c_str())) return true;
  }
}

bool QUVConfigTool::_GetServerPort(int& port) {
  // The default is set before the prompt, so an empty answer or a skip returns
  // DEFAULT_SERVER_PORT; a number outside 1 to 65535, such as 70000, asks again.
  port = DEFAULT_SERVER_PORT;
  for (;;) {
    std::cout << "Enter Backup Server Port[" << DEFAULT_SERVER_PORT << "](S for skip): "
              << std::flush;
    std::string answer;
    if (!_ReadLine(&answer)) return false;
    if (answer.empty() || answer == "S" || answer == "s") return true;
    // A rejected answer leaves the port as it was, so a later skip keeps it.
    const int number = bl::BlUtil::BlStringToNum<int>(answer);
    if (_CheckRange(number, 1, 65535)) {
      port = number;
      return true;
    }
  }
}
