/*
 * Implements the base library test helpers on Linux system calls. Scoped resources (a temporary
 * directory, captured stdout or stderr, PATH shims, a child parked in a directory) undo themselves
 * in their destructors. Readers of /proc parse stat lines for a process's state and parent.
 * Runners fork a child into private mount or PID namespaces and hand back its exit code. The
 * forked children leave with _exit, and the runners flush stdio before forking, so buffered output
 * and the parent's destructors are not run twice.
 */
#include "bl_test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quvtest {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/quvtest_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; on failure the directory is left
  // behind.
  std::filesystem::remove_all(_path, ec);
}

CaptureFd::CaptureFd(int fd) : _fd(fd), _saved(-1), _file(-1) {
  // Flushes buffered stdio before redirecting, so earlier output reaches the old target rather
  // than the capture; any fd other than 1 flushes stderr.
  std::fflush(fd == 1 ? stdout : stderr);
  char tmpl[] = "/tmp/quvcapture_XXXXXX";
  _file = mkostemp(tmpl, O_CLOEXEC);
  if (_file < 0) throw std::runtime_error("mkostemp failed");
  // Unlinked at once: only the descriptor keeps the file alive, and it disappears when closed.
  unlink(tmpl);
  // Saves the original target above 0-2 with close-on-exec, so children started during the capture
  // do not inherit it; dup2 then points fd at the file.
  _saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  dup2(_file, fd);
}

CaptureFd::~CaptureFd() { Stop(); }

std::string CaptureFd::Stop() {
  // A negative _saved marks a finished capture, so Stop followed by the destructor returns the
  // kept text the second time.
  if (_saved < 0) return _text;
  std::fflush(_fd == 1 ? stdout : stderr);
  dup2(_saved, _fd);
  close(_saved);
  _saved = -1;
  // Rewinds because writes through fd share this file's offset and left it at the end.
  lseek(_file, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(_file, buf, sizeof(buf))) > 0) _text.append(buf, static_cast<size_t>(n));
  close(_file);
  _file = -1;
  return _text;
}

std::string CaptureFd::Peek() {
  if (_saved < 0) return _text;
  std::fflush(_fd == 1 ? stdout : stderr);
  std::string text;
  char buf[4096];
  ssize_t n;
  // pread reads at explicit offsets and leaves the shared offset at the end, so later writes still
  // append.
  for (off_t at = 0; (n = pread(_file, buf, sizeof(buf), at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  // Keeps the permission, setuid, setgid and sticky bits and drops the type: a plain 0644 file
  // gives 0644, not 0100644.
  return st.st_mode & 07777;
}

int MountCount(const std::string& dir) {
  int n = 0;
  FILE* table = setmntent("/proc/self/mounts", "re");
  if (table == nullptr) return 0;
  while (struct mntent* m = getmntent(table)) n += dir == m->mnt_dir;
  endmntent(table);
  return n;
}

namespace {

// The fields of a /proc/.../stat text that the tests read; false when the text
// is not one (the process is gone).
bool ParseStat(const std::string& stat, std::string* comm, ProcessInfo* info) {
  // The command name may itself contain ')' or spaces, so the last ')' ends it; "42 (a) b) S 1"
  // gives comm "a) b", state 'S', ppid 1. Empty text finds no parenthesis and gives false.
  const size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren) return false;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &info->state, &ppid) != 2) return false;
  info->ppid = static_cast<pid_t>(ppid);
  if (comm != nullptr) comm->assign(stat, open_paren + 1, close_paren - open_paren - 1);
  return true;
}

}  // namespace

int StuckThreads(pid_t pid) {
  int n = 0;
  // A pid of 0 or below means this process, through /proc/self.
  const std::string dir = (pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/task/";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  while (struct dirent* e = readdir(tasks)) {
    ProcessInfo thread;
    // Skips "." and ".."; a thread that ends between readdir and the read fails to parse and is
    // not counted.
    if (e->d_name[0] != '.' && ParseStat(ReadFile(dir + e->d_name + "/stat"), nullptr, &thread)) {
      n += thread.state == 'D';
    }
  }
  closedir(tasks);
  return n;
}

namespace {

std::string MountNamespaceOf(const std::string& pid) {
  char target[64] = {0};
  ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof(target) - 1);
  // An unreadable link gives an empty string.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<ProcessInfo> ProcessesNamed(const std::string& comm) {
  std::vector<ProcessInfo> found;
  const std::string own = MountNamespaceOf("self");
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* e = readdir(proc)) {
    // Only entries starting with a digit are processes; one whose namespace differs from ours, or
    // cannot be read, is skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || MountNamespaceOf(e->d_name) != own) continue;
    ProcessInfo p;
    std::string name;
    if (!ParseStat(ReadFile(std::string("/proc/") + e->d_name + "/stat"), &name, &p) || name != comm) continue;
    p.pid = static_cast<pid_t>(std::atoi(e->d_name));
    found.push_back(p);
  }
  closedir(proc);
  return found;
}

std::vector<std::pair<ProcessInfo, std::string>> DescendantsOf(pid_t pid) {
  std::vector<std::pair<ProcessInfo, std::string>> all;
  // First takes a snapshot of every process with its parent, then walks it breadth-first,
  // appending each find to parents; with 10 -> 11 -> 12, parents grows to 10, 11, 12 and found
  // holds 11 then 12.
  if (DIR* proc = opendir("/proc")) {
    while (struct dirent* e = readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::pair<ProcessInfo, std::string> p;
      if (!ParseStat(ReadFile(std::string("/proc/") + e->d_name + "/stat"), &p.second, &p.first)) continue;
      p.first.pid = static_cast<pid_t>(std::atoi(e->d_name));
      all.push_back(p);
    }
    closedir(proc);
  }
  std::vector<std::pair<ProcessInfo, std::string>> found;
  std::vector<pid_t> parents = {pid};
  for (size_t at = 0; at < parents.size(); ++at) {
    for (const auto& p : all) {
      if (p.first.ppid != parents[at]) continue;
      found.push_back(p);
      parents.push_back(p.first.pid);
    }
  }
  return found;
}

PathShim::PathShim() : _old(std::getenv("PATH") ? std::getenv("PATH") : "") {
  // Prepends the shim directory, so its scripts take precedence over programs of the same name.
  setenv("PATH", (_dir.path() + ":" + _old).c_str(), 1);
}

PathShim::~PathShim() { setenv("PATH", _old.c_str(), 1); }

void PathShim::Script(const std::string& name, const std::string& body) {
  WriteFile(_dir / name, "#!/bin/sh\n" + body + "\n");
  chmod((_dir / name).c_str(), 0755);
}

void PathShim::Recording(const std::string& name, const std::string& log, const std::string& body) {
  // The first line appends one record to log, the name and then each argument in brackets; body
  // then runs with the arguments unchanged. Name and log sit inside single quotes, so neither may
  // contain one.
  Script(name, "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" + log +
                   "'\n" + body);
}

// Forks in the initializer: the child sees _pid 0 and never leaves the constructor.
DirectoryHolder::DirectoryHolder(const std::string& dir) : _pid(fork()) {
  if (_pid == 0) {
    // Only the directory: a copy of the test's sockets or devices held here
    // would keep them open after the test closed them.
    close_range(3, ~0U, 0);
    // If chdir fails the child exits with 1, and the parent's loop below runs its full 5 s.
    if (chdir(dir.c_str()) != 0) _exit(1);
    for (;;) pause();
  }
  const std::string cwd = "/proc/" + std::to_string(_pid) + "/cwd";
  // Polls the child's cwd link every 10 ms, up to 500 times; dir matches only in the form the
  // kernel shows (absolute, no trailing slash). A failed fork leaves _pid at -1 and skips the
  // loop.
  for (int i = 0; i < 500 && _pid > 0; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(cwd, ec).string() == dir) break;
    usleep(10 * 1000);
  }
}

DirectoryHolder::~DirectoryHolder() {
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    // The blocking wait reaps the child, so no zombie outlives the object.
    waitpid(_pid, nullptr, 0);
  }
}

bool DirectoryHolder::Alive() const {
  if (_pid <= 0) return false;
  // kill(pid, 0) also reaches a process that has ended but is not reaped yet.
  siginfo_t info;
  info.si_pid = 0;
  // WNOWAIT detects an ended child without reaping it, so WasKilled or LivesOn can still read its
  // status.
  if (waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == _pid) {
    return false;
  }
  return kill(_pid, 0) == 0;
}

bool DirectoryHolder::LivesOn() {
  for (int i = 0; i < 50 && _pid > 0; ++i) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      // A reaped child gets _pid -1, so later calls and the destructor leave it alone; 50 polls of
      // 20 ms make about 1 s.
      _pid = -1;
      return false;
    }
    usleep(20 * 1000);
  }
  return _pid > 0;
}

bool DirectoryHolder::WasKilled() {
  for (int i = 0; i < 100 && _pid > 0; ++i) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      // Only death by SIGKILL counts; the child is reaped either way. Not ending within 100 polls
      // (about 2 s) also gives false.
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    usleep(20 * 1000);
  }
  return false;
}

int RunInPrivateMountNamespace(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Exit codes 120 and 121 report a failed unshare or remount.
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    // Recursively private, so mounts made by body do not propagate back into the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    // Only the low 8 bits of rc reach the parent.
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Waits for `pid` while reaping whatever else ends meanwhile (the first
// process of a PID namespace inherits its orphans); its status as
// RunInPrivatePidNamespace reports it.
int WaitAsInit(pid_t pid) {
  for (;;) {
    int status = 0;
    // Waiting for any child reaps the orphans reparented to this first process; their statuses are
    // dropped.
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return -1;
    if (ended != pid) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal death maps to 128 + the signal, e.g. SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
}

}  // namespace

int UnshareOnFirstCpu(int flags) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  if (first == CPU_SETSIZE) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) return -1;
  const int rc = unshare(flags);
  // errno is saved across the restoring call so the caller sees unshare's error.
  const int err = errno;
  sched_setaffinity(0, sizeof(allowed), &allowed);
  errno = err;
  return rc;
}

int RunInPrivatePidNamespace(const std::function<int()>& body) {
  // Read before the namespaces exist, because the /proc mounted inside replaces it; this text is
  // later bound over the new file.
  const std::string partitions = ReadFile("/proc/partitions");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A new PID namespace applies only to children made afterwards, so this process stays outside
    // it and its next fork becomes the first process inside.
    if (UnshareOnFirstCpu(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(120);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    const pid_t init = fork();
    if (init < 0) _exit(122);
    if (init == 0) {
      // The first process of the namespace: it only mounts its /proc, starts
      // the body and reaps. The kernel spares it signals sent from inside, so
      // the body runs in a process of its own.
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(123);
      char kept[] = "/run/quv-partitions-XXXXXX";
      const int fd = mkstemp(kept);
      if (fd < 0 || write(fd, partitions.data(), partitions.size()) != static_cast<ssize_t>(partitions.size())) {
        _exit(124);
      }
      close(fd);
      // The bind mount keeps the contents reachable after the file is unlinked.
      if (mount(kept, "/proc/partitions", nullptr, MS_BIND, nullptr) != 0) _exit(125);
      unlink(kept);
      const pid_t runner = fork();
      if (runner < 0) _exit(126);
      if (runner == 0) {
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
      }
      // Masked to 8 bits, the width of an exit code; -1 from WaitAsInit becomes 255.
      _exit(WaitAsInit(runner) & 0xff);
    }
    int status = 0;
    // Retried on EINTR; any other failure, or a first process that did not exit normally, reports
    // 127.
    while (waitpid(init, &status, 0) < 0) {
      if (errno != EINTR) _exit(127);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  for (const std::string& line : Lines(ReadFile(path))) {
    // Empty lines are skipped; std::stol throws on a line that is not a number.
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

char ProcessState(pid_t pid) {
  ProcessInfo p;
  return ParseStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"), nullptr, &p) ? p.state : 0;
}

bool WaitUntil(const std::function<bool()>& done, int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    // Past the deadline done is asked once more, so a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    usleep(20000);
  }
  return true;
}

bool ProcessEndedSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const char state = ProcessState(pid);
    // 0 means gone and 'Z' ended but unreaped; 200 polls of 20 ms make about 4 s.
    if (state == 0 || state == 'Z') return true;
    usleep(20000);
  }
  return false;
}

pid_t StartShell(const std::string& script) {
  const pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    if (chdir("/") != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // A failed exec exits with 127, and a failed chdir with 126; a failed fork returns -1 to the
    // caller.
    _exit(127);
  }
  return pid;
}

bool DeviceReleased(const std::string& dev) {
  const int fd = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  // Any failed open, a missing device included, reads as not released.
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace quvtest
