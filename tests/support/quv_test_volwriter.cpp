#include "quv_test_volwriter.h"

#include <dirent.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "bl_test_support.h"

namespace quvtest {

namespace {

const char kWriter[] = QUV_BINARY_DIR "/tools/quvvolwriter";

// True when the process `pid` holds an io_uring descriptor.
bool HoldsRing(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (struct dirent* entry = readdir(dir)) {
    char link[64];
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    holds = holds || strcmp(link, "anon_inode:[io_uring]") == 0;
  }
  closedir(dir);
  return holds;
}

// The size of `path`, 0 when there is none.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

bool RingsAvailable() {
  struct io_uring_params p;
  memset(&p, 0, sizeof(p));
  const int fd = static_cast<int>(syscall(SYS_io_uring_setup, 1, &p));
  if (fd < 0) return false;
  close(fd);
  return true;
}

pid_t StartVolWriter(const std::string& mode, const std::string& dir) {
  // A log left by a writer before this one already has lines.
  const off_t before = SizeOf(dir + "/log");
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    execl(kWriter, "quvvolwriter", mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  // Its main thread may end on purpose: the process has ended only once
  // it can be reaped.
  bool ended = false;
  const bool working = WaitUntil(
      [&]() {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        return ended || (mode == "ring-empty" ? HoldsRing(pid) : SizeOf(dir + "/log") > before);
      },
      10000);
  if (working && !ended) return pid;
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

bool WriterEndedSoon(pid_t pid) {
  return WaitUntil([pid]() { return waitpid(pid, nullptr, WNOHANG) == pid || ProcessState(pid) == 0; }, 5000);
}

long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int LinesAfter(const std::string& log, long long since_ms) {
  int after = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (atoll(line.c_str()) > since_ms) ++after;
  }
  return after;
}

}  // namespace quvtest
