// The short synchronous client: one request and its answer on the caller's own
// thread, over TCP or a local stream socket, in the link packet format, optionally
// authenticated and with the link's payload encryption. No threads, queues or
// reconnection of its own.
//
// Owns its socket and, for a local socket, a private directory (mode 0700) holding
// its own socket file; both go with the object. The connection is made by the first
// SendData, authenticated once (encryption on) and kept for later calls; any failed
// send or receive, a time-out or a refused answer closes it, so a late answer is
// never read as the next request's. One thread at a time; nothing is locked.
// Failures are the BfSClientError results, with a TraceLog line.
#pragma once

#include <cstdint>
#include <string>

#include "bl_network.h"

namespace fw {

// Parent directory of the private directories of the clients' local sockets.
constexpr const char CLIENT_SOCKE_PATH[] = "/var/tmp/";

class BfSClient {
 public:
  enum BfSClientError {
    BF_SHORT_CLIENT_OK = 0,
    BF_SHORT_CLIENT_ERROR_INVALID_IP = 1,
    BF_SHORT_CLIENT_ERROR_INVALID_PORT = 2,
    BF_SHORT_CLIENT_ERROR_CONNECT_FAILED = 3,
    BF_SHORT_CLIENT_ERROR_INVALID_PARAM = 4,
    BF_SHORT_CLIENT_ERROR_SEND_FAILED = 5,
    BF_SHORT_CLIENT_ERROR_RECV_FAILED = 6,
    BF_SHORT_CLIENT_ERROR_NO_MEM = 7,
    BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT = 8,
  };

  BfSClient();
  // A TCP client; `timeout` is the seconds to wait for each part of an answer
  // (0: no time-out).
  BfSClient(const char* server_ip, int server_port, unsigned timeout, bool enable_crypto);
  // A client of the local stream socket at `sock_path`; no encryption.
  BfSClient(const char* sock_path, unsigned timeout);
  ~BfSClient();
  BfSClient(const BfSClient&) = delete;
  BfSClient& operator=(const BfSClient&) = delete;

  void SetServerIP(const char* server_ip);
  void SetServerPort(int server_port);
  void SetAckTimeout(unsigned timeout);
  // Bytes per second on the socket; 0 unlimited.
  void SetSendLimit(unsigned long limit);

  // Sends `data` as one packet and, when both out_buffer and out_len are given,
  // waits for one answer packet whose body is handed over in a malloc'ed buffer
  // (null for an empty body) that the caller frees. A BfSClientError value.
  int SendData(const void* data, int data_len, void** out_buffer, int* out_len);

  // The client's own socket file while it uses a local socket; empty otherwise.
  const std::string& GetClientSockPath() const { return _client_sock_path; }

 private:
  int _InitNetwork();
  // The client's socket file in its private directory, made on first use.
  bool _MakeClientSockPath();
  int _RecvAck(void** out_buffer, int* out_len);
  // Closes the connection; the next SendData connects again.
  void _Close();

  std::string _server_ip;
  int _server_port;
  std::string _sock_path;
  std::string _client_sock_path;
  std::string _client_sock_dir;
  uint32_t _ack_timeout;
  bl::BlNetwork _net_handle;
  bool _enable_crypto;
  uint32_t _packet_magic;
  bool _is_init;
};

}  // namespace fw
