// Settings of the framework client (the server link) and their loading from the agent
// configuration file.
//
// BfClientConfig is a plain record; one instance lives in the client. The loaders are
// called by the client's Init on the agent's main thread before any link thread runs;
// they use the process-wide configuration service (bl::BlConfigService), so two loads
// must not run at once. A failed load prints its reason on standard error and leaves
// in the record whatever was read before the failure.
#pragma once

#include <cstdint>
#include <string>

namespace fw {

enum BfConnectionType {
  BF_CONN_TYPE_SHORT = 0,  // no heartbeats
  BF_CONN_TYPE_LONG = 1,   // heartbeats every heartbeat_period seconds
};

// State of the links as the client reports it.
enum BfClientStatus {
  BFCLIENT_STATUS_INIT = 0,               // never reported
  BFCLIENT_STATUS_OK = 1,                 // every configured link up
  BFCLIENT_STATUS_ERROR = 2,              // no link up
  BFCLIENT_STATUS_MASTER_LINK_ERROR = 3,  // double link: slave up, master down
  BFCLIENT_STATUS_SLAVE_LINK_ERROR = 4,   // double link: master up, slave down
};

// Seconds that must pass after a link failed before it is reconnected.
const int MASTER_ERROR_TIMEOUT = 2;
const int SLAVE_ERROR_TIMEOUT = 4;

// Keys of the agent configuration file, in the order they are read.
extern const char* const BFCLIENT_CONF_SERVER_IP;
extern const char* const BFCLIENT_CONF_SERVER_PORT;
extern const char* const BFCLIENT_CONF_CONNECTION_TYPE;
extern const char* const BFCLIENT_CONF_HEARTBEAT_PERIOD;
extern const char* const BFCLIENT_CONF_CONNECT_TIMEOUT;
extern const char* const BFCLIENT_CONF_READ_TIMEOUT;
extern const char* const BFCLIENT_CONF_WRITE_TIMEOUT;
extern const char* const BFCLIENT_CONF_READ_QUEUE_SIZE;
extern const char* const BFCLIENT_CONF_WRITE_QUEUE_SIZE;
extern const char* const BFCLIENT_CONF_SEND_LIMIT;
extern const char* const BFCLIENT_CONF_WORK_THREAD_NUM;
extern const char* const BFCLIENT_CONF_ENABLE_CRYPTO;
extern const char* const BFCLIENT_CONF_DOUBLE_LINK_FLAG;
extern const char* const BFCLIENT_CONF_MASTER_IP;
extern const char* const BFCLIENT_CONF_MASTER_PORT;
extern const char* const BFCLIENT_CONF_SLAVE_IP;
extern const char* const BFCLIENT_CONF_SLAVE_PORT;

struct BfClientConfig {
  std::string server_ip = "0.0.0.0";
  int server_port = -1;
  int conn_type = BF_CONN_TYPE_LONG;
  int heartbeat_period = 5;  // seconds
  int conn_timeout = 0;      // loaded, never used
  int read_timeout = 5000;   // loaded, never used
  int write_timeout = 5000;  // loaded, never used
  int read_queue_size = 100;   // shared receive queue
  int write_queue_size = 100;  // public send queue and each link's own queue
  uint64_t send_limit = 0;     // bytes per second per link, 0 unlimited
  int work_thread_num = 1;     // handed to the task pool, which clamps it
  int double_link_flag = 0;    // only 1 switches it on
  std::string master_ip = "0.0.0.0";
  int master_port = 0;
  std::string slave_ip = "0.0.0.0";
  int slave_port = 0;
  int enable_crypto = 0;  // only 1 switches it on
};

// Loads the settings from dir + "/" + file into *conf (the separator is always
// inserted). False on a missing file, a missing required key or a rejected value:
// a number setting must be a whole decimal number inside its range (ports 1 to
// 65535 for the server, 0 to 65535 for the local ones, queue sizes 1 to 10000, a
// positive heartbeat period, connection type 0 or 1). The failure's line, also
// printed on standard error, is left in *reason when given.
bool BfLoadClientConfig(const std::string& dir, const std::string& file, BfClientConfig* conf,
                        std::string* reason = nullptr);

// Copies a ready record into *conf and checks it; a heartbeat period outside 1 to 60
// becomes 5.
bool BfCheckClientConfig(const BfClientConfig& given, BfClientConfig* conf);

}  // namespace fw
