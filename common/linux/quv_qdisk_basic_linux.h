// Sector I/O on the quorum disk: the three records that the HA server and the
// agent exchange there, the lookup of the disk's device by serial id, and the
// locks that serialise the quorum-disk transfers of the process.
//
// Layout from the start offset S (bytes, expected to be a multiple of 512):
// S the server's command block, S+512 the agent's heartbeat counter, S+1024
// the agent's answer. Records are little-endian (the host's order); every
// write covers whole sectors padded with zeros.
//
// QuvQdiskBasicIntf keeps no state, so any thread may use it. Each transfer
// opens the device read-write with direct and synchronous I/O, moves whole
// sectors through a 4096-aligned buffer and closes the device again: what is
// read is what is on the disk, what is written has reached it. The read, write
// and open test lock nothing themselves; their callers hold the device's lock
// (QuvQdiskDeviceHold) around each call. The lookup scans the disks without it.
// A transfer on a disk whose path is lost may never return (the thread sleeps in
// the kernel, deaf to signals) and then keeps its device's lock: every other
// taker waits for it at most a bound, and other devices are not held up.
// Failure: -1 with a Storage-module log line (the device is closed and the
// buffer released); the lookup answers 6048 when no disk has the serial id,
// 6049 for a disk that may not be written (it holds "/" or /boot, or its path
// is too long), or the scan's own code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bl_log.h"
#include "bl_mutex.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

// The quorum disk's lines go to the Storage module with an empty event.
#define QUV_QDISK_LOG(level, format, ...)                                                              \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), \
            __FILE__, __LINE__, __FUNCTION__, format, ##__VA_ARGS__)

// The server's command block, at the start offset.
struct qdisk_data_server {
  uint32_t magic_num;  // QUV_QDISK_MAGIC_NUM on a valid block
  uint32_t r_seq;      // 0: no command
  uint32_t cmd;        // 1: stop all resources
  uint32_t timeout;    // the server's own; never read by the agent
};

// The agent's heartbeat counter, one sector after the start offset.
struct qdisk_data_timestamp {
  uint64_t time_stamp;
};

// The agent's answer, two sectors after the start offset.
struct qdisk_data_client {
  uint32_t a_seq;
  uint32_t result;  // the command's int result as its 32-bit pattern
};

static_assert(sizeof(qdisk_data_server) == 16 && sizeof(qdisk_data_timestamp) == 8 &&
                  sizeof(qdisk_data_client) == 8,
              "the quorum-disk records have the sizes the server expects");

const uint32_t kQdiskSectorSize = 512;
const uint64_t kQdiskTimestampOffset = 512;  // from the start offset
const uint64_t kQdiskAnswerOffset = 1024;
// The device-path buffer of qdisk_getname, terminator included.
const size_t kQdiskNameLen = 256;

class QuvQdiskBasicIntf {
 public:
  union BlHandle {
    void* handle;  // other platforms
    int fd;
  };

  // 0 with the descriptor in hd.fd; -1 when the device cannot be opened.
  int qdisk_open(const std::string& name, BlHandle& hd);
  int qdisk_close(BlHandle& hd);
  // 0 when the device opens as qdisk_open opens it.
  int qdisk_validate(const std::string& name);
  // Reads the whole sectors holding `len` bytes at `ofs` and copies `len` bytes out.
  int qdisk_read(const std::string& name, uint64_t ofs, void* buf, int len);
  // Writes `len` bytes at `ofs` as whole sectors padded with zeros.
  int qdisk_write(const std::string& name, uint64_t ofs, const void* buf, int len);
  // Appends the device path of the local disk whose serial id is `serial` to
  // `name`, a zeroed buffer of kQdiskNameLen characters; left as it was on failure.
  int qdisk_getname(const std::string& serial, char* name);
};

// Waits on `cond`, whose `mutex` the caller holds, until done() or the
// deadline (monotonic); done()'s last answer.
template <typename Done>
bool QuvQdiskWaitUntil(bl::BlCond& cond, bl::BlMutex& mutex, std::chrono::steady_clock::time_point deadline,
                       Done done) {
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    cond.TimedWait(mutex, static_cast<unsigned>(left / 1000), static_cast<unsigned>(left % 1000));
  }
  return true;
}

// A lock whose takers wait for it at most a bound, for holders that may never
// let go (a transfer stuck in the kernel). Any thread; nothing fails but the wait.
class QuvQdiskTimedLock {
 public:
  QuvQdiskTimedLock() = default;
  QuvQdiskTimedLock(const QuvQdiskTimedLock&) = delete;
  QuvQdiskTimedLock& operator=(const QuvQdiskTimedLock&) = delete;

  // True once held; false when another holder kept it for wait_ms.
  bool Lock(int wait_ms);
  void Unlock();

 private:
  bl::BlMutex _mutex;
  bl::BlCond _free;
  bool _held = false;
};

// Holds a QuvQdiskTimedLock for a scope when it could be had within the bound.
class QuvQdiskTimedHold {
 public:
  QuvQdiskTimedHold(QuvQdiskTimedLock* lock, int wait_ms) : _lock(lock), _held(lock->Lock(wait_ms)) {}
  ~QuvQdiskTimedHold() {
    if (_held) _lock->Unlock();
  }
  QuvQdiskTimedHold(const QuvQdiskTimedHold&) = delete;
  QuvQdiskTimedHold& operator=(const QuvQdiskTimedHold&) = delete;
  bool held() const { return _held; }

 private:
  QuvQdiskTimedLock* _lock;
  bool _held;
};

// Holds the lock of one quorum-disk device (by its path) for one transfer or
// open test: transfers on one device follow each other, and a device whose
// transfer never returns holds up only the users of that device. A hold that
// the bound ends logs "ERROR:the quorum disk %s is still busy after %d ms".
class QuvQdiskDeviceHold {
 public:
  QuvQdiskDeviceHold(const std::string& device, int wait_ms);
  QuvQdiskDeviceHold(const QuvQdiskDeviceHold&) = delete;
  QuvQdiskDeviceHold& operator=(const QuvQdiskDeviceHold&) = delete;
  bool held() const { return _hold.held(); }

 private:
  QuvQdiskTimedHold _hold;
};

// Guards the table of device locks, held only while a device's lock is looked
// up. It and the table are never destroyed, so a thread still stuck in a
// transfer at exit finds them in place.
extern bl::BlMutex& g_qdisk_lock;
