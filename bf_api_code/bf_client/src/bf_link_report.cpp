/*
 * Turns a BfLinkReport into the one-line text that tells the operator the server link's state: up
 * or down, the master or slave role and local address when the link is doubled, and for a down
 * link its cause. A lost link takes its words from LossReason, while a link that never came up
 * picks a text by fault code, with `detail` read as an errno or as an authentication fault.
 * ErrnoText gives the "error N, text" form that the connect, local-address and I/O texts embed.
 * Every text of a link that never came up ends with the same retry note.
 */
#include "bf_link_report.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "bl_auth.h"
#include "bl_log_manager.h"
#include "bl_network.h"

namespace fw {

namespace {

// "error 104, Connection reset by peer". The log drops every line holding a
// secret word: a system text that holds one ("Required key not available") is
// left out, its number stays.
std::string ErrnoText(int err) {
  std::string text = "error " + std::to_string(err);
  char buf[128];
  // The GNU strerror_r used here returns a pointer to the text, which may be `buf` or a static
  // string, so it is copied into `what` at once.
  const std::string what = strerror_r(err, buf, sizeof(buf));
  if (!what.empty() && !bl::BlSingleton<bl::BlLogManager>::Instance().FilterLog(what)) text += ", " + what;
  return text;
}

// Four connect errors get a plain cause after the errno text, e.g. ECONNREFUSED gives "refused
// (error N, ...): nothing listens at that port, or a firewall rejects the connection"; any other
// errno gives the errno text alone.
std::string ConnectReason(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "refused (" + ErrnoText(err) + "): nothing listens at that port, or a firewall rejects the connection";
    case EHOSTUNREACH:
      return "unreachable (" + ErrnoText(err) +
             "): the host does not answer on its network, or a router or firewall reports it unreachable";
    case ENETUNREACH:
      return "unreachable (" + ErrnoText(err) + "): no route leads to that network";
    case ETIMEDOUT:
      return "timed out (" + ErrnoText(err) +
             "): nothing answered the connection request (the host is down, or a firewall drops it)";
    default:
      return ErrnoText(err);
  }
}

// The default branch covers AUTH_FAULT_LOCAL and every value not listed, AUTH_FAULT_NONE included.
std::string AuthReason(int fault) {
  switch (fault) {
    case bl::BlAuth::AUTH_FAULT_MISMATCH:
      return "the authentication was refused: the server's answer does not match, so agent and server do not "
             "hold the same link cipher";
    case bl::BlAuth::AUTH_FAULT_CLOSED:
      return "the server closed the connection during the authentication (a server that holds another link "
             "cipher, or does not expect the authentication, may do so)";
    case bl::BlAuth::AUTH_FAULT_NO_ANSWER:
      // The seconds come from BL_NETWORK_AUTH_TIMEOUT, so the text follows the constant: "within
      // 15 s" with the header's value.
      return "the authentication got no answer within " + std::to_string(bl::BlAuth::BL_NETWORK_AUTH_TIMEOUT) +
             " s (the server may not expect it: its encryption off, or not the HA server)";
    case bl::BlAuth::AUTH_FAULT_FOREIGN:
      return "the authentication answer is not the HA server's (another program listens there, or the "
             "server's encryption is off)";
    case bl::BlAuth::AUTH_FAULT_SEND:
      return "the authentication request could not be sent";
    default:
      return "the authentication request could not be made on this host";
  }
}

// `detail` is read only for an I/O fault, where ECONNRESET gets its own wording and 0 means no
// errno is known.
std::string LossReason(int fault, int detail) {
  switch (fault) {
    case BF_LINK_FAULT_CLOSED:
      return "the server closed the connection";
    case BF_LINK_FAULT_UNANSWERED:
      // The count shown is one more than BL_NETWORK_MAX_ACK_WAIT_TIMEOUT.
      return "the server answered none of the last " + std::to_string(bl::BL_NETWORK_MAX_ACK_WAIT_TIMEOUT + 1) +
             " heartbeats";
    case BF_LINK_FAULT_BAD_PACKET:
      return "a packet from the server could not be read";
    case BF_LINK_FAULT_IO:
      if (detail == ECONNRESET) return "the connection was reset (" + ErrnoText(detail) + ")";
      if (detail != 0) return "a send or a receive failed (" + ErrnoText(detail) + ")";
      return "a send or a receive failed";
    default:
      return "the link failed";
  }
}

std::string Server(const BfLinkReport& r) { return r.server_ip + ":" + std::to_string(r.server_port); }

}  // namespace

std::string BfLinkReportText(const BfLinkReport& r) {
  std::string text = r.up ? "server link up" : "server link down";
  if (r.double_link) text += std::string(" (") + (r.is_master ? "master" : "slave") + " link from " + r.local_ip + ")";
  text += ": ";
  if (r.up) {
    text += "connected to " + Server(r);
    if (r.authenticated) text += ", authenticated";
    return text;
  }
  // A lost link takes precedence over the fault switch below and returns without the retry note.
  if (r.lost) return text + "the connection to " + Server(r) + " was lost: " + LossReason(r.fault, r.detail);
  switch (r.fault) {
    case BF_LINK_FAULT_NO_SERVER:
      text += "no server address is set";
      break;
    case BF_LINK_FAULT_LOCAL_ADDRESS:
      text += "the local address " + r.local_ip + " cannot be used to reach " + Server(r) + " (" +
              ErrnoText(r.detail) + ")";
      break;
    case BF_LINK_FAULT_AUTH:
      text += "connected to " + Server(r) + ", but " + AuthReason(r.detail);
      break;
    // Every fault not named above, connection failures included, is reported as a failed connect
    // with `detail` read as its errno.
    default:
      text += "cannot connect to " + Server(r) + ": " + ConnectReason(r.detail);
      break;
  }
  // Only the texts of a link that never came up carry this note.
  return text + "; retrying, and logged again only when the reason changes";
}

}  // namespace fw
