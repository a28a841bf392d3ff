// Reference counting, the move-only holder, singletons and member-function tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "bl_mutex.h"
#include "bl_singleton.h"
#include "bl_task.h"
#include "bl_thread.h"
#include "bl_unkown.h"

namespace {

// Counts live objects so tests can see exactly when one is deleted.
class Counted : public bl::BlUnkown {
 public:
  // The constructor adds one to the shared counter and the destructor takes one away, so the
  // counter equals the number of Counted objects not yet deleted; the counter must outlive every
  // object that points at it.
  explicit Counted(std::atomic<int>* live) : _live(live) { _live->fetch_add(1); }
  ~Counted() override { _live->fetch_sub(1); }

  // It is virtual so that a task built from &Counted::Handle reaches Derived's override when the
  // object is a Derived; the base version adds 1 and returns true.
  virtual bool Handle(int* value) {
    *value += 1;
    return true;
  }

 private:
  std::atomic<int>* _live;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
  // Adds 100 and returns false, so the virtual-dispatch test sees a result that differs from the
  // base's 1.
  bool Handle(int* value) override {
    *value += 100;
    return false;
  }
};

// A new object starts with one reference: AddRef returns 2, Release returns 1 with the object
// still alive, and only the Release that returns 0 deletes it.
TEST(BlUnkownTest, CountStartsAtOneAndLastReleaseDeletes) {
  std::atomic<int> live{0};
  auto* obj = new Counted(&live);
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(obj->AddRef(), 2);
  EXPECT_EQ(obj->Release(), 1);
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_EQ(live.load(), 0);
}

TEST(BlUnkownTest, InitAndUnInitDoNothing) {
  std::atomic<int> live{0};
  auto* obj = new Counted(&live);
  EXPECT_TRUE(obj->Init(nullptr));
  EXPECT_TRUE(obj->UnInit(nullptr));
  EXPECT_EQ(obj->Release(), 0);
}

// Four threads each make 10000 AddRef/Release pairs on top of the initial reference, so a lost
// update would show as an early delete or a leftover object; exactly one live object must remain,
// and one Release must bring it to 0.
TEST(BlUnkownTest, ConcurrentAddRefAndReleaseKeepTheCount) {
  std::atomic<int> live{0};
  auto* obj = new Counted(&live);
  std::thread workers[4];
  for (auto& w : workers) {
    w = std::thread([obj] {
      for (int i = 0; i < 10000; ++i) {
        obj->AddRef();
        obj->Release();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_EQ(live.load(), 0);
}

TEST(BlUnkownAutoPtrTest, ReleasesItsReferenceAtScopeEnd) {
  std::atomic<int> live{0};
  auto* obj = new Counted(&live);
  // The holder adopts this extra reference without adding its own and releases it at scope end;
  // the initial reference keeps the object alive for the checks after the block.
  obj->AddRef();
  {
    bl::BlUnkownAutoPtr<Counted> holder(obj);
    EXPECT_EQ(holder.get(), obj);
    int v = 0;
    holder->Handle(&v);
    EXPECT_EQ(v, 1);
  }
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(obj->Release(), 0);
}

TEST(BlUnkownAutoPtrTest, NullHolderDoesNothing) {
  // A holder of null returns null from get and converts to false.
  bl::BlUnkownAutoPtr<Counted> holder(nullptr);
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_FALSE(holder);
}

// Moving empties the source, and move-assigning into c releases c's previous object (live goes
// from 2 to 1); release() hands the pointer out without dropping its reference; reset(raw) adopts
// it again and reset() releases it.
TEST(BlUnkownAutoPtrTest, MoveTransfersTheSingleReference) {
  std::atomic<int> live{0};
  bl::BlUnkownAutoPtr<Counted> a(new Counted(&live));
  bl::BlUnkownAutoPtr<Counted> b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_NE(b.get(), nullptr);
  bl::BlUnkownAutoPtr<Counted> c(new Counted(&live));
  EXPECT_EQ(live.load(), 2);
  c = std::move(b);  // c's old object loses its only reference
  EXPECT_EQ(live.load(), 1);
  Counted* raw = c.release();
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_EQ(live.load(), 1);
  c.reset(raw);
  c.reset();
  EXPECT_EQ(live.load(), 0);
  static_assert(!std::is_copy_constructible<bl::BlUnkownAutoPtr<Counted>>::value, "move-only");
  static_assert(!std::is_copy_assignable<bl::BlUnkownAutoPtr<Counted>>::value, "move-only");
}

// The 50 ms sleep in the constructor widens the window in which several first calls to Instance
// overlap, so a second construction would be caught.
class SlowService : public bl::BlSingleton<SlowService> {
 public:
  bool Init(void*) override { return true; }
  bool UnInit(void*) override { return true; }
  static std::atomic<int> constructed;

 private:
  // Friendship lets BlSingleton call the private constructor.
  friend class bl::BlSingleton<SlowService>;
  SlowService() {
    constructed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};
std::atomic<int> SlowService::constructed{0};

// Eight threads call Instance at the same moment: all must get the same address, the constructor
// must run once, and a later call must return that same object.
TEST(BlSingletonTest, ConcurrentFirstCallsShareOneObject) {
  SlowService* seen[8] = {};
  std::thread callers[8];
  for (int i = 0; i < 8; ++i) callers[i] = std::thread([&seen, i] { seen[i] = &SlowService::Instance(); });
  for (auto& c : callers) c.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(SlowService::constructed.load(), 1);
  EXPECT_EQ(&SlowService::Instance(), seen[0]);
}

// Each case uses a Counted, then a Derived: the task gives 1 or 100, showing that it calls through
// the virtual member; the object stays live after Run and goes only at Destroy.
TEST(BlPtrTaskTest, RunCallsTheVirtualMemberAndDestroyReleasesTheObject) {
  std::atomic<int> live{0};
  int value = 0;
  struct Case {
    bool derived;
    int expected;
  } cases[] = {{false, 1}, {true, 100}};
  for (const auto& c : cases) {
    value = 0;
    Counted* obj = c.derived ? new Derived(&live) : new Counted(&live);
    bl::BlUnkownAutoPtr<Counted> holder(obj);
    // The name text is kept and readable as m_name; the trailing argument is passed to Handle when
    // the task runs.
    bl::BlTask* task = bl::CreatePtrTask2(obj, &Counted::Handle, "&Counted::Handle", &value);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->m_name, "&Counted::Handle");
    holder.reset();  // the task now holds the last reference
    EXPECT_EQ(live.load(), 1);
    task->Run();
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(live.load(), 1);
    task->Destroy();
    EXPECT_EQ(live.load(), 0);
  }
}

// Handle never runs, so v stays 0; deleting the task alone must drop the object from one live to
// none.
TEST(BlPtrTaskTest, DeletedWithoutRunningStillReleasesAndFrees) {
  std::atomic<int> live{0};
  auto* obj = new Counted(&live);
  std::string arg = "copied";
  // The argument is stored by value; the task must free its holder (ASan checks).
  struct Sink : bl::BlUnkown {
    bool Take(std::string) { return true; }
  };
  auto* sink = new Sink;
  // An empty name is accepted here and a null name for t2.
  bl::BlTask* t1 = bl::CreatePtrTask2(sink, &Sink::Take, "", arg);
  sink->Release();
  delete t1;
  int v = 0;
  bl::BlTask* t2 = bl::CreatePtrTask2(obj, &Counted::Handle, nullptr, &v);
  obj->Release();
  EXPECT_EQ(live.load(), 1);
  delete t2;
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(v, 0);
}

// A worker thread that runs and destroys handed-over tasks, as a pool worker does.
class Worker : public bl::BlThread {
 public:
  // Pushes under the mutex, then signals, so a worker in TimedWait wakes at once rather than after
  // its timeout.
  void Post(bl::BlTask* task) {
    bl::BlAutoLocker locker(&_mutex);
    _queue.push_back(task);
    _cond.Signal();
  }
  // Each wait is bounded so that CheckStop is polled even while the queue stays empty; a task is
  // taken under the lock but run and destroyed outside it, so Post is never blocked by a running
  // task.
  bool Run() override {
    while (!CheckStop()) {
      bl::BlTask* task = nullptr;
      {
        bl::BlAutoLocker locker(&_mutex);
        if (_queue.empty()) _cond.TimedWait(_mutex, 0, 50);
        // The second check covers a wait that timed out or woke with nothing queued.
        if (_queue.empty()) continue;
        task = _queue.front();
        _queue.pop_front();
      }
      task->Run();
      task->Destroy();
      ran.fetch_add(1);
    }
    return true;
  }
  // It is incremented only after Destroy, so a test that polls it knows that many tasks have
  // finished and let go of their references.
  std::atomic<int> ran{0};

 private:
  bl::BlMutex _mutex;
  bl::BlCond _cond;
  std::deque<bl::BlTask*> _queue;
};

// The holder drops its reference while tasks may still be queued; after all 200 have run, each
// call must be counted and the object deleted, which shows that the tasks' own references kept it
// alive.
TEST(BlPtrTaskTest, TasksKeepTheirObjectAliveAcrossThreads) {
  std::atomic<int> live{0};
  std::atomic<int> calls{0};
  struct Target : Counted {
    using Counted::Counted;
    bool Count(std::atomic<int>* n) {
      n->fetch_add(1);
      return true;
    }
  };
  Worker worker;
  ASSERT_TRUE(worker.StartThread());
  {
    // The creator lets go of its reference right after posting: only the
    // tasks keep the object alive.
    bl::BlUnkownAutoPtr<Target> holder(new Target(&live));
    for (int i = 0; i < 200; ++i) {
      bl::BlTask* task = bl::CreatePtrTask2(holder.get(), &Target::Count, "count", &calls);
      if (task == nullptr) {
        ADD_FAILURE() << "task not created";
        break;
      }
      worker.Post(task);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.ran.load() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.StopThread();
  EXPECT_TRUE(worker.JoinThread());
  EXPECT_EQ(calls.load(), 200);
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
