/*
 * Checks the hash against known vectors in both directions, then each way of turning a hash into a
 * queue, by worked values and by ranges over many ports.
 */
#include "network/ustk/base/rss.h"

#include <gtest/gtest.h>

#include "network/ustk/base/testing/rss_vectors.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(UstkRss, HashVectorsAndSymmetry) {
  for (const auto& c : test::kRssVectors) {
    SCOPED_TRACE(c.saddr);
    const uint32_t s = test::HostIpv4(c.saddr), d = test::HostIpv4(c.daddr);
    EXPECT_EQ(UstkRssHash(s, d, c.sport, c.dport), c.hash);
    // Swaps both the addresses and the ports, as the reply packets of the same connection do.
    EXPECT_EQ(UstkRssHash(d, s, c.dport, c.sport), c.hash) << "the key is symmetric";
  }
}

TEST(UstkRss, QueueChoices) {
  const uint32_t s = test::HostIpv4("10.0.0.1"), d = test::HostIpv4("10.0.0.2");
  EXPECT_EQ(GetRSSQueue(s, d, 1234, 80, 4), 1u);       // 0x0D % 4
  EXPECT_EQ(GetRSSQueueWYDPU(s, d, 1234, 80, 4), 3u);  // (0xC78DC78D * 4) >> 32
  // 0x8D is 141, a multiple of 3, so the expected queue is 0.
  EXPECT_EQ(GetHwRSSQueue(0xC78DC78D, 0xFF, 3), 0x8Du % 3);
  // With no input bit set nothing is XORed in, so the hash is 0.
  EXPECT_EQ(GetRSSQueue(0, 0, 0, 0, 7), 0u);
  // 512 different ports vary the hash. One queue must always give 0, and 200 queues exceed what
  // seven hash bits can reach.
  for (uint16_t port = 30720; port < 30720 + 512; ++port) {
    EXPECT_LT(GetRSSQueue(s, d, port, 80, 200), 128u) << "a 128-entry redirection never reaches queue 128";
    EXPECT_EQ(GetRSSQueue(s, d, port, 80, 1), 0u);
    EXPECT_EQ(GetRSSQueueWYDPU(s, d, port, 80, 1), 0u);
    EXPECT_LT(GetRSSQueueWYDPU(s, d, port, 80, 6), 6u);
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
