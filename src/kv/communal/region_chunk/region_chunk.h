// Reads a byte window of a region straight from its chunks, given the block
// index of the window (as a peer's direct-read reply carries it): one chunk
// read per chunk extent, all issued at once; repeated extents are built in
// memory and blank ones read as zeros. Every chunk read is checked against
// its block metas before its data is kept. The caller is called back once,
// after every extent, on the thread of the last completion or inside
// ReadRegion itself.
//
// Both readers run on a thread that has its chunk client
// (chunk::GetTlsClient); completions come from that client's poll.
#pragma once

#include <cstdint>
#include <functional>

#include "common/async_concurrency.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/region_chunk/read_region_data.h"

namespace slotmsgpb {
class RegionBlockIndex;
}  // namespace slotmsgpb

namespace zelbo::tolm::kv::communal::regionchunk {

// The data is valid only during the call: merge or copy it there.
using ReadRegionCallback = std::function<void(int, const ReadRegionData&)>;

// The join of one ReadRegion: held by ReadRegion while it issues the reads
// and by every outstanding chunk completion.
class ReadRegionAsyncConcurrency : public common::AsyncConcurrency {
 public:
  explicit ReadRegionAsyncConcurrency(ReadRegionCallback callback) : callback_(std::move(callback)) {}

  // Calls the callback with the result and the data.
  void Finish(int result) override;

  ReadRegionData& data() { return data_; }

 private:
  ReadRegionData data_;
  ReadRegionCallback callback_;
};

// One read of `length` bytes at byte `offset` of a chunk, with their block
// metas, through the thread's chunk client; the client calls `_callback`
// once. A range that the client's 32-bit offsets and lengths cannot address
// is failed with -kErrorKvInvalidParameters rather than cut down to them.
void ReadChunk(uint64_t chunk_id, int64_t offset, uint64_t length, const chunk::ChunkClient::ReadOptions& options,
               const chunk::ChunkClient::ReadChunkCallback& _callback);

// Reads the window [offset, offset + length) of a region by its index and
// calls `_callback` exactly once: with 0, or with the first failure counted
// (a chunk read's code, or VerifyIO's). The window is the caller's
// precondition (ReadRegionData::Check). The index is checked before anything
// is read: every extent must have a kind, start inside the window and end by
// its last block (a chunk extent also within the chunk's 32-bit range);
// otherwise the callback gets -kErrorKvInvalidParameters and nothing is read.
void ReadRegion(int64_t offset, uint64_t length, const slotmsgpb::RegionBlockIndex& index,
                const chunk::ChunkClient::ReadOptions& options, const ReadRegionCallback& _callback);

// Whether a chunk client's code says that the chunk no longer exists (it
// may have been reclaimed since the index was read).
bool IsChunkNotFound(int code);

}  // namespace zelbo::tolm::kv::communal::regionchunk
