/*
 * Keeps one running instance of the program per pid file under /var/run and sets up core dumps.
 * IsAlreadyRunning opens /var/run/<program name>.pid, takes a write lock on it, writes the pid and
 * keeps the descriptor in g_pid_fd. UpdatePidFile rewrites through that descriptor, so it works
 * only after a successful IsAlreadyRunning. The other helpers report the program name, the process
 * id and the executable's directory, and InitDumpHandler raises the core-size limit.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bl_file.h"
#include "bl_log.h"
#include "bl_process.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

// The pid file stays open for the life of the process: closing it would drop the lock.
int g_pid_fd = -1;

bool WritePid(int fd) {
  char text[32];
  // len leaves out the NUL that snprintf writes, and a long pid still fits in 32 bytes.
  int len = std::snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
  // The terminating NUL is part of the file's content.
  const size_t size = static_cast<size_t>(len) + 1;
  // Truncating first leaves no tail of a longer earlier pid; pid 1234 writes "1234\n" and its NUL,
  // six bytes at offset 0.
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

namespace BlProcess {

BlInstanceLock IsAlreadyRunning() {
  const std::string name = GetCurrentName();
  const std::string path = "/var/run/" + name + ".pid";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "can't open %s\n", path.c_str());
    return BL_INSTANCE_ERROR;
  }
  // An open-file-description lock belongs to the descriptor, not the process, so
  // the daemon child keeps it when the parent that took it exits.
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  // F_OFD_SETLK does not wait; l_len 0 locks from the start to the end of the file, however it
  // grows.
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    close(fd);
    // EACCES or EAGAIN means another descriptor holds the lock; any other error is reported as a
    // failure to lock.
    if (err == EACCES || err == EAGAIN) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: the %s already running...\n",
               name.c_str());
      return BL_INSTANCE_HELD;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "ERROR: can't lock %s: %s\n", path.c_str(),
             std::strerror(err));
    return BL_INSTANCE_ERROR;
  }
  // A failed pid write is only logged: the lock is held and LOCKED is still returned.
  if (!WritePid(fd)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "write pid to %s failed: %s\n", path.c_str(),
             std::strerror(errno));
  }
  // A repeat call keeps the new descriptor and closes the earlier one.
  if (g_pid_fd >= 0) close(g_pid_fd);
  g_pid_fd = fd;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "SUCESS: the %s begin running...\n", name.c_str());
  return BL_INSTANCE_LOCKED;
}

bool UpdatePidFile() {
  if (g_pid_fd < 0) return false;
  return WritePid(g_pid_fd);
}

std::string GetCurrentName() { return BlSysInfo::GetProgramName(); }

int GetCurrentID() { return static_cast<int>(getpid()); }

std::string GetImagePath() {
  char buf[1024];
  std::memset(buf, 0, sizeof(buf));
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // n equal to the buffer size may mean a cut-off path, so it counts as failure; the zeroed buffer
  // ends the text with a NUL. "/usr/bin/app" gives "/usr/bin/".
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf))) {
    std::printf("Failed");
    return std::string();
  }
  std::printf("%s\n", buf);
  std::string path(buf);
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos + 1);
}

}  // namespace BlProcess

bool BlDumpHandler::InitDumpHandler() {
  if (_dump_dir.empty()) _dump_dir = BlDirectory::BlDirGetCurrent();
  struct rlimit old_limit;
  if (getrlimit(RLIMIT_CORE, &old_limit) != 0) return false;
  struct rlimit limit;
  limit.rlim_cur = RLIM_INFINITY;
  limit.rlim_max = RLIM_INFINITY;
  // Asks for unlimited core files first; if the hard limit cannot be raised, the soft limit is
  // lifted to the old hard limit instead.
  if (setrlimit(RLIMIT_CORE, &limit) == 0) return true;
  limit.rlim_cur = old_limit.rlim_max;
  limit.rlim_max = old_limit.rlim_max;
  return setrlimit(RLIMIT_CORE, &limit) == 0;
}

}  // namespace bl
