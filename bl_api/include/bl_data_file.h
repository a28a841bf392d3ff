// Positional reads and writes of one file through a plain descriptor: each
// transfer seeks and loops until the range is moved, the file ends or an error
// other than an interrupted call occurs. Owns the descriptor (close-on-exec,
// closed by Close and the destructor). With is_share each Read and Write holds
// the object's mutex from the seek to the end of the transfer, so threads may
// share the object; otherwise one thread at a time. Failures are a false result
// with one debug log line.
#pragma once

#include <cstdint>
#include <string>

#include "bl_mutex.h"

namespace bl {

class BlDataFile {
 public:
  typedef int HANDLE_T;

  BlDataFile();
  virtual ~BlDataFile();
  BlDataFile(const BlDataFile&) = delete;
  BlDataFile& operator=(const BlDataFile&) = delete;

  // is_read opens read-only (the file must exist); otherwise read-write,
  // creating a missing file with mode 0640.
  bool Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io);
  bool Close();
  bool IsOpen() const { return _fd >= 0 && !_volume_name.empty(); }
  std::string GetFilePath() const { return _volume_name; }
  int64_t GetFileLength();
  HANDLE_T GetFileHandle() const { return _fd; }

  bool Read(unsigned char* data, int64_t offset, int64_t length, int64_t* read_ret);
  bool Write(const unsigned char* data, int64_t offset, int64_t length, int64_t* write_ret);

 protected:
  bool _DoRead(unsigned char* data, int64_t offset, int64_t length, int64_t* real_ret);
  bool _DoWrite(const unsigned char* data, int64_t offset, int64_t length, int64_t* real_ret);

 private:
  HANDLE_T _fd;  // -1 while closed
  int64_t _total_size;
  std::string _volume_name;
  bool _is_exclusive;
  BlMutex _mutex;
};

}  // namespace bl
