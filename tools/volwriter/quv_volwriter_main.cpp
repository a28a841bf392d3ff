// quvvolwriter: a test peer that works on a volume in the ways a walk of each
// process's own /proc folder does not see.
//
//   quvvolwriter MODE DIR
//
// Appends a line to DIR/log every 0.2 s, each the CLOCK_MONOTONIC time of its
// writing in milliseconds, so a test can tell the lines written after a moment.
// The process's main thread works from "/" and holds nothing on DIR; MODE says
// what does:
//   thread-cwd    a thread with a working directory of its own (unshare
//                 CLONE_FS), in DIR, which opens "log" for each line
//   thread-fd     a thread with a descriptor table of its own (unshare
//                 CLONE_FILES), holding DIR/log open
//   leader-gone   a thread working in DIR (shared), after the main thread has
//                 ended (its /proc links unreadable)
//   ring          an io_uring with DIR/log registered as its file 0, whose
//                 descriptor is closed: each line is a write of that fixed file
//   ring-empty    writes nothing: holds an io_uring with no file registered
// Exits 3 when the kernel has no io_uring (or refuses it), 1 on any other
// failure. Ends with the process that started it, and after 600 s in any case.
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const int kPeriodMs = 200;
const int kLifeSeconds = 600;

std::string Line() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::to_string(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) + "\n";
}

void Pause() { usleep(kPeriodMs * 1000); }

bool WriteAll(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "quvvolwriter: %s: %s\n", what, strerror(errno));
  _exit(1);
}

// The rings of an io_uring, mapped.
struct Ring {
  int fd = -1;
  unsigned* sq_tail = nullptr;
  unsigned* sq_mask = nullptr;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned* cq_mask = nullptr;
  struct io_uring_cqe* cqes = nullptr;
  struct io_uring_sqe* sqes = nullptr;
};

// Sets up a ring of 4 entries; exits 3 when the kernel has none.
Ring SetUpRing() {
  struct io_uring_params p;
  memset(&p, 0, sizeof(p));
  Ring r;
  r.fd = static_cast<int>(syscall(SYS_io_uring_setup, 4, &p));
  if (r.fd < 0) {
    std::fprintf(stderr, "quvvolwriter: no io_uring: %s\n", strerror(errno));
    _exit(3);
  }
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sq_size = cq_size = sq_size > cq_size ? sq_size : cq_size;
  char* sq = static_cast<char*>(
      mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_SQ_RING));
  if (sq == MAP_FAILED) Fail("mmap of the submission ring");
  char* cq = sq;
  if (!single) {
    cq = static_cast<char*>(
        mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_CQ_RING));
    if (cq == MAP_FAILED) Fail("mmap of the completion ring");
  }
  void* sqes = mmap(nullptr, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) Fail("mmap of the submission entries");
  r.sq_tail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  r.sq_mask = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  r.sq_array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  r.cq_head = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  r.cq_tail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  r.cq_mask = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  r.cqes = reinterpret_cast<struct io_uring_cqe*>(cq + p.cq_off.cqes);
  r.sqes = static_cast<struct io_uring_sqe*>(sqes);
  return r;
}

// Writes `text` through the ring's fixed file 0 and waits for its completion.
bool RingWrite(const Ring& r, const std::string& text) {
  const unsigned tail = __atomic_load_n(r.sq_tail, __ATOMIC_ACQUIRE);
  const unsigned index = tail & *r.sq_mask;
  struct io_uring_sqe* sqe = &r.sqes[index];
  memset(sqe, 0, sizeof(*sqe));
  sqe->opcode = IORING_OP_WRITE;
  sqe->flags = IOSQE_FIXED_FILE;
  sqe->fd = 0;
  sqe->addr = reinterpret_cast<uint64_t>(text.data());
  sqe->len = static_cast<uint32_t>(text.size());
  sqe->off = 0;  // the file is open for appending
  r.sq_array[index] = index;
  __atomic_store_n(r.sq_tail, tail + 1, __ATOMIC_RELEASE);
  if (syscall(SYS_io_uring_enter, r.fd, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return false;
  const unsigned head = __atomic_load_n(r.cq_head, __ATOMIC_ACQUIRE);
  if (head == __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE)) return false;
  const int res = r.cqes[head & *r.cq_mask].res;
  __atomic_store_n(r.cq_head, head + 1, __ATOMIC_RELEASE);
  return res == static_cast<int>(text.size());
}

void RingWriter(const std::string& log, bool with_file) {
  const Ring r = SetUpRing();
  if (!with_file) {
    for (;;) pause();
  }
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Fail("open of the log");
  if (syscall(SYS_io_uring_register, r.fd, IORING_REGISTER_FILES, &fd, 1) != 0) Fail("registration of the log");
  close(fd);
  for (;; Pause()) {
    if (!RingWrite(r, Line())) Fail("write through the ring");
  }
}

void ThreadCwd(const std::string& dir) {
  std::thread([dir]() {
    if (unshare(CLONE_FS) != 0) Fail("unshare(CLONE_FS)");
    if (chdir(dir.c_str()) != 0) Fail("chdir");
    for (;; Pause()) {
      const int fd = open("log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || !WriteAll(fd, Line())) Fail("write of the log");
      close(fd);
    }
  }).detach();
  for (;;) pause();
}

void ThreadFd(const std::string& log) {
  std::thread([log]() {
    if (unshare(CLONE_FILES) != 0) Fail("unshare(CLONE_FILES)");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) Fail("open of the log");
    for (;; Pause()) {
      if (!WriteAll(fd, Line())) Fail("write of the log");
    }
  }).detach();
  for (;;) pause();
}

void LeaderGone(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) Fail("chdir");
  std::thread([]() {
    for (;; Pause()) {
      const int fd = open("log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || !WriteAll(fd, Line())) Fail("write of the log");
      close(fd);
    }
  }).detach();
  // The main thread alone ends; the process goes on in its other thread.
  syscall(SYS_exit, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quvvolwriter thread-cwd|thread-fd|leader-gone|ring|ring-empty DIR\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(kLifeSeconds);
  const std::string mode = argv[1], dir = argv[2];
  if (chdir("/") != 0) Fail("chdir /");
  if (mode == "thread-cwd") ThreadCwd(dir);
  if (mode == "thread-fd") ThreadFd(dir + "/log");
  if (mode == "leader-gone") LeaderGone(dir);
  if (mode == "ring") RingWriter(dir + "/log", true);
  if (mode == "ring-empty") RingWriter(dir + "/log", false);
  std::fprintf(stderr, "quvvolwriter: no mode %s\n", mode.c_str());
  return 2;
}
