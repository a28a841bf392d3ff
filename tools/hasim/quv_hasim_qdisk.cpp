/*
 * Drives the quorum disk sector by sector. WriteCommand packs its numbers into a zeroed 512-byte
 * vector, and ReadHeartbeat and ReadAnswer unpack fields from one. All of them pass through
 * ReadSector or WriteSector, which size the vector to one sector and hand it to Transfer. Transfer
 * does the open, the aligned copy, the single pread or pwrite and the close. The only state that
 * changes is _error, which holds the text of the last failure.
 */
#include "quv_hasim_qdisk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bl_wire_magic.h"

namespace quv {

namespace {

// Field offsets inside their sectors.
constexpr size_t kMagicOff = 0;
constexpr size_t kSeqOff = 4;
constexpr size_t kCmdOff = 8;
constexpr size_t kTimeoutOff = 12;
// The counter sits at the start of the heartbeat sector, so its offset is 0 like the magic's.
constexpr size_t kCounterOff = 0;
constexpr size_t kAnswerSeqOff = 0;
constexpr size_t kAnswerResultOff = 4;

// Least significant byte first: 0x11223344 is stored as 44 33 22 11.
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return v;
}

// Same byte order as Get32 over eight bytes, the width of the heartbeat counter.
uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

}  // namespace

QuvHaSimQdisk::QuvHaSimQdisk(std::string path, uint64_t start_offset)
    : _path(std::move(path)), _start(start_offset) {}

// The first open only serves to learn from fstat whether the path is a block device; only then is
// it reopened with O_DIRECT.
bool QuvHaSimQdisk::Transfer(int index, uint8_t* sector, bool write) {
  int fd = open(_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    _error = "open " + _path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  const bool device = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  if (device) {
    close(fd);
    fd = open(_path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
      _error = "open " + _path + " for direct I/O: " + std::strerror(errno);
      return false;
    }
  }
  void* aligned = nullptr;
  // O_DIRECT needs an aligned buffer, so the data goes through a 4096-aligned copy rather than the
  // caller's memory.
  if (posix_memalign(&aligned, 4096, kQuvHaSimQdiskSector) != 0) {
    close(fd);
    _error = "no memory";
    return false;
  }
  uint8_t* buf = static_cast<uint8_t*>(aligned);
  // With a start offset of 1048576, sector 2 lies at 1048576 + 2 × 512 = 1049600.
  const off_t at = static_cast<off_t>(_start + static_cast<uint64_t>(index) * kQuvHaSimQdiskSector);
  ssize_t n;
  if (write) {
    std::memcpy(buf, sector, kQuvHaSimQdiskSector);
    n = pwrite(fd, buf, kQuvHaSimQdiskSector, at);
    // A full write counts only if fdatasync also succeeds; otherwise n becomes -1 and the errno
    // from fdatasync is reported.
    if (n == static_cast<ssize_t>(kQuvHaSimQdiskSector) && fdatasync(fd) != 0) n = -1;
  } else {
    n = pread(fd, buf, kQuvHaSimQdiskSector, at);
    // On a short or failed read the caller's sector is left as it was.
    if (n == static_cast<ssize_t>(kQuvHaSimQdiskSector)) std::memcpy(sector, buf, kQuvHaSimQdiskSector);
  }
  // errno is saved before free and close can change it.
  const int saved = errno;
  std::free(aligned);
  close(fd);
  if (n != static_cast<ssize_t>(kQuvHaSimQdiskSector)) {
    // A non-negative n below 512 is reported as "short" because there is no errno to show.
    _error = std::string(write ? "write " : "read ") + _path + ": " + (n < 0 ? std::strerror(saved) : "short");
    return false;
  }
  return true;
}

bool QuvHaSimQdisk::ReadSector(int index, std::vector<uint8_t>* sector) {
  // The vector is sized to a full zeroed sector before Transfer writes into its data.
  sector->assign(kQuvHaSimQdiskSector, 0);
  return Transfer(index, sector->data(), false);
}

bool QuvHaSimQdisk::WriteSector(int index, const std::vector<uint8_t>& sector) {
  std::vector<uint8_t> whole(sector);
  // Shorter input is padded with zeros and longer input is cut to 512 bytes, so Transfer always
  // gets one whole sector.
  whole.resize(kQuvHaSimQdiskSector, 0);
  return Transfer(index, whole.data(), true);
}

bool QuvHaSimQdisk::WriteCommand(uint32_t seq, uint32_t cmd, uint32_t timeout) {
  return WriteCommand(seq, cmd, timeout, QUV_QDISK_MAGIC_NUM);
}

// Taking the magic as an argument lets a caller write a command block the agent should reject.
bool QuvHaSimQdisk::WriteCommand(uint32_t seq, uint32_t cmd, uint32_t timeout, uint32_t magic) {
  std::vector<uint8_t> sector(kQuvHaSimQdiskSector, 0);
  Put32(&sector[kMagicOff], magic);
  Put32(&sector[kSeqOff], seq);
  Put32(&sector[kCmdOff], cmd);
  Put32(&sector[kTimeoutOff], timeout);
  return WriteSector(kQuvHaSimQdiskCommandSector, sector);
}

bool QuvHaSimQdisk::ReadHeartbeat(uint64_t* counter) {
  std::vector<uint8_t> sector;
  if (!ReadSector(kQuvHaSimQdiskHeartbeatSector, &sector)) return false;
  *counter = Get64(&sector[kCounterOff]);
  return true;
}

// Both fields come from one read of the same sector, so they belong to the same answer.
bool QuvHaSimQdisk::ReadAnswer(uint32_t* seq, uint32_t* result) {
  std::vector<uint8_t> sector;
  if (!ReadSector(kQuvHaSimQdiskAnswerSector, &sector)) return false;
  *seq = Get32(&sector[kAnswerSeqOff]);
  *result = Get32(&sector[kAnswerResultOff]);
  return true;
}

}  // namespace quv
