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

// True when the reader takes the writer's line `key = value` back whole, with
// the same key (and the value, trimmed as every lookup trims it).
bool ReadsBack(const std::string& key, const std::string& line) {
  if (line.size() > kMaxStored) return false;
  if (line.find_first_of(std::string("\n\0", 2)) != std::string::npos) return false;
  return key.find('=') == std::string::npos && key == bl::BlConfigFile::Trim(key);
}

// A control character (CR and tab among them) is refused in what the caller
// sets, as the shared configuration's writer refuses it: a reader that splits
// lines at a CR would find a key of its own there.
bool HasControl(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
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
  _set_keys.insert(key);
}

bool QuvSetupConfig::UpdateConfig(int method) { return method == 1 ? _Load() : _Write(); }

bool QuvSetupConfig::_Load() {
  _kv_map.clear();
  _set_keys.clear();
  _loaded_whole = false;
  if (_path.empty()) return false;
  // A regular file within the limit only, opened without blocking: a pipe at
  // the path would hold the tool for ever.
  std::string text;
  if (!bl::BlFile::BlFileReadAll(_path, &text)) return false;
  _loaded_whole = bl::BlConfigFile::ParseEntries(text, &_kv_map);
  return true;
}

bool QuvSetupConfig::_Write() {
  _error.clear();
  if (_path.empty()) return false;
  std::map<std::string, std::string> set;
  for (const std::string& key : _set_keys) {
    const std::string value = bl::BlConfigFile::Trim(_kv_map[key]);
    if (HasControl(key) || HasControl(value)) {
      _error = "the entry " + key.substr(0, 64) + " holds a control character";
      return false;
    }
    set[key] = value;
  }

  // Read, changed and replaced under the file's lock, so what another set-up
  // or writer saved since this one loaded the file is kept: the keys set here
  // go over the file as it is now, every other key stays as it is there.
  std::map<std::string, std::string> written;
  std::string refusal;
  const bl::BlFile::BlRewriteEdit edit = [&](const std::string& text, bool, std::string* content) {
    bl::BlKVMap now;
    if (!bl::BlConfigFile::ParseEntries(text, &now)) {
      refusal = "reading stopped before the end of the file (a line of 512 characters or more), so keys after it "
                "would be lost";
      errno = EINVAL;
      return false;
    }
    for (const auto& kv : set) now[kv.first] = kv.second;
    content->clear();
    for (const auto& kv : now) {
      const std::string line = kv.first + " = " + kv.second;
      if (!ReadsBack(kv.first, line)) {
        refusal = "the entry " + kv.first.substr(0, 64) + " would be written as a line the programs cannot read back";
        errno = EINVAL;
        return false;
      }
      *content += line + "\n";
    }
    written.swap(now);
    return true;
  };
  // The rewrite keeps the file's mode and owner, so a file an administrator
  // restricted stays restricted.
  bl::BlFile::BlReplaceOptions options;
  options.mode = DefaultFileMode();
  bl::BlFile::BlReplaceStep step = bl::BlFile::BL_REPLACE_DONE;
  if (!bl::BlFile::BlFileRewrite(_path, edit, options, &step)) {
    int err = errno;
    struct stat st;
    if (step == bl::BlFile::BL_REPLACE_EDIT) {
      _error = refusal;
    } else if (step == bl::BlFile::BL_REPLACE_CREATE && err == ENOENT && lstat(_path.c_str(), &st) == 0 &&
               S_ISLNK(st.st_mode)) {
      // Refused rather than replacing the link by a file of these keys only.
      _error = "it is a link to a file that does not exist; the link was kept";
    } else if (step == bl::BlFile::BL_REPLACE_LOCK) {
      _error = "another program kept it locked for a rewrite of its own";
    } else if (step == bl::BlFile::BL_REPLACE_CREATE) {
      _error = std::string("cannot create a file beside it: ") + std::strerror(err);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open Config file failed: %s", _path.c_str());
    } else {
      _error = std::string(step == bl::BlFile::BL_REPLACE_READ ? "reading failed: " : "writing failed: ") +
               std::strerror(err);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s: %s", _path.c_str(),
               std::strerror(err));
    }
    return false;
  }
  // Memory now holds what the file holds.
  _kv_map.swap(written);
  _set_keys.clear();
  _loaded_whole = true;
  return true;
}

}  // namespace quv
