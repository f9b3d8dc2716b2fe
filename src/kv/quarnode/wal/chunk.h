// How the log reaches its chunks: the chunk agent (free functions over the
// calling thread's chunk client), the readers the replay uses to learn a
// chunk's final length and read it, and the appender that writes the current
// log chunk one append at a time.
//
// Nothing here retries or times out: every call makes one attempt and hands
// the outcome to its caller. Everything runs on the thread that owns the
// chunk client (the region's I/O worker); callbacks run there too, from the
// client's Completion or inside the call when the client answers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "kv/communal/chunk/chunk_client.h"

namespace zelbo::tolm::kv::qn::wal {

using IoSlice = common::IOSlice;
using ReadOptions = communal::chunk::ChunkClient::ReadOptions;
using AppendOptions = communal::chunk::ChunkClient::AppendOptions;

namespace chunkagent {

using AllocChunkCallback = communal::chunk::ChunkClient::AllocChunkCallback;
using SealChunkCallback = communal::chunk::ChunkClient::SealChunkCallback;
using ReadChunkCallback = communal::chunk::ChunkClient::ReadChunkCallback;
using AppendChunkCallback = communal::chunk::ChunkClient::AppendChunkCallback;
// (result, length, sealed)
using QueryChunkCallback = std::function<void(int, uint32_t, bool)>;

// Largest append, header included: 1 MiB for every chunk.
uint32_t GetMaxIOSize(uint64_t chunk_id);
// Chunk size of the chunk's pool, or the client's error. A pool not yet
// opened on this thread's client (the chunk was allocated on another
// thread) is opened here and asked again.
int GetChunkSize(uint64_t chunk_id);
// The client's stripe size for the chunk, passed on unchanged.
uint32_t GetStripeLength(uint64_t chunk_id);
// The longest append the client can carry to the chunk; 0: no bound known.
uint32_t GetMaxAppendLength(uint64_t chunk_id);

// The client's immediate return is dropped: every outcome reaches the
// callback.
void AllocChunk(int pool_id, int count, const AllocChunkCallback& callback);
void QueryChunk(uint64_t chunk_id, const QueryChunkCallback& callback);
void SealChunk(uint64_t chunk_id, uint32_t length, const SealChunkCallback& callback);
// Seals at the chunk's current length.
void SealChunk(uint64_t chunk_id, const SealChunkCallback& callback);
void ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
               const ReadChunkCallback& callback);
void AppendChunk(uint64_t chunk_id, const IoSlice& data, const IoSlice& meta, const AppendOptions& options,
                 AppendChunkCallback callback);

}  // namespace chunkagent

// Reads one chunk from offset 0 on. The operations' wrappers keep a plain
// pointer to the reader: the owner keeps it alive until they called back.
class ChunkReader {
 public:
  using ReadCallback = communal::chunk::ChunkClient::ReadChunkCallback;
  static constexpr uint64_t kMetaOnlyFlag = communal::chunk::ChunkClient::kReadMetaOnly;

  explicit ChunkReader(uint64_t chunk_id) : chunk_id_(chunk_id) {}
  virtual ~ChunkReader() = default;
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  virtual void Pread(uint32_t offset, uint32_t length, const ReadCallback& callback);
  // Reads `length` bytes at offset() and, on success, advances offset() by
  // the length asked for (meta-only reads deliver no data).
  virtual void Read(uint32_t length, const ReadCallback& callback);

  bool is_meta_only() const { return (options_.flags & kMetaOnlyFlag) != 0; }
  void set_meta_only(bool on) {
    if (on)
      options_.flags |= kMetaOnlyFlag;
    else
      options_.flags &= ~kMetaOnlyFlag;
  }
  uint64_t chunk_id() const { return chunk_id_; }
  uint32_t offset() const { return offset_; }
  const ReadOptions& options() const { return options_; }

 protected:
  uint64_t chunk_id_;
  uint32_t offset_ = 0;
  ReadOptions options_;
};

// A reader that reads only once a determination found the chunk sealed.
class SealedReader : public ChunkReader {
 public:
  enum class Sealed : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
  using DetermineCallback = std::function<void(int, uint32_t, bool)>;

  using ChunkReader::ChunkReader;

  // Reading a chunk not known to be sealed is fatal.
  void Pread(uint32_t offset, uint32_t length, const ReadCallback& callback) override;
  // Queries the chunk and reports (result, length, sealed); a failed query
  // leaves length 0 and the sealed state unknown.
  virtual void DetermineChunk(const DetermineCallback& callback);

  uint32_t length() const { return length_; }
  Sealed sealed() const { return sealed_; }

 protected:
  uint32_t length_ = 0;
  Sealed sealed_ = Sealed::kUnknown;
};

// A reader that seals a chunk still open (or missing) at its current length
// before reporting, so that the length it reports is final.
class ActiveSealReader : public SealedReader {
 public:
  using SealedReader::SealedReader;

  void DetermineChunk(const DetermineCallback& callback) override;
};

// Writer of the current log chunk: one append in flight at a time, one seal.
// The wrappers keep a plain pointer: the owner keeps the appender alive
// until its append and seal have called back.
class ChunkAppender {
 public:
  enum State : uint32_t {
    kAppendIdle = 0,
    kAppending = 1,
    kAppendFailed = 2,
    kSealing = 3,
    kSealed = 4,
  };
  // (result, chunk length after the append or sealed length)
  using Callback = std::function<void(int, unsigned int)>;

  ChunkAppender(uint64_t chunk_id, uint32_t chunk_size) : chunk_id_(chunk_id), chunk_size_(chunk_size) {}
  ChunkAppender(const ChunkAppender&) = delete;
  ChunkAppender& operator=(const ChunkAppender&) = delete;

  // Fatal unless is_writable(). On success length() grows by the data size;
  // a failure leaves the appender failed for good, except -kErrorNoMemory
  // (the memory store's budget) and -kErrorChunkDiskFull (a full store),
  // which stored nothing and leave the chunk writable. The callback may start the next append, or destroy the
  // appender: nothing of the appender is touched after it.
  void Append(const IoSlice& data, const IoSlice& meta, const AppendOptions& options, Callback callback);
  // Seals the chunk at its current length, once. A second call answers at
  // once: -kErrorMetaCacheSealing while the seal call runs, -kErrorChunkSealed afterwards.
  void SafeSeal(const Callback& callback);
  // The chunk's stripe length, asked once. 0 (not cached) when the client
  // gives 0 or a value of 2^31 or more, which is an error code in disguise.
  uint32_t GetStripeLen();
  // The longest append the client can carry to this chunk, asked until it
  // gives one; 0: no bound known.
  uint32_t GetMaxAppendLen();

  bool is_writable() const { return state_ == kAppendIdle && length_ != chunk_size_; }
  uint64_t chunk_id() const { return chunk_id_; }
  uint32_t chunk_size() const { return chunk_size_; }
  uint32_t length() const { return length_; }
  uint32_t state() const { return state_; }

 private:
  void Appended(int result, uint32_t written);

  uint64_t chunk_id_;
  uint32_t chunk_size_;
  uint32_t stripe_len_ = 0;
  uint32_t max_append_len_ = 0;
  uint32_t length_ = 0;
  uint32_t state_ = kAppendIdle;
  // The append in flight (there is one at most: Append asks for an idle
  // appender). Kept here, the client's callback captures only `this` and
  // fits std::function's inline storage: no allocation per append.
  uint32_t appending_size_ = 0;
  Callback append_done_;
};

}  // namespace zelbo::tolm::kv::qn::wal
