// Work on a list of units (a group of directory lookups, a loop device's
// record) in worker processes (BlStartWorker) that hand on what they have not
// reached when one of them stays at a unit too long, so that a unit whose
// work blocks in the kernel (its file system or disk stopped answering) holds
// up no unit after it.
//
// A run starts one worker on all its units, which it works on in order,
// answering each (BlHandOnAnswer). A worker counts as at the first of its own
// units that lacks answers from the moment the unit before it was answered,
// or it started: every step of its work there counts, whatever blocks. When
// it stays at one unit longer than the stall bound, the units after it that it
// owns go, in two halves, to two new workers (which hand on in turn), so a
// unit waits behind a few stalls at most, whatever the number of units that
// block; the worker keeps that one unit, and takes up no other (which units
// are whose is kept in memory the workers share). A unit not answered within
// the unit bound from its reaching, or when the run's bound passes, is given
// up: its worker's leader is ended, and the worker, left to finish in the
// kernel, is handed to the caller with its pipe (at end of file once it has
// ended), to be kept in a BlStuckWorkers so that what it holds is not asked
// again while it is stuck.
//
// BlHandOnRun runs on the caller's thread, whose stop request ends it at once;
// the callbacks run on that thread. BlStuckWorkers: any thread. Nothing throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bl_scoped_linux.h"

namespace bl {

struct BlHandOnBounds {
  int stall_ms = 0;       // at one unit this long, a worker hands on the units after it
  int unit_limit_ms = 0;  // a unit not answered this long after its worker reached it is given up; 0: none
  int limit_ms = 0;       // the whole run; what is not answered then is given up; 0: none
};

// In a worker: its units in order, each only while it is still its own.
class BlHandOnUnits {
 public:
  BlHandOnUnits(const size_t* units, size_t count, const uint32_t* owners, uint32_t self)
      : _units(units), _count(count), _owners(owners), _self(self) {}
  // The next of its units (the run's index); false once none is left that is
  // its own. Async-signal-safe.
  bool Next(size_t* unit);

 private:
  const size_t* const _units;
  const size_t _count;
  const uint32_t* const _owners;
  const uint32_t _self;
  size_t _at = 0;
};

// What a run works on, and is told of what comes.
class BlHandOnWork {
 public:
  virtual ~BlHandOnWork() = default;
  // In a worker forked from a process with threads: async-signal-safe calls
  // only. Works on each of `units` in turn and writes its answers to `fd`
  // with BlHandOnAnswer. Its result is the worker's exit code.
  virtual int Work(int fd, BlHandOnUnits* units) const = 0;
  // The answer number `k` of `unit`.
  virtual void Take(size_t unit, size_t k, const char* data, size_t size) = 0;
  // `unit` is given up after `k` answers; `out` is its worker's pipe.
  virtual void GiveUp(size_t unit, size_t k, std::unique_ptr<BlScopedFd> out) = 0;
  // A worker for `count` units could not be started (`err`): they get no
  // answer.
  virtual void NotStarted(size_t count, int err) = 0;
};

// Writes one answer of `size` bytes to the run's pipe `fd`. In the worker;
// async-signal-safe. False when the run has let go of the worker.
bool BlHandOnAnswer(int fd, const void* data, size_t size);

// Runs `work` on units 0 to `answers.size()`, unit u giving answers[u]
// answers, in workers named `name`, within `bounds` and the stop request. 0,
// ETIMEDOUT (a unit given up), ECANCELED (the stop request: nothing is given
// up, the workers are ended), or the error that kept a worker from starting.
int BlHandOnRun(const char* name, const std::vector<size_t>& answers, const BlHandOnBounds& bounds,
                BlHandOnWork* work);

// Workers given up while at a unit and not ended yet, each with the keys of
// what it was working on (the paths it was looking up, the device it was
// asking): what one of them holds is not asked again until it has ended, so a
// file system that stopped answering costs one stuck process, not one per
// call. The newest kMaxFollowed are followed; beyond, the oldest is let go.
class BlStuckWorkers {
 public:
  static const size_t kMaxFollowed = 256;

  // For each key, whether a worker given up is still stuck on it; those that
  // have ended since are forgotten first.
  std::vector<bool> Held(const std::vector<std::string>& keys);
  // `out`: the read end of the worker's pipe.
  void Add(std::vector<std::string> keys, std::unique_ptr<BlScopedFd> out);

 private:
  struct Stuck {
    std::vector<std::string> keys;
    std::unique_ptr<BlScopedFd> out;
  };
  std::mutex _lock;
  std::list<Stuck> _list;
};

}  // namespace bl
