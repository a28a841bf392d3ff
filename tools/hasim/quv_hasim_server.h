// The simulated HA server: listens on one loopback address (or a local stream
// socket path), accepts the agent's links (one, or a master and a slave tied
// together by the client UUID in their headers), answers the authentication when
// it has a key, answers every heartbeat with a header-only packet, answers the
// requests a client waits on when told to (at once or late), records every packet
// in both directions and sends control messages with chosen sequence numbers.
// Faults can be injected for the tests.
//
// Owns: the listening socket, one socket and one reader thread per link, the
// acceptor thread and the packet record. Threads: the acceptor and the readers
// are its own; Start and Stop belong to the owner's thread, every other public
// method may be called from any thread. One mutex guards the record and the
// link table (waits are on its condition variable, always bounded); each link
// has a send mutex so that answers and requests never interleave on the wire.
// Stop() (also run by the destructor) shuts every socket down, wakes every wait
// and joins every thread; it is bounded. Failures are returned as false;
// nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quv_hasim_auth.h"
#include "quv_hasim_crypto.h"
#include "quv_hasim_wire.h"

namespace quv {

struct QuvHaSimConfig {
  std::string listen_address = "127.0.0.1";  // IPv4 or IPv6 literal
  uint16_t port = 0;                         // 0: an ephemeral port, see Port()
  // Set: listen on a local stream socket at this path instead (removed at Stop).
  std::string listen_path;
  // Key file of the link ("quvagent.key"). Empty: no authentication expected and
  // no encryption. Set: every link must authenticate first.
  std::string key_file;
  // With a key: encrypt the first 48 bytes of request bodies longer than 48.
  bool encrypt_requests = true;
  // Largest body the server accepts from the agent; a larger one breaks the link.
  int32_t max_body_len = 16 * 1024 * 1024;
  // Deadline of the authentication exchange.
  std::chrono::milliseconds auth_timeout{15000};
};

using QuvHaSimClock = std::chrono::steady_clock;

// One packet seen on a link.
struct QuvHaSimPacket {
  size_t index = 0;           // position in the record
  int link_id = 0;
  bool from_agent = true;     // false: sent by the server
  QuvHaSimClock::time_point time;
  QuvHaSimHeader header;      // as on the wire
  bool magic_ok = false;      // received: the link's expected magic
  std::vector<uint8_t> body;  // decrypted when flag 2 was set and a key is loaded
  bool has_envelope = false;
  QuvHaSimEnvelope envelope;

  bool IsHeartbeat() const { return header.body_len <= 0; }
  bool IsSlave() const { return (header.flags & kQuvHaSimFlagSlave) != 0; }
  bool IsDouble() const { return (header.flags & kQuvHaSimFlagDouble) != 0; }
  bool IsEncrypted() const { return (header.flags & kQuvHaSimFlagCrypt) != 0; }
  int32_t MsgType() const { return has_envelope ? envelope.msg_type : 0; }
  const std::string& Text() const { return envelope.text; }
};

// One accepted connection.
struct QuvHaSimLinkInfo {
  int id = 0;
  std::string peer_address;   // the agent's local address of this link
  uint16_t peer_port = 0;
  std::string uuid;           // from the first packet header; empty before
  bool open = false;
  bool refused = false;       // closed at once because its address is refused
  bool authenticated = false;
  std::string auth_error;     // why a received request was refused
  uint32_t packet_magic = 0;  // what the agent must stamp on its packets
  bool slave_seen = false;    // flag 1 seen on a packet of this link
  bool double_seen = false;   // flag 8 seen
  bool handshake_seen = false;
  QuvHaSimClock::time_point opened;
  QuvHaSimClock::time_point closed;
};

// Crafted headers for fault injection.
enum class QuvHaSimCraft {
  kWrongMagic,      // a whole control request with a magic that is not the default
  kBit27Set,        // header only, length word 0x08000010 (negative length)
  kHugeLength,      // announces 2^27-1 body bytes, sends 64
  kShortEncrypted,  // flag 2 on a 40-byte body
};

// How the server answers the packets that a client sends and then waits on (a
// synchronous request of the framework client, a short client's request). The
// answer goes back on the same link with the request's sequence number; its body
// is `prefix` followed by the request's body, so each answer names its request.
struct QuvHaSimAnswerRule {
  bool enabled = false;
  // Envelope message type of the packets answered; 0: every packet with a body.
  int32_t request_type = kQuvHaSimMsgData;
  std::string prefix = "answer:";
  // Pause before the 1st, 2nd ... answer (a late answer); later ones go at once.
  // The link reads nothing else during a pause.
  std::vector<std::chrono::milliseconds> delays;
};

struct QuvHaSimSendOptions {
  int link_id = -1;            // -1: the client's master link (or its only open one)
  std::string uuid;            // empty: any client
  int32_t msg_type = kQuvHaSimMsgControl;
  int encrypt = -1;            // -1: as configured; 0 clear; 1 encrypted
  // How long to wait for a link whose client has sent its handshake.
  std::chrono::milliseconds wait{5000};
};

class QuvHaSimServer {
 public:
  explicit QuvHaSimServer(QuvHaSimConfig config = QuvHaSimConfig());
  ~QuvHaSimServer();
  QuvHaSimServer(const QuvHaSimServer&) = delete;
  QuvHaSimServer& operator=(const QuvHaSimServer&) = delete;

  // Loads the key, binds, listens and starts the acceptor. False with
  // LastError() set on failure.
  bool Start();
  // Bounded: shuts every socket down and joins every thread. Idempotent.
  void Stop();
  uint16_t Port() const { return _port; }
  std::string LastError() const;

  // Requests. SendRequest waits (up to options.wait) for a link whose client has
  // sent its handshake since it connected, frames `text` in the envelope and
  // sends it with sequence number `seq`.
  bool SendRequest(const std::string& text, uint64_t seq,
                   const QuvHaSimSendOptions& options = QuvHaSimSendOptions());
  // The acknowledgement (type 3) carrying `seq`, received after the last request
  // sent with that number; acknowledgements may arrive in any order.
  bool WaitForAck(uint64_t seq, std::chrono::milliseconds timeout, QuvHaSimPacket* out = nullptr);
  // SendRequest with the text of a JSON request file (checked to be JSON).
  bool SendRequestFile(const std::string& path, uint64_t seq,
                       const QuvHaSimSendOptions& options = QuvHaSimSendOptions());
  // SendRequest then WaitForAck.
  bool Request(const std::string& text, uint64_t seq, std::chrono::milliseconds timeout,
               QuvHaSimPacket* reply = nullptr);
  // A handshake (type 1) received at record index `from` or later.
  bool WaitForHandshake(std::chrono::milliseconds timeout, QuvHaSimPacket* out = nullptr,
                        size_t from = 0);

  // The record.
  std::vector<QuvHaSimPacket> Packets() const;
  size_t PacketCount() const;
  // The first packet at index `from` or later matching `pred`.
  bool WaitForPacket(const std::function<bool(const QuvHaSimPacket&)>& pred,
                     std::chrono::milliseconds timeout, QuvHaSimPacket* out = nullptr,
                     size_t from = 0);
  std::vector<QuvHaSimLinkInfo> Links() const;
  bool WaitForLink(const std::function<bool(const QuvHaSimLinkInfo&)>& pred,
                   std::chrono::milliseconds timeout, QuvHaSimLinkInfo* out = nullptr);
  // Links tied to one client UUID.
  std::vector<QuvHaSimLinkInfo> LinksOf(const std::string& uuid) const;

  // Fault injection.
  bool CloseLink(int link_id);
  void CloseAllLinks();
  // Connections from `address` (the agent's local address) are reset at once.
  void RefuseLocalAddress(const std::string& address, bool refuse = true);
  // Silent: heartbeats are no longer answered.
  void SetSilent(bool silent);
  // The next `times` authentication answers (-1: all) use `fault`.
  void SetAuthFault(QuvHaSimAuthFault fault, int times = -1);
  // Delay before each authentication answer and each heartbeat answer.
  void SetAnswerDelay(std::chrono::milliseconds delay);
  // Answering the requests clients wait on; off until set. Resets the count of
  // answers that the rule's delays are taken by.
  void SetAnswerRule(QuvHaSimAnswerRule rule);
  bool SendCrafted(QuvHaSimCraft kind, uint64_t seq = 1, int link_id = -1);
  // Raw bytes on a link, as they are.
  bool SendRaw(int link_id, const std::vector<uint8_t>& bytes);

 private:
  struct Link;

  bool _Listen();
  void _AcceptLoop();
  void _ReadLoop(std::shared_ptr<Link> link);
  // Answers `packet` when the answer rule covers it; false when the link broke.
  bool _Answer(const std::shared_ptr<Link>& link, const QuvHaSimPacket& packet);
  bool _Authenticate(const std::shared_ptr<Link>& link);
  bool _RecvExact(const std::shared_ptr<Link>& link, uint8_t* buf, size_t len,
                  QuvHaSimClock::time_point deadline);
  bool _SendBytes(const std::shared_ptr<Link>& link, const uint8_t* data, size_t len);
  bool _SendPacket(const std::shared_ptr<Link>& link, uint64_t seq, uint32_t magic,
                   std::vector<uint8_t> body, bool encrypt, size_t* index);
  void _Record(QuvHaSimPacket packet, size_t* index);
  void _Shut(const std::shared_ptr<Link>& link);
  // Waits `delay` or until stopping or the link closes; false when interrupted.
  bool _Delay(const std::shared_ptr<Link>& link, std::chrono::milliseconds delay);
  std::shared_ptr<Link> _FindLinkLocked(int link_id) const;
  std::shared_ptr<Link> _PickLinkLocked(const QuvHaSimSendOptions& options, bool need_handshake) const;
  QuvHaSimLinkInfo _InfoLocked(const Link& link) const;
  void _SetError(const std::string& text);

  QuvHaSimConfig _config;
  QuvHaSimKey _key;
  int _listen_fd = -1;
  int _wake_fd = -1;  // eventfd that wakes the acceptor at Stop
  uint16_t _port = 0;
  std::thread _acceptor;
  std::atomic<bool> _stopping{false};
  bool _started = false;

  mutable std::mutex _mu;
  std::condition_variable _cv;
  std::vector<std::shared_ptr<Link>> _links;
  std::vector<QuvHaSimPacket> _packets;
  std::map<uint64_t, size_t> _last_request_index;  // seq -> record index
  std::set<std::string> _refused;
  std::map<std::string, bool> _client_ready;  // uuid -> handshake since its outage
  bool _silent = false;
  QuvHaSimAuthFault _auth_fault = QuvHaSimAuthFault::kNone;
  int _auth_fault_times = 0;
  std::chrono::milliseconds _answer_delay{0};
  QuvHaSimAnswerRule _answer_rule;
  size_t _answers = 0;  // answers given under the current rule
  int _next_link_id = 1;
  std::string _error;
};

}  // namespace quv
