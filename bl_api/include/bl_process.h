// Process functions: the program name, the single-instance lock with its pid
// file, and the core-file size limit. Called on the main thread during
// start-up. The pid file's descriptor is close-on-exec and is held, with its
// lock, until the process ends; the lock is an open-file-description lock, so a
// child created by fork (the daemon) keeps it after the parent exits.
#pragma once

#include <string>

namespace bl {

// Result of taking the single-instance lock.
enum BlInstanceLock {
  BL_INSTANCE_LOCKED = 0,  // this process now holds the lock
  BL_INSTANCE_HELD = 1,    // another process holds it: already running
  BL_INSTANCE_ERROR = 2,   // the pid file could not be opened or locked
};

namespace BlProcess {
// Takes the lock on "/var/run/" + program name + ".pid" and writes the pid.
BlInstanceLock IsAlreadyRunning();
// Writes the current pid into the held pid file again (after daemonising).
bool UpdatePidFile();
std::string GetCurrentName();
int GetCurrentID();
std::string GetImagePath();
}  // namespace BlProcess

// Raises the core-file size limit. Owns the recorded dump directory only.
class BlDumpHandler {
 public:
  BlDumpHandler() = default;
  virtual ~BlDumpHandler() = default;
  void SetDumpSavedDir(const std::string& dir) { _dump_dir = dir; }
  bool InitDumpHandler();

 private:
  std::string _dump_dir;
};

}  // namespace bl
