/*
 * Simulates the HA server over TCP or a Unix socket. One acceptor thread waits on the listening
 * socket and an eventfd, and turns each connection into a Link with its own reader thread. The
 * reader authenticates when a key is loaded, then reads header and body, records every packet and
 * answers heartbeats and matching requests. Callers send through SendRequest or the craft helpers
 * and wait through WaitFor*, which sleep on _cv. Packets, link infos, rules and error text all sit
 * under _mu, and _cv is notified after each change. Start must come before any send, and Stop ends
 * every thread.
 */
#include "quv_hasim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bl_wire_magic.h"
#include "quv_hasim_request.h"

namespace quv {

// Shared between _links and the reader thread so it outlives either.
struct QuvHaSimServer::Link {
  int id = 0;
  int fd = -1;
  // Set once by _Shut.
  std::atomic<bool> shut{false};
  // Serializes whole sends and the final close of fd.
  std::mutex send_mu;
  std::thread reader;
  // Guarded by the server's _mu.
  QuvHaSimLinkInfo info;
};

namespace {

// A deadline that never comes; _RecvExact then polls with no time-out.
constexpr auto kForever = QuvHaSimClock::time_point::max();

// Fills *port only for IP peers. For a Unix peer it returns the socket file name, which is empty
// when the peer bound none. strnlen keeps the copy inside sun_path even without a terminating NUL.
std::string AddressText(const sockaddr_storage& addr, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    *port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    *port = ntohs(a->sin6_port);
  } else if (addr.ss_family == AF_UNIX) {
    // The peer's own socket file, when it bound one.
    const auto* a = reinterpret_cast<const sockaddr_un*>(&addr);
    return std::string(a->sun_path, strnlen(a->sun_path, sizeof(a->sun_path)));
  }
  return text;
}

}  // namespace

QuvHaSimServer::QuvHaSimServer(QuvHaSimConfig config) : _config(std::move(config)) {}

QuvHaSimServer::~QuvHaSimServer() { Stop(); }

void QuvHaSimServer::_SetError(const std::string& text) {
  std::lock_guard<std::mutex> lock(_mu);
  _error = text;
}

std::string QuvHaSimServer::LastError() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _error;
}

// A listen_path selects a Unix socket; otherwise listen_address must parse as an IPv4 or IPv6
// literal, since no name lookup is done.
bool QuvHaSimServer::_Listen() {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string name;
  if (!_config.listen_path.empty()) {
    auto* local = reinterpret_cast<sockaddr_un*>(&addr);
    name = _config.listen_path;
    // One byte of sun_path is kept for the terminating NUL left by zeroing addr.
    if (name.size() >= sizeof(local->sun_path)) {
      _SetError("socket path too long: " + name);
      return false;
    }
    local->sun_family = AF_UNIX;
    std::memcpy(local->sun_path, name.data(), name.size());
    addr_len = sizeof(sockaddr_un);
    ::unlink(name.c_str());
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    name = _config.listen_address;
    if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(_config.port);
      addr_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(_config.port);
      addr_len = sizeof(sockaddr_in6);
    } else {
      _SetError("not an IP address: " + name);
      return false;
    }
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _SetError(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  int one = 1;
  // Lets a port still in TIME_WAIT be bound again right away.
  if (addr.ss_family != AF_UNIX) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Keeps an IPv6 listener on [::] from also taking IPv4 connections.
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 20) != 0) {
    _SetError("bind/listen on " + name + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Reads back the bound address to learn the real port when port 0 was asked for.
  if (addr.ss_family != AF_UNIX) {
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    AddressText(bound, &_port);
  }
  _listen_fd = fd;
  return true;
}

// The key is loaded before listening, so a bad key file fails Start before any agent can connect.
// A second Start without Stop fails.
bool QuvHaSimServer::Start() {
  if (_started) {
    _SetError("already started");
    return false;
  }
  if (!_config.key_file.empty()) {
    std::string error;
    if (!_key.LoadFile(_config.key_file, &error)) {
      _SetError(error);
      return false;
    }
  }
  if (!_Listen()) return false;
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake_fd < 0) {
    _SetError(std::string("eventfd: ") + std::strerror(errno));
    ::close(_listen_fd);
    _listen_fd = -1;
    return false;
  }
  _stopping = false;
  _started = true;
  _acceptor = std::thread(&QuvHaSimServer::_AcceptLoop, this);
  return true;
}

// The order matters. Wake the acceptor and waiters, join the acceptor so _links stops growing,
// shut every link so each reader's poll returns, join the readers, and only then close the
// descriptors under send_mu, so no concurrent send writes to a reused fd.
void QuvHaSimServer::Stop() {
  if (!_started) return;
  _started = false;
  _stopping = true;
  uint64_t one = 1;
  // The eventfd makes the acceptor's poll return at once instead of after up to 500 ms.
  if (::write(_wake_fd, &one, sizeof(one)) < 0) {
    // The acceptor also polls with a short period, so it still sees _stopping.
  }
  {
    std::lock_guard<std::mutex> lock(_mu);
    _cv.notify_all();
  }
  if (_acceptor.joinable()) _acceptor.join();
  // Copied under _mu so the joins below run without the lock, which the readers need as they
  // finish.
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(_mu);
    links = _links;
  }
  for (auto& link : links) _Shut(link);
  for (auto& link : links) {
    if (link->reader.joinable()) link->reader.join();
    std::lock_guard<std::mutex> send_lock(link->send_mu);
    if (link->fd >= 0) ::close(link->fd);
    link->fd = -1;
  }
  // A child the owner forked still holds the listening socket: closed only,
  // it would go on completing the agent's connections, so it is shut down.
  ::shutdown(_listen_fd, SHUT_RDWR);
  ::close(_listen_fd);
  ::close(_wake_fd);
  // Reset so a later Start and Stop see no stale descriptors.
  _listen_fd = _wake_fd = -1;
  if (!_config.listen_path.empty()) ::unlink(_config.listen_path.c_str());
}

void QuvHaSimServer::_AcceptLoop() {
  while (!_stopping) {
    // A wake on the eventfd alone only leads back to the _stopping check.
    pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, 500);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(_listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->info.peer_address = AddressText(peer, &link->info.peer_port);
    link->info.opened = QuvHaSimClock::now();
    link->info.packet_magic = fw::FW_PACKET_MAGIC_NUM;
    std::lock_guard<std::mutex> lock(_mu);
    // Ids come from one counter under _mu, so they are unique and follow accept order.
    link->id = link->info.id = _next_link_id++;
    // The refusal list is matched against the peer's address text. A refused link is still
    // recorded, with refused set and no reader, so tests can see it in Links().
    if (_stopping || _refused.count(link->info.peer_address)) {
      // A reset rather than an orderly close: the peer sees its link refused.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      ::close(fd);
      link->fd = -1;
      link->shut = true;
      link->info.refused = true;
      link->info.closed = link->info.opened;
      _links.push_back(link);
      _cv.notify_all();
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A send that makes no progress for 5 seconds fails, so a stalled agent cannot hold send_mu
    // for ever.
    timeval send_timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    link->info.open = true;
    _links.push_back(link);
    // The reader starts while _mu is still held here, so its first locked step waits until the
    // link is fully registered.
    link->reader = std::thread(&QuvHaSimServer::_ReadLoop, this, link);
    _cv.notify_all();
  }
}

// The exchange makes the shutdown happen at most once. shutdown rather than close keeps the fd
// number valid for other threads until Stop closes it, while the reader's poll and recv return.
void QuvHaSimServer::_Shut(const std::shared_ptr<Link>& link) {
  if (!link->shut.exchange(true) && link->fd >= 0) ::shutdown(link->fd, SHUT_RDWR);
}

// Returns true when the full delay passed, and false as soon as the server stops or the link is
// shut; wait_for with a predicate returns that predicate's value.
bool QuvHaSimServer::_Delay(const std::shared_ptr<Link>& link, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return true;
  std::unique_lock<std::mutex> lock(_mu);
  return !_cv.wait_for(lock, delay, [&] { return _stopping.load() || link->shut.load(); });
}

// The remaining time is recomputed on each pass: with a 5000 ms deadline and 3000 ms spent, poll
// waits 2000 ms. A time-out, a peer close (recv 0) or an error returns false with part of buf
// filled.
bool QuvHaSimServer::_RecvExact(const std::shared_ptr<Link>& link, uint8_t* buf, size_t len,
                                QuvHaSimClock::time_point deadline) {
  size_t got = 0;
  while (got < len) {
    if (_stopping) return false;
    int wait_ms = -1;
    if (deadline != kForever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - QuvHaSimClock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{link->fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = ::recv(link->fd, buf + got, len - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Holding send_mu for the whole loop keeps two packets from interleaving on the wire. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
bool QuvHaSimServer::_SendBytes(const std::shared_ptr<Link>& link, const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(link->send_mu);
  if (link->shut || link->fd < 0) return false;
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::send(link->fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one fixed-size request within auth_timeout and checks it with the key. A failure is stored
// in the link info and returns false, which ends the reader.
bool QuvHaSimServer::_Authenticate(const std::shared_ptr<Link>& link) {
  uint8_t record[kQuvHaSimAuthLen];
  auto deadline = QuvHaSimClock::now() + _config.auth_timeout;
  std::string error;
  QuvHaSimAuthRequest request;
  if (!_RecvExact(link, record, sizeof(record), deadline)) {
    error = "no authentication request";
  } else if (!QuvHaSimParseAuthRequest(record, _key, &request, &error)) {
    // error set
  }
  QuvHaSimAuthFault fault;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(_mu);
    if (!error.empty()) {
      link->info.auth_error = error;
      _cv.notify_all();
      return false;
    }
    fault = _auth_fault;
    // A positive count makes the fault one-shot per link: SetAuthFault(f, 2) gives f to the next
    // two authentications, then kNone. A count of 0 or less keeps the fault until it is changed.
    if (_auth_fault_times > 0 && --_auth_fault_times == 0) _auth_fault = QuvHaSimAuthFault::kNone;
    delay = _answer_delay;
  }
  if (!_Delay(link, delay)) return false;
  uint8_t answer[kQuvHaSimAuthLen];
  size_t answer_len = 0;
  uint32_t magic = 0;
  if (!QuvHaSimBuildAuthAnswer(request, _key, fault, answer, &answer_len, &magic)) return false;
  // An answer_len of 0 sends nothing, and the client is left waiting.
  if (answer_len > 0 && !_SendBytes(link, answer, answer_len)) return false;
  std::lock_guard<std::mutex> lock(_mu);
  if (fault == QuvHaSimAuthFault::kNone) {
    link->info.authenticated = true;
    // Later packets on this link are checked against the magic the answer gave.
    link->info.packet_magic = magic;
  } else {
    link->info.auth_error = std::string("answered with fault: ") + QuvHaSimAuthFaultName(fault);
  }
  _cv.notify_all();
  // A short answer is followed by a close, so the client fails at once.
  return fault != QuvHaSimAuthFault::kShortAnswer;
}

// Without a key the link starts reading packets at once. Each loop reads a fixed header, then a
// body of the length it declares, records the packet and replies. Any read failure, malformed
// packet or failed answer ends the loop.
void QuvHaSimServer::_ReadLoop(std::shared_ptr<Link> link) {
  bool ok = !_key.Loaded() || _Authenticate(link);
  while (ok && !_stopping) {
    uint8_t raw[kQuvHaSimHeaderLen];
    if (!_RecvExact(link, raw, sizeof(raw), kForever)) break;
    QuvHaSimPacket packet;
    packet.link_id = link->id;
    packet.from_agent = true;
    packet.header = QuvHaSimDecodeHeader(raw);
    const QuvHaSimHeader& h = packet.header;
    bool keep = true;
    // An over-long body is not read, because its length cannot be trusted to resync the stream.
    if (h.body_len > _config.max_body_len) {
      keep = false;  // recorded as a bare header, then the link breaks
    } else if (h.body_len > 0) {
      packet.body.resize(static_cast<size_t>(h.body_len));
      if (!_RecvExact(link, packet.body.data(), packet.body.size(), kForever)) break;
      if (h.flags & kQuvHaSimFlagCrypt) {
        // A body too short for its encrypted part is malformed: record it as it
        // came and break the link.
        if (packet.body.size() < kQuvHaSimCryptLen) {
          keep = false;
        } else if (_key.Loaded() && !_key.DecryptBlocks(packet.body.data(), kQuvHaSimCryptLen)) {
          keep = false;
        }
      }
      packet.has_envelope =
          keep && QuvHaSimDecodeEnvelope(packet.body.data(), packet.body.size(), &packet.envelope);
    }
    packet.time = QuvHaSimClock::now();
    {
      std::lock_guard<std::mutex> lock(_mu);
      QuvHaSimLinkInfo& info = link->info;
      // Compared with the link's current magic, which authentication may have replaced.
      packet.magic_ok = h.magic == info.packet_magic;
      // The first uuid seen sticks to the link; later headers do not change it.
      if (info.uuid.empty() && !h.uuid.empty()) info.uuid = h.uuid;
      if (h.flags & kQuvHaSimFlagSlave) info.slave_seen = true;
      if (h.flags & kQuvHaSimFlagDouble) info.double_seen = true;
      if (packet.MsgType() == kQuvHaSimMsgHandshake) {
        info.handshake_seen = true;
        // Marks the agent ready; SendRequest only picks links whose uuid is ready.
        if (!info.uuid.empty()) _client_ready[info.uuid] = true;
      }
      // index equals the packet's position in _packets, which WaitForAck relies on.
      packet.index = _packets.size();
      _packets.push_back(packet);
      _cv.notify_all();
    }
    if (!keep) break;
    // Requests go to the answer rule. Heartbeats get an empty sequence-0 packet back unless
    // silent, and the result of that send is not checked here.
    if (!packet.IsHeartbeat()) {
      if (!_Answer(link, packet)) break;
    } else {
      bool silent;
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> lock(_mu);
        silent = _silent;
        delay = _answer_delay;
      }
      if (silent) continue;
      if (!_Delay(link, delay)) break;
      _SendPacket(link, 0, fw::FW_PACKET_MAGIC_NUM, {}, false, nullptr);
    }
  }
  _Shut(link);
  std::lock_guard<std::mutex> lock(_mu);
  link->info.open = false;
  link->info.closed = QuvHaSimClock::now();
  // The uuid is marked not ready only when no other open link carries it, so a reconnecting
  // agent's new link keeps it ready.
  const std::string& uuid = link->info.uuid;
  if (!uuid.empty()) {
    bool any_open = false;
    for (const auto& other : _links) {
      if (other->info.open && other->info.uuid == uuid) any_open = true;
    }
    if (!any_open) _client_ready[uuid] = false;
  }
  _cv.notify_all();
}

// Returns true without replying when the rule is off or the type does not match; request_type 0
// matches any type. Delays follow the count of matched requests: with delays {100, 0}, the first
// answer waits 100 ms, the second 0, and any later ones 0.
bool QuvHaSimServer::_Answer(const std::shared_ptr<Link>& link, const QuvHaSimPacket& packet) {
  std::chrono::milliseconds delay{0};
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(_mu);
    const QuvHaSimAnswerRule& rule = _answer_rule;
    if (!rule.enabled) return true;
    if (rule.request_type != 0 && packet.MsgType() != rule.request_type) return true;
    if (_answers < rule.delays.size()) delay = rule.delays[_answers];
    ++_answers;
    prefix = rule.prefix;
  }
  if (!_Delay(link, delay)) return false;
  // The reply body is the prefix followed by the request body as recorded, after any decryption.
  std::vector<uint8_t> body(prefix.begin(), prefix.end());
  body.insert(body.end(), packet.body.begin(), packet.body.end());
  // A late answer may find the link closed by its client: nothing more to read.
  return _SendPacket(link, packet.header.sequence, fw::FW_PACKET_MAGIC_NUM, std::move(body),
                     _config.encrypt_requests, nullptr);
}

void QuvHaSimServer::SetAnswerRule(QuvHaSimAnswerRule rule) {
  std::lock_guard<std::mutex> lock(_mu);
  // The counter restarts, so the new rule's delays begin from its first entry.
  _answer_rule = std::move(rule);
  _answers = 0;
}

// Assigns the next index under the same lock that appends, so indexes stay equal to positions.
void QuvHaSimServer::_Record(QuvHaSimPacket packet, size_t* index) {
  std::lock_guard<std::mutex> lock(_mu);
  packet.index = _packets.size();
  if (index) *index = packet.index;
  _packets.push_back(std::move(packet));
  _cv.notify_all();
}

// Only the first kQuvHaSimCryptLen bytes of the body are enciphered, and only when a key is loaded
// and the body is longer than that. The recorded packet keeps the plain body, while its header is
// decoded back from the wire bytes.
bool QuvHaSimServer::_SendPacket(const std::shared_ptr<Link>& link, uint64_t seq, uint32_t magic,
                                 std::vector<uint8_t> body, bool encrypt, size_t* index) {
  if (body.size() > static_cast<size_t>(kQuvHaSimMaxBodyLen)) return false;
  bool crypt = encrypt && _key.Loaded() && body.size() > kQuvHaSimCryptLen;
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(_mu);
    uuid = link->info.uuid;
  }
  std::vector<uint8_t> wire(kQuvHaSimHeaderLen + body.size());
  QuvHaSimEncodeHeader(wire.data(), uuid, seq, magic, static_cast<int32_t>(body.size()),
                       crypt ? kQuvHaSimFlagCrypt : 0);
  if (!body.empty()) std::memcpy(wire.data() + kQuvHaSimHeaderLen, body.data(), body.size());
  if (crypt && !_key.EncryptBlocks(wire.data() + kQuvHaSimHeaderLen, kQuvHaSimCryptLen)) return false;

  QuvHaSimPacket packet;
  packet.link_id = link->id;
  packet.from_agent = false;
  packet.time = QuvHaSimClock::now();
  packet.header = QuvHaSimDecodeHeader(wire.data());
  packet.magic_ok = magic == fw::FW_PACKET_MAGIC_NUM;
  packet.has_envelope = QuvHaSimDecodeEnvelope(body.data(), body.size(), &packet.envelope);
  packet.body = std::move(body);
  // Recorded before it leaves, so an answer is never recorded ahead of it.
  _Record(std::move(packet), index);
  return _SendBytes(link, wire.data(), wire.size());
}

// The caller holds _mu. Closed and refused links are found too.
std::shared_ptr<QuvHaSimServer::Link> QuvHaSimServer::_FindLinkLocked(int link_id) const {
  for (const auto& link : _links) {
    if (link->id == link_id) return link;
  }
  return nullptr;
}

// The caller holds _mu. An explicit link_id must be open, and ready when need_handshake is set.
// Otherwise the first open link with a uuid and matching filters wins if it has never set the
// slave flag; failing that, the first matching slave link is used.
std::shared_ptr<QuvHaSimServer::Link> QuvHaSimServer::_PickLinkLocked(
    const QuvHaSimSendOptions& options, bool need_handshake) const {
  if (options.link_id >= 0) {
    auto link = _FindLinkLocked(options.link_id);
    if (!link || !link->info.open) return nullptr;
    if (need_handshake) {
      auto it = _client_ready.find(link->info.uuid);
      if (it == _client_ready.end() || !it->second) return nullptr;
    }
    return link;
  }
  std::shared_ptr<Link> fallback;
  for (const auto& link : _links) {
    const QuvHaSimLinkInfo& info = link->info;
    if (!info.open || info.uuid.empty()) continue;
    if (!options.uuid.empty() && info.uuid != options.uuid) continue;
    if (need_handshake) {
      auto it = _client_ready.find(info.uuid);
      if (it == _client_ready.end() || !it->second) continue;
    }
    if (!info.slave_seen) return link;  // the master link carries requests
    if (!fallback) fallback = link;
  }
  return fallback;
}

bool QuvHaSimServer::SendRequest(const std::string& text, uint64_t seq,
                                 const QuvHaSimSendOptions& options) {
  std::shared_ptr<Link> link;
  {
    std::unique_lock<std::mutex> lock(_mu);
    // The predicate is re-run on each notify, so a link that handshakes during the wait is taken
    // at once.
    _cv.wait_for(lock, options.wait, [&] {
      link = _PickLinkLocked(options, true);
      return link != nullptr || _stopping.load();
    });
    if (!link) {
      _error = "no link with a handshake to send on";
      return false;
    }
  }
  // encrypt below 0 means the config default, 1 means on, and any other value off.
  bool encrypt = options.encrypt < 0 ? _config.encrypt_requests : options.encrypt == 1;
  size_t index = 0;
  bool ok = _SendPacket(link, seq, fw::FW_PACKET_MAGIC_NUM,
                        QuvHaSimEncodeEnvelope(options.msg_type, text), encrypt, &index);
  std::lock_guard<std::mutex> lock(_mu);
  // Stored even when the send failed. Reusing a sequence moves it, so WaitForAck looks only after
  // the newest request.
  _last_request_index[seq] = index;
  if (!ok) _error = "send failed on link " + std::to_string(link->id);
  return ok;
}

bool QuvHaSimServer::SendRequestFile(const std::string& path, uint64_t seq,
                                     const QuvHaSimSendOptions& options) {
  std::string text;
  std::string error;
  if (!QuvHaSimLoadRequest(path, &text, &error)) {
    _SetError(error);
    return false;
  }
  return SendRequest(text, seq, options);
}

// next persists across wake-ups, so each packet is tested once. For example, with from 5 and
// packets 5 to 7 not matching, the next wake-up starts at 8. The final check tells a match apart
// from a wake-up caused by Stop.
bool QuvHaSimServer::WaitForPacket(const std::function<bool(const QuvHaSimPacket&)>& pred,
                                   std::chrono::milliseconds timeout, QuvHaSimPacket* out,
                                   size_t from) {
  std::unique_lock<std::mutex> lock(_mu);
  size_t next = from;
  bool found = _cv.wait_for(lock, timeout, [&] {
    for (; next < _packets.size(); ++next) {
      if (pred(_packets[next])) {
        if (out) *out = _packets[next];
        return true;
      }
    }
    return _stopping.load();
  });
  return found && next < _packets.size();
}

// The search starts just after the request's own record, so an older ack with the same sequence is
// not taken. An unknown sequence searches from 0.
bool QuvHaSimServer::WaitForAck(uint64_t seq, std::chrono::milliseconds timeout, QuvHaSimPacket* out) {
  size_t from = 0;
  {
    std::lock_guard<std::mutex> lock(_mu);
    auto it = _last_request_index.find(seq);
    if (it != _last_request_index.end()) from = it->second + 1;
  }
  return WaitForPacket(
      [seq](const QuvHaSimPacket& p) {
        return p.from_agent && p.MsgType() == kQuvHaSimMsgAck && p.header.sequence == seq;
      },
      timeout, out, from);
}

// The same timeout bounds the wait for a link and then the wait for the ack, so the call may take
// up to twice that long.
bool QuvHaSimServer::Request(const std::string& text, uint64_t seq, std::chrono::milliseconds timeout,
                             QuvHaSimPacket* reply) {
  QuvHaSimSendOptions options;
  options.wait = timeout;
  return SendRequest(text, seq, options) && WaitForAck(seq, timeout, reply);
}

bool QuvHaSimServer::WaitForHandshake(std::chrono::milliseconds timeout, QuvHaSimPacket* out,
                                      size_t from) {
  return WaitForPacket(
      [](const QuvHaSimPacket& p) { return p.from_agent && p.MsgType() == kQuvHaSimMsgHandshake; },
      timeout, out, from);
}

std::vector<QuvHaSimPacket> QuvHaSimServer::Packets() const {
  std::lock_guard<std::mutex> lock(_mu);
  // A copy, so callers can read it without holding _mu.
  return _packets;
}

size_t QuvHaSimServer::PacketCount() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _packets.size();
}

std::vector<QuvHaSimLinkInfo> QuvHaSimServer::Links() const {
  std::lock_guard<std::mutex> lock(_mu);
  std::vector<QuvHaSimLinkInfo> out;
  for (const auto& link : _links) out.push_back(link->info);
  return out;
}

std::vector<QuvHaSimLinkInfo> QuvHaSimServer::LinksOf(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(_mu);
  std::vector<QuvHaSimLinkInfo> out;
  for (const auto& link : _links) {
    if (link->info.uuid == uuid) out.push_back(link->info);
  }
  return out;
}

// _links also holds closed and refused links, so pred can wait for those states.
bool QuvHaSimServer::WaitForLink(const std::function<bool(const QuvHaSimLinkInfo&)>& pred,
                                 std::chrono::milliseconds timeout, QuvHaSimLinkInfo* out) {
  std::unique_lock<std::mutex> lock(_mu);
  bool found = false;
  _cv.wait_for(lock, timeout, [&] {
    for (const auto& link : _links) {
      if (pred(link->info)) {
        if (out) *out = link->info;
        found = true;
        return true;
      }
    }
    return _stopping.load();
  });
  return found;
}

// Only shuts the link. Its reader then marks it closed, and the descriptor stays open until Stop.
bool QuvHaSimServer::CloseLink(int link_id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(_mu);
    link = _FindLinkLocked(link_id);
  }
  if (!link) return false;
  _Shut(link);
  return true;
}

void QuvHaSimServer::CloseAllLinks() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(_mu);
    links = _links;
  }
  for (auto& link : links) _Shut(link);
}

// Checked only when a connection is accepted, so links already open are not affected.
void QuvHaSimServer::RefuseLocalAddress(const std::string& address, bool refuse) {
  std::lock_guard<std::mutex> lock(_mu);
  if (refuse) {
    _refused.insert(address);
  } else {
    _refused.erase(address);
  }
}

void QuvHaSimServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(_mu);
  _silent = silent;
}

void QuvHaSimServer::SetAuthFault(QuvHaSimAuthFault fault, int times) {
  std::lock_guard<std::mutex> lock(_mu);
  _auth_fault = fault;
  _auth_fault_times = times;
}

void QuvHaSimServer::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(_mu);
  _answer_delay = delay;
}

// The bytes go out as given, with no header built and nothing recorded.
bool QuvHaSimServer::SendRaw(int link_id, const std::vector<uint8_t>& bytes) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(_mu);
    link = _FindLinkLocked(link_id);
  }
  return link && _SendBytes(link, bytes.data(), bytes.size());
}

// The link must be open but needs no handshake. kWrongMagic sends a control envelope under the
// inverted magic. The other kinds build the header from a raw length word: kBit27Set sets the sign
// bit with length 16 and sends no body, kHugeLength claims the maximum length but sends 64 bytes,
// and kShortEncrypted sets the crypt flag on a small envelope sent as plain bytes.
bool QuvHaSimServer::SendCrafted(QuvHaSimCraft kind, uint64_t seq, int link_id) {
  std::shared_ptr<Link> link;
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(_mu);
    QuvHaSimSendOptions options;
    options.link_id = link_id;
    link = _PickLinkLocked(options, false);
    if (!link) return false;
    uuid = link->info.uuid;
  }
  if (kind == QuvHaSimCraft::kWrongMagic) {
    return _SendPacket(link, seq, ~fw::FW_PACKET_MAGIC_NUM,
                       QuvHaSimEncodeEnvelope(kQuvHaSimMsgControl,
                                              "{\"control_type\":4,\"control_code\":1}"),
                       _config.encrypt_requests, nullptr);
  }
  std::vector<uint8_t> body;
  uint32_t word = 0;
  switch (kind) {
    case QuvHaSimCraft::kBit27Set:
      word = kQuvHaSimLenSignBit | 0x10u;
      break;
    case QuvHaSimCraft::kHugeLength:
      word = static_cast<uint32_t>(kQuvHaSimMaxBodyLen);
      body.assign(64, 0);
      break;
    case QuvHaSimCraft::kShortEncrypted:
      body = QuvHaSimEncodeEnvelope(kQuvHaSimMsgControl, "{\"a\":1}");
      word = static_cast<uint32_t>(body.size()) | (kQuvHaSimFlagCrypt << kQuvHaSimFlagShift);
      break;
    case QuvHaSimCraft::kWrongMagic:
      break;
  }
  std::vector<uint8_t> wire(kQuvHaSimHeaderLen);
  QuvHaSimEncodeHeaderRaw(wire.data(), uuid, seq, fw::FW_PACKET_MAGIC_NUM, word);
  QuvHaSimPacket packet;
  packet.link_id = link->id;
  packet.from_agent = false;
  packet.time = QuvHaSimClock::now();
  packet.header = QuvHaSimDecodeHeader(wire.data());
  packet.magic_ok = true;
  packet.body = body;
  // Recorded before it is sent, as in _SendPacket, with magic_ok true since the real magic is
  // used.
  _Record(std::move(packet), nullptr);
  wire.insert(wire.end(), body.begin(), body.end());
  return _SendBytes(link, wire.data(), wire.size());
}

}  // namespace quv
