// Probes of a disk that stops answering (its last SAN path lost), on fixture
// disks whose I/O the tests freeze (quv_test_freeze.h): a device whose probe ran
// out is not probed again while that probe is stuck in the kernel, nor for a
// while after one that was ended; it answers "not answering" at once, other
// devices are probed as usual, a scan reports the disk neither free nor
// offline, and only a probe or a look that reads it takes it off the table.
// Root, in a private mount namespace with the build's bl_lsblk.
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
#include <atomic>
#include <chrono>
#include <future>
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
// one names (its last argument, or dd's input) with the tool and the limit it
// was given.
class RecordingRunner {
 public:
  struct Call {
    std::string tool;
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
      std::string device = argv.back();
      for (const std::string& arg : argv) {
        if (arg.compare(0, 3, "if=") == 0) device = arg.substr(3);
      }
      {
        std::lock_guard<std::mutex> guard(_lock);
        _calls.push_back({argv.front(), device, limit_ms});
      }
      std::vector<std::string> run = argv;
      if (!_stuck_device.empty() && device == _stuck_device) {
        run = {"dd", "if=" + _stuck_file, "of=/dev/null", "bs=512", "count=1"};
        // A path whose I/O now ends in an error: the read fails.
        if (_looks_fail && argv.front() == "dd") run[1] = "if=" + _stuck_file + ".gone";
      }
      return bl::BlFunction::ExeArgv(run, result, with_error, std::min(limit_ms, kCapMs));
    };
  }
  // The table's own looks (dd) at the stuck device fail from now on.
  void FailLooks() { _looks_fail = true; }
  std::vector<Call> AllCalls() {
    std::lock_guard<std::mutex> guard(_lock);
    return _calls;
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
  std::atomic<bool> _looks_fail{false};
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

  // Freezes sdq and has one probe of it, through `udev` whose runner is
  // `recorder` with the stand-in for sdq, stuck past SIGKILL (`kept` children
  // were kept before).
  void StickAProbeOfSdq(bl::udev_proc& udev, RecordingRunner& recorder, int kept) {
    ASSERT_TRUE(_disks.Freeze("sdq"));
    EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
    ASSERT_EQ(1u, recorder.CallsFor("/dev/sdq").size());
    ASSERT_EQ(kept + 1, bl::BlKeptChildCount()) << "the stand-in probe is stuck past SIGKILL";
  }

  quvtest::DiskFixtures _disks;
  quvtest::ThawOnExit _thaw{_disks};
};

// A probe stuck in the kernel past SIGKILL: the device is not probed again, by
// either tool, and answers at once; the other disk is probed as usual; once the
// stuck probe has ended, a look of the table's own (within the short limit)
// reads the disk, and the device is then probed again with the full limit.
TEST_F(DeviceProbeTest, AStuckProbeKeepsItsDeviceUnprobedUntilItEnds) {
  // A retry interval that never passes here: only the stuck probe decides.
  bl::BlDeviceProbes probes(600 * 1000, 1000);
  RecordingRunner recorder("/dev/sdq", _disks.ImageOf("sdq"));
  bl::udev_proc udev("", recorder.Runner(), probes);

  const int kept = bl::BlKeptChildCount();
  ASSERT_NO_FATAL_FAILURE(StickAProbeOfSdq(udev, recorder, kept));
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
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("dd", calls[1].tool);
  EXPECT_EQ(1000, calls[1].limit_ms);
  EXPECT_EQ("blkid", calls[2].tool);
  EXPECT_EQ(bl::kBL_TOOL_LIMIT_QUERY_MS, calls[2].limit_ms);
  EXPECT_TRUE(udev.device_answers("/dev/sdq"));
}

// A stuck probe that ends tells only that the kernel let it go: where the path
// stays lost, its I/O ended in an error. The look that follows at once fails
// too, so the device stays not answering (and a scan keeps it not free), and the
// interval starts again. The look's failure is played by the stand-in runner
// (the disk's own I/O cannot be made to fail here).
TEST_F(DeviceProbeTest, AStuckProbeThatEndsLeavesTheTableOnlyIfALookReads) {
  bl::BlDeviceProbes probes(600 * 1000, 1000);
  RecordingRunner recorder("/dev/sdq", _disks.ImageOf("sdq"));
  bl::udev_proc udev("", recorder.Runner(), probes);

  const int kept = bl::BlKeptChildCount();
  ASSERT_NO_FATAL_FAILURE(StickAProbeOfSdq(udev, recorder, kept));
  recorder.FailLooks();
  ASSERT_TRUE(_disks.Thaw("sdq"));
  ASSERT_TRUE(quvtest::WaitUntil([&] { return bl::BlKeptChildCount() == kept; }, 20000));

  EXPECT_FALSE(udev.device_answers("/dev/sdq"));
  std::vector<RecordingRunner::Call> calls = recorder.CallsFor("/dev/sdq");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("dd", calls[1].tool);
  EXPECT_EQ(1000, calls[1].limit_ms);
  // The failed look started the interval again: no further look, no probe.
  EXPECT_FALSE(udev.device_answers("/dev/sdq"));
  EXPECT_FALSE(Blkid(udev, "/dev/sdq"));
  EXPECT_EQ(2u, recorder.CallsFor("/dev/sdq").size());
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
  // Within one more interval (or once the stuck probe ends) a probe answers,
  // and takes the device off the table; from then on it is probed as usual.
  EXPECT_TRUE(quvtest::WaitUntil(
      [&] {
        Blkid(udev, "/dev/sdq");
        return udev.device_answers("/dev/sdq");
      },
      20000));
  const size_t looked = recorder.CallsFor("/dev/sdq").size();
  Blkid(udev, "/dev/sdq");
  calls = recorder.CallsFor("/dev/sdq");
  ASSERT_EQ(looked + 1, calls.size());
  EXPECT_EQ(bl::kBL_TOOL_LIMIT_QUERY_MS, calls.back().limit_ms);
  EXPECT_EQ("blkid", calls.back().tool);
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

// A disk whose type the udev database gives is never probed by a scan: once a
// probe of it ran out, only the table's own look past the retry interval (a
// direct read of its first sector, bounded) tells whether it answers. Frozen,
// it stays not answering, and a scan reads it neither free nor offline, for as
// long as it stays frozen; after the thaw a look reads it and it leaves the
// table. A look that ran out is either ended (the next interval brings the next
// look) or kept stuck in the kernel (it decides once it ends): either way no
// scan waits for the disk. A disk never found not answering costs no look.
TEST_F(DeviceProbeTest, AFrozenDiskWhoseTypeUdevGivesLeavesTheTableOnlyOnceALookReadsIt) {
  ASSERT_TRUE(quvtest::SetUdevProperties("sdq", {"ID_FS_TYPE=ext4"}));
  const int retry_ms = 4000;
  bl::BlDeviceProbes probes(retry_ms, kCapMs);
  RecordingRunner recorder;
  bl::BlLinuxStorageMgr scanner("", recorder.Runner(), probes);
  // The frozen disk's state in a scan of the host. A scan that has not
  // returned long after any look's bound has waited for the disk: the disk is
  // thawed so that it can return, and the test fails.
  auto scan = [&](bl::BLDevStatus* status) {
    std::future<bl::BLDevStatus> done = std::async(std::launch::async, [&] {
      std::vector<bl::BlSanDiskInfo> disks;
      bl::BLDevStatus found = bl::BL_DS_UNKOWN;
      if (scanner.scanAllStorage(&disks, true) != 0) return found;
      for (const bl::BlSanDiskInfo& disk : disks) {
        if (disk.serial_id == "PROBE-FROZEN") found = disk.status;
      }
      return found;
    });
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      _disks.ThawAll();
      done.wait();
      return false;
    }
    *status = done.get();
    return true;
  };
  auto looks = [&] {
    size_t n = 0;
    for (const RecordingRunner::Call& call : recorder.CallsFor("/dev/sdq")) {
      if (call.tool == "dd") {
        ++n;
        EXPECT_EQ(kCapMs, call.limit_ms);
      }
    }
    return n;
  };
  bl::BLDevStatus status = bl::BL_DS_UNKOWN;

  ASSERT_TRUE(_disks.Freeze("sdq"));
  ASSERT_TRUE(scan(&status)) << "a scan waited for a frozen disk";
  EXPECT_EQ(bl::BL_DS_OFFLINE, status) << "never found not answering, it is not looked at";
  EXPECT_TRUE(recorder.CallsFor("/dev/sdq").empty());

  const int kept = bl::BlKeptChildCount();
  bl::BlFileSystemType type = bl::FS_UNKOWN;
  EXPECT_NE(0, scanner.get_filesystem_type2("/dev/sdq", type));
  const bool stuck = bl::BlKeptChildCount() > kept;
  ASSERT_TRUE(scan(&status)) << "a scan waited for a frozen disk";
  EXPECT_EQ(bl::BL_DS_ERROR, status);
  EXPECT_EQ(0u, looks());

  // Two intervals while frozen: the look after each runs out, or the first
  // one stays stuck; the disk stays not answering throughout, and every look
  // is a direct read within the short limit.
  for (int interval = 1; interval <= 2; ++interval) {
    std::this_thread::sleep_for(milliseconds(retry_ms + 200));
    ASSERT_TRUE(scan(&status)) << "a scan waited for a frozen disk";
    EXPECT_EQ(bl::BL_DS_ERROR, status) << "after interval " << interval;
    EXPECT_FALSE(scanner.device_answers("/dev/sdq"));
    if (stuck) {
      EXPECT_EQ(0u, looks()) << "a stuck probe is never followed by a look";
    } else {
      EXPECT_LE(1u, looks());
    }
  }

  ASSERT_TRUE(_disks.Thaw("sdq"));
  // Once the interval has passed (or the stuck probe or look has ended) the
  // disk answers, and is then off the table: it costs no further look.
  EXPECT_TRUE(quvtest::WaitUntil([&] { return scanner.device_answers("/dev/sdq"); }, 30000));
  const size_t calls = recorder.CallsFor("/dev/sdq").size();
  ASSERT_TRUE(scan(&status));
  EXPECT_EQ(bl::BL_DS_OFFLINE, status);
  EXPECT_TRUE(scanner.device_answers("/dev/sdq"));
  EXPECT_EQ(calls, recorder.CallsFor("/dev/sdq").size());
  for (const RecordingRunner::Call& call : recorder.AllCalls()) {
    if (call.tool == "dd") {
      EXPECT_EQ("/dev/sdq", call.device) << "a disk that always answered was looked at";
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
