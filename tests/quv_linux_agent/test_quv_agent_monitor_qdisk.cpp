// The monitor thread's passes over the connection handler while the quorum disk
// fails: a fixture disk (a loop device shown as SCSI disk "sdq") inside a
// private mount namespace, broken by removing its device node and mended by
// making the node again. The handler's monitor runs its passes one at a time,
// when the test asks for one, through the handler's tick; the resource managers
// are the interface's defaults (nothing held, nothing abnormal) that count the
// checks. Kept apart from the monitor's unit tests: it needs root.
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
#include <thread>
#include <utility>
#include <vector>

#include "bl_test_support.h"
#include "quv_agent_handler.h"
#include "quv_test_agent_handler.h"
#include "quv_test_disks.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const uint64_t kStart = 64 * 1024;
const int kHeartbeatMs = 5;
// Bounds the passes a test waits through for the heartbeat thread to notice a
// broken or mended disk; not a measure of speed.
const auto kSettleLimit = std::chrono::seconds(30);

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

class CountingMgr : public quv::QuvAgentResMgr {
 public:
  explicit CountingMgr(std::atomic<int>* checks) : _checks(checks) {}
  int checkLoaclResIsNormal(void*) override { return ++*_checks, 0; }

 private:
  std::atomic<int>* _checks;
};

using Sent = quvtest::SentPacket;

// The handler whose monitor runs the gate's passes, every millisecond it is let.
class ReportingHandler : public quvtest::RecordingAgentHandler {
 public:
  ReportingHandler(const ResMgrTable& t, quv::QuvAgentMonitor::Tick tick)
      : RecordingAgentHandler(t, std::move(tick), 1, kHeartbeatMs) {}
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
    _handler.reset(new ReportingHandler(table, _gate.Tick()));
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

  // With sdq broken: passes until the first failed check, which reports
  // nothing, as the next four do; the sixth and seventh each send one report.
  void ExpectReportsFromTheSixthFailedCheck() {
    // Good checks until the heartbeat thread has failed often enough.
    const auto limit = Clock::now() + kSettleLimit;
    PassResult first;
    for (;;) {
      first = Pass();
      ASSERT_TRUE(first.ended);
      ASSERT_TRUE(first.sent.empty()) << first.logged;
      if (first.Logged(kNotReported)) break;
      ASSERT_LT(Clock::now(), limit) << "the quorum-disk check never failed";
      std::this_thread::sleep_for(milliseconds(kHeartbeatMs));
    }
    EXPECT_TRUE(first.Logged(Failures(0))) << first.logged;
    for (int count = 1; count <= 4; ++count) {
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
  PassResult good = Pass();
  ASSERT_TRUE(good.ended);
  EXPECT_EQ(4, _checks.load());
  EXPECT_FALSE(good.Logged("anomalies for the qdisk status")) << good.logged;
  EXPECT_TRUE(good.sent.empty());

  ASSERT_NO_FATAL_FAILURE(BreakSdq());
  ASSERT_NO_FATAL_FAILURE(ExpectReportsFromTheSixthFailedCheck());

  // Mended: reports go on until the first good check, and stop there.
  ASSERT_NO_FATAL_FAILURE(MendSdq());
  const auto limit = Clock::now() + kSettleLimit;
  for (;;) {
    PassResult r = Pass();
    ASSERT_TRUE(r.ended);
    if (r.sent.empty()) {
      EXPECT_FALSE(r.Logged("anomalies for the qdisk status")) << r.logged;
      break;
    }
    EXPECT_TRUE(r.Logged(kReported)) << r.logged;
    ASSERT_LT(Clock::now(), limit) << "the quorum-disk check never came good again";
    std::this_thread::sleep_for(milliseconds(kHeartbeatMs));
  }
  for (int i = 0; i < 3; ++i) {
    PassResult r = Pass();
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.sent.empty()) << r.logged;
  }

  // Broken again: the good check started the count again from the first failure.
  ASSERT_NO_FATAL_FAILURE(BreakSdq());
  ASSERT_NO_FATAL_FAILURE(ExpectReportsFromTheSixthFailedCheck());
  MendSdq();
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
