// The readers of the block-device listing tool's JSON output, as the storage
// code takes it from "/usr/bin/bl_lsblk": a device's size and file-system type
// (the disk scan's last resort) and a logical volume's mount point, on any
// text handed in through their runners. No text may end the process (jsoncpp
// throws on some inputs); a value is read only from a listing of exactly one
// device, and then it is that device's member: a size given as a number or as
// decimal digits is that number, a mount point given as text is that text.
#include <json/json.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bl_udev.h"
#include "bl_volume.h"
#include "fuzz_support.h"

namespace {

std::string g_listing;

bool Listing(const std::vector<std::string>& argv, bl::BlExecResult* r, bool, int) {
  if (argv.empty() || argv[0] != bl::kBlLsblkPath) quvfuzz::Contradiction("a tool other than the listing ran");
  return quvfuzz::FakeRun(g_listing, 0, r);
}

bl::udev_proc& Udev() {
  static bl::udev_proc udev(quvfuzz::ScratchDir("listing-root"), Listing);
  return udev;
}

// The one device of the listing, parsed here on its own; null when the
// listing is not an object with exactly one device object.
std::unique_ptr<Json::Value> OneDevice(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) || !root.isObject()) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  const Json::Value& list = root["blockdevices"];
  if (!list.isArray() || list.size() != 1 || !list[0u].isObject()) return nullptr;
  return std::unique_ptr<Json::Value>(new Json::Value(list[0u]));
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_listing.assign(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<Json::Value> device = OneDevice(g_listing);

  unsigned long long bytes = 7;
  const int size_rc = Udev().get_size3("/dev/sdq", bytes);
  if (size_rc == 0 && device == nullptr) quvfuzz::Contradiction("a size read from a listing without one device");
  if (device != nullptr) {
    const Json::Value& v = (*device)["size"];
    if (v.isUInt64() && (size_rc != 0 || bytes != v.asUInt64())) {
      quvfuzz::Contradiction("a size given as a number was not read as that number");
    }
    if (v.isString() && AllDigits(v.asString()) && (size_rc != 0 || bytes != std::stoull(v.asString()))) {
      quvfuzz::Contradiction("a size given as digits was not read as that number");
    }
  }

  bl::BlFileSystemType fs = bl::FS_NTFS;
  const int fs_rc = Udev().get_filesystem_type3("/dev/sdq", fs);
  if (fs_rc == 0 && device == nullptr) quvfuzz::Contradiction("a type read from a listing without one device");
  if (device != nullptr) {
    const Json::Value& v = (*device)["fstype"];
    if (v.isString() && !v.asString().empty() &&
        (fs_rc != 0 || fs != bl::fstype_str_to_number(v.asString()))) {
      quvfuzz::Contradiction("a file-system type given as text was not read");
    }
  }

  bl::BlVolumeLinux volume("vg--data-lv", Listing);
  const std::string mount_point = volume.GetMountPoint2();
  const bool has_text = device != nullptr && (*device)["mountpoint"].isString();
  if (has_text ? mount_point != (*device)["mountpoint"].asString() : !mount_point.empty()) {
    quvfuzz::Contradiction("the mount point is not the one device's text");
  }
  return 0;
}
