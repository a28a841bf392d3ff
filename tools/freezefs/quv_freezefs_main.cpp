// quvfreezefs: a test peer that plays a SAN path which stops answering.
//
//   quvfreezefs MOUNTPOINT IMAGE FLAG
//
// Serves IMAGE as the one file MOUNTPOINT/disk through FUSE, every request passed
// straight to the image (direct I/O, so the kernel caches nothing in front of it).
// While the file FLAG exists, every read, write and flush is held unanswered, so a
// loop device over MOUNTPOINT/disk blocks its users in the kernel (state D, deaf to
// SIGKILL) as a multipath device with no path left does; removing FLAG lets them
// all finish. While FLAG.attrs exists beside it, attribute requests are held too,
// as a network file system whose server is gone holds a stat: once the kernel's
// cached attributes (1 s) run out, a stat of anything in it waits. Each request held adds one byte to the file FLAG.held: a request
// the kernel has handed to this peer holds its caller past SIGKILL, one still
// queued does not. A hold ends on its own after kMaxHoldSeconds, so a test that dies
// without thawing cannot wedge the machine. Runs in the foreground until unmounted
// or signalled; it dies with the process that started it.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kFileName[] = "/disk";
const int kMaxHoldSeconds = 600;

std::string g_flag;
int g_image = -1;

// Tells the test that one more request is held.
void TellHeld() {
  const int fd = open((g_flag + ".held").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, "h", 1) != 1) std::fprintf(stderr, "quvfreezefs: cannot count a held request\n");
  close(fd);
}

void HoldWhileFrozen() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxHoldSeconds);
  struct stat st;
  if (stat(g_flag.c_str(), &st) != 0) return;
  TellHeld();
  while (stat(g_flag.c_str(), &st) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True when attribute requests are held as well.
bool AttributesFrozen() {
  struct stat st;
  return stat((g_flag + ".attrs").c_str(), &st) == 0;
}

int FsGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  if (AttributesFrozen()) HoldWhileFrozen();
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFileName) != 0) return -ENOENT;
  struct stat image;
  if (fstat(g_image, &image) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = image.st_size;
  return 0;
}

int FsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFileName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int FsOpen(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kFileName) != 0) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

int FsRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  HoldWhileFrozen();
  ssize_t n = pread(g_image, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int FsWrite(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  HoldWhileFrozen();
  ssize_t n = pwrite(g_image, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int FsFsync(const char*, int, struct fuse_file_info*) {
  HoldWhileFrozen();
  return fdatasync(g_image) != 0 ? -errno : 0;
}

int FsFlush(const char*, struct fuse_file_info*) {
  HoldWhileFrozen();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quvfreezefs MOUNTPOINT IMAGE FLAG\n");
    return 2;
  }
  // Killed with the test that started it: the kernel then fails every held
  // request instead of leaving its callers stuck.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  g_flag = argv[3];
  g_image = open(argv[2], O_RDWR | O_CLOEXEC);
  if (g_image < 0) {
    std::fprintf(stderr, "quvfreezefs: open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.getattr = FsGetattr;
  ops.readdir = FsReaddir;
  ops.open = FsOpen;
  ops.read = FsRead;
  ops.write = FsWrite;
  ops.fsync = FsFsync;
  ops.flush = FsFlush;
  char opt_foreground[] = "-f";
  char opt_o[] = "-o";
  char opt_options[] = "allow_other,max_idle_threads=64";
  char* args[] = {argv[0], opt_foreground, opt_o, opt_options, argv[1], nullptr};
  return fuse_main(5, args, &ops, nullptr);
}
