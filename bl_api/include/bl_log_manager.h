// The process-wide log manager and the per-module daily log files.
//
// BlLogManager owns the module registrations, one BlLog per module (created at
// the module's first line) and the output level. Any thread logs through it.
// It is made at first use and never destroyed: a thread that outlives the end
// of main (one left stuck in the kernel, that returns while the process exits)
// still logs into it. Every line is flushed as it is written, so nothing waits
// for a destructor.
// Its _mutex guards the registrations, the module logs map, the directory and
// the owner group; the level is atomic. The manager's lock and a module log's
// lock are never held together. Failures are bool results; callers of the
// logging functions ignore them.
//
// BlLog owns one module's open file ("<dir>/<module>_<YYYY-MM-DD>.log", mode
// 0640, close-on-exec) and reopens it when the local date changes. Its _mutex
// covers a whole Write, so lines of one module never interleave. A file that
// cannot be opened loses the line and prints a notice on standard output.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bl_log.h"
#include "bl_mutex.h"
#include "bl_singleton.h"
#include "bl_time.h"

namespace bl {

struct LogInfo {
  int _module_id;
  std::string _module_name;
  LogInfo() : _module_id(0) {}
  LogInfo(int id, const std::string& name) : _module_id(id), _module_name(name) {}
};

typedef std::vector<LogInfo> LogInfoSet;

// Source of the current time for a module log's date; tests pass their own.
typedef BlTime (*BlLogClock)();

class BlLog {
 public:
  explicit BlLog(BlLogClock clock = nullptr);
  virtual ~BlLog();
  BlLog(const BlLog&) = delete;
  BlLog& operator=(const BlLog&) = delete;

  void SetFileInfo(const std::string& file_name, bool is_background);
  bool Open();
  bool Close();
  bool IsOpen() const { return _out != nullptr && !_file_pre_path.empty(); }
  void SetUserGroup(const std::string& user_group) { _user_group = user_group; }
  void ChangeUserGroup();
  // Appends the message and "\n", flushed, and copies it to standard error.
  bool Write(const std::string& message);
  std::string GetFileFullPath() const { return _file_full_path; }

 private:
  std::string CurrentDate() const;

  std::string _file_pre_path;
  FILE* _out;
  bool _run_in_background;
  BlMutex _mutex;
  std::string _date;  // local date of the last successful open, empty before
  std::string _user_group;
  std::string _file_full_path;
  BlLogClock _clock;
};

typedef std::map<int, BlLog*> LogObjectMap;

class BlLogManager : public BlSingleton<BlLogManager> {
 public:
  // `context`: a LogInfoSet* of the caller's modules, or null.
  bool Init(void* context) override;
  bool UnInit(void* context) override;

  void SetLogDir(const std::string& log_dir);
  std::string GetLogDir();
  void SetOutputLevel(int level) { _log_level.store(level); }
  int GetOutputLevel() const { return _log_level.load(); }
  void SetUserGroup(const std::string& user_group);

  bool WriteLog(int level, int moduleID, const std::string& log_data);
  bool FilterLog(const std::string& log);
  BlLog* GetLogObject(int moduleID);
  bool AddLogObject(int module_id);
  std::string GetModuleName(int module_id);

 private:
  friend class BlSingleton<BlLogManager>;
  BlLogManager();
  ~BlLogManager();

  LogInfoSet _log_modules;
  LogObjectMap _log_objects;
  std::string _log_dir;
  std::atomic<int> _log_level;
  BlMutex _mutex;
  std::string _user_group;
};

// The one instance, never destroyed (above).
template <>
BlLogManager& BlSingleton<BlLogManager>::Instance();

}  // namespace bl
