// The mount tree as the table tells it: which mount a path reaches, what is in
// the way of an unmount, and what a new mount would hide. Tables written out by
// hand, as /proc/self/mountinfo lists them (a mount after the one it stands on).
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "bl_mountinfo_linux.h"

namespace {

using bl::BlMountInfo;

BlMountInfo Mount(int id, int parent, const std::string& dir) {
  BlMountInfo m;
  m.id = id;
  m.parent = parent;
  m.dir = dir;
  m.root = "/";
  m.source.text = "m" + std::to_string(id);
  return m;
}

int IdOf(const BlMountInfo* m) { return m == nullptr ? 0 : m->id; }

// The mount in the way of `target`, then the one in the way of that, down to
// the one that can go first.
std::vector<int> WayTo(const std::vector<BlMountInfo>& t, int target) {
  std::vector<int> way;
  const BlMountInfo* at = nullptr;
  for (const BlMountInfo& m : t) {
    if (m.id == target) at = &m;
  }
  while (at != nullptr && way.size() < t.size()) {
    at = bl::BlMountInTheWay(t, *at);
    if (at != nullptr) way.push_back(at->id);
  }
  return way;
}

std::vector<int> Ids(const std::vector<const BlMountInfo*>& mounts) {
  std::vector<int> ids;
  for (const BlMountInfo* m : mounts) ids.push_back(m->id);
  return ids;
}

// 1 is the root (standing on a mount the table does not list).
// Nested: A (10) at /u01, B (11) at /u01/oradata inside A.
// Covered: B (21) at /v/m on the root, then A (20) over /v.
// Stacked: C (30) at /w, D (31) over it, E (32) inside D.
const std::vector<BlMountInfo> kTable = {
    Mount(1, 0, "/"),         Mount(10, 1, "/u01"),   Mount(11, 10, "/u01/oradata"),
    Mount(21, 1, "/v/m"),     Mount(20, 1, "/v"),     Mount(30, 1, "/w"),
    Mount(31, 30, "/w"),      Mount(32, 31, "/w/x"),  Mount(40, 1, "/u01x"),
};

TEST(MountTree, ThePathReachesTheTopMountOfEachPartItsWayLeadsThrough) {
  const struct {
    std::string dir;
    int reached;
  } cases[] = {
      {"/", 1},
      {"/u01", 10},
      {"/u01/oradata", 11},
      {"/u01/oradata/x/y", 11},
      {"/u01x", 40},           // a name that only begins like /u01
      {"/u01xy", 1},
      {"/v", 20},
      {"/v/m", 20},            // 21 is covered by 20, made over /v after it
      {"/w", 31},
      {"/w/x", 32},
      {"/nothing/here", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reached, IdOf(bl::BlReachedByTable(kTable, c.dir))) << c.dir;
  EXPECT_EQ(nullptr, bl::BlReachedByTable({Mount(5, 4, "/a")}, "/a")) << "no root mount";
}

TEST(MountTree, WhatIsInTheWayOfAnUnmountDeepestLast) {
  EXPECT_EQ(std::vector<int>{11}, WayTo(kTable, 10)) << "the volume inside it";
  EXPECT_EQ(std::vector<int>{}, WayTo(kTable, 11));
  EXPECT_EQ(std::vector<int>{20}, WayTo(kTable, 21)) << "the mount that covers it";
  EXPECT_EQ(std::vector<int>{}, WayTo(kTable, 20));
  EXPECT_EQ((std::vector<int>{31, 32}), WayTo(kTable, 30)) << "the one over it, then the one inside that";
  EXPECT_EQ(std::vector<int>{}, WayTo(kTable, 40));

  // The cover has a mount inside it: that one first.
  std::vector<BlMountInfo> t = kTable;
  t.push_back(Mount(22, 20, "/v/n"));
  EXPECT_EQ((std::vector<int>{20, 22}), WayTo(t, 21));
}

TEST(MountTree, AMountAtADirectoryWouldHideWhatIsReachedBelowIt) {
  EXPECT_EQ(std::vector<int>{11}, Ids(bl::BlReachedBelow(kTable, "/u01")));
  EXPECT_EQ((std::vector<int>{10, 11, 20, 31, 32, 40}), Ids(bl::BlReachedBelow(kTable, "/")));
  EXPECT_EQ(std::vector<int>{}, Ids(bl::BlReachedBelow(kTable, "/v"))) << "21 is hidden already";
  EXPECT_EQ(std::vector<int>{32}, Ids(bl::BlReachedBelow(kTable, "/w")));
  EXPECT_EQ(std::vector<int>{}, Ids(bl::BlReachedBelow(kTable, "/u01/oradata")));
  EXPECT_EQ(std::vector<int>{}, Ids(bl::BlReachedBelow(kTable, "/u0")));
}

// Only a mount the path reaches is named from the table: under a covered one
// the covering file system may hold anything (a link, nothing), and only a
// lookup can tell.
TEST(MountTree, TheTableNamesOnlyTheMountDirectoriesThePathReaches) {
  const struct {
    std::string dir;
    const char* canon;  // null: only a lookup can tell
    int reached_at;     // BlReachedAt of a canonical dir, 0 for none; -1 not asked
  } cases[] = {
      {"/", "/", 1},
      {"/u01", "/u01", 10},
      {"//u01/./oradata/", "/u01/oradata", -1},
      {"/u01/oradata", "/u01/oradata", 11},
      {"/v", "/v", 20},
      {"/v/m", nullptr, 0},  // 21 is covered by 20
      {"/w", "/w", 31},
      {"/w/x", "/w/x", 32},
      {"/u01x/../u01", nullptr, -1},
      {"/nothing", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string canon;
    EXPECT_EQ(c.canon != nullptr, bl::BlCanonicalFromTable(c.dir, kTable, &canon)) << c.dir;
    if (c.canon != nullptr) {
      EXPECT_EQ(c.canon, canon) << c.dir;
    }
    if (c.reached_at >= 0) {
      EXPECT_EQ(c.reached_at, IdOf(bl::BlReachedAt(kTable, c.dir))) << c.dir;
    }
  }
  // Too long for the kernel, however short once cleaned.
  std::string canon;
  EXPECT_FALSE(bl::BlCanonicalFromTable(std::string(PATH_MAX - 3, '/') + "u01", kTable, &canon));
  EXPECT_TRUE(bl::BlCanonicalFromTable(std::string(PATH_MAX - 4, '/') + "u01", kTable, &canon));
  // Without a root mount (a chroot) the table cannot tell what covers what.
  EXPECT_EQ(21, IdOf(bl::BlReachedAt({Mount(21, 1, "/v/m"), Mount(20, 1, "/v")}, "/v/m")));
}

}  // namespace
