#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {
namespace {

struct LayoutCase {
  const char* name;
  int cores;
  int queues;
  int port_min;
  int port_max;
  bool s_hash;
  std::vector<std::vector<uint16_t>> core_queues;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
};
// Test names show the case by name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CoreLayoutTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void TearDown() override {
    ustk_free_layout();
    CONFIG.s_hash = 0;
  }
};

TEST_P(CoreLayoutTest, QueuesAreDealtRoundRobinAndPortsInPowerOfTwoBlocks) {
  const LayoutCase& c = GetParam();
  CONFIG.num_cores = c.cores;
  CONFIG.hwq_num = c.queues;
  CONFIG.port_min = c.port_min;
  CONFIG.port_max = c.port_max;
  CONFIG.s_hash = c.s_hash;
  ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  const nic_q_tcp_layout* layout = ustk_layout();
  for (int i = 0; i < c.cores; ++i) {
    EXPECT_EQ(std::vector<uint16_t>(layout[i].queues, layout[i].queues + layout[i].queue_cnt), c.core_queues[i]) << i;
    EXPECT_EQ(layout[i].port_min, c.ranges[i].first) << i;
    EXPECT_EQ(layout[i].port_max, c.ranges[i].second) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CoreLayoutTest,
    ::testing::Values(
        LayoutCase{"EightQueuesThreeCores",
                   3,
                   8,
                   30720,
                   32767,
                   false,
                   {{0, 3, 6}, {1, 4, 7}, {2, 5}},
                   {{30720, 31231}, {31232, 31743}, {31744, 32255}}},
        LayoutCase{"WidePortRange",
                   3,
                   3,
                   1024,
                   65535,
                   false,
                   {{0}, {1}, {2}},
                   {{1024, 17407}, {17408, 33791}, {33792, 50175}}},
        LayoutCase{"SHashGivesTheWholeRange", 2, 2, 30720, 32767, true, {{0}, {1}}, {{30720, 32767}, {30720, 32767}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreLayout, FewerQueuesThanCoresFail) {
  CONFIG.num_cores = 3;
  CONFIG.hwq_num = 2;
  test::LogLines log;
  EXPECT_EQ(ustk_hwq_and_tcp_port_assign(), -1);
  EXPECT_EQ(log.Count("nic hw queue num(2) less-than cpu num(3)."), 1u);
  EXPECT_EQ(ustk_layout(), nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
