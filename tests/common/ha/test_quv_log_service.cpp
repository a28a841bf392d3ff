/*
 * Checks that InitLogService creates a nested log directory and drops messages below its level.
 * With level 3, a level 2 call writes nothing and a level 3 call reaches a file whose name starts
 * with the module's name. The level notice goes to standard error, not into the file, and modules
 * that logged nothing get no file.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <set>
#include <string>

#include "bl_log.h"
#include "bl_test_support.h"
#include "quv_log_service.h"

namespace {

// Collects each entry's name cut before its first underscore, dot, dash or digit, so a name such
// as Storage_1.log counts as Storage. A directory that cannot be opened gives an empty set.
std::set<std::string> Prefixes(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.insert(n.substr(0, n.find_first_of("_.-0123456789")));
  }
  closedir(d);
  return names;
}

TEST(QuvLogService, RegistersTheSixModulesAndFiltersByLevel) {
  quvtest::TempDir dir;
  const std::string log_dir = dir / "a/b/quvagent";
  // Standard error is captured before Init, so the level notice printed there is caught.
  quvtest::CaptureFd err(2);
  ASSERT_TRUE(quv::InitLogService(log_dir.c_str(), 3));
  CommonLog(2, quv::QUV_STORAGE, "", "", __FILE__, __LINE__, __FUNCTION__, "info line %d", 1);
  CommonLog(3, quv::QUV_STORAGE, "", "", __FILE__, __LINE__, __FUNCTION__, "warn line %d", 2);
  std::string errors = err.Stop();
  EXPECT_NE(std::string::npos, errors.find("the log out level is:3"));

  std::set<std::string> prefixes = Prefixes(log_dir);
  EXPECT_TRUE(prefixes.count("Storage")) << "no Storage file";
  for (const char* other : {"Task", "Cluster", "Service", "Network"}) EXPECT_FALSE(prefixes.count(other)) << other;

  std::string all;
  DIR* d = opendir(log_dir.c_str());
  ASSERT_NE(nullptr, d);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("Storage", 0) == 0) all += quvtest::ReadFile(log_dir + "/" + n);
  }
  closedir(d);
  EXPECT_NE(std::string::npos, all.find("warn line 2"));
  EXPECT_EQ(std::string::npos, all.find("info line 1"));
  EXPECT_EQ(std::string::npos, all.find("the log out level is"));
  // Module names are looked up by the module enum value.
  EXPECT_STREQ("Network", quv::g_module_names[quv::QUV_NETWORK]);
}

}  // namespace
