/*
 * Validates region reads, writes and discards, narrows discards to whole blocks, and fills two
 * replies. The checks keep no state and return at the first failure, so the order of their tests
 * decides which code a request with several errors gets. The parameter checks must come before
 * CheckRegionRange, which relies on non-negative values.
 */
#include "kv/quarnode/proto/region_data.h"

#include <limits>

#include "kv/quarnode/proto/peer_address.h"
#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {

int CheckReadParams(const slotserverpb::ReadRegionRequest& req) {
  if (req.version() < 0 || req.offset() < 0) return -error::kErrorKvInvalidParameters;
  // Lengths of 2^32 and more would wrap in the read path; negative lengths
  // would turn into about 4 GiB there.
  if (req.length() <= 0 || req.length() >= (int64_t{1} << 32)) return -error::kErrorKvInvalidParameters;
  if (req.offset() % kSectorSize != 0) return -error::kErrorSSOffsetUnaligned;
  if (req.length() % kSectorSize != 0) return -error::kErrorSSLengthUnaligned;
  return 0;
}

int CheckWriteAttachment(const slotserverpb::WriteRegionRequest& req, uint64_t attachment_size) {
  // The sign is tested before the cast, because -1 would become 2^64 - 1 and could equal an
  // attachment size.
  if (req.length() < 0 || static_cast<uint64_t>(req.length()) != attachment_size) {
    return -error::kErrorKvInvalidParameters;
  }
  return 0;
}

int CheckWriteParams(const slotserverpb::WriteRegionRequest& req) {
  if (req.version() < 0 || req.offset() < 0 || req.length() < 0) return -error::kErrorKvInvalidParameters;
  if (req.length() == 0) return -error::kErrorSSWriteZeroLength;
  if (req.offset() % kSectorSize != 0) return -error::kErrorSSOffsetUnaligned;
  // (offset + length) mod 512 without forming the sum.
  if ((req.offset() % kSectorSize + req.length() % kSectorSize) % kSectorSize != 0) {
    return -error::kErrorSSLengthUnaligned;
  }
  return 0;
}

int CheckDiscardParams(const slotserverpb::DiscardRequest& req) {
  if (req.version() < 0 || req.offset() < 0) return -error::kErrorKvInvalidParameters;
  if (req.length() <= 0) return -error::kErrorSSWriteZeroLength;
  return 0;
}

int CheckRegionRange(int64_t offset, int64_t length, int64_t region_size) {
  if (offset >= region_size) return -error::kErrorSSOffsetOutOfRange;
  // offset is below region_size here, so the subtraction cannot overflow as offset + length could.
  // With offset 4096 and size 8192, 4096 bytes remain and a length of 4097 is refused.
  if (length > region_size - offset) return -error::kErrorSSLengthOutOfRange;
  return 0;
}

BlockRange NarrowToBlocks(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0) return {};
  // An end past int64 is capped at the maximum instead of overflowing.
  int64_t end =
      length > std::numeric_limits<int64_t>::max() - offset ? std::numeric_limits<int64_t>::max() : offset + length;
  int64_t start = offset % kBlockSize == 0 ? offset : offset - offset % kBlockSize;
  if (start != offset) {
    if (start > std::numeric_limits<int64_t>::max() - kBlockSize) return {};
    start += kBlockSize;
  }
  // For offset 1000 and length 12000, start rises to 4096 and end drops from 13000 to 12288,
  // leaving 8192 bytes.
  end -= end % kBlockSize;
  // Rounding can make the bounds meet or cross: offset 100 with length 4000 gives 4096 for both.
  if (start >= end) return {};
  return {start, end - start};
}

void FillServerConfig(std::string_view data_address, slotserverpb::QueryServerConfigResponse* reply) {
  PeerAddress addr = ParsePeerAddress(data_address);
  // The fixed32 holds the octets as they lie in memory in network order:
  // a.b.c.d reads as a + b*2^8 + c*2^16 + d*2^24 on every host.
  uint32_t a = addr.ip >> 24, b = (addr.ip >> 16) & 0xFF, c = (addr.ip >> 8) & 0xFF, d = addr.ip & 0xFF;
  reply->set_io_addr(a | (b << 8) | (c << 16) | (d << 24));
  reply->set_io_port(addr.port);
}

void FillSlotSubQueue(int64_t view_version, const std::vector<std::pair<int32_t, uint32_t>>& slot_queues,
                      slotserverpb::SlotSubQueueResponse* reply) {
  auto* map = reply->mutable_slot_subqueue();
  // A slot listed twice keeps its last queue.
  for (const auto& [slot, queue] : slot_queues) (*map)[slot] = queue;
  // mutable_header creates the header even when the view version is 0.
  reply->mutable_header()->set_view_version(view_version);
}

}  // namespace zelbo::tolm::kv::qn::proto
