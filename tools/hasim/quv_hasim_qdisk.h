// The HA server's side of the quorum disk: writes the command block and reads
// the agent's heartbeat counter and answer, on the shared disk itself or on the
// image file behind it (a loop device's backing file).
//
// Its own byte encoding: sector 0 from the start offset holds the command block
// (magic, sequence, command, time-out: four 32-bit numbers at bytes 0, 4, 8 and
// 12), sector 1 the heartbeat counter (64 bits at byte 0), sector 2 the answer
// (sequence at byte 0, result at byte 4), every number little-endian byte by
// byte. Only the magic's value comes from the shared constants header.
//
// Each call opens the path, moves one whole 512-byte sector (direct I/O on a
// block device, so no cache stands between the two sides; a file is written
// through and flushed) and closes it. No state beyond the path and offset; one
// object per thread. Failures are false with LastError() set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quv {

constexpr size_t kQuvHaSimQdiskSector = 512;
constexpr int kQuvHaSimQdiskCommandSector = 0;
constexpr int kQuvHaSimQdiskHeartbeatSector = 1;
constexpr int kQuvHaSimQdiskAnswerSector = 2;
constexpr uint32_t kQuvHaSimQdiskStopAll = 1;

class QuvHaSimQdisk {
 public:
  QuvHaSimQdisk(std::string path, uint64_t start_offset);

  // The command block; `magic` defaults to the value both sides agree on.
  bool WriteCommand(uint32_t seq, uint32_t cmd, uint32_t timeout = 30);
  bool WriteCommand(uint32_t seq, uint32_t cmd, uint32_t timeout, uint32_t magic);
  bool ReadHeartbeat(uint64_t* counter);
  bool ReadAnswer(uint32_t* seq, uint32_t* result);

  // One whole sector, `index` counted from the start offset.
  bool ReadSector(int index, std::vector<uint8_t>* sector);
  bool WriteSector(int index, const std::vector<uint8_t>& sector);

  std::string LastError() const { return _error; }

 private:
  bool Transfer(int index, uint8_t* sector, bool write);

  std::string _path;
  uint64_t _start;
  std::string _error;
};

}  // namespace quv
