// Bounded blocking queue: bounds, blocking producers and consumers, one producer
// woken per hand-over, destruction with blocked threads on both sides, and one
// consumer waiting on several queues through their common wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bl_cond_queue.h"
#include "bl_wakeup.h"

namespace {

using Queue = bl::BlCondQueue<int>;
using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Long enough for a thread that could go on to have done so.
void Settle() { std::this_thread::sleep_for(150ms); }

void Collect(int& item, void* data) { static_cast<std::vector<int>*>(data)->push_back(item); }

std::vector<int>* g_freed = nullptr;
void FreeItem(int& item) { g_freed->push_back(item); }

TEST(BlCondQueue, InitBounds) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {10001, false}, {1, true}, {10000, true}};
  for (const auto& c : cases) {
    Queue q;
    EXPECT_EQ(c.ok, q.Init(c.size, nullptr)) << c.size;
  }
}

// Pushes `count` items from a thread and reports how many were accepted so far.
struct Producer {
  Producer(Queue& q, int first, int count) {
    thread = std::thread([&q, this, first, count] {
      for (int i = 0; i < count; ++i) {
        if (!q.Push(first + i)) {
          refused = true;
          return;
        }
        ++pushed;
      }
    });
  }
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<int> pushed{0};
  std::atomic<bool> refused{false};
  std::thread thread;
};

TEST(BlCondQueue, DefaultBoundIsOneHundred) {
  Queue q;
  Producer p(q, 0, 101);
  ASSERT_TRUE(WaitFor([&] { return p.pushed == 100; }));
  Settle();
  EXPECT_EQ(100, p.pushed);
  std::vector<int> got;
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  ASSERT_EQ(100u, got.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, got[i]);
  ASSERT_TRUE(WaitFor([&] { return p.pushed == 101; }));
  q.Destroy();
}

TEST(BlCondQueue, BoundOneBlocksTheSecondPush) {
  Queue q;
  ASSERT_TRUE(q.Init(1, nullptr));
  Producer p(q, 7, 2);
  ASSERT_TRUE(WaitFor([&] { return p.pushed == 1; }));
  Settle();
  EXPECT_EQ(1, p.pushed);
  std::vector<int> got;
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  EXPECT_EQ(std::vector<int>{7}, got);
  ASSERT_TRUE(WaitFor([&] { return p.pushed == 2; }));
  q.Destroy();
}

TEST(BlCondQueue, TryPushRefusesAtOnceWhenFullOrDestroyed) {
  Queue q;
  ASSERT_TRUE(q.Init(2, nullptr));
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  std::vector<int> got;
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  EXPECT_EQ((std::vector<int>{1, 2}), got);
  EXPECT_TRUE(q.TryPush(4));
  q.Destroy();
  EXPECT_FALSE(q.TryPush(5));
}

TEST(BlCondQueue, OneHandOverWakesOneBlockedProducer) {
  Queue q;
  ASSERT_TRUE(q.Init(3, nullptr));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(i));
  Producer a(q, 10, 1), b(q, 20, 1), c(q, 30, 1);
  auto total = [&] { return a.pushed + b.pushed + c.pushed; };
  Settle();
  EXPECT_EQ(0, total());
  std::vector<int> got;
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  EXPECT_EQ(3u, got.size());
  ASSERT_TRUE(WaitFor([&] { return total() == 1; }));
  Settle();
  EXPECT_EQ(1, total());  // room for three, but only one producer was woken
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return total() == 2; }));
  ASSERT_TRUE(q.visit(Collect, &got, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return total() == 3; }));
  q.Destroy();
}

TEST(BlCondQueue, VisitWaitsBoundedOrForever) {
  Queue q;
  std::vector<int> got;
  EXPECT_FALSE(q.visit(Collect, &got, 0, 50));
  EXPECT_TRUE(got.empty());

  std::atomic<bool> done{false}, result{false};
  std::thread consumer([&] {
    result = q.visit(Collect, &got, 0, 0);
    done = true;
  });
  Settle();
  EXPECT_FALSE(done);
  ASSERT_TRUE(q.Push(5));
  consumer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(std::vector<int>{5}, got);
}

struct Repush {
  Queue* q;
  std::vector<int> seen;
};
void PushWhileVisiting(int& item, void* data) {
  auto* r = static_cast<Repush*>(data);
  r->seen.push_back(item);
  if (item < 100) r->q->Push(item + 100);
}

TEST(BlCondQueue, ItemsPushedDuringCallbacksGoToTheNextVisit) {
  Queue q;
  Repush r{&q, {}};
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  ASSERT_TRUE(q.visit(PushWhileVisiting, &r, 1, 0));
  EXPECT_EQ((std::vector<int>{1, 2}), r.seen);
  ASSERT_TRUE(q.visit(PushWhileVisiting, &r, 1, 0));
  EXPECT_EQ((std::vector<int>{1, 2, 101, 102}), r.seen);
  q.Destroy();
}

TEST(BlCondQueue, DestroyFreesItemsAndReleasesBothSides) {
  std::vector<int> freed;
  g_freed = &freed;
  Queue full;
  ASSERT_TRUE(full.Init(2, FreeItem));
  ASSERT_TRUE(full.Push(1));
  ASSERT_TRUE(full.Push(2));
  Producer blocked(full, 3, 1);
  Queue empty;
  std::atomic<bool> consumer_result{true}, consumer_done{false};
  std::thread consumer([&] {
    std::vector<int> got;
    consumer_result = empty.visit(Collect, &got, 0, 0);
    consumer_done = true;
  });
  Settle();
  EXPECT_EQ(0, blocked.pushed);
  EXPECT_FALSE(consumer_done);

  full.Destroy();
  empty.Destroy();
  consumer.join();
  blocked.thread.join();
  EXPECT_FALSE(consumer_result);
  EXPECT_TRUE(blocked.refused);
  EXPECT_EQ((std::vector<int>{1, 2}), freed);
  EXPECT_FALSE(full.Push(9));
  std::vector<int> got;
  EXPECT_FALSE(full.visit(Collect, &got, 0, 10));

  // Usable again after a new Init, with the new bound.
  ASSERT_TRUE(full.Init(50, FreeItem));
  Producer again(full, 0, 51);
  ASSERT_TRUE(WaitFor([&] { return again.pushed == 50; }));
  Settle();
  EXPECT_EQ(50, again.pushed);
  full.Destroy();
  again.thread.join();
  EXPECT_EQ(52u, freed.size());
  g_freed = nullptr;
}

}  // namespace

// A consumer of two queues waits on one wake-up that both ring; it never waits
// inside a queue.
TEST(BlCondQueue, TryVisitAndTheWakeupOfSeveralQueues) {
  bl::BlWakeup wakeup;
  Queue own, shared;
  own.SetWakeup(&wakeup);
  shared.SetWakeup(&wakeup);
  std::vector<int> got;
  EXPECT_FALSE(own.TryVisit(Collect, &got));

  uint64_t ticket = wakeup.Ticket();
  ASSERT_TRUE(shared.Push(1));
  // Rung before the wait began: the wait ends at once, not after its hour.
  EXPECT_TRUE(wakeup.WaitPast(ticket, 3600 * 1000));
  EXPECT_FALSE(own.TryVisit(Collect, &got));
  EXPECT_TRUE(shared.TryVisit(Collect, &got));
  EXPECT_EQ(std::vector<int>{1}, got);

  // A consumer already waiting is woken by a push into either queue, and by the
  // destruction of one.
  for (int round = 0; round < 3; ++round) {
    ticket = wakeup.Ticket();
    std::atomic<bool> woken{false};
    std::thread consumer([&] { woken = wakeup.WaitPast(ticket, 3600 * 1000); });
    Settle();
    EXPECT_FALSE(woken);
    if (round == 0) {
      EXPECT_TRUE(own.TryPush(2));
    } else if (round == 1) {
      EXPECT_TRUE(shared.Push(3));
    } else {
      own.Destroy();
    }
    consumer.join();
    EXPECT_TRUE(woken) << round;
  }
  EXPECT_FALSE(own.TryVisit(Collect, &got));  // destroyed, its item dropped
  EXPECT_TRUE(shared.TryVisit(Collect, &got));
  EXPECT_EQ((std::vector<int>{1, 3}), got);
  // A refused push rings nothing.
  ticket = wakeup.Ticket();
  EXPECT_FALSE(own.TryPush(4));
  EXPECT_FALSE(wakeup.WaitPast(ticket, 0));
  shared.Destroy();
}
