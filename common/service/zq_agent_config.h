// Reader of the configuration shared with the product family's other client
// agent ("/etc/zq_agent/qx_agent.conf") and of its host-id file
// ("/etc/opt/brenvik/hostid"), plus the install, configuration and log paths
// derived from the running executable's location.
//
// A plain value object: each user constructs one, which loads the shared file
// once, asks what it needs and releases it; objects are not shared between
// threads. Both files belong to the other agent: the agent and the set-up tool
// only read them, and reading creates nothing. A missing file is not an error:
// every key then counts as missing (encryption on, server address and client
// name empty, UUID from the host id). Nor is what is not a regular file at
// either path (a pipe, a device) or a shared file over the read limit: it is
// never opened for a read that could block, and reads, with a log line, as
// no keys and no host id.
//
// The writers (setters, SaveConfig, SetHostid) are called by no program. The
// setters change only this object's copy; SaveConfig rewrites the lines of the
// keys set here through a temporary file, under the file's lock from its read
// to its rename, so a failed save leaves the file whole and saves by other
// objects or processes are kept. What could not be read back as it was meant
// (a control character, a port outside 1-65535, a host id the readers would
// cut) and what is not a regular file at the path (a link to nothing, a pipe,
// a device) are refused. Failures are false results with a log line.
#pragma once

#include <set>
#include <string>

#include "bl_config_file.h"

class ZqSysConfig : public bl::BlConfigFile {
 public:
  ZqSysConfig();
  ~ZqSysConfig() override;

  static std::string GetQxConfFile();
  static std::string GetHostidPath();

  std::string GetServerIP();
  std::string GetUserName();
  std::string GetClientName();
  // "ClientUuid", else the host-id file cut at its first line end.
  std::string GetClientUUID();
  std::string GetAPIKey();
  std::string GetControlIP();
  std::string GetDataIP();
  int GetClientType();
  bool IsSafeEnabled();
  // True when "EnableCrypto" is missing or exactly 1.
  bool IsCryptoEnabled();

  void SetServerIP(const std::string& value) { _Set("ServerIP", value); }
  void SetUserName(const std::string& value) { _Set("UserName", value); }
  void SetClientName(const std::string& value) { _Set("ClientName", value); }
  // Leaves the UUID to the host-id file: the host id is written at once, and
  // only once it is written "ClientUuid" becomes empty here (a failure leaves
  // this object as it was).
  bool SetClientUuid(const std::string& uuid);
  void SetAPIKey(const std::string& value) { _Set("ApiKey", value); }
  void SetControlIP(const std::string& value) { _Set("ControlIP", value); }
  void SetDataIP(const std::string& value) { _Set("DataIP", value); }
  void SetCryptoEnabled(bool enabled) { _Set("EnableCrypto", enabled ? "1" : "0"); }
  // A port outside 1-65535 makes the next SaveConfig fail.
  void SetServerPort(int port) { _Set("ServerPort", std::to_string(port)); }
  void SetLogPath(const std::string& value) { _Set("LogPath", value); }
  // Writes the keys set on this object into the shared file; every other line
  // stays as it is, and the file keeps its mode and owner. False, and the file
  // untouched, when a set value holds a control character or the port is out
  // of range (bl::BlConfigFile::WriteEntries tells the rest).
  bool SaveConfig();

  // At most the first 40 bytes of the host-id file, up to the first NUL.
  std::string GetHostid();
  // Writes the text and one NUL at the start of the host-id file, creating the
  // folder and the file when missing; longer earlier content stays behind the
  // NUL, where the readers stop. An id over 40 bytes or holding a NUL, CR or LF
  // is refused: the readers would not give it back whole.
  bool SetHostid(const std::string& hostid);

  std::string GetInstallPath();
  std::string GetLogPath();
  std::string GetConfigPath();
  std::string GetClientVerion() { return "7.2.1103.104"; }

  // The path rules applied to a given install path (the getters above use the
  // running executable's).
  static std::string RelativePathOf(const std::string& install_path);
  static std::string LogPathOf(const std::string& install_path);

 private:
  std::string _GetText(const char* key);
  void _Set(const std::string& key, const std::string& value);
  std::string _GetRelativePath() { return RelativePathOf(GetInstallPath()); }
  std::string _GetCommonRootPath();

  // The keys the setters changed: SaveConfig writes these and no other, so a
  // line the other agent changed since this object read the file stays.
  std::set<std::string> _set_keys;
};
