/*
 * Tests the base resource-manager interface. A plain QuvAgentResMgr is expected to return success
 * from every operation and leave its argument untouched. Deleting a derived manager through a base
 * pointer runs the derived destructor. The metadata lock shuts out other threads while it is held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quv_agent_res_manager.h"

namespace {

class CountingMgr : public quv::QuvAgentResMgr {
 public:
  explicit CountingMgr(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
  // Bumping the shared counter lets the test see that deleting through the base pointer reached
  // this destructor.
  ~CountingMgr() override { ++*_destroyed; }

 private:
  std::atomic<int>* _destroyed;
};

TEST(QuvAgentResMgr, DefaultsPassEveryOperation) {
  quv::QuvAgentResMgr mgr;
  int dummy = 7;
  EXPECT_EQ(0, mgr.scanAllRes(&dummy));
  EXPECT_EQ(0, mgr.StartRes(&dummy));
  EXPECT_EQ(0, mgr.StopRes(&dummy));
  // A second clear checks that clearing an already empty list is accepted.
  mgr.clearTaskList();
  mgr.clearTaskList();
  EXPECT_EQ(0, mgr.addTaskRes(&dummy));
  EXPECT_EQ(0, mgr.delTaskRes(&dummy));
  EXPECT_EQ(0, mgr.checkResIsNormal(&dummy));
  EXPECT_EQ(0, mgr.checkLoaclResIsNormal(&dummy));
  EXPECT_EQ(0, mgr.stopAllRes());
  EXPECT_EQ(0, mgr.createScript(&dummy));
  EXPECT_TRUE(mgr.init());
  // dummy is still 7, so none of the calls wrote through the pointer.
  EXPECT_EQ(7, dummy);
}

TEST(QuvAgentResMgr, DeletingThroughTheInterfaceRunsTheManagersDestructor) {
  std::atomic<int> destroyed{0};
  quv::QuvAgentResMgr* mgr = new CountingMgr(&destroyed);
  delete mgr;
  EXPECT_EQ(1, destroyed.load());
}

TEST(QuvAgentResMgr, TryLockFailsWhileAnotherThreadHoldsTheMetadataLock) {
  quv::QuvAgentResMgr mgr;
  ASSERT_TRUE(mgr.LockMetaData());
  bool other = true;
  // other starts true, so only a real false from the second thread passes the check below.
  std::thread t([&] { other = mgr.TryLockMetaData(); });
  t.join();
  EXPECT_FALSE(other);
  ASSERT_TRUE(mgr.UnLockMetaData());
  std::thread t2([&] {
    // The lock is released only if it was taken, so it is free again when the test ends.
    other = mgr.TryLockMetaData();
    if (other) mgr.UnLockMetaData();
  });
  t2.join();
  EXPECT_TRUE(other);
}

}  // namespace
