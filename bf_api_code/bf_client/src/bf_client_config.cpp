#include "bf_client_config.h"

#include <cstdio>

#include "bl_config_file.h"

namespace fw {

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

const char* const kAnyAddress = "0.0.0.0";

void Fail(const char* what) { std::fprintf(stderr, "[BfClient::_LoadConf] %s\n", what); }

void FailWith(const char* what, const std::string& value) {
  std::fprintf(stderr, "[BfClient::_LoadConf] %s%s\n", what, value.c_str());
}

void FailWith(const char* what, int value) { std::fprintf(stderr, "[BfClient::_LoadConf] %s%d\n", what, value); }

struct RequiredInt {
  const char* key;
  int BfClientConfig::*field;
  const char* message;
};

}  // namespace

bool BfLoadClientConfig(const std::string& dir, const std::string& file, BfClientConfig* conf) {
  const std::string path = dir + "/" + file;
  bl::BlConfigService& service = bl::BlSingleton<bl::BlConfigService>::Instance();
  if (!service.Init(const_cast<char*>(path.c_str()))) {
    FailWith("load conf failed:", path);
    return false;
  }

  if (!service.GetValueAsString(BFCLIENT_CONF_SERVER_IP, &conf->server_ip)) {
    Fail("load server ip failed");
    return false;
  }
  const RequiredInt before_limit[] = {
      {BFCLIENT_CONF_SERVER_PORT, &BfClientConfig::server_port, "load server port failed"},
      {BFCLIENT_CONF_CONNECTION_TYPE, &BfClientConfig::conn_type, "load connection type failed"},
      {BFCLIENT_CONF_HEARTBEAT_PERIOD, &BfClientConfig::heartbeat_period, "load heartbeat period failed"},
      {BFCLIENT_CONF_CONNECT_TIMEOUT, &BfClientConfig::conn_timeout, "load connect timeout failed"},
      {BFCLIENT_CONF_READ_TIMEOUT, &BfClientConfig::read_timeout, "load read timeout failed"},
      {BFCLIENT_CONF_WRITE_TIMEOUT, &BfClientConfig::write_timeout, "load write timeout failed"},
      {BFCLIENT_CONF_READ_QUEUE_SIZE, &BfClientConfig::read_queue_size, "load read queue size failed"},
      {BFCLIENT_CONF_WRITE_QUEUE_SIZE, &BfClientConfig::write_queue_size, "load write queue size failed"},
  };
  for (const auto& item : before_limit) {
    if (!service.GetValueAsNum(item.key, &(conf->*item.field))) {
      Fail(item.message);
      return false;
    }
  }
  unsigned long send_limit = 0;
  if (service.GetValueAsNum(BFCLIENT_CONF_SEND_LIMIT, &send_limit)) {
    conf->send_limit = send_limit;
  } else {
    conf->send_limit = 0;
    Fail("load sending limitation failed, set default value");
  }
  if (!service.GetValueAsNum(BFCLIENT_CONF_WORK_THREAD_NUM, &conf->work_thread_num)) {
    Fail("load working thread number failed");
    return false;
  }
  if (!service.GetValueAsNum(BFCLIENT_CONF_ENABLE_CRYPTO, &conf->enable_crypto)) conf->enable_crypto = 0;
  if (!service.GetValueAsNum(BFCLIENT_CONF_DOUBLE_LINK_FLAG, &conf->double_link_flag)) conf->double_link_flag = 0;
  if (!service.GetValueAsNum(BFCLIENT_CONF_MASTER_IP, &conf->master_ip) || conf->master_ip.empty()) {
    conf->master_ip = kAnyAddress;
  }
  if (!service.GetValueAsNum(BFCLIENT_CONF_MASTER_PORT, &conf->master_port)) {
    conf->master_port = 0;
  } else if (conf->master_port < 0) {
    FailWith("invalid master port:", conf->master_port);
    return false;
  }

  if (conf->double_link_flag == 1) {
    if (conf->master_ip == kAnyAddress) {
      FailWith("invalid master ip:", conf->master_ip);
      return false;
    }
    if (!service.GetValueAsNum(BFCLIENT_CONF_SLAVE_IP, &conf->slave_ip)) {
      Fail("load slave ip failed");
      return false;
    }
    if (conf->slave_ip.empty() || conf->slave_ip == kAnyAddress) {
      FailWith("invalid slave ip:", conf->slave_ip);
      return false;
    }
    if (!service.GetValueAsNum(BFCLIENT_CONF_SLAVE_PORT, &conf->slave_port)) {
      conf->slave_port = 0;
    } else if (conf->slave_port < 0) {
      FailWith("invalid slave port:", conf->slave_port);
      return false;
    }
  }

  service.UnInit(nullptr);
  return true;
}

bool BfCheckClientConfig(const BfClientConfig& given, BfClientConfig* conf) {
  *conf = given;
  if (conf->server_ip.empty()) {
    FailWith("invalid server ip:", conf->server_ip);
    return false;
  }
  if (conf->server_port < 0) {
    FailWith("invalid server port:", conf->server_port);
    return false;
  }
  if (conf->heartbeat_period <= 0 || conf->heartbeat_period > 60) conf->heartbeat_period = 5;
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
