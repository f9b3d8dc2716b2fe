// Checks of the region control rpcs: region and slot lifecycle, rollback,
// compaction, copy, diff and capacities. Each returns 0 or the negative code
// the reply header carries. The handler runs them in the order given, with its
// slot and region lookups where noted, so the first failing check decides.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::proto {

// ---- Region and slot lifecycle ----

// NewRegion and DeleteRegion are served as one-entry batch requests.
slotserverpb::CreateSlotRegionRequest ToCreateSlotRegion(const slotserverpb::NewRegionRequest& req);
slotserverpb::DeleteSlotRegionRequest ToDeleteSlotRegion(const slotserverpb::DeleteRegionRequest& req);

// A region's version at creation: values below 1 mean 1.
int64_t InitialRegionVersion(int64_t initial_version);

// -kErrorKvInvalidParameters when slot_sn is below 1. Then a request without entries succeeds at
// once, without looking the slot up.
int CheckCreateSlotRegionSlot(const slotserverpb::CreateSlotRegionRequest& req);

// The slot's region count limits, before any entry is examined: total counts
// every region the slot lists, deleted those being deleted or marked deleted.
// A limit below 1 switches its check off. -kErrorSSTooManyRegions when a limit would be passed.
int CheckRegionCountLimit(int64_t total, int64_t deleted, int64_t new_regions, int64_t undeleted_limit,
                          int64_t number_limit);

// Request-only checks of entry `i`, run before that entry's existence check:
// -kErrorKvInvalidParameters for a number or size below 1, -kErrorSSLengthUnaligned for a size that is not whole
// 4096-byte blocks, -kErrorKvInvalidParameters for a size above 2^32 blocks (LBAs are 32-bit), and
// -kErrorKvInvalidParameters for a number that an earlier entry already
// names (one transaction must never create two regions under one number).
int CheckCreateSlotRegionEntry(const slotserverpb::CreateSlotRegionRequest& req, int i);

// -kErrorKvInvalidParameters when slot_sn is below 1. On success `regions` holds the request's
// numbers once each, in first-seen order; an empty set succeeds at once. Each
// number below 1 is refused with -kErrorKvInvalidParameters when the handler reaches it.
int CollectRegionsToDelete(const slotserverpb::DeleteSlotRegionRequest& req, std::vector<int64_t>* regions);

// ---- Rollback ----

// -kErrorKvInvalidParameters for an empty list, then -kErrorSSSlotNotFound for a slot_sn below 1.
int CheckRollbackRequest(const slotserverpb::RollbackRegionsVersionRequest& req);

// -kErrorKvInvalidParameters for region_sn or rollback_version below 1, or rollback_version not
// below new_version (64-bit comparisons).
int CheckRollbackParameter(const slotserverpb::RollbackRegionsVersionRequest::RollbackParameter& p);

// -kErrorSSRollbackVersionLess when new_version is below the region's current version, and when it
// equals it for a pair the region holds no record of: such a rollback could
// never write its blocks under a fresh version and would fail on every poll.
// `repeats_recorded_pair` is true when the region's rollback record (in memory,
// or the stored one) holds the same rollback_version and new_version: a
// rollback that already raised the version to new_version is polled, or
// resumed, with new_version equal to the current version.
int CheckRollbackVersion(int64_t new_version, int64_t current_version, bool repeats_recorded_pair);

// ---- Compaction ----

// -kErrorKvInvalidParameters for region_sn or slot_sn below 1, start_version below 0, or
// start_version not below end_version.
int CheckCompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& req);

// ---- Copy ----

// -kErrorKvInvalidParameters for an empty list.
int CheckCopyRequest(const slotserverpb::CopyRegionsVersionRequest& req);

// -kErrorKvInvalidParameters for a number or version below 1 (source slot, source region, copy
// version, the request's slot, the target region), or a source_slot_addr that
// is not "ip:port" inside cluster_network: the copy trusts the index the
// source sends.
int CheckCopyParameter(int32_t slot_sn, const slotserverpb::CopyRegionsVersionRequest::CopyParameter& p,
                       std::string_view cluster_network);

// ---- Diff ----

// -kErrorKvInvalidParameters for source_version not below target_version, region_sn or slot_sn
// below 1, or a negative offset or length; then -kErrorSSOffsetUnaligned / -kErrorSSLengthUnaligned for an offset
// / length that is not whole blocks.
int CheckDiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& req);

// The LBAs [first, end) a checked diff covers: the range clamped to the region
// and to 2^32 blocks, so no offset wraps onto a real LBA. False when empty.
bool DiffLbaRange(int64_t offset, int64_t length, int64_t region_size, uint32_t* first_lba, uint64_t* end_lba);

// diff_offsets from the differing LBAs, ascending: LBA x 4096.
void FillDiffOffsets(const std::vector<uint32_t>& lbas, slotserverpb::DiffRegionVersionResponse* reply);

// ---- Capacities ----

// -kErrorKvInvalidParameters for an empty list, then -kErrorSSSlotNotFound for a slot_sn below 1.
int CheckVersionCapacityRequest(const slotserverpb::GetRegionsVersionCapacityRequest& req);

// -kErrorKvInvalidParameters for region_sn below 1, no versions, or (with clone) a zero
// clone_slot_sn or clone_region_sn, or a clone_slot_addr that is not "ip:port"
// inside cluster_network (an address that cannot be reached would make every
// computation fail while the caller polls).
int CheckCapacityParameter(const slotserverpb::GetRegionsVersionCapacityRequest::CapacityParameter& p,
                           std::string_view cluster_network);

// The versions of a capacity request as a set: sorted, each once. Requests
// with equal sets poll the same computation.
std::vector<int64_t> VersionSet(const google::protobuf::RepeatedField<int64_t>& versions);

// Counts the capacity of a version set: for each range of versions (1..a1,
// a1+1..a2, ...), the 4 MiB windows (1024 blocks) holding a chunk block of a
// version in that range. Windows cover the whole region, however large.
class VersionSetCapacity {
 public:
  VersionSetCapacity(int64_t region_size, std::vector<int64_t> version_set);

  // One block-index entry; blank and repeated blocks and versions outside
  // every range count nothing, nor do LBAs past the region.
  void Add(uint32_t lba, int64_t version, bool chunk_block);
  // A clone's base LBA counts in the first range.
  void AddBaseLba(uint32_t lba);

  int64_t windows() const { return windows_counted_; }
  int64_t CapacityBytes() const;

 private:
  void Mark(size_t range, uint64_t window);

  std::vector<int64_t> versions_;
  uint64_t window_count_;
  std::vector<std::vector<uint64_t>> bitmaps_;  // per range, made on first use
  int64_t windows_counted_ = 0;
};

// -kErrorKvInvalidParameters for an empty region_sns.
int CheckRegionsCapacityRequest(const slotserverpb::GetRegionsCapacityRequest& req);

// kChunkUsage answers each distinct region once, in ascending order.
std::vector<int64_t> ChunkUsageRegions(const slotserverpb::GetRegionsCapacityRequest& req);

// The chunk-amount scan's limit: the request's when at least 1, else the
// configured one, else 25600 (the configuration's default; the caller logs).
int64_t ResolveRegionChunkLimit(int64_t requested, int64_t configured);

}  // namespace zelbo::tolm::kv::qn::proto
