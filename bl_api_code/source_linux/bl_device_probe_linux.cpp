#include "bl_device_probe.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <iterator>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_log.h"
#include "bl_scoped_linux.h"

namespace bl {

namespace {

#define PROBE_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

bool ReadNumber(const std::string& path, uint64_t* value) {
  BlFilePtr f(fopen(path.c_str(), "re"));
  unsigned long long n = 0;
  if (!f || fscanf(f.get(), "%llu", &n) != 1) return false;
  *value = n;
  return true;
}

}  // namespace

BlDeviceProbes::BlDeviceProbes(int retry_ms, int quick_ms) : _retry(retry_ms), _quick_ms(quick_ms) {}

BlDeviceProbes& BlDeviceProbes::Host() {
  // A thread left stuck in a probe at exit still finds it in place.
  static BlDeviceProbes* const host = new BlDeviceProbes(kBL_PROBE_RETRY_MS, kBL_PROBE_QUICK_LOOK_MS);
  return *host;
}

bool BlDeviceProbes::Identify(const std::string& device, Key* key) {
  // stat reads the node, never the device, and follows a /dev/mapper link.
  struct stat st;
  if (device.empty() || stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  const std::string dir = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev));
  // A partition has its disk's sequence number; kernels before 5.15 have none.
  uint64_t seq = 0;
  if (!ReadNumber(dir + "/diskseq", &seq)) ReadNumber(dir + "/../diskseq", &seq);
  *key = Key(st.st_rdev, seq);
  return true;
}

BlDeviceProbes::Look BlDeviceProbes::LookAt(const Key& key) {
  auto it = _silent.find(key);
  if (it == _silent.end()) return PROBE;
  if (it->second.stuck > 0) {
    if (BlChildIsKept(it->second.stuck)) return SKIP;
    // The stuck probe has ended, perhaps only because the I/O failed at last
    // (a path that stays lost): a look of its own tells, now.
    it->second.stuck = -1;
    return QUICK_LOOK;
  }
  return std::chrono::steady_clock::now() - it->second.since < _retry ? SKIP : QUICK_LOOK;
}

void BlDeviceProbes::Note(const Key& key, const std::string& device, const BlExecResult& run, int limit_ms,
                          bool silent, bool answered) {
  std::lock_guard<std::mutex> guard(_lock);
  if (silent) {
    Silent& entry = _silent[key];
    // Two scans may probe the device at once: a probe still stuck in the
    // kernel keeps deciding, whatever the other one's end.
    if (entry.stuck <= 0 || !BlChildIsKept(entry.stuck)) entry.stuck = BlChildIsKept(run.pid) ? run.pid : -1;
    entry.since = std::chrono::steady_clock::now();
    if (run.timed_out) {
      PROBE_TRACE("%s did not answer its probe within %d ms%s: it is not probed again %s", device.c_str(), limit_ms,
                  entry.stuck > 0 ? " (the probe is stuck in the kernel)" : "",
                  entry.stuck > 0 ? "until that probe has ended" : "for a while");
    } else {
      PROBE_TRACE("%s could not be read (exit %d, signal %d): it still does not answer", device.c_str(),
                  run.exit_code, run.term_signal);
    }
    // The same numbers under an earlier sequence number were another disk.
    for (auto it = _silent.begin(); it != _silent.end();) {
      it = it->first.first == key.first && it->first.second != key.second ? _silent.erase(it) : std::next(it);
    }
  } else if (answered && _silent.erase(key) > 0) {
    PROBE_TRACE("%s answers its probe again", device.c_str());
  }
}

bool BlDeviceProbes::Run(const BlArgvRunner& runner, const std::string& device,
                         const std::vector<std::string>& argv, BlExecResult* result, int limit_ms) {
  BlExecResult local;
  BlExecResult& run = result != nullptr ? *result : local;
  Key key;
  const bool listed = Identify(device, &key);
  int limit = limit_ms;
  if (listed) {
    Look look;
    {
      std::lock_guard<std::mutex> guard(_lock);
      look = LookAt(key);
    }
    if (look == SKIP) {
      run = BlExecResult();
      return false;
    }
    if (look == QUICK_LOOK && (limit < 1 || limit > _quick_ms)) limit = _quick_ms;
  }
  const bool ok = runner(argv, &run, false, limit);
  // A probe that ended on its own read the device, whatever it found there.
  if (listed) Note(key, device, run, limit, run.timed_out, run.started && !run.stopped);
  return ok;
}

bool BlDeviceProbes::Answers(const std::string& device, const BlArgvRunner& runner) {
  Key key;
  if (!Identify(device, &key)) return true;
  {
    std::lock_guard<std::mutex> guard(_lock);
    const Look look = LookAt(key);
    if (look != QUICK_LOOK) return look == PROBE;
  }
  // Past the interval only a read of the device can tell: a disk whose type
  // the udev database gives is never probed by the scans. Direct, so that no
  // cached page answers for the disk; 64 KiB are a whole number of sectors
  // whatever the disk's logical sector size, as a direct read must be.
  BlExecResult run;
  const bool read = runner({"dd", "if=" + device, "of=/dev/null", "bs=65536", "count=1", "iflag=direct"}, &run,
                           true, _quick_ms);
  // A look the stop request ended tells nothing either way.
  Note(key, device, run, _quick_ms, !read && !run.stopped, read);
  return read;
}

}  // namespace bl
