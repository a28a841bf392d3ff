// The readers of the udev database on any file content, in both layouts: the
// current one (/run/udev/data/b<major>:<minor>) and the older one
// (/dev/.udev/db/block:<name>), each in a fixture root of its own with the
// same /proc/partitions and /dev. The property lookups and typed readers must
// answer the same from either layout, through a /dev/mapper link as through
// the node itself, and a device reads only its own file (ram0 never zram0's);
// every value must be the text of its key in the file, cut to the caller's
// buffer, without line ends; a plain "E:KEY=value" line is never missed. The
// older disk scan's readers of the same file must hand back only what the
// file holds.
//
// Input: sections cut at "%%" lines: the database file, then the output of
// "blkid -o export".
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bl_storage_udevdb.h"
#include "bl_udev.h"
#include "fuzz_support.h"

namespace {

const char* const kKeys[] = {"ID_BUS",        "ID_SERIAL",    "ID_SERIAL_SHORT",
                             "ID_SCSI_SERIAL", "ID_PATH",      "ID_FS_TYPE",
                             "ID_PART_ENTRY_TYPE", "UDISKS_PARTITION_TYPE", "UDISKS_PARTITION_SCHEME",
                             "UDISKS_PARTITION_OFFSET", "DM_NAME", "DM_PART",
                             "DM_UUID", "DM_MULTIPATH_DEVICE_PATH", "ID_WWN",
                             "", "E"};

std::string g_blkid;

// Two roots with the same devices: sdq (8:16), the multipath node dm-3
// (253:3) with its /dev/mapper link, and zram0 (252:0) beside ram0 (1:0), whose
// name ends zram0's and which has no database file of its own.
void MakeRoot(const std::string& root) {
  quvfuzz::ResetDir(root + "/proc");
  quvfuzz::ResetDir(root + "/dev/mapper");
  quvfuzz::WriteFile(root + "/proc/partitions",
                     "major minor  #blocks  name\n\n   8       16   41943040 sdq\n 253        3   41943040 dm-3\n"
                     " 252        0    4194304 zram0\n   1        0      65536 ram0\n");
  for (const char* node : {"sdq", "dm-3", "zram0", "ram0"}) quvfuzz::WriteFile(root + "/dev/" + node, "");
  if (symlink("../dm-3", (root + "/dev/mapper/mpatha").c_str()) != 0) std::abort();
}

struct Fixture {
  std::string new_root = quvfuzz::ScratchDir("udev-new");
  std::string old_root = quvfuzz::ScratchDir("udev-old");
  std::unique_ptr<bl::udev_proc> current;
  std::unique_ptr<bl::udev_proc> older;
  Fixture() {
    MakeRoot(new_root);
    MakeRoot(old_root);
    quvfuzz::ResetDir(new_root + "/run/udev/data");
    quvfuzz::ResetDir(old_root + "/dev/.udev/db");
    auto blkid = [](const std::vector<std::string>& argv, bl::BlExecResult* r, bool, int) {
      if (argv.empty() || argv[0] != "blkid") quvfuzz::Contradiction("a tool other than blkid was run");
      return quvfuzz::FakeRun(g_blkid, 0, r);
    };
    current.reset(new bl::udev_proc(new_root, blkid));
    older.reset(new bl::udev_proc(old_root, blkid));
  }
  std::string OldDbDir() const { return old_root + "/dev/.udev/db"; }
};

Fixture& Roots() {
  static Fixture f;
  return f;
}

// A property into a heap buffer of exactly `len` bytes (AddressSanitizer sees
// a write past it); "<missing>" when the lookup fails.
std::string Prop(bl::udev_proc& u, const std::string& dev, const char* key, size_t len) {
  std::unique_ptr<char[]> buf(new char[len]);
  std::memset(buf.get(), 'x', len);
  if (u.get_propertie_by_key(dev, key, buf.get(), len) != 0) return "<missing>";
  const size_t n = strnlen(buf.get(), len);
  if (n == len) quvfuzz::Contradiction("a value was not terminated inside the caller's buffer");
  return std::string(buf.get(), n);
}

// A "E:KEY=" line with no NUL before its value, that every reader must find.
bool HasPlainLine(const std::string& db, const std::string& key) {
  const std::string head = "E:" + key + "=";
  size_t pos = 0;
  while (pos <= db.size()) {
    const size_t nl = db.find('\n', pos);
    const std::string line = db.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.compare(0, head.size(), head) == 0) return true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

void CheckProperties(const std::string& db) {
  Fixture& f = Roots();
  for (const char* key : kKeys) {
    const std::string value = Prop(*f.current, "sdq", key, bl::kUdevValueLen);
    if (Prop(*f.older, "sdq", key, bl::kUdevValueLen) != value ||
        Prop(*f.current, "/dev/sdq", key, bl::kUdevValueLen) != value) {
      quvfuzz::Contradiction("the two layouts or the two spellings of a device read differently");
    }
    if (Prop(*f.older, "/dev/mapper/mpatha", key, bl::kUdevValueLen) != value) {
      quvfuzz::Contradiction("a /dev/mapper link reads otherwise than its node");
    }
    // Every file holds the input: a value present shows whose file was read.
    if (value != "<missing>" && Prop(*f.older, "zram0", key, bl::kUdevValueLen) != value) {
      quvfuzz::Contradiction("a device of the older layout does not read its own file");
    }
    if (value != "<missing>" && Prop(*f.older, "ram0", key, bl::kUdevValueLen) != "<missing>") {
      quvfuzz::Contradiction("a device without a database file read another device's");
    }
    const std::string cut = Prop(*f.current, "sdq", key, 8);
    if (cut != (value == "<missing>" ? value : value.substr(0, 7))) {
      quvfuzz::Contradiction("a small buffer does not get the start of the value");
    }
    if (value == "<missing>") {
      if (*key != '\0' && HasPlainLine(db, key)) quvfuzz::Contradiction("a plain property line was missed");
      continue;
    }
    if (value.find_first_of("\r\n") != std::string::npos) quvfuzz::Contradiction("a value holds a line end");
    if (db.find(std::string(":") + key + "=" + value) == std::string::npos) {
      quvfuzz::Contradiction("a value that the file does not hold under its key");
    }
  }
}

// Every typed reader, as one text, for comparing the layouts.
std::string TypedAnswers(bl::udev_proc& u, const std::string& dev) {
  std::string out;
  auto add = [&out](int rc, const std::string& value) { out += std::to_string(rc) + "=" + value + "|"; };
  bl::BLStorageBusType bus = bl::BL_SB_UNKNOWN;
  add(u.get_bus_type(dev, bus), std::to_string(bus));
  std::string text = "unset";
  add(u.get_serial_id(dev, text), text);
  text = "unset";
  add(u.get_id_scsi_serail(dev, text), text);
  bl::BLStorageType kind = bl::BL_ST_LOCAL;
  add(u.get_storage_type(dev, kind), std::to_string(kind));
  bl::BlFileSystemType fs = bl::FS_UNKOWN;
  add(u.get_filesystem_type(dev, fs), std::to_string(fs));
  int number = -7;
  add(u.get_ptt_type(dev, number), std::to_string(number));
  bl::BlPartitionType scheme = bl::PT_UNKOWN;
  add(u.get_partition_type(dev, scheme), std::to_string(scheme));
  number = -7;
  add(u.get_ptt_number(dev, &number), std::to_string(number));
  text = "unset";
  add(u.dm_get_name(dev, text), text);
  number = -7;
  add(u.dm_get_part_num(dev, number), std::to_string(number));
  text = "unset";
  add(u.dm_get_uuid(dev, text), text);
  text = "unset";
  add(u.dm_get_serial(dev, text), text);
  add(u.dm_check_multipath_member(dev) ? 1 : 0, std::string());
  fs = bl::FS_UNKOWN;
  add(u.get_filesystem_type2("/dev/" + dev, fs), std::to_string(fs));
  return out;
}

void CheckOlderScan(const std::string& db) {
  const std::string dir = Roots().OldDbDir();
  bl::BlSanVolumeInfo vol;
  if (getPartitionInfo("sdq", vol, dir) != 0) quvfuzz::Contradiction("the older scan could not read its file");
  switch (vol.file_system_type) {
    case bl::FS_EXT2: case bl::FS_EXT3: case bl::FS_EXT4: case bl::FS_FAT32: case bl::FS_UNKOWN: break;
    default: quvfuzz::Contradiction("the older scan gave a file-system type outside its table");
  }
  if (vol.left_size != 0) quvfuzz::Contradiction("the older scan left a free size");
  for (const char* key : {"E:ID_WWN=", "E:ID_SERIAL="}) {
    std::string value = "\x01unset";
    const int rc = std::strcmp(key, "E:ID_WWN=") == 0 ? getDiskWWNByUdev("sdq", value, dir)
                                                       : getDiskSerialIdByUdev("sdq", value, dir);
    if (rc != 0) quvfuzz::Contradiction("the older scan could not read its file");
    if (value == "\x01unset") {
      if (db.compare(0, std::strlen(key), key) == 0 || db.find(std::string("\n") + key) != std::string::npos) {
        quvfuzz::Contradiction("the older scan missed a line of its key");
      }
    } else if (db.find(key + value) == std::string::npos) {
      quvfuzz::Contradiction("the older scan handed back text its file does not hold");
    }
  }
  bl::BLStorageType kind = bl::BL_ST_UNKOWN;
  if (getDiskDriveType("sdq", kind, dir) != 0) quvfuzz::Contradiction("the older scan could not read its file");
  const bool fc = db.find("-fc-") != std::string::npos;
  const bool iscsi = db.find("-iscsi-") != std::string::npos;
  if ((kind == bl::BL_ST_FC_SAN && !fc) || (kind == bl::BL_ST_IP_SAN && !iscsi) ||
      (kind == bl::BL_ST_LOCAL && (fc || iscsi)) ||
      (kind != bl::BL_ST_FC_SAN && kind != bl::BL_ST_IP_SAN && kind != bl::BL_ST_LOCAL)) {
    quvfuzz::Contradiction("the older scan's storage type does not follow its file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> s = quvfuzz::Sections(data, size, 2);
  const std::string& db = s[0];
  g_blkid = s[1];
  Fixture& f = Roots();
  quvfuzz::WriteFile(f.new_root + "/run/udev/data/b8:16", db);
  quvfuzz::WriteFile(f.new_root + "/run/udev/data/b253:3", db);
  quvfuzz::WriteFile(f.OldDbDir() + "/block:sdq", db);
  quvfuzz::WriteFile(f.OldDbDir() + "/block:dm-3", db);
  quvfuzz::WriteFile(f.new_root + "/run/udev/data/b252:0", db);
  quvfuzz::WriteFile(f.OldDbDir() + "/block:zram0", db);

  CheckProperties(db);
  if (TypedAnswers(*f.current, "sdq") != TypedAnswers(*f.older, "/dev/mapper/mpatha")) {
    quvfuzz::Contradiction("a typed reader answers differently for the same database file");
  }
  CheckOlderScan(db);
  return 0;
}
