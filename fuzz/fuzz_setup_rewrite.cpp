// The set-up tool's reader and writer: load any file content, set the six
// link keys as a set-up does and rewrite. A rewrite that goes through must
// read back to exactly the keys and values it wrote (the readers stop at a
// line of 512 characters or more, so a rewrite must never produce one); a
// refused rewrite must leave the file byte for byte as it was.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "bl_config_file.h"
#include "fuzz_support.h"
#include "quv_setup_config.h"

namespace {

// Every key with its value as a lookup gives it.
std::map<std::string, std::string> Snapshot(quv::QuvSetupConfig& config, const std::map<std::string, std::string>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& kv : keys) {
    std::string value;
    if (config.GetValueAsString(kv.first, &value)) out[kv.first] = value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = quvfuzz::ScratchPath("setup");
  quvfuzz::WriteScratch(path, data, size);
  const std::string before = quvfuzz::ReadFile(path);

  quv::QuvSetupConfig& config = quv::QuvSetupConfig::Instance();
  config.Init(path);

  const std::map<std::string, std::string> set = {
      {"ServerIP", "10.1.2.3"}, {"MasterIP", "0.0.0.0"}, {"MasterPort", "0"},
      {"SlaveIP", "0.0.0.0"},   {"SlavePort", "0"},      {"DoubleLinkFlag", "0"}};
  for (const auto& kv : set) config.SetKeyValue(kv.first, kv.second);
  std::map<std::string, std::string> expected;
  // What memory holds now is what the file must hold after the rewrite.
  {
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = bl::BlConfigFile::Trim(line.substr(0, eq));
      std::string value;
      if (config.GetValueAsString(key, &value)) expected[key] = value;
    }
  }
  for (const auto& kv : set) expected[kv.first] = kv.second;

  if (!config.UpdateConfig(2)) {
    if (quvfuzz::ReadFile(path) != before) quvfuzz::Contradiction("a refused rewrite changed the file");
    return 0;
  }
  quv::QuvSetupConfig::Instance().Init(path);
  if (!config.LoadedWhole()) quvfuzz::Contradiction("the rewrite made a file the reader cannot read whole");
  if (Snapshot(config, expected) != expected) quvfuzz::Contradiction("the rewrite does not read back to the same keys");
  bl::BlConfigFile agent_after;
  agent_after.InitConfig(const_cast<char*>(path.c_str()));
  for (const auto& kv : expected) {
    std::string value;
    if (!agent_after.GetValueAsString(kv.first, &value) || value != kv.second) {
      quvfuzz::Contradiction("the agent reads the rewritten file differently");
    }
  }
  return 0;
}
