// Files and directories: existence tests, creation and deletion, listings,
// path-text functions and the directory of the running executable. Free
// functions without shared state; any thread may call them, the path-text
// functions touch no file system. Failures are the result value, with a log line
// where the text below says so. Every descriptor opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

enum BL_FILE_TYPE {
  BL_FILE_TYPE_UNKOWN = 0,
  BL_FILE_TYPE_DIRENT = 1,
  BL_FILE_TYPE_FILE = 2,
  BL_FILE_TYPE_LINK = 3,
  BL_FILE_TYPE_BLOCK = 4,
  BL_FILE_TYPE_CHAR = 5,
  BL_FILE_TYPE_SOCK = 6,
};

namespace bl {

namespace BlFile {
bool BlFileIsExist(const std::string& path);
bool BlFileUnlink(const std::string& path);
// Removes a file or an empty directory; logs a failure.
bool BlFileDelete(const std::string& path);
int64_t BlFileGetSize(const std::string& path);
// Kind of what the path leads to (links followed); unknown when it cannot be examined.
int BlGetFileType(const std::string& path);
// Creates the file with mode 0640 when missing (content kept otherwise) and sets
// its mode to 0640.
bool BlFileCreate(const std::string& path);
// Reads the next whole line, line end included, however long; false at the end.
bool BlReadLine(FILE* file, std::string& line);
// The largest file BlFileReadAll and BlFileRewrite read: every file the
// programs rewrite is far smaller.
const size_t kBlFileReadLimit = 4u << 20;
// The whole content of a regular file of at most `limit` bytes, read as it is
// (NUL bytes included). False, with errno set, when it cannot be opened or
// read, when it is not a regular file (EINVAL: a pipe, which is never waited
// on, a device, a folder) or when it is larger than the limit (EFBIG).
bool BlFileReadAll(const std::string& path, std::string* content, size_t limit = kBlFileReadLimit);
// Writes the whole text to a descriptor, resuming after interruptions and
// short writes; false (errno set) when a write fails. The second form
// allocates nothing, so a forked child of a threaded process may call it.
bool BlFileWriteAll(int fd, const std::string& data);
bool BlFileWriteAll(int fd, const char* data, size_t size);
// Replaces the whole content of a file without ever leaving it partly written:
// the text goes to a temporary file in the same directory (the old file's mode
// and owner, `new_file_mode` for a file that does not exist yet), is flushed to
// disk, renamed over the path, and the directory is flushed. A symbolic link is
// followed, so the file it names is replaced and the link stays; a link to
// nothing is refused (logged), never replaced by a file. Only a regular file is
// replaced. Every replacement of one file holds an advisory lock on it (other
// writers of that file wait for it, up to BlReplaceOptions::lock_wait_ms; a
// writer that gives up logs it and fails). Just before the rename it checks
// that the name still leads to the file it locked: when a program that takes
// no lock (mv, rm) put another file there or removed it, the replacement is
// made again over what is there now (logged), within the same wait. Each
// writer holds its temporary file locked until its rename, and first removes
// the temporary files of that same file that no writer holds (left by killed
// replacements). On failure the old file is unchanged, the temporary file is
// gone and errno tells why. A failed flush of the directory after the rename
// is logged and answered as done: the new text is in place for every reader,
// only a power cut could bring the old one back.
bool BlFileReplace(const std::string& path, const std::string& content, mode_t new_file_mode);

// How BlFileReplace and BlFileRewrite treat the file they replace.
struct BlReplaceOptions {
  mode_t mode = 0640;        // a new file's mode; every file's mode when !keep_mode
  bool keep_mode = true;     // an existing file keeps its mode and owner
  bool follow_link = true;   // a link at the path: replace the file it names, or the link itself
  int lock_wait_ms = 5000;   // how long to wait while another writer holds the file
};
// The step at which a replacement failed: CREATE covers the path refused and
// the folder that cannot be opened, LOCK another writer that held the file for
// the whole wait (or a name that kept being replaced without the lock), READ
// and EDIT BlFileRewrite's reading and its edit.
enum BlReplaceStep {
  BL_REPLACE_DONE,
  BL_REPLACE_CREATE,
  BL_REPLACE_MODE,
  BL_REPLACE_WRITE,
  BL_REPLACE_RENAME,
  BL_REPLACE_LOCK,
  BL_REPLACE_READ,
  BL_REPLACE_EDIT,
};
bool BlFileReplace(const std::string& path, const std::string& content, const BlReplaceOptions& options,
                   BlReplaceStep* failed_step = nullptr);
// Makes a file's new text from its current one (`existed` false: there is no
// file and `text` is empty). False keeps the file as it is (errno as the edit
// leaves it).
typedef std::function<bool(const std::string& text, bool existed, std::string* new_text)> BlRewriteEdit;
// A read-edit-replace under the lock of BlFileReplace, held from the read to
// the rename, so two writers of one file never lose each other's change (when
// the name was given another file meanwhile, that one is read and edited
// again, so `edit` may be called more than once). The file is read as
// BlFileReadAll reads it (a regular file within the limit); when the edit
// gives the text back unchanged (with no file: empty) nothing is written. A
// new text larger than the limit is refused (BL_REPLACE_WRITE, EFBIG, logged),
// since no later read or edit of the file could take it.
bool BlFileRewrite(const std::string& path, const BlRewriteEdit& edit, const BlReplaceOptions& options,
                   BlReplaceStep* failed_step = nullptr);
}  // namespace BlFile

namespace BlDirectory {
std::string BlAppendBackSlash(const std::string& path);
std::string BlRemoveBackSlash(const std::string& path);
std::string BlGetParentPath(const std::string& path);
std::string BlGetCurrentPath(const std::string& path);

bool BlDirIsExist(const std::string& path);
// Creates the directory and its missing parents (mode 0750); true when the
// directory exists afterwards.
bool BlDirCreate(const std::string& create_path);
// Creates a new directory of mode 0700 named `parent` + `prefix` + six random
// characters; its path, or empty (with a log line) on failure.
std::string BlDirCreatePrivate(const std::string& parent, const std::string& prefix);
// Directory of the running executable, without a final "/"; empty on failure.
std::string BlDirGetCurrent();
// Appends the entry names of one directory to the two lists.
bool BlDirGetSubDirsAndFiles(const std::string& dir_path, std::vector<std::string>& dir_names,
                             std::vector<std::string>& file_names);
// Appends the paths of all files below a directory, depth first; a directory
// reached twice (through a link) is listed once.
bool BlGetFileNameList(const std::string& dir_path, std::vector<std::string>& file_list);

bool BlDirGetStorageInfo(const std::string& path, uint64_t* total, uint64_t* free);
bool BlDirPathIsValid(const std::string& path);
uint64_t DirGetSize(const std::string& path, bool recursive, bool allocated);
uint64_t BlDirGetSize(const std::string& path, bool recursive);
uint64_t BlDirGetStorageSize(const std::string& path);
// Removes a file or a whole tree; true when the path is gone.
bool BlDirDelete(const std::string& path);
// Moves with "mv -f"; true when it exited with 0.
bool BlDirMove(const std::string& old_path, const std::string& new_path);
bool BlDirIsMounted(const std::string& path);
}  // namespace BlDirectory

}  // namespace bl
