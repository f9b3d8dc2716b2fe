// A region's garbage accounting and normal-GC trigger: counts the blocks that
// writes, discards and compactions turn into garbage (in a plain counter or
// through the region's GC bitmap), decides after each completed write whether
// to ask for a normal GC job, answers the idle-GC scheduler whether an idle job
// is worth it, and holds work back until the writes of a version and of every
// older version have landed.
//
// Everything runs on the region's I/O worker, except: the GC start runs on the
// general executor, GetGcIOCount on the console's thread and
// GetBitmapInitStatus wherever a GC job starts; they read only atomics and the
// bitmap pointer (loaded atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/gc_bitmap.h"
#include "kv/quarnode/scheduler/threads.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class SpaceCache;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::gc {

// The capacity of the server's space, in bytes.
struct SpaceCapacity {
  int32_t space_id = 0;
  int64_t available_capacity = 0;
  int64_t total_capacity = 0;
};

// Copies the space cache's capacity; false, *out untouched, while it has none.
bool ReadSpaceCapacity(const SpaceCache& cache, SpaceCapacity* out);

// What normal GC reaches outside its region.
struct NormalGcEnv {
  // Copies the server's space capacity; false while there is none. Unset:
  // never any.
  std::function<bool(SpaceCapacity*)> space_capacity;
  // Queues work on the general executor; false when it was refused.
  std::function<bool(std::function<void()>)> post;
  // Starts a GC job of a region (pool, slot, region, level, GC host).
  std::function<common::Error(int32_t, int32_t, int64_t, slotserverpb::GcLevel, const std::string&)> start_gc;

  // No capacity source, the general executor of `threads` (none: every
  // post refused), and no GC start (-kErrorKvNotInitialized): the
  // environment before the program installs the server's.
  static NormalGcEnv Builtin(std::shared_ptr<const executor::ThreadsCell> threads = nullptr);
};

// The environment of the NormalGc objects made without one from now on. The
// program installs the server's at start; null restores the built-in one.
void SetDefaultNormalGcEnv(std::shared_ptr<const NormalGcEnv> env);
std::shared_ptr<const NormalGcEnv> DefaultNormalGcEnv();

class NormalGc {
 public:
  static constexpr int64_t kBlockBytes = 4096;

  // Work that waits for every write of `version` and older.
  struct WaitingWork {
    int64_t version = 0;
    std::function<void()> fn;
  };
  struct InflightIOContext {
    int32_t inflight_io_count = 0;
    // Work waiting for the writes of this version (and of the newer ones up
    // to its own version), in arrival order.
    std::vector<WaitingWork> callbacks;
  };

  // `use_bitmap`: qn_normal_gc_use_bitmap when the region is built; fixed
  // for the object's life. A null `env` takes DefaultNormalGcEnv().
  NormalGc(int32_t slot_sn, int64_t region_sn, bool use_bitmap, std::shared_ptr<const NormalGcEnv> env = nullptr);
  NormalGc(const NormalGc&) = delete;
  NormalGc& operator=(const NormalGc&) = delete;

  // Once the region is open: a fresh bitmap of region_size / 4096 blocks, one
  // bit per qn_gc_bitmap_cluster bytes (the snapshot's, or `cluster_bytes`),
  // in both modes, dropping an earlier one with its counts. A region under
  // one block gets no bitmap (an error line): nothing is counted and no GC
  // starts. Always success.
  common::Error Init(int32_t pool_id, int64_t region_size);
  common::Error Init(int32_t pool_id, int64_t region_size, int64_t cluster_bytes);

  // A completed write or discard of `count` blocks from `lba`. A negative
  // count is logged and ignored.
  void StatisticRegionWrite(uint32_t lba, int32_t count, bool discard);
  // After each completed write: true when a normal GC start was handed to the
  // executor. Any start clears the garbage, also a refused one. False without
  // a bitmap. `capacity`: the region's capacity without snapshots, in bytes.
  bool CheckGarbage(uint64_t capacity);
  // True when an idle job is worth running; starts and clears nothing. False
  // without a bitmap.
  bool JudgeIdleGc(uint64_t capacity);
  // The trigger ratio in percent from the space's free share; the last good
  // one when the capacity cannot be read.
  int32_t GetThreshold();
  // A successful version compaction of `count` index entries.
  void StatisticCompaction(uint64_t count, uint64_t capacity);
  // Clears the garbage count (bitmap mode: takes it out of the IO count).
  void ClearAll();
  // Bitmap mode: the bitmap's IO count (0 without one); plain mode: the
  // garbage count. Any thread.
  void GetGcIOCount(uint64_t* count, bool* use_bitmap) const;
  // True without a bitmap or once the GC server's bitmap was merged in. Any
  // thread.
  bool GetBitmapInitStatus() const;
  // Merges the GC server's bitmap text; nothing without a bitmap.
  void SetBitmapFromIndex(const std::string& text);
  // After Init, for a region that never held data: its bitmap sees every
  // write from here on, so it is complete; nothing without a bitmap.
  void MarkBitmapComplete();

  // The garbage counted since the last TakePendingGarbage (the blocks the
  // bitmap found overwritten or discarded; plain mode: every block written),
  // kept apart from the trigger's count, which each start clears. Any
  // thread.
  uint64_t pending_garbage() const { return pending_garbage_.load(std::memory_order_relaxed); }
  // Whether that count sees all the garbage: plain mode, or a bitmap that
  // is initialised. Any thread.
  bool garbage_known() const;
  // A GC job of the region was accepted: its garbage is that job's; the
  // count taken.
  uint64_t TakePendingGarbage() { return pending_garbage_.exchange(0, std::memory_order_relaxed); }
  // A job that collected less than it took gives the rest back.
  void GivePendingGarbageBack(uint64_t blocks) { pending_garbage_.fetch_add(blocks, std::memory_order_relaxed); }

  // A write of `version` accepted.
  void IncreaseInflightIO(int64_t version);
  // A write of `version` completed while the region is at `current`. When an
  // older version drains, each waiting work moves behind the next newer
  // version up to its own that is still in flight, or runs now, in order.
  void DecreaseInflightIO(int64_t version, int64_t current);
  // Runs `work` once every write of `version` and older has completed (now,
  // when none is in flight); the caller has raised the region's version above
  // `version` first. The work waits at the oldest version with writes in
  // flight and moves on to newer ones as they drain. Work still held by
  // drained entries below that one goes ahead of it.
  void CheckInflightIoLazyLaunchGC(int64_t version, std::function<void()> work);

  // The task the GC start posts: asks for a kNormal job and logs a refusal.
  static void StartNormalGc(const NormalGcEnv& env, int32_t pool_id, int32_t slot_sn, int64_t region_sn);

  // For tests and the console: worker thread only.
  const std::shared_ptr<GcBitmap>& bitmap() const { return bitmap_; }
  uint64_t new_garbage() const { return new_garbage_.load(std::memory_order_relaxed); }
  int32_t space_avail_rate() const { return space_avail_rate_; }
  const std::map<int64_t, InflightIOContext>& inflight() const { return mvinflight_context_; }

 private:
  // Steps shared by the two decisions: the garbage (consuming a bitmap
  // report), the one-time IO reset and the ratio base in blocks.
  struct Sample {
    uint64_t garbage = 0;
    uint64_t base = 0;
  };
  Sample Measure(GcBitmap* bm, uint64_t capacity);
  // Appends each of `moved` to the first entry from `it` on (towards newer
  // versions, up to the work's own) with writes in flight; what finds none
  // runs, in order, once the rest is placed.
  void HandOn(std::map<int64_t, InflightIOContext>::iterator it, std::vector<WaitingWork> moved);

  int32_t pool_id_ = 0;
  int32_t slot_sn_;
  int64_t region_sn_;
  int64_t region_size_ = 0;
  int32_t space_avail_rate_ = 50;
  int32_t threshold_ = 10;
  std::atomic<uint64_t> new_garbage_{0};
  std::atomic<uint64_t> pending_garbage_{0};
  const bool use_bitmap_;
  std::atomic<bool> io_count_reset_{false};
  // Replaced by Init on the worker; read elsewhere through atomic loads.
  std::shared_ptr<GcBitmap> bitmap_;
  // Oldest version first.
  std::map<int64_t, InflightIOContext> mvinflight_context_;
  std::shared_ptr<const NormalGcEnv> env_;
};

}  // namespace zelbo::tolm::kv::qn::gc
