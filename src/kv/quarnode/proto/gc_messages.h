// Helpers of the GC service messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::proto {

// Bytes of valid data that a GC record reports (a count of 4096-byte blocks),
// computed in 64 bits.
int64_t GcBlocksToBytes(int32_t blocks);

// The job level sent to the GC server, whose protocol has the same six values:
// numbers above kNormalBitmap go out as kNormalBitmap.
int32_t GcLevelForGcServer(int32_t level);

// Every job start turns kIdle into kIdleBitmap and kNormal into kNormalBitmap
// when the region's garbage bitmap is not initialised.
int32_t ApplyGcBitmapRule(int32_t level, bool bitmap_initialised);

// NewGc makes the server open a stream to gc_host and hand it the region's
// index: the host must be "ip:port" inside cluster_network, else -kErrorKvInvalidParameters.
int CheckNewGcHost(const slotserverpb::NewGcRequest& req, std::string_view cluster_network);

// StartFullGc spreads N region starts over 500 s, at least 10 ms apart: the
// k-th region (k from 1) starts k spacings after the request.
int64_t FullGcSpacingMs(uint64_t regions);

}  // namespace zelbo::tolm::kv::qn::proto
