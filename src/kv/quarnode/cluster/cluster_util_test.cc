#include "kv/quarnode/cluster/cluster_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/stream_server.h"

namespace zelbo::tolm::kv::qn {
namespace {

TEST(ClusterUtil, IsNetworkFailureTable) {
  struct Case {
    int code;
    bool want;
  };
  const Case cases[] = {
      {0, false},    {110, true},   {-110, true},  {1, true},      {1000, true},    {1001, true},
      {-1008, true},                // call time-out of the RPC layer
      {1008, true},  {1006, true},  // in the framework's range though the layer never gives it
      {1018, true},  {1019, false}, {1500, false}, {2001, true},   {2006, true},    {2007, false},
      {3001, true},  {-3002, true}, {3003, false}, {11000, false}, {-13151, false}, {INT_MIN, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNetworkFailure(c.code), c.want) << c.code;
}

std::vector<int> Sns(const std::vector<slotmasterpb::SlotStatus>& statuses) {
  std::vector<int> out;
  for (const auto& s : statuses) out.push_back(s.slot_sn());
  return out;
}

// Slots 1 (READY) and 2 (PRE_READY) on the server.
TEST(ClusterUtil, CollectSlotStatusTable) {
  auto slots = std::make_shared<SlotService>();
  test::SlotTables::AddSlot(*slots, 1, std::nullopt);
  test::SlotTables::AddSlot(*slots, 2, std::nullopt, SlotStatus_State_PRE_READY);

  EXPECT_TRUE(CollectSlotStatus({1}).empty()) << "no server installed";
  {
    test::ScopedStreamServer no_slots;
    EXPECT_TRUE(CollectSlotStatus({}).empty()) << "no slot service yet";
  }

  test::ScopedStreamServer server(slots);
  struct Case {
    std::vector<int> asked;
    bool stopping;
    std::vector<int> want;  // in list order
  };
  const Case cases[] = {
      {{2, 7}, false, {2}},  // a slot the server lacks is left out, not DOWN
      {{1, 99}, false, {1}}, {{2, 1}, false, {2, 1}}, {{1, 2}, true, {}}, {{}, true, {}},
  };
  for (const Case& c : cases) {
    server.set_stopping(c.stopping);
    EXPECT_EQ(Sns(CollectSlotStatus(c.asked)), c.want) << ::testing::PrintToString(c.asked) << c.stopping;
  }
  server.set_stopping(false);
  // The empty list and the form without arguments: every slot, with its state.
  for (const auto& all : {CollectSlotStatus({}), CollectSlotStatus()}) {
    std::vector<slotmasterpb::SlotStatus> sorted = all;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.slot_sn() < b.slot_sn(); });
    ASSERT_EQ(Sns(sorted), (std::vector<int>{1, 2}));
    EXPECT_EQ(sorted[0].state(), slotmasterpb::SlotStatus_State_READY);
    EXPECT_EQ(sorted[1].state(), slotmasterpb::SlotStatus_State_PRE_READY);
    EXPECT_FALSE(sorted[0].has_host());
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
