// The logging calls of the whole system. Each call composes one line (at most
// 10239 characters) and hands it to the process-wide log manager
// (bl_log_manager.h), which drops lines below the output level and lines that
// mention secrets, and appends the rest to the module's daily file with a copy on
// standard error. Any thread may log at any time; logging never fails an
// operation, so the calls return nothing.
#pragma once

#include <string>

namespace bl {

// Levels of a line and of the output threshold.
enum BlLogLevel {
  BL_LOG_LEVEL_TRACE = 0,
  BL_LOG_LEVEL_DEBUG = 1,
  BL_LOG_LEVEL_INFO = 2,
  BL_LOG_LEVEL_WARN = 3,
  BL_LOG_LEVEL_ERROR = 4,
};

// As output level: every line passes and the secret-word filter still applies.
const int BL_LOG_LEVEL_SEC = -3051649;

// Built-in modules, always registered first.
enum BlLogModuleId {
  BL_LOG_MODULE_ACCESS = -1,
  BL_LOG_MODULE_SYSTEM = -2,
  BL_LOG_MODULE_DEBUG = -3,
};

// Size of a composed line, terminating NUL included.
const int BL_LOG_LINE_BUFFER = 10240;

}  // namespace bl

// Local time of day, "HH:MM:SS".
std::string GetNowTime();
// Name of a level: "trace", "debug", "info", "warn", "error", "sec" or "none".
std::string GetLogLevelStr(int level);

// Level debug to the "system" module.
void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) __attribute__((format(printf, 4, 5)));

// The agent's lines: a level, a module, an event and an error text.
void CommonLog(int log_level, int module_id, const std::string& event,
               const std::string& error_desc, const std::string& file_path, int line_number,
               const std::string& function_name, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// To the "access" module, then the same line to "system".
void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
