// The quorum-disk manager, and the handler's quorum-disk requests and report,
// on fixture disks (loop devices) inside a private mount namespace, with short
// thread periods and bounds. The test plays the HA server through the backing
// files with the simulated server's own byte encoding; it breaks a disk by
// removing its device node and mends it by making the node again, or freezes
// it (every transfer then blocks in the kernel, as on a lost SAN path).
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl_log_manager.h"
#include "bl_test_support.h"
#include "quv_agent_envelope.h"
#include "quv_agent_handler.h"
#include "quv_test_agent_handler.h"
#include "quv_agent_qdisk.h"
#include "quv_hasim_qdisk.h"
#include "quv_message.h"
#include "quv_test_disks.h"
#include "quv_test_root_disk.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const uint64_t kStart = 64 * 1024;
const int kPeriodMs = 20;

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string AddText(const std::string& serial, uint64_t offset) {
  return "{\"control_type\":4,\"control_code\":3,\"serial_id\":\"" + serial + "\",\"offset\":\"" +
         std::to_string(offset) + "\"}";
}

std::string CheckText(const std::string& serial) {
  return "{\"control_type\":4,\"control_code\":2,\"serial_id\":\"" + serial + "\"}";
}

template <typename Pred>
bool WaitFor(Pred pred, milliseconds limit = milliseconds(5000)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A thread that has been joined may still be listed for a moment while the
// kernel finishes its exit: a count of threads is waited for, not read once.
::testing::AssertionResult ThreadsAre(int n) {
  if (WaitFor([&]() { return Threads() == n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Threads() << " threads, not " << n;
}

class QdiskMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the fixture disks are scanned: the machine's own disk (refused as a
    // quorum disk by the lookup's own tests) would only slow every request.
    quvtest::RootDisk root;
    std::string no_root;
    if (quvtest::FindRootDisk(&root, &no_root) && unlink(("/sys/block/" + root.disk).c_str()) != 0) {
      ASSERT_EQ(ENOENT, errno);
    }
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "QD-M1", "", 1024)));
    quvtest::FixtureDisk dead = quvtest::ScsiDisk("sdv", "QD-DEAD");
    dead.loop = false;  // its node cannot be opened
    ASSERT_TRUE(_disks.Add(dead));
    // A sanitizer's own helper thread starts with the process's first thread;
    // the count is taken once the kernel has let that first thread go.
    pid_t first = 0;
    std::thread([&first]() { first = gettid(); }).join();
    ASSERT_TRUE(WaitFor([&]() { return access(("/proc/self/task/" + std::to_string(first)).c_str(), F_OK) != 0; }));
    _base_threads = Threads();
  }
  int Check(quv::QUVAgentQdiskMgr& mgr, const std::string& text) {
    QuvMessage m;
    m.pushMessage(text);
    return mgr.checkQdisk(&m);
  }
  int Add(quv::QUVAgentQdiskMgr& mgr, const std::string& text) {
    QuvMessage m;
    m.pushMessage(text);
    return mgr.addQdisk(&m);
  }
  uint64_t Counter(const std::string& disk, uint64_t start = kStart) {
    quv::QuvHaSimQdisk server(_disks.ImageOf(disk), start);
    uint64_t counter = 0;
    EXPECT_TRUE(server.ReadHeartbeat(&counter)) << server.LastError();
    return counter;
  }
  // Removes the device node of sdq (the heartbeat fails) or makes it again.
  void BreakSdq() {
    struct stat st;
    ASSERT_EQ(0, stat("/dev/sdq", &st));
    _sdq_dev = st.st_rdev;
    ASSERT_EQ(0, unlink("/dev/sdq"));
  }
  void MendSdq() { ASSERT_TRUE(quvtest::MakeNode("/dev/sdq", major(_sdq_dev), minor(_sdq_dev))); }
  // sdp, serial "QD-FZ": a disk that can be frozen. Its udev entry names a
  // file-system type, so that the disk search finds its type there and runs
  // no probe of the frozen disk (a probe that waits out its own time limit).
  bool AddFrozenCandidate() {
    quvtest::FixtureDisk disk = quvtest::ScsiDisk("sdp", "QD-FZ", "", 1024);
    disk.freezable = true;
    disk.udev.push_back("ID_FS_TYPE=quorum");
    return _disks.Add(disk);
  }

  quvtest::DiskFixtures _disks;
  int _base_threads = 0;
  dev_t _sdq_dev = 0;
};

// Codes of check and add, and what each leaves behind: threads and state.
TEST_F(QdiskMgrTest, RequestsAnswerTheirCodesAndOwnTheirThreads) {
  std::atomic<int> stops{0};
  quv::QUVAgentQdiskMgr mgr([&]() { return ++stops, 0; }, kPeriodMs);
  const struct {
    std::string text;
    int check;
  } checks[] = {
      {CheckText("QD-M1"), 0},
      {CheckText("QD-NONE"), 6048},
      {CheckText(""), 6048},
      {CheckText("QD-DEAD"), 6049},
      {"not json", 6047},
  };
  for (const auto& c : checks) EXPECT_EQ(c.check, Check(mgr, c.text)) << c.text;
  // A check assigns nothing.
  EXPECT_FALSE(mgr.is_init());
  EXPECT_TRUE(ThreadsAre(_base_threads));
  EXPECT_EQ(250, Add(mgr, "not json"));
  EXPECT_FALSE(mgr.is_init());
  EXPECT_EQ(1, mgr.heatbeatDownProc());
  EXPECT_TRUE(ThreadsAre(_base_threads));

  // Assigned: one heartbeat thread, whose counter advances on the disk.
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", kStart)));
  EXPECT_TRUE(mgr.is_init());
  EXPECT_TRUE(ThreadsAre(_base_threads + 1));
  ASSERT_TRUE(WaitFor([&]() { return Counter("sdq") >= 2; }));
  // Assigned again elsewhere: one thread, its count going on there. (Re-pointed
  // between two writes; a write slower than the add's wait for it would have
  // the new place written by a new thread, the old one ending after its write.)
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", kStart + 8192)));
  EXPECT_TRUE(ThreadsAre(_base_threads + 1));
  const uint64_t before = Counter("sdq");
  ASSERT_TRUE(WaitFor([&]() { return Counter("sdq", kStart + 8192) > before; }));
  EXPECT_EQ(before, Counter("sdq"));
  // Requests that fail before the open test change nothing.
  EXPECT_EQ(6048, Add(mgr, AddText("QD-NONE", kStart)));
  EXPECT_EQ(250, Add(mgr, "{\"serial_id\":\"QD-M1\",\"offset\":{}}"));
  EXPECT_TRUE(mgr.is_init());
  EXPECT_EQ(0, mgr.checkQdiskStatus());

  // Link down: the command thread, once however often the loss is reported.
  EXPECT_EQ(0, mgr.heatbeatDownProc());
  EXPECT_EQ(0, mgr.heatbeatDownProc());
  EXPECT_TRUE(ThreadsAre(_base_threads + 2));
  EXPECT_EQ(0, mgr.heatbeatRecoverProc());
  EXPECT_TRUE(ThreadsAre(_base_threads + 1));

  // A new disk that fails its open test: unset, the earlier thread stopped.
  EXPECT_EQ(0, mgr.heatbeatDownProc());
  EXPECT_EQ(6049, Add(mgr, AddText("QD-DEAD", kStart)));
  EXPECT_FALSE(mgr.is_init());
  EXPECT_TRUE(ThreadsAre(_base_threads));
  EXPECT_EQ(0, mgr.delQdisk());

  // A reconnection (delete, then link back) leaves nothing running.
  const uint64_t third = kStart + 16384;
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", third)));
  EXPECT_EQ(0, mgr.heatbeatDownProc());
  EXPECT_TRUE(ThreadsAre(_base_threads + 2));
  quvtest::CaptureFd err(2);
  // 0: both threads ended within the join bound.
  EXPECT_EQ(0, mgr.delQdisk());
  EXPECT_EQ(0, mgr.heatbeatRecoverProc());
  const std::string logged = err.Stop();
  EXPECT_FALSE(mgr.is_init());
  EXPECT_TRUE(ThreadsAre(_base_threads));
  EXPECT_NE(std::string::npos, logged.find("stop cmd thread.")) << logged;
  EXPECT_NE(std::string::npos, logged.find("stop timer thread.")) << logged;
  EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk is not been init.")) << logged;
  const uint64_t last = Counter("sdq", third);
  std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));
  EXPECT_EQ(last, Counter("sdq", third));
  EXPECT_EQ(0, mgr.checkQdiskStatus());
  EXPECT_EQ(0, stops.load());
}

TEST_F(QdiskMgrTest, StatusFailsWhileTheHeartbeatCannotBeWritten) {
  quv::QUVAgentQdiskMgr mgr([]() { return 0; }, kPeriodMs);
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", kStart)));
  EXPECT_EQ(0, mgr.checkQdiskStatus());
  BreakSdq();
  EXPECT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == -1; }));
  MendSdq();
  EXPECT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == 0; }));
}

// A quorum disk that stops answering, its heartbeat stuck in a write: the
// status reads failed, and a check or an add of that disk answers 6049 after
// the lock bound; a busy device is not an invalid disk, so the disk stays
// assigned with its heartbeat, which goes on once the disk answers again. A new
// disk added while the heartbeat is stuck (well within the join bound) gets a
// heartbeat thread of its own, never the stuck one.
TEST_F(QdiskMgrTest, AFrozenDiskReadsFailedARequestForItFailsAndANewDiskGetsAFreeHeartbeat) {
  const int kLockWaitMs = 300;
  // Far above what the add takes: it must not wait for the stuck thread.
  const int kJoinWaitMs = 10000;
  ASSERT_TRUE(AddFrozenCandidate());
  quv::QUVAgentQdiskMgr mgr([]() { return 0; }, kPeriodMs, kLockWaitMs, kJoinWaitMs);
  quvtest::ThawOnExit thaw(_disks);
  ASSERT_EQ(0, Add(mgr, AddText("QD-FZ", kStart)));
  ASSERT_TRUE(WaitFor([&]() { return Counter("sdp") >= 1; }));
  ASSERT_TRUE(_disks.Freeze("sdp"));
  EXPECT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == -1; }));

  // The search for the disk comes before the bound.
  quvtest::CaptureFd err(2);
  const struct {
    const char* what;
    std::function<int()> ask;
  } asks[] = {{"check", [&]() { return Check(mgr, CheckText("QD-FZ")); }},
              {"add again", [&]() { return Add(mgr, AddText("QD-FZ", kStart)); }}};
  for (const auto& ask : asks) {
    const auto begin = Clock::now();
    EXPECT_EQ(6049, ask.ask()) << ask.what;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), quvtest::AllowedSeconds(kLockWaitMs / 1000.0 + 3)) << ask.what;
    EXPECT_TRUE(mgr.is_init()) << ask.what;
  }
  // A short stall: once the disk answers, the same heartbeat goes on.
  ASSERT_TRUE(_disks.Thaw("sdp"));
  const uint64_t stalled = Counter("sdp");
  EXPECT_TRUE(WaitFor([&]() { return Counter("sdp") > stalled; }));
  EXPECT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == 0; }));
  EXPECT_TRUE(ThreadsAre(_base_threads + 1));

  // Stuck again: a new disk at once gets a heartbeat of its own.
  ASSERT_TRUE(_disks.Freeze("sdp"));
  ASSERT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == -1; }));
  auto begin = Clock::now();
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", kStart)));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), quvtest::AllowedSeconds(kJoinWaitMs / 1000.0));
  EXPECT_TRUE(WaitFor([&]() { return Counter("sdq") >= 2; }));
  EXPECT_EQ(0, mgr.checkQdiskStatus());
  // The frozen disk again: refused, and the new disk keeps its heartbeat.
  begin = Clock::now();
  EXPECT_EQ(6049, Add(mgr, AddText("QD-FZ", kStart)));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), quvtest::AllowedSeconds(kLockWaitMs / 1000.0 + 3));
  EXPECT_TRUE(mgr.is_init());
  const uint64_t kept = Counter("sdq");
  EXPECT_TRUE(WaitFor([&]() { return Counter("sdq") > kept; }));
  const std::string logged = err.Stop();
  EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk /dev/sdp is still busy after 300 ms")) << logged;
  EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk(/dev/sdp) is busy, it is not tested")) << logged;
  EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk timer thread is stuck in a write, left behind"))
      << logged;

  // The thaw lets the stuck thread end; the keeper then frees its object.
  ASSERT_TRUE(_disks.Thaw("sdp"));
  EXPECT_TRUE(WaitFor([&]() { return quv::QuvQdiskKeeper::Instance().Reap() == 0; }));
  EXPECT_TRUE(ThreadsAre(_base_threads + 1));
  EXPECT_EQ(0, mgr.delQdisk());
  EXPECT_TRUE(ThreadsAre(_base_threads));
}

// Removing a disk whose threads are stuck: a delete request and a reconnection
// (delete, then link back) return after the join bound, leave the stuck thread
// behind with a log line, and answer the removal as failed.
TEST_F(QdiskMgrTest, RemovingAFrozenDiskLeavesItsStuckThreadBehindWithinTheJoinBound) {
  // The thread that is not stuck may be waiting for the disk's lock when the
  // removal begins: it gives up long before the join bound, however busy the
  // machine.
  const int kLockWaitMs = 100;
  const int kJoinWaitMs = 1000;
  ASSERT_TRUE(AddFrozenCandidate());
  const struct {
    const char* what;
    bool link_down;
  } cases[] = {{"delete", false}, {"reconnection", true}};
  for (const auto& c : cases) {
    quv::QUVAgentQdiskMgr mgr([]() { return 0; }, kPeriodMs, kLockWaitMs, kJoinWaitMs);
    quvtest::ThawOnExit thaw(_disks);
    ASSERT_EQ(0, Add(mgr, AddText("QD-FZ", kStart))) << c.what;
    if (c.link_down) {
      ASSERT_EQ(0, mgr.heatbeatDownProc());
    }
    ASSERT_TRUE(WaitFor([&]() { return Counter("sdp") >= 1; })) << c.what;
    ASSERT_TRUE(_disks.Freeze("sdp"));
    EXPECT_TRUE(WaitFor([&]() { return mgr.checkQdiskStatus() == -1; })) << c.what;
    quvtest::CaptureFd err(2);
    const auto begin = Clock::now();
    EXPECT_EQ(-1, mgr.delQdisk()) << c.what;
    if (c.link_down) {
      EXPECT_EQ(0, mgr.heatbeatRecoverProc()) << c.what;
    }
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::string logged = err.Stop();
    EXPECT_GE(took, 0.9 * kJoinWaitMs / 1000) << c.what;
    EXPECT_LT(took, quvtest::AllowedSeconds(kJoinWaitMs / 1000.0 + 2)) << c.what;
    // With the link down, whichever of the two threads reached the disk first
    // is the one stuck; the other gives up on the disk's lock and ends.
    EXPECT_NE(std::string::npos, logged.find(" thread did not end within 1000 ms, left behind")) << c.what << logged;
    EXPECT_FALSE(mgr.is_init()) << c.what;
    EXPECT_EQ(0, mgr.checkQdiskStatus()) << c.what;
    EXPECT_EQ(1u, quv::QuvQdiskKeeper::Instance().Reap()) << c.what;
    ASSERT_TRUE(_disks.Thaw("sdp"));
    EXPECT_TRUE(WaitFor([&]() { return quv::QuvQdiskKeeper::Instance().Reap() == 0; })) << c.what;
    EXPECT_TRUE(ThreadsAre(_base_threads)) << c.what;
  }
}

// The connection handler's side: the requests over its dispatch, stop-all over
// its own managers when the link is down, and the monitor's report.
class StopCountingMgr : public quv::QuvAgentResMgr {
 public:
  explicit StopCountingMgr(std::atomic<int>* stops) : _stops(stops) {}
  int stopAllRes() override { return ++*_stops, 0; }

 private:
  std::atomic<int>* _stops;
};

// The handler with a quiet monitor; the test runs the quorum-disk checks itself.
class CapturingHandler : public quvtest::RecordingAgentHandler {
 public:
  CapturingHandler(const ResMgrTable& t, int qdisk_period_ms, int lock_wait_ms = quv::kQdiskLockWaitMs,
                   int join_wait_ms = quv::kQdiskJoinWaitMs)
      : RecordingAgentHandler(t, []() { return 0; }, 3600 * 1000, qdisk_period_ms, lock_wait_ms, join_wait_ms) {}
};

TEST_F(QdiskMgrTest, HandlerReportsFromTheSixthFailedCheckAndStopsAllFromTheDisk) {
  std::atomic<int> stops{0};
  quv::QUVAgentHandler::ResMgrTable table;
  for (auto& m : table) m = new StopCountingMgr(&stops);
  CapturingHandler handler(table, kPeriodMs);
  EXPECT_EQ(6048, handler.Ask(CheckText("QD-NONE")));
  EXPECT_EQ(0, handler.Ask(CheckText("QD-M1")));
  ASSERT_EQ(0, handler.Ask(AddText("QD-M1", kStart)));

  // Checks until the first one that finds the heartbeat failing (logged, not
  // reported): from then on every check fails while the node is missing.
  auto until_a_failed_check = [&]() {
    return WaitFor([&]() {
      quvtest::CaptureFd err(2);
      handler.CheckQdiskStatus();
      return err.Stop().find("Detected 0 anomalies for the qdisk status, not report to server") != std::string::npos;
    });
  };
  auto checks = [&](int n) {
    int last = 0;
    for (int i = 0; i < n; ++i) last = handler.CheckQdiskStatus();
    return last;
  };
  BreakSdq();
  ASSERT_TRUE(until_a_failed_check());
  EXPECT_EQ(0, checks(4));
  EXPECT_TRUE(handler.Take().empty());
  EXPECT_EQ(-1, checks(1));
  EXPECT_EQ(-1, checks(1));
  std::vector<quvtest::SentPacket> sent = handler.Take();
  ASSERT_EQ(2u, sent.size());
  for (const quvtest::SentPacket& packet : sent) {
    const std::string& text = packet.text;
    EXPECT_EQ(0u, packet.seq);
    EXPECT_EQ(4, packet.type);
    Json::Value v;
    std::istringstream(text) >> v;
    EXPECT_EQ(3, v["control_type"].asInt()) << text;
    EXPECT_EQ(0, v["control_code"].asInt()) << text;
    EXPECT_EQ(-1, v["error_code"].asInt()) << text;
  }
  // One good check starts the count again (failed checks report until then).
  MendSdq();
  EXPECT_TRUE(WaitFor([&]() { return checks(1) == 0; }));
  handler.Take();
  BreakSdq();
  ASSERT_TRUE(until_a_failed_check());
  EXPECT_EQ(0, checks(4));
  EXPECT_TRUE(handler.Take().empty());
  EXPECT_EQ(-1, checks(1));
  EXPECT_EQ(1u, handler.Take().size());
  MendSdq();

  // The link is down: the server's stop-all runs over the handler's managers.
  handler.OnClose(nullptr);
  quv::QuvHaSimQdisk server(_disks.ImageOf("sdq"), kStart);
  ASSERT_TRUE(server.WriteCommand(21, quv::kQuvHaSimQdiskStopAll));
  EXPECT_TRUE(WaitFor([&]() {
    uint32_t seq = 0, result = 1;
    return server.ReadAnswer(&seq, &result) && seq == 21 && result == 0;
  }));
  EXPECT_EQ(4, stops.load());
  // Deleting the disk over the dispatch ends both threads.
  EXPECT_EQ(0, handler.Ask("{\"control_type\":4,\"control_code\":4}"));
  const uint64_t last = Counter("sdq");
  std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));
  EXPECT_EQ(last, Counter("sdq"));
}

// A stop-all from the disk that still runs when the handler shuts down: its
// command thread is left behind after the join bound, and the managers it
// walks are not freed under it; it finishes on them afterwards.
class BlockingStopMgr : public quv::QuvAgentResMgr {
 public:
  BlockingStopMgr(std::atomic<int>* inside, std::atomic<bool>* release, std::atomic<int>* destroyed)
      : _inside(inside), _release(release), _destroyed(destroyed) {}
  ~BlockingStopMgr() override { ++*_destroyed; }
  int stopAllRes() override {
    ++*_inside;
    while (!*_release) std::this_thread::sleep_for(milliseconds(5));
    return 0;
  }

 private:
  std::atomic<int>* _inside;
  std::atomic<bool>* _release;
  std::atomic<int>* _destroyed;
};

// A handler over four BlockingStopMgr, sdq assigned, the link lost and the
// server's stop-all `seq` under way (held in the first manager).
struct HeldStopAll {
  std::atomic<int> inside{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> release{false};
  quv::QUVAgentHandler::ResMgrTable table;
  std::unique_ptr<CapturingHandler> handler;

  ::testing::AssertionResult Start(const std::string& image, uint32_t seq, int lock_wait_ms, int join_wait_ms) {
    for (auto& m : table) m = new BlockingStopMgr(&inside, &release, &destroyed);
    handler.reset(new CapturingHandler(table, kPeriodMs, lock_wait_ms, join_wait_ms));
    if (handler->Ask(AddText("QD-M1", kStart)) != 0) return ::testing::AssertionFailure() << "add";
    handler->OnClose(nullptr);
    if (!quv::QuvHaSimQdisk(image, kStart).WriteCommand(seq, quv::kQuvHaSimQdiskStopAll)) {
      return ::testing::AssertionFailure() << "command";
    }
    if (!WaitFor([&]() { return inside.load() == 1; })) return ::testing::AssertionFailure() << "no stop-all";
    return ::testing::AssertionSuccess();
  }
};

// The teardown calls Shutdown three times (the shell, the agent's destructor,
// the handler's own): one deadline holds for them all.
TEST_F(QdiskMgrTest, AStopAllStillRunningAtShutdownKeepsTheManagersItWalks) {
  const int kJoinWaitMs = 4000;
  const int kDeadlineMs = 600;
  HeldStopAll held;
  // On every way out, the stop-all is let go before the managers are freed.
  quvtest::LetGoOnExit let_go(&held.release);
  ASSERT_TRUE(held.Start(_disks.ImageOf("sdq"), 31, 300, kJoinWaitMs));
  const quv::QUVAgentHandler::ResMgrTable kept = held.table;
  quv::QuvHaSimQdisk server(_disks.ImageOf("sdq"), kStart);

  quvtest::CaptureFd err(2);
  const auto begin = Clock::now();
  held.handler->BeginShutdown();
  held.handler->Shutdown(Clock::now() + milliseconds(kDeadlineMs));
  const double first = std::chrono::duration<double>(Clock::now() - begin).count();
  held.handler->Shutdown();
  held.handler.reset();
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::string logged = err.Stop();
  EXPECT_GE(first, 0.9 * kDeadlineMs / 1000);
  EXPECT_LT(took, quvtest::AllowedSeconds(kJoinWaitMs / 1000.0));
  EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk cmd thread did not end within ")) << logged;
  EXPECT_NE(std::string::npos, logged.find("ERROR:a stop all from the quorum disk still runs in a thread left behind"))
      << logged;
  EXPECT_NE(std::string::npos, logged.find("the resource managers are left in place")) << logged;
  EXPECT_EQ(0, held.destroyed.load());

  held.release = true;
  EXPECT_TRUE(WaitFor([&]() { return quv::QuvQdiskKeeper::Instance().Reap() == 0; }));
  // It walked all four and answered; no other stop-all ran.
  EXPECT_EQ(4, held.inside.load());
  uint32_t seq = 0, result = 1;
  EXPECT_TRUE(server.ReadAnswer(&seq, &result));
  EXPECT_EQ(31u, seq);
  EXPECT_EQ(0u, result);
  for (quv::QuvAgentResMgr* m : kept) delete m;
  EXPECT_EQ(4, held.destroyed.load());
  EXPECT_TRUE(ThreadsAre(_base_threads));
}

// A reconnection while a stop-all read from the disk still runs: the handshake
// goes out only once it has ended (however long past the join bound). The disk
// deleted and added again, the next outage's command thread starts at sequence
// 0: the block still on the disk runs again and is answered, once (as a server
// that counts its commands per outage wants); the server's next command too.
TEST_F(QdiskMgrTest, AReconnectionWaitsForAStopAllFromTheDiskAndTheNextOutageRunsTheBlockAgain) {
  const int kJoinWaitMs = 400;
  HeldStopAll held;
  quvtest::LetGoOnExit let_go_early(&held.release);
  ASSERT_TRUE(held.Start(_disks.ImageOf("sdq"), 41, 300, kJoinWaitMs));
  CapturingHandler& handler = *held.handler;
  quv::QuvHaSimQdisk server(_disks.ImageOf("sdq"), kStart);
  handler.Take();

  std::thread link_back([&]() { handler.OnConnect(); });
  quvtest::LetGoOnExit let_go(&held.release, &link_back);
  std::this_thread::sleep_for(milliseconds(3 * kJoinWaitMs));
  EXPECT_TRUE(handler.Take().empty()) << "no handshake while the stop-all runs";
  held.release = true;
  link_back.join();
  std::vector<quvtest::SentPacket> sent = handler.Take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0].type);
  EXPECT_EQ(4, held.inside.load());

  // The reconnection deleted the disk; the server adds it again, and the link
  // goes down again.
  ASSERT_TRUE(server.WriteSector(quv::kQuvHaSimQdiskAnswerSector, std::vector<uint8_t>(512, 0)));
  ASSERT_EQ(0, handler.Ask(AddText("QD-M1", kStart)));
  handler.OnClose(nullptr);
  auto answered = [&](uint32_t want) {
    return WaitFor([&]() {
      uint32_t seq = 0, result = 1;
      return server.ReadAnswer(&seq, &result) && seq == want && result == 0;
    });
  };
  EXPECT_TRUE(answered(41));
  EXPECT_EQ(8, held.inside.load());
  std::string polled;
  EXPECT_TRUE(WaitFor([&]() {
    quvtest::CaptureFd err(2);
    std::this_thread::sleep_for(milliseconds(5 * kPeriodMs));
    polled += err.Stop();
    return polled.find("ERROR:the seq(41) is invalid or equal last seq(41)") != std::string::npos;
  })) << polled;
  EXPECT_EQ(8, held.inside.load());
  ASSERT_TRUE(server.WriteCommand(42, quv::kQuvHaSimQdiskStopAll));
  EXPECT_TRUE(answered(42));
  EXPECT_EQ(12, held.inside.load());
  handler.OnConnect();
  EXPECT_EQ(1u, handler.Take().size());
  EXPECT_EQ(12, held.inside.load());
}

// The handler's reconnection with the quorum disk frozen and the link down:
// the handshake goes out after the join bound, the disk forgotten, a stuck
// thread left behind.
TEST_F(QdiskMgrTest, AReconnectionSendsItsHandshakeWithinTheJoinBoundWhileTheDiskIsFrozen) {
  // As above: the thread that is not stuck gives up on the disk's lock long
  // before the join bound.
  const int kLockWaitMs = 100;
  const int kJoinWaitMs = 1000;
  ASSERT_TRUE(AddFrozenCandidate());
  std::atomic<int> stops{0};
  quv::QUVAgentHandler::ResMgrTable table;
  for (auto& m : table) m = new StopCountingMgr(&stops);
  CapturingHandler handler(table, kPeriodMs, kLockWaitMs, kJoinWaitMs);
  quvtest::ThawOnExit thaw(_disks);
  ASSERT_EQ(0, handler.Ask(AddText("QD-FZ", kStart)));
  handler.OnClose(nullptr);
  ASSERT_TRUE(WaitFor([&]() { return Counter("sdp") >= 1; }));
  ASSERT_TRUE(_disks.Freeze("sdp"));
  ASSERT_TRUE(WaitFor([&]() { return quvtest::StuckThreads() == 1; }));
  handler.Take();

  const auto begin = Clock::now();
  handler.OnConnect();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), quvtest::AllowedSeconds(kJoinWaitMs / 1000.0 + 2));
  std::vector<quvtest::SentPacket> sent = handler.Take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0].type);
  EXPECT_EQ(1u, quv::QuvQdiskKeeper::Instance().Reap());
  EXPECT_EQ(0, stops.load());
  ASSERT_TRUE(_disks.Thaw("sdp"));
  EXPECT_TRUE(WaitFor([&]() { return quv::QuvQdiskKeeper::Instance().Reap() == 0; }));
}

// Every operation from several threads at once, the command thread running
// stop-alls meanwhile; the sanitizer build watches the memory.
TEST_F(QdiskMgrTest, StressFromManyThreads) {
  std::atomic<int> stops{0};
  quv::QUVAgentQdiskMgr mgr([&]() { return ++stops, 0; }, 1);
  // Thousands of operations: only errors reach the output.
  const int level = bl::BlLogManager::Instance().GetOutputLevel();
  bl::BlLogManager::Instance().SetOutputLevel(bl::BL_LOG_LEVEL_ERROR + 1);
  std::atomic<bool> done{false};
  // The disk is set and the link down from the start, so the command thread
  // runs while the workers begin.
  ASSERT_TRUE(quv::QuvHaSimQdisk(_disks.ImageOf("sdq"), kStart).WriteCommand(1, 1));
  ASSERT_EQ(0, Add(mgr, AddText("QD-M1", kStart)));
  ASSERT_EQ(0, mgr.heatbeatDownProc());
  ASSERT_TRUE(WaitFor([&]() { return stops.load() > 0; }));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w]() {
      std::mt19937 rng(static_cast<unsigned>(w) + 1);
      while (!done) {
        // Requests that scan the disks are the slow ones: one turn in ten.
        switch (rng() % 40) {
          case 0: Add(mgr, AddText("QD-M1", rng() % 2 ? kStart : kStart + 8192)); break;
          case 1: Add(mgr, AddText("QD-DEAD", kStart)); break;
          case 2: Check(mgr, CheckText("QD-M1")); break;
          case 3: Add(mgr, "not json"); break;
          default:
            switch (rng() % 4) {
              case 0: mgr.delQdisk(); break;
              case 1: mgr.heatbeatDownProc(); break;
              case 2: mgr.heatbeatRecoverProc(); break;
              default: mgr.checkQdiskStatus(); break;
            }
        }
      }
    });
  }
  workers.emplace_back([&]() {
    uint32_t seq = 1;
    while (!done) {
      for (uint64_t start : {kStart, kStart + 8192}) quv::QuvHaSimQdisk(_disks.ImageOf("sdq"), start).WriteCommand(++seq, 1);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::this_thread::sleep_for(milliseconds(2500));
  done = true;
  for (std::thread& t : workers) t.join();
  bl::BlLogManager::Instance().SetOutputLevel(level);
  EXPECT_EQ(0, mgr.delQdisk());
  EXPECT_FALSE(mgr.is_init());
  EXPECT_TRUE(ThreadsAre(_base_threads));
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
