// The quorum disk's heartbeat and command threads on a fixture disk (a loop
// device) inside a private mount namespace. The test plays the HA server
// through the loop device's backing file with the simulated server's own byte
// encoding, and breaks the disk through a symbolic link it can switch, or
// freezes it (every transfer then blocks in the kernel, as on a lost SAN path).
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_test_support.h"
#include "bl_wire_magic.h"
#include "quv_agent_qdisk_cmd.h"
#include "quv_agent_qdisk_timer.h"
#include "quv_hasim_qdisk.h"
#include "quv_test_disks.h"
#include "quv_test_load.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const uint64_t kStart = 64 * 1024;
const int kNeverMs = 3600 * 1000;  // a period that never ends within a test

class QdiskThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "QD-THREADS", "", 1024)));
    _image = _disks.ImageOf("sdq");
    _link = _tmp / "qdisk";
    Point("/dev/sdq");
  }
  // The device path the agent uses leads to `target` from now on.
  void Point(const std::string& target) {
    unlink(_link.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), _link.c_str()));
  }
  uint64_t Counter(uint64_t start = kStart) {
    quv::QuvHaSimQdisk server(_image, start);
    uint64_t counter = 0;
    EXPECT_TRUE(server.ReadHeartbeat(&counter)) << server.LastError();
    return counter;
  }
  void Answer(uint32_t* seq, uint32_t* result) {
    quv::QuvHaSimQdisk server(_image, kStart);
    EXPECT_TRUE(server.ReadAnswer(seq, result)) << server.LastError();
  }
  void ClearAnswer() {
    quv::QuvHaSimQdisk server(_image, kStart);
    ASSERT_TRUE(server.WriteSector(quv::kQuvHaSimQdiskAnswerSector, std::vector<uint8_t>(512, 0)))
        << server.LastError();
  }
  void Command(uint32_t seq, uint32_t cmd, uint32_t magic = QUV_QDISK_MAGIC_NUM) {
    quv::QuvHaSimQdisk server(_image, kStart);
    ASSERT_TRUE(server.WriteCommand(seq, cmd, 30, magic)) << server.LastError();
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, milliseconds limit = milliseconds(5000)) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  // How long StopThread and JoinThread take together.
  static double StopSeconds(bl::BlThread* thread) {
    const auto begin = Clock::now();
    thread->StopThread();
    thread->JoinThread();
    return std::chrono::duration<double>(Clock::now() - begin).count();
  }

  quvtest::DiskFixtures _disks;
  quvtest::TempDir _tmp;
  std::string _image;
  std::string _link;
};

TEST_F(QdiskThreadTest, HeartbeatCountsFailedWritesAndLosesAccessOnTheFourth) {
  quv::QUVAgentQdiskTimer timer(_link, kStart, kNeverMs);
  EXPECT_TRUE(timer.is_init());
  quvtest::CaptureFd err(2);
  timer.doTimer();
  EXPECT_EQ(0u, Counter());
  EXPECT_TRUE(timer.GetQdiskAccess());
  Point("/dev/quv-missing");
  const struct {
    bool access;
    int times;
  } after[] = {{true, 1}, {true, 2}, {true, 3}, {false, 4}, {false, 5}};
  for (const auto& want : after) {
    timer.doTimer();
    EXPECT_EQ(want.access, timer.GetQdiskAccess()) << want.times;
    EXPECT_EQ(want.times, timer.getAbnormalTimes());
  }
  Point("/dev/sdq");
  timer.doTimer();
  EXPECT_TRUE(timer.GetQdiskAccess());
  EXPECT_EQ(0, timer.getAbnormalTimes());
  // The counter moved on with every attempt, failed or not.
  EXPECT_EQ(6u, Counter());
  const std::string logged = err.Stop();
  EXPECT_NE(std::string::npos, logged.find("WARNNING: qdisk write time stamp failed, errno = FFFFFFFF")) << logged;
  EXPECT_NE(std::string::npos, logged.find("write time stamp(0) offset(66048) ret 0")) << logged;
  EXPECT_NE(std::string::npos, logged.find("write time stamp(5) offset(66048) ret -1")) << logged;
  EXPECT_EQ(std::string::npos, logged.find("write time stamp(6)")) << logged;
}

TEST_F(QdiskThreadTest, RepointingKeepsTheCounterAndRestoresAccess) {
  quv::QUVAgentQdiskTimer timer("/dev/quv-missing", kStart, kNeverMs);
  for (int i = 0; i < 4; ++i) timer.doTimer();
  ASSERT_FALSE(timer.GetQdiskAccess());
  quvtest::CaptureFd err(2);
  const uint64_t other = kStart + 8192;
  // Between two writes: re-pointed at once.
  EXPECT_TRUE(timer.Repoint(_link, other, 0));
  const std::string logged = err.Stop();
  const size_t again = logged.find("warnning:the quorum disk has already been init,init again");
  const size_t setup = logged.find("init timer :disk(" + _link + ") time_val(3600000) offset(74240)");
  EXPECT_NE(std::string::npos, again) << logged;
  EXPECT_NE(std::string::npos, setup) << logged;
  EXPECT_LT(again, setup);
  EXPECT_TRUE(timer.GetQdiskAccess());
  EXPECT_EQ(0, timer.getAbnormalTimes());
  timer.doTimer();
  EXPECT_EQ(4u, Counter(other));
  EXPECT_EQ(0u, Counter(kStart));
}

TEST_F(QdiskThreadTest, HeartbeatThreadWritesEveryPeriodAndStopsAtOnce) {
  {
    quv::QUVAgentQdiskTimer timer(_link, kStart, 20);
    ASSERT_TRUE(timer.StartThread());
    EXPECT_TRUE(WaitFor([&]() { return Counter() >= 3; }));
    EXPECT_LT(StopSeconds(&timer), 1.0);
    const uint64_t last = Counter();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(last, Counter());
  }
  // The first write comes one period after the start; a stop during that wait
  // ends the thread without one.
  const uint64_t other = kStart + 8192;
  quv::QUVAgentQdiskTimer idle(_link, other, kNeverMs);
  ASSERT_TRUE(idle.StartThread());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(StopSeconds(&idle), 1.0);
  std::vector<uint8_t> sector;
  quv::QuvHaSimQdisk server(_image, other);
  ASSERT_TRUE(server.ReadSector(quv::kQuvHaSimQdiskHeartbeatSector, &sector));
  EXPECT_EQ(std::vector<uint8_t>(512, 0), sector);
}

TEST_F(QdiskThreadTest, EachNewCommandRunsOnceAndIsAnswered) {
  std::atomic<int> stops{0};
  std::atomic<bool> disk_lock_free{true};
  auto stop_all = [&]() {
    ++stops;
    // The disk's lock is never held while the stop runs.
    QuvQdiskDeviceHold disk(_link, 0);
    if (!disk.held()) disk_lock_free = false;
    return 6041;
  };
  auto gate = std::make_shared<quv::QuvQdiskCmdGate>();
  quv::QUVAgentQdiskCmd cmd(_link, kStart, stop_all, kNeverMs, quv::kQdiskLockWaitMs, gate);
  const struct {
    const char* what;
    bool write;
    uint32_t magic, seq, code;
    int rc, stops;
    uint32_t answer_seq, answer_result;
    const char* line;
  } steps[] = {
      {"zeroed block", false, 0, 0, 0, -1, 0, 0, 0, "ERROR: the magic number(0) is invalid"},
      {"wrong magic", true, 0x12345678, 5, 1, -1, 0, 0, 0, "ERROR: the magic number(305419896) is invalid"},
      {"sequence 0", true, QUV_QDISK_MAGIC_NUM, 0, 1, -1, 0, 0, 0, "ERROR:the seq(0) is invalid or equal last seq(0)"},
      {"stop all", true, QUV_QDISK_MAGIC_NUM, 7, 1, 0, 1, 7, 6041, "INFO:stop all resource, ret = 6041"},
      {"seen before", false, 0, 0, 0, -1, 1, 7, 6041, "ERROR:the seq(7) is invalid or equal last seq(7)"},
      {"next stop all", true, QUV_QDISK_MAGIC_NUM, 8, 1, 0, 2, 8, 6041, "INFO:cmd(1) proc ret = 6041"},
      {"unknown command", true, QUV_QDISK_MAGIC_NUM, 9, 2, 0, 2, 9, 0xFFFFFFFFu, "ERROR:unkown cmd"},
  };
  for (const auto& step : steps) {
    if (step.write) Command(step.seq, step.code, step.magic);
    quvtest::CaptureFd err(2);
    EXPECT_EQ(step.rc, cmd.doCheckCmd()) << step.what;
    const std::string logged = err.Stop();
    EXPECT_EQ(step.stops, stops.load()) << step.what;
    uint32_t seq = 0, result = 0;
    Answer(&seq, &result);
    EXPECT_EQ(step.answer_seq, seq) << step.what;
    EXPECT_EQ(step.answer_result, result) << step.what;
    EXPECT_NE(std::string::npos, logged.find(step.line)) << step.what << logged;
  }
  // The next outage has a new object, which starts at sequence 0: the block
  // still on the disk runs again and is answered, once.
  Command(10, 1);
  EXPECT_EQ(0, cmd.doCheckCmd());
  EXPECT_EQ(3, stops.load());
  ClearAnswer();
  quv::QUVAgentQdiskCmd next(_link, kStart, stop_all, kNeverMs, quv::kQdiskLockWaitMs, gate);
  EXPECT_EQ(0, next.doCheckCmd());
  EXPECT_EQ(4, stops.load());
  uint32_t seq = 0, result = 0;
  Answer(&seq, &result);
  EXPECT_EQ(10u, seq);
  EXPECT_EQ(6041u, result);
  EXPECT_EQ(-1, next.doCheckCmd());
  EXPECT_EQ(4, stops.load());
  EXPECT_TRUE(disk_lock_free.load());
}

TEST_F(QdiskThreadTest, AnAnswerThatCannotBeWrittenIsNotRunAgain) {
  // The disk ends where the answer sector would begin.
  ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdr", "QD-SHORT", "", (kStart + 1024) / 512)));
  quv::QuvHaSimQdisk server(_disks.ImageOf("sdr"), kStart);
  ASSERT_TRUE(server.WriteCommand(3, 1));
  int stops = 0;
  quv::QUVAgentQdiskCmd cmd("/dev/sdr", kStart, [&]() { return ++stops, 0; }, kNeverMs);
  quvtest::CaptureFd err(2);
  EXPECT_EQ(-1, cmd.doCheckCmd());
  EXPECT_EQ(-1, cmd.doCheckCmd());
  const std::string logged = err.Stop();
  EXPECT_EQ(1, stops);
  EXPECT_NE(std::string::npos, logged.find("ERROR:can not write disk /dev/sdr offset(66560)")) << logged;
  EXPECT_NE(std::string::npos, logged.find("INFO:send cmd (0) proc ret = -1")) << logged;
}

// The gate of the command objects: one command at a time (a reconnection's
// handshake waits for it), none once closed, none from a thread asked to stop.
// The next outage's object that reads the block while an earlier object's
// stop-all still runs takes nothing of it (neither remembered nor answered)
// and runs it at its first poll after that stop-all has ended.
TEST_F(QdiskThreadTest, TheGateRunsOneCommandAtATimeAndNoneOnceClosed) {
  auto gate = std::make_shared<quv::QuvQdiskCmdGate>();
  std::atomic<int> stops{0};
  std::atomic<bool> release{false};
  // Each stop answers its own number, so the answers tell them apart.
  auto blocking = [&]() {
    const int n = ++stops;
    while (!release) std::this_thread::sleep_for(milliseconds(5));
    return 6040 + n;
  };
  quv::QUVAgentQdiskCmd first(_link, kStart, blocking, kNeverMs, quv::kQdiskLockWaitMs, gate);
  Command(3, 1);
  std::thread running([&]() { first.doCheckCmd(); });
  quvtest::LetGoOnExit let_go(&release, &running);
  ASSERT_TRUE(WaitFor([&]() { return stops.load() == 1; }));

  quv::QUVAgentQdiskCmd second(_link, kStart, blocking, kNeverMs, quv::kQdiskLockWaitMs, gate);
  quvtest::CaptureFd err(2);
  for (int poll = 0; poll < 2; ++poll) EXPECT_EQ(-1, second.doCheckCmd()) << poll;
  uint32_t seq = 0, result = 0;
  Answer(&seq, &result);
  EXPECT_EQ(0u, seq);
  EXPECT_EQ(0u, result);
  EXPECT_EQ(1, stops.load());
  // The wait for it ends when it has run.
  std::atomic<bool> idle{false};
  std::thread waiter([&]() { idle = gate->WaitIdle(); });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(idle.load());
  release = true;
  running.join();
  waiter.join();
  EXPECT_TRUE(idle.load());
  Answer(&seq, &result);
  EXPECT_EQ(3u, seq);
  EXPECT_EQ(6041u, result);
  EXPECT_EQ(0, second.doCheckCmd());
  EXPECT_EQ(2, stops.load());
  Answer(&seq, &result);
  EXPECT_EQ(3u, seq);
  EXPECT_EQ(6042u, result);
  EXPECT_EQ(-1, second.doCheckCmd());
  EXPECT_EQ(2, stops.load());

  // A thread asked to stop runs nothing and answers nothing.
  Command(5, 1);
  second.StopThread();
  EXPECT_EQ(-1, second.doCheckCmd());
  Answer(&seq, &result);
  EXPECT_EQ(3u, seq);
  // Closed: answered -1, not run.
  EXPECT_TRUE(gate->Close(Clock::now()));
  Command(6, 1);
  EXPECT_EQ(0, first.doCheckCmd());
  Answer(&seq, &result);
  EXPECT_EQ(6u, seq);
  EXPECT_EQ(0xFFFFFFFFu, result);
  EXPECT_EQ(2, stops.load());
  const std::string logged = err.Stop();
  EXPECT_NE(std::string::npos,
            logged.find("INFO:a cmd from the quorum disk still runs, cmd(1) seq(3) is read again at the next poll"))
      << logged;
  EXPECT_NE(std::string::npos, logged.find("INFO:cmd(1) seq(5) not run, the cmd thread is stopping")) << logged;
  EXPECT_NE(std::string::npos, logged.find("ERROR:the agent is stopping, cmd(1) seq(6) is not run")) << logged;
}

TEST_F(QdiskThreadTest, CommandThreadPollsRunsTheStopOnItsOwnThreadAndStopsAtOnce) {
  std::atomic<int> stops{0};
  std::atomic<bool> on_main{false};
  const std::thread::id main_id = std::this_thread::get_id();
  quv::QUVAgentQdiskCmd cmd(_link, kStart, [&]() {
    if (std::this_thread::get_id() == main_id) on_main = true;
    return ++stops, 0;
  }, 20);
  ASSERT_TRUE(cmd.StartThread());
  Command(11, 1);
  EXPECT_TRUE(WaitFor([&]() {
    uint32_t seq = 0, result = 1;
    Answer(&seq, &result);
    return seq == 11 && result == 0;
  }));
  std::this_thread::sleep_for(milliseconds(100));  // several more polls
  EXPECT_EQ(1, stops.load());
  EXPECT_FALSE(on_main.load());
  EXPECT_LT(StopSeconds(&cmd), 1.0);

  quv::QUVAgentQdiskCmd idle(_link, kStart, [&]() { return ++stops, 0; }, kNeverMs);
  ASSERT_TRUE(idle.StartThread());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(StopSeconds(&idle), 1.0);
  EXPECT_EQ(1, stops.load());
}

// The disk stops answering under a running heartbeat: the write it is stuck in
// counts as one failure for each period it lasts, and it holds up only the
// transfers of its own disk, each of which gives up after the lock bound.
TEST_F(QdiskThreadTest, AWriteStuckInTheKernelCountsAsFailedAndHoldsUpOnlyItsDisk) {
  const int kPeriodMs = 100;
  const int kLockWaitMs = 300;
  quvtest::FixtureDisk frozen = quvtest::ScsiDisk("sdp", "QD-FROZEN", "", 1024);
  frozen.freezable = true;
  ASSERT_TRUE(_disks.Add(frozen));
  quv::QuvHaSimQdisk server(_disks.ImageOf("sdp"), kStart);
  ASSERT_TRUE(server.WriteCommand(5, 1));
  int stops = 0;
  quv::QUVAgentQdiskCmd cmd("/dev/sdp", kStart, [&]() { return ++stops, 0; }, kNeverMs, kLockWaitMs);
  quv::QUVAgentQdiskTimer timer("/dev/sdp", kStart, kPeriodMs, kLockWaitMs);
  quvtest::ThawOnExit thaw(_disks);
  ASSERT_TRUE(timer.StartThread());
  ASSERT_TRUE(WaitFor([&]() {
    uint64_t c = 0;
    return server.ReadHeartbeat(&c) && c >= 1;
  }));
  EXPECT_TRUE(timer.GetQdiskAccess());

  ASSERT_TRUE(_disks.Freeze("sdp"));
  ASSERT_TRUE(WaitFor([&]() { return quvtest::StuckThreads() == 1; }));
  // Each period under way counts; access is lost from the fourth.
  ASSERT_TRUE(WaitFor([&]() { return timer.getAbnormalTimes() >= 3; }));
  EXPECT_TRUE(WaitFor([&]() { return !timer.GetQdiskAccess(); }));
  EXPECT_GE(timer.getAbnormalTimes(), 4);
  // A thread inside a transfer never serves another disk: not re-pointed.
  EXPECT_FALSE(timer.Repoint(_link, kStart, 50));

  // A poll of the command block and an answer on the same disk each give up
  // after the lock bound, and no command runs.
  const struct {
    const char* what;
    std::function<int()> call;
    const char* line;
  } held_up[] = {
      {"poll", [&]() { return cmd.doCheckCmd(); }, "ERROR:can not read disk /dev/sdp offset(65536)"},
      {"answer", [&]() { return cmd.sendCmd(qdisk_data_client{5, 0}); },
       "ERROR:can not write disk /dev/sdp offset(66560)"},
  };
  for (const auto& call : held_up) {
    quvtest::CaptureFd err(2);
    const auto begin = Clock::now();
    EXPECT_EQ(-1, call.call()) << call.what;
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::string logged = err.Stop();
    EXPECT_GE(took, 0.9 * kLockWaitMs / 1000) << call.what;
    EXPECT_LT(took, quvtest::AllowedSeconds(kLockWaitMs / 1000.0 + 2)) << call.what;
    EXPECT_NE(std::string::npos, logged.find("ERROR:the quorum disk /dev/sdp is still busy after 300 ms")) << logged;
    EXPECT_NE(std::string::npos, logged.find(call.line)) << logged;
  }
  EXPECT_EQ(0, stops);
  // Another disk's heartbeat is not held up.
  quv::QUVAgentQdiskTimer other(_link, kStart, kNeverMs, kLockWaitMs);
  other.doTimer();
  EXPECT_TRUE(other.GetQdiskAccess());
  EXPECT_EQ(0u, Counter());
  EXPECT_EQ(1, quvtest::StuckThreads());

  // The thaw lets the write land: the heartbeat goes on, its failures forgotten.
  ASSERT_TRUE(_disks.Thaw("sdp"));
  EXPECT_TRUE(WaitFor([&]() { return timer.GetQdiskAccess() && timer.getAbnormalTimes() == 0; }));
  uint64_t before = 0;
  ASSERT_TRUE(server.ReadHeartbeat(&before));
  EXPECT_TRUE(WaitFor([&]() {
    uint64_t c = 0;
    return server.ReadHeartbeat(&c) && c > before;
  }));
  // Every write of the running heartbeat passes through state D for a moment;
  // a thread still stuck never leaves it.
  EXPECT_TRUE(WaitFor([&]() { return quvtest::StuckThreads() == 0; }));
  EXPECT_LT(StopSeconds(&timer), 1.0);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
