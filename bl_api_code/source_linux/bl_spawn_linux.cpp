/*
 * Starts child programs with default signal handling, an empty signal mask and chosen stdout and
 * stderr. BlSpawn and BlSpawnProgram build a null-terminated argument array, let SpawnSetup fill
 * in posix_spawn attributes and file actions, then call posix_spawn or posix_spawnp.
 * BlSpawnWithPrivateMounts forks by hand instead, gives the child its own private mount namespace,
 * and waits on a close-on-exec pipe for one status byte before reporting success. BlWaitChild
 * reaps a child by pid and hands back its raw wait status.
 */
#include "bl_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each child gets the caller's environment unchanged.
extern char** environ;

namespace bl {

namespace {

// How long BlSpawnWithPrivateMounts waits for its child's copy of the mounts.
const int kPrivateMountsMs = 1000;

// Owns the spawn attribute and file-action objects of one start.
class SpawnSetup {
 public:
  // A failed init is recorded so the destructor destroys only what was set up and Prepare returns
  // ENOMEM.
  SpawnSetup() {
    _attr_ok = posix_spawnattr_init(&_attr) == 0;
    _actions_ok = posix_spawn_file_actions_init(&_actions) == 0;
  }
  ~SpawnSetup() {
    if (_attr_ok) posix_spawnattr_destroy(&_attr);
    if (_actions_ok) posix_spawn_file_actions_destroy(&_actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Prepare(int out_fd, int err_fd, BlSpawnGroup group) {
    if (!_attr_ok || !_actions_ok) return ENOMEM;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    // Each step runs only while the ones before it succeeded, so the first nonzero error number is
    // what Prepare returns.
    int rc = posix_spawnattr_setsigmask(&_attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&_attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == BL_SPAWN_OWN_GROUP) {
      // Process group 0 makes the child the leader of a new group numbered by its own pid.
      if (rc == 0) rc = posix_spawnattr_setpgroup(&_attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    } else if (group == BL_SPAWN_OWN_SESSION) {
      flags |= POSIX_SPAWN_SETSID;
      // Nothing may read the terminal it no longer has.
      if (rc == 0) rc = posix_spawn_file_actions_addopen(&_actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&_attr, flags);
    // A negative descriptor leaves the child with the caller's stdout or stderr.
    if (rc == 0 && out_fd >= 0) rc = posix_spawn_file_actions_adddup2(&_actions, out_fd, 1);
    if (rc == 0 && err_fd >= 0) rc = posix_spawn_file_actions_adddup2(&_actions, err_fd, 2);
    // Whatever was opened without close-on-exec stays behind.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&_actions, 3);
    return rc;
  }

  posix_spawnattr_t* attr() { return &_attr; }
  posix_spawn_file_actions_t* actions() { return &_actions; }

 private:
  posix_spawnattr_t _attr;
  posix_spawn_file_actions_t _actions;
  bool _attr_ok = false;
  bool _actions_ok = false;
};

}  // namespace

int BlSpawn(const std::vector<std::string>& argv, bool search_path, int out_fd, int err_fd, pid_t* pid,
            bool own_group) {
  return BlSpawn(argv, search_path, out_fd, err_fd, pid, own_group ? BL_SPAWN_OWN_GROUP : BL_SPAWN_CALLER_GROUP);
}

int BlSpawn(const std::vector<std::string>& argv, bool search_path, int out_fd, int err_fd, pid_t* pid,
            BlSpawnGroup group) {
  if (argv.empty() || argv[0].empty() || pid == nullptr) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers point into argv's strings, so argv must outlive the spawn call; exec takes char*
  // but does not write through it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare(out_fd, err_fd, group);
  if (rc != 0) return rc;
  pid_t child = -1;
  // posix_spawnp searches PATH for args[0] when it holds no slash; posix_spawn uses it as a path.
  if (search_path) {
    rc = posix_spawnp(&child, args[0], setup.actions(), setup.attr(), args.data(), environ);
  } else {
    rc = posix_spawn(&child, args[0], setup.actions(), setup.attr(), args.data(), environ);
  }
  // Failures come back as an error number, not -1, and *pid is set only on success.
  if (rc != 0) return rc;
  *pid = child;
  return 0;
}

int BlSpawnProgram(const std::string& program, const std::vector<std::string>& argv, int out_fd, int err_fd,
                   pid_t* pid, bool own_group) {
  // program is the file that runs while argv[0] is only the name the child sees, e.g. program
  // "/bin/busybox" with argv {"ls", "-l"}.
  if (program.empty() || argv.empty() || pid == nullptr) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare(out_fd, err_fd, own_group ? BL_SPAWN_OWN_GROUP : BL_SPAWN_CALLER_GROUP);
  if (rc != 0) return rc;
  pid_t child = -1;
  rc = posix_spawn(&child, program.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return rc;
  *pid = child;
  return 0;
}

int BlSpawnWithPrivateMounts(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t* pid,
                             const std::string& on_fs_path, dev_t on_fs) {
  // execve does no PATH search, so argv[0] must be an absolute path.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || pid == nullptr) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointer is taken before fork so the child needs no allocation.
  const char* check = on_fs_path.empty() ? nullptr : on_fs_path.c_str();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return errno;
  const pid_t child = fork();
  if (child == 0) {
    // Forked from a process with threads: async-signal-safe calls only.
    setpgid(0, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) err = errno;
    if (err == 0 && out_fd >= 0 && dup2(out_fd, 1) < 0) err = errno;
    if (err == 0 && err_fd >= 0 && dup2(err_fd, 2) < 0) err = errno;
    // The error number, or 0 for a copy made (the pipe then closes at the exec).
    const unsigned char said = static_cast<unsigned char>(err);
    // The byte is sent before the stat check and execve, so a later failure (exit 1 for a wrong
    // file system, 127 for a failed exec) shows only in the exit status.
    if (write(ready[1], &said, 1) != 1 || err != 0) _exit(127);
    struct stat st;
    // With on_fs_path set, the child exits with 1 unless that path, seen inside its new namespace,
    // is on device on_fs.
    if (check != nullptr && (stat(check, &st) != 0 || st.st_dev != on_fs)) _exit(1);
    close_range(3, ~0U, 0);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  // errno is saved before close can change it.
  const int fork_err = errno;
  close(ready[1]);
  if (child < 0) {
    close(ready[0]);
    return fork_err;
  }
  // Both sides call setpgid so the group exists whichever runs first, which lets kill(-child)
  // reach it.
  setpgid(child, child);
  // It copies a table and changes flags, asking no file system: a second is
  // ample, and the wait is bounded all the same.
  struct pollfd p = {ready[0], POLLIN, 0};
  int polled;
  // Each retry after EINTR restarts the full one-second wait.
  while ((polled = poll(&p, 1, kPrivateMountsMs)) < 0 && errno == EINTR) {
  }
  unsigned char said = 0;
  const ssize_t n = polled > 0 ? read(ready[0], &said, 1) : -1;
  close(ready[0]);
  if (n != 1 || said != 0) {
    // The whole group is killed and the child reaped so no zombie is left.
    kill(-child, SIGKILL);
    BlWaitChild(child);
    // Returns the child's error number (e.g. EPERM from unshare), ETIMEDOUT if nothing came in
    // time, or ECHILD if the pipe closed with no byte.
    return n == 1 ? said : polled == 0 ? ETIMEDOUT : ECHILD;
  }
  *pid = child;
  return 0;
}

// Returns the raw status for the WIF macros, or -1 on any waitpid error other than EINTR.
int BlWaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace bl
