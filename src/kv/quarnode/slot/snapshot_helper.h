// Per-call state of the region capacity counts of SlotDB: which requested
// version's range a block version falls in, and what each range has seen.
//
// The range of a requested version holds every version above the next lower
// requested one up to itself (the lowest one's range starts at 1); a version
// above the highest requested one lies in no range. The requested versions
// come from clients, so a range is found in the ordered set, never through a
// table with one entry per version number.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace zelbo::tolm::kv::qn {

// The requested version whose range holds `version`; 0 when none does.
int64_t RangeOfVersion(const std::set<int64_t>& versions, int64_t version);

// The 4 MiB extents (1024 LBAs) that hold a chunk block, per range.
class VersionRangeValid4MLbaHelper {
 public:
  static constexpr int kExtentShift = 10;

  // Takes the requested versions; the base LBAs' extents go to the lowest
  // one's range.
  void Init(int64_t region_sn, std::set<int64_t> versions, const std::set<uint32_t>& base_lbas);
  // The range of `version`; 0 when none.
  int64_t RangeOf(int64_t version) const { return RangeOfVersion(versions_, version); }
  // Marks the LBA's extent in the range (one of the requested versions).
  void AddExtent(int64_t range, uint32_t lba);
  // The sum over the ranges of the extents they hold; logs one line per
  // range, for the first few, and one for the rest.
  int64_t Capacity() const;

 private:
  int64_t region_sn_ = 0;
  std::set<int64_t> versions_;
  // Extent numbers hit per range. Sized by what is hit, so regions of any
  // size count right (a fixed bitmap would end at 32 GiB).
  std::map<int64_t, absl::flat_hash_set<uint32_t>> range_extents_;
};

// The LBAs with a chunk block, per range, for one forward scan: an LBA
// counts once in each range it has a chunk block in.
class VersionRangeValidLbaHelper {
 public:
  // The keys of `versions` are the requested versions; each starts at 0.
  explicit VersionRangeValidLbaHelper(const std::map<int64_t, int64_t>& versions);

  int64_t RangeOf(int64_t version) const { return RangeOfVersion(versions_, version); }
  // Counts the ranges hit by the LBA before `lba` once a higher LBA begins.
  void BeginLba(uint32_t lba);
  // A chunk block of the LBA under scan in the range.
  void Hit(int64_t range) {
    // An LBA's versions come in order, and so do their ranges: the last one
    // is nearly always the one to look at.
    if (!lba_ranges_.empty() && lba_ranges_.back() == range) return;
    if (std::find(lba_ranges_.begin(), lba_ranges_.end(), range) == lba_ranges_.end()) lba_ranges_.push_back(range);
  }
  // Counts the last LBA's ranges; call once after the scan.
  void Finish();
  const std::map<int64_t, int64_t>& range_lba_counts() const { return range_lba_counts_; }

 private:
  std::set<int64_t> versions_;
  int64_t last_lba_ = 0;
  // Ranges hit by the LBA under scan: a few, kept without a node each.
  std::vector<int64_t> lba_ranges_;
  std::map<int64_t, int64_t> range_lba_counts_;
};

}  // namespace zelbo::tolm::kv::qn
