// One stream socket of the server link (TCP over IPv4 or IPv6, or a local path) with
// the link's sending and receiving rules.
//
// Owns its descriptor (close-on-exec) and closes it exactly once. NetShutdown takes it
// out of the object and shuts it down, which wakes any thread blocked on it; the close
// itself waits until no operation of another thread still uses the descriptor (each
// holds an FdUse for its whole call), so a number is never reused under a reader. The
// sender, receiver and framework threads of a link may all call it. Threads: the framework thread binds, connects and shuts down; the
// sender thread sends; the receiver thread receives; any of them shuts down. Locks:
// four independent mutexes (error code, acknowledgement counter, send window, receive
// window), never two held at once; the descriptor, the way and the flags are atomic.
// Rules: a send is refused while more than 10 acknowledged sends (heartbeats) went out
// since the last complete receive; optional byte limits per 1-second window measured
// on the monotonic clock; a sticky error code keeps the first failure since the last
// successful connect or listen, with its errno; the errno of the last failed bind or
// connect is kept for the caller's report. Results: 0 success, -1 failure, -2 the
// peer closed.
// Failures are logged through TraceLog and never close the socket by themselves.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bl_mutex.h"
#include "bl_time.h"

namespace bl {

// The highest acknowledgement count at which a send is still allowed.
const int BL_NETWORK_MAX_ACK_WAIT_TIMEOUT = 10;

class BlNetwork {
 public:
  enum NetErrorCode {
    NET_ERR_OK = 0,
    NET_ERR_FAIL = 1,
    NET_ERR_PEER_CLOSE = 2,
    NET_ERR_TIMEOUT = 3,
    NET_ERR_AUTH_FAIL = 4,
    NET_ERR_UNKNOWN = 5,
  };

  // Holds the socket's current descriptor open for one operation on it (fd() is
  // -1 when there is none). A shutdown meanwhile wakes the operation; the close
  // follows when the last holder lets go.
  class FdUse {
   public:
    explicit FdUse(BlNetwork& net);
    ~FdUse();
    FdUse(const FdUse&) = delete;
    FdUse& operator=(const FdUse&) = delete;
    int fd() const { return _fd; }

   private:
    BlNetwork& _net;
    int _fd;
  };

  BlNetwork();
  explicit BlNetwork(int fd);
  ~BlNetwork();
  BlNetwork(const BlNetwork&) = delete;
  BlNetwork& operator=(const BlNetwork&) = delete;

  // 1 TCP, 2 local stream socket; anything else is refused.
  int NetSetCommWay(char way);
  // Adopts an open descriptor.
  int NetInit(int fd);
  // Binds to a local address and port (0: any); port -1 means `address` is a local
  // socket path.
  int NetInit(const std::string& address, int port);
  int NetInitV4(const char* ip, int port);
  int NetInitV6(const char* ip, int port);
  int NetInit2(const std::string& sock_path);
  int NetListen();
  // Accepts an IPv4 client; the new descriptor, or -1.
  int NetAccept(sockaddr* client_addr);
  // Accepts a local client whose socket file was touched within the last 30 s.
  int NetAccept2();
  // Connects to the server (binding to any local address first when no socket exists).
  int NetConnect(const char* server_ip, int server_port);
  int NetConnect2(const std::string& sock_path);
  int NetSetNonblocking();
  static int NetSetNonblocking(int fd);

  // Sends the whole buffer; need_ack counts the send against the acknowledgement limit.
  int NetSend(int data_len, const char* data_buf, bool need_ack);
  // Bare send loop on any descriptor: no counter, limit, time-out or error code.
  static int NetSend(int sock_fd, int data_len, const char* data_buf);
  // Receives exactly data_len bytes; `timeout` seconds (0: keep the socket's time-out).
  int NetRecv(int data_len, char* data_buf, unsigned timeout);
  // The same on any descriptor, with a temporary receive time-out.
  static int NetRecv(int sock_fd, int data_len, char* data_buf, unsigned timeout);
  // Bare transfers that end by a deadline on the monotonic clock (BlTime::Now(MONOTONIC)),
  // for exchanges that must finish as a whole in bounded time. The descriptor's own
  // time-outs and flags are left as they are.
  static int NetSendUntil(int sock_fd, int data_len, const char* data_buf, const BlTime& deadline);
  static int NetRecvUntil(int sock_fd, int data_len, char* data_buf, const BlTime& deadline);

  // Marks the link unusable; shuts down and closes the descriptor when there is one.
  int NetShutdown();
  static int NetShutdown(int fd);

  int NetGetFd() const { return _socket_fd.load(); }
  int NetGetOldFd() const { return _old_sockfd.load(); }
  // Seconds; 0 and negative values are refused.
  bool SetRecvTimeout(int timeout);
  bool SetSendTimeout(int timeout);
  int GetNetError();
  // The errno of the failed send or receive that set the sticky code; 0 when the
  // code came without one (a peer close, a reset, none recorded).
  int GetNetErrno();
  void SetNetError(int err);
  // The errno of the last failed bind (NetInit) or connect (NetConnect): EINVAL for
  // an address that is not one; 0 before any failure.
  int NetSetupErrno() const { return _setup_errno.load(); }
  // More heartbeats went out unanswered than a send is allowed after (sends are refused).
  bool AckLimitReached();
  bool CheckNet() const { return _is_net_ok.load(); }
  void SetSendLimit(uint64_t bytes);
  void SetRecvLimit(uint64_t bytes);
  static bool IsIPv6(const std::string& ip);

 private:
  static const int _kMAX_CONN_QUEUE_NUM = 20;

  int _InitIp(bool v6, const char* ip, int port);
  int _AcquireFd();
  void _ReleaseFd();
  // Makes `fd` the socket's descriptor (an earlier one is shut down first).
  void _InstallFd(int fd);
  // Takes the current descriptor out, shuts it down and closes it now or when
  // its last user lets go; -1 when there was none.
  int _ShutdownFd();
  void _SetNetFailure(int err, int sys_errno);
  void _ResetAckCounter();
  void _UpdateSendSize(uint64_t size);
  void _UpdateRecvSize(uint64_t size);

  std::atomic<int> _socket_fd;
  std::atomic<int> _old_sockfd;
  BlMutex _fd_lock;               // guards the three below and changes of _socket_fd
  int _fd_users = 0;              // operations holding a descriptor now
  std::vector<int> _closing_fds;  // shut down, closed when _fd_users drops to 0
  std::atomic<char> _comm_way;
  std::atomic<bool> _is_ipv6;
  std::atomic<int> _recv_timeout;  // milliseconds
  std::atomic<int> _send_timeout;  // milliseconds
  int _error_code;
  int _error_errno = 0;  // guarded by _error_code_lock
  BlMutex _error_code_lock;
  std::atomic<int> _setup_errno{0};
  int _ack_wait_counter;
  BlMutex _ack_wait_counter_lock;
  std::atomic<uint64_t> _send_limit;
  uint64_t _send_size;
  BlTime _send_start_time;  // monotonic
  BlMutex _send_lock;
  std::atomic<uint64_t> _recv_limit;
  uint64_t _recv_size;
  BlTime _recv_start_time;  // monotonic
  BlMutex _recv_lock;
  bool _wsa_init;
  std::atomic<bool> _is_net_ok;
};

}  // namespace bl
