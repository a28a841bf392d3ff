// Task pool: worker count and shared bound measured with blocking tasks, counted
// Init/UnInit, addressed posts, shutdown with blocked posters and queued tasks, a
// worker left behind by the stop's bound, and tasks that throw.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bl_task_manager.h"
#include "quv_test_load.h"

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Settle() { std::this_thread::sleep_for(200ms); }

// Shared record of what the probe tasks did; blocking tasks wait for the gate.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> started{0}, ran{0}, destroyed{0}, deleted{0};
  std::vector<pthread_t> threads;

  void Open() {
    std::lock_guard<std::mutex> g(m);
    gate_open = true;
    cv.notify_all();
  }
};

class ProbeTask : public bl::BlTask {
 public:
  enum Kind { QUICK, BLOCK, THROW };
  ProbeTask(Probe* p, Kind kind) : _p(p), _kind(kind) {}
  ~ProbeTask() override { ++_p->deleted; }
  void Run() override {
    {
      std::unique_lock<std::mutex> g(_p->m);
      _p->threads.push_back(pthread_self());
      ++_p->started;
      if (_kind == BLOCK) _p->cv.wait(g, [this] { return _p->gate_open; });
    }
    if (_kind == THROW) throw std::runtime_error("probe failure");
    ++_p->ran;
  }
  void Destroy() override {
    ++_p->destroyed;
    delete this;
  }

 private:
  Probe* _p;
  Kind _kind;
};

// Posts a quick task; a refused task still belongs to the caller, who deletes it.
bool PostOrDelete(bl::BlTaskManager& pool, Probe* probe, int factor) {
  ProbeTask* task = new ProbeTask(probe, ProbeTask::QUICK);
  if (pool.PostTask(task, factor)) return true;
  delete task;
  return false;
}

struct SizeCase {
  int requested;  // -1: no argument
  int workers;
  int bound;
};

class TaskPoolSize : public ::testing::TestWithParam<SizeCase> {};

// Blocks every worker and fills the shared queue; the next post waits.
TEST_P(TaskPoolSize, WorkersAndSharedBound) {
  const SizeCase c = GetParam();
  bl::BlTaskManager pool;
  int n = c.requested;
  ASSERT_TRUE(pool.Init(c.requested < 0 ? nullptr : &n));
  Probe probe;
  const int capacity = c.workers + c.bound;
  std::atomic<int> posted{0};
  std::atomic<bool> last_result{false};
  std::thread poster([&] {
    for (int i = 0; i < capacity + 1; ++i) {
      bool ok = pool.PostTask(new ProbeTask(&probe, ProbeTask::BLOCK), -1);
      if (i == capacity) last_result = ok;
      if (ok) ++posted;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return probe.started == c.workers && posted == capacity; }))
      << "started " << probe.started << " posted " << posted;
  Settle();
  EXPECT_EQ(c.workers, probe.started);
  EXPECT_EQ(capacity, posted);
  probe.Open();
  poster.join();
  EXPECT_TRUE(last_result);
  ASSERT_TRUE(WaitFor([&] { return probe.destroyed == capacity + 1; }));
  EXPECT_TRUE(pool.UnInit(nullptr));
  EXPECT_EQ(capacity + 1, probe.deleted);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TaskPoolSize,
                         ::testing::Values(SizeCase{-1, 5, 24}, SizeCase{3, 5, 24}, SizeCase{12, 12, 24},
                                           SizeCase{13, 13, 26}, SizeCase{100, 100, 200},
                                           SizeCase{200, 128, 256}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return info.param.requested < 0 ? std::string("Default")
                                                           : "Asked" + std::to_string(info.param.requested);
                         });

TEST(TaskPool, CountedInitAndUnInit) {
  bl::BlTaskManager pool;
  // An unmatched UnInit changes nothing.
  EXPECT_TRUE(pool.UnInit(nullptr));
  Probe probe;
  EXPECT_FALSE(PostOrDelete(pool, &probe, -1));

  int five = 5, eight = 8;
  ASSERT_TRUE(pool.Init(&five));
  ASSERT_TRUE(pool.Init(&eight));
  // Eight workers now, the bound stays 24: eight blocked tasks, 24 queued, one waits.
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 33; ++i)
      if (pool.PostTask(new ProbeTask(&probe, ProbeTask::BLOCK), -1)) ++posted;
  });
  ASSERT_TRUE(WaitFor([&] { return probe.started == 8 && posted == 32; }));
  Settle();
  EXPECT_EQ(8, probe.started);
  EXPECT_EQ(32, posted);
  probe.Open();
  poster.join();
  ASSERT_TRUE(WaitFor([&] { return probe.ran == 33; }));

  // The first UnInit only lowers the count; the pool still runs tasks.
  EXPECT_TRUE(pool.UnInit(nullptr));
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), -1));
  ASSERT_TRUE(WaitFor([&] { return probe.ran == 34; }));
  EXPECT_TRUE(pool.UnInit(nullptr));
  EXPECT_FALSE(PostOrDelete(pool, &probe, -1));

  // Never driven below zero: one Init is enough to start again, one UnInit to stop.
  EXPECT_TRUE(pool.UnInit(nullptr));
  ASSERT_TRUE(pool.Init(nullptr));
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), -1));
  ASSERT_TRUE(WaitFor([&] { return probe.ran == 35; }));
  EXPECT_TRUE(pool.UnInit(nullptr));
  EXPECT_FALSE(PostOrDelete(pool, &probe, -1));
}

TEST(TaskPool, AddressedPostsWrapAroundTheWorkers) {
  bl::BlTaskManager pool;
  Probe probe;
  // No workers yet: refused, no division by zero.
  EXPECT_FALSE(PostOrDelete(pool, &probe, 3));

  ASSERT_TRUE(pool.Init(nullptr));
  for (int factor : {2, 7, 3}) {
    int before = probe.ran;
    ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), factor));
    ASSERT_TRUE(WaitFor([&] { return probe.ran == before + 1; }));
  }
  ASSERT_EQ(3u, probe.threads.size());
  EXPECT_TRUE(pthread_equal(probe.threads[0], probe.threads[1]));   // 7 with 5 workers is worker 2
  EXPECT_FALSE(pthread_equal(probe.threads[0], probe.threads[2]));  // worker 3 is another thread
  EXPECT_TRUE(pool.UnInit(nullptr));
}

TEST(TaskPool, ShutdownReleasesBlockedPostersAndDeletesQueuedTasks) {
  bl::BlTaskManager pool;
  ASSERT_TRUE(pool.Init(nullptr));
  Probe probe;
  // Five blocked workers, 24 queued shared tasks, and a poster waiting for room.
  std::atomic<int> posted{0};
  std::atomic<bool> shared_result{true}, shared_done{false};
  std::thread shared_poster([&] {
    for (int i = 0; i < 29; ++i)
      if (pool.PostTask(new ProbeTask(&probe, ProbeTask::BLOCK), -1)) ++posted;
    ProbeTask* extra = new ProbeTask(&probe, ProbeTask::QUICK);
    shared_result = pool.PostTask(extra, -1);
    if (!shared_result) delete extra;
    shared_done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return probe.started == 5 && posted == 29; }));
  // Fill worker 0's own queue (24) and block one more poster on it.
  std::atomic<int> own_posted{0};
  std::atomic<bool> own_result{true}, own_done{false};
  std::thread own_poster([&] {
    for (int i = 0; i < 24; ++i)
      if (pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), 0)) ++own_posted;
    ProbeTask* extra = new ProbeTask(&probe, ProbeTask::QUICK);
    own_result = pool.PostTask(extra, 0);
    if (!own_result) delete extra;
    own_done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return own_posted == 24; }));
  Settle();
  EXPECT_FALSE(shared_done);
  EXPECT_FALSE(own_done);

  // The last UnInit wakes both posters before it waits for the blocked workers.
  std::atomic<bool> uninit_done{false};
  std::thread stopper([&] {
    pool.UnInit(nullptr);
    uninit_done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return shared_done && own_done; }));
  EXPECT_FALSE(shared_result);
  EXPECT_FALSE(own_result);
  EXPECT_FALSE(uninit_done);
  probe.Open();
  stopper.join();
  shared_poster.join();
  own_poster.join();
  // Only the five tasks that were running ran; all 29 + 24 tasks are gone, the
  // worker's own tasks through Destroy, the shared ones deleted directly.
  EXPECT_EQ(5, probe.ran);
  EXPECT_EQ(5 + 24, probe.destroyed);
  EXPECT_EQ(29 + 24 + 2, probe.deleted);
}

// A task that outlives the stop's join bound (a worker stuck in the kernel) is
// left behind: UnInit returns within the bound, the idle workers are joined,
// and the stuck task is neither destroyed nor deleted under its worker, which
// ends it normally once it is let go.
TEST(TaskPool, StopLeavesAStuckWorkerBehindWithinItsBound) {
  bl::BlTaskManager pool(300);
  ASSERT_TRUE(pool.Init(nullptr));
  Probe probe;
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::BLOCK), -1));
  ASSERT_TRUE(WaitFor([&] { return probe.started == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.UnInit(nullptr));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, quvtest::Allowed(std::chrono::milliseconds(2000)));
  Settle();
  EXPECT_EQ(0, probe.destroyed);
  EXPECT_EQ(0, probe.deleted);
  // The pool starts again beside the worker left behind.
  ASSERT_TRUE(pool.Init(nullptr));
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), -1));
  ASSERT_TRUE(WaitFor([&] { return probe.deleted == 1; }));
  EXPECT_TRUE(pool.UnInit(nullptr));

  probe.Open();
  // Deleted is the task's last touch of the probe.
  ASSERT_TRUE(WaitFor([&] { return probe.deleted == 2; }));
  EXPECT_EQ(2, probe.ran);
  EXPECT_EQ(2, probe.destroyed);
}

TEST(TaskPool, ThrowingTaskIsDestroyedAndTheWorkerGoesOn) {
  bl::BlTaskManager pool;
  int five = 5;
  ASSERT_TRUE(pool.Init(&five));
  Probe probe;
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::THROW), 1));
  ASSERT_TRUE(pool.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), 1));
  ASSERT_TRUE(WaitFor([&] { return probe.destroyed == 2; }));
  EXPECT_EQ(1, probe.ran);
  EXPECT_EQ(2, probe.deleted);
  EXPECT_TRUE(pool.UnInit(nullptr));
}

TEST(TaskPool, ProcessWideInstance) {
  bl::BlTaskManager& a = bl::BlSingleton<bl::BlTaskManager>::Instance();
  EXPECT_EQ(&a, &bl::BlSingleton<bl::BlTaskManager>::Instance());
  ASSERT_TRUE(a.Init(nullptr));
  Probe probe;
  ASSERT_TRUE(a.PostTask(new ProbeTask(&probe, ProbeTask::QUICK), -1));
  ASSERT_TRUE(WaitFor([&] { return probe.ran == 1; }));
  EXPECT_TRUE(a.UnInit(nullptr));
}

}  // namespace
