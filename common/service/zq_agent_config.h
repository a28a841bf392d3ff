// Reader of the configuration shared with the product family's other client
// agent ("/etc/zq_agent/qx_agent.conf") and of its host-id file
// ("/etc/opt/brenvik/hostid"), plus the install, configuration and log paths
// derived from the running executable's location.
//
// A plain value object: each user constructs one, which loads the shared file
// once, asks what it needs and releases it; objects are not shared between
// threads. Both files belong to the other agent and are only ever opened
// read-only. A missing file is not an error: every key then counts as missing
// (encryption on, server address and client name empty, UUID from the host id).
#pragma once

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

  // At most the first 40 bytes of the host-id file, up to the first NUL.
  std::string GetHostid();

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
  std::string _GetRelativePath() { return RelativePathOf(GetInstallPath()); }
  std::string _GetCommonRootPath();
};
