#include "bl_task_manager.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "bl_log.h"

namespace bl {

namespace {

// An idle worker looks at the queues once per this period.
const int64_t kIdleLookMs = 1000;

// Runs one task and ends it; a throwing task must not end the worker or the process.
void RunAndDestroy(BlTask* task) {
  try {
    task->Run();
  } catch (const std::exception& e) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "task[%s] failed with an exception: %s", task->m_name.c_str(),
             e.what());
  } catch (...) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "task[%s] failed with an unknown exception", task->m_name.c_str());
  }
  task->Destroy();
}

// Workers that a stop left behind, stuck in a task: never destroyed, since their
// threads may still come back to them (and reachable, so no leak checker
// counts them).
void LeaveBehind(BlWorkThread* worker) {
  static std::mutex* const lock = new std::mutex;
  static std::vector<BlWorkThread*>* const left = new std::vector<BlWorkThread*>;
  worker->DetachThread();
  std::lock_guard<std::mutex> guard(*lock);
  left->push_back(worker);
}

}  // namespace

BlWorkThread::BlWorkThread(BlTaskManager* manager, unsigned int slot_ms)
    : _max_queue_size(MIN_TASK_QUEUE_SIZE), _manager(manager), _posters(0), _slot_ms(slot_ms) {}

BlWorkThread::~BlWorkThread() {
  BlTaskQueue left;
  _mutex.Lock();
  _max_queue_size = 0;
  _q_empty_cond.Broadcast();
  while (_posters > 0) _q_empty_cond.Wait(_mutex);
  left.swap(_task_queue);
  _mutex.Unlock();
  for (BlTask* task : left) task->Destroy();
  // The base destructor joins the thread (already joined when the pool stopped it).
}

bool BlWorkThread::PostTask(BlTask* task) {
  if (task == nullptr) return false;
  BlAutoLocker guard(&_mutex);
  ++_posters;
  while (_max_queue_size != 0 && _task_queue.size() >= _max_queue_size) _q_empty_cond.Wait(_mutex);
  bool queued = false;
  if (_max_queue_size != 0) {
    _task_queue.push_back(task);
    queued = true;
  }
  --_posters;
  // A closing worker waits for its posters to leave.
  if (_max_queue_size == 0) _q_empty_cond.Broadcast();
  return queued;
}

BlTask* BlWorkThread::GetTask() {
  BlTask* task = nullptr;
  BlAutoLocker guard(&_mutex);
  if (!_task_queue.empty()) {
    task = _task_queue.front();
    _task_queue.pop_front();
  }
  _q_empty_cond.Signal();
  return task;
}

BlTask* BlWorkThread::GetNextTask() {
  BlTask* task = GetTask();
  return task != nullptr ? task : _manager->GetTask();
}

void BlWorkThread::SetQueueSize(size_t size) {
  BlAutoLocker guard(&_mutex);
  if (_max_queue_size != 0 && size > _max_queue_size) _max_queue_size = size;
}

void BlWorkThread::Close() {
  BlAutoLocker guard(&_mutex);
  _max_queue_size = 0;
  _q_empty_cond.Broadcast();
}

bool BlWorkThread::Run() {
  while (!CheckStop() && !_manager->IsExiting()) {
    BlTask* task = GetNextTask();
    if (task == nullptr) {
      _manager->IdleWait(_slot_ms);
      continue;
    }
    RunAndDestroy(task);
  }
  return true;
}

BlTaskManager::BlTaskManager(int stop_join_ms)
    : _max_queue_size(0), _ref_count(0), _exit_flag(false), _worker_posters(0), _stop_join_ms(stop_join_ms) {}

BlTaskManager::~BlTaskManager() = default;

bool BlTaskManager::Init(void* context) {
  int n = context != nullptr ? *static_cast<int*>(context) : MIN_WORK_THREAD_NUM;
  if (n < MIN_WORK_THREAD_NUM) n = MIN_WORK_THREAD_NUM;
  if (n > MAX_WORK_THREAD_NUM) n = MAX_WORK_THREAD_NUM;
  size_t q = 2 * static_cast<size_t>(n);
  if (q < MIN_TASK_QUEUE_SIZE) q = MIN_TASK_QUEUE_SIZE;
  if (q > MAX_TASK_QUEUE_SIZE) q = MAX_TASK_QUEUE_SIZE;

  BlAutoLocker guard(&_mutex);
  if (q > _max_queue_size) _max_queue_size = q;
  _exit_flag.store(false, std::memory_order_release);
  for (int id = static_cast<int>(_work_thread_map.size()); id < n; ++id) {
    // Spread over the second, so that some worker looks soon whenever a task comes.
    BlWorkThread* worker = new BlWorkThread(this, static_cast<unsigned int>(id * kIdleLookMs / n));
    // A worker that did not start stays in the map; its tasks are destroyed at shutdown.
    worker->StartThread();
    _work_thread_map[id] = worker;
  }
  ++_ref_count;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager init ok, thread_number:%d, reference:%d.",
           static_cast<int>(_work_thread_map.size()), _ref_count);
  return true;
}

bool BlTaskManager::UnInit(void* /*context*/) {
  _mutex.Lock();
  if (_ref_count <= 0) {
    int count = _ref_count;
    _mutex.Unlock();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager has been destroyed, reference:%d.", count);
    return true;
  }
  --_ref_count;
  if (_ref_count > 0) {
    int count = _ref_count;
    _mutex.Unlock();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager busy, reference:%d.", count);
    return true;
  }

  // The last UnInit: refuse new work, wake idle workers and every blocked poster.
  _exit_flag.store(true, std::memory_order_release);
  _max_queue_size = 0;
  _q_empty_cond.Broadcast();
  _exit_cond.Broadcast();
  BlWorkThreadMap workers;
  workers.swap(_work_thread_map);
  _mutex.Unlock();

  // Posters already past the lookup may be waiting in a worker's own queue: close
  // every worker, then wait until no poster still refers to one.
  for (auto& entry : workers) entry.second->Close();
  _mutex.Lock();
  while (_worker_posters > 0) _posters_cond.Wait(_mutex);
  _mutex.Unlock();

  // One bound for all: the stops are requested together, so the workers end
  // their tasks side by side.
  for (auto& entry : workers) entry.second->StopThread();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_stop_join_ms);
  for (auto& entry : workers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const unsigned int ms = left.count() > 0 ? static_cast<unsigned int>(left.count()) : 0;
    if (entry.second->TimedJoinThread(ms / 1000, ms % 1000)) {
      delete entry.second;
      continue;
    }
    LogTrace(BL_LOG_LEVEL_WARN, BL_LOG_MODULE_SYSTEM, __FILE__, __LINE__, __FUNCTION__,
             "BlTaskManager worker %d still runs its task %d ms after the stop; it is left behind", entry.first,
             _stop_join_ms);
    LeaveBehind(entry.second);
  }

  BlTaskQueue left;
  _mutex.Lock();
  left.swap(_task_queue);
  int count = _ref_count;
  _mutex.Unlock();
  for (BlTask* task : left) delete task;
  TraceLog(__FILE__, __LINE__, __FUNCTION__, "BlTaskManager uninit ok, reference:%d.", count);
  return true;
}

bool BlTaskManager::PostTask(BlTask* task, int factor) {
  if (task == nullptr) return false;
  if (factor == -1) {
    BlAutoLocker guard(&_mutex);
    while (_max_queue_size != 0 && _task_queue.size() >= _max_queue_size) _q_empty_cond.Wait(_mutex);
    if (_max_queue_size == 0) return false;
    _task_queue.push_back(task);
    return true;
  }

  BlWorkThread* worker = nullptr;
  {
    BlAutoLocker guard(&_mutex);
    size_t workers = _work_thread_map.size();
    uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(factor));
    if (workers != 0 && id >= workers) id %= workers;
    auto it = workers != 0 ? _work_thread_map.find(static_cast<int>(id)) : _work_thread_map.end();
    if (it == _work_thread_map.end()) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Unexpected work_id: %d", static_cast<int>(id));
      return false;
    }
    worker = it->second;
    ++_worker_posters;
  }
  bool queued = worker->PostTask(task);
  BlAutoLocker guard(&_mutex);
  if (--_worker_posters == 0) _posters_cond.Broadcast();
  return queued;
}

BlTask* BlTaskManager::GetTask() {
  BlTask* task = nullptr;
  _mutex.Lock();
  if (!_task_queue.empty()) {
    task = _task_queue.front();
    _task_queue.pop_front();
  }
  _mutex.Unlock();
  _q_empty_cond.Signal();
  return task;
}

void BlTaskManager::SetQueueSize(size_t size) {
  BlAutoLocker guard(&_mutex);
  if (size > _max_queue_size) _max_queue_size = size;
}

void BlTaskManager::IdleWait(unsigned int slot_ms) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  int64_t next = now_ms - now_ms % kIdleLookMs + slot_ms;
  if (next <= now_ms) next += kIdleLookMs;
  const unsigned int wait = static_cast<unsigned int>(next - now_ms);
  BlAutoLocker guard(&_mutex);
  if (!IsExiting()) _exit_cond.TimedWait(_mutex, wait / 1000, wait % 1000);
}

}  // namespace bl
