// Threads, mutexes and condition variables on real POSIX threads. Every wait is
// bounded so that a fault fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bl_mutex.h"
#include "bl_thread.h"
#include "quv_test_load.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A one-shot latch with a bounded wait, built on the primitives under test.
class Latch {
 public:
  void Open() {
    bl::BlAutoLocker locker(&_mutex);
    _open = true;
    _cond.Broadcast();
  }
  bool WaitOpen(unsigned int seconds = 10) {
    bl::BlAutoLocker locker(&_mutex);
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!_open && Clock::now() < deadline) _cond.TimedWait(_mutex, 0, 100);
    return _open;
  }

 private:
  bl::BlMutex _mutex;
  bl::BlCond _cond;
  bool _open = false;
};

// Polls the stop flag, counting its turns.
class PollingThread : public bl::BlThread {
 public:
  bool Run() override {
    started.Open();
    while (!CheckStop()) {
      turns.fetch_add(1);
      struct timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
    saw_stop.store(true);
    return true;
  }
  Latch started;
  std::atomic<int> turns{0};
  std::atomic<bool> saw_stop{false};
};

// Never looks at the stop flag; ends when released.
class OneShotThread : public bl::BlThread {
 public:
  bool Run() override {
    release.WaitOpen();
    result = 42;
    finished.store(true);
    return true;
  }
  Latch release;
  // Plain on purpose: only a join may make it visible to the joiner.
  int result = 0;
  std::atomic<bool> finished{false};
};

TEST(BlMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  bl::BlMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  std::atomic<int> result{-1};
  std::thread other([&] { result = mutex.TryLock() ? 1 : 0; });
  other.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(mutex.Unlock());
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.Unlock());
}

// A bounded wait gives up while the holder keeps the mutex, and takes it as
// soon as the holder lets go within the bound.
TEST(BlMutexTest, LockWithinWaitsForTheHolderUpToItsBound) {
  bl::BlMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  std::atomic<int> result{-1};
  std::thread other([&] { result = mutex.LockWithin(50) ? 1 : 0; });
  other.join();
  EXPECT_EQ(result.load(), 0);

  std::atomic<bool> waiting{false};
  other = std::thread([&] {
    waiting = true;
    result = mutex.LockWithin(600 * 1000) ? 1 : 0;
    if (result.load() == 1) mutex.Unlock();
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(mutex.Unlock());
  other.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(mutex.LockWithin(0));
  EXPECT_TRUE(mutex.Unlock());
}

TEST(BlMutexTest, AutoLockerSerialisesIncrements) {
  bl::BlMutex mutex;
  long counter = 0;
  std::thread workers[4];
  for (auto& w : workers) {
    w = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        bl::BlAutoLocker locker(&mutex);
        ++counter;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 80000);
  // The lockers all released the mutex.
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(BlCondTest, TimedWaitWithZeroIntervalReturnsAtOnce) {
  bl::BlMutex mutex;
  bl::BlCond cond;
  cond.Signal();  // not remembered
  bl::BlAutoLocker locker(&mutex);
  auto start = Clock::now();
  EXPECT_FALSE(cond.TimedWait(mutex, 0, 0));
  EXPECT_LT(ElapsedMs(start), 1000);
}

TEST(BlCondTest, TimedWaitsTheGivenIntervalAcrossTheSecondBoundary) {
  bl::BlMutex mutex;
  bl::BlCond cond;
  // Start in the last 100 ms of a monotonic second so that the deadline carries.
  struct timespec now;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_nsec > 900000000) break;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  bl::BlAutoLocker locker(&mutex);
  auto start = Clock::now();
  EXPECT_FALSE(cond.TimedWait(mutex, 0, 100));
  EXPECT_GE(ElapsedMs(start), 95);
}

TEST(BlCondTest, TimedWaitAddsSecondsAndMilliseconds) {
  bl::BlMutex mutex;
  bl::BlCond cond;
  bl::BlAutoLocker locker(&mutex);
  auto start = Clock::now();
  EXPECT_FALSE(cond.TimedWait(mutex, 1, 200));
  EXPECT_GE(ElapsedMs(start), 1195);
}

TEST(BlCondTest, DeadlineNormalisesNanoseconds) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct timespec d = bl::BlDeadline(CLOCK_MONOTONIC, 3, 2500);
  EXPECT_GE(d.tv_nsec, 0);
  EXPECT_LT(d.tv_nsec, 1000000000);
  int64_t diff_ms = (static_cast<int64_t>(d.tv_sec) - now.tv_sec) * 1000 + (d.tv_nsec - now.tv_nsec) / 1000000;
  EXPECT_GE(diff_ms, 5500);
  EXPECT_LT(diff_ms, 6500);
  // The largest millisecond count must not overflow.
  d = bl::BlDeadline(CLOCK_MONOTONIC, 0, 4294967295u);
  EXPECT_LT(d.tv_nsec, 1000000000);
  EXPECT_GE(static_cast<int64_t>(d.tv_sec), static_cast<int64_t>(now.tv_sec) + 4294967);
}

TEST(BlCondTest, SignalWakesAWaiter) {
  bl::BlMutex mutex;
  bl::BlCond cond;
  bool ready = false;
  bool woken = false;
  std::thread waiter([&] {
    bl::BlAutoLocker locker(&mutex);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ready && Clock::now() < deadline) cond.TimedWait(mutex, 1, 0);
    woken = ready;
  });
  {
    bl::BlAutoLocker locker(&mutex);
    ready = true;
    EXPECT_TRUE(cond.Signal());
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(BlCondTest, BroadcastWakesEveryWaiter) {
  bl::BlMutex mutex;
  bl::BlCond cond;
  int waiting = 0;
  bool go = false;
  std::atomic<int> woken{0};
  std::thread waiters[3];
  for (auto& w : waiters) {
    w = std::thread([&] {
      bl::BlAutoLocker locker(&mutex);
      ++waiting;
      // Plain Wait: only a broadcast reaching all three ends the test.
      while (!go) cond.Wait(mutex);
      woken.fetch_add(1);
    });
  }
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    bl::BlAutoLocker locker(&mutex);
    if (waiting == 3) break;
  }
  {
    bl::BlAutoLocker locker(&mutex);
    ASSERT_EQ(waiting, 3);
    go = true;
    EXPECT_TRUE(cond.Broadcast());
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(BlThreadTest, StopThenJoinEndsThePollingBody) {
  PollingThread thread;
  ASSERT_TRUE(thread.StartThread());
  ASSERT_TRUE(thread.started.WaitOpen());
  EXPECT_FALSE(thread.CheckStop());
  thread.StopThread();
  EXPECT_TRUE(thread.CheckStop());
  EXPECT_TRUE(thread.JoinThread());
  EXPECT_TRUE(thread.saw_stop.load());
  // Joined: a second join returns at once.
  EXPECT_TRUE(thread.JoinThread());
}

TEST(BlThreadTest, RestartClearsTheOldStopRequest) {
  PollingThread thread;
  ASSERT_TRUE(thread.StartThread());
  ASSERT_TRUE(thread.started.WaitOpen());
  thread.StopThread();
  ASSERT_TRUE(thread.JoinThread());

  thread.saw_stop = false;
  thread.turns = 0;
  ASSERT_TRUE(thread.StartThread());
  // The new body must not end on the stale request: it keeps polling.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (thread.turns.load() < 5 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(thread.turns.load(), 5);
  EXPECT_FALSE(thread.saw_stop.load());
  thread.StopThread();
  EXPECT_TRUE(thread.JoinThread());
  EXPECT_TRUE(thread.saw_stop.load());
}

TEST(BlThreadTest, NeverStartedObject) {
  PollingThread thread;
  EXPECT_TRUE(thread.JoinThread());
  EXPECT_TRUE(thread.JoinThread());
  EXPECT_TRUE(thread.TimedJoinThread(0, 0));
  EXPECT_FALSE(thread.DetachThread());
  EXPECT_FALSE(thread.CancelThread());
}

// A body that ignores the stop flag and touches its object only until it has
// reported started (with its thread id when asked): it may then outlive the
// object, whose subclass part the base destructor joins after.
struct LatchedBody : bl::BlThread {
  bool Run() override {
    Latch* rel = release;
    std::atomic<bool>* d = done;
    if (tid != nullptr) tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
    started->Open();
    rel->WaitOpen();
    d->store(true);
    return true;
  }
  Latch* started = nullptr;
  Latch* release = nullptr;
  std::atomic<pid_t>* tid = nullptr;
  std::atomic<bool>* done = nullptr;
};

TEST(BlThreadTest, DestructorWaitsForABodyThatIgnoresTheStopFlag) {
  std::atomic<bool> done{false};
  Latch started;
  Latch release;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.Open();
  });
  {
    LatchedBody body;
    body.release = &release;
    body.done = &done;
    body.started = &started;
    EXPECT_TRUE(body.StartThread());
    EXPECT_TRUE(started.WaitOpen());
  }
  EXPECT_TRUE(done.load());
  releaser.join();
}

TEST(BlThreadTest, TimedJoinTimesOutThenSucceeds) {
  OneShotThread thread;
  ASSERT_TRUE(thread.StartThread());
  auto start = Clock::now();
  EXPECT_FALSE(thread.TimedJoinThread(0, 100));
  EXPECT_GE(ElapsedMs(start), 95);
  thread.release.Open();
  EXPECT_TRUE(thread.TimedJoinThread(10, 0));
  // Everything the thread did is seen after the join (a race checker that missed
  // the join would report this read).
  EXPECT_EQ(thread.result, 42);
  EXPECT_TRUE(thread.JoinThread());
}

TEST(BlThreadTest, ThreadLeftBehindByATimedJoinMayOutliveItsObject) {
  // The task pool's way with a worker stuck in its task: the timed join runs out
  // and the thread is detached; here its object is even freed before the thread
  // ends, so ending must not touch the object.
  Latch started;
  Latch release;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  auto* body = new LatchedBody;
  body->started = &started;
  body->release = &release;
  body->tid = &tid;
  body->done = &done;
  ASSERT_TRUE(body->StartThread());
  ASSERT_TRUE(started.WaitOpen());
  auto start = Clock::now();
  EXPECT_FALSE(body->TimedJoinThread(0, 50));
  EXPECT_GE(ElapsedMs(start), 45);
  ASSERT_TRUE(body->DetachThread());
  delete body;
  release.Open();
  // Wait for the thread to be gone, so its last steps run while the test still does
  // (done first: the body's last use of the latches is then seen to come before
  // their end).
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done.load());
  const std::string task = "/proc/self/task/" + std::to_string(tid.load());
  while (access(task.c_str(), F_OK) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(access(task.c_str(), F_OK), 0);
}

// Leaves Run() without returning: by pthread_exit, or cancelled while it polls
// the stop flag. The cancellation is taken in pthread_testcancel only: the race
// checker loses track of a thread cancelled inside a call it intercepts (the
// sleep), and then reports the end mark's locked write as unlocked.
class EndsWithoutReturning : public bl::BlThread {
 public:
  enum How { kExit, kCancel };
  explicit EndsWithoutReturning(How how) : _how(how) {}
  bool Run() override {
    self = pthread_self();
    started.Open();
    if (_how == kExit) pthread_exit(nullptr);
    while (!CheckStop()) {
      int state = 0;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      struct timespec ts = {0, 10000000};
      nanosleep(&ts, nullptr);
      pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
      pthread_testcancel();
    }
    return true;
  }
  Latch started;
  pthread_t self{};

 private:
  How _how;
};

TEST(BlThreadTest, TimedJoinSeesAThreadThatEndedWithoutReturningFromRun) {
  for (auto how : {EndsWithoutReturning::kExit, EndsWithoutReturning::kCancel}) {
    SCOPED_TRACE(how == EndsWithoutReturning::kExit ? "pthread_exit" : "cancelled");
    EndsWithoutReturning body(how);
    ASSERT_TRUE(body.StartThread());
    ASSERT_TRUE(body.started.WaitOpen());
    if (how == EndsWithoutReturning::kCancel) {
      ASSERT_EQ(0, pthread_cancel(body.self));
    }
    const auto start = Clock::now();
    EXPECT_TRUE(body.TimedJoinThread(30, 0));
    EXPECT_LT(ElapsedMs(start), quvtest::AllowedMs(10000)) << "waited out the deadline for a thread already gone";
    // Lets the destructor's join end should the cancellation not have.
    body.StopThread();
  }
}

// Joins itself from Run(): its own end cannot come during the wait.
class JoinsItself : public bl::BlThread {
 public:
  bool Run() override {
    const auto start = Clock::now();
    timed = TimedJoinThread(30, 0) ? 1 : 0;
    timed_ms = ElapsedMs(start);
    plain = JoinThread() ? 1 : 0;
    return true;
  }
  // Read after the owner's join only.
  int timed = -1;
  long timed_ms = -1;
  int plain = -1;
};

TEST(BlThreadTest, AThreadJoiningItselfIsRefusedAtOnce) {
  JoinsItself body;
  ASSERT_TRUE(body.StartThread());
  ASSERT_TRUE(body.TimedJoinThread(60, 0));
  EXPECT_EQ(0, body.timed);
  EXPECT_LT(body.timed_ms, quvtest::AllowedMs(10000)) << "waited out the deadline for its own end";
  EXPECT_EQ(0, body.plain);
}

TEST(BlThreadTest, DetachLetsTheThreadRunOn) {
  auto* thread = new OneShotThread;
  ASSERT_TRUE(thread->StartThread());
  EXPECT_TRUE(thread->DetachThread());
  EXPECT_FALSE(thread->DetachThread());
  EXPECT_TRUE(thread->JoinThread());
  thread->release.Open();
  // The detached body still uses the object: wait for it before freeing.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!thread->finished.load() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(thread->finished.load());
  // Run touches nothing of the object after setting the flag.
  delete thread;
}

TEST(BlThreadTest, BindCpuRefusesAnEmptySet) {
  PollingThread thread;
  EXPECT_FALSE(thread.BindCpu(-1));
  EXPECT_FALSE(thread.BindCpu(1024));
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  // Bind a helper thread so the test thread's own affinity is left alone.
  bool bound = false;
  std::thread helper([&] { bound = thread.BindCpu(cpu); });
  helper.join();
  EXPECT_TRUE(bound);
}

TEST(BlThreadTest, CurrentIdIsTheNativeHandle) {
  EXPECT_EQ(bl::BlThread::GetCurrentID(), static_cast<int64_t>(pthread_self()));
  int64_t other = 0;
  std::thread t([&] { other = bl::BlThread::GetCurrentID(); });
  t.join();
  EXPECT_NE(other, bl::BlThread::GetCurrentID());
}

}  // namespace
