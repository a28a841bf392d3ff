// The block-device listing tool as the host layer runs it: the build's
// bl_lsblk at /usr/bin/bl_lsblk (through an overlay in a private mount
// namespace) on a loop-device disk fixture.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bl_function.h"
#include "bl_test_support.h"
#include "quv_test_disks.h"

namespace {

Json::Value Listing(const std::vector<std::string>& args, int* exit_code = nullptr) {
  std::vector<std::string> argv{"/usr/bin/bl_lsblk"};
  argv.insert(argv.end(), args.begin(), args.end());
  bl::BlExecResult run;
  bl::BlFunction::ExeArgv(argv, &run);
  if (exit_code != nullptr) *exit_code = run.exit_code;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(run.output.data(), run.output.data() + run.output.size(), &root, &errors);
  return root;
}

TEST(BlLsblk, PrintsTheMembersTheReadersUse) {
  quvtest::TempDir dir;
  quvtest::DiskFixtures disks;  // detaches its mounts before dir goes
  ASSERT_TRUE(disks.Add(quvtest::ScsiDisk("sdq", "Q-LS", "ext4")));
  ASSERT_EQ(mount("/dev/sdq", dir.path().c_str(), "ext4", 0, nullptr), 0);

  Json::Value one = Listing({"-J", "/dev/sdq"});
  ASSERT_TRUE(one["blockdevices"].isArray());
  ASSERT_EQ(one["blockdevices"].size(), 1u);
  EXPECT_EQ(one["blockdevices"][0u]["mountpoint"].asString(), dir.path());

  Json::Value type = Listing({"-J", "-oNAME,FSTYPE", "/dev/sdq"});
  EXPECT_EQ(type["blockdevices"][0u]["fstype"].asString(), "ext4");  // probed: udev has no type here
  Json::Value size = Listing({"-Jb", "-oSIZE", "/dev/sdq"});
  EXPECT_EQ(size["blockdevices"][0u]["size"].asUInt64(), 32768u * 512);

  // All columns, sizes in bytes, as the disk inventory asks for every device;
  // named here, because loop devices are shared by the whole machine and another
  // test's may be one that stops answering.
  Json::Value all = Listing({"-JOb", disks.LoopOf("sdq")});
  bool found = false;
  for (const Json::Value& dev : all["blockdevices"]) {
    EXPECT_TRUE(dev.isMember("mountpoint")) << dev["name"].asString();
    if (dev["name"].asString() == disks.LoopOf("sdq").substr(5)) {
      found = true;
      EXPECT_EQ(dev["mountpoint"].asString(), dir.path());
      EXPECT_EQ(dev["fstype"].asString(), "ext4");
      EXPECT_EQ(dev["size"].asUInt64(), 32768u * 512);
    }
  }
  EXPECT_TRUE(found);
  ASSERT_EQ(umount2(dir.path().c_str(), 0), 0);
  EXPECT_TRUE(Listing({"-J", "/dev/sdq"})["blockdevices"][0u]["mountpoint"].isNull());

  // Other forms pass through; a device that is not there is an error.
  bl::BlExecResult plain;
  bl::BlFunction::ExeArgv({"/usr/bin/bl_lsblk", "-p", disks.LoopOf("sdq")}, &plain);
  EXPECT_NE(plain.output.find("/dev/" + disks.LoopOf("sdq").substr(5)), std::string::npos) << plain.output;
  int rc = 0;
  Listing({"-J", "/dev/no-such-disk"}, &rc);
  EXPECT_NE(rc, 0);
}

// One device whose type probe never ends (a "blkid" STAND-IN that ignores
// SIGTERM) costs the listing its own deadline, not the agent's limit: the
// listing still comes, within that limit, with the device's type left null,
// and the probe is gone.
TEST(BlLsblk, ASlowProbeStaysWithinTheListingsLimit) {
  quvtest::DiskFixtures disks;
  ASSERT_TRUE(disks.Add(quvtest::ScsiDisk("sdq", "Q-LS2", "ext4")));
  quvtest::PathShim shim;
  quvtest::TempDir dir;
  const std::string pids = dir / "blkid.pids";
  shim.Script("blkid", "trap '' TERM; echo $$ >> " + pids + "; while :; do sleep 1; done");

  const auto begin = std::chrono::steady_clock::now();
  bl::BlExecResult run;
  EXPECT_TRUE(bl::BlFunction::ExeArgv({"/usr/bin/bl_lsblk", "-J", "-oNAME,FSTYPE", "/dev/sdq"}, &run, false,
                                      bl::kBL_TOOL_LIMIT_QUERY_MS))
      << run.output;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_FALSE(run.timed_out) << "the listing ran past the limit the agent gives it";
  EXPECT_GE(seconds, bl::kBL_LSBLK_INNER_LIMIT_MS / 1000.0);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  ASSERT_TRUE(reader->parse(run.output.data(), run.output.data() + run.output.size(), &root, &errors)) << run.output;
  ASSERT_EQ(root["blockdevices"].size(), 1u);
  EXPECT_TRUE(root["blockdevices"][0u]["fstype"].isNull());
  ASSERT_EQ(quvtest::ReadPids(pids).size(), 1u);
  EXPECT_TRUE(quvtest::ProcessEndedSoon(quvtest::ReadPids(pids)[0]));
}

TEST(BlLsblk, TheInstallStepPutsItAtItsPath) {
  quvtest::TempDir root;
  ASSERT_EQ(system(("DESTDIR=" + root.path() + " cmake --install " QUV_BINARY_DIR " --prefix / >/dev/null").c_str()),
            0);
  struct stat st;
  ASSERT_EQ(stat((root / "usr/bin/bl_lsblk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

}  // namespace

int main(int argc, char** argv) { return quvtest::DiskTestMain(argc, argv); }
