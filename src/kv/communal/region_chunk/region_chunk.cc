#include "kv/communal/region_chunk/region_chunk.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/block_size.h"
#include "common/error.h"
#include "slotmsgpb.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::regionchunk {

namespace {

using common::BLOCK_SIZE;
constexpr uint64_t kChunkAddressLimit = std::numeric_limits<uint32_t>::max();
// A repeated extent is built from copies of this many bytes of its pattern
// at least, rather than pattern by pattern.
constexpr size_t kRepeatUnit = 65536;

// Blocks of the window that the extent fills.
uint64_t ExtentBlocks(const slotmsgpb::RegionBlockExtent& extent) {
  const int64_t length = extent.length();
  if (extent.region_block().has_repeated() && length < 1) return 1;
  return length > 0 ? (static_cast<uint64_t>(length) + BLOCK_SIZE - 1) / BLOCK_SIZE : 0;
}

// The index comes from a peer: an extent that would break an assertion of
// the read, make it allocate past the window or read where the chunk
// client's 32-bit range cannot reach is refused before anything is read.
bool ExtentFits(const ReadRegionData& data, uint32_t lba, const slotmsgpb::RegionBlockExtent& extent) {
  const slotdbpb::RegionBlock& block = extent.region_block();
  if (block.block_case() == slotdbpb::RegionBlock::BLOCK_NOT_SET) return false;
  if (lba < data.first_lba() || lba >= data.last_lba()) return false;
  if (extent.length() > 0 && static_cast<uint64_t>(extent.length()) > data.aligned_size()) return false;
  if (uint64_t{lba} + ExtentBlocks(extent) > data.last_lba()) return false;
  if (block.has_chunk()) {
    if (extent.length() < 0) return false;
    if (uint64_t{block.chunk().chunk_lba()} * BLOCK_SIZE > kChunkAddressLimit) return false;
  }
  return true;
}

// `n` bytes of the pattern repeated, cut short at the end; zeros for an
// empty pattern.
common::IOSlice Repeat(const std::string& sequence, uint64_t n) {
  common::IOSlice out;
  if (!sequence.empty()) {
    std::string unit = sequence;
    while (unit.size() < kRepeatUnit && unit.size() < n) unit += sequence;
    while (out.size() < n) out.append(unit);
  }
  out.resize(n);
  return out;
}

}  // namespace

void ReadRegionAsyncConcurrency::Finish(int result) { callback_(result, data_); }

void ReadChunk(uint64_t chunk_id, int64_t offset, uint64_t length, const chunk::ChunkClient::ReadOptions& options,
               const chunk::ChunkClient::ReadChunkCallback& _callback) {
  TOLM_ASSERT(_callback);
  std::shared_ptr<chunk::ChunkClient> chunk_client = chunk::GetTlsClient();
  TOLM_ASSERT(chunk_client);
  if (offset < 0 || static_cast<uint64_t>(offset) > kChunkAddressLimit || length > kChunkAddressLimit) {
    TLOG_LIMIT(kv_logger, error, 10, 5, "chunk read of chunk {} at {} length {} outside the chunk range.", chunk_id,
               offset, length);
    _callback(-error::kErrorKvInvalidParameters, common::IOSlice(), common::IOSlice());
    return;
  }
  chunk_client->ReadChunk(chunk_id, static_cast<uint32_t>(offset), static_cast<uint32_t>(length), options, _callback);
}

void ReadRegion(int64_t offset, uint64_t length, const slotmsgpb::RegionBlockIndex& index,
                const chunk::ChunkClient::ReadOptions& options, const ReadRegionCallback& _callback) {
  TOLM_ASSERT(_callback);
  auto join = std::make_shared<ReadRegionAsyncConcurrency>(_callback);
  ReadRegionData& data = join->data();
  data.Init(offset, length);
  data.Check();

  const auto& extents = index.index_map();
  for (const auto& [lba, extent] : extents) {
    if (!ExtentFits(data, lba, extent)) {
      TLOG_LIMIT(kv_logger, error, 10, 5,
                 "invalid region block index: extent at lba {} kind {} length {} does not fit window [{}, {}).", lba,
                 static_cast<int>(extent.region_block().block_case()), extent.length(), data.first_lba(),
                 data.last_lba());
      join->Finish(-error::kErrorKvInvalidParameters);
      return;
    }
  }
  if (extents.empty()) {
    join->Finish(0);
    return;
  }

  // Fixed before the first read: a read that completes at once must not end
  // the join early.
  join->set_total(static_cast<int32_t>(extents.size()));
  for (const auto& [lba, extent] : extents) {
    const slotdbpb::RegionBlock& block = extent.region_block();
    if (block.has_chunk()) {
      const auto block_count = static_cast<uint32_t>(extent.length() / BLOCK_SIZE);
      ReadChunk(block.chunk().chunk_id(), int64_t{block.chunk().chunk_lba()} * BLOCK_SIZE,
                static_cast<uint64_t>(extent.length()), options,
                [lba = lba, join, block_count](int result, const common::IOSlice& bytes, const common::IOSlice& meta) {
                  if (result == 0) result = VerifyIO(lba, block_count, bytes, meta, false);
                  if (result == 0) join->data().PutPiece(lba, bytes);
                  join->Done(result);
                });
    } else if (block.has_repeated()) {
      const uint64_t n = extent.length() < 1 ? BLOCK_SIZE : static_cast<uint64_t>(extent.length());
      data.PutPiece(lba, Repeat(block.repeated().sequence(), n));
      join->Done(0);
    } else {
      TOLM_ASSERT(extent.region_block().has_blank());
      join->Done(0);
    }
  }
}

bool IsChunkNotFound(int code) {
  return code == -error::kErrorChunkNotExist || code == -error::kErrorChunkAlreadyDeleted;
}

}  // namespace zelbo::tolm::kv::communal::regionchunk
