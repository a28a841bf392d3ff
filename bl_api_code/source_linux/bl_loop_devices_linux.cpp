#include "bl_loop_devices_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_file.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

// Every loop device has this major number (its partitions have others).
const unsigned int kLoopMajor = 7;
// The worker's end of its pipe, and the node it makes in its own /dev.
const int kOutFd = 3;
const char kPrivateNode[] = "/dev/loop-asked";
// After LOOP_CLR_FD, how long the device may take to show as free.
const int kFreedMs = 1000;
// A worker cut short at a device whose file system does not answer is started
// again for the devices after it, this many times at most.
const int kMaxRounds = 3;
// The record the worker writes as it asks the kernel about a device.
const int32_t kAsking = -1;

enum LoopOp { LOOP_STATUS, LOOP_CLEAR };

// One device for the worker, with every name made before it is forked.
struct Ask {
  dev_t number = 0;
  char by_number[48] = {0};  // "/dev/block/M:m"
  char by_name[64] = {0};    // "/dev/loopN" as the kernel names it
};

// What the worker answers for one device.
struct Record {
  uint32_t index;
  int32_t err;  // 0, the error of the open or the ioctl, or kAsking
  uint64_t file_fs;
  uint64_t inode;
  uint64_t node;
};

std::string Numbers(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The loop device's record gives numbers as the kernel encodes them for
// user space in 32 bits (12-bit major, 20-bit minor, interleaved).
dev_t Decode(uint64_t v) {
  return makedev(static_cast<unsigned>((v & 0xfff00) >> 8), static_cast<unsigned>((v & 0xff) | ((v >> 12) & 0xfff00)));
}

Ask AskFor(dev_t number, const std::string& name) {
  Ask ask;
  ask.number = number;
  snprintf(ask.by_number, sizeof(ask.by_number), "/dev/block/%s", Numbers(number).c_str());
  if (name.size() < sizeof(ask.by_name)) memcpy(ask.by_name, name.c_str(), name.size() + 1);
  return ask;
}

// The kernel's name of the block device `number` under /dev; empty when /sys
// has none.
std::string KernelName(dev_t number) {
  char target[512];
  const ssize_t n = readlink(("/sys/dev/block/" + Numbers(number)).c_str(), target, sizeof(target) - 1);
  if (n <= 0) return std::string();
  target[n] = '\0';
  const char* slash = strrchr(target, '/');
  return std::string("/dev/") + (slash != nullptr ? slash + 1 : target);
}

// --- In the worker: async-signal-safe only. ---

int OpenVerified(const char* path, dev_t number) {
  if (path[0] == '\0') return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == number) return fd;
  close(fd);
  return -1;
}

// Opens the device through a node in a tmpfs that only this process's own
// mount namespace has, so that no node is left anywhere when it ends.
int OpenPrivately(dev_t number, bool* tried, bool* ready) {
  if (!*tried) {
    *tried = true;
    *ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("loopnodes", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700") == 0;
  }
  if (!*ready || mknod(kPrivateNode, S_IFBLK | 0600, number) != 0) return -1;
  const int fd = OpenVerified(kPrivateNode, number);
  unlink(kPrivateNode);
  return fd;
}

bool Answer(uint32_t index, int fd, LoopOp op) {
  Record r;
  memset(&r, 0, sizeof(r));
  r.index = index;
  r.err = kAsking;
  if (fd >= 0 && !BlFile::BlFileWriteAll(kOutFd, reinterpret_cast<const char*>(&r), sizeof(r))) return false;
  r.err = 0;
  if (fd < 0) {
    r.err = ENOENT;
  } else if (op == LOOP_STATUS) {
    struct loop_info64 info;
    memset(&info, 0, sizeof(info));
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
      r.file_fs = info.lo_device;
      r.inode = info.lo_inode;
      r.node = info.lo_rdevice;
    } else {
      r.err = errno;
    }
  } else {
    r.err = ioctl(fd, LOOP_CLR_FD, 0) == 0 ? 0 : errno;
  }
  if (fd >= 0) close(fd);
  return BlFile::BlFileWriteAll(kOutFd, reinterpret_cast<const char*>(&r), sizeof(r));
}

// Every device /dev has a node for first: the private namespace is made only
// for the others, and hides /dev from then on.
int Work(const Ask* asks, size_t count, char* later, LoopOp op) {
  for (size_t i = 0; i < count; ++i) {
    int fd = OpenVerified(asks[i].by_number, asks[i].number);
    if (fd < 0) fd = OpenVerified(asks[i].by_name, asks[i].number);
    if (fd < 0) {
      later[i] = 1;
    } else if (!Answer(static_cast<uint32_t>(i), fd, op)) {
      return EIO;
    }
  }
  bool tried = false, ready = false;
  for (size_t i = 0; i < count; ++i) {
    if (later[i] == 0) continue;
    if (!Answer(static_cast<uint32_t>(i), OpenPrivately(asks[i].number, &tried, &ready), op)) return EIO;
  }
  return 0;
}

// --- In the caller. ---

// Runs `op` on every device of `asks` in one process of its own, within
// `limit_ms` and the stop request; `records` gets the answers that came. False
// when it could not run or was cut short: `stuck` then gets the device it was
// asking about when cut by its limit, else -1.
bool RunOnce(LoopOp op, const std::vector<Ask>& asks, int limit_ms, std::vector<Record>* records, long* stuck) {
  *stuck = -1;
  if (BlChildStop::IsRequested()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  BlScopedFd read_end(fds[0]);
  BlScopedFd write_end(fds[1]);
  std::vector<char> later(asks.size(), 0);
  const Ask* const list = asks.data();
  const size_t count = asks.size();
  char* const marks = later.data();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (write_end.get() != kOutFd && dup2(write_end.get(), kOutFd) < 0) _exit(EIO);
    close_range(kOutFd + 1, ~0U, 0);
    prctl(PR_SET_NAME, op == LOOP_STATUS ? "loopstatus" : "loopclear", 0, 0, 0);
    _exit(Work(list, count, marks, op));
  }
  write_end.Close();
  if (pid < 0) return false;
  setpgid(pid, pid);
  const BlChildDeadline deadline(limit_ms);
  const int stop_fd = BlChildStop::Fd();
  BlChildBackoff backoff;
  std::string got;
  bool ended = false;
  while (!ended && !deadline.Passed() && !BlChildStop::IsRequested()) {
    struct pollfd p[2] = {{read_end.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int timeout = deadline.PollTimeout();
    if (stop_fd < 0) {
      const int step = backoff.Next();
      if (timeout < 0 || step < timeout) timeout = step;
    }
    if (poll(p, stop_fd >= 0 ? 2 : 1, timeout) <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = read(read_end.get(), buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended = true;
    }
  }
  if (ended) {
    BlWaitChild(pid);
  } else {
    BlEndChildGroup(pid, 0);
  }
  long asking = -1;
  for (size_t at = 0; at + sizeof(Record) <= got.size(); at += sizeof(Record)) {
    Record r;
    memcpy(&r, got.data() + at, sizeof(r));
    if (r.index >= count) continue;
    if (r.err == kAsking) {
      asking = r.index;
      continue;
    }
    if (static_cast<long>(r.index) == asking) asking = -1;
    records->push_back(r);
  }
  if (!ended && !BlChildStop::IsRequested()) *stuck = asking;
  return ended;
}

// RunOnce, started again for the devices left when a device's file system
// held it up: that device stays unanswered, each such costs one limit.
void RunWorker(LoopOp op, const std::vector<Ask>& asks, int limit_ms, std::vector<Record>* records) {
  std::vector<size_t> left(asks.size());
  for (size_t i = 0; i < left.size(); ++i) left[i] = i;
  for (int round = 0; round < kMaxRounds && !left.empty(); ++round) {
    std::vector<Ask> part;
    for (size_t i : left) part.push_back(asks[i]);
    std::vector<Record> got;
    long stuck = -1;
    const bool ended = RunOnce(op, part, limit_ms, &got, &stuck);
    std::vector<bool> answered(part.size(), false);
    for (Record r : got) {
      answered[r.index] = true;
      r.index = static_cast<uint32_t>(left[r.index]);
      records->push_back(r);
    }
    if (ended || stuck < 0) return;
    std::vector<size_t> next;
    for (size_t k = 0; k < part.size(); ++k) {
      if (!answered[k] && static_cast<long>(k) != stuck) next.push_back(left[k]);
    }
    left.swap(next);
  }
}

// The bound loop devices as /sys lists them, by number: a private /sys/block
// may lack those made after it.
std::vector<BlLoopDevice> ListBound() {
  std::vector<BlLoopDevice> bound;
  DIR* block = opendir("/sys/dev/block");
  if (block == nullptr) return bound;
  while (struct dirent* entry = readdir(block)) {
    unsigned int major_number = 0, minor_number = 0;
    if (sscanf(entry->d_name, "%u:%u", &major_number, &minor_number) != 2 || major_number != kLoopMajor) continue;
    const std::string dir = std::string("/sys/dev/block/") + entry->d_name;
    BlLoopDevice d;
    d.shown = FirstLine(dir + "/loop/backing_file");
    if (d.shown.empty()) continue;
    d.number = makedev(major_number, minor_number);
    d.seq = strtoull(FirstLine(dir + "/diskseq").c_str(), nullptr, 10);
    d.name = KernelName(d.number);
    bound.push_back(d);
  }
  closedir(block);
  return bound;
}

}  // namespace

BlLoopDevices::BlLoopDevices(int limit_ms) : _limit_ms(limit_ms) {}

const BlLoopDevice* BlLoopDevices::Find(dev_t number) const {
  for (const BlLoopDevice& d : _bound) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

void BlLoopDevices::Refresh() {
  std::vector<BlLoopDevice> now = ListBound();
  std::vector<Ask> asks;
  std::vector<size_t> where;
  for (size_t i = 0; i < now.size(); ++i) {
    const BlLoopDevice* had = Find(now[i].number);
    if (had != nullptr && now[i].seq != 0 && had->seq == now[i].seq) {
      now[i] = *had;
      continue;
    }
    asks.push_back(AskFor(now[i].number, now[i].name));
    where.push_back(i);
  }
  std::vector<Record> records;
  RunWorker(LOOP_STATUS, asks, _limit_ms, &records);
  std::vector<bool> gone(now.size(), false);
  for (const Record& r : records) {
    BlLoopDevice& d = now[where[r.index]];
    if (r.err == ENXIO) gone[where[r.index]] = true;  // freed meanwhile
    if (r.err != 0) continue;
    d.known = true;
    d.file_fs = Decode(r.file_fs);
    d.inode = static_cast<ino_t>(r.inode);
    d.node = Decode(r.node);
  }
  _bound.clear();
  for (size_t i = 0; i < now.size(); ++i) {
    if (!gone[i]) _bound.push_back(now[i]);
  }
}

dev_t BlWholeDisk(dev_t number) {
  const std::string dir = "/sys/dev/block/" + Numbers(number);
  struct stat st;
  if (stat((dir + "/partition").c_str(), &st) != 0) return number;
  unsigned int major_number = 0, minor_number = 0;
  if (sscanf(FirstLine(dir + "/../dev").c_str(), "%u:%u", &major_number, &minor_number) != 2) return number;
  return makedev(major_number, minor_number);
}

bool BlLoopBound(dev_t number) {
  return !FirstLine("/sys/dev/block/" + Numbers(number) + "/loop/backing_file").empty();
}

bool BlFreeLoop(dev_t number, int limit_ms) {
  if (!BlLoopBound(number)) return true;
  std::vector<Record> records;
  RunWorker(LOOP_CLEAR, {AskFor(number, KernelName(number))}, limit_ms, &records);
  // Cleared while someone else still has it open, the kernel frees it at their
  // last close; a clear under way answers as a device already free.
  if (records.empty() || (records[0].err != 0 && records[0].err != ENXIO)) return !BlLoopBound(number);
  const BlChildDeadline freed(kFreedMs);
  BlChildBackoff backoff;
  while (BlLoopBound(number)) {
    if (freed.Passed() || BlChildStop::Wait(backoff.Next())) return !BlLoopBound(number);
  }
  return true;
}

}  // namespace bl
