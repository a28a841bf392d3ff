// The readers of the configuration files on any file content: the key=value
// file itself (every getter), the agent's own keys and the framework's link
// settings (both with their number rules). A value a getter accepts as a
// number must read back the same through the strict parser.
#include <cstdint>
#include <string>

#include "bf_client_config.h"
#include "bl_config_file.h"
#include "bl_util.h"
#include "fuzz_support.h"
#include "quv_agent_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = quvfuzz::ScratchPath("conf");
  quvfuzz::WriteScratch(path, data, size);

  bl::BlConfigFile file;
  if (file.InitConfig(const_cast<char*>(path.c_str()))) {
    for (const char* key : {"ServerIP", "ServerPort", "HostName", "LogOutLevel", "", "#"}) {
      std::string text;
      int number = 0;
      unsigned long big = 0;
      std::string word;
      file.GetValueAsString(key, &text);
      file.GetValueAsNum(key, &number);
      file.GetValueAsNum(key, &big);
      file.GetValueAsNum(key, &word);
      long long strict = 0;
      if (bl::BlUtil::BlParseInt(text, -2147483648LL, 2147483647LL, &strict) && strict != number) {
        quvfuzz::Contradiction("a whole number read differently by the two parsers");
      }
    }
  }
  quv::QUVAgentConfigService::Instance().Init(const_cast<char*>(path.c_str()));
  fw::BfClientConfig conf;
  std::string reason;
  const size_t slash = path.rfind('/');
  fw::BfLoadClientConfig(path.substr(0, slash), path.substr(slash + 1), &conf, &reason);
  return 0;
}
