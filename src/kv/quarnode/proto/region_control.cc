/*
 * Validates region control requests and does the arithmetic behind diffs and capacities. The
 * checks change nothing in the request and return at their first failure, so the order of the
 * tests decides which code a caller sees. Batch requests have a check for the request as a whole
 * and another for a single entry. For capacities, VersionSet sorts the versions,
 * VersionSetCapacity takes them with the region size, block entries are then fed in one by one,
 * and the total can be read at any point.
 */
#include "kv/quarnode/proto/region_control.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <utility>

#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

constexpr int64_t kWindowBlocks = 1024;  // 4 MiB windows
constexpr int64_t kWindowBytes = kWindowBlocks * kBlockSize;
constexpr uint64_t kControlLbaLimit = uint64_t{1} << 32;
constexpr int64_t kDefaultRegionChunkLimit = 25600;

}  // namespace

// Carries the slot and view version over and makes the region the only entry, so the batch checks
// apply unchanged with i = 0.
slotserverpb::CreateSlotRegionRequest ToCreateSlotRegion(const slotserverpb::NewRegionRequest& req) {
  slotserverpb::CreateSlotRegionRequest out;
  out.set_slot_sn(req.slot_sn());
  out.set_view_version(req.view_version());
  auto* p = out.add_region_params();
  p->set_region_sn(req.region_sn());
  p->set_region_size(req.region_size());
  p->set_initial_version(req.initial_version());
  return out;
}

slotserverpb::DeleteSlotRegionRequest ToDeleteSlotRegion(const slotserverpb::DeleteRegionRequest& req) {
  slotserverpb::DeleteSlotRegionRequest out;
  out.set_slot_sn(req.slot_sn());
  out.set_view_version(req.view_version());
  out.add_region_sn(req.region_sn());
  return out;
}

int64_t InitialRegionVersion(int64_t initial_version) { return initial_version < 1 ? 1 : initial_version; }

int CheckCreateSlotRegionSlot(const slotserverpb::CreateSlotRegionRequest& req) {
  return req.slot_sn() < 1 ? -error::kErrorKvInvalidParameters : 0;
}

int CheckRegionCountLimit(int64_t total, int64_t deleted, int64_t new_regions, int64_t undeleted_limit,
                          int64_t number_limit) {
  // With total 10, deleted 3 and 2 new regions, this compares 9 with its limit, while the next
  // check compares 12 with its own. Reaching a limit exactly is allowed.
  if (undeleted_limit >= 1 && total - deleted + new_regions > undeleted_limit) return -error::kErrorSSTooManyRegions;
  if (number_limit >= 1 && total + new_regions > number_limit) return -error::kErrorSSTooManyRegions;
  return 0;
}

// The caller must pass an index inside region_params; it is not checked here.
int CheckCreateSlotRegionEntry(const slotserverpb::CreateSlotRegionRequest& req, int i) {
  const auto& p = req.region_params(i);
  // Rejecting sizes below 1 first keeps the unsigned conversion further down from turning a
  // negative size into a huge one.
  if (p.region_sn() < 1 || p.region_size() < 1) return -error::kErrorKvInvalidParameters;
  if (p.region_size() % kBlockSize != 0) return -error::kErrorSSLengthUnaligned;
  // LBAs are 32-bit, the one past the region's end too: a larger region
  // could not address its last blocks.
  if (static_cast<uint64_t>(p.region_size()) > (kControlLbaLimit - 1) * static_cast<uint64_t>(kBlockSize))
    return -error::kErrorKvInvalidParameters;
  // Only earlier entries are compared, so the first of two equal numbers passes and the second is
  // refused. Entry 0 has nothing to compare with.
  for (int j = 0; j < i; ++j) {
    if (req.region_params(j).region_sn() == p.region_sn()) return -error::kErrorKvInvalidParameters;
  }
  return 0;
}

int CollectRegionsToDelete(const slotserverpb::DeleteSlotRegionRequest& req, std::vector<int64_t>* regions) {
  regions->clear();
  if (req.slot_sn() < 1) return -error::kErrorKvInvalidParameters;
  absl::flat_hash_set<int64_t> seen;
  // Numbers below 1 are kept in the list, since refusing them is left to the handler.
  for (int64_t sn : req.region_sn()) {
    if (seen.insert(sn).second) regions->push_back(sn);
  }
  return 0;
}

int CheckRollbackRequest(const slotserverpb::RollbackRegionsVersionRequest& req) {
  if (req.rollback_paremeters_size() == 0) return -error::kErrorKvInvalidParameters;
  if (req.slot_sn() < 1) return -error::kErrorSSSlotNotFound;
  return 0;
}

int CheckRollbackParameter(const slotserverpb::RollbackRegionsVersionRequest::RollbackParameter& p) {
  // Together these conditions mean that new_version is at least 2.
  if (p.region_sn() < 1 || p.rollback_version() < 1 || p.rollback_version() >= p.new_version()) {
    return -error::kErrorKvInvalidParameters;
  }
  return 0;
}

int CheckRollbackVersion(int64_t new_version, int64_t current_version, bool repeats_recorded_pair) {
  if (new_version < current_version) return -error::kErrorSSRollbackVersionLess;
  // With a current version of 7, new version 6 is refused and 8 passes, while 7 passes only for a
  // recorded pair.
  if (new_version == current_version && !repeats_recorded_pair) return -error::kErrorSSRollbackVersionLess;
  return 0;
}

int CheckCompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& req) {
  if (req.region_sn() < 1 || req.slot_sn() < 1 || req.start_version() < 0 || req.start_version() >= req.end_version()) {
    return -error::kErrorKvInvalidParameters;
  }
  return 0;
}

int CheckCopyRequest(const slotserverpb::CopyRegionsVersionRequest& req) {
  return req.copy_paremeters_size() == 0 ? -error::kErrorKvInvalidParameters : 0;
}

int CheckCopyParameter(int32_t slot_sn, const slotserverpb::CopyRegionsVersionRequest::CopyParameter& p,
                       std::string_view cluster_network) {
  if (p.source_slot_sn() < 1 || p.source_region_sn() < 1 || p.copy_version() < 1 || slot_sn < 1 || p.region_sn() < 1) {
    return -error::kErrorKvInvalidParameters;
  }
  // The address is parsed last, after the plain number checks have passed.
  return CheckPeerInNetwork(p.source_slot_addr(), cluster_network);
}

int CheckDiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& req) {
  // Signs are tested before alignment because -4096 % 4096 is 0 and would look aligned.
  if (req.source_version() >= req.target_version() || req.region_sn() < 1 || req.slot_sn() < 1 || req.offset() < 0 ||
      req.length() < 0) {
    return -error::kErrorKvInvalidParameters;
  }
  if (req.offset() % kBlockSize != 0) return -error::kErrorSSOffsetUnaligned;
  if (req.length() % kBlockSize != 0) return -error::kErrorSSLengthUnaligned;
  return 0;
}

// For offset 8192, length 16384 and a region of 20480 bytes, the limit is 5 blocks, first is 2,
// and the end of 6 is clamped to 5. The outputs are written only when the result is true. The end
// is 64 bits wide because it can be 2^32 itself.
bool DiffLbaRange(int64_t offset, int64_t length, int64_t region_size, uint32_t* first_lba, uint64_t* end_lba) {
  if (offset < 0 || length <= 0 || region_size <= 0) return false;
  // Clamp before converting: offsets of 2^44 and more must not wrap onto LBAs.
  const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(region_size) / kBlockSize, kControlLbaLimit);
  const uint64_t first = static_cast<uint64_t>(offset) / kBlockSize;
  const uint64_t blocks = static_cast<uint64_t>(length) / kBlockSize;
  // A start at or past the limit leaves nothing to compare.
  if (first >= limit) return false;
  const uint64_t end = std::min(limit, first + blocks);  // both below 2^51: no overflow
  if (end <= first) return false;
  *first_lba = static_cast<uint32_t>(first);
  *end_lba = end;
  return true;
}

void FillDiffOffsets(const std::vector<uint32_t>& lbas, slotserverpb::DiffRegionVersionResponse* reply) {
  reply->mutable_diff_offsets()->Reserve(static_cast<int>(lbas.size()));
  // Widening before the multiplication matters: LBA 1048576 is already at byte 2^32.
  for (uint32_t lba : lbas) reply->add_diff_offsets(static_cast<int64_t>(lba) * kBlockSize);
}

int CheckVersionCapacityRequest(const slotserverpb::GetRegionsVersionCapacityRequest& req) {
  if (req.capacity_paremeters_size() == 0) return -error::kErrorKvInvalidParameters;
  if (req.slot_sn() < 1) return -error::kErrorSSSlotNotFound;
  return 0;
}

int CheckCapacityParameter(const slotserverpb::GetRegionsVersionCapacityRequest::CapacityParameter& p,
                           std::string_view cluster_network) {
  if (p.region_sn() < 1 || p.versions_size() == 0) return -error::kErrorKvInvalidParameters;
  // Without clone the clone fields are not looked at, so they may hold anything.
  if (!p.clone()) return 0;
  if (p.clone_slot_sn() == 0 || p.clone_region_sn() == 0 || p.clone_slot_addr().empty()) {
    return -error::kErrorKvInvalidParameters;
  }
  return CheckPeerInNetwork(p.clone_slot_addr(), cluster_network);
}

std::vector<int64_t> VersionSet(const google::protobuf::RepeatedField<int64_t>& versions) {
  std::vector<int64_t> set(versions.begin(), versions.end());
  std::sort(set.begin(), set.end());
  // std::unique drops only neighbouring duplicates, which is why the sort comes first.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

namespace {

// LBAs are 32-bit: no block lies past 2^32 blocks, whatever size the region
// claims, so the bitmaps never need more windows than that.
constexpr uint64_t kMaxWindows = (uint64_t{1} << 32) / kWindowBlocks;

uint64_t WindowCount(int64_t region_size) {
  if (region_size <= 0) return 0;
  // Rounds up so that a partial last window counts: 5 MiB gives 2 windows.
  return std::min(kMaxWindows, (static_cast<uint64_t>(region_size) + kWindowBytes - 1) / kWindowBytes);
}

}  // namespace

// The versions must be in ascending order, as VersionSet returns them, because Add searches them
// by bisection. bitmaps_ is sized from versions_, not from the moved-from parameter, which works
// because versions_ is declared, and so initialised, first.
VersionSetCapacity::VersionSetCapacity(int64_t region_size, std::vector<int64_t> version_set)
    : versions_(std::move(version_set)), window_count_(WindowCount(region_size)), bitmaps_(versions_.size()) {}

// With versions {5, 9}, version 5 falls in range 0, version 6 in range 1, and version 10 in none.
void VersionSetCapacity::Add(uint32_t lba, int64_t version, bool chunk_block) {
  if (!chunk_block || version < 1) return;
  // Range i holds the versions above a(i-1) up to a(i); range 0 starts at 1.
  auto it = std::lower_bound(versions_.begin(), versions_.end(), version);
  if (it == versions_.end()) return;
  Mark(static_cast<size_t>(it - versions_.begin()), lba / kWindowBlocks);
}

void VersionSetCapacity::AddBaseLba(uint32_t lba) {
  if (!versions_.empty()) Mark(0, lba / kWindowBlocks);
}

// Counts a window once per range, so blocks of two ranges in the same window add two. The caller
// must pass a range below the number of versions.
void VersionSetCapacity::Mark(size_t range, uint64_t window) {
  // This also returns for a region without windows, so the bitmap made below has at least one
  // word.
  if (window >= window_count_) return;
  auto& bits = bitmaps_[range];
  // One bit per window, rounded up to whole 64-bit words: 65 windows need 2 words.
  if (bits.empty()) bits.assign((window_count_ + 63) / 64, 0);
  uint64_t& word = bits[window / 64];
  uint64_t bit = uint64_t{1} << (window % 64);
  // A bit already set means this window was counted before, which keeps the running total exact
  // without a final scan.
  if (word & bit) return;
  word |= bit;
  ++windows_counted_;
}

// Whole windows are charged, so a single block accounts for 4 MiB.
int64_t VersionSetCapacity::CapacityBytes() const { return windows_counted_ * kWindowBytes; }

int CheckRegionsCapacityRequest(const slotserverpb::GetRegionsCapacityRequest& req) {
  return req.region_sns_size() == 0 ? -error::kErrorKvInvalidParameters : 0;
}

std::vector<int64_t> ChunkUsageRegions(const slotserverpb::GetRegionsCapacityRequest& req) {
  // Reuses the version set helper only for its sorting and removal of duplicates.
  return VersionSet(req.region_sns());
}

int64_t ResolveRegionChunkLimit(int64_t requested, int64_t configured) {
  if (requested >= 1) return requested;
  if (configured >= 1) return configured;
  return kDefaultRegionChunkLimit;
}

}  // namespace zelbo::tolm::kv::qn::proto
