// A link record's starting state, and its send queue freeing packets on destruction.
#include <gtest/gtest.h>

#include <memory>

#include "bf_client_connection.h"

namespace {

TEST(BfClientConnection, StartsUnauthenticatedWithTheDefaultMagic) {
  fw::BfClientConnection link;
  EXPECT_FALSE(link.is_master);
  EXPECT_EQ(0u, link.error_time.load());
  EXPECT_EQ(fw::FW_PACKET_MAGIC_NUM, link.packet_magic.load());
  EXPECT_FALSE(link.is_authenticated.load());
  EXPECT_EQ(0, link.auth_retry_times);
  EXPECT_FALSE(link.is_init);
  EXPECT_EQ(-1, link.net_handle.NetGetFd());
}

TEST(BfClientConnection, QueuedPacketsAreFreedWithTheLink) {
  // Run under the sanitizer build, a packet left behind would be reported as a leak.
  auto link = std::make_unique<fw::BfClientConnection>();
  ASSERT_TRUE(link->send_queue.Init(4, fw::FwPacketFree));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->send_queue.Push(fw::FwPacketCreate("uuid", 0, nullptr, 0, false)));
  link.reset();
  SUCCEED();
}

}  // namespace
