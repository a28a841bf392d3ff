// Helpers for the base library's tests: a temporary directory removed with its
// contents, capture of a standard stream, file reading, stand-in programs on
// PATH, and running a function in a forked child with a private mount namespace.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quvtest {

// A fresh directory under /tmp, removed recursively by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// Redirects a descriptor (1 or 2) into a temporary file until Stop() or destruction.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Restores the descriptor and returns what was written to it.
  std::string Stop();
  // What was written so far; the capture goes on.
  std::string Peek();

 private:
  int _fd;
  int _saved;
  int _file;
  std::string _text;
};

std::string ReadFile(const std::string& path);
// The text cut at its line ends (a last line without one included).
std::vector<std::string> Lines(const std::string& text);
void WriteFile(const std::string& path, const std::string& content);
mode_t FileMode(const std::string& path);  // permission bits, -1 cast when missing
// The process ids a test's script wrote into a file, one a line.
std::vector<pid_t> ReadPids(const std::string& path);
// The state letter of /proc/PID/stat ('S', 'D', 'Z', ...), or 0 when the process
// is gone (reaped).
char ProcessState(pid_t pid);
// True once the process has ended, within a few seconds. A zombie counts: an
// orphan is reaped by whoever inherits it, at its own pace.
bool ProcessEndedSoon(pid_t pid);

// Starts `script` under sh in a process of its own (no descriptor past the
// standard ones), its working directory "/" unless the script changes it;
// its pid.
pid_t StartShell(const std::string& script);

// True when nothing (a file system, a loop device, an opener) holds the block
// device at `dev` any more: an exclusive open of it succeeds.
bool DeviceReleased(const std::string& dev);
// Asks `done` every 20 ms until it says true (true) or `limit_ms` has passed
// (its last answer).
bool WaitUntil(const std::function<bool()>& done, int limit_ms);
// How many entries of this process's mount table have `dir` as their directory.
int MountCount(const std::string& dir);
// How many threads of this process (or of process `pid`) sleep in the kernel,
// deaf to signals (state D). A thread in an ordinary disk transfer is there for
// a moment too, so a test waits for the count it expects.
int StuckThreads(pid_t pid = 0);

// A process as /proc/PID/stat shows it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;  // 'D' in the kernel, 'Z' ended and not yet reaped, ...
};
// Every process whose short name is `comm`, zombies included, in this process's
// mount namespace (tests beside this one run in namespaces of their own).
std::vector<ProcessInfo> ProcessesNamed(const std::string& comm);

// Every process descended from `pid` (its children, theirs, ...), zombies
// included, each with its short name.
std::vector<std::pair<ProcessInfo, std::string>> DescendantsOf(pid_t pid);

// On every way out of a scope (a failed assertion included) sets `flag`, which
// lets go a piece of the test that blocks until it is set, and joins `thread`
// (may be null) if it still runs, before what they use is destroyed.
class LetGoOnExit {
 public:
  LetGoOnExit(std::atomic<bool>* flag, std::thread* thread = nullptr) : _flag(flag), _thread(thread) {}
  ~LetGoOnExit() {
    *_flag = true;
    if (_thread != nullptr && _thread->joinable()) _thread->join();
  }
  LetGoOnExit(const LetGoOnExit&) = delete;
  LetGoOnExit& operator=(const LetGoOnExit&) = delete;

 private:
  std::atomic<bool>* _flag;
  std::thread* _thread;
};

// Stand-in programs put first on PATH for the lifetime of the object.
class PathShim {
 public:
  PathShim();
  ~PathShim();
  PathShim(const PathShim&) = delete;
  PathShim& operator=(const PathShim&) = delete;
  // Writes an executable shell script `name` with `body` into the shim directory.
  void Script(const std::string& name, const std::string& body);
  // A stand-in that first appends its argument vector to `log`, one line per
  // run: the name, then each argument in brackets ("lvs[-o][lv_path]"), and
  // then runs `body`.
  void Recording(const std::string& name, const std::string& log, const std::string& body);
  const std::string& dir() const { return _dir.path(); }

 private:
  TempDir _dir;
  std::string _old;
};

// A child process whose working directory is `dir` (it is there once the
// constructor returns, or within 5 s), waiting to be killed; the destructor kills
// and reaps it when it is still there. It holds no descriptor beyond 0-2.
class DirectoryHolder {
 public:
  explicit DirectoryHolder(const std::string& dir);
  ~DirectoryHolder();
  DirectoryHolder(const DirectoryHolder&) = delete;
  DirectoryHolder& operator=(const DirectoryHolder&) = delete;
  // Still running now (a process that has ended, reaped or not, is not).
  bool Alive() const;
  // True when it was ended by SIGKILL (within 2 s).
  bool WasKilled();
  // True when it is still running 1 s on: a kill already sent to it has
  // arrived by then, whatever the load (it is reaped when it ended).
  bool LivesOn();

 private:
  pid_t _pid;
};

// Runs `body` in a forked child that first unshares its mount namespace and makes
// every mount private, so mounts it makes vanish with it. Returns the child's
// exit code (the body's result), or -1 when the child did not exit normally.
int RunInPrivateMountNamespace(const std::function<int()>& body);

// As RunInPrivateMountNamespace, and in a PID namespace of its own with its own
// /proc (the caller's /proc/partitions kept over it): `body` runs as a process
// of that namespace other than its first, so a kill that goes wrong there ends
// nothing outside it, and ends `body` itself as it would a daemon. Returns the
// body's result, 128 + the signal when a signal ended it, -1 when it could not
// be started. The namespaces are made by UnshareOnFirstCpu.
int RunInPrivatePidNamespace(const std::function<int()>& body);

// unshare(flags) on the first CPU the calling thread may use; it may use all
// of them again after. The kernel numbers namespaces from a batch of numbers
// per CPU, so only those made on one CPU are numbered in the order they were
// made, and it binds a mount namespace's nsfs file only into a namespace
// numbered lower: one made here can be bound into any made here before it.
int UnshareOnFirstCpu(int flags);

}  // namespace quvtest
