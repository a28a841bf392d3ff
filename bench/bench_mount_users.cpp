// The walk of /proc that finds a file system's users (bl::BlEndFileSystemUsers)
// on a host of many threaded processes, for a file system none of them uses,
// so every process is read to its end.
//
// Usage (root): bench_mount_users [--rounds N] [--processes P] [--threads T]
// [--case shared|own] (defaults 15, 200, 50 and both cases). The program enters a mount and PID namespace of
// its own with its own /proc, so the walk sees its processes alone, mounts a
// tmpfs that nobody uses, and starts P processes of T threads each (each with
// a few descriptors, as a program has). Two cases, one after the other:
//   shared  every thread shares the working directory, root and descriptor
//           table of its process, as threads normally do
//   own     in each process 2 threads have a working directory of their own
//           and 2 a descriptor table of their own (unshare CLONE_FS,
//           CLONE_FILES), as a file server's workers may
// For each case: the walk's time (median and minimum of N rounds) and the CPU
// time of the thread that walks (median), and an anchor timed in the same
// rounds: a read of every process's /proc/PID/stat.
// The source builds against older trees too (it uses only
// BlEndFileSystemUsers), so two trees can be compared with the same program.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bl_mount_users_linux.h"

namespace {

struct Options {
  int rounds = 15;
  int processes = 200;
  int threads = 50;
  std::string only;  // one case alone
};

double ClockMs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double NowMs() { return ClockMs(CLOCK_MONOTONIC); }
double CpuMs() { return ClockMs(CLOCK_THREAD_CPUTIME_ID); }

// What a thread of a started process holds of its own.
enum Own { SHARES = 0, OWN_FS = 1, OWN_FILES = 2 };

void* ThreadBody(void* arg) {
  const long own = reinterpret_cast<long>(arg);
  if (own == OWN_FS && (unshare(CLONE_FS) != 0 || chdir("/") != 0)) _exit(3);
  if (own == OWN_FILES && (unshare(CLONE_FILES) != 0 || open("/dev/null", O_RDONLY) < 0)) _exit(4);
  for (;;) pause();
  return nullptr;
}

// Starts a process of `threads` threads, `own` of which (half each way) have
// parts of their own; it writes a byte to `ready` once they all run.
pid_t StartProcess(int threads, int own, int ready) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A few descriptors, as a program has.
  for (int i = 0; i < 3; ++i) open("/dev/null", O_RDONLY);
  int ends[2];
  if (pipe(ends) != 0 || socket(AF_UNIX, SOCK_STREAM, 0) < 0) _exit(2);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 1; i < threads; ++i) {
    const long kind = i <= own / 2 ? OWN_FS : i <= own ? OWN_FILES : SHARES;
    pthread_t t;
    if (pthread_create(&t, &attr, ThreadBody, reinterpret_cast<void*>(kind)) != 0) _exit(5);
  }
  if (write(ready, "r", 1) != 1) _exit(6);
  for (;;) pause();
}

// A read of every process's /proc/PID/stat: the anchor.
void ReadEveryStat() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  char text[1024];
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, text, sizeof(text)) < 0) text[0] = 0;
    close(fd);
  }
  closedir(proc);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts the processes of one case, times the walk and the anchor, ends them.
// False when the case could not be set up or the walk ended someone.
bool RunCase(const char* name, int own, const Options& o, dev_t fs) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  std::vector<pid_t> started;
  for (int p = 0; p < o.processes; ++p) {
    const pid_t pid = StartProcess(o.threads, own, ready[1]);
    if (pid < 0) break;
    started.push_back(pid);
  }
  close(ready[1]);
  int running = 0;
  char byte;
  while (running < static_cast<int>(started.size()) && read(ready[0], &byte, 1) == 1) ++running;
  close(ready[0]);
  bool ok = running == o.processes;
  std::vector<double> walk, cpu, anchor;
  for (int r = 0; ok && r < o.rounds; ++r) {
    double start = NowMs();
    const double cpu_start = CpuMs();
    ok = bl::BlEndFileSystemUsers(fs, 0) == 0;
    cpu.push_back(CpuMs() - cpu_start);
    walk.push_back(NowMs() - start);
    start = NowMs();
    ReadEveryStat();
    anchor.push_back(NowMs() - start);
  }
  for (const pid_t pid : started) kill(pid, SIGKILL);
  for (const pid_t pid : started) waitpid(pid, nullptr, 0);
  if (!ok) {
    fprintf(stderr, "bench_mount_users: %s: %d of %d processes ran, or the walk ended one\n", name, running,
            o.processes);
    return false;
  }
  const double w = Median(walk), a = Median(anchor);
  printf("| %s | %d | %d | %.2f | %.2f | %.2f | %.2f | %.1f |\n", name, o.processes, o.threads, w,
         *std::min_element(walk.begin(), walk.end()), Median(cpu), a, w / a);
  fflush(stdout);
  return true;
}

// The first process of the PID namespace: mounts its /proc and the tmpfs,
// then runs the cases.
int Measure(const Options& o) {
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 10;
  char dir[] = "/tmp/bench-mount-users-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 11;
  if (mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) return 12;
  struct stat st;
  if (stat(dir, &st) != 0) return 13;
  printf("| case | processes | threads | walk ms, median | walk ms, min | walk CPU ms, median | anchor ms | walk / "
         "anchor |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  const bool ok = (o.only == "own" || RunCase("shared", 0, o, st.st_dev)) &&
                  (o.only == "shared" || RunCase("own", 4, o, st.st_dev));
  umount2(dir, MNT_DETACH);
  rmdir(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const bool named = strcmp(argv[i], "--case") == 0 && i + 1 < argc &&
                       (strcmp(argv[i + 1], "shared") == 0 || strcmp(argv[i + 1], "own") == 0);
    if (named) {
      o.only = argv[++i];
      continue;
    }
    int* value = strcmp(argv[i], "--rounds") == 0      ? &o.rounds
                 : strcmp(argv[i], "--processes") == 0 ? &o.processes
                 : strcmp(argv[i], "--threads") == 0   ? &o.threads
                                                       : nullptr;
    if (value == nullptr || i + 1 >= argc || atoi(argv[i + 1]) < 1) {
      fprintf(stderr, "usage: bench_mount_users [--rounds N] [--processes P] [--threads T] [--case shared|own]\n");
      return 2;
    }
    *value = atoi(argv[++i]);
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "bench_mount_users: run as root (cannot enter namespaces: %s)\n", strerror(errno));
    return 1;
  }
  fflush(stdout);
  const pid_t init = fork();
  if (init < 0) return 1;
  if (init == 0) _exit(Measure(o));
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
