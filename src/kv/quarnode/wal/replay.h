// Replay of a region's write-ahead log when the region is opened.
//
// The log is read back from the region's checkpoint chunk to the end of its
// last chunk; every block meta is checked, and the ops above the checkpoint
// LSN are handed to the region in batches (one batch per read) so that its
// index can be rebuilt. A full replay seals a chunk still open before it
// reads it and can then make the log front end that continues after the
// highest LSN found; a partial load reads sealed chunks only and stops at
// the first open one.
//
// The checkpoint and the chunk list are read on a thread of the general
// executor; everything else, and every call of the batch callback, runs on
// the region's I/O worker. One step of a load is pending at a time, so the
// object needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/buffer/ioslice.h"
#include "kv/quarnode/wal/chunk.h"
#include "kv/quarnode/wal/chunklist.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::wal {

// One chunk being loaded; shared by the steps and completions that work on it.
struct ChunkLoadContext {
  std::unique_ptr<SealedReader> reader;
  uint64_t chunk_id = 0;
  uint32_t sealed_length = 0;
  // The multi-block op being collected: blocks still expected (0: none),
  // chunk offset of its first block and its LSN. Kept here so that an op
  // may span two reads.
  uint32_t nremains = 0;
  uint32_t apart_offset = 0;
  int64_t apart_lsn = 0;
  int64_t header_lsn = 0;
  int32_t retries = 0;
};

class ReplayWAL : public std::enable_shared_from_this<ReplayWAL> {
 public:
  // (err, done, last_chunk, ops, max_lsn, max_version). Batches come with
  // err 0 and done false; then one final call (done true), or one failure
  // call (err negative), or nothing when a batch call returned false. The
  // result of a batch call says whether to go on.
  using IOBatchCallback = std::function<bool(int err, bool done, uint64_t last_chunk, std::vector<OpMeta>&& ops,
                                             int64_t max_lsn, int64_t max_version)>;
  using ChunkLoadContextPtr = std::shared_ptr<ChunkLoadContext>;

  // What one DecodeIO call works on.
  struct IOBlockDecodeContext {
    bool meta_only = false;
    uint64_t offset = 0;  // chunk offset of the next block
    common::IOSlice data;
    common::IOSlice metadata;
    int64_t max_lsn = 0;
    int64_t max_version = 0;
    std::vector<OpMeta> ops;
  };

  // Smallest effective read: the longest header run must fit the first read.
  static constexpr uint32_t kMinReadBatch = 1048576;
  // Delay of the n-th repetition of a state query: n times this.
  static constexpr int kRetryStepMs = 7;
  static constexpr int kMaxRetries = 2;

  explicit ReplayWAL(std::shared_ptr<WALMeta> wal_meta);
  ReplayWAL(const ReplayWAL&) = delete;
  ReplayWAL& operator=(const ReplayWAL&) = delete;

  // Start a full replay or a partial load and return before any chunk is
  // read. One load per object; a second one, or an empty callback, is fatal.
  void Replay(IOBatchCallback&& batch_callback);
  void PartialLoad(IOBatchCallback&& batch_callback);
  // After a successful full replay: the log front end whose next op gets the
  // LSN above the highest one found. Null otherwise (still running, stopped,
  // failed, or a partial load, whose open chunk may hold higher LSNs).
  std::shared_ptr<WAL> CreateWAL();

  int64_t region_sn() const;

  // Read size for a configured qn_wal_read_batch: whole blocks, at least
  // kMinReadBatch, at most what a 32-bit chunk range holds.
  static uint32_t ReadBatchSize(int64_t configured);

 private:
  void Start(IOBatchCallback&& batch_callback, bool partial);
  void StartLoad();
  int LoadCheckPoint();
  void IterateChunkList();
  void PrepareChunk(uint64_t chunk_id);
  ChunkLoadContextPtr NewChunkContext(uint64_t chunk_id) const;
  void DetermineChunk(const ChunkLoadContextPtr& ctx);
  void CheckChunk(const ChunkLoadContextPtr& _chunk_ctx, int err, bool sealed, uint32_t length);
  void RetryLater(const ChunkLoadContextPtr& ctx, int delay_ms);
  void LoadChunk(const ChunkLoadContextPtr& _chunk_ctx);
  // The chunk's readable data ends at `end`: a record still open there is
  // dropped as torn and the next chunk is loaded.
  void EndChunk(const ChunkLoadContextPtr& ctx, uint32_t end);
  void OnRead(const ChunkLoadContextPtr& ctx, uint32_t offset, uint32_t asked, int err, const common::IOSlice& data,
              const common::IOSlice& metas);
  void DecodeMeta(const ChunkLoadContextPtr& _chunk_ctx, uint32_t offset, uint32_t asked, common::IOSlice data,
                  common::IOSlice metadata);
  int DecodeHeader(const ChunkLoadContextPtr& _chunk_ctx, uint32_t* offset, common::IOSlice* data,
                   common::IOSlice* metadata);
  bool DecodeIO(const ChunkLoadContextPtr& _chunk_ctx, uint32_t offset, common::IOSlice data, common::IOSlice metadata);
  int DecodeIOBlock(const ChunkLoadContextPtr& _chunk_ctx, IOBlockDecodeContext* decode);

  bool CheckedBatch(int err, bool done, uint64_t chunk, std::vector<OpMeta>&& ops, int64_t lsn, int64_t version);
  bool DoneSuccess(uint64_t chunk, std::vector<OpMeta>&& ops, int64_t lsn, int64_t version) {
    return CheckedBatch(0, true, chunk, std::move(ops), lsn, version);
  }
  bool ReturnBatch(uint64_t chunk, std::vector<OpMeta>&& ops, int64_t lsn, int64_t version) {
    return CheckedBatch(0, false, chunk, std::move(ops), lsn, version);
  }
  void DoneFailed(int err, uint64_t chunk) { (void)CheckedBatch(err, false, chunk, {}, 0, 0); }
  // Runs `step` on the region's I/O worker. When the worker refuses it, the
  // load fails with -kErrorKvShutdown on the calling thread.
  void PostToWorker(std::function<void(ReplayWAL*)> step);
  void UpdateMaxLSN(int64_t lsn) {
    if (lsn > max_lsn_) max_lsn_ = lsn;
  }
  void UpdateMaxVersion(int64_t version) {
    if (version > max_version_) max_version_ = version;
  }

  std::shared_ptr<WALMeta> wal_meta_;
  IOBatchCallback batch_;
  bool partial_ = false;
  bool done_ = false;
  int32_t error_ = 0;
  ChunkList chunk_list_;
  int64_t checkpoint_lsn_ = 0;
  int64_t last_lsn_ = 0;
  uint64_t last_chunk_ = 0;
  int64_t max_lsn_ = 0;
  int64_t max_version_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::wal
