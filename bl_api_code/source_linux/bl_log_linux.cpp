/*
 * Writes log lines to a file named "<prefix>_<date>.log", opened with mode 0640 and opening a new
 * file when the clock's date changes. Writes are serialized by a mutex, and each line is also
 * copied to stderr unless the logger runs in the background. SetFileInfo must give the prefix
 * before Open or Write can succeed.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bl_log_manager.h"

namespace bl {

namespace {

BlTime RealClock() { return BlTime::Now(BlTime::REALTIME); }

}  // namespace

// With a null clock, the real-time clock is used.
BlLog::BlLog(BlLogClock clock)
    : _out(nullptr), _run_in_background(false), _clock(clock ? clock : &RealClock) {}

BlLog::~BlLog() { Close(); }

void BlLog::SetFileInfo(const std::string& file_name, bool is_background) {
  _file_pre_path = file_name;
  _run_in_background = is_background;
}

std::string BlLog::CurrentDate() const {
  const std::string text = _clock().ToDateTime();
  // The date is the text before the first space of ToDateTime.
  return text.substr(0, text.find(' '));
}

bool BlLog::Open() {
  if (_file_pre_path.empty()) return false;
  // Reopening closes the current file first; if that close fails, Open fails.
  if (_out != nullptr && !Close()) return false;
  const std::string date = CurrentDate();
  _file_full_path = _file_pre_path + "_" + date + ".log";
  // Created with its final mode; an existing file is set to it as well.
  int fd = open(_file_full_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    fchmod(fd, 0640);
    _out = fdopen(fd, "a");
    if (_out == nullptr) close(fd);
  }
  if (_out == nullptr) {
    std::fprintf(stdout, "BlFileLogger: can not open %s\n", _file_full_path.c_str());
    std::fflush(stdout);
    return false;
  }
  _date = date;
  return true;
}

bool BlLog::Close() {
  if (_out == nullptr) return true;
  int rc = std::fclose(_out);
  _out = nullptr;
  return rc == 0;
}

void BlLog::ChangeUserGroup() {
  if (_user_group.empty()) return;
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(_user_group.c_str(), &grp, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return;
  }
  // Only the group changes (uid -1 keeps the owner); failures are ignored.
  if (chown(_file_full_path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) return;
}

bool BlLog::Write(const std::string& message) {
  // Each return after a successful lock unlocks the mutex first.
  if (!_mutex.Lock()) return false;
  // The whole date is compared: the same day of a later month is a new file too.
  if (_date != CurrentDate()) {
    Close();
    Open();
    ChangeUserGroup();
  }
  // Retries a file that failed to open on an earlier call.
  if (_out == nullptr) Open();
  if (_out == nullptr) {
    _mutex.Unlock();
    return false;
  }
  std::string line = message;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), _out);
  std::fflush(_out);
  if (std::ferror(_out)) {
    _mutex.Unlock();
    return false;
  }
  if (!_run_in_background) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (std::ferror(stderr)) {
      _mutex.Unlock();
      return false;
    }
  }
  _mutex.Unlock();
  return true;
}

}  // namespace bl
