/*
 * Caches the space configuration, pool list, capacity and pressure, each behind a lock that is
 * released before callbacks run. Pool requests that find the list stale queue as waiters; the
 * first of them starts a fetch on an I/O worker, and its result or failure answers them all
 * through OnReceivePoolInfoList. Choosing a data pool builds on that path and posts its answer
 * back to the key's worker. Capacity and pressure are pushed in from outside and combined into the
 * full check and the console text.
 */
#include "kv/quarnode/space/space_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/space.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace strategy = communal::strategy;

void PoolInfoToStrategy(const slotmasterpb::SpaceConfig& config, const std::vector<store::cc::PoolInfo>& pools,
                        std::vector<strategy::PoolInfo>* out) {
  TOLM_ASSERT(out);
  const int64_t meta_pool = config.meta_pool_id();
  const std::unordered_set<int64_t> data_pools(config.data_pools().begin(), config.data_pools().end());
  for (const store::cc::PoolInfo& pool : pools) {
    const int64_t id = pool.pool_id;
    int32_t is_data_pool = 0;
    // The meta pool is tested first, so a pool listed in both roles is recorded once, as not a
    // data pool.
    if (id == meta_pool) {
      is_data_pool = 0;
    } else if (data_pools.count(id) != 0) {
      is_data_pool = 1;
    } else {
      continue;
    }
    strategy::PoolInfo info;
    info.pool_id = static_cast<int32_t>(pool.pool_id);
    info.is_data_pool = is_data_pool;
    info.performance_level = pool.pool_type;
    info.available_capacity = static_cast<int64_t>(pool.available_capacity);
    out->push_back(info);
  }
}

// Waits for the first configuration, keyed by an id that the timer task uses to find its own.
// Whoever removes an entry under mu, the store or the timer, is the one to call it, so each waiter
// is answered at most once.
struct SpaceCache::ConfigWaiters {
  common::Mutex mu;
  bool stored GUARDED_BY(mu) = false;
  uint64_t last_id GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::function<void(bool)>> waiting;  // guarded by mu

  // The waiter's function, taken out; empty when it was answered already.
  std::function<void(bool)> Take(uint64_t id) {
    common::MutexLock l(mu);
    auto it = waiting.find(id);
    if (it == waiting.end()) return {};
    std::function<void(bool)> fn = std::move(it->second);
    waiting.erase(it);
    return fn;
  }
};

SpaceCache::SpaceCache() : SpaceCache(Hooks{}) {}

SpaceCache::SpaceCache(Hooks hooks) : hooks_(std::move(hooks)), config_waiters_(std::make_shared<ConfigWaiters>()) {}

SpaceCache::~SpaceCache() = default;

int64_t SpaceCache::NowMs() const {
  if (hooks_.now_ms) return hooks_.now_ms();
  return static_cast<int64_t>(common::PerfClock::MonoNow() / 1000000);
}

bool SpaceCache::Post(size_t key, std::function<void()> fn) const {
  if (hooks_.post) return hooks_.post(key, std::move(fn));
  scheduler::Scheduler* s = scheduler::Load(workers_);
  return s != nullptr && s->Schedule(key, __FILE__, __LINE__, std::move(fn));
}

void SpaceCache::set_space_config(const slotmasterpb::SpaceConfig& config) {
  {
    common::MutexLock l(config_lock_);
    space_config_ = config;
  }
  // Stored before anyone is told, so that every waiter reads it.
  std::map<uint64_t, std::function<void(bool)>> waiting;
  {
    common::MutexLock l(config_waiters_->mu);
    // The flag and the swap share one critical section: a concurrent AwaitSpaceConfig either lands
    // in the swapped map or sees the flag and answers at once. Set apart, a waiter could slip in
    // between and miss its answer.
    config_waiters_->stored = true;
    waiting.swap(config_waiters_->waiting);
  }
  // The functions run without mu held, so one may call back into the cache; ids grow, so they run
  // in arrival order.
  for (auto& [id, ready] : waiting) ready(true);
}

bool SpaceCache::AwaitSpaceConfig(std::chrono::milliseconds limit, std::function<void(bool stored)> ready) {
  TOLM_ASSERT(ready);
  uint64_t id = 0;
  {
    common::MutexLock l(config_waiters_->mu);
    if (!config_waiters_->stored) {
      // Ids start at 1, which leaves 0 below to mean that a configuration was already stored and
      // that `ready` was not moved away.
      id = ++config_waiters_->last_id;
      config_waiters_->waiting.emplace(id, std::move(ready));
    }
  }
  if (id == 0) {
    ready(true);
    return false;
  }
  // The timer task holds only a weak reference, so a pending wait does not keep the waiters alive
  // after the cache is gone.
  std::weak_ptr<ConfigWaiters> waiters = config_waiters_;
  auto expire = [waiters, id] {
    std::shared_ptr<ConfigWaiters> w = waiters.lock();
    if (!w) return;
    // Empty when set_space_config took the waiter first; the late timer then does nothing.
    if (std::function<void(bool)> fn = w->Take(id)) fn(false);
  };
  bool timed = false;
  if (hooks_.after) {
    timed = hooks_.after(limit, std::move(expire));
  } else if (common::TimedExecutor* timer = executor::Load(threads_).timer) {
    timed = timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + limit, std::move(expire)) != 0;
  }
  if (!timed) TLOG_WARN(slot_logger, "no timer for the wait of {} ms for the space configuration", limit.count());
  return true;
}

slotmasterpb::SpaceConfig SpaceCache::space_config() const {
  common::ReaderMutexLock l(config_lock_);
  return space_config_;
}

int64_t SpaceCache::space_config_version() const {
  common::ReaderMutexLock l(config_lock_);
  return space_config_.version();
}

SpaceCache::PoolInfos SpaceCache::pool_infos() const {
  common::ReaderMutexLock l(pool_lock_);
  return pool_infos_;
}

void SpaceCache::GetRecentPoolInfoList(size_t key, const ReceivePoolInfos& callback) {
  TOLM_ASSERT(callback);
  common::UpgradeLock l(pool_lock_);
  const int64_t now = NowMs();
  // A list never fetched is stale whatever the clock says: the empty initial
  // list would otherwise answer "no pool" near the clock's origin.
  if (pool_infos_fetched_ && now - pool_infos_time_ms_ < static_cast<int64_t>(recent_time_ms_.load())) {
    // Copied so that the callback runs without the lock and may call the cache again.
    PoolInfos copy = pool_infos_;
    l.unlock();
    callback(copy, common::Error::NoError());
    return;
  }
  l.upgrade();
  // A non-empty queue is the only sign of a fetch under way. It has to be read before this
  // callback is pushed, or every request would look like a joiner and no fetch would start.
  const bool in_flight = !waiters_.empty();
  waiters_.push_back(callback);
  l.unlock();
  if (in_flight) return;
  StartFetch(key);
}

void SpaceCache::StartFetch(size_t key) {
  slotmasterpb::SpaceConfig config = space_config();
  if (!communal::space::IsValid(config)) {
    // Every way out of a started fetch must go through OnReceivePoolInfoList. A plain return would
    // leave the queue non-empty, and later stale requests would join a fetch that does not exist.
    OnReceivePoolInfoList({}, common::Error(error::kErrorQhInvalidSpaceConfig));
    return;
  }
  std::shared_ptr<SpaceCache> self = shared_from_this();
  // Holds the cache alive until the listing answers, and filters the pools by the configuration
  // read at the start; one stored meanwhile takes effect with the next fetch.
  auto fetch = [self, config = std::move(config)]() {
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    TOLM_ASSERT(client);  // "chunk": only I/O workers list pools
    const int rc = client->ListPoolsInfo([self, config](int code, std::vector<store::cc::PoolInfo> pools) {
      PoolInfos list;
      if (code == 0) PoolInfoToStrategy(config, pools, &list);
      self->OnReceivePoolInfoList(std::move(list), communal::chunk::ToError(code));
    });
    (void)rc;  // a refused listing answers through its callback
  };
  if (!Post(key, std::move(fetch))) {
    // The worker is gone (shutdown): the waiters must not wait forever.
    OnReceivePoolInfoList({}, common::Error(error::kErrorKvNotInitialized));
  }
}

void SpaceCache::OnReceivePoolInfoList(PoolInfos list, const common::Error& error) {
  std::vector<ReceivePoolInfos> waiters;
  {
    common::MutexLock l(pool_lock_);
    if (!error.ok()) {
      // Waiters get the previous list along with the error, empty if none was ever fetched. The
      // fetch time stays as it was, so the failure does not make the old list look fresh.
      list = pool_infos_;
    } else {
      pool_infos_ = list;
      pool_infos_time_ms_ = NowMs();
      pool_infos_fetched_ = true;
    }
    // Emptying the queue under the same lock as the update marks the fetch as ended: a request
    // that comes next sees the new list or starts its own fetch.
    waiters.swap(waiters_);
  }
  for (const ReceivePoolInfos& w : waiters) w(list, error);
}

bool SpaceCache::GetSpaceCapacity(slotmasterpb::SpaceCapacityInfo* out) const {
  common::ReaderMutexLock l(capacity_lock_);
  if (space_capacity_time_s_ < 0) return false;
  *out = space_capacity_;
  return true;
}

void SpaceCache::SetSpaceCapacity(const slotmasterpb::SpaceCapacityInfo& info) {
  common::MutexLock l(capacity_lock_);
  space_capacity_ = info;
  // Kept in whole seconds; a value of 0 or more also marks the capacity as stored, against the
  // initial -1.
  space_capacity_time_s_ = NowMs() / 1000;
}

int64_t SpaceCache::CapacityRefreshSeconds() {
  const int64_t period = LiveSettings::Get().qn_gc_query_capacity_period;
  // A period of 10 gives 3; a period of 2 would give 0, which would make every check ask for an
  // update, hence the floor of 1.
  return std::max<int64_t>(1, period / 3);
}

bool SpaceCache::IsSpaceCapacityUpdateNeeded() const {
  const int64_t refresh_s = CapacityRefreshSeconds();
  common::ReaderMutexLock l(capacity_lock_);
  if (space_capacity_time_s_ < 0) return true;
  return NowMs() / 1000 - space_capacity_time_s_ >= refresh_s;
}

int64_t SpaceCache::capacity_age_s() const {
  common::ReaderMutexLock l(capacity_lock_);
  return space_capacity_time_s_ < 0 ? -1 : NowMs() / 1000 - space_capacity_time_s_;
}

void SpaceCache::set_pressure(const SpacePressure& pressure) {
  common::MutexLock l(capacity_lock_);
  pressure_ = pressure;
}

SpacePressure SpaceCache::pressure() const {
  common::ReaderMutexLock l(capacity_lock_);
  return pressure_;
}

namespace {

std::string Bytes(int64_t bytes) {
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  constexpr double kMiB = 1024.0 * 1024;
  // 1536 MiB prints as "1.5 GiB", while anything under 1 GiB stays in MiB, such as "512.0 MiB".
  if (bytes >= static_cast<int64_t>(kGiB)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

}  // namespace

bool SpaceCache::full() const {
  common::ReaderMutexLock l(capacity_lock_);
  // Refused appends count as full even before a capacity is known; an unknown capacity alone does
  // not.
  if (pressure_.refusing) return true;
  return space_capacity_time_s_ >= 0 &&
         (space_capacity_.total_capacity() <= 0 || space_capacity_.available_capacity() <= 0);
}

std::string WithStoreHealth(std::string health, const SpaceCache* cache) {
  if (cache == nullptr) return health;
  constexpr std::string_view kFine = "fine";
  constexpr std::string_view kWhy = "the store is full";
  if (cache->full()) {
    if (health.rfind(kFine, 0) == 0) {
      // Keeps whatever followed the leading word: "fine; open connections: 3" becomes "unhealthy:
      // the store is full; open connections: 3".
      health = "unhealthy: " + std::string(kWhy) + health.substr(kFine.size());
    } else {
      // "unhealthy: <why>; open connections: N": this reason after those.
      const size_t at = health.find("; open connections:");
      health.insert(at == std::string::npos ? health.size() : at, "; " + std::string(kWhy));
    }
  }
  return health + "; " + cache->FillLine();
}

std::string SpaceCache::FillLine() const {
  slotmasterpb::SpaceCapacityInfo capacity;
  int64_t age = -1;
  SpacePressure p;
  {
    // Copies everything under one lock, so that capacity, age and pressure belong to the same
    // moment, and formats after releasing it.
    common::ReaderMutexLock l(capacity_lock_);
    if (space_capacity_time_s_ >= 0) {
      capacity = space_capacity_;
      age = NowMs() / 1000 - space_capacity_time_s_;
    }
    p = pressure_;
  }
  if (age < 0) {
    return p.refusing ? fmt::format(
                            "store: full; log appends refused for space: {}; the master has not told the "
                            "space's capacity yet",
                            p.store_refusals)
                      : std::string("store: unknown; the master has not told the space's capacity yet");
  }
  const int64_t total = capacity.total_capacity();
  // Clamped to between 0 and the total, so the used figure printed below can't go negative: 120
  // available of 100 shows as 100 free and 0 used. With 25 free of 200 the percentage truncates to
  // 12.
  const int64_t free = std::clamp<int64_t>(capacity.available_capacity(), 0, std::max<int64_t>(total, 0));
  const int64_t percent = total > 0 ? free * 100 / total : 0;
  const char* state = "fine";
  // Full takes precedence over short, and uses the same conditions as full(), so the line and the
  // health answer agree on the same data.
  if (total <= 0 || capacity.available_capacity() <= 0 || p.refusing) {
    state = "full";
  } else if (p.gc || p.write_limit_mib > 0) {
    state = "short of free space";
  }
  std::string line = fmt::format("store: {}; used {} of {}, {}% free (capacity {} s old)", state, Bytes(total - free),
                                 Bytes(std::max<int64_t>(total, 0)), percent, age);
  // A negative percentage means that no free-space check has reported, so the GC and write limit
  // figures would say nothing.
  if (p.free_percent < 0) return line + "; no free-space check yet";
  line += fmt::format("; gc under pressure at {}% free or less: {} ({} jobs so far)", p.gc_below_percent,
                      p.gc ? "collecting" : "idle", p.gc_starts);
  line += p.write_limit_mib > 0 ? fmt::format("; writes limited to {} MiB/s", p.write_limit_mib)
                                : std::string("; writes not limited");
  if (p.store_refusals > 0) {
    line += fmt::format("; log appends refused for space: {}{}", p.store_refusals, p.refusing ? " (lately)" : "");
  }
  return line;
}

void SpaceCache::SelectDataPool(size_t key, const std::function<void(int, const common::Error&)>& callback) {
  std::shared_ptr<SpaceCache> self = shared_from_this();
  GetRecentPoolInfoList(key, [self, key, callback](const PoolInfos& list, const common::Error& error) {
    int pool_id = 0;
    // A failed refresh is passed on as an error with pool 0; the older list that comes with it is
    // not used to choose from.
    common::Error result = error;
    if (error.ok()) {
      std::vector<strategy::PoolInfo> chosen;
      const int rc = strategy::PoolStrategy::GetInstance().SelectPool("write", "", list, &chosen);
      if (rc == 0) {
        TOLM_ASSERT(!chosen.empty());
        pool_id = chosen.front().pool_id;
      } else {
        result = common::Error(rc);
      }
    }
    // Posted even when the list came straight from the cache, so the caller's callback does not
    // run inside this call unless the worker refuses it.
    if (!self->Post(key, [callback, pool_id, result]() { callback(pool_id, result); })) {
      // The worker is gone (shutdown): the caller still gets its one answer.
      TLOG_ERROR(slot_logger, "select data pool: worker {} refused the answer, pool={} error={}", key, pool_id, result);
      callback(0, common::Error(error::kErrorKvShutdown));
    }
  });
}

}  // namespace zelbo::tolm::kv::qn
