#include "kv/quarnode/slot/failing_opens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn {
namespace {

constexpr int64_t kS = 1000 * 1000 * 1000;

// What health reads as the master's tries of two slots come and go: each
// failure counts until an opening of the slot succeeds, a close overtakes it
// or no try renewed it for the linger.
TEST(FailingOpensTest, ASlotCountsFromItsFailedOpeningUntilItOpensOrIsLeftAlone) {
  // Far on: what other cases of the process left has lingered out by then.
  const int64_t t0 = int64_t{1000} * 1000 * 1000 * kS;
  ASSERT_EQ(FailingOpensAt(t0).slots, 0);
  const common::Error full = common::Error::WithMessage(5, "IO error: index-7/000010.sst: No space left on device");
  const common::Error locked = common::Error::WithMessage(5, "IO error: index-8/LOCK: open lock failed");
  const struct {
    const char* what;
    int32_t slot;
    common::Error result;
    int64_t at;
    std::vector<int32_t> slot_sns;
    const char* last_error;
  } steps[] = {
      {"a failed opening", 7, full, t0, {7}, "IO error: index-7/000010.sst: No space left on device"},
      {"another slot's, later", 8, locked, t0 + kS, {7, 8}, "IO error: index-8/LOCK: open lock failed"},
      {"the first tried again and failing",
       7,
       full,
       t0 + 2 * kS,
       {7, 8},
       "IO error: index-7/000010.sst: No space left on device"},
      {"the first opens", 7, common::Error(), t0 + 3 * kS, {8}, "IO error: index-8/LOCK: open lock failed"},
      {"a close overtakes the second", 8, common::Error(error::kErrorSSSlotClosing), t0 + 4 * kS, {}, ""},
      {"a failure no try renews", 9, full, t0 + 5 * kS, {9}, "IO error: index-7/000010.sst: No space left on device"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    NoteSlotOpening(s.slot, s.result, s.at);
    const FailingOpens now = FailingOpensAt(s.at);
    EXPECT_EQ(now.slots, static_cast<int>(s.slot_sns.size()));
    EXPECT_EQ(now.slot_sns, s.slot_sns) << "health names them";
    EXPECT_EQ(now.last_error, s.last_error);
  }
  EXPECT_EQ(FailingOpensAt(t0 + 5 * kS + kFailingOpenLingerNs).slots, 1);
  EXPECT_EQ(FailingOpensAt(t0 + 5 * kS + kFailingOpenLingerNs + 1).slots, 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
