// Mutex, scoped locker and condition variable of the base library.
//
// BlMutex owns one non-recursive POSIX mutex; BlCond owns one condition variable
// whose timed waits run on the monotonic clock, so wall-clock changes never shorten
// or stretch a wait. Any thread may call them; a thread never locks a mutex it
// already holds. Failures of construction are printed (these primitives sit below
// the logging code); the other calls report failure only through their result.
#pragma once

#include <pthread.h>
#include <time.h>

namespace bl {

typedef pthread_mutex_t MUTEX_T;
typedef pthread_cond_t COND_T;

class BlCond;

class BlMutex {
 public:
  BlMutex();
  ~BlMutex();
  BlMutex(const BlMutex&) = delete;
  BlMutex& operator=(const BlMutex&) = delete;

  bool Lock();
  bool TryLock();
  // Waits for the mutex up to `milliseconds` on the monotonic clock; false when
  // it stayed held that long.
  bool LockWithin(unsigned int milliseconds);
  bool Unlock();

 private:
  friend class BlCond;
  MUTEX_T _mutex;
};

// Holds the mutex from construction to the end of the scope; no early unlock.
class BlAutoLocker {
 public:
  explicit BlAutoLocker(BlMutex* lock) : _lock(lock) { _lock->Lock(); }
  ~BlAutoLocker() { _lock->Unlock(); }
  BlAutoLocker(const BlAutoLocker&) = delete;
  BlAutoLocker& operator=(const BlAutoLocker&) = delete;

 private:
  BlMutex* _lock;
};

class BlCond {
 public:
  BlCond();
  ~BlCond();
  BlCond(const BlCond&) = delete;
  BlCond& operator=(const BlCond&) = delete;

  // The caller holds `mutex`; it is released during the wait and held again on return.
  // Wake-ups may be spurious: callers re-test their predicate.
  bool Wait(BlMutex& mutex);
  // False on time-out or error. The deadline is now (monotonic) + seconds + milliseconds.
  bool TimedWait(BlMutex& mutex, unsigned int seconds, unsigned int milliseconds);
  bool Signal();
  bool Broadcast();

 private:
  COND_T _cond;
};

// Absolute deadline on `clock`: now + seconds + milliseconds (64-bit arithmetic), with
// the nanoseconds normalised to 0..999999999 as the native timed calls require.
struct timespec BlDeadline(clockid_t clock, unsigned int seconds, unsigned int milliseconds);

}  // namespace bl
