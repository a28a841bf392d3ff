/*
 * Builds fixture entries of the older udev layout and records each one for the destructor. DbEntry
 * and ById add the paths they write to _files. SysBlockLink moves a disk's /sys/block directory to
 * a hidden name, links the old name to it, and adds the disk to _sys_links. The destructor unlinks
 * the files, then removes each link and moves its directory back.
 */
#include "quv_test_udevdb.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quvtest {

namespace {

const char kDbDir[] = "/dev/.udev/db";
const char kByIdDir[] = "/dev/disk/by-id";

bool Fail(const std::string& what) {
  std::fprintf(stderr, "old udev fixture: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

// The directory behind a disk's link: beside it, hidden from the "sd" walk.
std::string HiddenDir(const std::string& disk) { return "/sys/block/.fixture-" + disk; }

}  // namespace

OldUdevLayout::~OldUdevLayout() {
  for (const std::string& file : _files) unlink(file.c_str());
  for (const std::string& disk : _sys_links) {
    const std::string link = "/sys/block/" + disk;
    unlink(link.c_str());
    // The link is unlinked first because a directory cannot be renamed onto a name that still
    // holds a non-directory.
    rename(HiddenDir(disk).c_str(), link.c_str());
  }
}

bool OldUdevLayout::DbEntry(const std::string& name, const std::vector<std::string>& lines) {
  std::error_code ec;
  std::filesystem::create_directories(kDbDir, ec);
  const std::string path = std::string(kDbDir) + "/block:" + name;
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  _files.push_back(path);
  // Checked after close, so a failed flush counts; the path was recorded either way, so the file
  // is removed later.
  return static_cast<bool>(out) || Fail("write " + path);
}

bool OldUdevLayout::SysBlockLink(const std::string& disk, const std::string& state) {
  const std::string dir = "/sys/block/" + disk;
  const std::string hidden = HiddenDir(disk);
  if (rename(dir.c_str(), hidden.c_str()) != 0) return Fail("rename " + dir);
  // Recorded right after the rename, so that even if symlink fails the destructor moves the
  // directory back.
  _sys_links.push_back(disk);
  if (symlink(hidden.c_str(), dir.c_str()) != 0) return Fail("link " + dir);
  mkdir((hidden + "/device").c_str(), 0755);
  std::ofstream out(hidden + "/device/state", std::ios::trunc);
  out << state << "\n";
  out.close();
  return static_cast<bool>(out) || Fail("write the state of " + disk);
}

bool OldUdevLayout::ById(const std::string& link, const std::string& target) {
  std::error_code ec;
  std::filesystem::create_directories(kByIdDir, ec);
  const std::string path = std::string(kByIdDir) + "/" + link;
  unlink(path.c_str());
  if (symlink(("../../" + target).c_str(), path.c_str()) != 0) return Fail("link " + path);
  _files.push_back(path);
  return true;
}

}  // namespace quvtest
