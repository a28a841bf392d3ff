// The process-wide task pool: worker threads and a bounded shared queue of tasks.
//
// BlTaskManager owns its workers (BlWorkThread) and the tasks queued in its shared
// queue; a worker owns the tasks in its own small queue. Init/UnInit are counted:
// only the UnInit that balances the first Init stops the pool (an unmatched UnInit
// changes nothing). Callers: the framework client thread (Init, UnInit, PostTask),
// the workers (GetTask, running tasks) and any other poster. Locks: the manager's
// _mutex guards the map, the shared queue, its bound and the count; each worker's
// _mutex guards its own queue; the two are never held together. Idle workers look at
// the queues once a second (posting wakes nobody), each at its own instant of the
// second (worker k of n at k/n s on the monotonic clock), so that a task posted to
// an idle pool waits at most 1/n s. Stopping the pool wakes them, and wakes every
// poster blocked on a full queue, which then gets false. Stopping joins the workers
// within one bound for all of them: a worker still running its task then (stuck
// in the kernel on a disk that does not answer) is logged and left behind,
// detached, with its object and its own queue never destroyed. A task whose Run
// throws is logged and destroyed; the worker goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "bl_child_limits.h"
#include "bl_mutex.h"
#include "bl_singleton.h"
#include "bl_task.h"
#include "bl_thread.h"

namespace bl {

const int MIN_WORK_THREAD_NUM = 5;
const int MAX_WORK_THREAD_NUM = 128;
const size_t MIN_TASK_QUEUE_SIZE = 24;
const size_t MAX_TASK_QUEUE_SIZE = 256;
// How long stopping the pool waits for all its workers together: past the
// longest a task takes to end its child waits on a stop, within the agent's
// 10 s stop.
const int BL_WORKER_STOP_JOIN_MS = 7000;
// That longest: SIGTERM, the grace, SIGKILL and the wait for the leader to die;
// then, for a mount the stop cut short that took effect, its undo (an unmount
// within its stop limit, under a leader ended the same way at once, and the
// look whether its process is gone).
static_assert(kBL_CHILD_STOP_GRACE_MS + kBL_CHILD_KILLED_REAP_MS + kBL_UNDO_UNMOUNT_STOP_MS +
                      kBL_CHILD_KILLED_REAP_MS + kBL_KILLED_UNMOUNT_GONE_MS <
                  BL_WORKER_STOP_JOIN_MS,
              "a task stopped while mounting must end within the pool's join");

class BlTaskManager;
class BlWorkThread;

typedef std::deque<BlTask*> BlTaskQueue;
typedef std::map<int, BlWorkThread*> BlWorkThreadMap;

class BlWorkThread : public BlThread {
 public:
  // `slot_ms`: the instant of each second (0 to 999) at which the idle worker looks.
  BlWorkThread(BlTaskManager* manager, unsigned int slot_ms);
  // Refuses further posts, wakes posters blocked on the own queue and waits until
  // they have left, destroys the tasks left in the own queue, then joins.
  ~BlWorkThread() override;

  // Appends to the own queue, waiting while it holds as many tasks as its bound;
  // false when the worker is closing.
  bool PostTask(BlTask* task);
  BlTask* GetTask();
  BlTask* GetNextTask();
  // Raises the own bound when `size` is larger.
  void SetQueueSize(size_t size);
  // Refuses further posts and wakes the posters waiting for room.
  void Close();

  bool Run() override;

 private:
  BlTaskQueue _task_queue;
  uint64_t _max_queue_size;
  BlCond _q_empty_cond;
  BlMutex _mutex;
  BlTaskManager* _manager;
  int _posters;  // posters inside PostTask, so that destruction waits for them
  unsigned int _slot_ms;
};

class BlTaskManager : public BlSingleton<BlTaskManager> {
 public:
  // Public so that a test can run a pool of its own (and shorten the join bound
  // of UnInit); the system uses Instance().
  explicit BlTaskManager(int stop_join_ms = BL_WORKER_STOP_JOIN_MS);
  // Destroys the members only; the owner calls UnInit before.
  ~BlTaskManager();

  // `context` points to an int worker count, or is null (5). Always true.
  bool Init(void* context) override;
  // Always true.
  bool UnInit(void* context) override;

  // factor -1: the shared queue; any other value addresses one worker. On false the
  // caller still owns the task.
  bool PostTask(BlTask* task, int factor);
  BlTask* GetTask();
  // Raises the shared bound when `size` is larger; never lowers it.
  void SetQueueSize(size_t size);

 private:
  friend class BlWorkThread;
  bool IsExiting() const { return _exit_flag.load(std::memory_order_acquire); }
  // A worker's idle pause: until the worker's next instant `slot_ms` of a second
  // (at most one second), cut short when the pool stops.
  void IdleWait(unsigned int slot_ms);

  BlWorkThreadMap _work_thread_map;
  BlTaskQueue _task_queue;
  uint64_t _max_queue_size;
  BlCond _q_empty_cond;
  int _ref_count;
  BlMutex _mutex;
  std::atomic<bool> _exit_flag;
  BlCond _exit_cond;      // idle workers wait on it; broadcast when the pool stops
  int _worker_posters;    // posters between the worker lookup and the worker's PostTask
  BlCond _posters_cond;   // signalled when _worker_posters drops to 0
  int _stop_join_ms;      // UnInit's bound on joining all workers
};

}  // namespace bl
