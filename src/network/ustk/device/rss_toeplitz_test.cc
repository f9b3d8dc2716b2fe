// The stack's hash against the packet framework's software Toeplitz hash
// with the same key.
#include <gtest/gtest.h>
#include <rte_thash.h>

#include <cstdio>

#include "network/ustk/base/rss.h"
#include "network/ustk/base/testing/rss_vectors.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(UstkRssToeplitz, MatchesTheFrameworkHash) {
  for (const auto& t : test::kRssVectors) {
    const uint32_t s = test::HostIpv4(t.saddr), d = test::HostIpv4(t.daddr);
    uint32_t tuple[3] = {s, d, (static_cast<uint32_t>(t.sport) << 16) | t.dport};
    const uint32_t framework = rte_softrss(tuple, 3, kUstkRssKey);
    const uint32_t ours = UstkRssHash(s, d, t.sport, t.dport);
    printf("%s:%u -> %s:%u hash 0x%08X framework 0x%08X\n", t.saddr, t.sport, t.daddr, t.dport, ours, framework);
    EXPECT_EQ(ours, framework) << t.saddr;
    EXPECT_EQ(framework, t.hash) << t.saddr;
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
