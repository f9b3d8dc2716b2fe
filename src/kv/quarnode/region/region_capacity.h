// The region's cached LBA capacities, the question of a version capacity,
// the chunk usage of regions, and how they are printed in logs.
#pragma once

#include <fmt/ostream.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace zelbo::tolm::kv::qn {
class SlotDB;
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::region {

// The two cached LBA capacities of a region with their refresh bookkeeping.
// Times are monotonic seconds at which the last computation started (0:
// never); capacities are bytes from the last finished computation.
struct LbaCapcity {
  int64_t total_lba_capacity = 0;
  uint64_t total_refresh_time = 0;
  common::Error total_last_error;
  int64_t valid_lba_capacity = 0;
  uint64_t valid_refresh_time = 0;
  common::Error valid_last_error;
};

// "{total_lba_capacity(byte)=..., valid_lba_capacity(byte)=...}".
std::ostream& operator<<(std::ostream& os, const LbaCapcity& capacity);

// One region's version-capacity question, as the slot service takes it from
// a request: the versions, and for a clone where its base version lies.
struct VersionsCapacityOptions {
  bool clone = false;
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  std::set<int64_t> versions;
  int64_t clone_version = 0;
  std::string clone_slot_addr;  // "ip:port"
  int32_t clone_slot_sn = 0;
  int64_t clone_region_sn = 0;
};

// "{slot_sn=..., region_sn=..., versions={...}, clone=..., ...}". The
// address comes from a client: control bytes are printed escaped.
std::ostream& operator<<(std::ostream& os, const VersionsCapacityOptions& options);

// Chunks and bytes of a region's three chunk lists, for log lines.
struct ValidChunkCapcity {
  int64_t wal_chunk_capacity = 0;
  int64_t gc_last_chunk_capacity = 0;
  int64_t gc_chunk_capacity = 0;
  uint64_t wal_chunk_size = 0;
  uint64_t gc_last_chunk_size = 0;
  uint64_t gc_chunk_size = 0;
};

// "{wal_chunk_size=..., wal_chunk_capacity(byte)=..., gc_last_chunk_size=...,
// gc_last_chunk_capacity(byte)=..., gc_chunk_size=..., gc_chunk_capacity(byte)=...}".
std::ostream& operator<<(std::ostream& os, const ValidChunkCapcity& capacity);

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

template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::LbaCapcity> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::VersionsCapacityOptions> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::ValidChunkCapcity> : fmt::ostream_formatter {};
