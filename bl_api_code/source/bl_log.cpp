/*
 * Builds log lines and hands them to the log manager. Each public function expands the caller's
 * printf-style format once into a bounded buffer, prefixes time, level, thread and source position
 * fields in its own layout, and passes the line to Submit, which cuts it to the line buffer size
 * before BlLogManager::WriteLog. CommonLog, AccessLog and LogTrace return before any formatting
 * when the level is below the manager's output level; TraceLog always logs at debug level to the
 * system module and leaves that check to WriteLog.
 */
#include "bl_log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_thread.h"
#include "bl_time.h"

namespace {

// Source file name without directory and extension: "../src/a.cpp" gives "a".
std::string ShortFileName(const std::string& file_path) {
  std::string name = bl::BlDirectory::BlGetCurrentPath(file_path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// The thread handle as the log lines show it: kept in 32 bits, widened with its sign.
unsigned long ThreadNumber() {
  int32_t id = static_cast<int32_t>(bl::BlThread::GetCurrentID());
  return static_cast<unsigned long>(static_cast<int64_t>(id));
}

std::string Expand(const char* format, va_list ap) {
  char message[bl::BL_LOG_LINE_BUFFER];
  message[0] = '\0';
  // vsnprintf cuts the message to BL_LOG_LINE_BUFFER - 1 characters; a null format leaves it
  // empty.
  if (format != nullptr) std::vsnprintf(message, sizeof(message), format, ap);
  return std::string(message);
}

// Header fields go in as plain text; only the caller's format was expanded.
void Submit(int level, int module_id, std::string line) {
  // The header fields can push a line past the buffer size even after the message was cut, so the
  // whole line is cut again here.
  if (line.size() > static_cast<size_t>(bl::BL_LOG_LINE_BUFFER - 1)) {
    line.resize(bl::BL_LOG_LINE_BUFFER - 1);
  }
  bl::BlLogManager::Instance().WriteLog(level, module_id, line);
}

}  // namespace

std::string GetNowTime() {
  const std::string text = bl::BlTime::GetTimeString();
  size_t blank = text.find(' ');
  // Keeps what follows the first blank, so "A B" gives "B"; a string without a blank comes back
  // whole.
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

std::string GetLogLevelStr(int level) {
  switch (level) {
    case bl::BL_LOG_LEVEL_TRACE:
      return "trace";
    case bl::BL_LOG_LEVEL_DEBUG:
      return "debug";
    case bl::BL_LOG_LEVEL_INFO:
      return "info";
    case bl::BL_LOG_LEVEL_WARN:
      return "warn";
    case bl::BL_LOG_LEVEL_ERROR:
      return "error";
    case bl::BL_LOG_LEVEL_SEC:
      return "sec";
    default:
      // Any level outside the six known ones is shown as "none".
      return "none";
  }
}

void TraceLog(const std::string& file_path, int line_number, const std::string& function_name,
              const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = Expand(format, ap);
  va_end(ap);
  // Layout: time|(thread)file:line|function|message, ended by CR LF, which the other line builders
  // do not add at the end.
  const std::string line = GetNowTime() + "|(" + std::to_string(ThreadNumber()) + ")" +
                           ShortFileName(file_path) + ":" + std::to_string(line_number) + "|" +
                           function_name + "|" + message + "\r\n";
  Submit(bl::BL_LOG_LEVEL_DEBUG, bl::BL_LOG_MODULE_SYSTEM, line);
}

void CommonLog(int log_level, int module_id, const std::string& event,
               const std::string& error_desc, const std::string& file_path, int line_number,
               const std::string& function_name, const char* format, ...) {
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list ap;
  va_start(ap, format);
  const std::string message = Expand(format, ap);
  va_end(ap);
  const std::string line = GetNowTime() + "|" + GetLogLevelStr(log_level) + "|(" +
                           std::to_string(ThreadNumber()) + ")" + ShortFileName(file_path) + ":" +
                           std::to_string(line_number) + "|" + function_name + ":" + event + "|" +
                           error_desc + "|" + message;
  Submit(log_level, module_id, line);
}

void AccessLog(int log_level, const std::string& from, const std::string& user,
               const std::string& event, const std::string& error_desc, const char* format, ...) {
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list ap;
  va_start(ap, format);
  const std::string message = Expand(format, ap);
  va_end(ap);
  const std::string line = GetNowTime() + "|" + GetLogLevelStr(log_level) + "|" + from + "|" +
                           user + "|" + event + "|" + error_desc + "|" + message;
  // The same line goes to the access module and again to the system module, each checked and
  // filtered on its own by WriteLog.
  Submit(log_level, bl::BL_LOG_MODULE_ACCESS, line);
  Submit(log_level, bl::BL_LOG_MODULE_SYSTEM, line);
}

void LogTrace(int log_level, int module_id, const char* file_path, int line_number,
              const char* function_name, const char* format, ...) {
  if (log_level < bl::BlLogManager::Instance().GetOutputLevel()) return;
  va_list ap;
  va_start(ap, format);
  const std::string message = Expand(format, ap);
  va_end(ap);
  // A null file or function name prints as empty; the message goes on its own line after a CR LF
  // and a tab, as in "L=2:<time>  a[42]  Run:" followed by the message.
  const std::string line = "L=" + std::to_string(log_level) + ":" + GetNowTime() + "  " +
                           ShortFileName(file_path ? file_path : "") + "[" +
                           std::to_string(line_number) + "]  " +
                           (function_name ? function_name : "") + ":\r\n\t" + message;
  Submit(log_level, module_id, line);
}
