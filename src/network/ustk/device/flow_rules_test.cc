/*
 * Checks the flow rules without an adapter: each test puts a FlowCapture in place, calls the
 * public functions and reads the rules back from the static list FlowCapture::rules. The
 * parameterized test covers the range mask and the choice of hash types, the others the queue
 * lists, the source port rule, refusals and the rte_flow setting.
 */
#include "network/ustk/device/flow_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/rss.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/testing/flow_capture.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::CapturedRule;
using test::FlowCapture;

// Ports and mask are in host order. rss_hf is what the port's hash query reports, types what the
// rule must then carry.
struct DstRangeCase {
  const char* name;
  uint16_t low;
  uint16_t high;
  uint16_t mask;
  int rss_query;  // < 0: the port's hash query fails
  uint64_t rss_hf;
  uint64_t types;
};
// Test names show the case by name.
void PrintTo(const DstRangeCase& c, std::ostream* os) { *os << c.name; }

class FlowRuleTest : public ::testing::TestWithParam<DstRangeCase> {};

TEST_P(FlowRuleTest, DestinationRangeRuleCarriesSpecLastMaskAndHashTypes) {
  const DstRangeCase& c = GetParam();
  FlowCapture capture(true, c.rss_query, c.rss_hf);
  ASSERT_EQ(port_flow_tcp_add_dst(3, 4, c.low, c.high), 0);
  ASSERT_EQ(FlowCapture::rules.size(), 1u);
  const CapturedRule& r = FlowCapture::rules[0];
  EXPECT_EQ(r.port, 3);
  EXPECT_EQ(r.attr.ingress, 1u);
  EXPECT_EQ(r.attr.egress, 0u);
  EXPECT_EQ(r.attr.group, 0u);
  EXPECT_EQ(r.attr.priority, 0u);
  EXPECT_EQ(r.items,
            (std::vector<rte_flow_item_type>{RTE_FLOW_ITEM_TYPE_ETH, RTE_FLOW_ITEM_TYPE_IPV4, RTE_FLOW_ITEM_TYPE_TCP}));
  EXPECT_EQ(r.ip_spec.hdr.next_proto_id, IPPROTO_TCP);
  EXPECT_EQ(r.ip_mask.hdr.next_proto_id, 0xFF);
  EXPECT_EQ(ntohs(r.tcp_spec.hdr.dst_port), c.low);
  // Asserted, since tcp_last means something only when the rule has a last item.
  ASSERT_TRUE(r.has_last);
  EXPECT_EQ(ntohs(r.tcp_last.hdr.dst_port), c.high);
  EXPECT_EQ(ntohs(r.tcp_mask.hdr.dst_port), c.mask);
  EXPECT_EQ(r.tcp_mask.hdr.src_port, 0);
  EXPECT_EQ(r.types, c.types);
  EXPECT_EQ(r.key, std::vector<uint8_t>(kUstkRssKey, kUstkRssKey + sizeof(kUstkRssKey)));
  // Four queues were asked for, so the rule gets 0 to 3.
  EXPECT_EQ(r.queues, (std::vector<uint16_t>{0, 1, 2, 3}));
}

// 32767 - 30720 = 2047 = 0x07FF gives mask 0xF800; 1999 - 1000 = 999 = 0x03E7 gives 0xFC18. The
// last two cases reach the default 0x3C by different ways: a query that fails, and one that
// succeeds but reports no types.
INSTANTIATE_TEST_SUITE_P(Ranges, FlowRuleTest,
                         ::testing::Values(DstRangeCase{"Aligned", 30720, 32767, 0xF800, 0, 0x34, 0x34},
                                           DstRangeCase{"Unaligned", 1000, 1999, 0xFC18, 0, 0x34, 0x34},
                                           DstRangeCase{"QueryFails", 30720, 32767, 0xF800, -95, 0, 0x3C},
                                           DstRangeCase{"QueryUnset", 30720, 32767, 0xF800, 0, 0, 0x3C}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlowRules, PerCoreRuleTakesTheCoresQueuesAndSourceRuleMatchesOnePort) {
  FlowCapture capture;
  const uint16_t queues[] = {1, 5, 9};
  ASSERT_EQ(per_cpu_port_flow_tcp_add_dst(0, queues, 3, 31744, 32767), 0);
  ASSERT_EQ(port_flow_tcp_add_src(0, 2, 8080), 0);
  ASSERT_EQ(FlowCapture::rules.size(), 2u);
  EXPECT_EQ(FlowCapture::rules[0].queues, (std::vector<uint16_t>{1, 5, 9}));
  // 32767 - 31744 = 1023 = 0x03FF, complement 0xFC00.
  EXPECT_EQ(ntohs(FlowCapture::rules[0].tcp_mask.hdr.dst_port), 0xFC00);

  // The rules are kept in the order they were created, so the source rule is the second.
  const CapturedRule& src = FlowCapture::rules[1];
  EXPECT_FALSE(src.has_last);
  EXPECT_EQ(ntohs(src.tcp_spec.hdr.src_port), 8080);
  EXPECT_EQ(src.tcp_mask.hdr.src_port, 0xFFFF);
  EXPECT_EQ(src.tcp_mask.hdr.dst_port, 0);
  EXPECT_EQ(src.queues, (std::vector<uint16_t>{0, 1}));
}

TEST(FlowRules, RefusedRuleFailsWithTheDriversReason) {
  FlowCapture capture(true, -1, 0, /*create_fails=*/true);
  test::LogLines log;
  EXPECT_EQ(port_flow_tcp_add_dst(0, 1, 30720, 32767), -1);
  EXPECT_EQ(log.Count("failed to create flow: 2 refused"), 1u);
  EXPECT_EQ(port_flow_tcp_add_src(0, 1, 8080), -1);
  // The count is still the one line of the destination rule above.
  EXPECT_EQ(log.Count("failed to create flow"), 1u) << "the source rule fails without a line";
}

TEST(FlowRules, TheRteFlowSettingHidesEveryPortsRules) {
  FlowCapture capture(true);
  EXPECT_TRUE(port_has_rte_flow(0));
  // CONFIG is shared by the whole process, so the setting goes back to 0 below; EXPECT rather than
  // ASSERT makes sure that line is reached.
  CONFIG.rte_flow_off = 1;
  EXPECT_FALSE(port_has_rte_flow(0));
  CONFIG.rte_flow_off = 0;
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
