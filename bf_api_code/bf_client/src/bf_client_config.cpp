/*
 * Fills a BfClientConfig from a key-value configuration file, and checks a config that is already
 * filled. BfLoadClientConfig loads the file into the shared BlConfigService singleton and reads
 * the server address first. It then reads each integer setting through ReadNum, which parses the
 * value within a range and reports failures through LoadReport. Required keys fail the load when
 * absent, while optional ones take defaults. The master and slave rules apply only when
 * DoubleLinkFlag is 1. BfCheckClientConfig copies a given config, rejects bad addresses and ports,
 * and bounds the heartbeat period.
 */
#include "bf_client_config.h"

#include <climits>
#include <cstdio>

#include "bl_config_file.h"
#include "bl_util.h"

namespace fw {

// Keys looked up in the loaded file by BfLoadClientConfig; ReadNum also puts the key name into its
// failure message.
const char* const BFCLIENT_CONF_SERVER_IP = "ServerIP";
const char* const BFCLIENT_CONF_SERVER_PORT = "ServerPort";
const char* const BFCLIENT_CONF_CONNECTION_TYPE = "ConnectionType";
const char* const BFCLIENT_CONF_HEARTBEAT_PERIOD = "HeartBeatPeriod";
const char* const BFCLIENT_CONF_CONNECT_TIMEOUT = "ConnectTimeout";
const char* const BFCLIENT_CONF_READ_TIMEOUT = "ReadTimeout";
const char* const BFCLIENT_CONF_WRITE_TIMEOUT = "WriteTimeout";
const char* const BFCLIENT_CONF_READ_QUEUE_SIZE = "ReadQueueSize";
const char* const BFCLIENT_CONF_WRITE_QUEUE_SIZE = "WriteQueueSize";
const char* const BFCLIENT_CONF_SEND_LIMIT = "SendLimit";
const char* const BFCLIENT_CONF_WORK_THREAD_NUM = "WorkThreadNum";
const char* const BFCLIENT_CONF_ENABLE_CRYPTO = "EnableCrypto";
const char* const BFCLIENT_CONF_DOUBLE_LINK_FLAG = "DoubleLinkFlag";
const char* const BFCLIENT_CONF_MASTER_IP = "MasterIP";
const char* const BFCLIENT_CONF_MASTER_PORT = "MasterPort";
const char* const BFCLIENT_CONF_SLAVE_IP = "SlaveIP";
const char* const BFCLIENT_CONF_SLAVE_PORT = "SlavePort";

namespace {

// Wildcard address used as the default local address of the master link; in double-link mode it
// counts as not configured and fails both the load and the check.
const char* const kAnyAddress = "0.0.0.0";
// Largest 32-bit int: with every range capped at it (and -kIntMax - 1 as the floor), the casts of
// ReadNum's long long result to int are exact.
const long long kIntMax = 2147483647LL;

// Prints one load failure on standard error and keeps it for the caller's log.
class LoadReport {
 public:
  // The caller's reason is cleared up front, so it is empty after a successful load; a null
  // pointer means failures are only printed.
  explicit LoadReport(std::string* reason) : _reason(reason) {
    if (_reason != nullptr) _reason->clear();
  }
  // Every load path returns false right after a Fail, so the stored reason is always the failure
  // that stopped the load.
  void Fail(const std::string& what) {
    const std::string line = Notice(what);
    if (_reason != nullptr) *_reason = line;
  }
  // A line that does not fail the load.
  static std::string Notice(const std::string& what) {
    // Used alone for defaults taken quietly, such as a missing SendLimit: the line goes to stderr
    // but the kept reason is untouched.
    const std::string line = "[BfClient::_LoadConf] " + what;
    std::fprintf(stderr, "%s\n", line.c_str());
    return line;
  }

 private:
  // Not owned; may be null.
  std::string* _reason;
};

// A number setting: present and inside [min, max], or the load fails naming the
// key and the file. A missing key leaves *out alone and returns `missing`.
enum NumResult { NUM_OK, NUM_MISSING, NUM_BAD };

// Reads the key as text first, so an absent key and a malformed one are told apart. For example,
// ServerPort "70000" with max 65535 returns NUM_BAD, and the message names the key, the file path
// and the range 1 to 65535.
NumResult ReadNum(bl::BlConfigService& service, const char* key, long long min, long long max, long long* out,
                  const std::string& path, LoadReport* report) {
  std::string text;
  if (!service.GetValueAsString(key, &text)) return NUM_MISSING;
  if (!bl::BlUtil::BlParseInt(text, min, max, out)) {
    report->Fail(std::string("invalid ") + key + " in " + path + ": \"" + text + "\" is not a number from " +
                 std::to_string(min) + " to " + std::to_string(max));
    return NUM_BAD;
  }
  return NUM_OK;
}

// One required integer setting: the BfClientConfig int member it fills through a
// pointer-to-member, its inclusive range, and the message printed when the key is absent.
struct RequiredInt {
  const char* key;
  int BfClientConfig::*field;
  long long min;
  long long max;
  const char* message;
};

}  // namespace

// Fields are filled in key order, so a failed load leaves conf holding the settings read before
// the failure.
bool BfLoadClientConfig(const std::string& dir, const std::string& file, BfClientConfig* conf,
                        std::string* reason) {
  LoadReport report(reason);
  const std::string path = dir + "/" + file;
  // Init loads this path into the process-wide service; every later lookup in this function reads
  // from it.
  bl::BlConfigService& service = bl::BlSingleton<bl::BlConfigService>::Instance();
  if (!service.Init(const_cast<char*>(path.c_str()))) {
    report.Fail("load conf failed:" + path);
    return false;
  }

  // Only presence is required here; an empty server IP is rejected later by BfCheckClientConfig.
  if (!service.GetValueAsString(BFCLIENT_CONF_SERVER_IP, &conf->server_ip)) {
    report.Fail("load server ip failed");
    return false;
  }
  // A value that is not a number (or cannot be meant) fails here rather than
  // leaving an agent that can never connect.
  const RequiredInt before_limit[] = {
      {BFCLIENT_CONF_SERVER_PORT, &BfClientConfig::server_port, 1, 65535, "load server port failed"},
      {BFCLIENT_CONF_CONNECTION_TYPE, &BfClientConfig::conn_type, 0, 1, "load connection type failed"},
      {BFCLIENT_CONF_HEARTBEAT_PERIOD, &BfClientConfig::heartbeat_period, 1, kIntMax,
       "load heartbeat period failed"},
      {BFCLIENT_CONF_CONNECT_TIMEOUT, &BfClientConfig::conn_timeout, 0, kIntMax, "load connect timeout failed"},
      {BFCLIENT_CONF_READ_TIMEOUT, &BfClientConfig::read_timeout, 0, kIntMax, "load read timeout failed"},
      {BFCLIENT_CONF_WRITE_TIMEOUT, &BfClientConfig::write_timeout, 0, kIntMax, "load write timeout failed"},
      {BFCLIENT_CONF_READ_QUEUE_SIZE, &BfClientConfig::read_queue_size, 1, 10000, "load read queue size failed"},
      {BFCLIENT_CONF_WRITE_QUEUE_SIZE, &BfClientConfig::write_queue_size, 1, 10000,
       "load write queue size failed"},
  };
  // A missing key and a bad value both stop the load. ReadNum has already reported a bad value, so
  // only the missing case needs the item's message.
  for (const auto& item : before_limit) {
    long long value = 0;
    NumResult r = ReadNum(service, item.key, item.min, item.max, &value, path, &report);
    if (r == NUM_MISSING) report.Fail(item.message);
    if (r != NUM_OK) return false;
    conf->*item.field = static_cast<int>(value);
  }
  // SendLimit is optional: if absent it becomes 0 with a notice that leaves the reason empty, but
  // a present malformed or negative value still fails.
  long long number = 0;
  NumResult r = ReadNum(service, BFCLIENT_CONF_SEND_LIMIT, 0, LLONG_MAX, &number, path, &report);
  if (r == NUM_BAD) return false;
  if (r == NUM_OK) {
    conf->send_limit = static_cast<uint64_t>(number);
  } else {
    conf->send_limit = 0;
    LoadReport::Notice("load sending limitation failed, set default value");
  }
  // Required, yet any int value is accepted.
  r = ReadNum(service, BFCLIENT_CONF_WORK_THREAD_NUM, -kIntMax - 1, kIntMax, &number, path, &report);
  if (r == NUM_MISSING) report.Fail("load working thread number failed");
  if (r != NUM_OK) return false;
  conf->work_thread_num = static_cast<int>(number);

  // Optional, with 0 as the default; any int is stored, and the link code turns authentication on
  // only for exactly 1.
  r = ReadNum(service, BFCLIENT_CONF_ENABLE_CRYPTO, -kIntMax - 1, kIntMax, &number, path, &report);
  if (r == NUM_BAD) return false;
  conf->enable_crypto = r == NUM_OK ? static_cast<int>(number) : 0;
  // Read as far as its text holds a number (none: 0, a single link), as the
  // agent's own reading of the same key does, which reports a value that is
  // not a plain number: a garbled flag never keeps the agent down.
  std::string flag_text;
  const bool has_flag = service.GetValueAsString(BFCLIENT_CONF_DOUBLE_LINK_FLAG, &flag_text);
  conf->double_link_flag = has_flag ? bl::BlUtil::BlStringToNum<int>(flag_text) : 0;
  // An absent or empty master IP becomes the wildcard address. That is accepted for a single link
  // but rejected below when DoubleLinkFlag is 1.
  if (!service.GetValueAsNum(BFCLIENT_CONF_MASTER_IP, &conf->master_ip) || conf->master_ip.empty()) {
    conf->master_ip = kAnyAddress;
  }
  // ReadNum lets negatives through here, so -5 reaches the explicit check below and fails with
  // "invalid master port:-5", while 70000 fails inside ReadNum. An absent key gives port 0.
  r = ReadNum(service, BFCLIENT_CONF_MASTER_PORT, -kIntMax - 1, 65535, &number, path, &report);
  if (r == NUM_BAD) return false;
  conf->master_port = r == NUM_OK ? static_cast<int>(number) : 0;
  if (conf->master_port < 0) {
    report.Fail("invalid master port:" + std::to_string(conf->master_port));
    return false;
  }

  // Slave settings are read only here; with any other flag value, slave_ip and slave_port keep
  // whatever conf held before.
  if (conf->double_link_flag == 1) {
    if (conf->master_ip == kAnyAddress) {
      report.Fail("invalid master ip:" + conf->master_ip);
      return false;
    }
    if (!service.GetValueAsNum(BFCLIENT_CONF_SLAVE_IP, &conf->slave_ip)) {
      report.Fail("load slave ip failed");
      return false;
    }
    // The slave needs a concrete local address: empty or wildcard fails.
    if (conf->slave_ip.empty() || conf->slave_ip == kAnyAddress) {
      report.Fail("invalid slave ip:" + conf->slave_ip);
      return false;
    }
    r = ReadNum(service, BFCLIENT_CONF_SLAVE_PORT, -kIntMax - 1, 65535, &number, path, &report);
    if (r == NUM_BAD) return false;
    conf->slave_port = r == NUM_OK ? static_cast<int>(number) : 0;
    if (conf->slave_port < 0) {
      report.Fail("invalid slave port:" + std::to_string(conf->slave_port));
      return false;
    }
  }

  // Every value has been copied into conf by now, so the service is no longer needed.
  service.UnInit(nullptr);
  return true;
}

namespace {

// Same prefix as LoadReport, but nothing is kept, because BfCheckClientConfig has no reason
// parameter.
void FailWith(const char* what, const std::string& value) {
  std::fprintf(stderr, "[BfClient::_LoadConf] %s%s\n", what, value.c_str());
}

void FailWith(const char* what, int value) { std::fprintf(stderr, "[BfClient::_LoadConf] %s%d\n", what, value); }

}  // namespace

// conf receives the given values first, so it holds them even on failure, with the heartbeat
// period already bounded if the failure comes after that step.
bool BfCheckClientConfig(const BfClientConfig& given, BfClientConfig* conf) {
  *conf = given;
  if (conf->server_ip.empty()) {
    FailWith("invalid server ip:", conf->server_ip);
    return false;
  }
  // Only negative ports fail here; 0 passes.
  if (conf->server_port < 0) {
    FailWith("invalid server port:", conf->server_port);
    return false;
  }
  // Out-of-range periods are replaced, not rejected: 0 or 120 becomes 5, while 30 is kept.
  if (conf->heartbeat_period <= 0 || conf->heartbeat_period > 60) conf->heartbeat_period = 5;
  // Same double-link rules as the loader, except that an empty master IP fails here, since no
  // wildcard default is substituted.
  if (conf->double_link_flag == 1) {
    if (conf->master_ip.empty() || conf->master_ip == kAnyAddress) {
      FailWith("invalid master ip:", conf->master_ip);
      return false;
    }
    if (conf->master_port < 0) {
      FailWith("invalid master port:", conf->master_port);
      return false;
    }
    if (conf->slave_ip.empty() || conf->slave_ip == kAnyAddress) {
      FailWith("invalid slave ip:", conf->slave_ip);
      return false;
    }
    if (conf->slave_port < 0) {
      FailWith("invalid slave port:", conf->slave_port);
      return false;
    }
  }
  return true;
}

}  // namespace fw
