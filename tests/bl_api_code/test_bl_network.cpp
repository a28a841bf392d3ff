// Sockets on real loopback (IPv4 and IPv6) and local paths: acknowledgement counter,
// rate window, sticky error code, shutdown from another thread, time-outs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bl_network.h"

namespace {

using bl::BlNetwork;
using namespace std::chrono_literals;

int LocalPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int Family(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected client object and the server's accepted descriptor.
struct Link {
  BlNetwork listener;
  BlNetwork client;
  int server_fd = -1;

  explicit Link(const std::string& loopback) {
    listener.NetSetCommWay(1);
    EXPECT_EQ(0, listener.NetInit(loopback, 0));
    EXPECT_EQ(0, listener.NetListen());
    client.NetSetCommWay(1);
    EXPECT_EQ(0, client.NetInit(loopback, 0));
    EXPECT_EQ(0, client.NetConnect(loopback.c_str(), LocalPort(listener.NetGetFd())));
    server_fd = accept4(listener.NetGetFd(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GT(server_fd, 0);
  }
  ~Link() {
    if (server_fd >= 0) close(server_fd);
  }
  // Bytes that reached the server side: waits (bounded) until `want` bytes are
  // there, then takes whatever else is already waiting too.
  std::string Drain(size_t want) {
    std::string out;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      ssize_t n;
      while ((n = recv(server_fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
      if (out.size() >= want || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(5ms);
    }
  }
};

class NetworkOnLoopback : public ::testing::TestWithParam<std::string> {};

TEST_P(NetworkOnLoopback, AcknowledgementCounter) {
  Link link(GetParam());
  EXPECT_TRUE(CloseOnExec(link.client.NetGetFd()));
  EXPECT_TRUE(CloseOnExec(link.listener.NetGetFd()));
  EXPECT_EQ(BlNetwork::NET_ERR_OK, link.client.GetNetError());
  const std::string heartbeat(56, 'h');
  for (int i = 0; i < 11; ++i) ASSERT_EQ(0, link.client.NetSend(56, heartbeat.data(), true)) << i;
  // The twelfth send of any kind is refused and writes nothing.
  EXPECT_EQ(-1, link.client.NetSend(4, "body", false));
  EXPECT_EQ(-1, link.client.NetSend(56, heartbeat.data(), true));
  EXPECT_EQ(11u * 56, link.Drain(11u * 56).size());
  EXPECT_EQ(BlNetwork::NET_ERR_OK, link.client.GetNetError());

  // A time-out and a partial receive leave the counter as it is.
  char buf[8];
  EXPECT_EQ(-1, link.client.NetRecv(4, buf, 1));
  EXPECT_EQ(BlNetwork::NET_ERR_TIMEOUT, link.client.GetNetError());
  ASSERT_EQ(2, send(link.server_fd, "ab", 2, 0));
  EXPECT_EQ(-1, link.client.NetRecv(4, buf, 1));
  EXPECT_EQ(-1, link.client.NetSend(4, "body", false));

  // One complete receive of any size lets sends through again.
  ASSERT_EQ(1, send(link.server_fd, "c", 1, 0));
  ASSERT_EQ(0, link.client.NetRecv(1, buf, 1));
  EXPECT_EQ('c', buf[0]);
  EXPECT_EQ(0, link.client.NetSend(4, "body", false));
  EXPECT_EQ("body", link.Drain(4));

  // The peer closes: -2, and the first failure since the connect stays recorded.
  close(link.server_fd);
  link.server_fd = -1;
  EXPECT_EQ(-2, link.client.NetRecv(4, buf, 1));
  EXPECT_EQ(BlNetwork::NET_ERR_TIMEOUT, link.client.GetNetError());
}

TEST_P(NetworkOnLoopback, ShutdownFromAnotherThreadReleasesABlockedReceive) {
  Link link(GetParam());
  const int fd = link.client.NetGetFd();
  std::atomic<int> result{1};
  std::thread receiver([&] {
    char buf[56];
    result = link.client.NetRecv(56, buf, 0);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(0, link.client.NetShutdown());
  receiver.join();
  EXPECT_EQ(-2, result.load());
  EXPECT_FALSE(link.client.CheckNet());
  EXPECT_EQ(fd, link.client.NetGetOldFd());

  // The number is taken again by someone else; the receiver's own shutdown after
  // its failure must leave that descriptor alone.
  int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reused, 0);
  EXPECT_EQ(-1, link.client.NetShutdown());
  EXPECT_NE(-1, fcntl(reused, F_GETFD));
  EXPECT_EQ(fd, link.client.NetGetOldFd());
  char buf[4];
  EXPECT_EQ(-2, link.client.NetRecv(4, buf, 0));
  EXPECT_EQ(-1, link.client.NetSend(4, "data", false));
  EXPECT_NE(-1, fcntl(reused, F_GETFD));
  close(reused);
}

// A shutdown from one thread while another is inside an operation on the
// socket: the number stays taken until that operation has let go of it, so a
// descriptor opened meanwhile can never get it and be read by the old reader
// (ThreadSanitizer saw close() race recv() here).
TEST_P(NetworkOnLoopback, ShutdownClosesOnlyWhenNoOperationHoldsTheDescriptor) {
  Link link(GetParam());
  const int fd = link.client.NetGetFd();
  {
    BlNetwork::FdUse use(link.client);  // an operation under way on another thread
    ASSERT_EQ(fd, use.fd());
    EXPECT_EQ(0, link.client.NetShutdown());
    EXPECT_EQ(-1, link.client.NetGetFd());
    EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "closed while still in use";
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fd, other);
    close(other);
    // The shut-down socket reads as closed by the peer; nothing is lost.
    char buf[4];
    EXPECT_EQ(0, recv(use.fd(), buf, sizeof(buf), MSG_DONTWAIT));
    // A second shutdown changes nothing while the first one waits.
    EXPECT_EQ(-1, link.client.NetShutdown());
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
    BlNetwork::FdUse none(link.client);
    EXPECT_EQ(-1, none.fd());
  }
  EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the last user let go: the socket is closed";

  // Receivers on both ends of a shutdown, many times over: each returns as a
  // peer close and never reads a descriptor that was opened after it.
  for (int round = 0; round < 50; ++round) {
    Link again(GetParam());
    std::atomic<int> result{1};
    std::thread receiver([&] {
      char buf[56];
      result = again.client.NetRecv(56, buf, 0);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
    EXPECT_EQ(0, again.client.NetShutdown());
    int taken = open("/dev/zero", O_RDONLY | O_CLOEXEC);  // would feed a stray reader
    receiver.join();
    EXPECT_EQ(-2, result.load()) << "round " << round;
    close(taken);
  }
}

TEST_P(NetworkOnLoopback, ConnectBindsTheFamilyOfTheServerAddress) {
  BlNetwork listener;
  listener.NetSetCommWay(1);
  ASSERT_EQ(0, listener.NetInit(GetParam(), 0));
  ASSERT_EQ(0, listener.NetListen());
  BlNetwork client;
  EXPECT_EQ(-1, client.NetConnect(GetParam().c_str(), LocalPort(listener.NetGetFd())));  // no way chosen
  EXPECT_EQ(-1, client.NetGetFd());
  client.NetSetCommWay(1);
  ASSERT_EQ(0, client.NetConnect(GetParam().c_str(), LocalPort(listener.NetGetFd())));
  EXPECT_EQ(BlNetwork::IsIPv6(GetParam()) ? AF_INET6 : AF_INET, Family(client.NetGetFd()));
  EXPECT_TRUE(client.CheckNet());
  sockaddr_in peer;
  int fd = listener.NetAccept(reinterpret_cast<sockaddr*>(&peer));
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(CloseOnExec(fd));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Loopback, NetworkOnLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "::1" ? std::string("IPv6") : std::string("IPv4");
                         });

TEST(BlNetwork, SendRateWindow) {
  auto start = std::chrono::steady_clock::now();
  Link link("127.0.0.1");
  link.client.SetSendLimit(1000);
  std::string chunk(600, 's');
  ASSERT_EQ(0, link.client.NetSend(600, chunk.data(), false));
  ASSERT_EQ(0, link.client.NetSend(600, chunk.data(), false));  // 600 is below the limit: let through
  auto before_third = std::chrono::steady_clock::now();
  ASSERT_EQ(0, link.client.NetSend(600, chunk.data(), false));  // the window is full: waits for its end
  auto third = std::chrono::steady_clock::now();
  // The first window began when the object was made, after `start`.
  EXPECT_GE(third - start, 1000ms);
  EXPECT_GT(third - before_third, 0ms);
  // The third send opened a new window counting 600: one more goes at once, the
  // next waits for that window's end.
  ASSERT_EQ(0, link.client.NetSend(600, chunk.data(), false));
  ASSERT_EQ(0, link.client.NetSend(600, chunk.data(), false));
  EXPECT_GE(std::chrono::steady_clock::now() - before_third, 1000ms);
  EXPECT_EQ(5u * 600, link.Drain(5u * 600).size());
}

TEST(BlNetwork, StateRules) {
  BlNetwork net;
  EXPECT_EQ(BlNetwork::NET_ERR_FAIL, net.GetNetError());
  net.SetNetError(BlNetwork::NET_ERR_TIMEOUT);  // no failure is recorded before a reset
  EXPECT_EQ(BlNetwork::NET_ERR_FAIL, net.GetNetError());
  net.SetNetError(BlNetwork::NET_ERR_OK);
  net.SetNetError(BlNetwork::NET_ERR_PEER_CLOSE);
  net.SetNetError(BlNetwork::NET_ERR_TIMEOUT);
  net.SetNetError(9);
  EXPECT_EQ(BlNetwork::NET_ERR_PEER_CLOSE, net.GetNetError());

  EXPECT_EQ(-1, net.NetSetCommWay(3));
  EXPECT_EQ(-1, net.NetSetCommWay(0));
  EXPECT_FALSE(net.CheckNet());
  EXPECT_EQ(-1, net.NetShutdown());
  EXPECT_FALSE(net.SetRecvTimeout(-1));
  EXPECT_EQ(-1, net.NetInit(0));

  ASSERT_EQ(0, net.NetSetCommWay(1));
  // Addresses that do not parse are refused.
  EXPECT_EQ(-1, net.NetInitV4("300.1.1.1", 0));
  EXPECT_EQ(-1, net.NetInitV4("localhost", 0));
  EXPECT_EQ(-1, net.NetInitV6("::zz", 0));
  EXPECT_EQ(-1, net.NetGetFd());
  ASSERT_EQ(0, net.NetInitV4("127.0.0.1", 0));
  EXPECT_EQ(-1, net.NetConnect("127.0.0.256", 80));

  // SetRecvTimeout(0) leaves the socket's time-out alone.
  ASSERT_TRUE(net.SetRecvTimeout(7));
  EXPECT_FALSE(net.SetRecvTimeout(0));
  timeval tv;
  socklen_t len = sizeof(tv);
  getsockopt(net.NetGetFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(7, tv.tv_sec);

  int fd = net.NetGetFd();
  EXPECT_EQ(0, net.NetShutdown());
  EXPECT_EQ(-1, net.NetShutdown());
  EXPECT_EQ(fd, net.NetGetOldFd());
}

TEST(BlNetwork, ClassWideReceiveRestoresTheTimeout) {
  Link link("127.0.0.1");
  int fd = link.client.NetGetFd();
  timeval tv{7, 0};
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
  char buf[4];
  EXPECT_EQ(-1, BlNetwork::NetRecv(fd, 4, buf, 1));
  timeval after;
  socklen_t len = sizeof(after);
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &after, &len);
  EXPECT_EQ(7, after.tv_sec);
  ASSERT_EQ(4, send(link.server_fd, "abcd", 4, 0));
  EXPECT_EQ(0, BlNetwork::NetRecv(fd, 4, buf, 1));
  EXPECT_EQ(0, BlNetwork::NetSend(fd, 3, "xyz"));

  // Deadline-bound transfers.
  EXPECT_EQ(-1, BlNetwork::NetRecvUntil(fd, 4, buf, bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::MilliSeconds(100)));
  ASSERT_EQ(2, send(link.server_fd, "ef", 2, 0));
  EXPECT_EQ(-1, BlNetwork::NetRecvUntil(fd, 4, buf, bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::MilliSeconds(100)));
  ASSERT_EQ(4, send(link.server_fd, "ghij", 4, 0));
  EXPECT_EQ(0, BlNetwork::NetRecvUntil(fd, 4, buf, bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::Seconds(1)));
  EXPECT_EQ("ghij", std::string(buf, 4));
  EXPECT_EQ("xyz", link.Drain(3));  // unread data would turn the close into a reset
  close(link.server_fd);
  link.server_fd = -1;
  EXPECT_EQ(-2, BlNetwork::NetRecvUntil(fd, 4, buf, bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::Seconds(1)));
}

class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quv_net_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    _dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + _dir).c_str()); }
  std::string _dir;
};

TEST_F(LocalSocket, StaleClientSocketsAreRefused) {
  BlNetwork server;
  server.NetSetCommWay(2);
  ASSERT_EQ(0, server.NetInit(_dir + "/server.sock", -1));
  ASSERT_EQ(0, server.NetListen());
  struct stat st;
  ASSERT_EQ(0, stat((_dir + "/server.sock").c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);

  // A client whose socket file was touched 31 s ago.
  BlNetwork old_client;
  ASSERT_EQ(0, old_client.NetInit2(_dir + "/old.sock"));
  ASSERT_EQ(0, old_client.NetConnect2(_dir + "/server.sock"));
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 31;
  times[1] = times[0];
  ASSERT_EQ(0, utimensat(AT_FDCWD, (_dir + "/old.sock").c_str(), times, 0));
  EXPECT_EQ(-1, server.NetAccept2());

  BlNetwork fresh;
  ASSERT_EQ(0, fresh.NetInit2(_dir + "/fresh.sock"));
  ASSERT_EQ(0, fresh.NetConnect2(_dir + "/server.sock"));
  int fd = server.NetAccept2();
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(CloseOnExec(fd));
  EXPECT_TRUE(CloseOnExec(fresh.NetGetFd()));
  EXPECT_EQ(0, BlNetwork::NetSend(fd, 2, "ok"));
  char buf[2];
  EXPECT_EQ(0, fresh.NetRecv(2, buf, 1));
  close(fd);

  EXPECT_EQ(-1, fresh.NetConnect2(""));
  EXPECT_EQ(-1, fresh.NetInit2(_dir + "/" + std::string(120, 'x')));
}

}  // namespace

namespace {

// A connect to a server whose accept queue is full waits for an answer that never
// comes; a shutdown from another thread ends it.
TEST(BlNetwork, ShutdownReleasesABlockedConnect) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 0));
  int port = LocalPort(listener);
  BlNetwork first;
  first.NetSetCommWay(1);
  ASSERT_EQ(0, first.NetConnect("127.0.0.1", port));  // takes the only place in the queue

  BlNetwork silent;
  silent.NetSetCommWay(1);
  ASSERT_EQ(0, silent.NetInit("127.0.0.1", 0));
  std::atomic<int> result{1};
  std::thread connector([&] { result = silent.NetConnect("127.0.0.1", port); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(0, silent.NetShutdown());
  connector.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_FALSE(silent.CheckNet());
  close(listener);
}

}  // namespace
