#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bl_file.h"
#include "bl_log.h"
#include "bl_scoped_linux.h"
#include "bl_time.h"

namespace bl {
namespace BlFile {

namespace {

#define FILE_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// At most `limit` bytes of an open regular file; EFBIG when there are more.
bool ReadLimited(int fd, size_t limit, std::string* content) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    errno = EFBIG;
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  content->swap(text);
  return true;
}

// Temporary files are named after the file they replace (a digest of its name,
// which may be too long to repeat), so the next replacement of that file knows
// the leftovers of a killed one and no other file's.
const char kTempPrefix[] = ".quv-replace-";
const size_t kTempRandom = 6;  // the "XXXXXX" of mkostemp

std::string TempPrefixOf(const std::string& name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char digest[17];
  std::snprintf(digest, sizeof(digest), "%016llx", static_cast<unsigned long long>(h));
  return std::string(kTempPrefix) + digest + "-";
}

// What a name in a folder is: nothing (present false), or its kind and identity.
struct Entry {
  bool present = false;
  struct stat st {};
  bool Same(const Entry& other) const {
    if (present != other.present) return false;
    return !present || (st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino &&
                        (st.st_mode & S_IFMT) == (other.st.st_mode & S_IFMT));
  }
};

bool Examine(int dir_fd, const std::string& name, Entry* entry) {
  entry->present = fstatat(dir_fd, name.c_str(), &entry->st, AT_SYMLINK_NOFOLLOW) == 0;
  return entry->present || errno == ENOENT;
}

// The file a replacement works on, locked against every other replacement of
// it. The lock is flock on the file itself (on its folder while there is no
// regular file at the name): each holder checks after locking that the name
// still leads to what it locked, since a rename by the previous holder puts a
// new file there, and again just before its own rename (StillThere).
class LockedTarget {
 public:
  // Waits for other writers until `deadline_ms` (monotonic).
  bool Lock(const std::string& path, const BlReplaceOptions& options, int64_t deadline_ms, BlReplaceStep* step);
  int dir_fd() const { return _dir.get(); }
  int file_fd() const { return _file.get(); }  // -1: no regular file at the name
  const std::string& dir() const { return _dir_path; }
  const std::string& name() const { return _name; }
  const struct stat& file_stat() const { return _entry.st; }
  // The name still leads to the file that was locked (or still to none).
  bool StillThere(bool* same) const;
  void RemoveLeftovers() const;

 private:
  bool _Resolve(const std::string& path, const BlReplaceOptions& options, std::string* target);
  // false with errno: EWOULDBLOCK when the wait ran out.
  bool _Flock(int fd, int64_t deadline_ms);

  BlScopedFd _dir;
  BlScopedFd _file;
  std::string _dir_path;
  std::string _name;
  Entry _entry;
};

int64_t NowMs() { return BlTime::Now(BlTime::MONOTONIC).ToMilliSeconds(); }

bool LockedTarget::_Resolve(const std::string& path, const BlReplaceOptions& options, std::string* target) {
  *target = path;
  if (!options.follow_link) return true;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    *target = resolved;
    free(resolved);
    return true;
  }
  if (errno != ENOENT) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A file made in its place would hide that the file it names is missing,
    // and drop the link.
    FILE_TRACE("%s is a link to a file that does not exist: refused, the link stays", path.c_str());
    errno = ENOENT;
    return false;
  }
  return true;  // a new file
}

bool LockedTarget::_Flock(int fd, int64_t deadline_ms) {
  long pause_ms = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    const long ms = static_cast<long>(std::min<int64_t>(left, pause_ms));
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    pause_ms = std::min(pause_ms * 2, 20L);
  }
}

bool LockedTarget::Lock(const std::string& path, const BlReplaceOptions& options, int64_t deadline,
                        BlReplaceStep* step) {
  *step = BL_REPLACE_CREATE;
  for (;;) {
    _file.Close();
    _dir.Close();
    std::string target;
    if (!_Resolve(path, options, &target)) return false;
    const size_t slash = target.rfind('/');
    _dir_path = slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
    _name = slash == std::string::npos ? target : target.substr(slash + 1);
    _dir.Reset(open(_dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (_dir.get() < 0) return false;
    if (!Examine(_dir.get(), _name, &_entry)) return false;
    int lock_fd = _dir.get();
    bool changed = false;
    if (_entry.present && S_ISREG(_entry.st.st_mode)) {
      // Non-blocking and not through a link, should it have become a pipe or a link.
      const int fd = openat(_dir.get(), _name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT && errno != ELOOP) return false;
      _file.Reset(fd);
      struct stat st;
      changed = fd < 0 || fstat(fd, &st) != 0 || st.st_ino != _entry.st.st_ino || st.st_dev != _entry.st.st_dev;
      lock_fd = fd;
    } else if (_entry.present && S_ISLNK(_entry.st.st_mode)) {
      // Replaced, not followed (or put there since the path was resolved).
      changed = options.follow_link;
    } else if (_entry.present) {
      FILE_TRACE("%s is not a regular file: refused", target.c_str());
      errno = EINVAL;
      return false;
    }
    if (!changed) {
      if (!_Flock(lock_fd, deadline)) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
          FILE_TRACE("%s is being rewritten by another writer: gave up after %d ms", target.c_str(),
                     options.lock_wait_ms);
          *step = BL_REPLACE_LOCK;
        } else {
          FILE_TRACE("%s cannot be locked against other writers: %s", target.c_str(), std::strerror(err));
        }
        errno = err;
        return false;
      }
      Entry now;
      if (!Examine(_dir.get(), _name, &now)) return false;
      // Mode and owner as they are now that no other writer can change them.
      if (now.Same(_entry)) return _file.get() < 0 || fstat(_file.get(), &_entry.st) == 0;
    }
    if (NowMs() >= deadline) {
      FILE_TRACE("%s kept changing while it was locked: gave up after %d ms", target.c_str(), options.lock_wait_ms);
      errno = EWOULDBLOCK;
      *step = BL_REPLACE_LOCK;
      return false;
    }
  }
}

bool LockedTarget::StillThere(bool* same) const {
  Entry now;
  if (!Examine(_dir.get(), _name, &now)) return false;
  *same = now.Same(_entry);
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void LockedTarget::RemoveLeftovers() const {
  // Two writers can hold one name at once (a program that takes no lock put a
  // new file there), so a temporary file of this name may be a live writer's:
  // each writer holds its own locked until its rename, and only one nobody
  // holds is a leftover.
  const std::string prefix = TempPrefixOf(_name);
  int fd = fcntl(_dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  BlDirPtr dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.size() == prefix.size() + kTempRandom && name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    // Only a regular file is opened: opening a pipe wakes a writer waiting on it,
    // and opening a device can act on it. The checks after the open catch one put
    // at the name in between.
    struct stat looked;
    if (fstatat(_dir.get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(looked.st_mode)) continue;
    BlScopedFd held(openat(_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (held.get() < 0 || fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(st, looked)) continue;
    if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Its writer may have renamed it away (and another taken its name) meanwhile.
    struct stat named;
    if (fstatat(_dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, named)) continue;
    if (unlinkat(_dir.get(), name.c_str(), 0) == 0) {
      FILE_TRACE("removed %s%s, left by a rewrite that did not finish", _dir_path.c_str(), name.c_str());
    }
  }
}

// A new temporary file beside the target, locked before anything is written
// to it; the descriptor (which holds the lock) and its name. A sweep that took
// the lock first removes the file, so that one is given up for another.
bool CreateTemp(const LockedTarget& target, BlScopedFd* fd, std::string* made) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = target.dir() + TempPrefixOf(target.name()) + std::string(kTempRandom, 'X');
    fd->Reset(mkostemp(&tmp[0], O_CLOEXEC));
    if (fd->get() < 0) return false;
    *made = tmp.substr(target.dir().size());
    if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        const int err = errno;
        unlinkat(target.dir_fd(), made->c_str(), 0);
        errno = err;
        return false;
      }
      continue;
    }
    // A sweep may have removed it before the lock was taken.
    struct stat mine, named;
    if (fstat(fd->get(), &mine) == 0 && fstatat(target.dir_fd(), made->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(mine, named)) {
      return true;
    }
  }
  fd->Close();
  errno = EEXIST;
  return false;
}

enum WriteResult { WRITE_FAILED, WRITE_DONE, WRITE_NAME_MOVED };

// Writes the replacement of a locked target and renames it over the name.
WriteResult WriteAndRename(const LockedTarget& target, const std::string& content, const BlReplaceOptions& options,
                           BlReplaceStep* step) {
  *step = BL_REPLACE_CREATE;
  const bool keep = target.file_fd() >= 0 && options.keep_mode;
  BlScopedFd lock;
  std::string made;
  if (!CreateTemp(target, &lock, &made)) return WRITE_FAILED;
  // Written and closed through a second descriptor, so that a failed close
  // is seen while the lock, held by the first, stays until the end.
  const int fd = fcntl(lock.get(), F_DUPFD_CLOEXEC, 0);
  bool ok = fd >= 0;
  int err = ok ? 0 : errno;
  if (ok) {
    *step = BL_REPLACE_MODE;
    const struct stat& old_st = target.file_stat();
    // The mode after the owner: a change of owner clears the setuid and setgid bits.
    ok = !keep || fchown(fd, old_st.st_uid, old_st.st_gid) == 0;
    if (ok) ok = fchmod(fd, keep ? (old_st.st_mode & 07777) : options.mode) == 0;
    if (ok) {
      *step = BL_REPLACE_WRITE;
      ok = BlFileWriteAll(fd, content) && fsync(fd) == 0;
    }
    err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  bool same = true;
  if (ok) {
    *step = BL_REPLACE_RENAME;
    // A program that takes no lock (mv, rm) may have put another file at the
    // name, or none, since it was locked; a writer that locked that file
    // would lose its change under this rename.
    ok = target.StillThere(&same) &&
         (!same || renameat(target.dir_fd(), made.c_str(), target.dir_fd(), target.name().c_str()) == 0);
    if (!ok) err = errno;
  }
  if (!ok || !same) {
    unlinkat(target.dir_fd(), made.c_str(), 0);
    errno = err;
    return ok ? WRITE_NAME_MOVED : WRITE_FAILED;
  }
  // Without it a power cut may bring the old name back; every reader sees the
  // new text already, so the replacement stands.
  if (fsync(target.dir_fd()) != 0 && errno != EINVAL) {
    FILE_TRACE("%s%s was replaced, but its folder could not be flushed to disk: %s", target.dir().c_str(),
               target.name().c_str(), std::strerror(errno));
  }
  *step = BL_REPLACE_DONE;
  return WRITE_DONE;
}

bool Rewrite(const std::string& path, const std::string* content, const BlRewriteEdit* edit,
             const BlReplaceOptions& options, BlReplaceStep* failed_step) {
  const int64_t deadline = NowMs() + std::max(options.lock_wait_ms, 0);
  BlReplaceStep step = BL_REPLACE_CREATE;
  bool ok = false;
  for (;;) {
    LockedTarget target;
    if (!target.Lock(path, options, deadline, &step)) break;
    target.RemoveLeftovers();
    std::string new_text;
    const std::string* text_to_write = content;
    if (edit != nullptr) {
      std::string text;
      const bool existed = target.file_fd() >= 0;
      step = BL_REPLACE_READ;
      if (existed && !ReadLimited(target.file_fd(), kBlFileReadLimit, &text)) {
        const int err = errno;
        if (err == EFBIG) {
          FILE_TRACE("%s%s is larger than %zu bytes: refused", target.dir().c_str(), target.name().c_str(),
                     kBlFileReadLimit);
        }
        errno = err;
        break;
      }
      step = BL_REPLACE_EDIT;
      if (!(*edit)(text, existed, &new_text)) break;
      // Nothing to change; with no file, an empty text is none either.
      if (new_text == text) {
        step = BL_REPLACE_DONE;
        ok = true;
        break;
      }
      if (new_text.size() > kBlFileReadLimit) {
        // The next read of it would fail, and with it every later edit.
        FILE_TRACE("%s%s would grow to %zu bytes, more than the %zu its readers take: refused", target.dir().c_str(),
                   target.name().c_str(), new_text.size(), kBlFileReadLimit);
        step = BL_REPLACE_WRITE;
        errno = EFBIG;
        break;
      }
      text_to_write = &new_text;
    }
    const WriteResult written = WriteAndRename(target, *text_to_write, options, &step);
    if (written != WRITE_NAME_MOVED) {
      ok = written == WRITE_DONE;
      break;
    }
    if (NowMs() >= deadline) {
      FILE_TRACE("%s%s kept being replaced by another program while it was locked: gave up after %d ms",
                 target.dir().c_str(), target.name().c_str(), options.lock_wait_ms);
      step = BL_REPLACE_LOCK;
      errno = EWOULDBLOCK;
      break;
    }
    FILE_TRACE("%s%s was replaced by another program while it was locked: %s again", target.dir().c_str(),
               target.name().c_str(), edit != nullptr ? "read and rewritten" : "replaced");
  }
  if (failed_step != nullptr) *failed_step = ok ? BL_REPLACE_DONE : step;
  return ok;
}

}  // namespace

bool BlReadLine(FILE* file, std::string& line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, file);
  if (n >= 0) line.assign(buf, static_cast<size_t>(n));
  free(buf);
  return n >= 0;
}

bool BlFileReadAll(const std::string& path, std::string* content, size_t limit) {
  // Opening a device can act on it (a tape rewinds, a watchdog starts): only a
  // regular file is opened, and without blocking, so a pipe put in its place
  // meanwhile is refused, not waited on.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  BlScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ReadLimited(fd.get(), limit, content);
}

bool BlFileIsExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool BlFileUnlink(const std::string& path) { return unlink(path.c_str()) == 0; }

bool BlFileDelete(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return true;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "remove file %s failed with error %d", path.c_str(),
           errno);
  return false;
}

int64_t BlFileGetSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int BlGetFileType(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::printf("failed to stat %s,err(%s)", path.c_str(), std::strerror(errno));
    return BL_FILE_TYPE_UNKOWN;
  }
  if (S_ISDIR(st.st_mode)) return BL_FILE_TYPE_DIRENT;
  if (S_ISREG(st.st_mode)) return BL_FILE_TYPE_FILE;
  if (S_ISLNK(st.st_mode)) return BL_FILE_TYPE_LINK;
  if (S_ISBLK(st.st_mode)) return BL_FILE_TYPE_BLOCK;
  if (S_ISCHR(st.st_mode)) return BL_FILE_TYPE_CHAR;
  if (S_ISSOCK(st.st_mode)) return BL_FILE_TYPE_SOCK;
  return BL_FILE_TYPE_UNKOWN;
}

bool BlFileCreate(const std::string& path) {
  // Created with its final mode, so the file is never readable more widely.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0640) == 0;
  close(fd);
  return ok;
}

bool BlFileWriteAll(int fd, const std::string& data) { return BlFileWriteAll(fd, data.data(), data.size()); }

bool BlFileWriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool BlFileReplace(const std::string& path, const std::string& content, mode_t new_file_mode) {
  BlReplaceOptions options;
  options.mode = new_file_mode;
  return BlFileReplace(path, content, options);
}

bool BlFileReplace(const std::string& path, const std::string& content, const BlReplaceOptions& options,
                   BlReplaceStep* failed_step) {
  return Rewrite(path, &content, nullptr, options, failed_step);
}

bool BlFileRewrite(const std::string& path, const BlRewriteEdit& edit, const BlReplaceOptions& options,
                   BlReplaceStep* failed_step) {
  return Rewrite(path, nullptr, &edit, options, failed_step);
}

}  // namespace BlFile
}  // namespace bl
