// Probes of a disk that stops answering (its last SAN path lost), on fixture
// disks whose I/O the tests freeze (quv_test_freeze.h): a device whose probe ran
// out is not probed again while that probe is stuck in the kernel, nor for a
// while after one that was ended; it answers "not answering" at once, other
// devices are probed as usual, and a scan reports the disk neither free nor
// offline. Root, in a private mount namespace with the build's bl_lsblk.
//
// The probes run through a runner that caps their time limit (the real one is
// 30 s) and records what each was asked. One stand-in: where a probe must stay
// stuck past SIGKILL, the runner reads the frozen disk's image file itself (the
// test peer holds that read, and not even SIGKILL ends it) in place of blkid,
// whose reads of the loop device wait killably on current kernels.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl_child.h"
#include "bl_child_limits.h"
#include "bl_device_probe.h"
#include "bl_function.h"
#include "bl_linux_storage_mgr.h"
#include "bl_test_support.h"
#include "bl_udev.h"
#include "quv_test_disks.h"

namespace {

using std::chrono::milliseconds;

// Far below the probes' own limit, far above a healthy probe's time.
const int kCapMs = 3000;

// Runs each probe with its limit capped at kCapMs, and records the device each
// one names (its last argument) with the limit it was given.
class RecordingRunner {
 public:
  struct Call {
    std::string device;
    int limit_ms;
  };
  // With `stuck_device` and `stuck_file`, a probe of that device reads that
  // file instead.
  explicit RecordingRunner(const std::string& stuck_device = std::string(),
                           const std::string& stuck_file = std::string())
      : _stuck_device(stuck_device), _stuck_file(stuck_file) {}

  bl::BlArgvRunner Runner() {
    return [this](const std::vector<std::string>& argv, bl::BlExecResult* result, bool with_error, int limit_ms) {
      {
        std::lock_guard<std::mutex> guard(_lock);
        _calls.push_back({argv.back(), limit_ms});
      }
      std::vector<std::string> run = argv;
      if (!_stuck_device.empty() && argv.back() == _stuck_device) {
        run = {"dd", "if=" + _stuck_file, "of=/dev/null", "bs=512", "count=1"};
      }
      return bl::BlFunction::ExeArgv(run, result, with_error, std::min(limit_ms, kCapMs));
    };
  }
  std::vector<Call> CallsFor(const std::string& device) {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<Call> out;
    for (const Call& c : _calls) {
      if (c.device == device) out.push_back(c);
    }
    return out;
  }

 private:
  std::string _stuck_device;
  std::string _stuck_file;
  std::mutex _lock;
  std::vector<Call> _calls;
};

class DeviceProbeTest : public ::testing::Test {
 protected:
  // sdq: a raw disk that can be frozen; sdr: an ext4 disk that answers.
  void SetUp() override {
    quvtest::FixtureDisk frozen = quvtest::ScsiDisk("sdq", "PROBE-FROZEN", "", 8192);
    frozen.freezable = true;
    ASSERT_TRUE(_disks.Add(frozen));
    ASSERT_TRUE(_disks.Add(quvtest::ScsiDisk("sdr", "PROBE-OK", "ext4", 8192)));
  }
  // Runs the blkid probe of `device`; true when it found a type.
  static bool Blkid(bl::udev_proc& udev, const std::string& device, bl::BlFileSystemType* type = nullptr) {
    bl::BlFileSystemType found = bl::FS_UNKOWN;
    const bool ok = udev.get_filesystem_type2(device, found) == 0;
    if (type != nullptr) *type = found;
    return ok;
  }

  quvtest::DiskFixtures _disks;
  quvtest::ThawOnExit _thaw{_disks};
};

// A probe stuck in the kernel past SIGKILL: the device is not probed again, by
// either tool, and answers at once; the other disk is probed as usual; once the
// stuck probe has ended (the disk answers again), the device is probed again
// with the full limit.
TEST_F(DeviceProbeTest, AStuckProbeKeepsItsDeviceUnprobedUntilItEnds) {
  // A retry interval that never passes here: only the stuck probe decides.
  bl::BlDeviceProbes probes(600 * 1000, 1000);
  RecordingRunner recorder("/dev/sdq", _disks.ImageOf("sdq"));
  bl::udev_proc udev("", recorder.Runner(), probes);

  const int kept = bl::BlKeptChildCount();
  ASSERT_TRUE(_disks.Freeze("sdq"));
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  ASSERT_EQ(1u, recorder.CallsFor("/dev/sdq").size());
  EXPECT_EQ(kept + 1, bl::BlKeptChildCount()) << "the stand-in probe is stuck past SIGKILL";
  EXPECT_FALSE(udev.device_answers("/dev/sdq"));

  bl::BlFileSystemType type = bl::FS_UNKOWN;
  unsigned long long size = 0;
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  EXPECT_NE(0, udev.get_filesystem_type3("/dev/sdq", type));
  EXPECT_NE(0, udev.get_size3("/dev/sdq", size));
  EXPECT_EQ(1u, recorder.CallsFor("/dev/sdq").size()) << "not probed again while its probe is stuck";

  EXPECT_TRUE(Blkid(udev, "/dev/sdr", &type));
  EXPECT_EQ(bl::FS_EXT4, type);
  EXPECT_TRUE(udev.device_answers("/dev/sdr"));

  ASSERT_TRUE(_disks.Thaw("sdq"));
  EXPECT_TRUE(quvtest::WaitUntil([&] { return udev.device_answers("/dev/sdq"); }, 20000));
  EXPECT_EQ(kept, bl::BlKeptChildCount());
  Blkid(udev, "/dev/sdq");
  const std::vector<RecordingRunner::Call> calls = recorder.CallsFor("/dev/sdq");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(bl::kBL_TOOL_LIMIT_QUERY_MS, calls[1].limit_ms);
  EXPECT_TRUE(udev.device_answers("/dev/sdq"));
}

// The real blkid on a frozen disk. Ended at its limit, it leaves the device
// unprobed for the retry interval, then one look with the short limit, and the
// device is probed as usual once such a look answers. Where the kernel keeps
// blkid stuck past SIGKILL instead, the stuck probe alone decides.
TEST_F(DeviceProbeTest, ADeviceThatRanOutIsLookedAtAgainBrieflyAfterAWhile) {
  // Long enough that no stall of the test itself runs past it between two
  // probes meant to fall inside it.
  const int retry_ms = 4000;
  const int quick_ms = kCapMs;
  bl::BlDeviceProbes probes(retry_ms, quick_ms);
  RecordingRunner recorder;
  bl::udev_proc udev("", recorder.Runner(), probes);

  const int kept = bl::BlKeptChildCount();
  ASSERT_TRUE(_disks.Freeze("sdq"));
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  const bool stuck = bl::BlKeptChildCount() > kept;
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  bl::BlFileSystemType type = bl::FS_UNKOWN;
  EXPECT_NE(0, udev.get_filesystem_type3("/dev/sdq", type)) << "nor by the listing tool";
  EXPECT_EQ(1u, recorder.CallsFor("/dev/sdq").size());
  EXPECT_FALSE(udev.device_answers("/dev/sdq"));
  EXPECT_TRUE(Blkid(udev, "/dev/sdr"));

  std::this_thread::sleep_for(milliseconds(retry_ms + 200));
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  std::vector<RecordingRunner::Call> calls = recorder.CallsFor("/dev/sdq");
  if (stuck) {
    EXPECT_EQ(1u, calls.size()) << "a stuck probe is never followed by another";
  } else {
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(quick_ms, calls[1].limit_ms);
    EXPECT_FALSE(Blkid(udev, "/dev/sdq")) << "the look that ran out starts the interval again";
    EXPECT_EQ(2u, recorder.CallsFor("/dev/sdq").size());
  }

  ASSERT_TRUE(_disks.Thaw("sdq"));
  // Not probed at all (as a disk whose type the udev database gives), it is
  // not held as not answering past one more interval, or once the stuck probe
  // has ended.
  const size_t before = recorder.CallsFor("/dev/sdq").size();
  EXPECT_TRUE(quvtest::WaitUntil([&] { return udev.device_answers("/dev/sdq"); }, 20000));
  EXPECT_EQ(before, recorder.CallsFor("/dev/sdq").size());
  // The next look answers; from then on it is probed as usual.
  Blkid(udev, "/dev/sdq");
  Blkid(udev, "/dev/sdq");
  calls = recorder.CallsFor("/dev/sdq");
  ASSERT_EQ(before + 2, calls.size());
  EXPECT_EQ(bl::kBL_TOOL_LIMIT_QUERY_MS, calls.back().limit_ms);
}

// The scan keeps a disk that does not answer, with what it knows without
// reading it, and reports it neither free nor offline (BL_DS_ERROR); an
// unmounted disk that answers is offline as before. The disk is first found not
// to answer through the scans' own table, so the scan does not wait for it.
TEST_F(DeviceProbeTest, AScanReportsADiskThatDoesNotAnswerNeitherFreeNorOffline) {
  RecordingRunner recorder;
  bl::udev_proc marker("", recorder.Runner());
  ASSERT_TRUE(_disks.Freeze("sdq"));
  EXPECT_FALSE(Blkid(marker, "/dev/sdq"));
  ASSERT_FALSE(bl::BlDeviceProbes::Host().Answers("/dev/sdq"));

  bl::BlLinuxStorageMgr scanner;
  std::vector<bl::BlSanDiskInfo> scan;
  ASSERT_EQ(0, scanner.scanAllStorage(&scan, true));
  int seen = 0;
  for (const bl::BlSanDiskInfo& disk : scan) {
    if (disk.serial_id == "PROBE-FROZEN") {
      ++seen;
      EXPECT_EQ(bl::BL_DS_ERROR, disk.status);
      EXPECT_EQ(8192u * 512, disk.total_size);
      ASSERT_EQ(1u, disk.vol_info.size());
      EXPECT_EQ(bl::FS_UNKOWN, disk.vol_info[0].file_system_type);
    } else if (disk.serial_id == "PROBE-OK") {
      ++seen;
      EXPECT_EQ(bl::BL_DS_OFFLINE, disk.status);
      ASSERT_EQ(1u, disk.vol_info.size());
      EXPECT_EQ(bl::FS_EXT4, disk.vol_info[0].file_system_type);
    }
  }
  EXPECT_EQ(2, seen);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
