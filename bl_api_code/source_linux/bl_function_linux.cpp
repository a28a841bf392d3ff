#include "bl_function.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

using Fd = bl::BlScopedFd;

// A started child whose output arrives on `read_end`.
struct Child {
  pid_t pid = -1;
  Fd read_end;
};

// Starts argv with its output (and, with `with_error`, its error output) on a pipe.
int StartWithPipe(const std::vector<std::string>& argv, bool search_path, bool with_error, Child* child) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  int rc = BlSpawn(argv, search_path, write_end.get(), with_error ? write_end.get() : -1, &child->pid);
  if (rc != 0) return rc;
  // Only the child may hold the write end, so the reader sees the end of output.
  write_end.Close();
  child->read_end.Reset(read_end.release());
  return 0;
}

int StartShell(const std::string& line, Child* child) {
  int rc = StartWithPipe({"/bin/sh", "-c", line}, false, false, child);
  if (rc != 0) {
    errno = rc;
    perror("shell exec error.");
  }
  return rc;
}

// Reads until the end of output or until `limit` bytes; false on a read error.
// The text grows with what arrives (most commands print a few lines), so no run
// touches a buffer of `limit` bytes unless its output is that long.
bool ReadUpTo(int fd, std::string* out, size_t limit) {
  out->clear();
  char chunk[kReadChunk];
  while (out->size() < limit) {
    size_t want = limit - out->size();
    if (want > sizeof(chunk)) want = sizeof(chunk);
    ssize_t n = read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size_t need = out->size() + static_cast<size_t>(n);
    // Doubling, but never beyond the cap.
    if (need > out->capacity()) out->reserve(std::min(limit, std::max(need, 2 * out->capacity())));
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads the whole output in pieces of at most 1023 characters, each one line or the
// next part of a longer line, without its "\n". False on a read error.
bool ReadLines(Fd* fd, std::vector<std::string>* lines) {
  FILE* stream = fdopen(fd->get(), "r");
  if (stream == nullptr) return false;
  fd->release();
  char buffer[kLineBuffer];
  while (fgets(buffer, sizeof(buffer), stream) != nullptr) {
    size_t len = strlen(buffer);
    if (len > 0 && buffer[len - 1] == '\n') buffer[--len] = '\0';
    lines->emplace_back(buffer, len);
  }
  bool ok = ferror(stream) == 0;
  fclose(stream);
  return ok;
}

// The same pieces as ReadLines, cut from text already read.
void SplitLines(const std::string& text, std::vector<std::string>* lines) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t piece_end = nl == std::string::npos ? text.size() : nl + 1;
    if (piece_end - pos > kLineBuffer - 1) piece_end = pos + kLineBuffer - 1;
    size_t len = piece_end - pos;
    bool has_nl = text[piece_end - 1] == '\n';
    lines->emplace_back(text, pos, has_nl ? len - 1 : len);
    pos = piece_end;
  }
}

// Vector-form run; the wait status, or -1 when it could not start or read.
int RunShellLines(const std::string& cmd, std::vector<std::string>& out_put) {
  Child child;
  if (StartShell(cmd, &child) != 0) return -1;
  bool read_ok = ReadLines(&child.read_end, &out_put);
  child.read_end.Close();
  int status = BlWaitChild(child.pid);
  return read_ok ? status : -1;
}

}  // namespace

bool BlFunction::ExeSystemCmd(const std::string& cmd, std::string* out_put, bool with_error) {
  if (cmd.empty() || out_put == nullptr) return false;
  std::string line = cmd;
  if (with_error && cmd.find("2>") == std::string::npos) line += " 2>&1";
  Child child;
  if (StartShell(line, &child) != 0) return false;
  std::string buffer;
  bool read_ok = ReadUpTo(child.read_end.get(), &buffer, kSHELL_OUTPUT_BUFFER);
  // Output beyond the buffer is never read: closing the pipe ends a writer still
  // going (SIGPIPE) so that it can be reaped.
  child.read_end.Close();
  BlWaitChild(child.pid);
  bool complete = buffer.size() < kSHELL_OUTPUT_BUFFER;
  size_t nul = buffer.find('\0');
  if (nul != std::string::npos) buffer.resize(nul);
  out_put->swap(buffer);
  return read_ok && complete;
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

bool BlFunction::ExeArgv(const std::vector<std::string>& argv, BlExecResult* result, bool with_error) {
  BlExecResult local;
  BlExecResult& r = result != nullptr ? *result : local;
  r = BlExecResult();
  if (argv.empty() || argv[0].empty()) {
    r.spawn_error = EINVAL;
    return false;
  }
  Child child;
  int rc = StartWithPipe(argv, true, with_error, &child);
  if (rc != 0) {
    r.spawn_error = rc;
    // The codes a shell would give for the same failure.
    r.exit_code = rc == ENOENT ? 127 : 126;
    return false;
  }
  r.started = true;
  bool read_ok = ReadUpTo(child.read_end.get(), &r.output, kSHELL_OUTPUT_BUFFER);
  child.read_end.Close();
  int status = BlWaitChild(child.pid);
  r.complete = read_ok && r.output.size() < kSHELL_OUTPUT_BUFFER;
  SplitLines(r.output, &r.lines);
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
