#include "zq_agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bl_data_file.h"
#include "bl_file.h"
#include "bl_log.h"
#include "bl_util.h"

namespace {
const size_t kHostidMax = 40;
}

ZqSysConfig::ZqSysConfig() {
  std::string path = GetQxConfFile();
  InitConfig(const_cast<char*>(path.c_str()));
}

ZqSysConfig::~ZqSysConfig() { UnInitConfig(nullptr); }

std::string ZqSysConfig::GetQxConfFile() { return std::string("/etc/") + "zq_agent/qx_agent.conf"; }

std::string ZqSysConfig::GetHostidPath() { return "/etc/opt/brenvik/hostid"; }

std::string ZqSysConfig::_GetText(const char* key) {
  std::string value;
  if (!GetValueAsString(key, &value)) return std::string();
  return value;
}

void ZqSysConfig::_Set(const std::string& key, const std::string& value) {
  SetKeyValue(key, value);
  _set_keys.insert(key);
}

bool ZqSysConfig::SaveConfig() {
  bl::BlKVMap entries;
  for (const std::string& key : _set_keys) {
    std::string value;
    GetValueAsString(key, &value);
    entries[key] = value;
  }
  bl::BlKVMap::const_iterator port = entries.find("ServerPort");
  if (port != entries.end()) {
    const long number = std::strtol(port->second.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "ServerPort %s is not a port from 1 to 65535: nothing saved",
               port->second.c_str());
      return false;
    }
  }
  return WriteEntries(entries);
}

bool ZqSysConfig::SetClientUuid(const std::string& uuid) {
  // Emptied only once the host-id file holds the new id: a later save must not
  // drop the UUID the file still names.
  if (!SetHostid(uuid)) return false;
  _Set("ClientUuid", "");
  return true;
}

std::string ZqSysConfig::GetServerIP() { return _GetText("ServerIP"); }
std::string ZqSysConfig::GetUserName() { return _GetText("UserName"); }
std::string ZqSysConfig::GetClientName() { return _GetText("ClientName"); }
std::string ZqSysConfig::GetAPIKey() { return _GetText("ApiKey"); }
std::string ZqSysConfig::GetControlIP() { return _GetText("ControlIP"); }
std::string ZqSysConfig::GetDataIP() { return _GetText("DataIP"); }

std::string ZqSysConfig::GetClientUUID() {
  std::string uuid = _GetText("ClientUuid");
  if (uuid.empty()) {
    uuid = GetHostid();
    size_t cut = uuid.find_first_of("\r\n");
    if (cut != std::string::npos) uuid.resize(cut);
  }
  return uuid;
}

int ZqSysConfig::GetClientType() {
  std::string text;
  if (!GetValueAsString("ClientType", &text) || text.empty()) return 1;
  return bl::BlUtil::BlStringToNum<int>(text);
}

bool ZqSysConfig::IsSafeEnabled() {
  std::string text;
  if (!GetValueAsString("SafeEnable", &text)) return false;
  return bl::BlUtil::BlStringToNum<int>(text) != 0;
}

bool ZqSysConfig::IsCryptoEnabled() {
  std::string text;
  if (!GetValueAsString("EnableCrypto", &text)) return true;
  return bl::BlUtil::BlStringToNum<int>(text) == 1;
}

std::string ZqSysConfig::GetHostid() {
  const std::string path = GetHostidPath();
  if (!bl::BlFile::BlFileIsExist(path)) return std::string();
  // The file belongs to the other agent: read-only, never created here. Only a
  // regular file is opened, and without blocking: a pipe there would hold the
  // reader for ever, and opening a device can act on it.
  struct stat st;
  const bool odd = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  int fd = odd ? -1 : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (odd || (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
    if (fd >= 0) close(fd);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "get hostid failed: %s is not a regular file", path.c_str());
    return std::string();
  }
  char buf[kHostidMax + 1];
  std::memset(buf, 0, sizeof(buf));
  ssize_t n = -1;
  if (fd >= 0) {
    do {
      n = pread(fd, buf, kHostidMax, 0);
    } while (n < 0 && errno == EINTR);
    close(fd);
  }
  if (n <= 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "get hostid failed");
    return std::string();
  }
  return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
}

bool ZqSysConfig::SetHostid(const std::string& hostid) {
  // The readers take at most 40 bytes up to the first NUL, and the UUID up to a
  // line end: an id they would cut is refused rather than written.
  if (hostid.size() > kHostidMax || hostid.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "set hostid refused: an id of %zu bytes with a NUL or a line end, or over %zu bytes, cannot be read back",
             hostid.size(), kHostidMax);
    return false;
  }
  const std::string path = GetHostidPath();
  const std::string dir = bl::BlDirectory::BlGetParentPath(path);
  if (!bl::BlDirectory::BlDirIsExist(dir)) bl::BlDirectory::BlDirCreate(dir);
  // Written in place, so only over a regular file (or where nothing is): a pipe
  // would hold the writer for ever, a device would get the id written into it,
  // and a link to nothing would have its target created.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "set hostid refused: %s is not a regular file", path.c_str());
    return false;
  }
  // The text and its NUL only: a longer earlier id stays behind the NUL.
  int64_t written = 0;
  bl::BlDataFile file;
  if (file.Open(path, false, false, false)) {
    const std::string data(hostid.c_str(), hostid.size() + 1);
    if (!file.Write(reinterpret_cast<const unsigned char*>(data.data()), 0,
                    static_cast<int64_t>(data.size()), &written)) {
      written = 0;
    }
    file.Close();
  }
  if (written != static_cast<int64_t>(hostid.size() + 1)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "set hostid failed, hostid=%s", hostid.c_str());
    return false;
  }
  return true;
}

std::string ZqSysConfig::GetInstallPath() {
  std::string dir = bl::BlDirectory::BlDirGetCurrent();
  if (dir.empty()) return dir;
  return bl::BlDirectory::BlAppendBackSlash(dir);
}

std::string ZqSysConfig::RelativePathOf(const std::string& install_path) {
  size_t pos = install_path.find("opt");
  if (pos == std::string::npos || pos + 4 > install_path.size()) return std::string();
  return install_path.substr(pos + 4);
}

std::string ZqSysConfig::LogPathOf(const std::string& install_path) {
  std::string rel = RelativePathOf(install_path);
  if (rel.find("zq_agent") != std::string::npos) rel = "brenvik/";
  return "/var/log/" + rel;
}

std::string ZqSysConfig::GetLogPath() { return LogPathOf(GetInstallPath()); }

std::string ZqSysConfig::GetConfigPath() { return "/etc/" + _GetRelativePath(); }

std::string ZqSysConfig::_GetCommonRootPath() {
  return bl::BlDirectory::BlGetParentPath(bl::BlDirectory::BlGetParentPath(GetInstallPath()));
}
