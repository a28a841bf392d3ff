// Removing a deleted virtual IP's lines, and lines holding a text, from
// interface files in a temporary directory (a read-only tmpfs over it in a
// private mount namespace for the failed rewrite).
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "bl_network_mgt.h"
#include "bl_test_support.h"

namespace fs = std::filesystem;

namespace {

class IfcfgCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory's own name holds "ifcfg-": only names below it may count.
    char tmpl[] = "/tmp/quv-ifcfg-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    _dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(_dir, ec);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = _dir + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string _dir;
};

TEST_F(IfcfgCleanupTest, RemovesExactlyTheAddressAndItsMaskLines) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  } rows[] = {
      {"numbered key",
       "DEVICE=eth0\nIPADDR=192.168.1.5\nNETMASK=255.255.255.0\nIPADDR1=10.0.0.1\n"
       "NETMASK1=255.0.0.0\nPREFIX1=8\nGATEWAY=192.168.1.1\n",
       "DEVICE=eth0\nIPADDR=192.168.1.5\nNETMASK=255.255.255.0\nGATEWAY=192.168.1.1\n"},
      {"plain key",
       "DEVICE=eth0\nIPADDR=10.0.0.1\nNETMASK=255.0.0.0\nPREFIX=8\nONBOOT=yes\n",
       "DEVICE=eth0\nONBOOT=yes\n"},
      {"longer address survives",
       "IPADDR=10.0.0.10\nNETMASK=255.0.0.0\nIPADDR2=110.0.0.1\nPREFIX2=8\nIPADDR3=10.0.0.1\n"
       "PREFIX3=24\n",
       "IPADDR=10.0.0.10\nNETMASK=255.0.0.0\nIPADDR2=110.0.0.1\nPREFIX2=8\n"},
      {"dots are not wildcards", "IPADDR=10.0.0x1\nNETMASK=255.0.0.0\n",
       "IPADDR=10.0.0x1\nNETMASK=255.0.0.0\n"},
      {"quoted values",
       "IPADDR=\"10.0.0.1\"\nNETMASK=\"255.0.0.0\"\nIPADDR4='10.0.0.1'\nPREFIX4='8'\nNAME=x\n",
       "NAME=x\n"},
      {"blanks and CR LF", "  IPADDR1 = 10.0.0.1 \r\nNETMASK1=255.0.0.0\r\nDEVICE=eth0\r\n",
       "DEVICE=eth0\r\n"},
      {"no final line end", "DEVICE=eth0\nIPADDR=10.0.0.1", "DEVICE=eth0\n"},
      {"other keys holding the address stay", "GATEWAY=10.0.0.1\n#IPADDR=10.0.0.1\nIPADDR_START=10.0.0.1\n",
       "GATEWAY=10.0.0.1\n#IPADDR=10.0.0.1\nIPADDR_START=10.0.0.1\n"},
  };
  for (const Row& row : rows) {
    std::string path = Write("ifcfg-eth0", row.before);
    EXPECT_TRUE(DelFileLineByCondition(path.c_str(), "10.0.0.1")) << row.name;
    EXPECT_EQ(row.after, Read(path)) << row.name;
  }
}

TEST_F(IfcfgCleanupTest, FileWithoutTheAddressIsNotRewritten) {
  const std::string text = "DEVICE=eth1\nIPADDR=192.168.1.5\nNETMASK=255.255.255.0\nPREFIX=24\n";
  std::string path = Write("ifcfg-eth1", text);
  struct stat before, after;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  EXPECT_TRUE(DelFileLineByCondition(path.c_str(), "10.0.0.1"));
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(text, Read(path));
}

TEST_F(IfcfgCleanupTest, RewriteKeepsModeOwnerAndLinks) {
  std::string path = Write("ifcfg-eth0", "IPADDR=10.0.0.1\nDEVICE=eth0\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0604));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(path.c_str(), 123, 456));
  }
  std::string link = _dir + "/ifcfg-eth0-link";
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  EXPECT_TRUE(DelFileLineByCondition(link.c_str(), "10.0.0.1"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ("DEVICE=eth0\n", Read(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(123u, st.st_uid);
    EXPECT_EQ(456u, st.st_gid);
  }
  // Only the two names remain: no temporary file is left behind.
  EXPECT_EQ(2, std::distance(fs::directory_iterator(_dir), fs::directory_iterator()));
}

TEST_F(IfcfgCleanupTest, DirectoryWalkCleansEveryIfcfgFileOnly) {
  std::string main_file = Write("ifcfg-eth0", "IPADDR1=10.0.0.1\nNETMASK1=255.0.0.0\nDEVICE=eth0\n");
  std::string backup = Write("ifcfg-eth0.bak", "IPADDR=10.0.0.1\nPREFIX=8\n");
  std::string nested = Write("old/ifcfg-eth2", "IPADDR=10.0.0.1\nDEVICE=eth2\n");
  std::string other = Write("route-eth0", "ADDRESS0=10.0.0.0\nIPADDR=10.0.0.1\n");
  std::string unrelated = Write("ifcfg-eth1", "IPADDR=10.0.0.10\nNETMASK=255.0.0.0\n");
  EXPECT_TRUE(DeleteNicIpaddrRecord(_dir, "10.0.0.1"));
  EXPECT_EQ("DEVICE=eth0\n", Read(main_file));
  EXPECT_EQ("", Read(backup));
  EXPECT_EQ("DEVICE=eth2\n", Read(nested));
  EXPECT_EQ("ADDRESS0=10.0.0.0\nIPADDR=10.0.0.1\n", Read(other));
  EXPECT_EQ("IPADDR=10.0.0.10\nNETMASK=255.0.0.0\n", Read(unrelated));
  EXPECT_FALSE(DeleteNicIpaddrRecord(_dir + "/missing", "10.0.0.1"));
}

// An entry that cannot be cleaned does not stop the walk: the address goes
// from the files after it (a subfolder's files come after the folder's own),
// and the entry is named in the log. What is no regular file holds no
// interface lines; a file too large to read fails the clean-up, once every
// other file is clean.
TEST_F(IfcfgCleanupTest, DirectoryWalkGoesOnPastAnEntryItCannotClean) {
  const struct Row {
    const char* name;
    std::function<bool(const std::string&)> make;
    bool cleaned;
  } rows[] = {
      {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, true},
      {"link to nothing", [](const std::string& p) { return symlink((p + "-gone").c_str(), p.c_str()) == 0; }, true},
      {"file over the read limit",
       [](const std::string& p) {
         quvtest::WriteFile(p, "IPADDR=10.0.0.1\n" + std::string(4 << 20, '#'));
         return true;
       },
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string config = "walk" + std::to_string(n++);
    const std::string later = Write(config + "/old/ifcfg-eth2", "IPADDR=10.0.0.1\nDEVICE=eth2\n");
    const std::string bad = _dir + "/" + config + "/ifcfg-bad";
    ASSERT_TRUE(row.make(bad));
    quvtest::CaptureFd err(2);
    EXPECT_EQ(row.cleaned, DeleteNicIpaddrRecord(_dir + "/" + config, "10.0.0.1"));
    const std::string log = err.Stop();
    EXPECT_EQ("DEVICE=eth2\n", Read(later));
    EXPECT_NE(log.find("skipped " + bad + ": "), std::string::npos) << log;
  }
}

TEST_F(IfcfgCleanupTest, ShellTextInNamesAndAddressesRunsNothing) {
  const std::string marker = _dir + "/pwned";
  std::string path = Write("ifcfg-x$(touch " + marker + ")'`touch " + marker + "`",
                           "IPADDR=10.0.0.1\nDEVICE=x\n");
  EXPECT_TRUE(DeleteNicIpaddrRecord(_dir, "10.0.0.1'; touch " + marker + "; '"));
  EXPECT_TRUE(DeleteNicIpaddrRecord(_dir, "10.0.0.1/d; $(touch " + marker + ")"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ("IPADDR=10.0.0.1\nDEVICE=x\n", Read(path));
  EXPECT_TRUE(DeleteNicIpaddrRecord(_dir, "10.0.0.1"));
  EXPECT_EQ("DEVICE=x\n", Read(path));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GetFrontStrByCondition, TextBeforeTheFirstOccurrence) {
  EXPECT_EQ("IPADDR=1", GetFrontStrByCondition("IPADDR=1\nmore\n", "\n"));
  EXPECT_EQ("a", GetFrontStrByCondition("a.b.c", "."));
  EXPECT_EQ("whole", GetFrontStrByCondition("whole", "\r"));
  EXPECT_EQ("", GetFrontStrByCondition("\rx", "\r"));
}

// Conditions that would be shell or pattern syntax: each removes exactly the
// lines holding it as text, nothing runs, and every other line stays byte for
// byte (CR LF, NUL bytes and a last line without its line feed included).
TEST_F(IfcfgCleanupTest, DeleteFileLineByConditionMatchesLiteralTextOnly) {
  const std::string marker = _dir + "/touched";
  const std::string touch = "$(touch " + marker + ")";
  static const char kKeep[] = "DEVICE=eth0\r\nNAME=a\0b\nONBOOT=yes\n";
  const std::string keep(kKeep, sizeof(kKeep) - 1);
  struct Row {
    std::string condition;
    std::string before;
    std::string after;
  } rows[] = {
      {"/", keep + "PATH=/usr/bin\n", keep},
      {"'", "NAME='x'\n" + keep + "'\n", keep},
      {";", keep + "A=1;B=2\n", keep},
      {touch, keep + "CMD=" + touch + "\n" + "CMD=$(touch other)\n", keep + "CMD=$(touch other)\n"},
      {".", "10x0x0x1\n" + keep + "IPADDR=10.0.0.1\n", "10x0x0x1\n" + keep},
      {"10.0.0.1", "IPADDR=10.0.0.1\n10x0x0x1\n" + keep, "10x0x0x1\n" + keep},
      {"a*b", "aab\nab\nS=a*b\n" + keep + "a*b", "aab\nab\n" + keep},
      {"NETMASK1=\nnot this", keep + "NETMASK1=255.0.0.0\nnot this\n", keep + "not this\n"},
      {"PREFIX1=\r\n", keep + "PREFIX1=8\r\n", keep},
      {"/d; s/.*/x/; #", keep + "/d; s/.*/x/; #\n", keep},
      {"absent", keep + "last line without end", keep + "last line without end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.condition);
    const std::string path = Write("ifcfg-eth0", row.before);
    EXPECT_TRUE(DeleteFileLineByCondition(path, row.condition));
    EXPECT_EQ(row.after, Read(path));
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists("touch"));
}

TEST_F(IfcfgCleanupTest, DeleteFileLineByConditionFailsWithTheOldFileWhole) {
  const std::string text = "DEVICE=eth0\nIPADDR=10.0.0.1\n";
  const std::string path = Write("ifcfg-eth0", text);
  ASSERT_EQ(0, chmod(path.c_str(), 0604));
  // Every line holds the empty text: refused rather than emptying the file.
  EXPECT_FALSE(DeleteFileLineByCondition(path, ""));
  EXPECT_FALSE(DeleteFileLineByCondition(path, "\nIPADDR"));
  EXPECT_EQ(text, Read(path));
  EXPECT_FALSE(DeleteFileLineByCondition(_dir + "/missing", "IPADDR"));
  EXPECT_FALSE(DeleteFileLineByCondition(_dir, "IPADDR"));
  // What is no regular file is refused at once (a pipe without a writer
  // would hold the clean-up, and its lock, for ever), and a link stays a link.
  const std::string pipe = _dir + "/ifcfg-pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const std::string zero = _dir + "/ifcfg-zero";
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  const std::string dangling = _dir + "/ifcfg-dangling";
  ASSERT_EQ(0, symlink((_dir + "/gone").c_str(), dangling.c_str()));
  for (const std::string& odd : {pipe, zero, dangling}) {
    EXPECT_FALSE(DeleteFileLineByCondition(odd, "IPADDR")) << odd;
    EXPECT_FALSE(DelFileLineByCondition(odd.c_str(), "10.0.0.1")) << odd;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::is_symlink(zero));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(_dir + "/gone"));
  for (const std::string& odd : {pipe, zero, dangling}) unlink(odd.c_str());
  EXPECT_TRUE(DeleteFileLineByCondition(path, "IPADDR"));
  EXPECT_EQ("DEVICE=eth0\n", Read(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);

  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // A folder that cannot be written, even by root: a read-only tmpfs.
  EXPECT_EQ(0, quvtest::RunInPrivateMountNamespace([&]() -> int {
              if (mount("tmpfs", _dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return 1;
              quvtest::WriteFile(path, text);
              if (mount(nullptr, _dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
              if (DeleteFileLineByCondition(path, "IPADDR")) return 3;
              return Read(path) == text ? 0 : 4;
            }));
}

}  // namespace
