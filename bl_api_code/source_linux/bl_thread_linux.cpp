#include "bl_thread.h"

#include "bl_mutex.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

namespace bl {

BlThread::BlThread() : _retval(0), _joinable(true), _stop_flag(false), _thread(0) {}

BlThread::~BlThread() { JoinThread(); }

void BlThread::StopThread() { _stop_flag.store(true, std::memory_order_relaxed); }

bool BlThread::CheckStop() const { return _stop_flag.load(std::memory_order_relaxed); }

// Set by the thread as it leaves Run(), however it does. Owned jointly by the
// object and the thread, so a detached thread can still set it after its object
// is gone.
struct BlThread::End {
  BlMutex mutex;
  BlCond cond;
  bool ended = false;
};

struct BlThread::Start {
  BlThread* thread;
  std::shared_ptr<End> end;
};

// Sets the mark in its destructor, so also when Run() leaves by pthread_exit or a
// cancellation: glibc ends the thread then by a forced unwind, which runs it.
struct BlThread::EndMarker {
  std::shared_ptr<End> end;
  ~EndMarker() {
    BlAutoLocker guard(&end->mutex);
    end->ended = true;
    end->cond.Broadcast();
  }
};

namespace {

// The end mark of the thread running this code; null on threads not started here.
// Compared with the object's own, it stops a thread from joining itself.
thread_local const void* t_own_end = nullptr;

}  // namespace

bool BlThread::StartThread() {
  // Cleared before the thread exists, so a restarted object never sees an old stop.
  _stop_flag.store(false, std::memory_order_relaxed);
  // Set before the thread exists, so that Run() may read it (to refuse a join of itself).
  std::shared_ptr<End> before = std::exchange(_end, std::make_shared<End>());
  auto* start = new Start{this, _end};
  THREAD_T thread = 0;
  int rc = pthread_create(&thread, nullptr, &BlThread::StartRoutine, start);
  if (rc != 0) {
    delete start;
    _end = std::move(before);
    fprintf(stdout, "errno%d\n", rc);
    return false;
  }
  _thread = thread;
  return true;
}

void* BlThread::StartRoutine(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The object may be gone once Run() has returned (detached and freed): the
  // marker holds the mark alone.
  EndMarker marker{start->end};
  t_own_end = marker.end.get();
  start->thread->Run();
  return nullptr;
}

bool BlThread::_JoinsItself() const { return t_own_end != nullptr && t_own_end == _end.get(); }

bool BlThread::JoinThread() {
  if (_JoinsItself()) return false;
  if (_thread == 0) return true;
  if (!_joinable) return false;
  void* retval = nullptr;
  if (pthread_join(_thread, &retval) != 0) return false;
  _retval = static_cast<int64_t>(reinterpret_cast<intptr_t>(retval));
  _thread = 0;
  _end.reset();
  return true;
}

bool BlThread::TimedJoinThread(unsigned int seconds, unsigned int milliseconds) {
  // Its own end cannot come while it waits for it.
  if (_JoinsItself()) return false;
  if (_thread == 0) return true;
  // The wait is for the end mark on the monotonic clock (a step of the wall clock
  // neither stretches nor cuts it); the join after it only waits for a thread that
  // has left Run() and is ending anyway. A plain join keeps the end of the thread
  // visible to race checkers, which know no timed join on a chosen clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                     std::chrono::milliseconds(milliseconds);
  {
    BlAutoLocker guard(&_end->mutex);
    while (!_end->ended) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto ms = static_cast<uint64_t>(left.count());
      const unsigned int wait_s = static_cast<unsigned int>(std::min<uint64_t>(ms / 1000, UINT_MAX));
      _end->cond.TimedWait(_end->mutex, wait_s, static_cast<unsigned int>(ms % 1000));
    }
  }
  if (pthread_join(_thread, nullptr) != 0) return false;
  _thread = 0;
  _end.reset();
  return true;
}

bool BlThread::DetachThread() {
  if (_thread == 0) return false;
  if (pthread_detach(_thread) != 0) return false;
  _thread = 0;
  _end.reset();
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
