/*
 * Wraps a pthread mutex and a condition variable whose timed waits run on the monotonic clock, so
 * a change of the wall clock neither stretches nor cuts them short. BlDeadline turns a relative
 * wait into an absolute CLOCK_MONOTONIC time, which BlCond::TimedWait hands to pthread and
 * BlMutex::LockWithin compares against itself. BlCond waits on the raw mutex inside a BlMutex, so
 * the caller must hold that BlMutex when calling Wait or TimedWait.
 */
#include "bl_mutex.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace bl {

// Adds the wait to the current time and carries whole seconds out of the nanosecond field, which
// pthread needs below 1000000000: tv_nsec 900000000 plus 250 ms gives 1150000000, stored as one
// more second and 150000000.
struct timespec BlDeadline(clockid_t clock, unsigned int seconds, unsigned int milliseconds) {
  struct timespec now = {0, 0};
  clock_gettime(clock, &now);
  int64_t sec = static_cast<int64_t>(now.tv_sec) + seconds;
  int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(milliseconds) * 1000000;
  while (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++sec;
  }
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(sec);
  deadline.tv_nsec = static_cast<long>(nsec);
  return deadline;
}

BlMutex::BlMutex() {
  if (pthread_mutex_init(&_mutex, nullptr) != 0) {
    fprintf(stdout, "BlMutex:cannot create mutex\n");
  }
}

BlMutex::~BlMutex() { pthread_mutex_destroy(&_mutex); }

bool BlMutex::Lock() { return pthread_mutex_lock(&_mutex) == 0; }

bool BlMutex::TryLock() { return pthread_mutex_trylock(&_mutex) == 0; }

bool BlMutex::LockWithin(unsigned int milliseconds) {
  // Tries with short pauses rather than pthread_mutex_clocklock, which the
  // thread sanitizer does not know: it would take the lock for one never
  // taken, and its unlock for an error that ends the program.
  const struct timespec deadline = BlDeadline(CLOCK_MONOTONIC, milliseconds / 1000, milliseconds % 1000);
  // Pauses double from 50 µs and then stay at 2 ms (50, 100, ... 1600, 2000, 2000). With zero
  // milliseconds the deadline is already reached after the first try, so exactly one try is made.
  for (long pause_us = 50;; pause_us = std::min(pause_us * 2, 2000L)) {
    if (pthread_mutex_trylock(&_mutex) == 0) return true;
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return false;
    }
    const struct timespec pause = {0, pause_us * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool BlMutex::Unlock() { return pthread_mutex_unlock(&_mutex) == 0; }

BlCond::BlCond() {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    fprintf(stderr, "init cond attr failed\n");
  }
  // Must be set before pthread_cond_init reads the attributes, or TimedWait's monotonic deadline
  // would be measured against the realtime clock.
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
    fprintf(stderr, "set cond attr failed.\n");
  }
  if (pthread_cond_init(&_cond, &attr) != 0) {
    fprintf(stdout, "BlCond:cannot init cond\n");
  }
  pthread_condattr_destroy(&attr);
}

BlCond::~BlCond() {
  if (pthread_cond_destroy(&_cond) != 0) {
    fprintf(stdout, "BlCond:cannot destroy cond\n");
  }
}

bool BlCond::Wait(BlMutex& mutex) { return pthread_cond_wait(&_cond, &mutex._mutex) == 0; }

bool BlCond::TimedWait(BlMutex& mutex, unsigned int seconds, unsigned int milliseconds) {
  struct timespec deadline = BlDeadline(CLOCK_MONOTONIC, seconds, milliseconds);
  return pthread_cond_timedwait(&_cond, &mutex._mutex, &deadline) == 0;
}

bool BlCond::Signal() { return pthread_cond_signal(&_cond) == 0; }

bool BlCond::Broadcast() { return pthread_cond_broadcast(&_cond) == 0; }

}  // namespace bl
