// What an fdinfo text tells: the mount of a descriptor, and an io_uring's
// registered files as kernels of each generation write them (a short name or
// "<none>" for every slot on older ones such as 6.1, a path for the filled
// slots alone on newer ones; the list, or every ring line, left out while the
// ring's lock is busy). Texts written out by hand, as the kernels write them:
// this machine's kernel writes one generation only.
#include <gtest/gtest.h>

#include <string>

#include "bl_fdinfo_linux.h"

namespace {

long long MountId(const std::string& text) { return bl::BlFdinfoMountId(text.data(), text.size()); }

bl::BlRingFiles RingFiles(const std::string& text, bool complete = true) {
  return bl::BlFdinfoRingFiles(text.data(), text.size(), complete);
}

const char kHead[] = "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t111049\n";
// The ring's lines before its files, with one request pending: its line has
// the shape of a slot's.
const char kRing[] =
    "SqMask:\t0x7\nSqHead:\t0\nSqTail:\t1\nCachedSqHead:\t0\nCqMask:\t0xf\nCqHead:\t0\nCqTail:\t0\n"
    "CachedCqTail:\t0\nSQEs:\t1\n    0: opcode:WRITE, fd:0, flags:1, off:0, addr:0x0, rw_flags:0x0, buf_index:0 "
    "user_data:0\nCQEs:\t0\nSqThread:\t-1\nSqThreadCpu:\t-1\n";
const char kTail[] = "UserBufs:\t0\nPollList:\nCqOverflowList:\n";

TEST(FdinfoMountId, IsTheWholeNumberOfItsOwnLine) {
  const struct {
    const char* text;
    long long id;
  } rows[] = {
      {"pos:\t0\nflags:\t02\nmnt_id:\t25\nino:\t7\n", 25},
      {"mnt_id:\t25\n", 25},
      {"pos:\t0\nflags:\t02\nmnt_id:  311\n", 311},
      {"pos:\t0\nflags:\t02\nmnt_id:\t2", -1},  // cut off by the end of what was read
      {"pos:\t0\nflags:\t02\nino:\t7\n", -1},
      {"pos:\t0\nflags:\t02\nxmnt_id:\t25\n", -1},
      {"pos:\t0\nflags:\t02\nmnt_id:\t25x\n", -1},
      {"pos:\t0\nflags:\t02\nmnt_id:\t\n", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(MountId(r.text), r.id);
  }
}

TEST(FdinfoRingFiles, TellsARegisteredFileOnlyWhereTheListShowsOne) {
  const std::string ring = std::string(kHead) + kRing;
  const struct {
    const char* name;
    std::string text;
    bl::BlRingFiles told;
  } rows[] = {
      {"no table", ring + "UserFiles:\t0\n" + kTail, bl::BL_RING_FILES_NONE},
      {"newer: a path in a slot", ring + "UserFiles:\t3\n    2: /srv/p/log\n" + kTail, bl::BL_RING_FILES_SOME},
      {"newer: a path with a blank, escaped", ring + "UserFiles:\t1\n    0: /srv/p/a\\040b\n" + kTail,
       bl::BL_RING_FILES_SOME},
      {"older: every slot empty", ring + "UserFiles:\t2\n    0: <none>\n    1: <none>\n" + kTail,
       bl::BL_RING_FILES_NONE},
      {"older: a short name after an empty slot", ring + "UserFiles:\t2\n    0: <none>\n    1: log\n" + kTail,
       bl::BL_RING_FILES_SOME},
      {"older: a file with no short name", ring + "UserFiles:\t1\n    0: \n" + kTail, bl::BL_RING_FILES_SOME},
      {"older, lock busy: slots counted, none listed", ring + "UserFiles:\t2\n" + kTail,
       bl::BL_RING_FILES_UNTOLD},
      {"newer, lock busy: no ring line at all", kHead, bl::BL_RING_FILES_UNTOLD},
      {"a count that is no number", ring + "UserFiles:\t-\n" + kTail, bl::BL_RING_FILES_UNTOLD},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RingFiles(r.text), r.told);
  }
}

// Read in pieces, a text tells nothing before the list has: every cut of a
// ring's fdinfo either asks for more or gives what the whole text gives.
TEST(FdinfoRingFiles, APieceAsksForMoreUntilTheListHasTold) {
  for (const std::string& whole :
       {std::string(kHead) + kRing + "UserFiles:\t2\n    0: <none>\n    1: log\n" + kTail,
        std::string(kHead) + kRing + "UserFiles:\t2\n    0: <none>\n    1: <none>\n" + kTail,
        std::string(kHead) + kRing + "UserFiles:\t0\n" + kTail}) {
    const bl::BlRingFiles told = RingFiles(whole);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      const bl::BlRingFiles piece = RingFiles(whole.substr(0, cut), false);
      if (piece != bl::BL_RING_FILES_MORE) {
        EXPECT_EQ(piece, told) << "cut at " << cut << " of\n" << whole;
      }
    }
    EXPECT_EQ(RingFiles(whole, false), told);
  }
}

}  // namespace
