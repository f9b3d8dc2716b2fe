// Region positions and region metadata, spoken of in one way by every layer.
#pragma once

#include <cstdint>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::region::util {

// offset / 4096: a block-aligned byte offset as an LBA, or a block-aligned
// byte length as a block count. A negative or unaligned offset is a program
// error (the process stops); callers answer their own code for such input
// first.
uint32_t OffsetToLBA(int64_t offset);

// region_size is above 0 and a multiple of 4096.
bool AlignedRegionMeta(const slotdbpb::RegionMeta& meta);
// Whether stored metadata describes a usable region (same test).
bool ValidRegionMeta(const slotdbpb::RegionMeta& meta);

}  // namespace zelbo::tolm::kv::qn::region::util
