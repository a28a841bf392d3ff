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

#include <chrono>
#include <fstream>
#include <memory>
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
// How long a worker may stay at one device before the devices it has not
// answered go to a worker of their own.
const int kStallMs = 100;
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

// One worker process and the devices it was given (indexes into the call's
// asks), with what it has written so far.
struct Worker {
  pid_t pid = -1;
  BlScopedFd out;
  std::vector<size_t> devices;
  std::string got;  // bytes short of a whole record
  long asking = -1;  // the index into `devices` it is asking about, or -1
  std::chrono::steady_clock::time_point since;
  bool handed_on = false;  // the devices after `asking` went to another worker
};

// Starts a worker for `op` on the devices `devices` of `asks`; false when it
// could not be started.
bool Start(LoopOp op, const std::vector<Ask>& asks, const std::vector<size_t>& devices, Worker* w) {
  std::vector<Ask> part;
  for (size_t i : devices) part.push_back(asks[i]);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  BlScopedFd read_end(fds[0]);
  BlScopedFd write_end(fds[1]);
  std::vector<char> later(part.size(), 0);
  const Ask* const list = part.data();
  const size_t count = part.size();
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
  if (pid < 0) return false;
  setpgid(pid, pid);
  w->pid = pid;
  w->out.Reset(read_end.release());
  w->devices = devices;
  return true;
}

// Runs `op` on every device of `asks` within `limit_ms` and the stop request;
// `records` gets the answers that came. One worker asks the devices in turn;
// when it stays at one device longer than kStallMs (its file system does not
// answer), the devices it has not answered go to two new workers, so any
// number of such devices costs the call one limit, and a device behind them
// waits a few kStallMs at most (twice as many devices, one more). One call,
// one thread.
class Asking {
 public:
  Asking(LoopOp op, const std::vector<Ask>& asks, std::vector<Record>* records)
      : _op(op), _asks(asks), _records(records), _answered(asks.size(), false), _left(asks.size()) {}

  ~Asking() {
    // A worker still at a device whose file system does not answer.
    for (const std::unique_ptr<Worker>& w : _workers) {
      if (w->pid >= 0) BlEndChildGroup(w->pid, 0);
    }
  }

  void Run(int limit_ms) {
    std::vector<size_t> all(_asks.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (all.empty() || BlChildStop::IsRequested() || !StartOn(all)) return;
    const BlChildDeadline deadline(limit_ms);
    const int stop_fd = BlChildStop::Fd();
    BlChildBackoff backoff;
    while (_left > 0 && _running > 0 && !deadline.Passed() && !BlChildStop::IsRequested()) {
      int timeout = deadline.PollTimeout();
      HandOnStalled(&timeout);
      std::vector<struct pollfd> p;
      for (const std::unique_ptr<Worker>& w : _workers) p.push_back({w->pid >= 0 ? w->out.get() : -1, POLLIN, 0});
      if (stop_fd >= 0) {
        p.push_back({stop_fd, POLLIN, 0});
      } else {
        const int step = backoff.Next();
        if (timeout < 0 || step < timeout) timeout = step;
      }
      if (poll(p.data(), p.size(), timeout) <= 0) continue;
      for (size_t k = 0; k < _workers.size(); ++k) {
        if (p[k].fd >= 0 && (p[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(_workers[k].get());
      }
    }
  }

 private:
  bool StartOn(const std::vector<size_t>& devices) {
    auto w = std::make_unique<Worker>();
    if (devices.empty() || !Start(_op, _asks, devices, w.get())) return false;
    _workers.push_back(std::move(w));
    ++_running;
    return true;
  }

  // Hands on the devices of each worker that has stayed at one longer than
  // kStallMs; `timeout` gets no longer than the next such moment.
  void HandOnStalled(int* timeout) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0, count = _workers.size(); i < count; ++i) {
      Worker* w = _workers[i].get();
      if (w->pid < 0 || w->handed_on || w->asking < 0) continue;
      const long waited =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - w->since).count());
      if (waited < kStallMs) {
        if (*timeout < 0 || kStallMs - waited < *timeout) *timeout = static_cast<int>(kStallMs - waited);
        continue;
      }
      w->handed_on = true;
      std::vector<size_t> rest;
      for (size_t k = 0; k < w->devices.size(); ++k) {
        if (static_cast<long>(k) != w->asking && !_answered[w->devices[k]]) rest.push_back(w->devices[k]);
      }
      // In two halves: each device then waits behind at most a few of those
      // that hold a worker up, whatever their number.
      const size_t half = (rest.size() + 1) / 2;
      StartOn(std::vector<size_t>(rest.begin(), rest.begin() + half));
      StartOn(std::vector<size_t>(rest.begin() + half, rest.end()));
    }
  }

  void Read(Worker* w) {
    char buf[4096];
    const ssize_t n = read(w->out.get(), buf, sizeof(buf));
    if (n > 0) {
      w->got.append(buf, static_cast<size_t>(n));
      TakeRecords(w);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      BlWaitChild(w->pid);
      w->pid = -1;
      --_running;
    }
  }

  // Takes the whole records `w` has written: answers into `_records` (by the
  // call's indexes, the first answer for each device), the device it is
  // asking about into `w->asking`.
  void TakeRecords(Worker* w) {
    size_t at = 0;
    for (; at + sizeof(Record) <= w->got.size(); at += sizeof(Record)) {
      Record r;
      memcpy(&r, w->got.data() + at, sizeof(r));
      if (r.index >= w->devices.size()) continue;
      if (r.err == kAsking) {
        w->asking = r.index;
        w->since = std::chrono::steady_clock::now();
        continue;
      }
      if (static_cast<long>(r.index) == w->asking) w->asking = -1;
      const size_t device = w->devices[r.index];
      if (_answered[device]) continue;
      _answered[device] = true;
      --_left;
      r.index = static_cast<uint32_t>(device);
      _records->push_back(r);
    }
    w->got.erase(0, at);
  }

  const LoopOp _op;
  const std::vector<Ask>& _asks;
  std::vector<Record>* _records;
  std::vector<bool> _answered;
  size_t _left;
  std::vector<std::unique_ptr<Worker>> _workers;
  size_t _running = 0;
};

void RunWorker(LoopOp op, const std::vector<Ask>& asks, int limit_ms, std::vector<Record>* records) {
  Asking(op, asks, records).Run(limit_ms);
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
