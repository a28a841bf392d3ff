// Operating-system detection: the version functions as a table, and the whole
// detection with stand-in "sudo" and "uname" scripts put first on PATH (the test
// machine's own release must not decide the result).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bl_sysinfo.h"
#include "bl_test_support.h"

namespace {

// One row: what the sudo script prints, what the uname script prints, and the GetOsType result
// expected for that pair.
struct OsCase {
  const char* release;
  const char* uname;
  int expected;  // GetOsType
};

using quvtest::PathShim;

// The text is wrapped in single quotes for the shell, so it must not contain a single quote
// itself.
std::string Echo(const std::string& text) { return "printf '%s\\n' '" + text + "'"; }

// The architecture can change the result: Ubuntu 16.04.6 gives 253 on x86_64 and aarch64 but 153
// on i686. CentOS 7.10 and Red Hat 6.10 give 500, the same as an unknown release.
TEST(BlSysInfoOs, DetectsReleasesFromTheDescriptionAndArchitecture) {
  const OsCase cases[] = {
      {"Description:\tUbuntu 16.04.6 LTS", "Linux h 4.4.0 x86_64 GNU/Linux", 253},
      {"Description:\tUbuntu 16.04.6 LTS", "Linux h 4.4.0 aarch64 GNU/Linux", 253},
      {"Description:\tUbuntu 16.04.6 LTS", "Linux h 4.4.0 i686 GNU/Linux", 153},
      {"Description:\tUbuntu 18.04.1 LTS", "Linux h 4.15 x86_64 GNU/Linux", 500},
      {"Description:\tCentOS Linux release 7.6.1810 (Core)", "Linux h x86_64", 216},
      {"Description:\tCentOS Linux release 7.10.2009 (Core)", "Linux h x86_64", 500},
      {"Description:\tRed Hat Enterprise Linux Server release 6.9 (Santiago)", "Linux h x86_64", 309},
      {"Description:\tRed Hat Enterprise Linux Server release 6.10 (Santiago)", "Linux h x86_64", 500},
      {"Description:\tRed Hat Enterprise Linux Server release 8.2 (Ootpa)", "Linux h x86_64", 500},
      {"Description:\tRed Hat Enterprise Linux Server release 7.4 (Maipo)", "Linux h i686", 500},
      {"Description:\tKylin 4.0.2", "Linux h aarch64", 400},
      {"Description:\tKylin 4.0.2", "Linux h x86_64", 500},
      {"Description:\tCentOS on Red Hat 7.2", "Linux h x86_64", 212},
  };
  for (const OsCase& c : cases) {
    // A fresh PathShim for each row, so each row's scripts are the ones found on PATH when
    // GetOsType runs.
    PathShim shim;
    shim.Script("sudo", Echo(c.release));
    shim.Script("uname", Echo(c.uname));
    EXPECT_EQ(c.expected, bl::BlSysInfo::GetOsType()) << c.release << " / " << c.uname;
  }
}

TEST(BlSysInfoOs, UnknownReleaseIsGenericAndAFailedUnameGivesNoBits) {
  PathShim shim;
  // The sudo script writes an error and exits 1, so no release text is available.
  shim.Script("sudo", "echo 'sudo: lsb_release: command not found' >&2; exit 1");
  shim.Script("uname", Echo("Linux h x86_64"));
  EXPECT_EQ(0, bl::BlSysInfo::GetLinuxOsType());
  EXPECT_EQ(500, bl::BlSysInfo::GetOsType());

  PathShim shim2;
  shim2.Script("sudo", Echo("Description:\tUbuntu 16.04.6 LTS"));
  // uname prints nothing and fails, and the result still follows the Ubuntu release.
  shim2.Script("uname", "exit 1");
  // The runner's text form only fails when the shell cannot run; an empty uname
  // output still has no "aarch32", so the bit value is 32.
  EXPECT_EQ(153, bl::BlSysInfo::GetOsType());
}

TEST(BlSysInfoOs, VersionWordsAndNumbers) {
  std::string word = "unchanged";
  std::vector<int> numbers;
  // For this description GetOsVerion leaves both the word and the numbers untouched.
  bl::BlSysInfo::GetOsVerion("Debian GNU/Linux 12", word, numbers);
  EXPECT_EQ("unchanged", word);
  EXPECT_TRUE(numbers.empty());

  word.clear();
  // The first word is taken, and the numbers 7, 6 and 1810 are padded with zeros to five entries.
  // The trailing "x.y" adds nothing.
  bl::BlSysInfo::GetOsVerion("CentOS Linux release 7.6.1810 (Core) x.y", word, numbers);
  EXPECT_EQ("CentOS", word);
  EXPECT_EQ((std::vector<int>{7, 6, 1810, 0, 0}), numbers);

  // Each per-distribution function takes the version numbers and a bit value. Red Hat 7.4 gives
  // 314 with 64 but 0 with 32. CentOS {7}, without a minor number, gives 0, and Ubuntu with bit
  // value 0 gives 0.
  EXPECT_EQ(0, bl::BlSysInfo::GetSpecificVersionRedHat({7, 4}, 32));
  EXPECT_EQ(314, bl::BlSysInfo::GetSpecificVersionRedHat({7, 4}, 64));
  EXPECT_EQ(0, bl::BlSysInfo::GetSpecificVersionCentOS({7}, 64));
  EXPECT_EQ(116, bl::BlSysInfo::GetSpecificVersionCentOS({7, 6}, 32));
  EXPECT_EQ(0, bl::BlSysInfo::GetSpecificVersionUbuntu({16, 4}, 0));
  EXPECT_EQ(252, bl::BlSysInfo::GetSpecificVersionUbuntu({14, 10}, 132));
  EXPECT_EQ(0, bl::BlSysInfo::GetSpecificVersionKylin({4, 0}, 132));
}

}  // namespace
