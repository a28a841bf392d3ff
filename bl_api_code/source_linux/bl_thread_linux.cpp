#include "bl_thread.h"

#include "bl_mutex.h"

#include <sched.h>
#include <time.h>

#include <cstdio>

namespace bl {

BlThread::BlThread() : _retval(0), _joinable(true), _stop_flag(false), _thread(0) {}

BlThread::~BlThread() { JoinThread(); }

void BlThread::StopThread() { _stop_flag.store(true, std::memory_order_relaxed); }

bool BlThread::CheckStop() const { return _stop_flag.load(std::memory_order_relaxed); }

bool BlThread::StartThread() {
  // Cleared before the thread exists, so a restarted object never sees an old stop.
  _stop_flag.store(false, std::memory_order_relaxed);
  THREAD_T thread = 0;
  int rc = pthread_create(&thread, nullptr, &BlThread::StartRoutine, this);
  if (rc != 0) {
    fprintf(stdout, "errno%d\n", rc);
    return false;
  }
  _thread = thread;
  return true;
}

void* BlThread::StartRoutine(void* arg) {
  static_cast<BlThread*>(arg)->Run();
  return nullptr;
}

bool BlThread::JoinThread() {
  if (_thread == 0) return true;
  if (!_joinable) return false;
  void* retval = nullptr;
  if (pthread_join(_thread, &retval) != 0) return false;
  _retval = static_cast<int64_t>(reinterpret_cast<intptr_t>(retval));
  _thread = 0;
  return true;
}

bool BlThread::TimedJoinThread(unsigned int seconds, unsigned int milliseconds) {
  if (_thread == 0) return true;
  // The monotonic clock: a step of the wall clock neither stretches nor cuts the wait.
  struct timespec deadline = BlDeadline(CLOCK_MONOTONIC, seconds, milliseconds);
  if (pthread_clockjoin_np(_thread, nullptr, CLOCK_MONOTONIC, &deadline) != 0) return false;
  _thread = 0;
  return true;
}

bool BlThread::DetachThread() {
  if (_thread == 0) return false;
  if (pthread_detach(_thread) != 0) return false;
  _thread = 0;
  return true;
}

bool BlThread::CancelThread() {
  // A detached handle must never be joined later (the destructor joins), so the
  // object lets go of it.
  return DetachThread();
}

bool BlThread::BindCpu(int cpunum) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpunum >= 0 && cpunum < CPU_SETSIZE) CPU_SET(cpunum, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

int64_t BlThread::GetCurrentID() { return static_cast<int64_t>(pthread_self()); }

}  // namespace bl
