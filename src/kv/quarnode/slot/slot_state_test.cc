#include "kv/quarnode/slot/slot_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn {
namespace {

TEST(CheckSlotFinalLoadTest, OnlyPreReadyMovesOn) {
  struct Case {
    SlotStatus_State from;
    int want;
    SlotStatus_State after;
  };
  const Case cases[] = {
      {SlotStatus_State_PRE_READY, 0, SlotStatus_State_FINAL_LOAD_LOG},
      {SlotStatus_State_DOWN, -13122, SlotStatus_State_DOWN},
      {SlotStatus_State_UP, -13125, SlotStatus_State_UP},
      {SlotStatus_State_FINAL_LOAD_LOG, -13125, SlotStatus_State_FINAL_LOAD_LOG},
      {SlotStatus_State_READY, -13152, SlotStatus_State_READY},
      {SlotStatus_State_READ_ONLY_DB, -13124, SlotStatus_State_READ_ONLY_DB},
      {SlotStatus_State_UNDEFINED, -13121, SlotStatus_State_UNDEFINED},
      {SlotStatus_State_CLOSING, -13121, SlotStatus_State_CLOSING},
      {SlotStatus_State_STOPPED, -13121, SlotStatus_State_STOPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    std::atomic<SlotStatus_State> state{c.from};
    EXPECT_EQ(CheckSlotFinalLoad(&state), c.want);
    EXPECT_EQ(state.load(), c.after);
  }
}

TEST(CheckSlotFinalLoadTest, OneOfConcurrentCompletionsIsAdmitted) {
  std::atomic<SlotStatus_State> state{SlotStatus_State_PRE_READY};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (CheckSlotFinalLoad(&state) == 0) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(state.load(), SlotStatus_State_FINAL_LOAD_LOG);
}

// Only a move refuses: a slot closing or opening is the region lookups' to
// answer, and a database frozen under a READY slot is the move's first step.
TEST(CheckSlotTakesWritesTest, AMovingSlotRefuses) {
  struct Case {
    SlotStatus_State state;
    DBState db;
    int want;
  };
  const Case cases[] = {
      {SlotStatus_State_READY, kDBStateOpenReadWrite, 0},
      {SlotStatus_State_READY, kDBStateFlushedNotWritable, -13124},
      {SlotStatus_State_READY, kDBStateReadOnly, -13124},
      {SlotStatus_State_READ_ONLY_DB, kDBStateReadOnly, -13124},
      {SlotStatus_State_READ_ONLY_DB, kDBStateOpenReadWrite, -13124},
      {SlotStatus_State_CLOSING, kDBStateClosed, 0},
      {SlotStatus_State_FINAL_LOAD_LOG, kDBStateOpenReadWrite, 0},
      {SlotStatus_State_READY, kDBStateUndefined, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("state={} db={}", static_cast<int>(c.state), static_cast<int>(c.db)));
    EXPECT_EQ(c.want, CheckSlotTakesWrites(c.state, c.db));
  }
}

TEST(CheckSlotRegionLimitTest, Table) {
  struct Case {
    const char* undeleted_limit;
    const char* number_limit;
    int32_t total, deleted, fresh;
    int want;
  };
  const Case cases[] = {
      {"500", "8000", 498, 0, 2, 0},         // equal to the limit passes
      {"500", "8000", 498, 0, 3, -13117},    // one more does not
      {"500", "8000", 900, 402, 2, 0},       // deleted ones do not count as undeleted
      {"0", "1000", 900, 402, 100, 0},       // 900 + 100 = 1000
      {"0", "1000", 900, 402, 101, -13117},  // all regions counted
      {"0", "0", 100000, 0, 5, 0},           // no limit at all
      {"0", "1000", 1000, 0, 1, -13117},    {"500", "0", 10, 0, 2147483647, -13117},  // the sum must not wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " " << c.deleted << " " << c.fresh);
    test::PublishConf({{"ss_region_undeleted_limit", c.undeleted_limit}, {"ss_region_number_limit", c.number_limit}});
    EXPECT_EQ(CheckSlotRegionLimit(9, c.total, c.deleted, c.fresh), c.want);
  }
}

// A switched-off limit is a setting, not a fault: it is named rarely, and a
// refusal names the numbers that decided it.
TEST(CheckSlotRegionLimitTest, WarningsAreRateLimited) {
  // Earlier cases of the process may have used up the lines' limits.
  common::ResetLogLimiters();
  test::LogCapture logs;
  test::PublishConf({{"ss_region_undeleted_limit", "0"}, {"ss_region_number_limit", "0"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckSlotRegionLimit(9, 10, 2, 1), 0);
  test::PublishConf({{"ss_region_undeleted_limit", "500"}, {"ss_region_number_limit", "8000"}});
  EXPECT_EQ(CheckSlotRegionLimit(9, 500, 2, 5), -13117);
  const std::string text = logs.Take();
  EXPECT_EQ(test::CountOf(text, "ss_region_undeleted_limit=0 not limit."), 1) << text;
  EXPECT_EQ(test::CountOf(text, "ss_region_number_limit=0 not limit."), 1) << text;
  EXPECT_EQ(test::CountOf(text,
                          "slot=9 create too many regions: undeleted_regions + new_regions > undeleted_limit "
                          "(498 + 5 > 500)."),
            1)
      << text;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
