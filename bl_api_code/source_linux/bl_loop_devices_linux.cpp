#include "bl_loop_devices_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_hand_on_linux.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

// Every loop device has this major number (its partitions have others).
const unsigned int kLoopMajor = 7;
// The node the worker makes in its own /dev.
const char kPrivateNode[] = "/dev/loop-asked";
// After LOOP_CLR_FD, how long the device may take to show as free.
const int kFreedMs = 1000;
// How long a worker may stay at one device before the devices after it go to
// workers of their own.
const int kStallMs = 100;

enum LoopOp { LOOP_STATUS, LOOP_CLEAR };

// One device for the worker, with every name made before it is forked.
struct Ask {
  dev_t number = 0;
  char by_number[48] = {0};  // "/dev/block/M:m"
  char by_name[64] = {0};    // "/dev/loopN" as the kernel names it
};

// What the worker answers for one device.
struct Record {
  int32_t err;  // 0, or the error of the open or the ioctl
  uint32_t unused;
  uint64_t file_fs;
  uint64_t inode;
  uint64_t node;
};

// Devices whose worker was given up while at them and has not ended, by
// numbers ("7:3"): for every thread.
BlStuckWorkers& StuckAsks() {
  static BlStuckWorkers* const stuck = new BlStuckWorkers;
  return *stuck;
}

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
  if (path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == number) return fd;
  close(fd);
  errno = ENODEV;
  return -1;
}

// Opens the device through a node in a tmpfs that only this process's own
// mount namespace has, so that no node is left anywhere when it ends. The
// tmpfs hides /dev from then on.
int OpenPrivately(dev_t number, bool* tried, bool* ready) {
  if (!*tried) {
    *tried = true;
    *ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("loopnodes", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700") == 0;
  }
  if (!*ready || mknod(kPrivateNode, S_IFBLK | 0600, number) != 0) return -1;
  const int fd = OpenVerified(kPrivateNode, number);
  const int err = errno;
  unlink(kPrivateNode);
  errno = err;
  return fd;
}

// Asks the kernel about one device: through /dev where it has a node, else
// through a node of the worker's own (from then on, /dev is hidden).
Record AskKernel(const Ask& ask, LoopOp op, bool* tried, bool* ready) {
  Record r;
  memset(&r, 0, sizeof(r));
  int fd = OpenVerified(ask.by_number, ask.number);
  if (fd < 0) fd = OpenVerified(ask.by_name, ask.number);
  if (fd < 0) fd = OpenPrivately(ask.number, tried, ready);
  if (fd < 0) {
    r.err = errno != 0 ? errno : ENOENT;
    return r;
  }
  if (op == LOOP_STATUS) {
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
  close(fd);
  return r;
}

// --- In the caller. ---

// The devices of one call as the units of a hand-on run, unit u being
// asks[order[u]]: each answered with its record.
class Asking : public BlHandOnWork {
 public:
  Asking(LoopOp op, const std::vector<Ask>& asks, const std::vector<size_t>& order, std::vector<Record>* records,
         std::vector<bool>* came)
      : _op(op), _asks(asks), _order(order), _records(records), _came(came) {}

  int Work(int fd, BlHandOnUnits* units) const override {
    bool tried = false, ready = false;
    for (size_t unit = 0; units->Next(&unit);) {
      const Record r = AskKernel(_asks[_order[unit]], _op, &tried, &ready);
      if (!BlHandOnAnswer(fd, &r, sizeof(r))) return EIO;
    }
    return 0;
  }

  void Take(size_t unit, size_t, const char* data, size_t size) override {
    if (size != sizeof(Record)) return;
    memcpy(&(*_records)[_order[unit]], data, size);
    (*_came)[_order[unit]] = true;
  }

  void GiveUp(size_t unit, size_t, std::unique_ptr<BlScopedFd> out) override {
    StuckAsks().Add({Numbers(_asks[_order[unit]].number)}, std::move(out));
  }

  // Its devices stay unknown.
  void NotStarted(size_t, int) override {}

 private:
  const LoopOp _op;
  const std::vector<Ask>& _asks;
  const std::vector<size_t>& _order;
  std::vector<Record>* const _records;
  std::vector<bool>* const _came;
};

// Runs `op` on every device of `asks` within `limit_ms` and the stop request;
// `records[i]` is the answer for asks[i] where `came[i]`. A device whose
// worker is still stuck from an earlier call is not asked. One worker asks
// the devices in turn, those /dev has an entry for first (looked at, not
// followed); when it stays at one longer than kStallMs, the devices after it
// go to new workers, so any number of devices that do not answer costs the
// call one limit, and a device behind them waits a few kStallMs at most.
void AskAll(LoopOp op, const std::vector<Ask>& asks, int limit_ms, std::vector<Record>* records,
            std::vector<bool>* came) {
  records->assign(asks.size(), Record());
  came->assign(asks.size(), false);
  std::vector<std::string> keys;
  for (const Ask& ask : asks) keys.push_back(Numbers(ask.number));
  const std::vector<bool> held = StuckAsks().Held(keys);
  std::vector<size_t> order, later;
  for (size_t i = 0; i < asks.size(); ++i) {
    struct stat st;
    const bool in_dev =
        lstat(asks[i].by_number, &st) == 0 || (asks[i].by_name[0] != '\0' && lstat(asks[i].by_name, &st) == 0);
    (in_dev ? order : later).push_back(i);
  }
  order.insert(order.end(), later.begin(), later.end());
  std::vector<size_t> answers(asks.size(), 1);
  for (size_t u = 0; u < order.size(); ++u) {
    if (held[order[u]]) answers[u] = 0;
  }
  BlHandOnBounds bounds;
  bounds.stall_ms = kStallMs;
  bounds.limit_ms = limit_ms;
  Asking asking(op, asks, order, records, came);
  BlHandOnRun(op == LOOP_STATUS ? "loopstatus" : "loopclear", answers, bounds, &asking);
}

// True while the loop device `number` is bound with the sequence number `seq`
// (any, where the kernel gives none).
bool BoundAs(dev_t number, uint64_t seq) {
  const std::string dir = "/sys/dev/block/" + Numbers(number);
  if (FirstLine(dir + "/loop/backing_file").empty()) return false;
  return seq == 0 || strtoull(FirstLine(dir + "/diskseq").c_str(), nullptr, 10) == seq;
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
  std::sort(bound.begin(), bound.end(), [](const BlLoopDevice& a, const BlLoopDevice& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.number < b.number;
  });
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
  std::vector<size_t> unread;
  for (size_t i = 0; i < now.size(); ++i) {
    const bool before = _floor != 0 && now[i].seq != 0 && now[i].seq < _floor;
    const BlLoopDevice* had = Find(now[i].number);
    if (had != nullptr && had->known && now[i].seq != 0 && had->seq == now[i].seq) now[i] = *had;
    now[i].before = before;
    if (!now[i].known && !before) unread.push_back(i);
  }
  _bound.swap(now);
  ReadRecords(unread);
}

void BlLoopDevices::Read(const std::vector<dev_t>& numbers) {
  std::vector<size_t> unread;
  for (size_t i = 0; i < _bound.size(); ++i) {
    const BlLoopDevice& d = _bound[i];
    if (d.before && !d.known && std::find(numbers.begin(), numbers.end(), d.number) != numbers.end()) {
      unread.push_back(i);
    }
  }
  ReadRecords(unread);
}

std::vector<dev_t> BlLoopDevices::Before() const {
  std::vector<dev_t> before;
  for (const BlLoopDevice& d : _bound) {
    if (d.before && !d.known) before.push_back(d.number);
  }
  return before;
}

// Reads the records of the listed devices `which` (indexes into _bound); one
// freed or bound anew meanwhile is no longer listed.
void BlLoopDevices::ReadRecords(const std::vector<size_t>& which) {
  if (which.empty()) return;
  std::vector<Ask> asks;
  for (size_t i : which) asks.push_back(AskFor(_bound[i].number, _bound[i].name));
  std::vector<Record> records;
  std::vector<bool> came;
  AskAll(LOOP_STATUS, asks, _limit_ms, &records, &came);
  std::vector<bool> gone(_bound.size(), false);
  for (size_t k = 0; k < which.size(); ++k) {
    BlLoopDevice& d = _bound[which[k]];
    if (came[k] && records[k].err == 0) {
      d.known = true;
      d.file_fs = Decode(records[k].file_fs);
      d.inode = static_cast<ino_t>(records[k].inode);
      d.node = Decode(records[k].node);
    } else if ((came[k] && records[k].err == ENXIO) || !BoundAs(d.number, d.seq)) {
      gone[which[k]] = true;
    }
  }
  std::vector<BlLoopDevice> kept;
  for (size_t i = 0; i < _bound.size(); ++i) {
    if (!gone[i]) kept.push_back(_bound[i]);
  }
  _bound.swap(kept);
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

uint64_t BlDiskSequence(dev_t number) {
  const dev_t whole = BlWholeDisk(number);
  const std::string dir = "/sys/dev/block/" + Numbers(whole);
  const uint64_t seq = strtoull(FirstLine(dir + "/diskseq").c_str(), nullptr, 10);
  if (seq == 0) return 0;
  // A loop device reports a media change at each binding: its number is new
  // only with a binding, but for one bound read-only (LOOP_CHANGE_FD).
  if (major(whole) == kLoopMajor) return FirstLine(dir + "/ro") == "0" ? seq : 0;
  if (FirstLine(dir + "/removable") != "0" || FirstLine(dir + "/events").find("media_change") != std::string::npos) {
    return 0;
  }
  return seq;
}

bool BlFreeLoop(dev_t number, int limit_ms) {
  if (!BlLoopBound(number)) return true;
  std::vector<Record> records;
  std::vector<bool> came;
  AskAll(LOOP_CLEAR, {AskFor(number, KernelName(number))}, limit_ms, &records, &came);
  // Cleared while someone else still has it open, the kernel frees it at their
  // last close; a clear under way answers as a device already free.
  if (!came[0] || (records[0].err != 0 && records[0].err != ENXIO)) return !BlLoopBound(number);
  const BlChildDeadline freed(kFreedMs);
  BlChildBackoff backoff;
  while (BlLoopBound(number)) {
    if (freed.Passed() || BlChildStop::Wait(backoff.Next())) return !BlLoopBound(number);
  }
  return true;
}

}  // namespace bl
