// Starting child programs with a clean process state.
//
// Every child of the agent starts with an empty signal mask, default dispositions
// for all signals, and no descriptor beyond 0, 1 and 2, whatever the calling thread
// blocks or the process opened without close-on-exec. Reentrant; any thread may
// call it. Failures are returned as error numbers, nothing is printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bl {

// How a child stands towards the caller's process group and terminal.
enum BlSpawnGroup {
  // In the caller's process group and session, with the caller's standard input.
  BL_SPAWN_CALLER_GROUP = 0,
  // Leads a new process group (its pid is the group id) in the caller's session,
  // with the caller's standard input.
  BL_SPAWN_OWN_GROUP = 1,
  // Leads a new session and process group (its pid is the id of both), so it
  // has no controlling terminal: terminal job control never stops it. Its
  // standard input is /dev/null.
  BL_SPAWN_OWN_SESSION = 2,
};

// Starts argv[0] with the arguments argv[1..]. With `search_path` a name without
// "/" is looked up in PATH as the shell does. `out_fd` and `err_fd` (when not -1)
// become the child's standard output and error; its standard input is inherited.
// With `own_group` the child leads a new process group (its pid is the group id).
// Returns 0 and the child's pid, or the error number (ENOENT when the program is
// not found).
int BlSpawn(const std::vector<std::string>& argv, bool search_path, int out_fd, int err_fd, pid_t* pid,
            bool own_group = false);
// As above, with the child's place chosen by `group`.
int BlSpawn(const std::vector<std::string>& argv, bool search_path, int out_fd, int err_fd, pid_t* pid,
            BlSpawnGroup group);

// As BlSpawn, but runs the program at `program` (no PATH search) while the child
// sees `argv` as its arguments, argv[0] included. With `own_group` the child
// leads a new process group (its pid is the group id), so that it and whatever
// it starts can be signalled together.
int BlSpawnProgram(const std::string& program, const std::vector<std::string>& argv, int out_fd, int err_fd,
                   pid_t* pid, bool own_group = false);

// As BlSpawn with BL_SPAWN_OWN_GROUP, the program at `argv[0]` (an absolute
// path) in a private copy of the caller's mount namespace (every mount of it
// private, so that nothing the caller unmounts afterwards reaches the copy).
// Returns once the copy is made: 0, or the error number (of the copy too).
// With `on_fs_path`, the program runs only while that path shows the file
// system `on_fs` in the copy (else the child exits with 1): no unmount made
// after the copy can change what the path names there.
int BlSpawnWithPrivateMounts(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t* pid,
                             const std::string& on_fs_path = std::string(), dev_t on_fs = 0);

// Waits for the child to end (resuming after signals) and returns its wait status,
// or -1 when it cannot be waited for.
int BlWaitChild(pid_t pid);

}  // namespace bl
