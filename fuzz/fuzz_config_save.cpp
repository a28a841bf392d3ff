// The shared configuration's save and the interface-file line removal, over
// any file content. The input is three parts cut at "%%" lines: the file, the
// setter calls ("Name=value", one a line, Name a key of the shared file), and
// the text whose lines DeleteFileLineByCondition removes.
//
// Read back through the project's reader: a save that goes through gives each
// set key its value (trimmed) and every other key the value it had; a refused
// save leaves the file byte for byte and happens only for a value that cannot
// be written (a control character, a line too long to read, a port outside
// 1-65535). The removal drops exactly the lines that hold the text, keeps the
// others byte for byte, and every key whose line stays keeps its value.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "bl_config_file.h"
#include "bl_network_mgt.h"
#include "fuzz_support.h"
#include "zq_agent_config.h"

namespace {

// The line (without its line feed) from which the reader takes each key: the
// first one holding it, before the first line too long to read, each line
// seen up to a NUL.
std::map<std::string, std::string> ReaderLines(const std::string& text) {
  std::map<std::string, std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string content = text.substr(pos, end - pos);
    if (content.size() > 511) break;
    const std::string visible(content.c_str());
    const size_t eq = visible.find('=');
    if (eq != std::string::npos) lines.emplace(bl::BlConfigFile::Trim(visible.substr(0, eq)), content);
    pos = end + 1;
  }
  return lines;
}

// Every key the reader finds in the file, with its value; checked against the
// model of the lines above, so both agree on every input.
std::map<std::string, std::string> ReadBack(const std::string& path,
                                            std::map<std::string, std::string>* key_lines) {
  const std::string text = quvfuzz::ReadFile(path);
  *key_lines = ReaderLines(text);
  bl::BlConfigFile reader;
  reader.InitConfig(const_cast<char*>(path.c_str()));
  std::map<std::string, std::string> values;
  for (const auto& kv : *key_lines) {
    std::string value;
    if (!reader.GetValueAsString(kv.first, &value)) quvfuzz::Contradiction("the reader misses a key of its lines");
    const std::string visible(kv.second.c_str());
    if (value != bl::BlConfigFile::Trim(visible.substr(visible.find('=') + 1))) {
      quvfuzz::Contradiction("the reader takes a key from another line");
    }
    values[kv.first] = value;
  }
  // A key the model does not know is not read either (any text before an "=").
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = bl::BlConfigFile::Trim(line.substr(0, eq));
    if (key_lines->count(key) == 0 && reader.GetValueAsString(key, nullptr)) {
      quvfuzz::Contradiction("the reader finds a key on no line it reads");
    }
  }
  return values;
}

bool Writable(const std::string& key, const std::string& value) {
  const std::string line = key + " = " + bl::BlConfigFile::Trim(value);
  if (line.size() > 511) return false;
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

using Setter = std::function<std::string(ZqSysConfig&, const std::string&)>;

// The setters by key, each giving back the text it stores.
const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> setters = [] {
    std::map<std::string, Setter> m;
    const auto text = [](void (ZqSysConfig::*set)(const std::string&)) {
      return [set](ZqSysConfig& c, const std::string& v) {
        (c.*set)(v);
        return v;
      };
    };
    m["ServerIP"] = text(&ZqSysConfig::SetServerIP);
    m["UserName"] = text(&ZqSysConfig::SetUserName);
    m["ClientName"] = text(&ZqSysConfig::SetClientName);
    m["ApiKey"] = text(&ZqSysConfig::SetAPIKey);
    m["ControlIP"] = text(&ZqSysConfig::SetControlIP);
    m["DataIP"] = text(&ZqSysConfig::SetDataIP);
    m["LogPath"] = text(&ZqSysConfig::SetLogPath);
    m["EnableCrypto"] = [](ZqSysConfig& c, const std::string& v) {
      c.SetCryptoEnabled(v == "1");
      return std::string(v == "1" ? "1" : "0");
    };
    m["ServerPort"] = [](ZqSysConfig& c, const std::string& v) {
      const long long n = std::strtoll(v.c_str(), nullptr, 10);
      const int port = static_cast<int>(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
      c.SetServerPort(port);
      return std::to_string(port);
    };
    return m;
  }();
  return setters;
}

void CheckSave(const std::string& path, const std::string& file, const std::string& calls) {
  std::map<std::string, std::string> lines_before;
  const std::map<std::string, std::string> before = ReadBack(path, &lines_before);

  // Loads this machine's own shared file, read only, then works on the scratch file.
  ZqSysConfig config;
  config.InitConfig(const_cast<char*>(path.c_str()));
  std::map<std::string, std::string> set;
  std::istringstream in(calls);
  for (std::string call; std::getline(in, call);) {
    const size_t eq = call.find('=');
    if (eq == std::string::npos) continue;
    const auto setter = Setters().find(call.substr(0, eq));
    if (setter == Setters().end()) continue;
    set[setter->first] = setter->second(config, call.substr(eq + 1));
  }
  bool writable = true;
  for (const auto& kv : set) writable = writable && Writable(kv.first, kv.second);
  const auto port = set.find("ServerPort");
  if (port != set.end()) {
    const long n = std::strtol(port->second.c_str(), nullptr, 10);
    writable = writable && n >= 1 && n <= 65535;
  }

  if (!config.SaveConfig()) {
    if (quvfuzz::ReadFile(path) != file) quvfuzz::Contradiction("a refused save changed the file");
    if (writable) quvfuzz::Contradiction("a save of values that can be written was refused");
    return;
  }
  if (!writable) quvfuzz::Contradiction("a value that cannot be read back was saved");
  std::map<std::string, std::string> lines_after;
  const std::map<std::string, std::string> after = ReadBack(path, &lines_after);
  for (const auto& kv : set) {
    const auto it = after.find(kv.first);
    if (it == after.end() || it->second != bl::BlConfigFile::Trim(kv.second)) {
      quvfuzz::Contradiction("a saved key does not read back to its value");
    }
  }
  for (const auto& kv : after) {
    if (set.count(kv.first) == 0 && (before.count(kv.first) == 0 || before.at(kv.first) != kv.second)) {
      quvfuzz::Contradiction("the save changed or added a key it was not given");
    }
  }
  for (const auto& kv : before) {
    if (set.count(kv.first) == 0 && after.count(kv.first) == 0) quvfuzz::Contradiction("the save lost a key");
  }
}

void CheckLineRemoval(const std::string& path, const std::string& condition_text) {
  const std::string text = quvfuzz::ReadFile(path);
  std::map<std::string, std::string> key_lines;
  const std::map<std::string, std::string> before = ReadBack(path, &key_lines);
  std::string condition = condition_text.substr(0, condition_text.find('\n'));
  condition = condition.substr(0, condition.find('\r'));

  const bool removed = DeleteFileLineByCondition(path, condition_text);
  if (condition.empty()) {
    if (removed) quvfuzz::Contradiction("an empty condition was taken");
    if (quvfuzz::ReadFile(path) != text) quvfuzz::Contradiction("a refused removal changed the file");
    return;
  }
  if (!removed) quvfuzz::Contradiction("a removal from a regular file failed");
  std::string kept;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    const size_t content_end = end == std::string::npos ? text.size() : end;
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.substr(pos, content_end - pos).find(condition) == std::string::npos) kept += text.substr(pos, end - pos);
    pos = end;
  }
  if (quvfuzz::ReadFile(path) != kept) quvfuzz::Contradiction("the removal did not drop exactly the lines holding the text");
  std::map<std::string, std::string> lines_after;
  const std::map<std::string, std::string> after = ReadBack(path, &lines_after);
  for (const auto& kv : key_lines) {
    if (kv.second.find(condition) != std::string::npos) continue;
    const auto it = after.find(kv.first);
    if (it == after.end() || it->second != before.at(kv.first)) {
      quvfuzz::Contradiction("a key whose line stayed lost its value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A folder of its own: every save looks through it for the leftovers of
  // killed saves, and /dev/shm is shared.
  static const std::string dir = [] {
    const std::string d = quvfuzz::ScratchDir("config-save");
    quvfuzz::ResetDir(d);
    return d;
  }();
  const std::string path = dir + "/qx_agent.conf";
  const std::vector<std::string> parts = quvfuzz::Sections(data, size, 3);
  quvfuzz::WriteFile(path, parts[0]);
  CheckSave(path, parts[0], parts[1]);
  CheckLineRemoval(path, parts[2]);
  return 0;
}
