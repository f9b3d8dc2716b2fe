/*
 * Converts GC block counts and job levels, vets the host a new GC job names, and paces the region
 * starts of a full GC; no function here keeps state between calls.
 */
#include "kv/quarnode/proto/gc_messages.h"

#include <algorithm>

#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {

int64_t GcBlocksToBytes(int32_t blocks) { return static_cast<int64_t>(blocks) * kBlockSize; }

int32_t GcLevelForGcServer(int32_t level) {
  return level > slotserverpb::kNormalBitmap ? slotserverpb::kNormalBitmap : level;
}

int32_t ApplyGcBitmapRule(int32_t level, bool bitmap_initialised) {
  if (bitmap_initialised) return level;
  if (level == slotserverpb::kIdle) return slotserverpb::kIdleBitmap;
  if (level == slotserverpb::kNormal) return slotserverpb::kNormalBitmap;
  return level;
}

int CheckNewGcHost(const slotserverpb::NewGcRequest& req, std::string_view cluster_network) {
  return CheckPeerInNetwork(req.gc_host(), cluster_network);
}

int64_t FullGcSpacingMs(uint64_t regions) {
  // Guards the division below.
  if (regions == 0) return 0;
  // The division truncates, so 3 regions give 166666 ms; above 50000 regions the floor of 10
  // decides.
  return std::max<int64_t>(10, static_cast<int64_t>(500000 / regions));
}

}  // namespace zelbo::tolm::kv::qn::proto
