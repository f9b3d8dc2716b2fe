// The server-wide region chunk-amount scan: counts, for every region the
// server holds, the chunks of its chunk list, GC chunk list and last-GC chunk
// list, and publishes the regions whose total reaches a limit. One scan at a
// time; a slot's regions are asked one after another on the slot's worker,
// different slots in parallel.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/parallel_map.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/region/region.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::scanregionchunkamount {

using region::RegionChunkAmount;

// The limit of a scan whose request names none and whose configured limit
// is not positive either: the registry default of ss_region_chunk_limit.
inline constexpr int64_t kDefaultRegionChunkLimit = 25600;

// A start within this time of the last scan's start joins that scan (its
// result, or the scan still running) instead of walking every slot again:
// each region answers from its cached amount for much longer anyway
// (ss_region_chunk_check_interval_sec), and a peer repeating the start
// would otherwise keep every worker walking.
inline constexpr std::chrono::milliseconds kScanSpacing{5000};

class ScanRegionChunkAmount : public std::enable_shared_from_this<ScanRegionChunkAmount> {
 public:
  // `slots`: the server's slot service; `workers`: the scheduler of its I/O
  // workers, which ask the regions. Neither owned.
  ScanRegionChunkAmount(SlotService* slots, scheduler::Scheduler* workers,
                        std::chrono::milliseconds spacing = kScanSpacing)
      : slots_(slots), workers_(workers), spacing_ms_(spacing.count()) {}

  // Starts a scan unless one is arranged or running, or the last one
  // started within the spacing; the reply's state is the state after the
  // attempt.
  void TryStartScan(const slotserverpb::StartScanRegionChunkAmountRequest& request,
                    slotserverpb::StartScanRegionChunkAmountResponse* reply);
  // Moves any state but ARRANGED and SCANNING to ARRANGED, unless the last
  // scan started within the spacing.
  bool CanStart();
  // Starts that CanStart turned away, joined to a scan running or recent.
  uint64_t joined() const { return joined_.load(std::memory_order_relaxed); }
  // A positive limit, else ss_region_chunk_limit, else the default: never
  // below 1.
  void SetRegionChunkAmountLimit(int64_t limit);
  void StartScan();
  void SetSlots(const std::vector<int>& slots);
  void AddChunkAmount(int64_t region_sn, const RegionChunkAmount& amount);
  // A slot reports once; the last one to report finishes the scan.
  void SlotDone(int slot_sn, const common::Error& err);
  void Finish();
  // The published result merged with what the running scan found so far.
  void GetResult(const slotserverpb::GetResultOfRegionChunkAmountRequest& request,
                 slotserverpb::GetResultOfRegionChunkAmountResponse* reply);
  void SetErr(const common::Error& err);
  common::Error GetErr() const;

  int32_t state() const { return scan_state_.load(); }
  int64_t chunk_limit() const { return chunk_limit_; }

 private:
  static constexpr size_t kShards = 16;
  using AmountMap = absl::flat_hash_map<int64_t, RegionChunkAmount>;
  struct alignas(64) Shard {
    mutable common::SharedSpinLock lock;
    AmountMap map GUARDED_BY(lock);
  };
  using Shards = std::array<Shard, kShards>;
  static size_t ShardOf(int64_t region_sn);
  static void ClearShards(Shards* shards);

  SlotService* slots_;
  scheduler::Scheduler* const workers_;
  const int64_t spacing_ms_;
  // Monotonic milliseconds of the last start; no start yet: none.
  std::atomic<int64_t> last_start_ms_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> joined_{0};
  int64_t chunk_limit_ = kDefaultRegionChunkLimit;
  std::atomic<int32_t> scan_state_{slotserverpb::SCAN_STATE_NONE};
  Shards results_;
  Shards scanning_results_;
  common::ParallelFlatHashSet<int32_t> pending_slots_;
  std::atomic<int64_t> slot_count_{0};
  std::atomic<int32_t> pending_count_{0};
  mutable common::RwMutex err_mutex_;
  common::Error err_ GUARDED_BY(err_mutex_);
};

// Walks the regions of one slot, one region at a time.
class ScanSlotRegionChunkAmount : public std::enable_shared_from_this<ScanSlotRegionChunkAmount> {
 public:
  using AmountCallback = std::function<void(int64_t, const RegionChunkAmount&)>;
  using DoneCallback = std::function<void(common::Error)>;

  ScanSlotRegionChunkAmount(SlotService* slots, scheduler::Scheduler* workers, int slot_sn)
      : slots_(slots), workers_(workers), slot_sn_(slot_sn) {}

  void Start(AmountCallback amount_callback, DoneCallback done_callback);
  // The regions to ask: all but those being deleted or marked deleted.
  void Init();
  void NextRegion();
  void SetRegionDone(common::Error err, int64_t region_sn, const RegionChunkAmount& amount);

 private:
  SlotService* slots_;
  scheduler::Scheduler* const workers_;
  int32_t slot_sn_;
  std::deque<int64_t> region_sns_;
  AmountCallback amount_callback_;
  DoneCallback done_callback_;
};

}  // namespace zelbo::tolm::kv::qn::scanregionchunkamount
