/*
 * Gives raw block I/O on one volume's device node and frees the volume by unmounting it. Open
 * keeps one descriptor and records the device size, which _Transfer checks every Read and Write
 * range against before it seeks and loops. Lock runs _UmountAll, which kills each mount's users
 * and unmounts it until the table lists none, then opens the device exclusively and holds that
 * descriptor until UnLock closes it. GetMountPoint reads the mount table, while GetMountPoint2
 * asks the listing tool through the injected runner and parses its JSON.
 */
#include "bl_volume.h"

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>

#include "bl_disk.h"
#include "bl_fs.h"
#include "bl_function.h"
#include "bl_log.h"

namespace bl {

namespace {

#define VOLUME_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

const char kListingTool[] = "/usr/bin/bl_lsblk";

// Transfer counts are 32-bit.
const int64_t kMaxTransfer = int64_t(1) << 31;

// A mount that stays after this many kill-and-unmount tries is given up.
const int kUmountTriesPerPoint = 3;
// Bound on the whole loop, for a mount table that keeps listing the device.
const int kUmountRounds = 64;
// Time for killed users to go before the next try.
const int kUmountRetryPauseMs = 200;

}  // namespace

BlVolumeLinux::BlVolumeLinux(const std::string& vol_name, BlArgvRunner runner)
    : BlVolume(vol_name), _fd(-1), _total_size(0), _volume_name(vol_name), _run(std::move(runner)) {}

BlVolumeLinux::~BlVolumeLinux() { Close(); }

bool BlVolumeLinux::Open(bool is_readonly) {
  // Reopening first closes any earlier descriptor, so only one is ever held.
  if (_fd >= 0) Close();
  int flags = (is_readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  _fd = open(_volume_name.c_str(), flags, 0640);
  if (_fd < 0) {
    _fd = -1;
    VOLUME_TRACE("Open failed: snap_name = %s", _volume_name.c_str());
    return false;
  }
  // The size is taken only after a successful open; it bounds every later transfer, and stays 0
  // when Open was never called, which refuses any non-empty range.
  _total_size = static_cast<int64_t>(BlDisk::VolumeGetTotalSize(_volume_name));
  return true;
}

bool BlVolumeLinux::Close() {
  if (_fd >= 0) {
    close(_fd);
    _fd = -1;
  }
  return true;
}

bool BlVolumeLinux::Read(void* read_buf, int64_t offset, int64_t read_len, int64_t* ret_len) {
  return _Transfer(false, read_buf, offset, read_len, ret_len);
}

bool BlVolumeLinux::Write(const void* write_buf, int64_t write_offset, int64_t write_len, int64_t* ret_len) {
  return _Transfer(true, const_cast<void*>(write_buf), write_offset, write_len, ret_len);
}

bool BlVolumeLinux::_Transfer(bool is_write, void* buf, int64_t offset, int64_t len, int64_t* ret_len) {
  // The end is tested as offset > size - len rather than offset + len > size, so no sum can
  // overflow: with size 1000, offset 900 and len 200 gives 900 > 800 and is refused, while len 100
  // gives 900 > 900, false, and passes. A zero len passes and moves nothing.
  if (buf == nullptr || offset < 0 || len < 0 || len >= kMaxTransfer || offset > _total_size - len) {
    VOLUME_TRACE("refused offset = %lld, len = %lld, size = %lld", static_cast<long long>(offset),
                 static_cast<long long>(len), static_cast<long long>(_total_size));
    return false;
  }
  if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    VOLUME_TRACE("failed to lseek offset = %lld", static_cast<long long>(offset));
    return false;
  }
  char* p = static_cast<char*>(buf);
  int64_t moved = 0;
  while (moved < len) {
    size_t want = static_cast<size_t>(len - moved);
    ssize_t n = is_write ? write(_fd, p + moved, want) : read(_fd, p + moved, want);
    // A signal that interrupts the call before any byte moves just repeats the same request.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VOLUME_TRACE(is_write ? "failed to write offset =%lld, read_len =%d" : "failed to read offset =%lld, read_len =%d",
                   static_cast<long long>(offset), static_cast<int>(len));
      return false;
    }
    // A zero return (end of the device) stops early yet still reports success with the short
    // count, so callers must compare *ret_len with the length they asked for.
    if (n == 0) break;
    moved += n;
  }
  if (ret_len != nullptr) *ret_len = moved;
  return true;
}

bool BlVolumeLinux::Lock() {
  if (_fd >= 0) Close();
  // The exclusive open is tried only once no mount point remains; a failed unmount skips it.
  if (_UmountAll()) {
    // Refused by the kernel while the device is mounted or held exclusively.
    _fd = open(_volume_name.c_str(), O_RDWR | O_EXCL | O_CLOEXEC, 0640);
    if (_fd >= 0) return true;
    _fd = -1;
  }
  VOLUME_TRACE("Lock failed: volume name = %s", _volume_name.c_str());
  return false;
}

bool BlVolumeLinux::UnLock() { return Close(); }

std::vector<std::string> BlVolumeLinux::_MountPoints() {
  std::vector<std::string> points;
  FsOp::getMountInfo(_volume_name, &points);
  return points;
}

std::string BlVolumeLinux::GetMountPoint() {
  std::vector<std::string> points = _MountPoints();
  return points.empty() ? std::string() : points[0];
}

void BlVolumeLinux::Umount() { _UmountAll(); }

bool BlVolumeLinux::_UmountAll() {
  std::string last;
  int tries = 0;
  // Point A listed in rounds 0 to 3 is set as last in round 0, then counted 1 and 2 with pauses,
  // and at 3 the loop breaks, so A gets three kill-and-unmount tries. A different first point
  // resets the count, and the round limit still ends a table that keeps changing.
  for (int round = 0; round < kUmountRounds; ++round) {
    std::vector<std::string> points = _MountPoints();
    if (points.empty()) return true;
    // Never "/" (killing its users would take the host down), nor any other
    // directory the mount helpers refuse to act on.
    for (const std::string& point : points) {
      // One refused point refuses the whole volume before anything is killed in this round.
      if (!FsOp::IsValidAccessPath(point)) {
        VOLUME_TRACE("will not unmount %s from %s", _volume_name.c_str(), point.c_str());
        return false;
      }
    }
    std::string mount_point = points[0];
    if (mount_point == last) {
      if (++tries >= kUmountTriesPerPoint) break;
      BlFunction::BlMSleep(kUmountRetryPauseMs);
    } else {
      last = mount_point;
      tries = 0;
    }
    FsOp::killMountUsers(mount_point);
    FsOp::umountFileSystem(mount_point, 0);
  }
  VOLUME_TRACE("umount of %s gave up at %s", _volume_name.c_str(), last.c_str());
  return false;
}

// Empty when the tool fails, prints nothing, gives text the reader refuses, or lists other than
// exactly one device, or when that device has no string mount point (an unmounted device's null).
std::string BlVolumeLinux::GetMountPoint2() {
  BlExecResult run;
  if (!_run({kListingTool, "-J", GetVolumePathByName(_volume_name)}, &run, false, kBL_TOOL_LIMIT_QUERY_MS) ||
      run.output.empty()) {
    return std::string();
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  const char* text = run.output.data();
  // The reader throws on some texts (nesting beyond its limit): a listing it
  // refuses names no mount point.
  try {
    if (!reader->parse(text, text + run.output.size(), &root, &errors) || !root.isObject()) return std::string();
  } catch (const std::exception&) {
    return std::string();
  }
  const Json::Value& devices = root["blockdevices"];
  if (!devices.isArray() || devices.size() != 1 || !devices[0].isObject()) return std::string();
  const Json::Value& mount_point = devices[0]["mountpoint"];
  return mount_point.isString() ? mount_point.asString() : std::string();
}

// Examples: "/dev/sdb" is kept; "sdb" and "dm-3" give "/dev/sdb" and "/dev/dm-3"; "vg/lv-data" has
// a hyphen, so it gives "/dev/mapper/lv-data"; "vg-lv" gives "/dev/mapper/vg-lv".
std::string BlVolumeLinux::GetVolumePathByName(const std::string& volume_name) {
  if (volume_name.find("/dev") != std::string::npos) return volume_name;
  if (volume_name.find('-') == std::string::npos || volume_name.find("dm-") != std::string::npos) {
    return "/dev/" + volume_name;
  }
  size_t slash = volume_name.rfind('/');
  return "/dev/mapper/" + (slash == std::string::npos ? volume_name : volume_name.substr(slash + 1));
}

}  // namespace bl
