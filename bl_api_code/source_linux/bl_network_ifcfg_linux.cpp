// Interface configuration files ("ifcfg-*"): removing a deleted virtual IP's
// lines, matched exactly, and the line remover and appending writer that
// nothing calls.
#include "bl_network_mgt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bl_file.h"
#include "bl_log.h"
#include "bl_mutex.h"

namespace {

#define NET_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

// One clean-up at a time: two rewrites of one file must not lose each other.
bl::BlMutex g_ifcfg_lock;

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Splits "KEY=value" (blanks around both allowed, value optionally quoted).
bool SplitAssignment(const std::string& line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return true;
}

// "IPADDR", "IPADDR1", ... give their suffix ("", "1", ...).
bool AddressKeySuffix(const std::string& key, std::string& suffix) {
  static const std::string kKey = "IPADDR";
  if (key.compare(0, kKey.size(), kKey) != 0) return false;
  suffix = key.substr(kKey.size());
  return suffix.find_first_not_of("0123456789") == std::string::npos;
}

// The lines of an interface file without the lines of `address` (its IPADDR
// keys and the NETMASK and PREFIX keys of the same suffix).
std::string WithoutAddress(const std::string& text, const std::string& address) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = (end == std::string::npos) ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }

  // Keys holding exactly this address, and the mask keys that go with them.
  std::set<std::string> drop_keys;
  for (const std::string& line : lines) {
    std::string key, value, suffix;
    if (SplitAssignment(line.substr(0, line.find('\n')), key, value) &&
        AddressKeySuffix(key, suffix) && value == address) {
      drop_keys.insert(key);
      drop_keys.insert("NETMASK" + suffix);
      drop_keys.insert("PREFIX" + suffix);
    }
  }
  if (drop_keys.empty()) return text;

  std::string kept;
  for (const std::string& line : lines) {
    std::string key, value;
    if (SplitAssignment(line.substr(0, line.find('\n')), key, value) && drop_keys.count(key)) {
      continue;
    }
    kept += line;
  }
  return kept;
}

// Rewrites an existing interface file under its lock; a link is followed, so
// the file it names is rewritten and the link stays. Mode and owner stay; the
// old file stays whole when anything fails.
bool RewriteInterfaceFile(const std::string& path, const std::function<std::string(const std::string&)>& edit) {
  const bl::BlFile::BlRewriteEdit rewrite = [&edit](const std::string& text, bool existed, std::string* kept) {
    if (!existed) {
      errno = ENOENT;
      return false;
    }
    *kept = edit(text);
    return true;
  };
  return bl::BlFile::BlFileRewrite(path, rewrite, bl::BlFile::BlReplaceOptions());
}

}  // namespace

bool DelFileLineByCondition(const char* ifname, const char* str_condition) {
  const std::string address = str_condition;
  if (!RewriteInterfaceFile(ifname, [&address](const std::string& text) { return WithoutAddress(text, address); })) {
    NET_TRACE("rewriting %s failed, errno = %d\n", ifname, errno);
    return false;
  }
  return true;
}

std::string GetFrontStrByCondition(std::string source_str, std::string delete_condition) {
  size_t pos = source_str.find(delete_condition);
  return pos == std::string::npos ? source_str : source_str.substr(0, pos);
}

bool DeleteFileLineByCondition(std::string file_path, std::string condition) {
  condition = GetFrontStrByCondition(GetFrontStrByCondition(condition, "\n"), "\r");
  // What the removal is, for the trace lines.
  const std::string what = "delete lines holding [" + condition + "] from " + file_path;
  if (condition.empty()) {
    // Every line holds the empty text: that would empty the file.
    NET_TRACE("excute cmd %s failed , the out put is:%s", what.c_str(), "empty condition");
    return false;
  }
  bl::BlAutoLocker hold(&g_ifcfg_lock);
  const auto without_condition = [&condition](const std::string& text) {
    std::string kept;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      const size_t content_end = (end == std::string::npos) ? text.size() : end;
      end = (end == std::string::npos) ? text.size() : end + 1;
      if (text.substr(pos, content_end - pos).find(condition) == std::string::npos) {
        kept.append(text, pos, end - pos);
      }
      pos = end;
    }
    return kept;
  };
  if (!RewriteInterfaceFile(file_path, without_condition)) {
    NET_TRACE("excute cmd %s failed , the out put is:%s", what.c_str(), strerror(errno));
    return false;
  }
  NET_TRACE("the cmd out put is:%s", "");
  return true;
}

bool DeleteNicIpaddrRecord(std::string config_dir, std::string ip_addr) {
  bl::BlAutoLocker hold(&g_ifcfg_lock);
  std::vector<std::string> files;
  if (!bl::BlDirectory::BlGetFileNameList(config_dir, files)) {
    NET_TRACE("get file nam list failed");
    return false;
  }
  // An entry that cannot be cleaned does not stop the walk: the address may be
  // in a later file. What is no regular file (a pipe, a link to nothing) holds
  // no interface lines and is only named; a file that could not be cleaned
  // fails the clean-up once every other file is done.
  bool cleaned = true;
  for (const std::string& path : files) {
    // Matched below the directory, so where the directory lives does not count.
    if (path.find("ifcfg-", config_dir.size()) == std::string::npos) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      NET_TRACE("skipped %s: not a regular file", path.c_str());
      continue;
    }
    if (!DelFileLineByCondition(path.c_str(), ip_addr.c_str())) {
      NET_TRACE("skipped %s: delete record ip (%s) failed", path.c_str(), ip_addr.c_str());
      cleaned = false;
    }
  }
  if (!cleaned) NET_TRACE("delete record ip (%s) failed", ip_addr.c_str());
  return cleaned;
}

bool AddIPInfoToFileForRH7(const char* ifname, const char* IPaddr, const char* IPmask,
                           const char* Gateway) {
  in_addr probe;
  if (strchr(ifname, '/') || strstr(ifname, "..") || strpbrk(ifname, "\n\r") ||
      inet_pton(AF_INET, IPaddr, &probe) != 1 || inet_pton(AF_INET, IPmask, &probe) != 1 ||
      inet_pton(AF_INET, Gateway, &probe) != 1) {
    NET_TRACE("refused interface values [%s] [%s] [%s] [%s]\n", ifname, IPaddr, IPmask, Gateway);
    return false;
  }
  std::string path = std::string("/etc/sysconfig/network-scripts/ifcfg-") + ifname;
  FILE* f = fopen(path.c_str(), "a+e");
  if (!f) {
    NET_TRACE("errno = %d\n", errno);
    return false;
  }
  const std::string lines[] = {
      std::string("DEVICE=") + ifname, "NM_CONTROLLED=yes", "ONBOOT=yes", "IPV6INIT=yes",
      std::string("IPADDR=") + IPaddr, "BOOTPROTO=static", std::string("NETMASK=") + IPmask,
      std::string("GATEWAY=") + Gateway};
  for (const std::string& line : lines) {
    std::string out = line + "\n";
    if (fwrite(out.data(), 1, out.size(), f) != out.size()) {
      NET_TRACE("errno = %d\n", errno);
      fclose(f);
      return false;
    }
  }
  return fclose(f) == 0;
}
