// The chunk usage of regions: the bytes the chunks of a region's lists hold
// in the chunk store, read from the slot database, and of several regions of
// one slot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace zelbo::tolm::kv::qn {
class SlotDB;
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::region {

// The bytes the chunks of a region's log, GC and last-GC lists hold in the
// chunk store (a chunk listed twice counts twice; a chunk gone counts 0).
// The lists are read on the calling thread; each chunk is asked on the
// slot's I/O worker. Must be held by a shared_ptr before Run; the completion
// runs once, with the first failure or with the sum after the last answer.
class RegionChnunkUsage : public std::enable_shared_from_this<RegionChnunkUsage> {
 public:
  using Done = std::function<void(int, uint64_t)>;
  RegionChnunkUsage(int64_t region_sn, int32_t slot_sn, int32_t io_worker, const std::shared_ptr<SlotDB>& slot_db,
                    const Done& done);

  // False when a list read failed (the completion has its error).
  bool Run();
  void QueryChunk(uint64_t chunk_id);
  void Comeback(uint64_t bytes);
  void SetCommitted();
  void Finish(int code);

 private:
  bool Issue(const common::Error& read, const std::vector<uint64_t>& ids);

  const int64_t region_sn_;
  const int32_t slot_sn_;
  const int32_t io_worker_;
  const std::shared_ptr<SlotDB> slot_db_;
  common::Mutex mutex_;
  Done done_ GUARDED_BY(mutex_);
  uint64_t total_ GUARDED_BY(mutex_) = 0;
  uint64_t expected_ = 0;  // written by the issuing thread before committed_
  uint64_t answered_ GUARDED_BY(mutex_) = 0;
  bool committed_ GUARDED_BY(mutex_) = false;
};

// The chunk usage of several regions of one slot: one RegionChnunkUsage per
// region, in ascending order on the general executor; the first failing
// region answers the whole query with its code. Must be held by a
// shared_ptr before Run.
class SlotRegionChunkUsage : public std::enable_shared_from_this<SlotRegionChunkUsage> {
 public:
  using Done = std::function<void(int, const std::map<int64_t, uint64_t>&)>;
  SlotRegionChunkUsage(const SlotService* slots, int32_t slot_sn, const std::set<int64_t>& region_sns,
                       const Done& done);

  void Run();
  void ComeBackOne(int64_t region_sn, uint64_t bytes);
  void Finish(int code);

 private:
  const SlotService* const slots_;
  const int32_t slot_sn_;
  const std::set<int64_t> region_sns_;
  common::Mutex mutex_;
  Done done_ GUARDED_BY(mutex_);
  std::map<int64_t, uint64_t> usage_ GUARDED_BY(mutex_);
};

}  // namespace zelbo::tolm::kv::qn::region
