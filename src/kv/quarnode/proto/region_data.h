// Checks and reply builders of the region data rpcs (ReadRegion, WriteRegion,
// Discard, QueryServerConfig, SlotSubQueue). Each check returns 0 or the
// negative code the reply header carries; the handler runs them in the order
// given, with its own slot and region lookups in between as noted.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::proto {

// Checks of a read that need no region: -kErrorKvInvalidParameters for a negative version or
// offset, or a length that is not in 1..2^32-1 (the read path counts a
// read's length in 32 bits); -kErrorSSOffsetUnaligned for an offset and
// -kErrorSSLengthUnaligned for a length that is not a multiple of 512.
int CheckReadParams(const slotserverpb::ReadRegionRequest& req);

// A write's attachment must hold exactly `length` bytes, else -kErrorKvInvalidParameters. Runs on
// the RPC thread, before anything else.
int CheckWriteAttachment(const slotserverpb::WriteRegionRequest& req, uint64_t attachment_size);

// -kErrorKvInvalidParameters for a negative version, offset or length; -kErrorSSWriteZeroLength for length 0;
// -kErrorSSOffsetUnaligned for an offset and -kErrorSSLengthUnaligned for an end (offset + length) that is not a
// multiple of 512.
int CheckWriteParams(const slotserverpb::WriteRegionRequest& req);

// -kErrorKvInvalidParameters for a negative version or offset; -kErrorSSWriteZeroLength for a length below 1.
// Discards ask for no alignment.
int CheckDiscardParams(const slotserverpb::DiscardRequest& req);

// Range checks once the region is ready (after the closed and not-ready
// checks): -kErrorSSOffsetOutOfRange when offset is not below region_size, -kErrorSSLengthOutOfRange when the range
// ends past it. offset must be >= 0 and length >= 0; nothing overflows.
int CheckRegionRange(int64_t offset, int64_t length, int64_t region_size);

// The whole blocks inside a discard range: start rounded up, end rounded
// down; {0, 0} when no whole block lies inside.
struct BlockRange {
  int64_t offset = 0;
  int64_t length = 0;
};
BlockRange NarrowToBlocks(int64_t offset, int64_t length);

// QueryServerConfig's reply from the data-door address text ("ip:port", empty
// when the server has no address on the cluster network). io_addr holds the
// octets in dotted order on the wire; io_port is 0 unless the port is 1..65534.
void FillServerConfig(std::string_view data_address, slotserverpb::QueryServerConfigResponse* reply);

// SlotSubQueue's reply: one entry per (slot, sub-queue) pair and a header that
// is always present, holding the server's view version.
void FillSlotSubQueue(int64_t view_version, const std::vector<std::pair<int32_t, uint32_t>>& slot_queues,
                      slotserverpb::SlotSubQueueResponse* reply);

}  // namespace zelbo::tolm::kv::qn::proto
