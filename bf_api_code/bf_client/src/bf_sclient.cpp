/*
 * Connects on demand to one server, over TCP when an IP is set or else over a local socket path,
 * sends one packet per SendData call and, when asked, reads one answer packet back. The connection
 * lives in `_net_handle` with `_is_init` marking it usable; with crypto on, the first send on each
 * new connection first runs the authentication exchange, whose result becomes the packet magic.
 * Any send or receive failure closes the connection and restores the default magic, so the next
 * call reconnects and authenticates again. In local mode the client binds to its own socket file,
 * named after the calling thread, in a private directory that the destructor removes.
 */
#include "bf_sclient.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "bl_auth.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log.h"
#include "bl_thread.h"

namespace fw {

namespace {

// Pause after connecting, before the first packet goes out.
const int kConnectSettleMs = 2000;

}  // namespace

// Port -1 means unset; _InitNetwork refuses it when no socket path is set.
BfSClient::BfSClient()
    : _server_port(-1), _ack_timeout(0), _enable_crypto(false), _packet_magic(FW_PACKET_MAGIC_NUM), _is_init(false) {}

// A null IP becomes empty, which leaves the object with no TCP server.
BfSClient::BfSClient(const char* server_ip, int server_port, unsigned timeout, bool enable_crypto) : BfSClient() {
  _server_ip = server_ip != nullptr ? server_ip : "";
  _server_port = server_port;
  _ack_timeout = timeout;
  _enable_crypto = enable_crypto;
}

// Local-socket mode: the port stays -1, which _InitNetwork accepts because a socket path is set.
BfSClient::BfSClient(const char* sock_path, unsigned timeout) : BfSClient() {
  _sock_path = sock_path != nullptr ? sock_path : "";
  _ack_timeout = timeout;
}

// Removes the socket file and directory made by _MakeClientSockPath, when they exist.
BfSClient::~BfSClient() {
  _net_handle.NetShutdown();
  _is_init = false;
  if (!_client_sock_path.empty()) bl::BlFile::BlFileUnlink(_client_sock_path);
  if (!_client_sock_dir.empty()) bl::BlFile::BlFileDelete(_client_sock_dir);
}

void BfSClient::SetServerIP(const char* server_ip) { _server_ip = server_ip != nullptr ? server_ip : ""; }

void BfSClient::SetServerPort(int server_port) { _server_port = server_port; }

void BfSClient::SetAckTimeout(unsigned timeout) { _ack_timeout = timeout; }

void BfSClient::SetSendLimit(unsigned long limit) { _net_handle.SetSendLimit(limit); }

// Restoring the default magic means a new connection never reuses an earlier authentication's
// magic.
void BfSClient::_Close() {
  _net_handle.NetShutdown();
  _is_init = false;
  _packet_magic = FW_PACKET_MAGIC_NUM;
}

// The private directory is made once per object; the file is named per calling thread, e.g.
// "<dir>/1234.sock", and a previous thread's file is unlinked when the path changes.
bool BfSClient::_MakeClientSockPath() {
  if (_client_sock_dir.empty()) {
    _client_sock_dir = bl::BlDirectory::BlDirCreatePrivate(CLIENT_SOCKE_PATH, "bfsclient.");
    if (_client_sock_dir.empty()) return false;
  }
  const std::string path = _client_sock_dir + "/" + std::to_string(bl::BlThread::GetCurrentID()) + ".sock";
  if (!_client_sock_path.empty() && _client_sock_path != path) bl::BlFile::BlFileUnlink(_client_sock_path);
  _client_sock_path = path;
  return true;
}

// Returns OK at once while connected; an IP or a socket path is required, and a negative port is
// rejected only when there is no socket path.
int BfSClient::_InitNetwork() {
  if (_is_init) return BF_SHORT_CLIENT_OK;
  if (_server_ip.empty() && _sock_path.empty()) return BF_SHORT_CLIENT_ERROR_INVALID_IP;
  if (_server_port < 0 && _sock_path.empty()) return BF_SHORT_CLIENT_ERROR_INVALID_PORT;

  // Closing first drops any half-open handle left by an earlier failure.
  _Close();
  if (_net_handle.NetSetCommWay(1) != 0) return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
  // A server address wins over a socket path.
  const bool tcp = !_server_ip.empty();
  int rc;
  if (tcp) {
    // Binds to the wildcard address of the server's family with port 0.
    rc = _net_handle.NetInit(bl::BlNetwork::IsIPv6(_server_ip) ? "::" : "0.0.0.0", 0);
  } else {
    rc = _MakeClientSockPath() ? _net_handle.NetInit2(_client_sock_path) : -1;
  }
  if (rc != 0) {
    _Close();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "NetInit failed");
    return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
  }
  rc = tcp ? _net_handle.NetConnect(_server_ip.c_str(), _server_port) : _net_handle.NetConnect2(_sock_path);
  if (rc != 0) {
    // errno is saved before _Close, whose calls may change it.
    const int err = errno;
    _Close();
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "NetConnect{%s:%d} failed, err:%d",
             tcp ? _server_ip.c_str() : _sock_path.c_str(), _server_port, err);
    return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
  }
  // A local connect leaves the socket's error code as it was; from here on it
  // records this connection's first failure, so a time-out reads as one.
  if (!tcp) _net_handle.SetNetError(bl::BlNetwork::NET_ERR_OK);
  // Each new connection waits kConnectSettleMs before its first packet; a connected object skips
  // this.
  bl::BlFunction::BlMSleep(kConnectSettleMs);
  _is_init = true;
  return BF_SHORT_CLIENT_OK;
}

int BfSClient::SendData(const void* data, int data_len, void** out_buffer, int* out_len) {
  if (data == nullptr || data_len < 1 || data_len > FW_MAX_BODY_LEN) return BF_SHORT_CLIENT_ERROR_INVALID_PARAM;

  // Read before _InitNetwork sets `_is_init`, so it is true only for a connection made by this
  // call.
  const bool fresh = !_is_init;
  int rc = _InitNetwork();
  if (rc != BF_SHORT_CLIENT_OK) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init network connection failed, err:%d", rc);
    return rc;
  }
  // Once per connection: a record of the exchange in the middle of the packet
  // stream would be read by the server as a packet header.
  if (fresh && _enable_crypto) {
    uint32_t magic = _packet_magic;
    // A copy is passed so `_packet_magic` changes only on success; a failed exchange closes the
    // connection and is reported as a receive failure.
    if (!bl::BlAuth::RequestAuth(_net_handle.NetGetFd(), magic, bl::BlAuth::AUTH_CRYPTO_AES)) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate failed");
      _Close();
      return BF_SHORT_CLIENT_ERROR_RECV_FAILED;
    }
    _packet_magic = magic;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Auth ok, magic[%u]", _packet_magic);
  }

  // Built with an empty UUID, sequence 0 and no encryption, so the encryption below follows this
  // client's own length rule.
  void* packet = FwPacketCreate(std::string(), 0, data, data_len, false);
  if (packet == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Allocate memory failed");
    return BF_SHORT_CLIENT_ERROR_NO_MEM;
  }
  FwPacketHeader* header = FwPacketGetHeader(packet);
  // The magic from the authentication replaces the default one written by FwPacketCreate.
  header->magic_num = _packet_magic;
  // Unlike the link's packets, a body of exactly 48 bytes is encrypted too.
  if (_enable_crypto && static_cast<size_t>(data_len) >= FW_CRYPT_LEN) {
    uint8_t* body = FwPacketGetBody(packet);
    if (BlAesEncryptWithNoPadding(body, FW_CRYPT_LEN, body) != FW_CRYPT_LEN) {
      FwPacketFree(packet);
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "Send data failed, err:%d", -1);
      return BF_SHORT_CLIENT_ERROR_SEND_FAILED;
    }
    header->AddFlag(FW_PACKET_FLAG_ENCRYPTED);
  }
  // Header and body go out in one call, and the packet is freed whatever the result.
  rc = _net_handle.NetSend(static_cast<int>(FW_PACKET_HEADER_LEN) + data_len, static_cast<const char*>(packet), false);
  FwPacketFree(packet);
  if (rc != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Send data failed, err:%d", rc);
    _Close();
    return BF_SHORT_CLIENT_ERROR_SEND_FAILED;
  }
  // Without both output pointers the call ends after the send and reads no answer.
  if (out_buffer == nullptr || out_len == nullptr) return BF_SHORT_CLIENT_OK;

  rc = _RecvAck(out_buffer, out_len);
  if (rc != BF_SHORT_CLIENT_OK) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Recv ack failed, err:%d", rc);
    // Whatever is still on its way belongs to this request, never to the next.
    _Close();
    return rc;
  }
  return BF_SHORT_CLIENT_OK;
}

// Reads the header, then the body, each bounded by `_ack_timeout`; `*out_len` is zeroed first, so
// every failure leaves 0 there.
int BfSClient::_RecvAck(void** out_buffer, int* out_len) {
  if (out_buffer == nullptr || out_len == nullptr) return BF_SHORT_CLIENT_ERROR_INVALID_PARAM;
  *out_len = 0;
  // A receive that ended on the handle's time-out becomes ACK_TIMEOUT; any other receive error
  // becomes RECV_FAILED.
  auto failed = [this]() {
    return _net_handle.GetNetError() == bl::BlNetwork::NET_ERR_TIMEOUT ? BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT
                                                                       : BF_SHORT_CLIENT_ERROR_RECV_FAILED;
  };
  FwPacketHeader header;
  if (_net_handle.NetRecv(static_cast<int>(FW_PACKET_HEADER_LEN), reinterpret_cast<char*>(&header), _ack_timeout) !=
      0) {
    return failed();
  }
  const int32_t body_len = header.GetBodyLen();
  // A negative length is rejected before anything is allocated.
  if (body_len < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "_RecvAck: bad body length:%d", body_len);
    return BF_SHORT_CLIENT_ERROR_RECV_FAILED;
  }
  const bool decrypt = _enable_crypto && header.HasFlag(FW_PACKET_FLAG_ENCRYPTED);
  // A flagged body shorter than FW_CRYPT_LEN cannot hold the encrypted block.
  if (decrypt && static_cast<size_t>(body_len) < FW_CRYPT_LEN) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "_RecvAck: encrypted body too short:%d", body_len);
    return BF_SHORT_CLIENT_ERROR_RECV_FAILED;
  }
  // An empty answer succeeds with a null buffer and length 0.
  if (body_len == 0) {
    *out_buffer = nullptr;
    return BF_SHORT_CLIENT_OK;
  }
  // The buffer passes to the caller, who releases it with free since calloc made it.
  uint8_t* body = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(body_len)));
  if (body == nullptr) return BF_SHORT_CLIENT_ERROR_NO_MEM;
  if (_net_handle.NetRecv(body_len, reinterpret_cast<char*>(body), _ack_timeout) != 0) {
    std::free(body);
    return failed();
  }
  // Decrypts the leading FW_CRYPT_LEN bytes in place, the part the sender encrypted.
  if (decrypt && BlAesDecryptWithNoPadding(body, FW_CRYPT_LEN, body) != FW_CRYPT_LEN) {
    std::free(body);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "_RecvAck: decrypt failed");
    return BF_SHORT_CLIENT_ERROR_RECV_FAILED;
  }
  *out_buffer = body;
  *out_len = body_len;
  return BF_SHORT_CLIENT_OK;
}

}  // namespace fw
