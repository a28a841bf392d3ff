// The monitor thread's passes over the connection handler while the quorum disk
// fails: a fixture disk (a loop device shown as SCSI disk "sdq") inside a
// private mount namespace, broken by removing its device node and mended by
// making the node again. The handler's monitor runs its passes one at a time,
// when the test asks for one, through the handler's tick, and the heartbeat
// thread writes only when the test lets it, through its pace: each pass sees
// the writes the test made happen before it, however slowly the threads run.
// The resource managers are the interface's defaults (nothing held, nothing
// abnormal) that count the checks. Kept apart from the monitor's unit tests: it
// needs root.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bl_test_support.h"
#include "quv_agent_handler.h"
#include "quv_test_agent_handler.h"
#include "quv_test_disks.h"

namespace {

const uint64_t kStart = 64 * 1024;
// The heartbeat's period only measures a write under way here (the pace says
// when writes happen): long enough that no write, however slow, counts twice.
const int kHeartbeatPeriodMs = 600 * 1000;
// Bounds the wait for a pass or a heartbeat write the test asked for; not a
// measure of speed.
const auto kSettleLimit = std::chrono::seconds(60);

const char kNotReported[] = "anomalies for the qdisk status, not report to server";
const char kReported[] = "Detected 5 anomalies for the qdisk status, report qdisk error to server";

std::string Failures(int count) { return "Detected " + std::to_string(count) + " " + kNotReported; }

// Lets the monitor thread run one pass of the handler per request; its tick
// waits here in between. Open() lets every later tick return at once, so the
// monitor can be stopped.
class PassGate {
 public:
  quv::QuvAgentMonitor::Tick Tick() {
    return [this]() {
      std::unique_lock<std::mutex> g(_mu);
      _cv.wait(g, [this] { return _open || _asked > _done; });
      if (_open) return 0;
      const int ret = _handler->CheckSourceStatus();
      ++_done;
      _cv.notify_all();
      return ret;
    };
  }
  void Attach(quv::QUVAgentHandler* handler) {
    std::lock_guard<std::mutex> g(_mu);
    _handler = handler;
  }
  // One pass on the monitor thread; false when it did not end in time.
  bool Pass() {
    std::unique_lock<std::mutex> g(_mu);
    ++_asked;
    _cv.notify_all();
    return _cv.wait_for(g, kSettleLimit, [this] { return _done == _asked; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(_mu);
    _open = true;
    _cv.notify_all();
  }

 private:
  std::mutex _mu;
  std::condition_variable _cv;
  quv::QUVAgentHandler* _handler = nullptr;
  long _asked = 0;
  long _done = 0;
  bool _open = false;
};

// The heartbeat thread's pace: it writes only when the test lets it, and the
// test learns when each write has ended (the thread asks for the next one).
// For one heartbeat thread.
class HeartbeatPace : public quv::QuvQdiskPace {
 public:
  bool Next(const quv::QuvQdiskThread& thread) override {
    std::unique_lock<std::mutex> g(_mu);
    ++_asks;
    _cv.notify_all();
    _cv.wait(g, [&] { return _let > _taken || thread.CheckStop(); });
    if (thread.CheckStop()) return false;
    ++_taken;
    return true;
  }
  void Wake() override {
    std::lock_guard<std::mutex> g(_mu);
    _cv.notify_all();
  }
  // Lets `count` more writes go and waits until they have ended; false when
  // they did not in time.
  bool Writes(int count) {
    std::unique_lock<std::mutex> g(_mu);
    _let += count;
    _cv.notify_all();
    // The thread asks once before its first write and once after each.
    return _cv.wait_for(g, kSettleLimit, [this] { return _asks > _let; });
  }

 private:
  std::mutex _mu;
  std::condition_variable _cv;
  long _asks = 0;
  long _let = 0;
  long _taken = 0;
};

class CountingMgr : public quv::QuvAgentResMgr {
 public:
  explicit CountingMgr(std::atomic<int>* checks) : _checks(checks) {}
  int checkLoaclResIsNormal(void*) override { return ++*_checks, 0; }

 private:
  std::atomic<int>* _checks;
};

using Sent = quvtest::SentPacket;

// The handler whose monitor runs the gate's passes, every millisecond it is
// let, and whose heartbeat writes at the pace's word.
class ReportingHandler : public quvtest::RecordingAgentHandler {
 public:
  ReportingHandler(const ResMgrTable& t, quv::QuvAgentMonitor::Tick tick, std::shared_ptr<HeartbeatPace> pace)
      : RecordingAgentHandler(t, std::move(tick), 1, kHeartbeatPeriodMs, quv::kQdiskLockWaitMs,
                              quv::kQdiskJoinWaitMs, std::move(pace)) {}
};

// What one pass logged and sent.
struct PassResult {
  bool ended = false;
  std::string logged;
  std::vector<Sent> sent;
  bool Logged(const std::string& line) const { return logged.find(line) != std::string::npos; }
};

class MonitorQdiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdq", "QD-MON", "", 1024)));
    quv::QUVAgentHandler::ResMgrTable table;
    for (auto& m : table) m = new CountingMgr(&_checks);
    _handler.reset(new ReportingHandler(table, _gate.Tick(), _pace));
    _gate.Attach(_handler.get());
  }
  ~MonitorQdiskTest() override {
    _gate.Open();
    _handler.reset();
  }

  PassResult Pass() {
    PassResult r;
    quvtest::CaptureFd err(2);
    r.ended = _gate.Pass();
    r.logged = err.Stop();
    r.sent = _handler->Take();
    return r;
  }
  // Removes the device node of sdq (every heartbeat write fails) or makes it again.
  void BreakSdq() {
    struct stat st;
    ASSERT_EQ(0, stat("/dev/sdq", &st));
    _sdq_dev = st.st_rdev;
    ASSERT_EQ(0, unlink("/dev/sdq"));
  }
  void MendSdq() { ASSERT_TRUE(quvtest::MakeNode("/dev/sdq", major(_sdq_dev), minor(_sdq_dev))); }

  // With sdq broken: three failed writes keep access, the fourth loses it. The
  // first failed check reports nothing, as the next four do; the sixth and
  // seventh each send one report.
  void ExpectReportsFromTheSixthFailedCheck() {
    ASSERT_TRUE(_pace->Writes(3));
    PassResult still = Pass();
    ASSERT_TRUE(still.ended);
    EXPECT_FALSE(still.Logged("anomalies for the qdisk status")) << still.logged;
    EXPECT_TRUE(still.sent.empty());
    ASSERT_TRUE(_pace->Writes(1));
    for (int count = 0; count <= 4; ++count) {
      PassResult r = Pass();
      ASSERT_TRUE(r.ended);
      EXPECT_TRUE(r.Logged(Failures(count))) << count << r.logged;
      EXPECT_TRUE(r.sent.empty()) << count;
    }
    for (int report = 0; report < 2; ++report) {
      PassResult r = Pass();
      ASSERT_TRUE(r.ended);
      EXPECT_TRUE(r.Logged(kReported)) << r.logged;
      ASSERT_EQ(1u, r.sent.size()) << r.logged;
      EXPECT_EQ(0u, r.sent[0].seq);
      EXPECT_EQ(4, r.sent[0].type);
      Json::Value v;
      std::istringstream(r.sent[0].text) >> v;
      EXPECT_EQ(3, v["control_type"].asInt()) << r.sent[0].text;
      EXPECT_EQ(0, v["control_code"].asInt()) << r.sent[0].text;
      EXPECT_TRUE(v.isMember("error_code")) << r.sent[0].text;
      EXPECT_EQ(-1, v["error_code"].asInt()) << r.sent[0].text;
    }
  }

  quvtest::DiskFixtures _disks;
  std::atomic<int> _checks{0};
  PassGate _gate;
  std::shared_ptr<HeartbeatPace> _pace = std::make_shared<HeartbeatPace>();
  std::unique_ptr<ReportingHandler> _handler;
  dev_t _sdq_dev = 0;
};

TEST_F(MonitorQdiskTest, ReportsFromTheSixthFailedCheckAndNoneAfterAGoodOne) {
  ASSERT_EQ(0, _handler->Ask("{\"control_type\":4,\"control_code\":3,\"serial_id\":\"QD-MON\",\"offset\":\"" +
                             std::to_string(kStart) + "\"}"));
  // The quiet ticks after the start check nothing.
  for (int i = 0; i < 8; ++i) {
    PassResult r = Pass();
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.sent.empty());
  }
  EXPECT_EQ(0, _checks.load());
  // A checking pass on a good disk: the managers are asked, nothing is reported.
  ASSERT_TRUE(_pace->Writes(2));
  PassResult good = Pass();
  ASSERT_TRUE(good.ended);
  EXPECT_EQ(4, _checks.load());
  EXPECT_FALSE(good.Logged("anomalies for the qdisk status")) << good.logged;
  EXPECT_TRUE(good.sent.empty());

  ASSERT_NO_FATAL_FAILURE(BreakSdq());
  ASSERT_NO_FATAL_FAILURE(ExpectReportsFromTheSixthFailedCheck());

  // Mended: reports go on until the heartbeat has written again, and stop at
  // the first check after that.
  ASSERT_NO_FATAL_FAILURE(MendSdq());
  PassResult before = Pass();
  ASSERT_TRUE(before.ended);
  EXPECT_TRUE(before.Logged(kReported)) << before.logged;
  EXPECT_EQ(1u, before.sent.size());
  ASSERT_TRUE(_pace->Writes(1));
  for (int i = 0; i < 4; ++i) {
    PassResult r = Pass();
    ASSERT_TRUE(r.ended);
    EXPECT_FALSE(r.Logged("anomalies for the qdisk status")) << i << r.logged;
    EXPECT_TRUE(r.sent.empty()) << i << r.logged;
  }

  // Broken again: the good check started the count again from the first failure.
  ASSERT_NO_FATAL_FAILURE(BreakSdq());
  ASSERT_NO_FATAL_FAILURE(ExpectReportsFromTheSixthFailedCheck());
  MendSdq();
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
