#include "kv/quarnode/wal/chunk.h"

#include <memory>
#include <utility>

#include "common/error.h"
#include "store/client/common/cc_types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

namespace {

// A shared copy of the thread's client, held for one call.
std::shared_ptr<communal::chunk::ChunkClient> Client() {
  std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
  TOLM_ASSERT(client);
  return client;
}

constexpr uint32_t kMaxIOSize = 1048576;
// A stripe size this large is a negative client error read as unsigned.
constexpr uint32_t kMaxStripeLen = 0x80000000u;

}  // namespace

namespace chunkagent {

uint32_t GetMaxIOSize(uint64_t /*chunk_id*/) { return kMaxIOSize; }

int GetChunkSize(uint64_t chunk_id) {
  auto client = Client();
  int size = client->GetChunkSize(chunk_id);
  if (size != -error::kErrorChunkClientPoolNotOpened) return size;
  // Chunks are allocated on whichever worker ran the refill; the pool may
  // never have been opened on this one.
  store::cc::PoolInfo info;
  const int r = client->OpenPool(static_cast<int>(store::cc::GetPoolId(chunk_id)), &info);
  if (r != 0) return r;
  return client->GetChunkSize(chunk_id);
}

uint32_t GetStripeLength(uint64_t chunk_id) { return Client()->GetStripeSize(chunk_id); }

uint32_t GetMaxAppendLength(uint64_t chunk_id) { return Client()->GetMaxAppendSize(chunk_id); }

void AllocChunk(int pool_id, int count, const AllocChunkCallback& callback) {
  (void)Client()->AllocChunk(pool_id, count, AllocChunkCallback(callback));
}

void QueryChunk(uint64_t chunk_id, const QueryChunkCallback& callback) {
  (void)Client()->QueryChunk(
      chunk_id, [callback](int r, const store::cc::ChunkInfo& info) { callback(r, info.length, info.sealed); });
}

void SealChunk(uint64_t chunk_id, uint32_t length, const SealChunkCallback& callback) {
  (void)Client()->SealChunk(chunk_id, length, SealChunkCallback(callback));
}

void SealChunk(uint64_t chunk_id, const SealChunkCallback& callback) { SealChunk(chunk_id, 0, callback); }

void ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
               const ReadChunkCallback& callback) {
  (void)Client()->ReadChunk(chunk_id, offset, length, options, ReadChunkCallback(callback));
}

// Callbacks are moved down, never copied: each copy of an append's callback
// chain would allocate its captures again.
void AppendChunk(uint64_t chunk_id, const IoSlice& data, const IoSlice& meta, const AppendOptions& options,
                 AppendChunkCallback callback) {
  (void)Client()->AppendChunk(chunk_id, data, meta, options, std::move(callback));
}

}  // namespace chunkagent

// --- readers ---

void ChunkReader::Pread(uint32_t offset, uint32_t length, const ReadCallback& callback) {
  chunkagent::ReadChunk(chunk_id_, offset, length, options_, callback);
}

void ChunkReader::Read(uint32_t length, const ReadCallback& callback) {
  Pread(offset_, length, [this, length, callback](int r, const IoSlice& data, const IoSlice& meta) {
    // The length asked for: a meta-only read delivers no data.
    if (r == 0) offset_ += length;
    callback(r, data, meta);
  });
}

void SealedReader::Pread(uint32_t offset, uint32_t length, const ReadCallback& callback) {
  TOLM_ASSERT(sealed_ == Sealed::kTrue ? true : false);
  ChunkReader::Pread(offset, length, callback);
}

void SealedReader::DetermineChunk(const DetermineCallback& callback) {
  chunkagent::QueryChunk(chunk_id_, [this, callback](int r, uint32_t length, bool sealed) {
    if (r != 0) {
      length_ = 0;
      sealed_ = Sealed::kUnknown;
    } else {
      length_ = length;
      sealed_ = sealed ? Sealed::kTrue : Sealed::kFalse;
    }
    callback(r, length, sealed);
  });
}

void ActiveSealReader::DetermineChunk(const DetermineCallback& callback) {
  SealedReader::DetermineChunk([this, callback](int r, uint32_t length, bool sealed) {
    if (!((r == 0 && !sealed) || r == -error::kErrorChunkNotExist)) {
      callback(r, length, sealed);
      return;
    }
    chunkagent::SealChunk(chunk_id_, [this, callback](int seal_r, uint32_t sealed_len) {
      // Sealed by another writer since the query (a slot's old owner
      // closing): the chunk store answers "already sealed" with the final
      // length, the same outcome as "chunk is sealed".
      if (seal_r == -error::kErrorChunkSealRepeated) seal_r = -error::kErrorChunkSealed;
      if (seal_r == 0 || seal_r == -error::kErrorChunkSealed) {
        length_ = sealed_len;
        sealed_ = Sealed::kTrue;
      } else if (seal_r == -error::kErrorChunkNotExist || seal_r == -error::kErrorChunkAlreadyDeleted ||
                 seal_r == -error::kErrorChunkPartiallyPurged) {
        // Gone for good: closed, with nothing to read.
        length_ = 0;
        sealed_ = Sealed::kTrue;
      } else {
        length_ = 0;
        sealed_ = Sealed::kUnknown;
      }
      callback(seal_r, sealed_len, sealed_ == Sealed::kTrue);
    });
  });
}

// --- appender ---

void ChunkAppender::Append(const IoSlice& data, const IoSlice& meta, const AppendOptions& options, Callback callback) {
  TOLM_ASSERT(is_writable());
  appending_size_ = static_cast<uint32_t>(data.size());
  append_done_ = std::move(callback);
  state_ = kAppending;
  // Set up before the call: the client may answer inside it.
  chunkagent::AppendChunk(chunk_id_, data, meta, options, [this](int r, uint32_t written) { Appended(r, written); });
}

void ChunkAppender::Appended(int r, uint32_t written) {
  if (r == 0) length_ += appending_size_;
  // A seal started meanwhile stays in force: the chunk must never become
  // writable (or sealable) again. A full store stored nothing: the retry
  // goes to this chunk, or the client refuses it (-12312) when some
  // replica took the bytes after all.
  if (state_ == kAppending) {
    const bool unchanged = r == 0 || r == -error::kErrorNoMemory || r == -error::kErrorChunkDiskFull;
    state_ = unchanged ? kAppendIdle : kAppendFailed;
  }
  // Moved out first: the callback may start the next append here, or let
  // the appender go.
  Callback done = std::move(append_done_);
  done(r, written);
}

void ChunkAppender::SafeSeal(const Callback& callback) {
  if (state_ == kSealing) {
    callback(-error::kErrorMetaCacheSealing, length_);
    return;
  }
  if (state_ == kSealed) {
    callback(-error::kErrorChunkSealed, length_);
    return;
  }
  state_ = kSealing;
  chunkagent::SealChunk(chunk_id_, callback);
  state_ = kSealed;
}

uint32_t ChunkAppender::GetStripeLen() {
  if (stripe_len_ != 0) return stripe_len_;
  const uint32_t len = chunkagent::GetStripeLength(chunk_id_);
  if (len == 0 || len >= kMaxStripeLen) return 0;
  stripe_len_ = len;
  return stripe_len_;
}

uint32_t ChunkAppender::GetMaxAppendLen() {
  if (max_append_len_ == 0) max_append_len_ = chunkagent::GetMaxAppendLength(chunk_id_);
  return max_append_len_;
}

}  // namespace zelbo::tolm::kv::qn::wal
