// Quorum-disk manager of the connection handler.
//
// This build carries no quorum-disk heartbeat yet: it reads and checks the
// requests, finds a disk through its locator (by default none: the host's disk
// inventory is not part of this build, so every search answers "no such disk"),
// and never holds an assigned disk. Request workers (codes 2 to 4), the framework
// thread (handshake), a worker handling a link loss and the monitor may call it
// at once; its state is guarded by one mutex.
// Failure: the error-table codes of the quorum-disk requests.
#ifndef QUV_AGENT_QDISK_MGR_H
#define QUV_AGENT_QDISK_MGR_H

#include <cstdint>
#include <functional>
#include <string>

#include "bl_mutex.h"

namespace quv {

class QUVAgentQdiskMgr {
 public:
  // Maps a serial id to its block device path, "" when no disk has it.
  typedef std::function<std::string(const std::string& serial_id)> DiskLocator;

  QUVAgentQdiskMgr();
  explicit QUVAgentQdiskMgr(DiskLocator locator);
  ~QUVAgentQdiskMgr();
  QUVAgentQdiskMgr(const QUVAgentQdiskMgr&) = delete;
  QUVAgentQdiskMgr& operator=(const QUVAgentQdiskMgr&) = delete;

  // msg: the request's QuvMessage.
  int addQdisk(void* msg);
  int checkQdisk(void* msg);
  int delQdisk();
  int checkQdiskStatus();
  int heatbeatDownProc();
  int heatbeatRecoverProc();

 private:
  // 0 with the device path, or 6048/6049.
  int _FindDisk(const std::string& serial_id, std::string* path);

  bl::BlMutex _lock;
  DiskLocator _locator;
  std::string _disk_path;
  uint64_t _offset;
  bool _init_flag;
};

}  // namespace quv

#endif  // QUV_AGENT_QDISK_MGR_H
