#include "quv_setup_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_config_file.h"
#include "bl_file.h"
#include "bl_log.h"
#include "bl_util.h"

namespace quv {

namespace {

// The longest line (without its line feed) the readers take whole.
const size_t kMaxStored = 511;

enum LineResult { LINE_OK, LINE_END, LINE_TOO_LONG };

// At most 511 characters are kept of a line; a longer line ends the reading,
// as it does for the agent.
LineResult ReadLine(FILE* in, std::string* line) {
  line->clear();
  bool extracted = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) return extracted ? LINE_OK : LINE_END;
    if (c == '\n') return LINE_OK;
    if (line->size() == kMaxStored) return LINE_TOO_LONG;
    line->push_back(static_cast<char>(c));
    extracted = true;
  }
}

// True when the reader takes the writer's line `key = value` back whole, with
// the same key (and the value, trimmed as every lookup trims it).
bool ReadsBack(const std::string& key, const std::string& line) {
  if (line.size() > kMaxStored) return false;
  if (line.find_first_of(std::string("\n\0", 2)) != std::string::npos) return false;
  return key.find('=') == std::string::npos && key == bl::BlConfigFile::Trim(key);
}

mode_t DefaultFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

QuvSetupConfig& QuvSetupConfig::Instance() {
  static QuvSetupConfig instance;
  return instance;
}

bool QuvSetupConfig::Init(const std::string& path) {
  _path = path;
  return _Load();
}

bool QuvSetupConfig::GetValueAsString(const std::string& key, std::string* value) const {
  auto it = _kv_map.find(key);
  if (it == _kv_map.end()) return false;
  if (value != nullptr) *value = bl::BlConfigFile::Trim(it->second);
  return true;
}

bool QuvSetupConfig::GetValueAsNum(const std::string& key, int* value) const {
  std::string text;
  if (value == nullptr || !GetValueAsString(key, &text)) return false;
  *value = bl::BlUtil::BlStringToNum<int>(text);
  return true;
}

void QuvSetupConfig::SetKeyValue(const std::string& key, const std::string& value) {
  _kv_map[key] = value;
}

bool QuvSetupConfig::UpdateConfig(int method) { return method == 1 ? _Load() : _Write(); }

bool QuvSetupConfig::_Load() {
  _kv_map.clear();
  _loaded_whole = false;
  if (_path.empty()) return false;
  FILE* in = std::fopen(_path.c_str(), "re");
  if (in == nullptr) return false;
  std::string raw;
  LineResult result;
  while ((result = ReadLine(in, &raw)) == LINE_OK) {
    const std::string line(raw.c_str());  // the text ends at a NUL byte
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    _kv_map.emplace(bl::BlConfigFile::Trim(line.substr(0, eq)),
                    bl::BlConfigFile::Trim(line.substr(eq + 1)));
  }
  _loaded_whole = result == LINE_END && !std::ferror(in);
  std::fclose(in);
  return true;
}

bool QuvSetupConfig::_Write() {
  _error.clear();
  if (_path.empty()) return false;
  if (!_loaded_whole && bl::BlFile::BlFileIsExist(_path)) {
    _error = "reading stopped before the end of the file (a line of 512 characters or more), so keys after it "
             "would be lost";
    return false;
  }
  std::string content;
  for (const auto& kv : _kv_map) {
    const std::string line = kv.first + " = " + kv.second;
    if (!ReadsBack(kv.first, line)) {
      _error = "the entry " + kv.first.substr(0, 64) + " would be written as a line the programs cannot read back";
      return false;
    }
    content += line + "\n";
  }

  // The rewrite keeps the file's mode and owner, so a file an administrator
  // restricted stays restricted.
  bl::BlFile::BlReplaceOptions options;
  options.mode = DefaultFileMode();
  bl::BlFile::BlReplaceStep step = bl::BlFile::BL_REPLACE_DONE;
  if (!bl::BlFile::BlFileReplace(_path, content, options, &step)) {
    int err = errno;
    struct stat st;
    if (step == bl::BlFile::BL_REPLACE_CREATE && err == ENOENT && lstat(_path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      // Refused rather than replacing the link by a file of these keys only.
      _error = "it is a link to a file that does not exist; the link was kept";
    } else if (step == bl::BlFile::BL_REPLACE_LOCK) {
      _error = "another program kept it locked for a rewrite of its own";
    } else if (step == bl::BlFile::BL_REPLACE_CREATE) {
      _error = std::string("cannot create a file beside it: ") + std::strerror(err);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s", _path.c_str());
    } else {
      _error = std::string("writing failed: ") + std::strerror(err);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s: %s", _path.c_str(),
               std::strerror(err));
    }
    return false;
  }
  return true;
}

}  // namespace quv
