/*
 * Moves fixed-size records between the caller and a quorum-disk device, serialises those moves per
 * device path, and finds a disk's device path by its serial id. A QdiskTransfer opens the device,
 * allocates a zeroed aligned buffer of whole sectors and seeks to the offset. qdisk_read and
 * qdisk_write then do one read or write of that whole buffer and copy the caller's bytes out or
 * in. Device locks live in a table keyed by path and looked up under g_qdisk_lock; each is a
 * QuvQdiskTimedLock that a QuvQdiskDeviceHold takes with a bounded wait.
 */
#include "quv_qdisk_basic_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bl_storage.h"
#include "bl_storage_mgr.h"

bl::BlMutex& g_qdisk_lock = *new bl::BlMutex();

namespace {

// One lock per device path ever used; entries are never removed, so a
// reference stays valid for the life of the process.
QuvQdiskTimedLock& DeviceLock(const std::string& device) {
  // The table is allocated and never freed, like g_qdisk_lock. std::map nodes never move, so the
  // returned reference stays valid after other paths are added. operator[] builds a new lock in
  // place for a path seen for the first time.
  static std::map<std::string, QuvQdiskTimedLock>& table = *new std::map<std::string, QuvQdiskTimedLock>();
  bl::BlAutoLocker guard(&g_qdisk_lock);
  return table[device];
}

}  // namespace

bool QuvQdiskTimedLock::Lock(int wait_ms) {
  // A wait_ms of zero or below sets the deadline to now. A lock that is held then fails at once
  // instead of waiting, and a free one is still taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  bl::BlAutoLocker guard(&_mutex);
  // The predicate is rechecked under _mutex after each wake. Of several waiters woken by one
  // Unlock broadcast, only the first to run takes the lock; the rest wait on toward their own
  // deadlines.
  if (!QuvQdiskWaitUntil(_free, _mutex, deadline, [this]() { return !_held; })) return false;
  _held = true;
  return true;
}

void QuvQdiskTimedLock::Unlock() {
  bl::BlAutoLocker guard(&_mutex);
  _held = false;
  _free.Broadcast();
}

QuvQdiskDeviceHold::QuvQdiskDeviceHold(const std::string& device, int wait_ms)
    : _hold(&DeviceLock(device), wait_ms) {
  // A failed hold is only logged and the object exists either way, so callers check held() before
  // the transfer.
  if (!_hold.held()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the quorum disk %s is still busy after %d ms\n", device.c_str(),
                  wait_ms);
  }
}

namespace {

// O_DIRECT transfers need an aligned buffer; 4096 is a multiple of the 512-byte sector size.
const size_t kBufferAlign = 4096;

// Bytes moved for a record of `len` bytes: whole sectors, at least one.
size_t TransferSize(int len) {
  size_t total = static_cast<size_t>(len);
  // Rounds up to the sector size: len 16 gives (16 + 511) / 512 * 512 = 512, len 600 gives 1024,
  // and len 512 stays 512.
  return (total + kQdiskSectorSize - 1) / kQdiskSectorSize * kQdiskSectorSize;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
typedef std::unique_ptr<void, FreeDeleter> AlignedBuffer;

// Returns an empty buffer when posix_memalign fails, which it reports through its return value
// rather than errno. Zeroing makes the bytes past the caller's record go to disk as zeros.
AlignedBuffer ZeroedBuffer(size_t total) {
  void* p = nullptr;
  if (posix_memalign(&p, kBufferAlign, total) != 0) return AlignedBuffer();
  std::memset(p, 0, total);
  return AlignedBuffer(p);
}

}  // namespace

int QuvQdiskBasicIntf::qdisk_open(const std::string& name, BlHandle& hd) {
  // O_DIRECT bypasses the page cache so a read sees what another node wrote. O_SYNC makes write
  // return only once the data is on the device. O_CLOEXEC keeps the descriptor out of programs
  // started with exec.
  int fd = open(name.c_str(), O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "can not open the disk %s,err:%s\n", name.c_str(), strerror(errno));
    return -1;
  }
  hd.fd = fd;
  return 0;
}

int QuvQdiskBasicIntf::qdisk_close(BlHandle& hd) {
  // Setting fd to -1 makes a second call do nothing; the transfer's destructor relies on this when
  // open failed.
  if (hd.fd >= 0) close(hd.fd);
  hd.fd = -1;
  return 0;
}

int QuvQdiskBasicIntf::qdisk_validate(const std::string& name) {
  BlHandle hd;
  hd.fd = -1;
  // Opens and closes at once with the same flags as a transfer, so a device that refuses direct
  // I/O fails here too.
  if (qdisk_open(name, hd) != 0) return -1;
  qdisk_close(hd);
  return 0;
}

namespace {

// One transfer: the device opened, a zeroed 4096-aligned buffer of the whole
// sectors that hold `len` bytes, the position at `ofs`. The device is closed
// and the buffer released on every way out.
class QdiskTransfer {
 public:
  QdiskTransfer(QuvQdiskBasicIntf* io, const std::string& name, uint64_t ofs, int len)
      : _io(io), _total(TransferSize(len)), _ready(false) {
    // Set before open, so the destructor's qdisk_close skips the close when open fails.
    _hd.fd = -1;
    if (io->qdisk_open(name, _hd) != 0) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "can not open the disk %s\n", name.c_str());
      return;
    }
    // A misaligned offset is only warned about, and the transfer goes on.
    if (ofs % kQdiskSectorSize != 0) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "warning: the ofs %lld is not aligned\n", static_cast<long long>(ofs));
    }
    _sectors = ZeroedBuffer(_total);
    // A failed allocation writes no log line; _ready stays false and the caller returns -1.
    if (!_sectors) return;
    off_t at = lseek(_hd.fd, static_cast<off_t>(ofs), SEEK_SET);
    // lseek returns the new offset; -1, or any offset other than ofs, counts as failure.
    if (at < 0 || static_cast<uint64_t>(at) != ofs) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "can't seek to offset %lld.\n", static_cast<long long>(ofs));
      return;
    }
    _ready = true;
  }
  ~QdiskTransfer() { _io->qdisk_close(_hd); }
  QdiskTransfer(const QdiskTransfer&) = delete;
  QdiskTransfer& operator=(const QdiskTransfer&) = delete;

  bool ready() const { return _ready; }
  uint8_t* sectors() { return static_cast<uint8_t*>(_sectors.get()); }
  // True when exactly the whole buffer moved.
  bool Read() { return Moved(read(_hd.fd, _sectors.get(), _total)); }
  bool Write() { return Moved(write(_hd.fd, _sectors.get(), _total)); }
  // Why the last transfer failed, for the log line.
  const char* Why() const { return _short ? "short transfer" : strerror(errno); }

 private:
  bool Moved(ssize_t n) {
    // A result of zero or more that misses _total is a short transfer; -1 leaves the cause in
    // errno. Reading 512 of a 1024-byte buffer is short, and so is 0 at the end of the device.
    _short = n >= 0;
    return n > 0 && static_cast<size_t>(n) == _total;
  }

  QuvQdiskBasicIntf* _io;
  QuvQdiskBasicIntf::BlHandle _hd;
  size_t _total;
  AlignedBuffer _sectors;
  bool _ready;
  bool _short = false;
};

}  // namespace

int QuvQdiskBasicIntf::qdisk_read(const std::string& name, uint64_t ofs, void* buf, int len) {
  if (buf == nullptr || len <= 0) return -1;
  QdiskTransfer disk(this, name, ofs, len);
  if (!disk.ready()) return -1;
  if (!disk.Read()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ReadFile failed,error : %s\n", disk.Why());
    return -1;
  }
  // Only len bytes go back; the rest of the last sector is read and dropped.
  std::memcpy(buf, disk.sectors(), static_cast<size_t>(len));
  return 0;
}

int QuvQdiskBasicIntf::qdisk_write(const std::string& name, uint64_t ofs, const void* buf, int len) {
  if (buf == nullptr || len <= 0) return -1;
  QdiskTransfer disk(this, name, ofs, len);
  if (!disk.ready()) return -1;
  // Bytes from len to the end of the sector stay zero. Writing the 8-byte answer record at S+1024
  // therefore writes 512 bytes: 8 of data and 504 zeros that overwrite the rest of that sector.
  std::memcpy(disk.sectors(), buf, static_cast<size_t>(len));
  if (!disk.Write()) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "WriteFile failed,err: %s\n", disk.Why());
    return -1;
  }
  return 0;
}

int QuvQdiskBasicIntf::qdisk_getname(const std::string& serial, char* name) {
  if (name == nullptr) return -1;
  std::vector<bl::BlSanDiskInfo> disks;
  {
    // Scoped so the storage manager is destroyed before the loop; on a scan error its code is
    // returned unchanged.
    bl::BLStorageMgr storage;
    int rc = storage.ScanAllStorage(&disks, false, true);
    if (rc != 0) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "the disk is not exist\n");
      return rc;
    }
  }
  for (const bl::BlSanDiskInfo& disk : disks) {
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "disk serial[%s],local disk serial[%s]", serial.c_str(),
                  disk.serial_id.c_str());
    // A disk that reports no serial id is never anybody's quorum disk.
    if (serial.empty() || disk.serial_id != serial) continue;
    // A matching disk that holds the root or boot file system ends the search with an error; later
    // disks are not tried.
    if (bl::BLStorageMgr::HoldsSystem(disk)) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR,
                    "ERROR:the disk %s holds the root or boot file system, it can not be the quorum disk\n",
                    disk.disk_name.c_str());
      return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
    }
    // Multipath disks are reached through their device-mapper node and others through /dev; a
    // disk_name of sdb gives /dev/sdb.
    const std::string path = (disk.is_multipath ? "/dev/mapper/" : "/dev/") + disk.disk_name;
    const size_t used = std::strlen(name);
    // The path is appended after what name already holds. With used 0 and /dev/sdb (8 characters),
    // 8 < 256, and 9 bytes are copied, the terminator included.
    if (used + path.size() >= kQdiskNameLen) {
      QUV_QDISK_LOG(bl::BL_LOG_LEVEL_ERROR, "ERROR:the disk path %s is too long\n", path.c_str());
      return ZQ_ERROR_HA_CLIENT_QDISK_CAN_NOT_OPEN;
    }
    std::memcpy(name + used, path.c_str(), path.size() + 1);
    QUV_QDISK_LOG(bl::BL_LOG_LEVEL_WARN, "the disk serial id is:%s,disk name is:%s\n", serial.c_str(),
                  disk.disk_name.c_str());
    // The first disk with the serial decides; later disks with the same serial are not looked at.
    return 0;
  }
  QUV_QDISK_LOG(bl::BL_LOG_LEVEL_INFO, "the qdisk is not exist in local server\n");
  return ZQ_ERROR_HA_CLIENT_QDISK_NOT_EXIST;
}
