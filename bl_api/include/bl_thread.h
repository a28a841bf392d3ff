// Base class of every long-running thread.
//
// A BlThread owns at most one native thread running the subclass's Run(). The owner
// thread calls StartThread once, and StopThread then JoinThread to end it; Run()
// polls CheckStop() once per loop turn. The running thread shares two things with
// the object: the atomic stop flag, and an end mark (a flag under a mutex and a
// monotonic condition variable, held by the thread itself) that it sets once Run()
// has returned, or the thread ended by pthread_exit or cancellation. A timed join
// waits for that mark, bounded, and only then joins, so a thread stuck in Run()
// leaves the caller a false result and the thread to detach or keep. The mark
// outlives the object, so a detached thread may end after its object was freed,
// as long as Run() no longer touches the object. The destructor joins but does not
// stop: a running object must be stopped first, or destruction waits for Run() to
// end by itself.
// Thread creation failure is printed ("errno" and the number) since the logging code
// itself runs on these threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace bl {

typedef pthread_t THREAD_T;

class BlThread {
 public:
  BlThread();
  virtual ~BlThread();
  BlThread(const BlThread&) = delete;
  BlThread& operator=(const BlThread&) = delete;

  // The thread body; its result is ignored.
  virtual bool Run() = 0;
  // Requests the stop; does not wait, wake or interrupt the thread.
  virtual void StopThread();

  bool StartThread();
  bool CheckStop() const;
  // Both joins fail at once when called from the object's own thread.
  bool JoinThread();
  // Waits until now (monotonic clock) + seconds + milliseconds for the end mark,
  // then joins; false on time-out, when the thread is still there.
  bool TimedJoinThread(unsigned int seconds, unsigned int milliseconds);
  bool DetachThread();
  // Lets the thread run on by itself (it is detached, not cancelled); false when
  // no thread was started. The object no longer refers to the thread afterwards.
  bool CancelThread();
  // Binds the calling thread (not necessarily this object's) to one CPU.
  bool BindCpu(int cpunum);

  static int64_t GetCurrentID();

 private:
  struct End;
  struct EndMarker;
  struct Start;
  static void* StartRoutine(void* arg);
  bool _JoinsItself() const;

  int64_t _retval;
  bool _joinable;
  std::atomic<bool> _stop_flag;
  THREAD_T _thread;
  // The running thread's end mark; null while _thread is 0.
  std::shared_ptr<End> _end;
};

}  // namespace bl
