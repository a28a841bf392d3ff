/*
 * Keeps one log writer per module and routes lines to them. Init registers the access, system and
 * debug modules plus any caller-given LogInfoSet and sets a default directory; WriteLog drops
 * lines below the output level or holding a filtered word, then finds the module's BlLog, creating
 * it on first use through AddLogObject, which accepts registered modules only. One mutex guards
 * the module list, the writer map, the directory and the user group; directory creation runs
 * outside it.
 */
#include "bl_log_manager.h"

#include <cstdio>

#include "bl_file.h"
#include "bl_string.h"

namespace bl {

namespace {

// A line holding any of these anywhere, in any case, is dropped whole; a match inside a longer
// word counts too.
const char* const FILTER_WORDS[] = {"pass", "key", "token", "pwd"};

}  // namespace

template <>
BlLogManager& BlSingleton<BlLogManager>::Instance() {
  // Created once on first call and never deleted, so the manager stays reachable for the whole
  // process.
  static BlLogManager& manager = *new BlLogManager();
  return manager;
}

BlLogManager::BlLogManager() : _log_level(0) {}

BlLogManager::~BlLogManager() {
  BlAutoLocker lock(&_mutex);
  for (LogObjectMap::value_type& entry : _log_objects) delete entry.second;
  _log_objects.clear();
}

bool BlLogManager::Init(void* context) {
  bool need_dir = false;
  std::string dir;
  {
    BlAutoLocker lock(&_mutex);
    _log_modules.emplace_back(BL_LOG_MODULE_ACCESS, "access");
    _log_modules.emplace_back(BL_LOG_MODULE_SYSTEM, "system");
    _log_modules.emplace_back(BL_LOG_MODULE_DEBUG, "debug");
    if (context != nullptr) {
      const LogInfoSet* modules = static_cast<const LogInfoSet*>(context);
      _log_modules.insert(_log_modules.end(), modules->begin(), modules->end());
    }
    // Only an unset directory is replaced, so a SetLogDir before Init keeps its value.
    if (_log_dir.empty()) {
      _log_dir = BlDirectory::BlDirGetCurrent() + "/log/";
      need_dir = true;
      dir = _log_dir;
    }
  }
  if (need_dir) BlDirectory::BlDirCreate(dir);
  return true;
}

// Module registrations stay, so a later WriteLog creates the writers again.
bool BlLogManager::UnInit(void* /*context*/) {
  BlAutoLocker lock(&_mutex);
  for (LogObjectMap::value_type& entry : _log_objects) delete entry.second;
  _log_objects.clear();
  return true;
}

void BlLogManager::SetLogDir(const std::string& log_dir) {
  {
    BlAutoLocker lock(&_mutex);
    _log_dir = log_dir;
  }
  BlDirectory::BlDirCreate(log_dir);
}

std::string BlLogManager::GetLogDir() {
  BlAutoLocker lock(&_mutex);
  return _log_dir;
}

void BlLogManager::SetUserGroup(const std::string& user_group) {
  BlAutoLocker lock(&_mutex);
  _user_group = user_group;
}

bool BlLogManager::WriteLog(int level, int moduleID, const std::string& log_data) {
  // A dropped line counts as written; only an unregistered module, a failed lookup or a failed
  // write returns false.
  if (level < GetOutputLevel()) return true;
  // Secrets are dropped on every path, the standard-error fallback included.
  if (FilterLog(log_data)) return true;
  BlLog* log = GetLogObject(moduleID);
  if (log == nullptr) {
    if (!AddLogObject(moduleID)) {
      std::string text = "Get log object failed(using std out): module_id = " +
                         std::to_string(moduleID) + "\n" + log_data + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return false;
    }
    log = GetLogObject(moduleID);
    if (log == nullptr) return false;
  }
  return log->Write(log_data);
}

bool BlLogManager::FilterLog(const std::string& log) {
  BlString lower(log.c_str());
  lower.ToLowerCase();
  const std::string text(lower.GetString());
  for (const char* word : FILTER_WORDS) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

BlLog* BlLogManager::GetLogObject(int moduleID) {
  BlAutoLocker lock(&_mutex);
  LogObjectMap::iterator it = _log_objects.find(moduleID);
  return it == _log_objects.end() ? nullptr : it->second;
}

bool BlLogManager::AddLogObject(int module_id) {
  // GetModuleName takes the mutex itself, so it runs before the lock here.
  const std::string name = GetModuleName(module_id);
  BlAutoLocker lock(&_mutex);
  bool registered = false;
  for (const LogInfo& info : _log_modules) {
    if (info._module_id == module_id) {
      registered = true;
      break;
    }
  }
  if (!registered) return false;
  if (_log_objects.count(module_id) != 0) return true;  // another thread was first
  BlLog* log = new BlLog();
  log->SetFileInfo(_log_dir + "/" + name, false);
  if (!_user_group.empty()) log->SetUserGroup(_user_group);
  _log_objects[module_id] = log;
  return true;
}

std::string BlLogManager::GetModuleName(int module_id) {
  BlAutoLocker lock(&_mutex);
  for (const LogInfo& info : _log_modules) {
    // If a module id was registered twice, as a second Init would do, the first name wins.
    if (info._module_id == module_id) return info._module_name;
  }
  return std::string();
}

}  // namespace bl
