/*
 * Picks pools by one shared preference order and offers the pickers under names.
 * PoolStrategy::SelectPool looks a name up in a table filled at construction and calls the wrapper
 * stored there, which drops the unused argument and calls a free function. The write picker sorts
 * a copy and takes its front; the gc picker splits by role, sorts one group, ranks it by level and
 * pads the ranking to three. The table is not changed between construction and destruction, so
 * lookups need no lock.
 */
#include "kv/communal/strategy/pool_strategy.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <utility>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::strategy {

namespace {

// Sign of the comparison, never a difference: a difference of two int32 ids
// or levels can overflow and break the sort's ordering.
template <typename T>
int Sign(T a, T b) {
  // Each comparison gives 0 or 1, so the result is -1, 0 or 1: Sign(INT32_MAX, INT32_MIN) is 1 - 0
  // = 1.
  return (a > b) - (a < b);
}

// Stable, most preferred first.
void SortByPreference(std::vector<PoolInfo>* pools) {
  // The test must stay strict (> 0). Equal pools then give false both ways, as the sort requires,
  // and keep their input order.
  std::stable_sort(pools->begin(), pools->end(),
                   [](const PoolInfo& a, const PoolInfo& b) { return Compare(a, b) > 0; });
}

using StrategyFunction = std::function<int(const std::string&, const std::vector<PoolInfo>&, std::vector<PoolInfo>*)>;

int WriteStrategy(const std::string& /*arg*/, const std::vector<PoolInfo>& candidates, std::vector<PoolInfo>* result) {
  return SelectPool_Write_DataPriorTopPerformanceMostAvailable(candidates, result);
}

int GcStrategy(const std::string& /*arg*/, const std::vector<PoolInfo>& candidates, std::vector<PoolInfo>* result) {
  return SelectPool_GC_HotWarmCold(candidates, result);
}

}  // namespace

int Compare(const PoolInfo& a, const PoolInfo& b) {
  // Compared as roles, so that two non-zero values cannot both win.
  const bool a_data = a.is_data_pool != 0;
  const bool b_data = b.is_data_pool != 0;
  if (a_data != b_data) {
    return a_data ? 1 : -1;
  }
  if (a.performance_level != b.performance_level) {
    return Sign(a.performance_level, b.performance_level);
  }
  if (a.available_capacity != b.available_capacity) {
    return Sign(a.available_capacity, b.available_capacity);
  }
  // The id settles the last tie, so candidates with distinct ids rank the same whatever order they
  // arrive in.
  return Sign(a.pool_id, b.pool_id);
}

int SelectPool_Write_DataPriorTopPerformanceMostAvailable(const std::vector<PoolInfo>& candidates,
                                                          std::vector<PoolInfo>* result) {
  // Cleared before the candidates are copied, so result must not point at the candidates vector
  // itself.
  result->clear();
  std::vector<PoolInfo> sorted(candidates);
  SortByPreference(&sorted);
  if (sorted.empty()) {
    return -EINVAL;
  }
  result->push_back(sorted.front());
  return 0;
}

int SelectPool_GC_HotWarmCold(const std::vector<PoolInfo>& candidates, std::vector<PoolInfo>* result) {
  std::vector<PoolInfo> data_pools;
  std::vector<PoolInfo> others;
  for (const PoolInfo& pool : candidates) {
    (pool.is_data_pool != 0 ? data_pools : others).push_back(pool);
  }
  // The group is empty only when there are no candidates at all; the ranking step then clears the
  // result and returns -EINVAL.
  std::vector<PoolInfo>& group = data_pools.empty() ? others : data_pools;
  SortByPreference(&group);
  int ret = SelectSortedPool_GC_HotWarmCold(group, result);
  if (ret != 0) {
    return ret;
  }
  TOLM_ASSERT(!result->empty());
  // Levels 4 and 2 leave two records, pools 10 and 11 say, and the result becomes 10, 11, 11.
  while (result->size() < 3) {
    // Copy first: push_back may reallocate under a reference to back().
    PoolInfo last = result->back();
    result->push_back(last);
  }
  return 0;
}

// Relies on the order of choices: the first pool found at a level is taken as its best, and back()
// as holding the lowest level. An unsorted list gives a wrong ranking, not an error.
int SelectSortedPool_GC_HotWarmCold(const std::vector<PoolInfo>& choices, std::vector<PoolInfo>* result) {
  result->clear();
  if (choices.empty()) {
    return -EINVAL;
  }
  auto hot_iter = choices.begin();
  result->push_back(*hot_iter);
  const int32_t hot_level = hot_iter->performance_level;

  auto warm_iter = std::find_if(hot_iter + 1, choices.end(),
                                [hot_level](const PoolInfo& p) { return p.performance_level < hot_level; });
  if (warm_iter == choices.end()) {
    return 0;
  }
  result->push_back(*warm_iter);
  const int32_t lowest_level = choices.back().performance_level;
  // Warm already stands for the lowest level. Levels 5, 3, 3 give hot 5 and the first 3, and the
  // second 3 is not taken as cold.
  if (warm_iter + 1 == choices.end() || warm_iter->performance_level == lowest_level) {
    return 0;
  }

  // Levels between warm and the lowest are skipped: 5, 4, 3, 1 gives 5, 4, 1. The search cannot
  // fail, because the last element has the lowest level and lies after warm.
  auto cold_iter = std::find_if(warm_iter + 1, choices.end(),
                                [lowest_level](const PoolInfo& p) { return p.performance_level == lowest_level; });
  TOLM_ASSERT(cold_iter != choices.end());
  result->push_back(*cold_iter);
  return 0;
}

// Holds the name table. Two names share each wrapper, so a short name and its long form behave
// alike.
class PoolStrategy::Implementation {
 public:
  Implementation()
      : strategies_{
            {"write", WriteStrategy},
            {"gc", GcStrategy},
            {"write-top-perf-most-avail", WriteStrategy},
            {"gc-hot-warm-cold", GcStrategy},
        } {}

  // Keys view string literals, so they outlive every caller.
  std::unordered_map<std::string_view, StrategyFunction> strategies_;
};

PoolStrategy& PoolStrategy::GetInstance() {
  static PoolStrategy instance;
  return instance;
}

PoolStrategy::PoolStrategy() : impl_(std::make_unique<Implementation>()) {}

// Defined here because destroying impl_ needs the complete Implementation type, which the header
// only declares.
PoolStrategy::~PoolStrategy() {
  impl_->strategies_.clear();
  impl_.reset();
}

std::vector<std::string_view> PoolStrategy::ListNames() const {
  std::vector<std::string_view> names;
  names.reserve(impl_->strategies_.size());
  for (const auto& entry : impl_->strategies_) {
    names.push_back(entry.first);
  }
  return names;
}

int PoolStrategy::SelectPool(const std::string_view& name, const std::string& strategy_arg,
                             const std::vector<PoolInfo>& candidates, std::vector<PoolInfo>* result) const {
  // Compares length and bytes, and returns on a miss before any strategy can clear the result.
  auto it = impl_->strategies_.find(name);
  if (it == impl_->strategies_.end()) {
    return -ENOENT;
  }
  return it->second(strategy_arg, candidates, result);
}

}  // namespace zelbo::tolm::kv::communal::strategy
