/*
 * Replays short sequences of completed and stored LSNs on a ConsistentLsn and compares the apply
 * LSN after each step. Rows are independent, since each starts with a new object, while a step
 * relies on what the earlier steps of its row left applied or parked. The parked LSNs are compared
 * once, after the last step.
 */
#include "kv/quarnode/region/consistent_lsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn::region {
namespace {

struct Step {
  char kind;  // 'a': AdvanceApplyLsn, 's': StoreApplyLsn
  int64_t lsn;
  int64_t apply;  // the apply LSN afterwards (and AdvanceApplyLsn's answer)
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<int64_t> parked;  // at the end
};

TEST(ConsistentLsnTest, Table) {
  // In "gap closes", 12 and 13 wait while 11 is missing, so the answer stays 10; 11 then lets all
  // three through and the answer is 13.
  const std::vector<Case> cases = {
      {"new", {}, {}},
      {"new +1", {{'a', 1, 1}}, {}},
      {"new jumps a gap", {{'a', 5, 5}}, {}},
      {"gap closes", {{'s', 10, 10}, {'a', 12, 10}, {'a', 13, 10}, {'a', 11, 13}}, {}},
      {"stale and negative", {{'s', 10, 10}, {'a', 10, 10}, {'a', 7, 10}, {'a', -3, 10}}, {}},
      {"at 0 advances", {{'s', 0, 0}, {'a', 1, 1}}, {}},
      {"at 0 jumps", {{'s', 0, 0}, {'a', 3, 3}}, {}},
      {"parked once", {{'s', 10, 10}, {'a', 12, 10}, {'a', 12, 10}, {'a', 14, 10}}, {12, 14}},
      {"store only raises", {{'s', 10, 10}, {'s', 8, 10}, {'s', 20, 20}, {'s', -1, 20}}, {}},
      {"gap stays open", {{'s', 10, 10}, {'a', 12, 10}, {'a', 14, 10}, {'a', 11, 12}}, {14}},
      // A store past parked LSNs drops them and drains what continues it.
      {"store drains", {{'s', 9, 9}, {'a', 11, 9}, {'a', 13, 9}, {'s', 12, 13}}, {}},
      {"store drops covered",
       {{'s', 9, 9}, {'a', 11, 9}, {'a', 15, 9}, {'s', 12, 12}, {'a', 13, 13}, {'a', 14, 15}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsistentLsn clsn;
    // A row without steps would check only the parked list; this covers the starting value -1.
    if (c.steps.empty()) {
      EXPECT_EQ(-1, clsn.GetApplyLsn());
    }
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.kind) + std::to_string(s.lsn));
      if (s.kind == 'a') {
        EXPECT_EQ(s.apply, clsn.AdvanceApplyLsn(s.lsn));
      } else {
        clsn.StoreApplyLsn(s.lsn);
      }
      EXPECT_EQ(s.apply, clsn.GetApplyLsn());
    }
    EXPECT_EQ(c.parked, clsn.parked());
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
