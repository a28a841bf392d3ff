// Files and directories: path texts, creation, listings, file kinds and modes,
// the whole-file reader and the rewrite helper (what they refuse, the lock
// between writers, a name changed by a program that takes no lock, the
// leftovers of a killed rewrite, a folder that cannot be flushed), and the
// core-file limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bl_config_file.h"
#include "bl_file.h"
#include "bl_fstab.h"
#include "bl_network_mgt.h"
#include "bl_process.h"
#include "bl_test_support.h"

namespace {

using namespace bl::BlDirectory;
using namespace bl::BlFile;
using quvtest::TempDir;

TEST(BlDirectory, PathTexts) {
  struct Case {
    std::string in, append, remove, parent, current;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"/etc/x", "/etc/x/", "/etc/x", "/etc", "x"},
      {"/etc/x/", "/etc/x/", "/etc/x", "/etc", "x"},
      {"/etc", "/etc/", "/etc", "", "etc"},
      {"name", "name/", "name", "", "name"},
      {"a//", "a//", "a/", "a", ""},
      {"c:\\dir\\f", "c:\\dir\\f/", "c:\\dir\\f", "c:\\dir", "f"},
      {"c:\\dir\\", "c:\\dir\\", "c:\\dir", "c:", "dir"},
      {"/a\\b/c", "/a\\b/c/", "/a\\b/c", "/a\\b", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BlAppendBackSlash(c.in), c.append);
    EXPECT_EQ(BlRemoveBackSlash(c.in), c.remove);
    EXPECT_EQ(BlGetParentPath(c.in), c.parent);
    EXPECT_EQ(BlGetCurrentPath(c.in), c.current);
  }
}

TEST(BlDirectory, CreateMakesEveryMissingLevel) {
  TempDir dir;
  EXPECT_TRUE(BlDirCreate(dir.path()));
  EXPECT_TRUE(BlDirCreate(dir / "a/b/c"));
  EXPECT_TRUE(BlDirIsExist(dir / "a/b/c"));
  EXPECT_TRUE(BlDirCreate(dir / "a/b/c/"));

  // Relative to the working directory.
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  bool ok = BlDirCreate("r/s/t");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(BlDirIsExist(dir / "r/s/t"));

  EXPECT_FALSE(BlDirCreate(""));
  // A regular file in the way: the directory cannot exist afterwards.
  quvtest::WriteFile(dir / "file", "x");
  EXPECT_FALSE(BlDirCreate(dir / "file/sub"));
  EXPECT_FALSE(BlDirIsExist(dir / "file/sub"));
}

TEST(BlDirectory, FileListIsDepthFirstAndSurvivesLinkCycles) {
  TempDir dir;
  quvtest::WriteFile(dir / "f1", "1");
  quvtest::WriteFile(dir / "f2", "2");
  ASSERT_TRUE(BlDirCreate(dir / "s"));
  quvtest::WriteFile(dir / "s/g", "3");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "s/up").c_str()), 0);
  ASSERT_EQ(symlink((dir / "s").c_str(), (dir / "again").c_str()), 0);

  std::vector<std::string> dirs, files;
  ASSERT_TRUE(BlDirGetSubDirsAndFiles(dir.path(), dirs, files));
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"again", "s"}));
  EXPECT_EQ(files, (std::vector<std::string>{"f1", "f2"}));

  std::vector<std::string> list{"kept"};
  ASSERT_TRUE(BlGetFileNameList(dir.path(), list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "kept");
  std::vector<std::string> top(list.begin() + 1, list.begin() + 3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{dir / "f1", dir / "f2"}));
  // g is reached once, through whichever of s and again came first.
  EXPECT_TRUE(list[3] == dir / "s/g" || list[3] == dir / "again/g") << list[3];

  std::vector<std::string> none;
  EXPECT_FALSE(BlGetFileNameList(dir / "missing", none));
  EXPECT_TRUE(none.empty());
}

TEST(BlFile, KindsSizesAndDeletion) {
  TempDir dir;
  quvtest::WriteFile(dir / "f", "12345");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(BlGetFileType(dir / "f"), BL_FILE_TYPE_FILE);
  EXPECT_EQ(BlGetFileType(dir / "link"), BL_FILE_TYPE_DIRENT);
  EXPECT_EQ(BlGetFileType("/dev/null"), BL_FILE_TYPE_CHAR);
  EXPECT_EQ(BlGetFileType(dir / "pipe"), BL_FILE_TYPE_UNKOWN);
  quvtest::CaptureFd out(1);
  EXPECT_EQ(BlGetFileType(dir / "missing"), BL_FILE_TYPE_UNKOWN);
  EXPECT_EQ(out.Stop(),
            "failed to stat " + (dir / "missing") + ",err(No such file or directory)");

  EXPECT_EQ(BlFileGetSize(dir / "f"), 5);
  EXPECT_EQ(BlFileGetSize(dir / "missing"), -1);
  EXPECT_TRUE(BlFileIsExist(dir / "link"));
  EXPECT_FALSE(BlFileIsExist(dir / "missing"));

  EXPECT_TRUE(BlFileDelete(dir / "f"));
  EXPECT_FALSE(BlFileDelete(dir / "f"));
  EXPECT_TRUE(BlFileUnlink(dir / "pipe"));
  EXPECT_FALSE(BlFileUnlink(dir / "pipe"));

  ASSERT_TRUE(BlDirCreate(dir / "tree/a/b"));
  quvtest::WriteFile(dir / "tree/a/b/x", "abc");
  quvtest::WriteFile(dir / "tree/y", "de");
  EXPECT_EQ(BlDirGetSize(dir / "tree", false), 2u);
  EXPECT_EQ(BlDirGetSize(dir / "tree", true), 5u);
  // Names that a shell would interpret are moved as they are.
  EXPECT_TRUE(BlDirMove(dir / "tree", dir / "-n $(touch x) \"q\""));
  EXPECT_TRUE(BlFileIsExist(dir / "-n $(touch x) \"q\"/a/b/x"));
  EXPECT_FALSE(BlDirMove(dir / "tree", dir / "other"));
  EXPECT_TRUE(BlDirDelete(dir / "-n $(touch x) \"q\""));
  EXPECT_FALSE(BlFileIsExist(dir / "-n $(touch x) \"q\""));
  EXPECT_TRUE(BlDirDelete(dir / "tree"));
}

TEST(BlFile, CreateGivesMode0640AndKeepsContent) {
  TempDir dir;
  mode_t old_mask = umask(0);
  bool created = BlFileCreate(dir / "new");
  umask(old_mask);
  EXPECT_TRUE(created);
  EXPECT_EQ(quvtest::FileMode(dir / "new"), 0640u);

  quvtest::WriteFile(dir / "old", "content");
  ASSERT_EQ(chmod((dir / "old").c_str(), 0666), 0);
  EXPECT_TRUE(BlFileCreate(dir / "old"));
  EXPECT_EQ(quvtest::FileMode(dir / "old"), 0640u);
  EXPECT_EQ(quvtest::ReadFile(dir / "old"), "content");

  EXPECT_FALSE(BlFileCreate(dir / "missing/new"));
}

TEST(BlFile, ReplaceKeepsModeOwnerAndLinkAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string file = dir / "fstab";
  const std::string link = dir / "link";
  ASSERT_EQ(0, symlink("fstab", link.c_str()));
  const bool root = geteuid() == 0;
  // The setuid and setgid bits too, which a change of owner clears.
  for (const mode_t mode : {0604u, 06755u}) {
    SCOPED_TRACE(mode);
    quvtest::WriteFile(file, "old\n");
    chmod(file.c_str(), mode);
    if (root) {
      ASSERT_EQ(0, chown(file.c_str(), 1, 2));
      ASSERT_EQ(0, chmod(file.c_str(), mode));
    }

    ASSERT_TRUE(BlFileReplace(link, "new\n", 0600));
    EXPECT_EQ(quvtest::ReadFile(file), "new\n");
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays a link
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 1u);
      EXPECT_EQ(st.st_gid, 2u);
    }
  }

  ASSERT_TRUE(BlFileReplace(dir / "created", "x", 0640));
  EXPECT_EQ(quvtest::FileMode(dir / "created"), 0640u);

  // Failures leave everything as it was.
  EXPECT_FALSE(BlFileReplace(dir / "missing/file", "x", 0644));
  EXPECT_EQ(errno, ENOENT);
  mkdir((dir / "sub").c_str(), 0755);
  EXPECT_FALSE(BlFileReplace(dir / "sub", "x", 0644));
  EXPECT_TRUE(BlDirIsExist(dir / "sub"));
  std::vector<std::string> dirs, files;
  ASSERT_TRUE(BlDirGetSubDirsAndFiles(dir.path(), dirs, files));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"created", "fstab", "link"}));
}

// The forms the script writer and the configuration writer use: a fixed mode
// whatever the old file had, and a link at the path replaced rather than followed.
TEST(BlFile, ReplaceWithAFixedModeAndWithoutFollowingALink) {
  TempDir dir;
  const std::string target = dir / "elsewhere";
  const std::string script = dir / "svc.sh";
  quvtest::WriteFile(target, "keep\n");
  ASSERT_EQ(0, symlink(target.c_str(), script.c_str()));

  BlReplaceOptions options;
  options.mode = 0500;
  options.keep_mode = false;
  options.follow_link = false;
  BlReplaceStep step = BL_REPLACE_CREATE;
  ASSERT_TRUE(BlFileReplace(script, "#!/bin/sh\n", options, &step));
  EXPECT_EQ(step, BL_REPLACE_DONE);
  struct stat st;
  ASSERT_EQ(0, lstat(script.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(quvtest::ReadFile(script), "#!/bin/sh\n");
  EXPECT_EQ(quvtest::ReadFile(target), "keep\n");  // what the link named is untouched

  // An existing file of another mode gets the fixed one.
  chmod(target.c_str(), 0666);
  options.mode = 0640;
  options.follow_link = true;
  ASSERT_TRUE(BlFileReplace(target, "new\n", options));
  EXPECT_EQ(quvtest::FileMode(target), 0640u);

  // The failed step is reported: here no temporary file can be made.
  EXPECT_FALSE(BlFileReplace(dir / "missing/file", "x", options, &step));
  EXPECT_EQ(step, BL_REPLACE_CREATE);
}

// What is not a regular file within the limit is refused at once: a pipe
// without a writer would otherwise block the reader for ever, and /dev/zero
// never ends.
TEST(BlFile, ReadAllTakesRegularFilesWithinTheLimitOnly) {
  TempDir dir;
  quvtest::WriteFile(dir / "ten", "0123456789");
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", (dir / "zero").c_str()));
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
  const struct Row {
    const char* name;
    size_t limit;
    int error;  // 0: read
  } rows[] = {
      {"ten", 10, 0}, {"ten", 9, EFBIG}, {"pipe", kBlFileReadLimit, EINVAL}, {"zero", kBlFileReadLimit, EINVAL},
      {"sub", kBlFileReadLimit, EINVAL}, {"missing", kBlFileReadLimit, ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " within " + std::to_string(row.limit));
    std::string text = "unchanged";
    errno = 0;
    EXPECT_EQ(row.error == 0, BlFileReadAll(dir / row.name, &text, row.limit));
    if (row.error == 0) {
      EXPECT_EQ("0123456789", text);
    } else {
      EXPECT_EQ(row.error, errno);
      EXPECT_EQ("unchanged", text);
    }
  }
}

// Neither a replacement nor a rewrite touches what is not a regular file, and
// a link to nothing stays a link: a file in its place would hold only the new
// text and hide that the file the link names is gone.
TEST(BlFile, ReplaceAndRewriteRefuseWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", (dir / "zero").c_str()));
  ASSERT_EQ(0, symlink((dir / "gone").c_str(), (dir / "dangling").c_str()));
  ASSERT_EQ(0, symlink("dangling", (dir / "to-dangling").c_str()));
  const BlRewriteEdit append = [](const std::string& text, bool, std::string* out) {
    *out = text + "x\n";
    return true;
  };
  for (const char* name : {"pipe", "zero", "dangling", "to-dangling"}) {
    SCOPED_TRACE(name);
    quvtest::CaptureFd err(2);
    BlReplaceStep step = BL_REPLACE_DONE;
    EXPECT_FALSE(BlFileReplace(dir / name, "x\n", BlReplaceOptions(), &step));
    EXPECT_EQ(BL_REPLACE_CREATE, step);
    EXPECT_FALSE(BlFileRewrite(dir / name, append, BlReplaceOptions(), &step));
    EXPECT_EQ(BL_REPLACE_CREATE, step);
    const std::string log = err.Stop();
    EXPECT_TRUE(log.find("is not a regular file: refused") != std::string::npos ||
                log.find("is a link to a file that does not exist: refused, the link stays") != std::string::npos)
        << log;
  }
  struct stat st;
  ASSERT_EQ(0, lstat((dir / "pipe").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const char* name : {"zero", "dangling", "to-dangling"}) {
    ASSERT_EQ(0, lstat((dir / name).c_str(), &st)) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_FALSE(BlFileIsExist(dir / "gone"));
  // The script writer's form replaces the link itself, as it always did.
  BlReplaceOptions replace_link;
  replace_link.follow_link = false;
  EXPECT_TRUE(BlFileReplace(dir / "dangling", "x\n", replace_link));
  EXPECT_EQ("x\n", quvtest::ReadFile(dir / "dangling"));
  EXPECT_FALSE(BlFileIsExist(dir / "gone"));
}

// A rewrite of `path` on a thread of its own that appends `line`; its first
// edit waits there, holding the file, until Release() (or the object's end).
class HeldRewrite {
 public:
  HeldRewrite(const std::string& path, const std::string& line) {
    _result = std::async(std::launch::async, [this, path, line] {
      return BlFileRewrite(path,
                           [this, line](const std::string& text, bool, std::string* out) {
                             if (_edits++ == 0) {
                               _reached.set_value();
                               while (!_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                             *out = text + line;
                             return true;
                           },
                           BlReplaceOptions());
    });
  }
  ~HeldRewrite() { Release(); }
  // True once the first edit holds the file.
  bool Reached() { return _reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void Release() { _go = true; }
  // Releases it and gives its answer.
  bool Answer() {
    Release();
    return _result.get();
  }
  int Edits() const { return _edits; }

 private:
  std::atomic<bool> _go{false};
  std::atomic<int> _edits{0};
  std::promise<void> _reached;
  std::future<bool> _result;
};

// A rewrite holds the file from its read to its rename: a second writer either
// waits and then edits the first one's text, or gives up after its wait with
// the file whole. The same holds while the file does not exist yet.
TEST(BlFile, RewriteHoldsTheFileAgainstOtherWriters) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    TempDir dir;
    const std::string path = dir / "shared.conf";
    if (existed) quvtest::WriteFile(path, "base\n");
    const std::string base = existed ? "base\n" : "";

    HeldRewrite first(path, "first\n");
    ASSERT_TRUE(first.Reached()) << "the first rewrite never reached its edit";

    // Gives up while the first one holds the file.
    BlReplaceOptions impatient;
    impatient.lock_wait_ms = 100;
    BlReplaceStep step = BL_REPLACE_DONE;
    bool edited = false;
    quvtest::CaptureFd err(2);
    const bool written = BlFileRewrite(path,
                                       [&](const std::string&, bool, std::string*) {
                                         edited = true;
                                         return true;
                                       },
                                       impatient, &step);
    const int error = errno;
    EXPECT_NE(err.Stop().find("is being rewritten by another writer: gave up after 100 ms"), std::string::npos);
    EXPECT_FALSE(written);
    EXPECT_EQ(BL_REPLACE_LOCK, step);
    EXPECT_EQ(EWOULDBLOCK, error);
    EXPECT_FALSE(edited);
    EXPECT_EQ(existed, BlFileIsExist(path));
    if (existed) {
      EXPECT_EQ(base, quvtest::ReadFile(path));
    }

    // Waits, and then edits what the first one wrote.
    std::atomic<bool> second_started{false};
    std::future<bool> second = std::async(std::launch::async, [&] {
      second_started = true;
      return BlFileRewrite(path,
                           [](const std::string& text, bool, std::string* out) {
                             *out = text + "second\n";
                             return true;
                           },
                           BlReplaceOptions());
    });
    while (!second_started) std::this_thread::yield();
    EXPECT_TRUE(first.Answer());
    EXPECT_TRUE(second.get());
    // Whether it reached the file while the first held it or only after, the
    // second edits the first one's text.
    EXPECT_EQ(base + "first\nsecond\n", quvtest::ReadFile(path));
  }
}

// A program that takes no lock (mv, rm) gives the name another file, or none,
// while a writer holds the old one: a second writer then locks what is there
// now and writes, and the first one, finding the name changed at its rename,
// edits what the second one left. Both answers are true and both changes are
// in the file.
TEST(BlFile, RewriteOverANameChangedWithoutTheLockLosesNoChange) {
  const struct Row {
    const char* name;
    bool renamed_over;  // else removed
    const char* expected;
  } rows[] = {
      {"another file renamed over it", true, "other\nsecond\nfirst\n"},
      {"removed", false, "second\nfirst\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir / "shared.conf";
    quvtest::WriteFile(path, "base\n");
    if (row.renamed_over) quvtest::WriteFile(dir / "other.conf", "other\n");
    quvtest::CaptureFd err(2);
    HeldRewrite first(path, "first\n");
    ASSERT_TRUE(first.Reached()) << "the first rewrite never reached its edit";
    if (row.renamed_over) {
      ASSERT_EQ(0, rename((dir / "other.conf").c_str(), path.c_str()));
    } else {
      ASSERT_EQ(0, unlink(path.c_str()));
    }
    EXPECT_TRUE(BlFileRewrite(path,
                              [](const std::string& text, bool, std::string* out) {
                                *out = text + "second\n";
                                return true;
                              },
                              BlReplaceOptions()));
    EXPECT_TRUE(first.Answer());
    EXPECT_EQ(row.expected, quvtest::ReadFile(path));
    EXPECT_EQ(2, first.Edits());
    EXPECT_NE(err.Stop().find("was replaced by another program while it was locked: read and rewritten"),
              std::string::npos);
    std::vector<std::string> dirs, files;
    ASSERT_TRUE(BlDirGetSubDirsAndFiles(dir.path(), dirs, files));
    EXPECT_EQ(files, (std::vector<std::string>{"shared.conf"})) << "a temporary file was left behind";
  }
}

// A rewrite never makes a file that its own reader, and so every later edit,
// would refuse: a result over the read limit is refused with the file whole.
TEST(BlFile, RewriteRefusesAResultTooLargeToBeReadAgain) {
  const struct Row {
    size_t before;
    bool written;
  } rows[] = {
      {kBlFileReadLimit - 10, false},
      {kBlFileReadLimit - 20, true},  // exactly the limit afterwards
  };
  const BlRewriteEdit add_a_line = [](const std::string& text, bool, std::string* out) {
    *out = text + "/dev/sdq /data ext4\n";  // 20 bytes
    return true;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before);
    TempDir dir;
    const std::string path = dir / "fstab";
    const std::string before(row.before, '#');
    quvtest::WriteFile(path, before);
    BlReplaceStep step = BL_REPLACE_DONE;
    quvtest::CaptureFd err(2);
    errno = 0;
    EXPECT_EQ(row.written, BlFileRewrite(path, add_a_line, BlReplaceOptions(), &step));
    const int error = errno;
    const std::string log = err.Stop();
    if (row.written) {
      EXPECT_EQ(static_cast<int64_t>(kBlFileReadLimit), BlFileGetSize(path));
      // ... and it can still be edited.
      EXPECT_TRUE(BlFileRewrite(path,
                                [](const std::string& text, bool, std::string* out) {
                                  *out = text.substr(0, text.size() - 20);
                                  return true;
                                },
                                BlReplaceOptions()));
      EXPECT_TRUE(before == quvtest::ReadFile(path));
    } else {
      EXPECT_EQ(BL_REPLACE_WRITE, step);
      EXPECT_EQ(EFBIG, error);
      EXPECT_NE(log.find("more than the 4194304 its readers take: refused"), std::string::npos) << log;
      EXPECT_TRUE(before == quvtest::ReadFile(path)) << "the file changed";
    }
    std::vector<std::string> dirs, files;
    ASSERT_TRUE(BlDirGetSubDirsAndFiles(dir.path(), dirs, files));
    EXPECT_EQ(files, (std::vector<std::string>{"fstab"}));
  }
}

// From here on fsync of descriptor `fd` fails with EIO in this process (a
// seccomp filter): no file system here fails a folder's flush on demand.
bool FailFsyncOf(int fd) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),  // its low half
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// When the folder cannot be flushed after the rename, the new text is already
// what every reader sees: every writer answers the change as made, with a log
// line. Each row runs in a child whose folder descriptor (the first one a
// replacement opens) fails its fsync, with a tmpfs over /etc for /etc/fstab.
TEST(BlFile, AFolderThatCannotBeFlushedIsAnsweredAsAChangeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string dir = "/etc/quv-flush";
  const std::string conf = dir + "/a.conf";
  const std::string ifcfg = dir + "/ifcfg-eth0";
  const struct Row {
    const char* name;
    std::function<bool()> write;
    std::string path;
    std::string expected;
  } rows[] = {
      {"replace", [&] { return BlFileReplace(conf, "k = 2\n", 0640); }, conf, "k = 2\n"},
      {"rewrite",
       [&] {
         return BlFileRewrite(conf,
                              [](const std::string& text, bool, std::string* out) {
                                *out = text + "x\n";
                                return true;
                              },
                              BlReplaceOptions());
       },
       conf, "k = 1\nx\n"},
      {"configuration save",
       [&] {
         bl::BlConfigFile file;
         file.InitConfig(const_cast<char*>(conf.c_str()));
         return file.WriteEntries({{"k", "3"}});
       },
       conf, "k = 3\n"},
      {"interface address", [&] { return DelFileLineByCondition(ifcfg.c_str(), "10.0.0.1"); }, ifcfg, "DEVICE=eth0\n"},
      {"interface line", [&] { return DeleteFileLineByCondition(ifcfg, "IPADDR"); }, ifcfg, "DEVICE=eth0\n"},
      {"fstab",
       [] {
         return bl::BlFstab::EditLines([](std::vector<std::string>* lines) {
           lines->push_back("/dev/sdq1 /data ext4 defaults 0 0");
           return true;
         });
       },
       "/etc/fstab", "/dev/sdq1 /data ext4 defaults 0 0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, quvtest::RunInPrivateMountNamespace([&]() -> int {
                if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return 100;
                if (mkdir(dir.c_str(), 0755) != 0) return 101;
                quvtest::WriteFile(conf, "k = 1\n");
                quvtest::WriteFile(ifcfg, "DEVICE=eth0\nIPADDR=10.0.0.1\n");
                quvtest::CaptureFd err(2);
                const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (next < 0 || close(next) != 0 || !FailFsyncOf(next)) return 102;
                const bool made = row.write();
                const std::string log = err.Stop();
                if (!made) return 1;
                if (log.find("was replaced, but its folder could not be flushed to disk: Input/output error") ==
                    std::string::npos) {
                  return 2;
                }
                return quvtest::ReadFile(row.path) == row.expected ? 0 : 3;
              }));
  }
}

// A replacement of `path` killed between its temporary file and the rename (by
// the file-size limit), which leaves the temporary file behind.
bool KilledReplace(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    struct rlimit mib = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &mib);
    BlFileReplace(path, std::string(3 << 20, 'x'), 0640);
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

// A replacement killed between its temporary file and the rename (here by the
// file-size limit) leaves the temporary file; the next replacement of that
// same file removes it once nothing holds it, and leaves the one of another
// file alone.
TEST(BlFile, NextReplacementRemovesTheLeftoversOfAKilledOneOfTheSameFile) {
  TempDir dir;
  const std::string own = dir / "own.conf";
  const std::string other = dir / "other.conf";
  quvtest::WriteFile(own, "own\n");
  quvtest::WriteFile(other, "other\n");
  const auto leftovers = [&dir] {
    std::vector<std::string> dirs, files, found;
    bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.path(), dirs, files);
    for (const std::string& f : files) {
      if (f.rfind(".quv-replace-", 0) == 0) found.push_back(f);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  ASSERT_TRUE(KilledReplace(own));
  const std::vector<std::string> own_leftover = leftovers();
  ASSERT_EQ(1u, own_leftover.size());
  ASSERT_TRUE(KilledReplace(other));
  std::vector<std::string> other_leftover = leftovers();
  ASSERT_EQ(2u, other_leftover.size());
  other_leftover.erase(std::find(other_leftover.begin(), other_leftover.end(), own_leftover[0]));
  EXPECT_EQ("own\n", quvtest::ReadFile(own));
  EXPECT_EQ("other\n", quvtest::ReadFile(other));
  EXPECT_EQ(1 << 20, BlFileGetSize(dir / own_leftover[0]));

  // A temporary file that its writer still holds locked is no leftover (here
  // the test stands in for a writer that has not reached its rename): a
  // second writer can be at work on the same name when a program that takes
  // no lock put a new file there.
  const int held = open((dir / own_leftover[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  const bool replaced_beside_a_writer = BlFileReplace(own, "own 1\n", 0640);
  close(held);
  ASSERT_TRUE(replaced_beside_a_writer);
  EXPECT_EQ(2u, leftovers().size());

  ASSERT_TRUE(BlFileReplace(own, "own 2\n", 0640));
  EXPECT_EQ("own 2\n", quvtest::ReadFile(own));
  EXPECT_EQ(other_leftover, leftovers());
  ASSERT_TRUE(BlFileRewrite(
      other,
      [](const std::string& text, bool, std::string* out) {
        *out = text + "more\n";
        return true;
      },
      BlReplaceOptions()));
  EXPECT_EQ("other\nmore\n", quvtest::ReadFile(other));
  EXPECT_TRUE(leftovers().empty());
}

// What is no regular file at a leftover's name is neither swept nor opened (a
// pipe opened wakes a writer waiting on it, a device opened may act, a link
// would be followed), and the rewrite does not wait on a pipe; the killed
// replacement's own leftover still goes. Opens are seen through inotify.
TEST(BlFile, TheSweepOpensAndRemovesRegularLeftoversOnly) {
  TempDir dir;
  TempDir outside;
  const std::string conf = dir / "swept.conf";
  quvtest::WriteFile(conf, "old\n");
  ASSERT_TRUE(KilledReplace(conf));
  std::string leftover;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind(".quv-replace-", 0) == 0) leftover = e.path().filename();
  }
  ASSERT_FALSE(leftover.empty());
  const std::string prefix = leftover.substr(0, leftover.size() - 6);  // less mkostemp's XXXXXX
  const std::string target = outside / "target";
  quvtest::WriteFile(target, "elsewhere\n");

  struct Case {
    const char* kind;
    std::string path;     // the entry at a leftover's name
    std::string watched;  // what an open of it would open
    mode_t type;
  };
  std::vector<Case> cases = {
      {"pipe", dir / (prefix + "pipe00"), "", S_IFIFO},
      {"link", dir / (prefix + "link00"), target, S_IFLNK},
      {"folder", dir / (prefix + "fold00"), "", S_IFDIR},
      {"device", dir / (prefix + "node00"), "", S_IFCHR},
  };
  ASSERT_EQ(0, mkfifo(cases[0].path.c_str(), 0600));
  ASSERT_EQ(0, symlink(target.c_str(), cases[1].path.c_str()));
  ASSERT_EQ(0, mkdir(cases[2].path.c_str(), 0700));
  // The null device: harmless should it be opened.
  if (mknod(cases[3].path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    ASSERT_EQ(EPERM, errno);
    cases.pop_back();
  }
  struct Inotify {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ~Inotify() {
      if (fd >= 0) close(fd);
    }
  } inotify;
  ASSERT_LE(0, inotify.fd);
  std::map<int, const char*> kind_of_watch;
  for (Case& c : cases) {
    if (c.watched.empty()) c.watched = c.path;
    const int wd = inotify_add_watch(inotify.fd, c.watched.c_str(), IN_OPEN);
    ASSERT_LE(0, wd) << c.kind;
    kind_of_watch[wd] = c.kind;
  }

  auto rewrite = std::async(std::launch::async, [&conf] {
    return BlFileRewrite(
        conf,
        [](const std::string&, bool, std::string* out) {
          *out = "new\n";
          return true;
        },
        BlReplaceOptions());
  });
  if (rewrite.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Open at both ends, so an open that waits on the pipe either way returns.
    const int release = open(cases[0].path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) close(release);
    ADD_FAILURE() << "the rewrite waited on the pipe";
  }
  EXPECT_TRUE(rewrite.get());
  alignas(struct inotify_event) char events[4096];
  const ssize_t n = read(inotify.fd, events, sizeof(events));
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
    ADD_FAILURE() << "the sweep opened the " << kind_of_watch[e->wd];
    at += static_cast<ssize_t>(sizeof(*e) + e->len);
  }

  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(0, lstat(c.path.c_str(), &st)) << c.kind << " was swept";
    EXPECT_EQ(c.type, st.st_mode & S_IFMT) << c.kind;
  }
  EXPECT_EQ("elsewhere\n", quvtest::ReadFile(target));
  EXPECT_NE(0, access((dir / leftover).c_str(), F_OK)) << "the regular leftover was not swept";
  EXPECT_EQ("new\n", quvtest::ReadFile(conf));
}

TEST(BlDirectory, ExecutableDirectoryAndMounts) {
  std::string cur = BlDirGetCurrent();
  EXPECT_FALSE(cur.empty());
  EXPECT_NE(cur.back(), '/');
  EXPECT_TRUE(BlFileIsExist(cur + "/bl_api_code_test_bl_file"));

  EXPECT_TRUE(BlDirIsMounted("/proc"));
  EXPECT_TRUE(BlDirIsMounted("/proc/"));
  TempDir dir;
  EXPECT_FALSE(BlDirIsMounted(dir.path()));
  EXPECT_FALSE(BlDirIsMounted(dir / "missing"));

  uint64_t total = 0, free = 0;
  EXPECT_TRUE(BlDirGetStorageInfo(dir.path(), &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
}

TEST(BlDumpHandler, FallsBackToTheHardLimit) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {4096, 8192};
    if (setrlimit(RLIMIT_CORE, &lim) != 0) _exit(10);
    if (geteuid() == 0) {
      // Root may raise any limit; give that up so the fallback path runs.
      if (setuid(65534) != 0) _exit(11);
    }
    bl::BlDumpHandler handler;
    if (!handler.InitDumpHandler()) _exit(12);
    if (getrlimit(RLIMIT_CORE, &lim) != 0) _exit(13);
    _exit(lim.rlim_cur == 8192 && lim.rlim_max == 8192 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
