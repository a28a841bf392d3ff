/*
 * Wraps one TCP (IPv4 or IPv6) or Unix-domain stream socket held in the atomic _socket_fd. It
 * provides server setup, client connect, whole-buffer send and receive, per-second byte-rate
 * limits, an ACK-wait counter and a sticky error code. Calls that use the object's socket take it
 * through FdUse, which counts users under _fd_lock; _ShutdownFd clears _socket_fd and shuts the
 * socket down at once but closes it only once the user count falls to zero. _comm_way must be 1 or
 * 2 before IP setup: 1 creates and binds a real socket, 2 only records the address family.
 * Overloads taking a sock_fd work on caller-owned descriptors and leave member state alone.
 */
#include "bl_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bl_function.h"
#include "bl_log.h"

// Passes the caller's file, line and function to TraceLog ahead of the printf-style arguments.
#define NET_LOG(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace bl {

namespace {

// Length of one rate-limit window used by _UpdateSendSize and _UpdateRecvSize.
const int64_t kWindowMs = 1000;
// NetAccept2 rejects a client whose socket file has any of its three times older than this many
// seconds.
const int64_t kLocalClientMaxAgeSec = 30;

int64_t MonotonicMs() { return BlTime::Now(BlTime::MONOTONIC).ToMilliSeconds(); }

// Whole milliseconds to the end of a rate window, rounded up so that the wait
// never ends before a full window has passed.
int WindowLeftMs(int64_t elapsed_us) { return static_cast<int>((kWindowMs * 1000 - elapsed_us + 999) / 1000); }

// The address is zeroed and given family and port even when parsing fails; the port is cut to 16
// bits here, so callers check its range separately.
bool BuildV4(const char* ip, int port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return ip != nullptr && inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

bool BuildV6(const char* ip, int port, sockaddr_in6* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin6_family = AF_INET6;
  addr->sin6_port = htons(static_cast<uint16_t>(port));
  return ip != nullptr && inet_pton(AF_INET6, ip, &addr->sin6_addr) == 1;
}

// AF_UNIX address of `path`; false when the path does not fit.
bool BuildLocal(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  // The length counts the two-byte sun_family field plus the path bytes, without a terminating
  // NUL.
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  *len = static_cast<socklen_t>(path.size() + 2);
  return true;
}

// Milliseconds left until `deadline` (monotonic), at least 0.
int RemainingMs(const BlTime& deadline) {
  // The deadline must be on the monotonic clock; a past deadline gives 0, so poll returns at once,
  // and very distant ones are capped at INT_MAX.
  int64_t left = deadline.ToMilliSeconds() - MonotonicMs();
  if (left < 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

}  // namespace

BlNetwork::BlNetwork() : BlNetwork(-1) {}

// _error_code starts as NET_ERR_FAIL, and because _SetNetFailure only overwrites an OK code, later
// failures are not recorded until something sets NET_ERR_OK.
BlNetwork::BlNetwork(int fd)
    : _socket_fd(fd),
      _old_sockfd(-1),
      _comm_way(0),
      _is_ipv6(false),
      _recv_timeout(0),
      _send_timeout(0),
      _error_code(NET_ERR_FAIL),
      _ack_wait_counter(0),
      _send_limit(0),
      _send_size(0),
      _send_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _recv_limit(0),
      _recv_size(0),
      _recv_start_time(BlTime::Now(BlTime::MONOTONIC)),
      _wsa_init(false),
      _is_net_ok(false) {}

BlNetwork::~BlNetwork() {
  // No thread uses the object any more.
  int fd = _socket_fd.exchange(-1);
  // Descriptor 0 counts as no socket here, as in every fd > 0 test in this class.
  if (fd > 0) ::close(fd);
  for (int closing : _closing_fds) ::close(closing);
}

// The fd is -1 when there is no socket, and only a successful acquire is released.
BlNetwork::FdUse::FdUse(BlNetwork& net) : _net(net), _fd(net._AcquireFd()) {}

BlNetwork::FdUse::~FdUse() {
  if (_fd > 0) _net._ReleaseFd();
}

// The count changes under the same lock that _ShutdownFd holds, so shutdown sees every user that
// got the number.
int BlNetwork::_AcquireFd() {
  BlAutoLocker guard(&_fd_lock);
  int fd = _socket_fd.load();
  if (fd <= 0) return -1;
  ++_fd_users;
  return fd;
}

// The last user out closes every descriptor whose close _ShutdownFd deferred.
void BlNetwork::_ReleaseFd() {
  BlAutoLocker guard(&_fd_lock);
  if (--_fd_users > 0) return;
  for (int fd : _closing_fds) ::close(fd);
  _closing_fds.clear();
}

void BlNetwork::_InstallFd(int fd) {
  // Adopting over an open socket: the old one is shut down like any other.
  int old = _socket_fd.load();
  if (old > 0 && old != fd) _ShutdownFd();
  BlAutoLocker guard(&_fd_lock);
  // Stored under the lock so a concurrent _AcquireFd sees either -1 or the new socket.
  _socket_fd.store(fd);
}

// Returns 0 when it retired a socket and -1 when there was none.
int BlNetwork::_ShutdownFd() {
  BlAutoLocker guard(&_fd_lock);
  int fd = _socket_fd.load();
  if (fd <= 0) {
    // A socket still in use after an earlier shutdown (a connect that began
    // just before it) is shut down again, so that its user returns.
    for (int closing : _closing_fds) ::shutdown(closing, SHUT_RDWR);
    return -1;
  }
  _socket_fd.store(-1);
  // The shutdown wakes a thread blocked in a receive, send, connect or accept
  // on it; the number is released only when no thread uses it any more, so it
  // can never be reused under a reader.
  ::shutdown(fd, SHUT_RDWR);
  if (_fd_users == 0) {
    ::close(fd);
  } else {
    _closing_fds.push_back(fd);
  }
  _old_sockfd = fd;
  return 0;
}

int BlNetwork::NetSetCommWay(char way) {
  // Only 1 and 2 are accepted; other values leave _comm_way as it was.
  if (way != 1 && way != 2) return -1;
  _comm_way = way;
  return 0;
}

int BlNetwork::NetInit(int fd) {
  // The object takes over the caller's descriptor: it is shut down and closed by this object
  // later.
  if (fd <= 0) return -1;
  _InstallFd(fd);
  _ResetAckCounter();
  _is_net_ok = true;
  return 0;
}

int BlNetwork::NetInit(const std::string& address, int port) {
  if (_comm_way != 2) _comm_way = 1;
  if (port == -1) return NetInit2(address);
  return IsIPv6(address) ? NetInitV6(address.c_str(), port) : NetInitV4(address.c_str(), port);
}

int BlNetwork::NetInitV4(const char* ip, int port) { return _InitIp(false, ip, port); }

int BlNetwork::NetInitV6(const char* ip, int port) { return _InitIp(true, ip, port); }

int BlNetwork::_InitIp(bool v6, const char* ip, int port) {
  char way = _comm_way;
  // Way 2 opens no socket; it only records the family and marks the net usable.
  if (way == 2) {
    _is_ipv6 = v6;
    _is_net_ok = true;
    _ResetAckCounter();
    return 0;
  }
  if (way != 1) return -1;

  sockaddr_in addr4;
  sockaddr_in6 addr6;
  bool parsed = v6 ? BuildV6(ip, port, &addr6) : BuildV4(ip, port, &addr4);
  // Parsing comes before the range check, so a port such as 70000 is cut to 16 bits in the address
  // but still rejected here.
  if (!parsed || port < 0 || port > 65535) {
    _setup_errno = EINVAL;
    NET_LOG("[NetInit] invalid local address[%s:%d]", ip != nullptr ? ip : "", port);
    return -1;
  }
  // A socket left from an earlier connection is released first, never leaked.
  if (_socket_fd.load() > 0) NetShutdown();

  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _setup_errno = errno;
    NET_LOG("[NetInit] create socket failed, err:%d", errno);
    return -1;
  }
  int on = 1;
  // IPV6_V6ONLY keeps an IPv6 socket from also taking IPv4 traffic.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            (!v6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0);
  if (!ok) {
    _setup_errno = errno;
    NET_LOG("[NetInit] setsockopt failed, err:%d", errno);
    ::close(fd);
    return -1;
  }
  int rc = v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof(addr6))
              : ::bind(fd, reinterpret_cast<sockaddr*>(&addr4), sizeof(addr4));
  if (rc != 0) {
    _setup_errno = errno;
    NET_LOG("[NetInit] bind failed, err:%d", errno);
    ::close(fd);
    return -1;
  }
  _InstallFd(fd);
  _is_ipv6 = v6;
  _is_net_ok = true;
  _ResetAckCounter();
  return 0;
}

// The path is unlinked before binding, since bind fails when a file already exists there, and the
// new socket file is then made readable and writable by owner and group.
int BlNetwork::NetInit2(const std::string& sock_path) {
  if (sock_path.empty()) return -1;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!BuildLocal(sock_path, &addr, &len)) {
    NET_LOG("[NetInit2] bind path[%s] failed, err:%d", sock_path.c_str(), ENAMETOOLONG);
    return -1;
  }
  if (_socket_fd.load() > 0) NetShutdown();
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    NET_LOG("[NetInit2] create socket failed, err:%d", errno);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    NET_LOG("[NetInit2] bind path[%s] failed, err:%d", sock_path.c_str(), errno);
    ::close(fd);
    return -1;
  }
  ::chmod(sock_path.c_str(), 0660);
  _InstallFd(fd);
  _is_net_ok = true;
  return 0;
}

// On success the error code is reset to OK, which reopens the sticky error slot; any failure marks
// the net down.
int BlNetwork::NetListen() {
  char way = _comm_way;
  FdUse use(*this);
  int fd = use.fd();
  if ((way == 1 || way == 2) && fd > 0 && ::listen(fd, _kMAX_CONN_QUEUE_NUM) == 0) {
    SetNetError(NET_ERR_OK);
    return 0;
  }
  _is_net_ok = false;
  return -1;
}

// Returns a new descriptor owned by the caller. client_addr needs room for a sockaddr_in, and a
// longer peer address is cut to that size.
int BlNetwork::NetAccept(sockaddr* client_addr) {
  socklen_t len = sizeof(sockaddr_in);
  FdUse use(*this);
  int fd = ::accept4(use.fd(), client_addr, client_addr != nullptr ? &len : nullptr, SOCK_CLOEXEC);
  if (fd > 0) {
    _ResetAckCounter();
    _is_net_ok = true;
    return fd;
  }
  // A new descriptor 0 is treated as a failure, since 0 means no socket here, and is closed.
  if (fd == 0) ::close(fd);
  // Only errors showing the listening socket itself is unusable mark the net down; EAGAIN or EINTR
  // keep it usable.
  _is_net_ok = !(errno == EBADF || errno == ENOTSOCK || errno == EOPNOTSUPP);
  return -1;
}

// The client must be bound to a path: its socket file is stat'ed and must be fresh, and an unbound
// client yields an empty path whose stat fails.
int BlNetwork::NetAccept2() {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  socklen_t len = sizeof(addr);
  FdUse use(*this);
  int listen_fd = use.fd();
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd <= 0) {
    int err = errno;
    if (fd == 0) ::close(fd);
    _is_net_ok = !(err == EBADF || err == ENOTSOCK || err == EOPNOTSUPP);
    NET_LOG("[NetAccept2] accept failed, fd:%d, err:%d", listen_fd, err);
    return -1;
  }
  // The returned length includes the 2-byte family field; the path is capped below sun_path's size
  // and strnlen stops at any NUL.
  size_t path_len = len > 2 ? len - 2 : 0;
  if (path_len >= sizeof(addr.sun_path)) path_len = sizeof(addr.sun_path) - 1;
  std::string path(addr.sun_path, strnlen(addr.sun_path, path_len));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    NET_LOG("[NetAccept2] stat[%s] failed, err:%d", path.c_str(), errno);
    ::close(fd);
    return -1;
  }
  // Example: at time 1000 the limit is 970, so a file changed at 965 is rejected.
  time_t oldest = ::time(nullptr) - kLocalClientMaxAgeSec;
  if (st.st_atime < oldest || st.st_ctime < oldest || st.st_mtime < oldest) {
    NET_LOG("[NetAccept2] socket[%s] is too old", path.c_str());
    ::close(fd);
    return -1;
  }
  NET_LOG("[NetAccept2] client socket[%s]", path.c_str());
  _ResetAckCounter();
  _is_net_ok = true;
  return fd;
}

int BlNetwork::NetConnect(const char* server_ip, int server_port) {
  char way = _comm_way;
  if (way != 1 && way != 2) return -1;
  if (server_ip == nullptr) return -1;
  // Only a negative number triggers the implicit wildcard bind on port 0; an existing socket keeps
  // its family.
  if (_socket_fd.load() < 0) {
    int rc = IsIPv6(server_ip) ? NetInitV6("::", 0) : NetInitV4("0.0.0.0", 0);
    if (rc < 0) return rc;
  }
  if (way == 1) {
    sockaddr_in addr4;
    sockaddr_in6 addr6;
    // The family comes from the bound socket, not from server_ip, so an IPv6 server given to an
    // IPv4 socket fails to parse and is rejected.
    bool v6 = _is_ipv6;
    bool parsed = v6 ? BuildV6(server_ip, server_port, &addr6) : BuildV4(server_ip, server_port, &addr4);
    if (!parsed || server_port < 0 || server_port > 65535) {
      _setup_errno = EINVAL;
      NET_LOG("Connect {%s:%d} failed, err:%d", server_ip, server_port, EINVAL);
      return -1;
    }
    FdUse use(*this);
    int rc = v6 ? ::connect(use.fd(), reinterpret_cast<sockaddr*>(&addr6), sizeof(addr6))
                : ::connect(use.fd(), reinterpret_cast<sockaddr*>(&addr4), sizeof(addr4));
    if (rc != 0) {
      _setup_errno = errno;
      NET_LOG("Connect {%s:%d} failed, err:%d", server_ip, server_port, errno);
      return -1;
    }
  }
  _ResetAckCounter();
  SetNetError(NET_ERR_OK);
  _is_net_ok = true;
  return 0;
}

// Uses the socket made by NetInit2; unlike NetConnect it changes neither _is_net_ok nor the ACK
// counter.
int BlNetwork::NetConnect2(const std::string& sock_path) {
  if (sock_path.empty()) return -1;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!BuildLocal(sock_path, &addr, &len)) {
    NET_LOG("[NetConnect2] connect[%s] failed, err:%d", sock_path.c_str(), ENAMETOOLONG);
    return -1;
  }
  FdUse use(*this);
  if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    NET_LOG("[NetConnect2] connect[%s] failed, err:%d", sock_path.c_str(), errno);
    return -1;
  }
  return 0;
}

int BlNetwork::NetSetNonblocking() {
  FdUse use(*this);
  return NetSetNonblocking(use.fd());
}

// Adds O_NONBLOCK to the existing flags instead of replacing them.
int BlNetwork::NetSetNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

// Sends the whole buffer, looping over partial sends. It is refused once the ACK counter exceeds
// its limit; with need_ack the counter is raised, and a full NetRecv clears it. The rate limit may
// sleep before anything is sent.
int BlNetwork::NetSend(int data_len, const char* data_buf, bool need_ack) {
  {
    BlAutoLocker guard(&_ack_wait_counter_lock);
    // With a limit of N, N+1 ACK sends in a row without a completed receive make the next send
    // fail.
    if (_ack_wait_counter > BL_NETWORK_MAX_ACK_WAIT_TIMEOUT) {
      std::fprintf(stderr, "Check ACK wait counter failed.\n");
      NET_LOG("check ack counter failed");
      return -1;
    }
  }
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  if (need_ack) {
    BlAutoLocker guard(&_ack_wait_counter_lock);
    ++_ack_wait_counter;
  }
  _UpdateSendSize(static_cast<uint64_t>(data_len));

  // The descriptor stays this socket's until the send ends, even when another
  // thread shuts it down meanwhile (the send then fails).
  FdUse use(*this);
  const int fd = use.fd();
  const char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    // _send_timeout holds milliseconds and is applied again on each pass, so a timeout set
    // meanwhile takes effect.
    int timeout_ms = _send_timeout;
    if (timeout_ms > 0) {
      struct timeval tv;
      tv.tv_sec = timeout_ms / 1000;
      tv.tv_usec = (timeout_ms % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; with no socket
    // the send fails as EBADF without calling send.
    ssize_t n = fd > 0 ? ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL) : -1;
    if (n < 0) {
      const int err = fd > 0 ? errno : EBADF;
      NET_LOG("send  failed, err:%d", err);
      _SetNetFailure(NET_ERR_FAIL, err);
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return 0;
}

// Blocking send on a caller's descriptor, with no timeout, rate limit or ACK accounting.
int BlNetwork::NetSend(int sock_fd, int data_len, const char* data_buf) {
  if (sock_fd < 0 || data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  const char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    ssize_t n = ::send(sock_fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0) {
      NET_LOG("send data failed, err:%d", errno);
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return 0;
}

// Reads exactly data_len bytes: 0 on success, -1 on timeout or error, -2 on peer close. A nonzero
// timeout is in seconds and stays set on the socket afterwards. A zero length returns before the
// ACK counter is cleared.
int BlNetwork::NetRecv(int data_len, char* data_buf, unsigned timeout) {
  if (data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  if (data_len == 0) return 0;
  _UpdateRecvSize(static_cast<uint64_t>(data_len));
  if (timeout != 0) SetRecvTimeout(static_cast<int>(timeout));

  // The descriptor stays this socket's until the receive ends: a shutdown from
  // another thread ends the receive (as a peer close) and the number is only
  // released afterwards, so it is never read after reuse.
  FdUse use(*this);
  const int fd = use.fd();
  if (fd <= 0) {
    SetNetError(NET_ERR_PEER_CLOSE);
    return -2;
  }
  char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    ssize_t n = ::recv(fd, p, static_cast<size_t>(left), 0);
    if (n == 0) {
      SetNetError(NET_ERR_PEER_CLOSE);
      return -2;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetNetError(NET_ERR_TIMEOUT);
        NET_LOG("recv data failed, err:timeout");
        return -1;
      }
      const int err = errno;
      NET_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", -1, err);
      _SetNetFailure(NET_ERR_FAIL, err);
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  // Only a fully received message clears the ACK counter.
  _ResetAckCounter();
  return 0;
}

// The timeout is applied only for this call and the previous SO_RCVTIMEO is restored after both
// success and failure; on failure the buffer may be partly filled.
int BlNetwork::NetRecv(int sock_fd, int data_len, char* data_buf, unsigned timeout) {
  if (sock_fd < 0 || data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  struct timeval saved;
  bool restore = false;
  if (timeout != 0) {
    socklen_t len = sizeof(saved);
    if (::getsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, &len) != 0) return -1;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout);
    tv.tv_usec = 0;
    if (::setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -1;
    restore = true;
  }
  int result = 0;
  char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    ssize_t n = ::recv(sock_fd, p, static_cast<size_t>(left), 0);
    if (n == 0) {
      result = -2;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        NET_LOG("recv data failed, err:timeout");
      } else {
        NET_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", -1, errno);
      }
      result = -1;
      break;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  if (restore) ::setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof(saved));
  return result;
}

// Sends without blocking and, whenever the socket is full, polls for room with the time left until
// deadline, so the deadline bounds the whole send rather than each piece.
int BlNetwork::NetSendUntil(int sock_fd, int data_len, const char* data_buf, const BlTime& deadline) {
  if (sock_fd < 0 || data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  const char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    ssize_t n = ::send(sock_fd, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      p += n;
      left -= static_cast<int>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      NET_LOG("send data failed, err:%d", errno);
      return -1;
    }
    struct pollfd pfd = {sock_fd, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, RemainingMs(deadline));
    if (rc == 0) {
      NET_LOG("send data failed, err:timeout");
      return -1;
    }
    // An interrupted poll falls through to another send attempt.
    if (rc < 0 && errno != EINTR) {
      NET_LOG("send data failed, err:%d", errno);
      return -1;
    }
  }
  return 0;
}

// Polls with the time left before each read and reads without blocking; -2 means the peer closed,
// and a readiness that yields EAGAIN just polls again.
int BlNetwork::NetRecvUntil(int sock_fd, int data_len, char* data_buf, const BlTime& deadline) {
  if (sock_fd < 0 || data_len < 0 || (data_buf == nullptr && data_len > 0)) return -1;
  char* p = data_buf;
  int left = data_len;
  while (left > 0) {
    struct pollfd pfd = {sock_fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, RemainingMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      NET_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", -1, errno);
      return -1;
    }
    if (rc == 0) {
      NET_LOG("recv data failed, err:timeout");
      return -1;
    }
    ssize_t n = ::recv(sock_fd, p, static_cast<size_t>(left), MSG_DONTWAIT);
    if (n == 0) return -2;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      NET_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", -1, errno);
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return 0;
}

int BlNetwork::NetShutdown() {
  // Marked down before retiring, so the flag is already false while blocked users wake.
  _is_net_ok = false;
  return _ShutdownFd();
}

// Shuts down and closes a caller's descriptor at once, without the deferred close used for the
// object's own socket.
int BlNetwork::NetShutdown(int fd) {
  if (fd <= 0) return -1;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return 0;
}

// timeout is in seconds and stored as milliseconds, e.g. 5 gives 5000. A timeout of 0 stores 0 and
// returns false without touching the socket, so the socket keeps any timeout set before.
bool BlNetwork::SetRecvTimeout(int timeout) {
  if (timeout < 0) return false;
  _recv_timeout = timeout * 1000;
  if (timeout == 0) return false;
  struct timeval tv;
  tv.tv_sec = timeout;
  tv.tv_usec = 0;
  FdUse use(*this);
  return ::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

// Same rules as SetRecvTimeout; NetSend reapplies the stored value before each send.
bool BlNetwork::SetSendTimeout(int timeout) {
  if (timeout < 0) return false;
  _send_timeout = timeout * 1000;
  if (timeout == 0) return false;
  struct timeval tv;
  tv.tv_sec = timeout;
  tv.tv_usec = 0;
  FdUse use(*this);
  return ::setsockopt(use.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

int BlNetwork::GetNetError() {
  BlAutoLocker guard(&_error_code_lock);
  return _error_code;
}

int BlNetwork::GetNetErrno() {
  BlAutoLocker guard(&_error_code_lock);
  return _error_errno;
}

// A plain code carries errno 0.
void BlNetwork::SetNetError(int err) { _SetNetFailure(err, 0); }

// Codes outside NET_ERR_OK..NET_ERR_AUTH_FAIL are ignored. Only an OK slot accepts a failure, and
// OK always resets it, so after OK, TIMEOUT, then FAIL the code stays TIMEOUT.
void BlNetwork::_SetNetFailure(int err, int sys_errno) {
  if (err < NET_ERR_OK || err > NET_ERR_AUTH_FAIL) return;
  BlAutoLocker guard(&_error_code_lock);
  if (_error_code == NET_ERR_OK || err == NET_ERR_OK) {
    _error_code = err;
    _error_errno = sys_errno;
  }
}

bool BlNetwork::AckLimitReached() {
  BlAutoLocker guard(&_ack_wait_counter_lock);
  return _ack_wait_counter > BL_NETWORK_MAX_ACK_WAIT_TIMEOUT;
}

// The limit is bytes per one-second window; 0 turns limiting off.
void BlNetwork::SetSendLimit(uint64_t bytes) { _send_limit = bytes; }

void BlNetwork::SetRecvLimit(uint64_t bytes) { _recv_limit = bytes; }

// Any colon counts as IPv6; nothing else is checked.
bool BlNetwork::IsIPv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

void BlNetwork::_ResetAckCounter() {
  BlAutoLocker guard(&_ack_wait_counter_lock);
  _ack_wait_counter = 0;
}

// Counts bytes before they are sent. Example with limit 1000 and 600-byte sends in one window:
// 600, then 1200, then the third call sleeps to the end of the window and opens a new one with
// 600. So one window can exceed the limit by one call's size; a 250.4 ms elapsed window sleeps 750
// ms.
void BlNetwork::_UpdateSendSize(uint64_t size) {
  uint64_t limit = _send_limit;
  if (limit == 0) return;
  BlAutoLocker guard(&_send_lock);
  BlTime now = BlTime::Now(BlTime::MONOTONIC);
  int64_t elapsed_us = now.ToMicroSeconds() - _send_start_time.ToMicroSeconds();
  if (elapsed_us >= kWindowMs * 1000) {
    _send_start_time = now;
    _send_size = size;
  } else if (_send_size < limit) {
    _send_size += size;
  } else {
    // Other sends on this socket wait behind the lock as well.
    BlFunction::BlMSleep(WindowLeftMs(elapsed_us));
    _send_start_time = BlTime::Now(BlTime::MONOTONIC);
    _send_size = size;
  }
}

// Same window rule as _UpdateSendSize, also printing the byte count to stdout when it throttles.
void BlNetwork::_UpdateRecvSize(uint64_t size) {
  uint64_t limit = _recv_limit;
  if (limit == 0) return;
  BlAutoLocker guard(&_recv_lock);
  BlTime now = BlTime::Now(BlTime::MONOTONIC);
  int64_t elapsed_us = now.ToMicroSeconds() - _recv_start_time.ToMicroSeconds();
  if (elapsed_us >= kWindowMs * 1000) {
    _recv_start_time = now;
    _recv_size = size;
  } else if (_recv_size < limit) {
    _recv_size += size;
  } else {
    std::printf("sleep and reset:%llu\n", static_cast<unsigned long long>(_recv_size));
    BlFunction::BlMSleep(WindowLeftMs(elapsed_us));
    _recv_start_time = BlTime::Now(BlTime::MONOTONIC);
    _recv_size = size;
  }
}

}  // namespace bl
