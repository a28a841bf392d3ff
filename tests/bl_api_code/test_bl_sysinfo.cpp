// Facts about the program and the host: the program name, also when its path
// is too long, and the host figures on real kernel objects. The program moves
// into its own network, mount and host-name namespaces before any thread
// starts; fixture files are bind-mounted over the /proc and /etc files there,
// and the block-device listing tool is a stand-in in an overlay of /usr/bin.
// QUV_TEST_OWN_MAIN
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bl_function.h"
#include "bl_sysinfo.h"
#include "bl_test_support.h"
#include "quv_test_netns.h"

namespace {

// When started as a probe, print the program name and leave before GoogleTest runs.
const int kProbe = [] {
  if (std::getenv("QUV_PROGNAME_PROBE") != nullptr) {
    std::string name = bl::BlSysInfo::GetProgramName();
    std::printf("[%s]\n", name.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}();

std::string RunProbe(const std::string& exe) {
  std::string cmd = "QUV_PROGNAME_PROBE=1 '" + exe + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(BlSysInfo, ProgramNameIsTheBareExecutableName) {
  (void)kProbe;
  EXPECT_EQ(bl::BlSysInfo::GetProgramName(), "bl_api_code_test_bl_sysinfo");
}

TEST(BlSysInfo, ProgramNameOfACopyUnderShortAndTooLongPaths) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quv_progname_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path short_copy = root / "quvagent";
  fs::copy_file(self, short_copy);
  EXPECT_EQ(RunProbe(short_copy.string()), "[quvagent]\n");

  // A target of 256 bytes or more cannot be read whole: empty name and a notice.
  fs::path deep = root;
  while (deep.string().size() < 260) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path long_copy = deep / "quvagent";
  fs::copy_file(self, long_copy);
  EXPECT_EQ(RunProbe(long_copy.string()), "Current System Not Surport Proc.\n[]\n");
}

bool g_namespaces = false;

// A fixture file bind-mounted over a system file for the lifetime of the object.
class BindFile {
 public:
  BindFile(const std::string& target, const std::string& content) : _target(target) {
    quvtest::WriteFile(_dir / "fixture", content);
    _ok = mount((_dir / "fixture").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindFile() {
    if (_ok) umount2(_target.c_str(), MNT_DETACH);
  }
  bool ok() const { return _ok; }
  // Rewrites the fixture in place, so the bound path shows the new text.
  void Rewrite(const std::string& content) { quvtest::WriteFile(_dir / "fixture", content); }

 private:
  quvtest::TempDir _dir;
  std::string _target;
  bool _ok = false;
};

// /usr/bin with a stand-in "bl_lsblk" (a script printing a fixture listing)
// in a writable overlay; the real directory is not changed.
class LsblkStandIn {
 public:
  LsblkStandIn() {
    _ok = mount("tmpfs", _dir.path().c_str(), "tmpfs", 0, nullptr) == 0;
    if (!_ok) return;
    mkdir((_dir / "upper").c_str(), 0755);
    mkdir((_dir / "work").c_str(), 0755);
    const std::string options =
        "lowerdir=/usr/bin,upperdir=" + (_dir / "upper") + ",workdir=" + (_dir / "work");
    _overlay = mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0;
    _ok = _overlay;
  }
  ~LsblkStandIn() {
    if (_overlay) umount2("/usr/bin", MNT_DETACH);
    umount2(_dir.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return _ok; }
  // The listing the stand-in prints; no tool at all for null.
  void Lists(const char* json) {
    unlink("/usr/bin/bl_lsblk");
    if (json == nullptr) return;
    quvtest::WriteFile(_dir / "listing.json", json);
    quvtest::WriteFile("/usr/bin/bl_lsblk",
                       "#!/bin/sh\n[ \"$*\" = \"-JOb\" ] || exit 64\ncat " + (_dir / "listing.json") +
                           "\n");
    chmod("/usr/bin/bl_lsblk", 0755);
  }

 private:
  quvtest::TempDir _dir;
  bool _ok = false;
  bool _overlay = false;
};

class BlSysInfoHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_namespaces) GTEST_SKIP() << "needs root and namespaces";
  }
};

TEST_F(BlSysInfoHost, FixedAnswersAndHostName) {
  EXPECT_EQ(bl::BlSysInfo::GetProgramDataDir(), "/etc/opt/");
  EXPECT_EQ(bl::BlSysInfo::SetRandSytemName(), 0);
  EXPECT_EQ(bl::BlSysInfo::SetRandSystemNamByReg(), 0);
  EXPECT_EQ(bl::BlSysInfo::RebootComputer(), 0);
  EXPECT_EQ(bl::BlSysInfo::GetCpuNumber(), sysconf(_SC_NPROCESSORS_ONLN));
  const char kName[] = "quv-sysinfo-host";
  ASSERT_EQ(0, sethostname(kName, sizeof(kName) - 1));
  EXPECT_EQ(bl::BlSysInfo::GetSystemName(), kName);
}

TEST_F(BlSysInfoHost, SystemVolumeFromTheListingTool) {
  LsblkStandIn tool;
  ASSERT_TRUE(tool.ok());
  struct Case {
    const char* listing;  // null: no listing tool at all
    const char* volume;
  } cases[] = {
      {R"({"blockdevices":[{"name":"loop0","mountpoint":null},
          {"name":"vda","mountpoint":null,"children":[
            {"name":"vda1","mountpoint":"/boot"},{"name":"vda2","mountpoint":"/"}]}]})",
       "vda2"},
      // The first child mounted at "/" in listing order.
      {R"({"blockdevices":[{"name":"sda","children":[{"name":"sda1","mountpoint":"/"}]},
          {"name":"sdb","children":[{"name":"sdb1","mountpoint":"/"}]}]})",
       "sda1"},
      // A logical volume below a partition is not searched.
      {R"({"blockdevices":[{"name":"sda","children":[{"name":"sda2","mountpoint":null,
          "children":[{"name":"vg-root","mountpoint":"/"}]}]}]})",
       ""},
      // A whole disk mounted at "/" is not a child.
      {R"({"blockdevices":[{"name":"vdb","mountpoint":"/"}]})", ""},
      {R"({"blockdevices":[{"name":"sda","children":[{"name":"sda1","mountpoint":"/srv"}]}]})", ""},
      // Unexpected shapes name nothing and throw nothing.
      {R"({"blockdevices":[{"name":"sda","children":[{"name":"sda1","mountpoint":["/"]},
          {"name":7,"mountpoint":"/"},"sda3"]}]})",
       ""},
      {R"({"blockdevices":{"name":"sda"}})", ""},
      {R"(["blockdevices"])", ""},
      {"not json", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing ? c.listing : "(no tool)");
    tool.Lists(c.listing);
    EXPECT_EQ(bl::BlSysInfo::GetSystemVolume(), c.volume);
  }
}

TEST_F(BlSysInfoHost, ProcessorCountersAndRate) {
  const std::string quiet =
      "cpu  100 20 30 4000 5 6 7 8 9 10\ncpu0 50 10 15 2000 2 3 3 4 4 5\nintr 1\n";
  BindFile stat("/proc/stat", quiet);
  ASSERT_TRUE(stat.ok());
  bl::CpuInfo cpu;
  cpu.name = "x";
  ASSERT_TRUE(bl::BlSysInfo::GetCpuStat(&cpu));
  EXPECT_EQ(cpu.name, "xcpu");  // appended
  const uint64_t expected[] = {100, 20, 30, 4000, 5, 6, 7, 8, 9, 10};
  const uint64_t got[] = {cpu.user, cpu.nice,    cpu.system, cpu.idle,  cpu.iowait,
                          cpu.irq,  cpu.softirq, cpu.steal,  cpu.guest, cpu.guest_nice};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], expected[i]) << "counter " << i;

  // Counters that do not move within the second.
  EXPECT_EQ(bl::BlSysInfo::GetCpuRate(), 0);

  // 200 ticks pass, 50 of them idle and 30 in iowait (busy): 75 %. The totals
  // also cross 2^32, which the 32-bit difference absorbs.
  const uint64_t base = (1ULL << 32) - 150;
  stat.Rewrite("cpu  " + std::to_string(base) + " 0 0 1000 0 0 0 0 0 0\n");
  std::thread later([&stat, base] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stat.Rewrite("cpu  " + std::to_string(base + 120) + " 0 0 1050 30 0 0 0 0 0\n");
  });
  const int rate = bl::BlSysInfo::GetCpuRate();
  later.join();
  EXPECT_EQ(rate, 75);
}

TEST_F(BlSysInfoHost, ProcessorRateOfTheRealHostIsAPercentage) {
  const int rate = bl::BlSysInfo::GetCpuRate();
  EXPECT_GE(rate, 0);
  EXPECT_LE(rate, 100);
}

TEST_F(BlSysInfoHost, MemoryByLabel) {
  struct Case {
    const char* meminfo;
    bool ok;
    uint64_t total;
    uint64_t free;
  } cases[] = {
      // Current kernels put MemAvailable on the third line; it is not free memory here.
      {"MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    500 kB\n"
       "Buffers:          20 kB\nCached:           30 kB\nSwapCached:        9 kB\n",
       true, 1000 * 1024, 150 * 1024},
      {"MemTotal: 64 kB\nMemFree: 8 kB\n", true, 64 * 1024, 8 * 1024},
      {"MemTotal: 64 kB\nCached: 8 kB\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meminfo);
    BindFile meminfo("/proc/meminfo", c.meminfo);
    ASSERT_TRUE(meminfo.ok());
    uint64_t total = 0;
    uint64_t free = 0;
    EXPECT_EQ(bl::BlSysInfo::GetMemInfo(&total, &free), c.ok);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(free, c.free);
  }
  uint64_t total = 0;
  uint64_t free = 0;
  ASSERT_TRUE(bl::BlSysInfo::GetMemInfo(&total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
}

TEST_F(BlSysInfoHost, SystemInformation) {
  struct utsname uts;
  ASSERT_EQ(0, uname(&uts));
  {
    BindFile os_release("/etc/os-release",
                        "NAME=\"Ubuntu\"\nVERSION=\"14.04 LTS\"\n"
                        "VERSION=\"16.04.6 LTS (Xenial Xerus)\"\nVERSION_ID=\"16.04\"\n");
    ASSERT_TRUE(os_release.ok());
    std::string machine, processor, sysname = "kept", release, version = "old";
    EXPECT_TRUE(bl::BlSysInfo::GetSysInfo(&machine, &processor, &sysname, &release, &version));
    EXPECT_EQ(machine, uts.machine);
    EXPECT_FALSE(processor.empty());
    EXPECT_EQ(processor.find('\n'), std::string::npos);
    EXPECT_EQ(sysname, "kept");
    EXPECT_EQ(release, uts.release);
    EXPECT_EQ(version, "16.04.6 LTS (Xenial Xerus)");  // the last such line
  }
  {
    BindFile os_release("/etc/os-release", "NAME=Debian\nVERSION=12\nVERSION_ID=\"12\"\n");
    ASSERT_TRUE(os_release.ok());
    std::string machine, processor, sysname, release, version;
    EXPECT_TRUE(bl::BlSysInfo::GetSysInfo(&machine, &processor, &sysname, &release, &version));
    EXPECT_EQ(sysname, "GNU/Linux");
    EXPECT_EQ(version, uts.version);  // no quoted VERSION= line
  }
}

// Ethernet frames from qs0 to qs1 until stopped.
class FrameSender {
 public:
  FrameSender() : _fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    _thread = std::thread([this] { Run(); });
  }
  ~FrameSender() {
    _stop = true;
    _thread.join();
    if (_fd >= 0) close(_fd);
  }
  uint64_t sent() const { return _sent; }

 private:
  void Run() {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("qs0"));
    to.sll_halen = ETH_ALEN;
    const unsigned char dst[ETH_ALEN] = {0x02, 0x53, 0, 0, 0, 0x31};
    std::memcpy(to.sll_addr, dst, ETH_ALEN);
    unsigned char frame[1000] = {0};
    std::memcpy(frame, dst, ETH_ALEN);
    const unsigned char src[ETH_ALEN] = {0x02, 0x53, 0, 0, 0, 0x30};
    std::memcpy(frame + ETH_ALEN, src, ETH_ALEN);
    frame[12] = 0x88;  // local experimental ethertype
    frame[13] = 0xb5;
    while (!_stop) {
      if (sendto(_fd, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) {
        _sent += sizeof(frame);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  int _fd;
  std::atomic<bool> _stop{false};
  std::atomic<uint64_t> _sent{0};
  std::thread _thread;
};

TEST_F(BlSysInfoHost, NetworkSpeedOfThePhysicalAdapters) {
  quvtest::VethPair veth("qs0", "02:53:00:00:00:30", "qs1", "02:53:00:00:00:31");
  ASSERT_TRUE(veth.ok());
  {
    quvtest::SysfsAdapterView all_virtual({"lo", "qs0", "qs1"});
    ASSERT_TRUE(all_virtual.ok());
    FrameSender sender;
    EXPECT_EQ(bl::BlSysInfo::GetNetworkSpeed(), 0u);  // no physical adapter
  }
  quvtest::SysfsAdapterView view({"lo"});
  ASSERT_TRUE(view.ok());
  const uint64_t quiet = bl::BlSysInfo::GetNetworkSpeed();
  EXPECT_LT(quiet, 20000u);
  uint64_t busy = 0;
  uint64_t sent = 0;
  {
    FrameSender sender;
    busy = bl::BlSysInfo::GetNetworkSpeed();
    sent = sender.sent();
  }
  // Each frame leaves qs0 and enters qs1; both adapters count.
  ASSERT_GT(sent, 100000u);
  EXPECT_GT(busy, 100000u);
  EXPECT_LE(busy, 2 * sent + 20000);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Before any thread: the namespaces belong to the whole process.
  g_namespaces = quvtest::EnterPrivateNetNamespace() && unshare(CLONE_NEWUTS) == 0;
  if (!g_namespaces) std::fprintf(stderr, "host cases are skipped: no namespaces\n");
  return RUN_ALL_TESTS();
}
