#include "bl_function.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bl_child.h"
#include "bl_disk.h"
#include "bl_log.h"
#include "bl_network.h"
#include "bl_regex.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

const size_t kLineBuffer = 1024;
// One read of command output; a pipe holds 64 KiB.
const size_t kReadChunk = 16384;
// The vector forms keep whatever the command prints.
const size_t kNoCap = static_cast<size_t>(-1);

using Fd = bl::BlScopedFd;

// A started child, leader of its own process group, whose output arrives on
// `read_end`.
struct Child {
  pid_t pid = -1;
  Fd read_end;
};

// Starts argv with its output (and, with `with_error`, its error output) on a pipe.
int StartWithPipe(const std::vector<std::string>& argv, bool search_path, bool with_error, Child* child,
                  BlSpawnGroup group = BL_SPAWN_OWN_SESSION) {
  if (BlChildStop::IsRequested()) return ECANCELED;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  int rc = BlSpawn(argv, search_path, write_end.get(), with_error ? write_end.get() : -1, &child->pid, group);
  if (rc != 0) return rc;
  // Only the child may hold the write end, so the reader sees the end of output.
  write_end.Close();
  child->read_end.Reset(read_end.release());
  return 0;
}

int StartShell(const std::string& line, Child* child) {
  int rc = StartWithPipe({"/bin/sh", "-c", line}, false, false, child);
  // A stopping program starts nothing; that is no failure to report.
  if (rc != 0 && rc != ECANCELED) {
    errno = rc;
    perror("shell exec error.");
  }
  return rc;
}

// How reading a child's output ended.
enum ReadEnd { READ_END_OF_OUTPUT, READ_FULL, READ_ERROR, READ_STOPPED, READ_TIMED_OUT, READ_LEADER_GONE };

// Reads until the end of output or until `cap` bytes, a stop request or the
// deadline. Once `leader` has exited, what is left is read for at most
// kBL_CHILD_AFTER_EXIT_READ_MS (READ_LEADER_GONE when something it left running
// still holds the pipe then): the run is over, whatever holds the pipe. The
// text grows with what arrives (most commands print a few lines), so no run
// touches a buffer of `cap` bytes unless its output is that long.
ReadEnd ReadBounded(int fd, std::string* out, size_t cap, const BlChildDeadline& deadline, BlChildExit* leader) {
  out->clear();
  const int stop_fd = BlChildStop::Fd();
  BlChildBackoff backoff;
  bool leader_gone = false;
  BlChildDeadline drain(kBL_CHILD_AFTER_EXIT_READ_MS);
  char chunk[kReadChunk];
  for (;;) {
    if (out->size() >= cap) return READ_FULL;
    if (!leader_gone && leader->Ended()) {
      leader_gone = true;
      drain = BlChildDeadline(kBL_CHILD_AFTER_EXIT_READ_MS);
    }
    // A leader that has exited is judged by its exit status, even at a stop
    // request or its deadline.
    if (BlChildStop::IsRequested()) return leader_gone ? READ_LEADER_GONE : READ_STOPPED;
    if (deadline.Passed()) return leader_gone ? READ_LEADER_GONE : READ_TIMED_OUT;
    if (leader_gone && drain.Passed()) return READ_LEADER_GONE;
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {fd, POLLIN, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    const bool watch_leader = !leader_gone && leader->Fd() >= 0;
    if (watch_leader) fds[n++] = {leader->Fd(), POLLIN, 0};
    int timeout = deadline.PollTimeout();
    if (leader_gone) timeout = timeout < 0 ? drain.PollTimeout() : std::min(timeout, drain.PollTimeout());
    // Without descriptors for them, the stop request and the leader's end are
    // looked at every so often.
    if (stop_fd < 0 || (!leader_gone && !watch_leader)) {
      const int step = backoff.Next();
      timeout = timeout < 0 ? step : std::min(timeout, step);
    }
    int ready = poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) return READ_ERROR;
    if (ready <= 0 || fds[0].revents == 0) continue;
    size_t want = cap - out->size();
    if (want > sizeof(chunk)) want = sizeof(chunk);
    ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return READ_ERROR;
    if (got == 0) return READ_END_OF_OUTPUT;
    size_t need = out->size() + static_cast<size_t>(got);
    // Doubling, but never beyond the cap.
    if (need > out->capacity()) out->reserve(std::min(cap, std::max(need, 2 * out->capacity())));
    out->append(chunk, static_cast<size_t>(got));
  }
}

// How one run ended.
struct RunEnd {
  int status = -1;  // the wait status, -1 when the child was not reaped
  bool read_ok = true;
  bool stopped = false;
  bool timed_out = false;
};

// Reads the child's output (at most `cap` bytes) and reaps it, within `limit_ms`
// and the stop request; either ends the child's group.
RunEnd FinishChild(Child* child, std::string* out, size_t cap, int limit_ms) {
  BlChildDeadline deadline(limit_ms);
  RunEnd end;
  ReadEnd read;
  {
    BlChildExit leader(child->pid);
    read = ReadBounded(child->read_end.get(), out, cap, deadline, &leader);
  }
  // Output beyond the cap, or after the leader's end, is never read: closing the
  // pipe ends a writer still going (SIGPIPE) so that it can be reaped.
  child->read_end.Close();
  end.read_ok = read != READ_ERROR;
  if (read == READ_STOPPED || read == READ_TIMED_OUT) {
    end.stopped = read == READ_STOPPED;
    end.timed_out = read == READ_TIMED_OUT;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s: ending process group %d",
             end.stopped ? "stop requested" : "time limit reached", static_cast<int>(child->pid));
    end.status = BlEndChildGroup(child->pid, kBL_CHILD_STOP_GRACE_MS);
    return end;
  }
  BlChildEnd how = BlWaitChildBounded(child->pid, deadline, kBL_CHILD_STOP_GRACE_MS, &end.status,
                                      read == READ_END_OF_OUTPUT);
  end.stopped = how == BL_CHILD_STOPPED;
  end.timed_out = how == BL_CHILD_TIMED_OUT;
  return end;
}

// The pieces of ExeArgv's lines: each one line, or the next 1023 characters of a
// longer line, without its "\n". With `cut_at_nul` a piece ends at its first NUL
// byte, as a C string read of the line would.
void SplitLines(const std::string& text, std::vector<std::string>* lines, bool cut_at_nul = false) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t piece_end = nl == std::string::npos ? text.size() : nl + 1;
    if (piece_end - pos > kLineBuffer - 1) piece_end = pos + kLineBuffer - 1;
    size_t len = piece_end - pos;
    bool has_nl = text[piece_end - 1] == '\n';
    std::string piece(text, pos, has_nl ? len - 1 : len);
    if (cut_at_nul) {
      size_t nul = piece.find('\0');
      if (nul != std::string::npos) piece.resize(nul);
    }
    lines->push_back(std::move(piece));
    pos = piece_end;
  }
}

// Vector-form run; the wait status, or -1 when it could not start or read, or
// was ended by its limit or a stop.
int RunShellLines(const std::string& cmd, std::vector<std::string>& out_put) {
  Child child;
  if (StartShell(cmd, &child) != 0) return -1;
  std::string text;
  RunEnd end = FinishChild(&child, &text, kNoCap, kBL_TOOL_LIMIT_QUERY_MS);
  SplitLines(text, &out_put, true);
  if (!end.read_ok || end.stopped || end.timed_out) return -1;
  return end.status;
}

}  // namespace

bool BlFunction::ExeSystemCmd(const std::string& cmd, std::string* out_put, bool with_error, int limit_ms) {
  if (cmd.empty() || out_put == nullptr) return false;
  std::string line = cmd;
  if (with_error && cmd.find("2>") == std::string::npos) line += " 2>&1";
  Child child;
  if (StartShell(line, &child) != 0) return false;
  std::string buffer;
  RunEnd end = FinishChild(&child, &buffer, kSHELL_OUTPUT_BUFFER, limit_ms);
  bool complete = buffer.size() < kSHELL_OUTPUT_BUFFER;
  size_t nul = buffer.find('\0');
  if (nul != std::string::npos) buffer.resize(nul);
  out_put->swap(buffer);
  return end.read_ok && complete && !end.stopped && !end.timed_out;
}

bool BlFunction::ExeSystem(const std::string& cmd, std::string* out_put) {
  return ExeSystemCmd(cmd, out_put, false);
}

bool BlFunction::ExeCmd(const std::string& cmd, std::string* out_put) { return ExeSystemCmd(cmd, out_put, true); }

bool BlFunction::ExeSystem(const std::string& cmd, std::vector<std::string>& out_put) {
  if (cmd.empty()) return false;
  return RunShellLines(cmd, out_put) == 0;
}

int BlFunction::ExeSystem2(const std::string& cmd, std::vector<std::string>& out_put) {
  if (cmd.empty()) return -1;
  int status = RunShellLines(cmd, out_put);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

bool BlFunction::ExeArgv(const std::vector<std::string>& argv, BlExecResult* result, bool with_error, int limit_ms,
                         BlSpawnGroup group) {
  BlExecResult local;
  BlExecResult& r = result != nullptr ? *result : local;
  r = BlExecResult();
  if (argv.empty() || argv[0].empty()) {
    r.spawn_error = EINVAL;
    return false;
  }
  Child child;
  int rc = StartWithPipe(argv, true, with_error, &child, group);
  if (rc == ECANCELED) {
    r.spawn_error = rc;
    r.stopped = true;
    return false;
  }
  if (rc != 0) {
    r.spawn_error = rc;
    // The codes a shell would give for the same failure.
    r.exit_code = rc == ENOENT ? 127 : 126;
    return false;
  }
  r.started = true;
  r.pid = child.pid;
  RunEnd end = FinishChild(&child, &r.output, kSHELL_OUTPUT_BUFFER, limit_ms);
  r.stopped = end.stopped;
  r.timed_out = end.timed_out;
  r.complete = end.read_ok && !end.stopped && !end.timed_out && r.output.size() < kSHELL_OUTPUT_BUFFER;
  SplitLines(r.output, &r.lines);
  int status = end.status;
  if (status != -1 && WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  return r.complete && r.exit_code == 0;
}

void BlFunction::BlMSleep(int million_second) {
  if (million_second <= 0) return;
  int64_t ms = million_second;
  struct timespec request;
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  struct timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

std::string BlFunction::BlGenerateUUID() {
  uuid_t uuid;
  uuid_generate(uuid);
  char text[37] = {0};
  uuid_unparse_lower(uuid, text);
  return text;
}

std::string BlFunction::BlGenerateUUID2() {
  std::string text = BlGenerateUUID();
  std::string out;
  for (char c : text) {
    if (c != '-') out += c;
  }
  return out;
}

bool BlFunction::IsValidIP(const std::string& ip) {
  // Anything with a colon is taken as an IPv6 address without further check.
  if (ip.find(':') != std::string::npos) return true;
  static const char kPattern[] =
      "^(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\."
      "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
      "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
      "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])$";
  return BlRegex::MatchConent(ip, kPattern);
}

std::string BlFunction::BlGetHardDiskIDByName(const std::string& dev_name) {
  Fd fd(open(dev_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::string();
  struct hd_driveid id;
  memset(&id, 0, sizeof(id));
  if (ioctl(fd.get(), HDIO_GET_IDENTITY, &id) != 0) return std::string();
  const char* serial = reinterpret_cast<const char*>(id.serial_no);
  return std::string(serial, strnlen(serial, sizeof(id.serial_no)));
}

std::string BlFunction::BlGetHardDiskID() {
  const std::string sys_volume_name = BlSysInfo::GetSystemVolume();
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "sys_volume_name:%s", sys_volume_name.c_str());
  return BlDisk::VolumeGetDiskSerial(sys_volume_name);
}

bool BlFunction::CheckPortIsInUse(const std::string& server_ip, int server_port) {
  // Port -1 would name a local socket path; no port outside 0-65535 can be bound.
  if (server_port < 0 || server_port > 65535) return true;
  BlNetwork probe;
  if (probe.NetSetCommWay(1) != 0) return true;
  return probe.NetInit(server_ip, server_port) != 0;
}

}  // namespace bl
