// Region positions and region metadata, spoken of in one way by every layer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::region::util {

// offset / 4096: a block-aligned byte offset as an LBA, or a block-aligned
// byte length as a block count. A negative or unaligned offset is a program
// error (the process stops); callers answer their own code for such input
// first.
uint32_t OffsetToLBA(int64_t offset);

// The largest region: 2^32 - 1 blocks, so that the LBA past its last block
// still fits 32 bits. A region of 2^32 blocks made by an earlier release
// keeps its size; its last block is out of range.
inline constexpr int64_t kMaxRegionSize = (int64_t{1} << 44) - 4096;
// The bytes of a region of `size` that reads and writes may reach.
inline int64_t AddressableSize(int64_t size) { return size < kMaxRegionSize ? size : kMaxRegionSize; }

// A set of versions for a log line, "{3, 5}" with `sep` ", ": past the
// first few, "..." and the count ("{1, 2, ..., 8, ...} (100000)"), for a
// caller names as many versions as its request holds.
std::string VersionsText(const std::set<int64_t>& versions, std::string_view sep);

// region_size is above 0 and a multiple of 4096.
bool AlignedRegionMeta(const slotdbpb::RegionMeta& meta);
// Whether stored metadata describes a usable region (same test).
bool ValidRegionMeta(const slotdbpb::RegionMeta& meta);

}  // namespace zelbo::tolm::kv::qn::region::util
