// One key=value configuration file in memory, and the process-wide
// configuration service over one such file.
//
// Format: one entry per line, split at the first "=", key and value trimmed of
// space, tab, CR and LF; lines without "=" are ignored; the first value of a
// repeated key wins; a line of 512 characters or more ends reading (earlier
// entries stay). Rewriting produces "key = value" lines in key order, mode
// 0640, through a temporary file renamed over the old one, so a failed write
// leaves the old file as it was. WriteEntries instead changes only the lines
// of the keys it is given.
//
// BlConfigFile owns its map and path. Only the whole-file operations (load and
// rewrite) take _mutex; lookups and SetKeyValue take no lock, so a reload or
// change must not run beside lookups. Failures are false results; a failed
// rewrite logs the path. A load reads a regular file within
// bl::BlFile::kBlFileReadLimit only, opened without blocking; anything else at
// the path (a pipe, a device, a larger file) fails the load with a log line,
// as a missing file fails it without one, and leaves no entries.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bl_mutex.h"
#include "bl_singleton.h"
#include "bl_util.h"

namespace bl {

enum UpdateMethod { UM_UNKOWN = 0, UM_READ = 1, UM_WRITE = 2 };

typedef std::map<std::string, std::string> BlKVMap;

class BlConfigFile {
 public:
  BlConfigFile() = default;
  virtual ~BlConfigFile() = default;
  BlConfigFile(const BlConfigFile&) = delete;
  BlConfigFile& operator=(const BlConfigFile&) = delete;

  // `context`: a NUL-terminated path, or null for GetDefaultPath().
  bool InitConfig(void* context);
  bool UnInitConfig(void* context);
  bool InitFromConfig();

  bool GetValueAsString(const std::string& key, std::string* value);
  // For T = int, unsigned long and std::string: true whenever the key is
  // present, also when its text holds no number (then 0).
  template <typename T>
  bool GetValueAsNum(const std::string& key, T* value) {
    if (value == nullptr) return false;
    std::string text;
    if (!GetValueAsString(key, &text)) return false;
    *value = BlUtil::BlStringToNum<T>(text);
    return true;
  }
  bool SetKeyValue(const std::string& key, const std::string& value);
  // 1 reloads the file, any other value rewrites it.
  bool UpdateConfig(int updateMethod);
  bool WriteToConfig();
  // Puts the given entries into the file as it is now and keeps every other
  // line byte for byte (MergeEntries). The read, the merge and the replacement
  // hold the file's lock (bl::BlFile::BlFileRewrite), so a change another
  // writer made meanwhile is kept, never overwritten. The file keeps its mode
  // and owner (a new one gets 0640) and is replaced through a temporary file,
  // so on any failure it stays as it was. False, with a log line naming the
  // path, when it cannot be read (not a regular file, too large) or replaced,
  // when another writer holds it too long, or when an entry cannot be written
  // as a line that reads back. The map is not touched.
  bool WriteEntries(const BlKVMap& entries);
  // The text of a file with `entries` put in: the line from which the reader
  // takes a key's value becomes "key = value" (value trimmed); a key the reader
  // finds on no line gets a new line where the reader still reaches it. False
  // when a key is not its own trimmed text or holds "=", when a key or a
  // trimmed value holds a control character (CR, LF, NUL, tab, ...), or when
  // the line would be too long to read.
  static bool MergeEntries(const std::string& text, const BlKVMap& entries, std::string* merged);
  // Adds the entries of a file's text as a load reads them to `entries` (a key
  // already there keeps its value). False when the reading stopped at a line
  // too long to read, the entries before it added.
  static bool ParseEntries(const std::string& text, BlKVMap* entries);

  static std::string GetDefaultPath() { return "./conf/config.xml"; }
  static std::string LTrim(const std::string& s);
  static std::string RTrim(const std::string& s);
  static std::string Trim(const std::string& s);

 private:
  BlMutex _mutex;
  BlKVMap _kv_map;
  std::string _config_path;
};

// The framework client's view of the agent configuration file. Init loads the
// file; the rest forwards to the owned BlConfigFile.
class BlConfigService : public BlSingleton<BlConfigService> {
 public:
  bool Init(void* context) override { return _config_file->InitConfig(context); }
  bool UnInit(void* context) override { return _config_file->UnInitConfig(context); }

  bool GetValueAsString(const std::string& key, std::string* value) {
    return _config_file->GetValueAsString(key, value);
  }
  template <typename T>
  bool GetValueAsNum(const std::string& key, T* value) {
    return _config_file->GetValueAsNum(key, value);
  }
  bool SetKeyValue(const std::string& key, const std::string& value) {
    return _config_file->SetKeyValue(key, value);
  }
  bool UpdateConfig(int updateMethod) { return _config_file->UpdateConfig(updateMethod); }

 private:
  friend class BlSingleton<BlConfigService>;
  BlConfigService() : _config_file(new BlConfigFile()) {}
  ~BlConfigService() = default;

  std::unique_ptr<BlConfigFile> _config_file;
};

}  // namespace bl
