// Named pool-selection strategies.
//
// A storage space spans one meta pool and a list of data pools. When the
// server needs a pool it asks a named strategy to pick one (or a ranked few)
// from the candidates: the pools of the chunk store's pool list that the
// space configuration names, each with its role, performance level and free
// capacity. PoolStrategy is the process-wide, read-only table of strategies
// looked up by name; the strategies are the free functions below.
//
// Results are 0 or a negated errno: -ENOENT for a name that is not in the
// table, -EINVAL for an empty candidate list. Nothing is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelbo::tolm::kv::communal::strategy {

// One candidate pool.
struct PoolInfo {
  int32_t pool_id = 0;
  int32_t is_data_pool = 1;        // 1 for a data pool of the space, 0 for its meta pool
  int32_t performance_level = 0;   // the store's SLA type; larger is faster
  int64_t available_capacity = 0;  // free capacity in the store's unit

  friend bool operator==(const PoolInfo&, const PoolInfo&) = default;
};

// The preference order shared by every strategy: positive when `a` is
// preferred to `b`, negative when `b` is, 0 when every key is equal. Keys in
// order: data pool over meta pool, higher performance level, more free
// capacity, higher pool id. Only the sign carries meaning. Any non-zero
// `is_data_pool` counts as a data pool, as in the gc split.
int Compare(const PoolInfo& a, const PoolInfo& b);

// Picks one pool: the most preferred candidate. Empties `result` first; an
// empty candidate list gives -EINVAL.
int SelectPool_Write_DataPriorTopPerformanceMostAvailable(const std::vector<PoolInfo>& candidates,
                                                          std::vector<PoolInfo>* result);

// Ranks three pools, hot, warm and cold, from the data pools (from the meta
// pool only when no data pool is a candidate; the two are never mixed): the
// best pool of the highest level, the best of the next lower level, the best
// of the lowest level. With fewer levels the last pick repeats, so a success
// always leaves exactly three records. Empty candidates give -EINVAL.
int SelectPool_GC_HotWarmCold(const std::vector<PoolInfo>& candidates, std::vector<PoolInfo>* result);

// The ranking step of SelectPool_GC_HotWarmCold on a list already sorted by
// preference; leaves one to three records, without repeats.
int SelectSortedPool_GC_HotWarmCold(const std::vector<PoolInfo>& sorted, std::vector<PoolInfo>* result);

class PoolStrategy {
 public:
  // The process-wide table, made on first use from any thread.
  static PoolStrategy& GetInstance();

  PoolStrategy();
  ~PoolStrategy();
  PoolStrategy(const PoolStrategy&) = delete;
  PoolStrategy& operator=(const PoolStrategy&) = delete;

  // The strategy names, in no particular order; the views stay valid for the
  // life of the process.
  std::vector<std::string_view> ListNames() const;

  // Runs the strategy called `name` (exact, case-sensitive match) and returns
  // its result. An unknown name returns -ENOENT and leaves `result` as it
  // was. `strategy_arg` is passed along; no strategy reads it yet. Safe from
  // any number of threads, each with its own `result`.
  int SelectPool(const std::string_view& name, const std::string& strategy_arg, const std::vector<PoolInfo>& candidates,
                 std::vector<PoolInfo>* result) const;

 private:
  class Implementation;
  std::unique_ptr<Implementation> impl_;
};

}  // namespace zelbo::tolm::kv::communal::strategy
