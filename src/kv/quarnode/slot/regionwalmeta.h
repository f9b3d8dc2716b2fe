// The log metadata of one region: its chunk lists in the slot database, the
// data pool of new log chunks, the replay point and the region's worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/scheduler/threads.h"
#include "kv/quarnode/wal/wal.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn {

class SlotDB;
class SpaceCache;

namespace region {
class ConsistentLsn;
class RegionIndex;
}  // namespace region

class RegionWALMeta : public wal::WALMeta {
 public:
  // The cached region meta record. Shared: queued commit work holds it
  // after the RegionWALMeta may be gone.
  class RegionMeta {
   public:
    explicit RegionMeta(int64_t region_sn) : region_sn_(region_sn) {}
    RegionMeta(const RegionMeta&) = delete;
    RegionMeta& operator=(const RegionMeta&) = delete;

    // Rereads the record into the cache and copies it to *out.
    common::Error LoadMeta(SlotDB* db, slotdbpb::RegionMeta* out);
    // Stores the meta without its creation mark when it has one; the cache
    // changes only after the write succeeded, so a failed write is retried
    // by the next commit.
    common::Error CommitMetaNormal(SlotDB* db);

   private:
    // lock_ held.
    common::Error UnsafeLoad(SlotDB* db) EXCLUSIVE_LOCKS_REQUIRED(lock_);

    const int64_t region_sn_;
    common::SharedSpinLock lock_;
    slotdbpb::RegionMeta meta_ GUARDED_BY(lock_);
  };

  // What the meta reaches outside the region.
  struct Options {
    // Answers GetDataPool; required by then.
    SpaceCache* space_cache = nullptr;
    // Milliseconds of the process clock; the default is PerfClock.
    std::function<int64_t()> now_ms;
    // The log's timer and executor, and the slot writers of the chunk-list
    // writes; null: none.
    executor::Threads threads;
  };

  // A commit slower than this, from the call to its end, is logged.
  static constexpr int64_t kSlowCommitMs = 500;

  RegionWALMeta(int64_t region_sn, uint64_t io_worker, uint64_t writer, std::shared_ptr<region::ConsistentLsn> clsn,
                std::shared_ptr<region::RegionIndex> index, std::shared_ptr<SlotDB> db, Options options);
  RegionWALMeta(int64_t region_sn, uint64_t io_worker, uint64_t writer, std::shared_ptr<region::ConsistentLsn> clsn,
                std::shared_ptr<region::RegionIndex> index, std::shared_ptr<SlotDB> db)
      : RegionWALMeta(region_sn, io_worker, writer, std::move(clsn), std::move(index), std::move(db), Options()) {}
  ~RegionWALMeta() override;
  RegionWALMeta(const RegionWALMeta&) = delete;
  RegionWALMeta& operator=(const RegionWALMeta&) = delete;

  // done(error code, pool id) on the thread the space cache answers on.
  void GetDataPool(std::function<void(int, int)> done) override;
  uint64_t io_worker() const override { return io_worker_; }
  common::TimedExecutor* timer() const override { return threads_.timer; }
  common::Executor* general_executor() const override { return threads_.general; }
  wal::WALTagMeta* user_tag() override { return &region_sn_; }
  int64_t region_sn() const { return region_sn_.region_sn; }
  // The index checkpoint's chunk with the region's apply LSN; the outputs
  // are untouched on an error.
  int GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) override;
  // Raises the sequence counter to seq (> 0); always 0.
  int InitChunkListSeq(int64_t seq) override;
  // Appends the stored ids and initialises the counter from them. A region
  // without a stored list must be in creation or deleted; a normal one
  // answers -kErrorSSChunkListUninitialized so that only its open fails.
  int LoadChunkList(std::vector<uint64_t>* chunk_list) override;
  // Stores the ids under the next sequence number on the slot's writer
  // thread, then commits the region meta creation -> normal; done(error
  // code) on the region's worker. An uninitialised counter answers
  // -kErrorSSChunkListUninitialized at once, every time.
  void AppendChunkList(std::vector<uint64_t> chunk_ids, std::function<void(int)> done) override;

  // The next sequence number; below 1 (and unchanged) while the counter is
  // not initialised.
  int64_t next_chunk_list_seq();
  const std::shared_ptr<RegionMeta>& region_meta() const { return region_meta_; }

 private:
  const uint64_t io_worker_;
  const uint64_t writer_;
  wal::WALTagMeta region_sn_;  // the log's tag: the region sn
  common::SharedSpinLock lock_;
  int64_t chunk_list_seq_ GUARDED_BY(lock_) = -1;
  std::shared_ptr<region::ConsistentLsn> clsn_;
  std::shared_ptr<region::RegionIndex> index_;
  std::shared_ptr<SlotDB> db_;
  std::shared_ptr<RegionMeta> region_meta_;
  SpaceCache* space_cache_;
  std::function<int64_t()> now_ms_;
  const executor::Threads threads_;
};

}  // namespace zelbo::tolm::kv::qn
