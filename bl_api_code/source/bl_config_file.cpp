#include "bl_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_file.h"
#include "bl_log.h"

namespace bl {

namespace {

const char kBlanks[] = " \t\n\r";

// Reading line by line with a 512-character buffer, as istream::getline does:
// at most 511 characters are stored; a longer line fails and ends the reading.
enum LineResult { LINE_OK, LINE_END };

LineResult ReadLine(FILE* in, std::string* line) {
  const size_t kMaxStored = 511;
  line->clear();
  bool extracted = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) return extracted ? LINE_OK : LINE_END;
    if (c == '\n') return LINE_OK;
    if (line->size() == kMaxStored) return LINE_END;
    line->push_back(static_cast<char>(c));
    extracted = true;
  }
}

}  // namespace

std::string BlConfigFile::LTrim(const std::string& s) {
  size_t pos = s.find_first_not_of(kBlanks);
  return pos == std::string::npos ? std::string() : s.substr(pos);
}

std::string BlConfigFile::RTrim(const std::string& s) {
  size_t pos = s.find_last_not_of(kBlanks);
  return pos == std::string::npos ? std::string() : s.substr(0, pos + 1);
}

std::string BlConfigFile::Trim(const std::string& s) { return RTrim(LTrim(s)); }

bool BlConfigFile::InitConfig(void* context) {
  _config_path = context ? std::string(static_cast<const char*>(context)) : GetDefaultPath();
  return InitFromConfig();
}

bool BlConfigFile::UnInitConfig(void* /*context*/) { return true; }

bool BlConfigFile::InitFromConfig() {
  BlAutoLocker lock(&_mutex);
  _kv_map.clear();
  if (_config_path.empty()) return false;
  FILE* in = std::fopen(_config_path.c_str(), "re");
  if (in == nullptr) return false;
  std::string raw;
  while (ReadLine(in, &raw) == LINE_OK) {
    // The text ends at a NUL byte, as in a character buffer.
    const std::string line(raw.c_str());
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    _kv_map.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  std::fclose(in);
  return true;
}

bool BlConfigFile::GetValueAsString(const std::string& key, std::string* value) {
  BlKVMap::const_iterator it = _kv_map.find(key);
  if (it == _kv_map.end()) return false;
  if (value != nullptr) *value = Trim(it->second);
  return true;
}

bool BlConfigFile::SetKeyValue(const std::string& key, const std::string& value) {
  _kv_map[key] = value;
  return true;
}

bool BlConfigFile::UpdateConfig(int updateMethod) {
  if (updateMethod == UM_READ) return InitFromConfig();
  return WriteToConfig();
}

bool BlConfigFile::WriteToConfig() {
  BlAutoLocker lock(&_mutex);
  if (_config_path.empty()) return false;
  std::string content;
  for (const BlKVMap::value_type& kv : _kv_map) {
    content += kv.first + " = " + kv.second + "\n";
  }

  // The old file stays whole until the new one is complete on disk.
  BlFile::BlReplaceOptions options;
  options.mode = 0640;
  options.keep_mode = false;
  BlFile::BlReplaceStep step = BlFile::BL_REPLACE_DONE;
  if (!BlFile::BlFileReplace(_config_path, content, options, &step)) {
    int err = errno;
    if (step == BlFile::BL_REPLACE_CREATE) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s", _config_path.c_str());
    } else {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s: %s", _config_path.c_str(),
               std::strerror(err));
    }
    return false;
  }
  return true;
}

}  // namespace bl
