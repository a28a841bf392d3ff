// Key=value configuration files: reading rules, numeric reads, the rewritten
// bytes and mode, a failed rewrite (full or read-only file system) that must
// keep the old file, and the rewrite of some keys that keeps every other line.
// QUV_TEST_LABELS(root)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bl_config_file.h"
#include "bl_file.h"
#include "bl_test_support.h"

namespace {

using bl::BlConfigFile;
using quvtest::TempDir;

// One row of the reader table: each key in present must read back with exactly that value, and
// each key in absent must make the read fail and leave the caller's string as it was.
struct ReadCase {
  const char* name;
  std::string content;
  std::vector<std::pair<std::string, std::string>> present;  // key, expected value
  std::vector<std::string> absent;
};

const std::string k511(511, 'a');

// Built once on first call, as a function-local static. The length rows pin the reader's line
// limit: "k=" plus 509 letters is 511 bytes and is read, and "k=" plus 508 letters plus CR is also
// 511; one byte more (512) ends reading there, so every later key is absent too.
const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"blanks around key and value", " \tHost \t=\t  node1 \n", {{"Host", "node1"}}, {}},
      {"CRLF line ends", "A=1\r\nB = 2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"equals in value", "Url=a=b=c\n", {{"Url", "a=b=c"}}, {}},
      {"first of repeated key wins", "K=first\nK=second\n", {{"K", "first"}}, {}},
      {"hash is an ordinary key", "#x=1\n", {{"#x", "1"}}, {"x"}},
      {"leading equals is the empty key", "=v\n", {{"", "v"}}, {}},
      {"line without equals ignored", "[section]\nA=1\n", {{"A", "1"}}, {"[section]"}},
      {"keys are case-sensitive", "key=1\n", {{"key", "1"}}, {"KEY"}},
      {"last line without line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"empty value", "A=\n", {{"A", ""}}, {}},
      {"line of 511 is read", "k=" + std::string(509, 'v') + "\nB=2\n",
       {{"k", std::string(509, 'v')}, {"B", "2"}}, {}},
      {"line of 511 at the end without line feed", "A=1\nk=" + std::string(509, 'v'),
       {{"A", "1"}, {"k", std::string(509, 'v')}}, {}},
      {"line of 512 ends reading", "A=1\nk=" + std::string(510, 'v') + "\nB=2\n",
       {{"A", "1"}}, {"k", "B"}},
      {"510 plus CR is 511 and is read", "k=" + std::string(508, 'v') + "\r\nB=2\r\n",
       {{"k", std::string(508, 'v')}, {"B", "2"}}, {}},
      {"511 plus CR is 512 and ends reading", "A=1\r\nk=" + std::string(509, 'v') + "\r\nB=2\r\n",
       {{"A", "1"}}, {"k", "B"}},
  };
  return cases;
}

// Each row overwrites the same path and loads it into a fresh BlConfigFile, so no entry carries
// over from an earlier row.
TEST(BlConfigFile, ReadTable) {
  TempDir dir;
  const std::string path = dir / "t.conf";
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    quvtest::WriteFile(path, c.content);
    BlConfigFile file;
    ASSERT_TRUE(file.InitConfig(const_cast<char*>(path.c_str())));
    for (const auto& kv : c.present) {
      // Preset so that a read which succeeds without writing the value still shows up as "unset".
      std::string value = "unset";
      EXPECT_TRUE(file.GetValueAsString(kv.first, &value)) << kv.first;
      EXPECT_EQ(value, kv.second);
    }
    for (const std::string& key : c.absent) {
      std::string value = "kept";
      EXPECT_FALSE(file.GetValueAsString(key, &value)) << key;
      EXPECT_EQ(value, "kept");
    }
  }
}

// Numeric reads take the leading number: "42abc" gives 42 and "abc" gives 0 with success.
// 99999999999 needs the unsigned long overload. A string target read through GetValueAsNum stops
// at the first blank ("one"), while GetValueAsString keeps "one two".
TEST(BlConfigFile, NumericReadsAndDefaults) {
  TempDir dir;
  const std::string path = dir / "t.conf";
  quvtest::WriteFile(path, "Port = 42\nMixed=42abc\nWord=abc\nTwo=one two\nBig=99999999999\n");
  BlConfigFile file;
  ASSERT_TRUE(file.InitConfig(const_cast<char*>(path.c_str())));

  int n = -1;
  EXPECT_TRUE(file.GetValueAsNum("Port", &n));
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(file.GetValueAsNum("Mixed", &n));
  EXPECT_EQ(n, 42);
  // Reset so the 0 from "Word" is seen to be written, not left over from "Mixed".
  n = -1;
  EXPECT_TRUE(file.GetValueAsNum("Word", &n));
  EXPECT_EQ(n, 0);
  unsigned long big = 0;
  EXPECT_TRUE(file.GetValueAsNum("Big", &big));
  EXPECT_EQ(big, 99999999999UL);
  std::string word;
  EXPECT_TRUE(file.GetValueAsNum("Two", &word));
  EXPECT_EQ(word, "one");
  EXPECT_TRUE(file.GetValueAsString("Two", &word));
  EXPECT_EQ(word, "one two");

  // A missing key and a null target both return false; keep shows that the target is not written
  // on a miss.
  int keep = 7;
  EXPECT_FALSE(file.GetValueAsNum("Missing", &keep));
  EXPECT_EQ(keep, 7);
  EXPECT_FALSE(file.GetValueAsNum<int>("Port", nullptr));
}

// Reloading a file that is gone fails and also drops the entries loaded before, so "A" no longer
// reads. A file that never existed and InitFromConfig with no path set both fail.
TEST(BlConfigFile, MissingFileAndReloadEmptyTheMap) {
  TempDir dir;
  const std::string path = dir / "t.conf";
  quvtest::WriteFile(path, "A=1\n");
  BlConfigFile file;
  ASSERT_TRUE(file.InitConfig(const_cast<char*>(path.c_str())));
  unlink(path.c_str());
  EXPECT_FALSE(file.UpdateConfig(bl::UM_READ));
  std::string v;
  EXPECT_FALSE(file.GetValueAsString("A", &v));

  BlConfigFile missing;
  EXPECT_FALSE(missing.InitConfig(const_cast<char*>((dir / "none.conf").c_str())));
  BlConfigFile no_path;
  EXPECT_FALSE(no_path.InitFromConfig());
}

// Only a regular file within the read limit is read, opened without waiting:
// anything else fails the load, as an unreadable file does, with a log line
// and no entries. A pipe without a writer would hold the reader for ever
// (each row runs in a child that the alarm ends instead).
TEST(BlConfigFile, WhatIsNoRegularFileWithinTheLimitIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  const std::string path = dir / "t.conf";
  // make builds the non-regular thing at path; log is the text the error line must contain after
  // "Config file <path> ".
  const struct Row {
    const char* name;
    std::function<bool()> make;
    const char* log;
  } rows[] = {
      {"pipe", [&] { return mkfifo(path.c_str(), 0600) == 0; }, "is not a regular file: not read"},
      {"link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()) == 0; }, "is not a regular file: not read"},
      {"folder", [&] { return mkdir(path.c_str(), 0755) == 0; }, "is not a regular file: not read"},
      {"file over the limit",
       [&] {
         // "A=1\n" plus kBlFileReadLimit bytes is 4 bytes over the limit, so even the valid first
         // line must not be loaded.
         quvtest::WriteFile(path, "A=1\n" + std::string(bl::BlFile::kBlFileReadLimit, '#'));
         return true;
       },
       "is too large: not read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs in a child inside its own mount namespace; return codes 1 to 4 name the step
    // that failed. alarm(60) ends the child if opening the pipe ever blocks.
    EXPECT_EQ(0, quvtest::RunInPrivateMountNamespace([&]() -> int {
                alarm(60);
                if (!row.make()) return 1;
                quvtest::CaptureFd err(2);
                BlConfigFile file;
                if (file.InitConfig(const_cast<char*>(path.c_str()))) return 2;
                if (file.GetValueAsString("A", nullptr)) return 3;
                const std::string log = err.Stop();
                return log.find("Config file " + path + " " + row.log) == std::string::npos ? 4 : 0;
              }));
    // unlink removes the pipe, link or file; a folder needs rmdir. Either way the path is free for
    // the next row.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
}

// With a null path, InitConfig reads conf/config.xml relative to the working directory. The old
// directory is restored before any assertion on the result, so a failure does not leave the
// process inside the temporary directory.
TEST(BlConfigFile, NullContextReadsDefaultPathInWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "conf").c_str(), 0755), 0);
  quvtest::WriteFile(dir / "conf/config.xml", "A = 5\n");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  BlConfigFile file;
  bool ok = file.InitConfig(nullptr);
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(ok);
  int a = 0;
  EXPECT_TRUE(file.GetValueAsNum("A", &a));
  EXPECT_EQ(a, 5);
}

// The rewrite writes the loaded entries sorted by key as "key = value\n". It drops the comment
// line and the CR, keeps only the first Alpha, and sets mode 0640 even though the file was 0666.
// Beta's blanks are stored and written as given, and only trimmed when read.
TEST(BlConfigFile, RewriteIsSortedWithExactBytesAndMode) {
  TempDir dir;
  const std::string path = dir / "t.conf";
  quvtest::WriteFile(path, "Zeta=last\n# comment line\nAlpha = 1\r\nMid=a=b\nAlpha=2\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  BlConfigFile file;
  ASSERT_TRUE(file.InitConfig(const_cast<char*>(path.c_str())));
  EXPECT_TRUE(file.SetKeyValue("Beta", "  spaced  "));
  std::string v;
  EXPECT_TRUE(file.GetValueAsString("Beta", &v));
  EXPECT_EQ(v, "spaced");

  EXPECT_TRUE(file.UpdateConfig(bl::UM_WRITE));
  EXPECT_EQ(quvtest::ReadFile(path),
            "Alpha = 1\nBeta =   spaced  \nMid = a=b\nZeta = last\n");
  EXPECT_EQ(quvtest::FileMode(path), 0640u);

  // Any value other than 1 writes as well; no temporary file is left behind.
  EXPECT_TRUE(file.SetKeyValue("Alpha", "3"));
  EXPECT_TRUE(file.UpdateConfig(bl::UM_UNKOWN));
  EXPECT_EQ(quvtest::ReadFile(path), "Alpha = 3\nBeta =   spaced  \nMid = a=b\nZeta = last\n");
  // Only t.conf is in the folder, so the rewrite left no temporary file next to it.
  std::vector<std::string> dirs, files;
  ASSERT_TRUE(bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.path(), dirs, files));
  EXPECT_EQ(files, std::vector<std::string>{"t.conf"});

  // A fresh reader of the rewritten bytes trims "  spaced  " back to "spaced".
  BlConfigFile reread;
  ASSERT_TRUE(reread.InitConfig(const_cast<char*>(path.c_str())));
  EXPECT_TRUE(reread.GetValueAsString("Beta", &v));
  EXPECT_EQ(v, "spaced");
}

// BlConfigService is a process-wide instance that forwards to one config file. A missing key
// leaves the target at 9, and SetKeyValue plus UM_WRITE adds ServerPort in sorted place. UnInit
// closes it so later tests can Init it again.
TEST(BlConfigService, ForwardsToItsFile) {
  TempDir dir;
  const std::string path = dir / "quvagent.conf";
  quvtest::WriteFile(path, "LogOutLevel = 3\nServerIP=10.0.0.1\n");
  bl::BlConfigService& service = bl::BlConfigService::Instance();
  ASSERT_TRUE(service.Init(const_cast<char*>(path.c_str())));
  int level = 0;
  EXPECT_TRUE(service.GetValueAsNum("LogOutLevel", &level));
  EXPECT_EQ(level, 3);
  unsigned long port = 9;
  EXPECT_FALSE(service.GetValueAsNum("ServerPort", &port));
  EXPECT_EQ(port, 9u);
  EXPECT_TRUE(service.SetKeyValue("ServerPort", "8000"));
  EXPECT_TRUE(service.UpdateConfig(bl::UM_WRITE));
  EXPECT_EQ(quvtest::ReadFile(path), "LogOutLevel = 3\nServerIP = 10.0.0.1\nServerPort = 8000\n");
  EXPECT_TRUE(service.UpdateConfig(bl::UM_READ));
  std::string ip;
  EXPECT_TRUE(service.GetValueAsString("ServerIP", &ip));
  EXPECT_EQ(ip, "10.0.0.1");
  EXPECT_TRUE(service.UnInit(nullptr));

  // Writing with no path ever given fails.
  BlConfigFile no_path;
  EXPECT_FALSE(no_path.WriteToConfig());
}

// The rewrite fails on a file system that is full or read-only; the old file
// must still be there, byte for byte.
TEST(BlConfigFile, FailedRewriteKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  const std::string old_content = "A = 1\nB = 2\n";
  for (const char* how : {"full", "read-only"}) {
    SCOPED_TRACE(how);
    const std::string mode = how;
    // The child mounts a 64 KiB tmpfs over dir, so its files never reach the outer namespace,
    // which the check after the loop confirms. Codes 10 to 15 name the failed step.
    int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
      if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 10;
      const std::string path = dir / "t.conf";
      quvtest::WriteFile(path, old_content);
      BlConfigFile file;
      if (!file.InitConfig(const_cast<char*>(path.c_str()))) return 11;
      // A 200000-byte value cannot fit in 64 KiB, so the rewrite must fail while t.conf still
      // holds the old bytes.
      file.SetKeyValue("C", std::string(200000, 'x'));
      if (mode == "full") {
        // Fill what is left, so the new content cannot be stored.
        quvtest::WriteFile(dir / "filler", std::string(1 << 20, 'f'));
      } else if (mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) !=
                 0) {
        return 12;
      }
      if (file.WriteToConfig()) return 13;
      if (quvtest::ReadFile(path) != old_content) return 14;
      std::vector<std::string> dirs, files;
      bl::BlDirectory::BlDirGetSubDirsAndFiles(dir.path(), dirs, files);
      for (const std::string& f : files) {
        if (f != "t.conf" && f != "filler") return 15;  // temporary file left behind
      }
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
  // Nothing of the private mounts reached this namespace.
  EXPECT_FALSE(bl::BlFile::BlFileIsExist(dir / "t.conf"));
}

// Putting some entries into a file's text: every other line stays byte for
// byte, and what is written reads back through the reader.
TEST(BlConfigFile, MergeEntriesChangesOnlyTheLinesTheReaderTakes) {
  // At 512 bytes this line is one over the reader's limit, so the reader never sees anything after
  // it; a merged B therefore goes before it, and the B=2 behind it is left alone.
  const std::string long_line(512, 'L');
  // before is the file text, entries what to put into it, and after the exact text expected. In
  // the NUL row "X\0A=1" is one line whose key starts with X, so only the later A=2 is replaced.
  const struct Row {
    const char* name;
    std::string before;
    bl::BlKVMap entries;
    std::string after;
  } rows[] = {
      {"replaced in place", "# note\nA=1\r\n[x]\nB = 2", {{"A", " 9 "}}, "# note\nA = 9\n[x]\nB = 2"},
      {"first of a repeated key", "A=1\nB=2\nA=3\n", {{"A", "9"}}, "A = 9\nB=2\nA=3\n"},
      {"new key after a last line without its end", "A=1", {{"C", "3"}}, "A=1\nC = 3\n"},
      {"empty file", "", {{"C", "3"}, {"B", ""}}, "B = \nC = 3\n"},
      {"key behind a NUL is no key", std::string("X\0A=1\nA=2\n", 10), {{"A", "9"}},
       std::string("X\0A=1\nA = 9\n", 12)},
      {"a too long line hides what follows", "A=1\n" + long_line + "\nB=2\n", {{"B", "9"}},
       "A=1\nB = 9\n" + long_line + "\nB=2\n"},
      {"nothing to put", "A=1\n", {}, "A=1\n"},
      {"blanks around a value are trimmed, not refused", "A=1\n", {{"A", "\t9\r\n"}}, "A = 9\n"},
  };
  // Each merged text is also loaded again. A value reads back as its Trim, so "\t9\r\n" is written
  // as 9.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string merged;
    ASSERT_TRUE(BlConfigFile::MergeEntries(row.before, row.entries, &merged));
    EXPECT_EQ(row.after, merged);
    TempDir dir;
    quvtest::WriteFile(dir / "t.conf", merged);
    BlConfigFile reread;
    ASSERT_TRUE(reread.InitConfig(const_cast<char*>((dir / "t.conf").c_str())));
    for (const auto& kv : row.entries) {
      std::string v;
      EXPECT_TRUE(reread.GetValueAsString(kv.first, &v)) << kv.first;
      EXPECT_EQ(BlConfigFile::Trim(kv.second), v) << kv.first;
    }
  }

  // Entries that would not read back as themselves are refused, and so is
  // any control character: a reader that ends lines at CR would read a second
  // entry out of "1\rB=2".
  const bl::BlKVMap refused[] = {
      {{"A", "1\nB=2"}}, {{"A", std::string("1\0", 2)}}, {{"A=B", "1"}}, {{" A", "1"}},
      {{"A", std::string(600, 'v')}}, {{"A", "1\rB=2"}}, {{"A", "1\tx"}}, {{"A", "1\x1b[2J"}},
      {{"A", "1\x7f"}}, {{"A\rB", "1"}}, {{"A\nB", "1"}}, {{std::string("A\0B", 3), "1"}},
      {{"OK", "1"}, {"A", "\x01"}},
  };
  for (const bl::BlKVMap& entries : refused) {
    // Preset so a refused merge is seen to leave the output untouched. The last refused map pairs
    // a valid OK with a bad value, so the whole map is refused, not only the bad entry.
    std::string merged = "unchanged";
    EXPECT_FALSE(BlConfigFile::MergeEntries("A=1\n", entries, &merged));
    EXPECT_EQ("unchanged", merged);
  }
}

}  // namespace
