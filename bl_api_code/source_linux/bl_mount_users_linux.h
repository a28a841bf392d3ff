// The processes that use a file system (their working directory or root, the
// program they run, an open descriptor or a mapped file lies on it), found in
// /proc, and their end. A forced unmount ends them again before each try, so a
// user that keeps starting new ones cannot hold the mount through its retries.
//
// A user is found by the mount each of its references reaches, as the kernel
// keeps it: the mount ID of every open descriptor (its fdinfo) and of the
// working directory, root and program (each opened as a path only, which asks
// no file system anything), mapped to a file system through the mount table of
// the process's own mount namespace (each table read once per walk). So every
// user of an overlay is found, whichever layer its file lies on (its files
// carry the layer's device number, not the overlay's). Memory maps count by the
// device numbers /proc gives. A reference to a mount that no table lists (one
// detached lazily) is judged by a stat that takes the cached attributes and
// asks no server; pipes, sockets and anonymous inodes are passed over. Nothing
// here waits on a file system that stopped answering.
//
// A thread may have a working directory and root of its own (unshare(CLONE_FS),
// as a file server's workers do for path I/O) or a descriptor table of its own
// (unshare(CLONE_FILES)): those are read from the thread's folder in /proc for
// each thread that does not share them with the process's leader, as kcmp(2)
// tells; where it cannot tell, or the leader has ended, from every thread's.
// The program and the memory maps are the whole process's: read once.
//
// A file registered with an io_uring is held by the ring, with or without a
// descriptor of it: the kernel names it only as text (a short name, or a
// path), never by its mount or device, so a process that holds a ring with a
// registered file, or one whose list the kernel does not give, cannot be
// proven independent of any file system. It is a possible user of every one,
// never a proven user: BlEndRingHolders ends those, for a caller whose file
// system is still busy once its proven users are gone.
//
// Free functions, no state; any thread. BlProcParts belongs to the thread that
// made it. Each process is signalled through a pidfd opened before its use is
// checked, so a pid that a new process took meanwhile is never hit (where
// pidfds are missing, by pid).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bl {

// A thread's folder in /proc ("/proc/123/task/124") and what it shows of its
// own, apart from its process's leader.
struct BlProcPart {
  std::string dir;
  bool fs = false;     // a working directory and root of its own
  bool files = false;  // a descriptor table of its own
};

// Tells the threads of processes that do not share their working directory,
// root or descriptor table with their leader, for one walk of /proc. kcmp(2)
// compares them where this /proc numbers processes as this process does and
// the kernel lets it; otherwise every thread counts as having its own.
class BlProcParts {
 public:
  BlProcParts();

  // The threads but the leader of the process at `proc_dir` ("/proc/123",
  // "/proc/self") that have something of their own, into `parts` (emptied
  // first). A leader that has ended (its working directory unreadable)
  // shares nothing: then every thread is listed with both.
  void Threads(const std::string& proc_dir, std::vector<BlProcPart>* parts);
  // As above, for a caller that knows whether the leader has ended
  // (`leader_gone` 1) or not (0); -1: not known.
  void Threads(const std::string& proc_dir, int leader_gone, std::vector<BlProcPart>* parts);

 private:
  // True unless kcmp tells that `tid` shares the `type` part of `pid`.
  bool Own(pid_t pid, pid_t tid, int type);

  bool _kcmp;  // kcmp may be asked
};

// A process that was signalled, and its command (/proc/PID/comm).
struct BlEndedProcess {
  pid_t pid = 0;
  std::string command;
};

// True when the process whose /proc folder is `proc_dir` ("/proc/self",
// "/proc/123") uses the file system numbered `fs` (as /proc/self/mountinfo
// numbers it; for an overlay, the overlay's own number).
bool BlProcessUses(const std::string& proc_dir, dev_t fs);

// Sends SIGKILL to every process but this one that uses the file system `fs`
// and waits up to `wait_ms` for them to end. The number signalled; `left`
// (may be null) gets how many of them had not ended when the wait ended (held
// in the kernel: by a freeze, or by a file system that does not answer).
int BlEndFileSystemUsers(dev_t fs, int wait_ms, int* left = nullptr);

// As BlEndFileSystemUsers, for the users of any of the file systems `fs`; and
// notes in `unanswering` (may be null) every other process here, ended or
// not, that reaches a file system that may not answer (a FUSE or network file
// system, bl_built_on_linux.h: BlTypeAnswersLocally) or one that no mount
// table lists (detached lazily): a tool that looks at it may wait for ever.
int BlEndUsersNoting(const std::vector<dev_t>& fs, int wait_ms, int* left, std::vector<pid_t>* unanswering);

// Sends SIGKILL to every process but this one for which `uses` (given its
// /proc folder, "/proc/123") is true, and waits up to `wait_ms` for them to
// end. Each signalled is added to `ended` (may be null). The number
// signalled; `left` as above.
int BlEndProcessesWhere(const std::function<bool(const std::string&)>& uses, int wait_ms,
                        std::vector<BlEndedProcess>* ended = nullptr, int* left = nullptr);

// True when the process at `proc_dir`, in any of its descriptor tables, holds
// an io_uring with a file registered, or whose list the kernel did not give.
bool BlHoldsRingFiles(const std::string& proc_dir);

// Sends SIGKILL to every process but this one that BlHoldsRingFiles: the
// possible users of every file system. Waits up to `wait_ms` for them to end;
// each signalled is added to `ended` (may be null). The number signalled.
int BlEndRingHolders(int wait_ms, std::vector<BlEndedProcess>* ended);

}  // namespace bl
