// The link reports' log lines: each names the server's address and port and its
// reason, and none holds a word the log's secret filter drops (such a line would
// silently never reach the log).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bf_link_report.h"
#include "bl_auth.h"
#include "bl_log_manager.h"

namespace {

fw::BfLinkReport Down(int fault, int detail, bool lost = false) {
  fw::BfLinkReport r;
  r.server_ip = "192.0.2.10";
  r.server_port = 9000;
  r.local_ip = "0.0.0.0";
  r.fault = fault;
  r.detail = detail;
  r.lost = lost;
  return r;
}

TEST(BfLinkReport, EveryReasonNamesTheServerAndPassesTheLogFilter) {
  using namespace fw;
  using namespace bl::BlAuth;
  // The numbers in the expected texts are the Linux values of the errno constants used, so these
  // cases rely on Linux numbering.
  const struct {
    BfLinkReport report;
    const char* text;
  } cases[] = {
      {Down(BF_LINK_FAULT_CONNECT, ECONNREFUSED), "server link down: cannot connect to 192.0.2.10:9000: refused (error 111"},
      {Down(BF_LINK_FAULT_CONNECT, EHOSTUNREACH), "cannot connect to 192.0.2.10:9000: unreachable (error 113"},
      {Down(BF_LINK_FAULT_CONNECT, ENETUNREACH), "cannot connect to 192.0.2.10:9000: unreachable (error 101"},
      {Down(BF_LINK_FAULT_CONNECT, ETIMEDOUT), "cannot connect to 192.0.2.10:9000: timed out (error 110"},
      // A system text with a secret word in it is left out; the number stays.
      {Down(BF_LINK_FAULT_CONNECT, ENOKEY), "cannot connect to 192.0.2.10:9000: error 126;"},
      {Down(BF_LINK_FAULT_LOCAL_ADDRESS, EADDRNOTAVAIL), "the local address 0.0.0.0 cannot be used to reach 192.0.2.10:9000"},
      {Down(BF_LINK_FAULT_NO_SERVER, 0), "server link down: no server address is set"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_MISMATCH), "connected to 192.0.2.10:9000, but the authentication was refused"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_CLOSED), "but the server closed the connection during the authentication"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_NO_ANSWER), "but the authentication got no answer within 15 s"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_FOREIGN), "but the authentication answer is not the HA server's"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_SEND), "but the authentication request could not be sent"},
      {Down(BF_LINK_FAULT_AUTH, AUTH_FAULT_LOCAL), "but the authentication request could not be made"},
      {Down(BF_LINK_FAULT_CLOSED, 0, true), "the connection to 192.0.2.10:9000 was lost: the server closed the connection"},
      {Down(BF_LINK_FAULT_IO, ECONNRESET, true), "was lost: the connection was reset (error 104"},
      {Down(BF_LINK_FAULT_IO, EPIPE, true), "was lost: a send or a receive failed (error 32"},
      {Down(BF_LINK_FAULT_IO, 0, true), "was lost: a send or a receive failed"},
      {Down(BF_LINK_FAULT_UNANSWERED, 0, true), "was lost: the server answered none of the last 11 heartbeats"},
      {Down(BF_LINK_FAULT_BAD_PACKET, 0, true), "was lost: a packet from the server could not be read"},
      {Down(BF_LINK_FAULT_NONE, 0, true), "was lost: the link failed"},
  };
  for (const auto& c : cases) {
    // The expected text is matched as a substring, so anything after it, such as a closing
    // parenthesis, is not pinned.
    const std::string text = BfLinkReportText(c.report);
    SCOPED_TRACE(text);
    EXPECT_NE(std::string::npos, text.find(c.text));
    // Every report, lost or not, starts with this prefix at position 0.
    EXPECT_EQ(0u, text.find("server link down: "));
    // FilterLog returning true would mean the line is dropped, so each reason must pass as false.
    EXPECT_FALSE(bl::BlSingleton<bl::BlLogManager>::Instance().FilterLog(text));
    // A link that cannot be made says that the next attempts stay quiet.
    EXPECT_EQ(!c.report.lost, text.find("logged again only when the reason changes") != std::string::npos);
  }
}

// An up report starts from a NONE down report; authenticated appends ", authenticated", and
// double_link adds the link role and local address in parentheses after "up" or "down".
TEST(BfLinkReport, UpAndTheLinksOfADoubleLink) {
  fw::BfLinkReport up = Down(fw::BF_LINK_FAULT_NONE, 0);
  up.up = true;
  EXPECT_EQ("server link up: connected to 192.0.2.10:9000", fw::BfLinkReportText(up));
  up.authenticated = true;
  EXPECT_EQ("server link up: connected to 192.0.2.10:9000, authenticated", fw::BfLinkReportText(up));

  fw::BfLinkReport slave = Down(fw::BF_LINK_FAULT_CONNECT, ECONNREFUSED);
  slave.double_link = true;
  // is_master false gives "slave link"; up never sets is_master, and its text below reads "master
  // link".
  slave.is_master = false;
  slave.local_ip = "10.0.0.6";
  // find must return 0, so the parenthesised link part sits directly after "down", before the
  // reason.
  EXPECT_EQ(0u, fw::BfLinkReportText(slave).find("server link down (slave link from 10.0.0.6): cannot connect to "
                                                 "192.0.2.10:9000: refused"));
  up.double_link = true;
  up.local_ip = "10.0.0.5";
  EXPECT_EQ("server link up (master link from 10.0.0.5): connected to 192.0.2.10:9000, authenticated",
            fw::BfLinkReportText(up));
}

}  // namespace
