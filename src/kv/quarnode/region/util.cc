#include "kv/quarnode/region/util.h"

#include "common/block_size.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region::util {

using common::IsAlignedBlock;

uint32_t OffsetToLBA(int64_t offset) {
  TOLM_ASSERT(offset >= 0 && IsAlignedBlock(offset));
  return static_cast<uint32_t>(offset / TOLM_BLOCK_SIZE);
}

std::string VersionsText(const std::set<int64_t>& versions, std::string_view sep) {
  constexpr size_t kShown = 8;
  std::string out = "{";
  size_t n = 0;
  for (int64_t v : versions) {
    if (n > 0) out += sep;
    if (n++ == kShown) {
      out += "...";
      break;
    }
    out += std::to_string(v);
  }
  out += "}";
  if (versions.size() > kShown) out += " (" + std::to_string(versions.size()) + ")";
  return out;
}

bool AlignedRegionMeta(const slotdbpb::RegionMeta& meta) {
  // The remainder test is the round-up test without its overflow near INT64_MAX.
  return meta.region_size() > 0 && meta.region_size() % TOLM_BLOCK_SIZE == 0;
}

bool ValidRegionMeta(const slotdbpb::RegionMeta& meta) {
  if (meta.region_size() <= 0) return false;
  return AlignedRegionMeta(meta);
}

}  // namespace zelbo::tolm::kv::qn::region::util
