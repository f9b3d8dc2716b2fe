#include "network/ustk/tcp/flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_hash.h>
#include <rte_jhash.h>

#include <cstring>
#include <vector>

#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(FlowHash, IsLookup3) {
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(wytcp_flow_hash_func("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(wytcp_flow_hash_func(text, 30, 0), 0x17770551u);
  EXPECT_EQ(wytcp_flow_hash_func(text, 30, 1), 0xcd628161u);
}

// Keys of a length that is not a multiple of four are hashed from a padded
// copy (short ones on the stack, long ones on the heap): the values must be
// DPDK's own, taken here over a buffer with room past the key.
TEST(FlowHash, EveryLengthHashesAsTheFrameworkDoes) {
  std::vector<uint8_t> bytes(260);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  for (uint32_t length : {1u, 2u, 3u, 6u, 12u, 13u, 63u, 64u, 65u, 201u, 256u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(wytcp_flow_hash_func(bytes.data(), length, 7), rte_jhash(bytes.data(), length, 7));
  }
}

struct ListenerCmpCase {
  const char* a;
  uint16_t a_port;
  const char* b;
  uint16_t b_port;
  bool equal;
};

TEST(FlowListenerKeys, AddressZeroIsAWildcardOnEitherSide) {
  const ListenerCmpCase cases[] = {
      {"0.0.0.0", 80, "10.0.0.1", 80, true},  {"10.0.0.1", 80, "0.0.0.0", 80, true},
      {"10.0.0.1", 80, "10.0.0.1", 80, true}, {"10.0.0.2", 80, "10.0.0.1", 80, false},
      {"0.0.0.0", 80, "0.0.0.0", 81, false},  {"10.0.0.1", 80, "10.0.0.1", 81, false},
  };
  for (const auto& c : cases) {
    const listener_key a{inet_addr(c.a), htons(c.a_port)};
    const listener_key b{inet_addr(c.b), htons(c.b_port)};
    EXPECT_EQ(wytcp_listerner_cmp(&a, &b, sizeof(a)) == 0, c.equal)
        << c.a << ":" << c.a_port << " vs " << c.b << ":" << c.b_port;
  }
}

// One core's two tables.
class FlowTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    ustk_.tcp_flow_table = wytcp_flow_hash_create("tcp_flow_hash_0", 64, sizeof(flow_key), nullptr);
    ustk_.listeners = wytcp_flow_hash_create("tcp_listener_0", 64, sizeof(listener_key), wytcp_listerner_cmp);
    ASSERT_NE(ustk_.tcp_flow_table, nullptr);
    ASSERT_NE(ustk_.listeners, nullptr);
  }
  void TearDown() override {
    wytcp_flow_hash_destroy(ustk_.tcp_flow_table);
    wytcp_flow_hash_destroy(ustk_.listeners);
  }
  static tcp_stream Stream(const char* local, uint16_t lport, const char* remote, uint16_t rport) {
    tcp_stream s{};
    s.saddr = inet_addr(local);
    s.daddr = inet_addr(remote);
    s.sport = htons(lport);
    s.dport = htons(rport);
    return s;
  }
  // The key a received segment builds: its source, its destination.
  static flow_key SegmentKey(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    return {inet_addr(src), inet_addr(dst), htons(sport), htons(dport), 0};
  }

  ustk_manager ustk_{};
};

TEST_F(FlowTableTest, StreamsAreFoundByTheirSegmentsAndReplacedOnReinsert) {
  tcp_stream a = Stream("10.0.0.1", 30720, "10.0.0.2", 80);
  tcp_stream a_again = a;
  tcp_stream b = Stream("10.0.0.1", 30721, "10.0.0.2", 80);
  ASSERT_EQ(wytcp_flow_insert(&ustk_, &a), 0);
  ASSERT_EQ(wytcp_flow_insert(&ustk_, &b), 0);

  const flow_key key_a = SegmentKey("10.0.0.2", 80, "10.0.0.1", 30720);
  EXPECT_EQ(wytcp_flow_lookup_establish(&ustk_, &key_a), &a);
  const flow_key absent = SegmentKey("10.0.0.2", 80, "10.0.0.1", 30722);
  EXPECT_EQ(wytcp_flow_lookup_establish(&ustk_, &absent), nullptr);

  ASSERT_EQ(wytcp_flow_insert(&ustk_, &a_again), 0);
  EXPECT_EQ(wytcp_flow_lookup_establish(&ustk_, &key_a), &a_again);

  int seen = 0;
  EXPECT_EQ(wytcp_flow_for_each(
                ustk_.tcp_flow_table, [](tcp_stream*, void* n) { ++*static_cast<int*>(n); }, &seen),
            0);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(wytcp_flow_for_each(ustk_.tcp_flow_table, nullptr, &seen), -1);
  EXPECT_EQ(wytcp_flow_for_each(
                nullptr, [](tcp_stream*, void*) { FAIL(); }, nullptr),
            -1);

  EXPECT_GE(wytcp_flow_remove(&ustk_, &a), 0);
  EXPECT_EQ(wytcp_flow_lookup_establish(&ustk_, &key_a), nullptr);
  EXPECT_LT(wytcp_flow_remove(&ustk_, &a), 0);
}

TEST_F(FlowTableTest, AWildcardListenerServesEveryAddressOfItsPort) {
  stack_listener any{inet_addr("0.0.0.0"), htons(80), nullptr, nullptr};
  stack_listener bound{inet_addr("10.0.0.9"), htons(443), nullptr, nullptr};
  ASSERT_EQ(wytcp_flow_insert_listener(&ustk_, &any), 0);
  ASSERT_EQ(wytcp_flow_insert_listener(&ustk_, &bound), 0);

  const listener_key on_80{inet_addr("10.0.0.1"), htons(80)};
  const listener_key on_81{inet_addr("10.0.0.1"), htons(81)};
  const listener_key other_443{inet_addr("10.0.0.1"), htons(443)};
  const listener_key own_443{inet_addr("10.0.0.9"), htons(443)};
  EXPECT_EQ(wytcp_flow_lookup_listener(&ustk_, &on_80), &any);
  EXPECT_EQ(wytcp_flow_lookup_listener(&ustk_, &on_81), nullptr);
  EXPECT_EQ(wytcp_flow_lookup_listener(&ustk_, &other_443), nullptr);
  EXPECT_EQ(wytcp_flow_lookup_listener(&ustk_, &own_443), &bound);

  EXPECT_GE(wytcp_flow_remove_listener(&ustk_, &any), 0);
  EXPECT_EQ(wytcp_flow_lookup_listener(&ustk_, &on_80), nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
