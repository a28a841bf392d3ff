// A link record's starting state, and its send queue freeing packets on destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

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

// The packets handed to the free function, each freed through FwPacketFree.
std::vector<void*> g_freed;
void CountingFree(void*& packet) {
  g_freed.push_back(packet);
  fw::FwPacketFree(packet);
}

TEST(BfClientConnection, QueuedPacketsAreFreedWithTheLink) {
  g_freed.clear();
  auto link = std::make_unique<fw::BfClientConnection>();
  ASSERT_TRUE(link->send_queue.Init(4, CountingFree));
  std::vector<void*> queued;
  for (int i = 0; i < 3; ++i) {
    void* packet = fw::FwPacketCreate("uuid", static_cast<uint64_t>(i), nullptr, 0, false);
    ASSERT_NE(packet, nullptr);
    ASSERT_TRUE(link->send_queue.Push(packet));
    queued.push_back(packet);
  }
  EXPECT_TRUE(g_freed.empty());
  link.reset();
  // Every queued packet exactly once; under the sanitizer build a packet left
  // behind would also be reported as a leak.
  std::sort(g_freed.begin(), g_freed.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(g_freed, queued);
}

}  // namespace
