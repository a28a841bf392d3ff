/*
 * Gives whole-length reads and writes at a given offset on one file through a single descriptor.
 * Open creates the file only for a writer, opens it (with O_DIRECT on request) and records its
 * path and size; Close drops all three. Read and Write take the object's mutex only when Open was
 * given is_share, then seek and loop until the length has moved. A read stops early at the end of
 * the file and reports how much it got.
 */
#include "bl_data_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "bl_file.h"
#include "bl_log.h"

namespace bl {

// A descriptor of -1 marks the object closed; Open and Close both test it.
BlDataFile::BlDataFile() : _fd(-1), _total_size(0), _is_exclusive(false) {}

BlDataFile::~BlDataFile() { Close(); }

bool BlDataFile::Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io) {
  if (file.empty()) return false;
  // Reopening closes the previous descriptor first, which also clears the stored name and size
  // before they are set afresh below.
  if (_fd >= 0) Close();
  _volume_name = file;

  // Only a writer creates the file; a reader of a missing file fails.
  if (!is_read && !BlFile::BlFileIsExist(file) && !BlFile::BlFileCreate(file)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "create file failed: volume name = %s",
             file.c_str());
    return false;
  }
  int flags = (is_read ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  // With O_DIRECT the kernel expects buffers, offsets and lengths aligned to the device's block
  // size; otherwise the read or write fails and is reported as a failure below.
  if (is_direct_io) flags |= O_DIRECT;
  _fd = open(file.c_str(), flags, 0640);
  if (_fd < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: volume name = %s", file.c_str());
    return false;
  }
  // The size is taken by path once the file is open, so a file a writer has just created reports
  // 0.
  _total_size = BlFile::BlFileGetSize(file);
  _is_exclusive = is_share;
  return true;
}

bool BlDataFile::Close() {
  if (_fd >= 0) {
    close(_fd);
    _fd = -1;
    _volume_name.clear();
    _total_size = 0;
  }
  return true;
}

int64_t BlDataFile::GetFileLength() {
  // Read again by path on each call, so growth by other writers shows; after Close the name is
  // empty.
  _total_size = BlFile::BlFileGetSize(_volume_name);
  return _total_size;
}

bool BlDataFile::Read(unsigned char* data, int64_t offset, int64_t length, int64_t* read_ret) {
  if (!_is_exclusive) return _DoRead(data, offset, length, read_ret);
  BlAutoLocker lock(&_mutex);
  return _DoRead(data, offset, length, read_ret);
}

bool BlDataFile::Write(const unsigned char* data, int64_t offset, int64_t length,
                       int64_t* write_ret) {
  if (!_is_exclusive) return _DoWrite(data, offset, length, write_ret);
  BlAutoLocker lock(&_mutex);
  return _DoWrite(data, offset, length, write_ret);
}

bool BlDataFile::_DoRead(unsigned char* data, int64_t offset, int64_t length, int64_t* real_ret) {
  if (data == nullptr || offset < 0 || length <= 0 || real_ret == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
    return false;
  }
  if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
             static_cast<long long>(offset));
    return false;
  }
  *real_ret = 0;
  int64_t done = 0;
  while (done < length) {
    ssize_t n = read(_fd, data + done, static_cast<size_t>(length - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to read offset =%lld, read_len =%d",
               static_cast<long long>(offset), static_cast<int>(length));
      return false;
    }
    // End of file: the loop stops short. For a 100-byte file, offset 90 and length 20 give 10
    // bytes and still true.
    if (n == 0) break;
    done += n;
  }
  *real_ret = done;
  return true;
}

bool BlDataFile::_DoWrite(const unsigned char* data, int64_t offset, int64_t length,
                          int64_t* real_ret) {
  if (data == nullptr || offset < 0 || length <= 0 || real_ret == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
    return false;
  }
  if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
             static_cast<long long>(offset));
    return false;
  }
  *real_ret = 0;
  int64_t done = 0;
  while (done < length) {
    ssize_t n = write(_fd, data + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "write operation was interrupted");
      continue;
    }
    // A write that moves nothing would repeat for ever; it counts as a failure.
    if (n <= 0) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to write offset =%lld, read_len =%d",
               static_cast<long long>(offset), static_cast<int>(length));
      return false;
    }
    done += n;
  }
  *real_ret = length;
  return true;
}

}  // namespace bl
