#include "bl_config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "bl_file.h"
#include "bl_log.h"

namespace bl {

namespace {

const char kBlanks[] = " \t\n\r";

// The longest line (without its line feed) the reader takes.
const size_t kMaxStored = 511;

}  // namespace

bool BlConfigFile::ParseEntries(const std::string& text, BlKVMap* entries) {
  // Line by line as a 512-character buffer reads them: at most 511 characters
  // are stored; a longer line fails and ends the reading.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end - pos > kMaxStored) return false;
    // The text ends at a NUL byte, as in a character buffer.
    const std::string line(text.substr(pos, end - pos).c_str());
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    entries->emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return true;
}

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
  // A regular file within the limit only: a pipe at the path would hold the
  // reader (and every save, which starts with a read) for ever.
  std::string text;
  if (!BlFile::BlFileReadAll(_config_path, &text)) {
    if (errno == EINVAL || errno == EFBIG) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Config file %s is %s: not read", _config_path.c_str(),
               errno == EINVAL ? "not a regular file" : "too large");
    }
    return false;
  }
  ParseEntries(text, &_kv_map);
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
  if (content.size() > BlFile::kBlFileReadLimit) {
    // No reader would take it back.
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s: %zu bytes are too many",
             _config_path.c_str(), content.size());
    return false;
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

bool BlConfigFile::MergeEntries(const std::string& text, const BlKVMap& entries, std::string* merged) {
  std::map<std::string, std::string> lines;
  for (const BlKVMap::value_type& kv : entries) {
    const std::string line = kv.first + " = " + Trim(kv.second);
    // A control character is refused whatever this reader makes of it: a CR
    // ends the line for a reader that splits there, a NUL ends the text here.
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control || kv.first != Trim(kv.first) || kv.first.find('=') != std::string::npos ||
        line.size() > kMaxStored) {
      return false;
    }
    lines[kv.first] = line;
  }

  // Walk the lines as the reader does: the first line of a key gives its value,
  // and a line too long for the reader ends what it sees.
  std::string out;
  std::set<std::string> placed;
  size_t pos = 0;
  size_t reader_end = text.size();
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t content_end = end == std::string::npos ? text.size() : end;
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string content = text.substr(pos, content_end - pos);
    if (content.size() > kMaxStored) {
      reader_end = pos;
      break;
    }
    const std::string visible(content.c_str());  // the reader stops at a NUL byte
    const size_t eq = visible.find('=');
    if (eq != std::string::npos) {
      const std::string key = Trim(visible.substr(0, eq));
      std::map<std::string, std::string>::const_iterator it = lines.find(key);
      if (it != lines.end() && placed.insert(key).second) {
        out += it->second + text.substr(content_end, end - content_end);
        pos = end;
        continue;
      }
    }
    out += text.substr(pos, end - pos);
    pos = end;
  }

  std::string added;
  for (const std::map<std::string, std::string>::value_type& kv : lines) {
    if (placed.count(kv.first) == 0) added += kv.second + "\n";
  }
  if (!added.empty() && !out.empty() && out.back() != '\n') out += '\n';
  *merged = out + added + text.substr(reader_end);
  return true;
}

bool BlConfigFile::WriteEntries(const BlKVMap& entries) {
  BlAutoLocker lock(&_mutex);
  if (_config_path.empty()) return false;
  // Read, merged and replaced under the file's lock: a save by another object
  // or process is either in the text read here or waits for this one.
  BlFile::BlReplaceOptions options;
  options.mode = 0640;
  BlFile::BlReplaceStep step = BlFile::BL_REPLACE_DONE;
  const BlFile::BlRewriteEdit merge = [&entries](const std::string& text, bool, std::string* merged) {
    return MergeEntries(text, entries, merged);
  };
  if (BlFile::BlFileRewrite(_config_path, merge, options, &step)) return true;
  const int err = errno;
  if (step == BlFile::BL_REPLACE_EDIT) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Config entries cannot be written as lines: %s", _config_path.c_str());
  } else if (step == BlFile::BL_REPLACE_READ) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Read Config file failed: %s: %s", _config_path.c_str(),
             std::strerror(err));
  } else {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Write Config file failed: %s: %s", _config_path.c_str(),
             std::strerror(err));
  }
  return false;
}

}  // namespace bl
