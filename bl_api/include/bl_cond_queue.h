// Bounded blocking FIFO between the server link's threads.
//
// Holds items (the system uses pointers to whole packets) but owns none: ownership
// passes to the queue on Push and to the callback on visit; Destroy hands what is left
// to the free function. Any number of producers and consumers may use one queue.
// _lock guards the items and the bound and is never held while a callback or the free
// function runs. Producers wait on _empty_cond for room, consumers on _full_cond for
// items. A bound of 0 means destroyed: every operation then refuses at once, and
// Destroy wakes every waiter so that a thread can be joined after it. A bad bound is
// refused by Init with a log line; nothing else fails except through the results.
// A consumer that waits on several queues at once attaches one BlWakeup to them:
// each accepted item and the destruction ring it, outside the queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "bl_log.h"
#include "bl_mutex.h"
#include "bl_wakeup.h"

namespace bl {

template <class T>
class BlCondQueue {
 public:
  typedef void (*q_callback_t)(T& item, void* data);
  typedef void (*q_free_t)(T& item);

  static const size_t kMinQueueSize = 1;
  static const size_t kMaxQueueSize = 10000;
  static const size_t kDefaultQueueSize = 100;

  BlCondQueue() : _max_queue_size(kDefaultQueueSize), _q_free_func(nullptr), _wakeup(nullptr) {}
  // Frees no item: owners call Destroy first.
  ~BlCondQueue() = default;
  BlCondQueue(const BlCondQueue&) = delete;
  BlCondQueue& operator=(const BlCondQueue&) = delete;

  // Sets the bound (1 to 10000) and the free function; also makes a destroyed queue
  // usable again.
  bool Init(size_t size, q_free_t free_func) {
    if (size < kMinQueueSize || size > kMaxQueueSize) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad queue size[%zu], expected[1, 10000]", size);
      return false;
    }
    BlAutoLocker guard(&_lock);
    _max_queue_size = size;
    _q_free_func = free_func;
    return true;
  }

  // Rung after every accepted item and by Destroy; null: none. Set before any
  // thread uses the queue; the wake-up must outlive the queue's last use.
  void SetWakeup(BlWakeup* wakeup) { _wakeup = wakeup; }

  // Appends one item, waiting while the queue is full; false once destroyed.
  bool Push(const T& item) {
    {
      BlAutoLocker guard(&_lock);
      while (_max_queue_size != 0 && _q.size() >= _max_queue_size) _empty_cond.Wait(_lock);
      if (_max_queue_size == 0) return false;
      _q.push_back(item);
      _full_cond.Signal();
    }
    _Ring();
    return true;
  }

  // Appends one item only when there is room now; false when full or destroyed.
  // For producers that must never wait (a thread handing work to another thread's
  // queue while that thread may be the one to drain it).
  bool TryPush(const T& item) {
    {
      BlAutoLocker guard(&_lock);
      if (_max_queue_size == 0 || _q.size() >= _max_queue_size) return false;
      _q.push_back(item);
      _full_cond.Signal();
    }
    _Ring();
    return true;
  }

  // Takes every queued item at once and hands each to callback(item, data), oldest
  // first, outside the lock. Waits for items when empty: without limit when seconds
  // and milliseconds are both 0, else at most that long per wait. False on time-out,
  // on a failed wait or once destroyed.
  bool visit(q_callback_t callback, void* data, unsigned int seconds, unsigned int milliseconds) {
    std::deque<T> taken;
    {
      BlAutoLocker guard(&_lock);
      while (_q.empty()) {
        if (_max_queue_size == 0) return false;
        bool woken = (seconds == 0 && milliseconds == 0) ? _full_cond.Wait(_lock)
                                                         : _full_cond.TimedWait(_lock, seconds, milliseconds);
        if (!woken && _q.empty()) return false;
      }
      if (_max_queue_size == 0) return false;
      taken.swap(_q);
      // One producer per hand-over, as the others are woken by later hand-overs.
      _empty_cond.Signal();
    }
    for (T& item : taken) callback(item, data);
    return true;
  }

  // As visit, but never waits: false at once when the queue is empty or destroyed.
  // For a consumer that waits on the queue's wake-up instead.
  bool TryVisit(q_callback_t callback, void* data) {
    std::deque<T> taken;
    {
      BlAutoLocker guard(&_lock);
      if (_max_queue_size == 0 || _q.empty()) return false;
      taken.swap(_q);
      _empty_cond.Signal();
    }
    for (T& item : taken) callback(item, data);
    return true;
  }

  // Refuses further use, wakes every waiter and frees the items still queued.
  void Destroy() {
    std::deque<T> left;
    q_free_t free_func;
    {
      BlAutoLocker guard(&_lock);
      _max_queue_size = 0;
      left.swap(_q);
      free_func = _q_free_func;
      _full_cond.Broadcast();
      _empty_cond.Broadcast();
    }
    _Ring();
    if (free_func == nullptr) return;
    for (T& item : left) free_func(item);
  }

 private:
  void _Ring() {
    if (_wakeup != nullptr) _wakeup->Ring();
  }

  std::deque<T> _q;
  uint64_t _max_queue_size;
  BlMutex _lock;
  BlCond _empty_cond;
  BlCond _full_cond;
  q_free_t _q_free_func;
  BlWakeup* _wakeup;
};

}  // namespace bl
