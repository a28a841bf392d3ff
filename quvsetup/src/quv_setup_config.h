// The set-up tool's copy of the agent configuration file (quvagent.conf).
//
// Reading follows the agent's rules, so both programs see the same keys and
// values: "key = value" lines split at the first "=", key and value trimmed,
// lines without "=" skipped, the first value of a repeated key kept, a line of
// 512 characters or more ends the reading; only a regular file within the
// base library's read limit is read, opened without blocking (anything else
// fails the load, as a missing file does). The rewrite reads the file again
// under its lock (bl::BlFile::BlFileRewrite, held until the rename), puts the
// keys set since the last load over it and writes every key in key order as
// "key = value" to a temporary file beside the old one, with the old file's
// mode (the process's default mode for a new file), and renames it over the
// old one; so a key another set-up or writer saved meanwhile is kept, and a
// failed rewrite leaves the old file untouched and traces "Open Config file
// failed: <path>". Keys the caller did not set are written back as the file
// holds them, so the tool never drops or reshapes them. The rewrite is refused
// (false, the file untouched, LastError() says why) when a set key or value
// holds a control character (CR and tab among them), when the reading of the
// file stopped before its end (the keys after that point would be lost) or
// when a line to write could not be read back as written (512 characters or
// more, or a key the reader would cut).
//
// Owned by the single dialogue thread of quvsetup. Failures are false.
#pragma once

#include <map>
#include <set>
#include <string>

namespace quv {

class QuvSetupConfig {
 public:
  static QuvSetupConfig& Instance();

  // Remembers the path and loads the file; false (empty map) when it cannot be read.
  bool Init(const std::string& path);
  bool GetValueAsString(const std::string& key, std::string* value) const;
  // True when the key is present; the text's leading number (0 when none).
  bool GetValueAsNum(const std::string& key, int* value) const;
  void SetKeyValue(const std::string& key, const std::string& value);
  // 1 reloads the file, any other value rewrites it with the keys set since
  // the last load; afterwards memory holds what the file holds.
  bool UpdateConfig(int method);
  // The last load read the file to its end.
  bool LoadedWhole() const { return _loaded_whole; }
  // Why the last rewrite was refused or failed.
  const std::string& LastError() const { return _error; }

 private:
  QuvSetupConfig() = default;
  bool _Load();
  bool _Write();

  std::string _path;
  std::map<std::string, std::string> _kv_map;
  // The keys SetKeyValue changed since the last load: the rewrite writes
  // these over the file as it is then.
  std::set<std::string> _set_keys;
  bool _loaded_whole = false;
  std::string _error;
};

}  // namespace quv
