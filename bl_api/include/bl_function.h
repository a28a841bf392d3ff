// Running commands, sleeping, and a few host queries.
//
// The shell runners (ExeSystem, ExeCmd, ExeSystem2) are for fixed command lines
// only: they run "/bin/sh -c". Any command holding a value from outside the program
// goes through ExeArgv, which runs the program directly with an argument vector.
// Each call owns its pipe and child: it reads the output, closes the pipe and reaps
// the child before it returns. Every child leads a process group of its own and
// every wait is bounded: by the call's time limit (bl_child_limits.h; the default
// is the limit of listings and probes) and by the process's stop request
// (bl_child.h). Either ends the child's whole group (SIGTERM, SIGKILL after a
// grace), and the run counts as failed. While a stop is requested no child starts.
// A child that has exited while something it left running (a daemon) still holds
// its output is judged by its exit status once the rest of the output has had
// kBL_CHILD_AFTER_EXIT_READ_MS to arrive; what it left running is left alone.
// Children start with an empty signal mask, default dispositions and only
// descriptors 0-2 (see bl_spawn.h); they lead a session of their own, with
// standard input from /dev/null, so no terminal can stop them. No function throws; failures are the result
// (a failed shell start also prints "shell exec error." through perror).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "bl_child_limits.h"
#include "bl_spawn.h"

namespace bl {

// The most output a text runner keeps.
const size_t kSHELL_OUTPUT_BUFFER = 1048576;

// What ExeArgv found out about one run.
struct BlExecResult {
  bool started = false;      // the program was found and started
  int spawn_error = 0;       // error number when it was not started
  int exit_code = -1;        // 0..255 when it exited; 127/126 when not found/not runnable
  int term_signal = 0;       // the signal that ended it, 0 when it exited
  bool complete = false;     // the output ended below kSHELL_OUTPUT_BUFFER bytes
  bool timed_out = false;    // it ran past its time limit and its group was ended
  bool stopped = false;      // the stop request ended its group, or kept it from starting
  // The program's pid, -1 when it did not start. Once the run has returned, a
  // process of that pid is the program only when it was left unreaped (ended by
  // its limit or a stop while stuck in the kernel: exit_code -1, term_signal 0).
  pid_t pid = -1;
  std::string output;        // at most kSHELL_OUTPUT_BUFFER bytes, as written
  std::vector<std::string> lines;  // the output in pieces of at most 1023 characters, without "\n"
};

class BlFunction {
 public:
  // Text form: true when the output was read to its end (below 1 MiB), whatever
  // the exit status; false when the run was ended by its limit or a stop. With
  // `with_error`, " 2>&1" is appended unless `cmd` holds "2>".
  static bool ExeSystemCmd(const std::string& cmd, std::string* out_put, bool with_error,
                           int limit_ms = kBL_TOOL_LIMIT_QUERY_MS);
  static bool ExeSystem(const std::string& cmd, std::string* out_put);
  static bool ExeCmd(const std::string& cmd, std::string* out_put);
  // Vector form: appends the output lines; true only when the command exited with 0.
  static bool ExeSystem(const std::string& cmd, std::vector<std::string>& out_put);
  // As the vector form; the exit code, the raw wait status when killed, or -1
  // (also when its limit or a stop ended it).
  static int ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put);

  // Runs argv[0] (looked up in PATH when it holds no "/") with argv[1..], no shell.
  // With `with_error` the program's error output joins its output. True when it
  // started, exited with 0 and its output was complete. `result` may be null.
  // `limit_ms`: kBL_CHILD_UNBOUNDED or one of the limits of bl_child_limits.h.
  // `group` BL_SPAWN_CALLER_GROUP keeps the child in the caller's process group,
  // for a tool that is itself ended as a whole group by the program that runs it
  // (its time limit and a stop then end the child alone).
  static bool ExeArgv(const std::vector<std::string>& argv, BlExecResult* result, bool with_error = false,
                      int limit_ms = kBL_TOOL_LIMIT_QUERY_MS, BlSpawnGroup group = BL_SPAWN_OWN_SESSION);

  // Sleeps the given milliseconds (negative counts as 0), resuming after signals.
  static void BlMSleep(int million_second);

  static std::string BlGenerateUUID();
  static std::string BlGenerateUUID2();
  static bool IsValidIP(const std::string& ip);
  // Serial number from the drive's ATA identify data; empty when unavailable.
  static std::string BlGetHardDiskIDByName(const std::string& dev_name);
  // Serial of the disk that holds the partition mounted at "/", as the disk
  // inventory holds it (bl_disk.h); empty when there is none.
  static std::string BlGetHardDiskID();
  // True when a TCP socket cannot be bound to the address and port (address reuse
  // on; IPv6 when the address holds ":"), false when the bind succeeds. The probe
  // socket is closed before the call returns.
  static bool CheckPortIsInUse(const std::string& server_ip, int server_port);
};

}  // namespace bl
