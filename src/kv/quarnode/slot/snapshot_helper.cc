/*
 * Sorts block versions into the ranges of the requested versions and counts what each range holds.
 * One class collects distinct extents, in any order after Init, and sums them in Capacity; the
 * other counts LBAs over one ascending scan that must end with Finish.
 */
#include "kv/quarnode/slot/snapshot_helper.h"

#include <utility>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

int64_t RangeOfVersion(const std::set<int64_t>& versions, int64_t version) {
  if (version < 1) return 0;
  auto it = versions.lower_bound(version);
  return it == versions.end() ? 0 : *it;
}

void VersionRangeValid4MLbaHelper::Init(int64_t region_sn, std::set<int64_t> versions,
                                        const std::set<uint32_t>& base_lbas) {
  versions_ = std::move(versions);
  range_extents_.clear();
  // Every requested version gets an entry, even with no extents, since AddExtent drops a range
  // that has none.
  for (int64_t v : versions_) range_extents_[v];
  if (!versions_.empty()) {
    auto& lowest = range_extents_[*versions_.begin()];
    for (uint32_t lba : base_lbas) lowest.insert(lba >> kExtentShift);
  }
  region_sn_ = region_sn;
}

void VersionRangeValid4MLbaHelper::AddExtent(int64_t range, uint32_t lba) {
  auto it = range_extents_.find(range);
  if (it == range_extents_.end()) return;
  it->second.insert(lba >> kExtentShift);
}

int64_t VersionRangeValid4MLbaHelper::Capacity() const {
  // A line per range for the first few; the rest, as many as the caller
  // named versions, in one.
  constexpr size_t kLogged = 8;
  int64_t total = 0;
  int64_t rest = 0;
  size_t n = 0;
  for (const auto& [version, extents] : range_extents_) {
    const int64_t count = static_cast<int64_t>(extents.size());
    if (n++ < kLogged) {
      TLOG_INFO(slot_logger, "capacity computer, 4Mlba num, region={}version: {}, count={}", region_sn_, version,
                count);
    } else {
      rest += count;
    }
    // An extent hit in two ranges adds 2 to the sum: sets are distinct only within a range.
    total += count;
  }
  if (n > kLogged) {
    // n has counted every range by now, so 100000 versions report 99992 more.
    TLOG_INFO(slot_logger, "capacity computer, 4Mlba num, region={}: {} versions more up to {}, count={}", region_sn_,
              n - kLogged, range_extents_.rbegin()->first, rest);
  }
  return total;
}

VersionRangeValidLbaHelper::VersionRangeValidLbaHelper(const std::map<int64_t, int64_t>& versions) {
  for (const auto& [version, count] : versions) {
    versions_.insert(version);
    range_lba_counts_[version] = 0;
  }
}

void VersionRangeValidLbaHelper::BeginLba(uint32_t lba) {
  // LBA 0 first returns here as last_lba_ starts at 0, which loses nothing because no hits are
  // pending yet.
  if (lba <= last_lba_) return;
  Finish();
  last_lba_ = lba;
}

void VersionRangeValidLbaHelper::Finish() {
  for (int64_t range : lba_ranges_) ++range_lba_counts_[range];
  lba_ranges_.clear();
}

}  // namespace zelbo::tolm::kv::qn
