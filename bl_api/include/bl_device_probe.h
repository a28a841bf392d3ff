// Probes that read a block device ("blkid", the listing tool on one device) and
// the devices known not to answer them.
//
// bl::BlDeviceProbes owns a table of the devices whose last probe ran out of its
// time limit (a disk whose I/O stopped answering: its last SAN path lost while
// multipath queues the I/O), each known by its device number and disk sequence
// number, so that another disk that comes under the same numbers is a new one.
// Such a device is not probed again while the probe that ran out is still stuck
// in the kernel (its child kept by the runner because even SIGKILL could not end
// it, bl_child.h); once that child has ended it is probed again, within
// `quick_ms`, as past the interval below. A device whose probe was ended is looked at again only `retry_ms` after it ran out, and
// then within `quick_ms` at most. In between it answers "not answering" at once:
// no scan waits for it, and no other device's probe waits for it either. A probe
// that finishes, whatever it found, takes its device off the table. Past the
// interval Answers gives the device a look of its own (a direct read of its
// first sector), since the scans do not probe a device whose type the udev
// database gives: only a look that reads takes it off the table, and one that
// runs out (or fails) starts the interval again; a look stuck in the kernel is
// kept until it ends, as a stuck probe is, and then the device is looked at
// at once (its I/O may have ended in an error). A device never found
// not answering costs no look.
//
// Host() is the process-wide table every disk scan uses; a test makes its own
// with short intervals. Any thread may call it; its lock is never held while a
// probe or a look runs. Nothing throws. A path that is not a block device is
// probed as asked and never listed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bl_argv_runner.h"

namespace bl {

class BlDeviceProbes {
 public:
  BlDeviceProbes(int retry_ms, int quick_ms);
  BlDeviceProbes(const BlDeviceProbes&) = delete;
  BlDeviceProbes& operator=(const BlDeviceProbes&) = delete;

  // The table of the disk scans, with kBL_PROBE_RETRY_MS and
  // kBL_PROBE_QUICK_LOOK_MS; never destroyed.
  static BlDeviceProbes& Host();

  // Runs `argv`, a probe of `device` (a /dev path), through `runner` within
  // `limit_ms` (a device looked at again: within quick_ms), or, when the device
  // is known not to answer, runs nothing: false, and `result` reads as a run
  // that did not start. Otherwise the runner's answer.
  bool Run(const BlArgvRunner& runner, const std::string& device, const std::vector<std::string>& argv,
           BlExecResult* result, int limit_ms);
  // False while `device` is known not to answer: its stuck probe or look has
  // not ended, its last probe or look ran out (or its look failed) less than
  // retry_ms ago, or its look now, through `runner` within quick_ms, does not
  // read its first sector.
  bool Answers(const std::string& device, const BlArgvRunner& runner = BlExeArgvRunner());

 private:
  // Device number and disk sequence number (0 where the kernel gives none).
  using Key = std::pair<dev_t, uint64_t>;
  struct Silent {
    pid_t stuck = -1;  // the probe child still kept, -1 when it was ended
    std::chrono::steady_clock::time_point since;  // when the probe ran out
  };
  enum Look { PROBE, QUICK_LOOK, SKIP };

  static bool Identify(const std::string& device, Key* key);
  // What to do with a probe of the device now. Called with _lock held.
  Look LookAt(const Key& key);
  // Records how a probe or a look of the device ended: `silent` lists it (again)
  // as not answering, `answered` takes it off the table.
  void Note(const Key& key, const std::string& device, const BlExecResult& run, int limit_ms, bool silent,
            bool answered);

  const std::chrono::milliseconds _retry;
  const int _quick_ms;
  std::mutex _lock;
  std::map<Key, Silent> _silent;
};

}  // namespace bl
