// The cache of the space configuration, the space's pool list and the space
// capacity the master and the chunk store hand out, and the choice of the
// data pool of a new region.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/shared_spin_lock.h"
#include "kv/communal/strategy/pool_strategy.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "kv/quarnode/scheduler/threads.h"
#include "kv/quarnode/space/space_pressure.h"
#include "slotmasterrpc.pb.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn {

namespace scheduler {
class Scheduler;
}

// Appends the candidate records of the space's pools, in the store's order:
// the meta pool as not a data pool, the space's data pools as data pools;
// pools of other spaces are skipped. `out` must not be null.
void PoolInfoToStrategy(const slotmasterpb::SpaceConfig& config, const std::vector<store::cc::PoolInfo>& pools,
                        std::vector<communal::strategy::PoolInfo>* out);

class SpaceCache;
// The console's "health" answer with the store's fill after it ("; store:
// ...", nothing without a cache); a store with nothing free makes a "fine"
// answer "unhealthy: the store is full" and adds that reason to an
// unhealthy one.
std::string WithStoreHealth(std::string health, const SpaceCache* cache);

class SpaceCache : public std::enable_shared_from_this<SpaceCache> {
 public:
  using PoolInfos = std::vector<communal::strategy::PoolInfo>;
  using ReceivePoolInfos = std::function<void(const PoolInfos&, const common::Error&)>;

  // What the cache reaches outside itself; the defaults are the performance
  // clock and the I/O scheduler (set_scheduler; tests replace them).
  struct Hooks {
    // Milliseconds of a monotonic clock.
    std::function<int64_t()> now_ms;
    // Posts to the I/O worker of the key; false when refused.
    std::function<bool(size_t key, std::function<void()>)> post;
    // Runs the closure once `delay` has passed (set_threads); false
    // when refused.
    std::function<bool(std::chrono::milliseconds delay, std::function<void()>)> after;
  };

  static constexpr uint32_t kRecentTimeMs = 1000;

  SpaceCache();
  explicit SpaceCache(Hooks hooks);
  ~SpaceCache();
  SpaceCache(const SpaceCache&) = delete;
  SpaceCache& operator=(const SpaceCache&) = delete;

  void set_recent_time(uint32_t ms) { recent_time_ms_.exchange(ms); }
  // The scheduler whose I/O workers the default `post` reaches, read at each
  // post; before the first. The server clears the cell before the scheduler
  // goes, while the cache lives on: without one nothing is posted.
  void set_scheduler(std::shared_ptr<const scheduler::SchedulerCell> workers) { workers_ = std::move(workers); }
  // The timer of the configuration waits when Hooks::after is unset; none:
  // a wait never expires.
  void set_threads(std::shared_ptr<const executor::ThreadsCell> threads) { threads_ = std::move(threads); }

  // Also answers the waiters of AwaitSpaceConfig.
  void set_space_config(const slotmasterpb::SpaceConfig& config);
  slotmasterpb::SpaceConfig space_config() const;
  int64_t space_config_version() const;

  // Calls `ready` once: with true at once, on the calling thread, when a
  // configuration has been stored; otherwise with true from the
  // set_space_config that stores the first one (after its lock is released),
  // or with false from the timer once `limit` has passed without one (never,
  // when the timer refuses the wait). True when `ready` was not called at
  // once.
  bool AwaitSpaceConfig(std::chrono::milliseconds limit, std::function<void(bool stored)> ready);

  PoolInfos pool_infos() const;
  // Answers with a pool list younger than the recent time on the calling
  // thread; otherwise joins the fetch in flight or starts one on the key's
  // worker. `callback` must be set.
  void GetRecentPoolInfoList(size_t key, const ReceivePoolInfos& callback);
  // Ends a fetch: success keeps the list, a failure keeps the previous one
  // (the next request fetches again). Every waiter is answered in arrival
  // order, after the lock is released.
  void OnReceivePoolInfoList(PoolInfos list, const common::Error& error);

  // False, *out untouched, until a capacity has been stored.
  bool GetSpaceCapacity(slotmasterpb::SpaceCapacityInfo* out) const;
  void SetSpaceCapacity(const slotmasterpb::SpaceCapacityInfo& info);
  // True when no capacity was stored or it is CapacityRefreshSeconds() old.
  bool IsSpaceCapacityUpdateNeeded() const;
  // A third of qn_gc_query_capacity_period (at least 1 s): every free-space
  // check, which comes that often under pressure, reads a capacity younger
  // than its period.
  static int64_t CapacityRefreshSeconds();
  // Seconds since the capacity was stored; -1 when none was.
  int64_t capacity_age_s() const;

  // What the last free-space check made of the capacity.
  void set_pressure(const SpacePressure& pressure);
  SpacePressure pressure() const;
  // Whether the last capacity left nothing free, or the last free-space
  // check found log appends refused for space.
  bool full() const;
  // The console's line on the store's fill: "store: fine; ...",
  // "store: short of free space; ..." (GC collecting under pressure),
  // "store: full; ..." (nothing free, or appends refused for space since
  // the check before), or "store: unknown; ..." before the master told a
  // capacity.
  std::string FillLine() const;

  // The data pool of a new region by the "write" strategy; the callback
  // runs once, on the I/O worker of the key, with pool 0 on an error. When
  // that worker refuses the answer (the server stopping), it runs where the
  // refusal was met, with -kErrorKvShutdown.
  void SelectDataPool(size_t key, const std::function<void(int, const common::Error&)>& callback);

 private:
  int64_t NowMs() const;
  bool Post(size_t key, std::function<void()> fn) const;
  void StartFetch(size_t key);

  Hooks hooks_;
  std::atomic<uint32_t> recent_time_ms_{kRecentTimeMs};
  std::shared_ptr<const scheduler::SchedulerCell> workers_;
  std::shared_ptr<const executor::ThreadsCell> threads_;

  mutable common::SharedSpinLock config_lock_;
  slotmasterpb::SpaceConfig space_config_ GUARDED_BY(config_lock_);
  // Shared with the timer's tasks, which may outlive the cache.
  struct ConfigWaiters;
  const std::shared_ptr<ConfigWaiters> config_waiters_;

  mutable common::SharedSpinLock pool_lock_;
  PoolInfos pool_infos_ GUARDED_BY(pool_lock_);
  int64_t pool_infos_time_ms_ GUARDED_BY(pool_lock_) = 0;
  bool pool_infos_fetched_ GUARDED_BY(pool_lock_) = false;
  std::vector<ReceivePoolInfos> waiters_ GUARDED_BY(pool_lock_);

  mutable common::SharedSpinLock capacity_lock_;
  slotmasterpb::SpaceCapacityInfo space_capacity_ GUARDED_BY(capacity_lock_);
  int64_t space_capacity_time_s_ GUARDED_BY(capacity_lock_) = -1;
  SpacePressure pressure_ GUARDED_BY(capacity_lock_);
};

}  // namespace zelbo::tolm::kv::qn
