/*
 * Loads a region's log as a chain of asynchronous steps, each of which starts the next one or ends
 * the load. Start sends the checkpoint lookup to the general executor, after which
 * IterateChunkList takes the chunks in list order. For each chunk the state query answered in
 * CheckChunk comes first; then LoadChunk, OnRead and DecodeMeta go round once per read until the
 * chunk ends. The chunk context carries a half-read op from one read to the next, while last_lsn_
 * carries the LSN chain across chunks. Results leave through CheckedBatch, whose done_ and error_
 * marks decide whether CreateWAL hands out a log.
 */
#include "kv/quarnode/wal/replay.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/wal.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

namespace {

// "[a, b, c]"
std::string FormatIds(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

// One past the last LBA a block meta can name.
constexpr uint64_t kReplayLbaLimit = uint64_t{1} << 32;
// The largest whole-block range a 32-bit chunk read can ask for.
constexpr int64_t kMaxReadBatch = 0xFFFFF000;

// CheckChunk still reads such a chunk when a sealed length came with the error. Without one, a
// partial load ends there as a success and a full replay fails.
bool IsChunkGone(int err) {
  return err == -error::kErrorChunkNotExist || err == -error::kErrorChunkAlreadyDeleted ||
         err == -error::kErrorChunkPartiallyPurged;
}

}  // namespace

ReplayWAL::ReplayWAL(std::shared_ptr<WALMeta> wal_meta) : wal_meta_(std::move(wal_meta)) {}

// The region number is the first eight bytes of the user tag, so it has to stay at the front of
// that layout. memcpy avoids any demand on the tag's alignment.
int64_t ReplayWAL::region_sn() const {
  TOLM_ASSERT(wal_meta_);
  int64_t sn = 0;
  std::memcpy(&sn, wal_meta_->user_tag(), sizeof(sn));
  return sn;
}

// With 4096-byte blocks, 2000000 is rounded down to 1998848, while 500000 becomes 499712 and is
// then raised to 1048576. Zero and negative settings give the minimum as well.
uint32_t ReplayWAL::ReadBatchSize(int64_t configured) {
  if (configured <= 0) return kMinReadBatch;
  // The cap has to come before the cast to 32 bits: 5000000000 becomes 4294963200 here instead of
  // being cut to its low bits.
  int64_t v = std::min(configured, kMaxReadBatch);
  // Reads of part of a block return metas that are not whole, and a first
  // read shorter than the header run would decode header blocks as IO blocks.
  v -= v % kBlockSize;
  return static_cast<uint32_t>(std::max<int64_t>(v, kMinReadBatch));
}

void ReplayWAL::Replay(IOBatchCallback&& batch_callback) { Start(std::move(batch_callback), false); }

void ReplayWAL::PartialLoad(IOBatchCallback&& batch_callback) { Start(std::move(batch_callback), true); }

void ReplayWAL::Start(IOBatchCallback&& batch_callback, bool partial) {
  TOLM_ASSERT(batch_callback);
  // batch_ doubles as the mark of a started load: it is not cleared when the load ends, so an
  // object cannot be used twice.
  TOLM_ASSERT(wal_meta_ && !batch_);
  TLOG_INFO(slot_logger, "region={}", region_sn());
  batch_ = std::move(batch_callback);
  partial_ = partial;
  common::Executor* executor = wal_meta_->general_executor();
  // The object must already be owned by a shared_ptr. Each pending step holds such a reference, so
  // the caller may drop its own while the load runs.
  auto self = shared_from_this();
  // On a refusal the failure callback runs inside this call, before Replay or PartialLoad returns.
  if (executor != nullptr && executor->DoExecute("", 0, [self] { self->StartLoad(); })) return;
  TLOG_ERROR(slot_logger, "replay region={}: the executor refused the load.", region_sn());
  DoneFailed(-error::kErrorKvShutdown, 0);
}

// The hand-over to the worker comes last, so checkpoint_lsn_, max_lsn_ and chunk_list_ are filled
// in before the worker looks at them.
void ReplayWAL::StartLoad() {
  const int r = LoadCheckPoint();
  // The region is owned by its worker: every call, this failure included,
  // reaches the callback there.
  PostToWorker([r](ReplayWAL* self) {
    if (r != 0) {
      self->DoneFailed(r, 0);
    } else {
      self->IterateChunkList();
    }
  });
}

// Returns 0 with chunk_list_ holding the chunks to read, possibly none, or the error that ends the
// load. The list is taken to be in log order, since a checkpoint chunk selects itself and all that
// follows it.
int ReplayWAL::LoadCheckPoint() {
  TOLM_ASSERT(wal_meta_);
  const int64_t region = region_sn();
  uint64_t checkpoint_chunk = 0;
  int64_t checkpoint_lsn = 0;
  int r = wal_meta_->GetCheckPoint(&checkpoint_chunk, &checkpoint_lsn);
  if (r != 0) {
    TLOG_ERROR(slot_logger, "get region={} checkpoint failed: err={}", region, common::Error(r));
    return r;
  }
  std::vector<uint64_t> ids;
  r = wal_meta_->LoadChunkList(&ids);
  if (r != 0) {
    TLOG_ERROR(slot_logger, "load region={} chunk list failed: err={}", region, common::Error(r));
    return r;
  }
  const std::string listed = FormatIds(ids);
  TLOG_INFO(slot_logger, "region={}, checkpoint: lsn={}, last chunk={}; {} chunks: {}", region, checkpoint_lsn,
            checkpoint_chunk, ids.size(), listed);
  // DecodeIOBlock drops ops up to this LSN. It also counts as the highest LSN seen, so a log
  // without newer ops still continues above the checkpoint. A checkpoint of -1 leaves max_lsn_ at
  // 0, because UpdateMaxLSN can only raise it.
  checkpoint_lsn_ = checkpoint_lsn;
  UpdateMaxLSN(checkpoint_lsn);

  // Metadata that contradicts itself cannot say where the log starts.
  if (std::find(ids.begin(), ids.end(), uint64_t{0}) != ids.end()) {
    // Id 0 means "no chunk" in the checkpoint and in CheckedBatch, and NewChunkContext asserts
    // against it. Refusing it here turns bad metadata into an error of the load instead of a
    // failed assertion.
    TLOG_ERROR(slot_logger, "region={}, checkpoint chunk={}, lsn={}: chunk id 0 in chunk list: {}.", region,
               checkpoint_chunk, checkpoint_lsn, listed);
    return -error::kErrorSSInvalidRegionMeta;
  }
  // An empty list is accepted only with checkpoint chunk 0 and an LSN of 0 or below.
  // IterateChunkList then makes the final call straight away.
  if (ids.empty()) {
    // A fresh region's apply LSN is -1.
    if (checkpoint_chunk != 0 || checkpoint_lsn > 0) {
      TLOG_ERROR(slot_logger, "region={}, checkpoint chunk={}, lsn={} without log chunks: {}.", region,
                 checkpoint_chunk, checkpoint_lsn, listed);
      return -error::kErrorSSInvalidRegionMeta;
    }
    return 0;
  }
  if (checkpoint_chunk != 0) {
    auto it = std::find(ids.begin(), ids.end(), checkpoint_chunk);
    if (it == ids.end()) {
      TLOG_ERROR(slot_logger, "region={}, checkpoint chunk={} not in chunk list: {}.", region, checkpoint_chunk,
                 listed);
      return -error::kErrorSSInvalidRegionMeta;
    }
    // The checkpoint chunk itself is read again because ops above the checkpoint LSN may follow in
    // it. With ids [3, 5, 8] and checkpoint chunk 5, chunks 5 and 8 are loaded.
    chunk_list_.AddChunk(std::vector<uint64_t>(it, ids.end()));
    return 0;
  }
  chunk_list_.AddChunk(ids);
  return 0;
}

// Every finished chunk leads back here. Once the list is used up, the final call passes chunk 0
// and zero LSN and version, which leave the last chunk and the maxima as they are.
void ReplayWAL::IterateChunkList() {
  uint64_t chunk_id = 0;
  if (chunk_list_.Next(&chunk_id)) {
    PrepareChunk(chunk_id);
    return;
  }
  (void)DoneSuccess(0, {}, 0, 0);
}

void ReplayWAL::PrepareChunk(uint64_t chunk_id) { DetermineChunk(NewChunkContext(chunk_id)); }

ReplayWAL::ChunkLoadContextPtr ReplayWAL::NewChunkContext(uint64_t chunk_id) const {
  TOLM_ASSERT(chunk_id > 0);
  auto ctx = std::make_shared<ChunkLoadContext>();
  ctx->chunk_id = chunk_id;
  if (partial_) {
    ctx->reader = std::make_unique<SealedReader>(chunk_id);
  } else {
    ctx->reader = std::make_unique<ActiveSealReader>(chunk_id);
  }
  // The setting is read once per chunk and kept in the reader, so a change cannot switch modes
  // between two reads of one chunk. Without verification the data slices go unused and the verify
  // calls get an empty block.
  const bool verify = LiveSettings::Get().qn_wal_replay_verify_data;
  ctx->reader->set_meta_only(!verify);
  return ctx;
}

void ReplayWAL::DetermineChunk(const ChunkLoadContextPtr& ctx) {
  // The reader answers with (length, sealed) but CheckChunk takes (sealed, length). Both types
  // convert to each other silently, so a mix-up in the order would still compile.
  auto self = shared_from_this();
  ctx->reader->DetermineChunk(
      [self, ctx](int err, uint32_t length, bool sealed) { self->CheckChunk(ctx, err, sealed, length); });
}

void ReplayWAL::CheckChunk(const ChunkLoadContextPtr& _chunk_ctx, int err, bool sealed, uint32_t length) {
  TOLM_ASSERT(_chunk_ctx && _chunk_ctx->reader);
  const uint64_t chunk = _chunk_ctx->chunk_id;
  // An error saying that the chunk is sealed is as good as success here: the length that comes
  // with it is used.
  if (err == 0 || err == -error::kErrorChunkSealed) {
    _chunk_ctx->sealed_length = length;
    if (sealed) {
      TLOG_INFO(slot_logger, "read region={} chunk={}: sealed_length={}.", region_sn(), chunk, length);
      LoadChunk(_chunk_ctx);
      return;
    }
    TLOG_INFO(slot_logger, "determine region={} chunk={}: unsealed. quit.", region_sn(), chunk);
    // The reader of a full replay reports a chunk only once it is sealed.
    TOLM_ASSERT(partial_);
    (void)DoneSuccess(chunk, {}, 0, 0);
    return;
  }
  if (IsChunkGone(err)) {
    if (sealed) {
      _chunk_ctx->sealed_length = length;
      TLOG_INFO(slot_logger, "read region={} chunk={}: err={} deleted length={}.", region_sn(), chunk,
                common::Error(err), length);
      LoadChunk(_chunk_ctx);
      return;
    }
    // A full replay does not stop quietly at a chunk that is gone without a length; it drops
    // through to the failure below.
    if (partial_) {
      TLOG_INFO(slot_logger, "determine region={} chunk={}: unsealed. quit.", region_sn(), chunk);
      (void)DoneSuccess(chunk, {}, 0, 0);
      return;
    }
  } else if (err == -error::kErrorChunkRecoveryTransactionFailed && _chunk_ctx->retries < kMaxRetries) {
    // The count lives in the chunk context, so each chunk gets its own repetitions: the first
    // after 7 ms, the second after 14 ms. A third failure in a row is reported.
    ++_chunk_ctx->retries;
    const int delay_ms = kRetryStepMs * _chunk_ctx->retries;
    TLOG_INFO(slot_logger, "determine region={} chunk={}: err={}. try again {}ms later.", region_sn(), chunk,
              common::Error(err), delay_ms);
    RetryLater(_chunk_ctx, delay_ms);
    return;
  }
  TLOG_WARN(slot_logger, "determine region={} chunk={}: err={}. quit.", region_sn(), chunk, common::Error(err));
  DoneFailed(err, chunk);
}

void ReplayWAL::RetryLater(const ChunkLoadContextPtr& ctx, int delay_ms) {
  common::TimedExecutor* timer = wal_meta_->timer();
  auto self = shared_from_this();
  // An id of 0 stands for "not scheduled" and covers both a missing timer and one that refused the
  // task.
  uint64_t id = 0;
  if (timer != nullptr) {
    // The timer task only hands the query back to the region's worker.
    id = timer->DoExecuteAt(
        __FILE__, __LINE__, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
        [self, ctx] { self->PostToWorker([ctx](ReplayWAL* replay) { replay->DetermineChunk(ctx); }); });
  }
  if (id != 0) return;
  TLOG_ERROR(slot_logger, "determine region={} chunk={}: the timer refused the repetition.", region_sn(),
             ctx->chunk_id);
  DoneFailed(-error::kErrorKvShutdown, ctx->chunk_id);
}

// Using the region's own worker as the key sends all steps of the load to the same place. The step
// gets a plain pointer, which stays valid because the scheduled task holds `self`.
void ReplayWAL::PostToWorker(std::function<void(ReplayWAL*)> step) {
  const uint64_t key = wal_meta_->io_worker();
  scheduler::Scheduler* s = wal::WorkerScheduler();
  auto self = shared_from_this();
  if (s != nullptr && s->started() &&
      s->Schedule(key, __FILE__, __LINE__, [self, step = std::move(step)] { step(self.get()); })) {
    return;
  }
  // Nothing else touches this load any more.
  TLOG_ERROR(slot_logger, "replay region={}: worker={} refused the load.", region_sn(), key);
  DoneFailed(-error::kErrorKvShutdown, 0);
}

// Issues one read at a time; its completion decodes the blocks and comes back here until the
// reader's offset reaches the sealed length. A chunk of 2621440 bytes with a batch of 1048576
// takes two full reads and one of 524288.
void ReplayWAL::LoadChunk(const ChunkLoadContextPtr& _chunk_ctx) {
  TOLM_ASSERT(_chunk_ctx && _chunk_ctx->reader);
  const uint64_t chunk = _chunk_ctx->chunk_id;
  SealedReader* reader = _chunk_ctx->reader.get();
  if (_chunk_ctx->sealed_length == 0) {
    TLOG_INFO(slot_logger, "read region={} chunk={}: length={}. move forward.", region_sn(), chunk, 0);
    IterateChunkList();
    return;
  }
  if (reader->offset() < _chunk_ctx->sealed_length) {
    const uint32_t batch = ReadBatchSize(LiveSettings::Get().qn_wal_read_batch);
    const uint32_t size = std::min(static_cast<uint32_t>(reader->length() - reader->offset()), batch);
    if (size == 0) {
      // A gone chunk reported with a length it no longer has: nothing to
      // read, the chunk ends here as it does when a read brings no metas.
      TLOG_WARN(slot_logger, "read region={} chunk={}: eof.", region_sn(), chunk);
      IterateChunkList();
      return;
    }
    // Taken before Read, which moves the reader's offset on; the completion needs the place where
    // this read began.
    const uint32_t offset = reader->offset();
    auto self = shared_from_this();
    reader->Read(size,
                 [self, _chunk_ctx, offset, size](int err, const common::IOSlice& data, const common::IOSlice& metas) {
                   self->OnRead(_chunk_ctx, offset, size, err, data, metas);
                 });
    return;
  }
  EndChunk(_chunk_ctx, reader->offset());
}

// last_lsn_ needs no repair when a record is dropped, because DecodeIOBlock moves it only on a
// record's last block. The next chunk's header is thus checked against the last whole record.
void ReplayWAL::EndChunk(const ChunkLoadContextPtr& ctx, uint32_t end) {
  if (ctx->nremains != 0) {
    // Appends go out one at a time and a failed one goes on in a new chunk,
    // so a record cut off by the chunk's end was never answered as written.
    // A later chunk that held it, or anything after it, starts with a header
    // LSN above the last whole record and is refused there.
    TLOG_WARN(slot_logger,
              "read region={} chunk={}, offset={}: torn record {{apart_lsn: {}, apart_offset: {}, nremains: {}}} at "
              "the chunk's end dropped; the chunk ends at lsn={}.",
              region_sn(), ctx->chunk_id, end, ctx->apart_lsn, ctx->apart_offset, ctx->nremains, last_lsn_);
    ctx->nremains = 0;
    ctx->apart_offset = 0;
    ctx->apart_lsn = 0;
  }
  IterateChunkList();
}

void ReplayWAL::OnRead(const ChunkLoadContextPtr& ctx, uint32_t offset, uint32_t asked, int err,
                       const common::IOSlice& data, const common::IOSlice& metas) {
  if (err == 0) {
    DecodeMeta(ctx, offset, asked, data, metas);
    return;
  }
  // A failed read is not repeated, unlike a failed state query: it ends the whole load.
  TLOG_ERROR(slot_logger, "read region={} chunk={} failed: err={}.", region_sn(), ctx->chunk_id, common::Error(err));
  DoneFailed(err, ctx->chunk_id);
}

void ReplayWAL::DecodeMeta(const ChunkLoadContextPtr& _chunk_ctx, uint32_t offset, uint32_t asked, common::IOSlice data,
                           common::IOSlice metadata) {
  TOLM_ASSERT(_chunk_ctx && _chunk_ctx->reader);
  const uint64_t chunk = _chunk_ctx->chunk_id;
  if (metadata.empty()) {
    TLOG_WARN(slot_logger, "read region={} chunk={}: eof.", region_sn(), chunk);
    EndChunk(_chunk_ctx, offset);
    return;
  }
  const bool meta_only = _chunk_ctx->reader->is_meta_only();
  TOLM_ASSERT(metadata.size() % kBlockMetaSize == 0);
  TOLM_ASSERT(meta_only || data.size() % kBlockSize == 0);
  // A read that brings fewer blocks than asked stops where the store could
  // give no more (an erasure-coded append that reached only some shards):
  // the reader has moved on by the length asked, so the blocks behind the
  // gap must not be decoded as if they followed.
  const auto got = static_cast<uint32_t>(metadata.size() / kBlockMetaSize * kBlockSize);
  // The length is worked out before DecodeHeader cuts metas away, so the whole read is compared.
  // With 4096-byte blocks, 255 metas give 1044480 bytes, which is short of the 1048576 asked.
  const bool short_read = got < asked;
  if (short_read) {
    TLOG_WARN(slot_logger, "read region={} chunk={}, offset={}: {} of {} bytes read; the chunk ends at offset={}.",
              region_sn(), chunk, offset, got, asked, offset + got);
  }
  // A chunk begins with its header blocks. DecodeHeader cuts them off both slices and moves the
  // offset, so what is left starts at the first IO block.
  if (offset == 0) {
    const int r = DecodeHeader(_chunk_ctx, &offset, &data, &metadata);
    if (r != 0) {
      DoneFailed(r, chunk);
      return;
    }
    // DecodeIO asserts that it has metas, so a read holding headers alone has to branch off here.
    if (metadata.empty()) {
      if (short_read) {
        EndChunk(_chunk_ctx, offset);
      } else {
        LoadChunk(_chunk_ctx);
      }
      return;
    }
  }
  // False means that the failure was already reported or that the callback asked to stop. Either
  // way no further read may be issued.
  if (!DecodeIO(_chunk_ctx, offset, data, metadata)) return;
  if (short_read) {
    EndChunk(_chunk_ctx, offset + got);
  } else {
    LoadChunk(_chunk_ctx);
  }
}

// Consumes the header run block by block until one has nremains 0: counts of 2, 1, 0 take three
// blocks. On an error the caller gives up the load, so the partly cut slices do not matter.
int ReplayWAL::DecodeHeader(const ChunkLoadContextPtr& _chunk_ctx, uint32_t* offset, common::IOSlice* data,
                            common::IOSlice* metadata) {
  TOLM_ASSERT(_chunk_ctx && _chunk_ctx->reader);
  TOLM_ASSERT(offset && data && metadata);
  TOLM_ASSERT(*offset == 0);
  TOLM_ASSERT(!metadata->empty() && metadata->size() % kBlockMetaSize == 0);
  const bool meta_only = _chunk_ctx->reader->is_meta_only();
  TOLM_ASSERT(meta_only || (!data->empty() && data->size() % kBlockSize == 0));
  const WALTagMeta* tag = wal_meta_->user_tag();
  for (;;) {
    blockmeta::HeaderBlockMeta header;
    metadata->cutn(header.bytes(), kBlockMetaSize);
    common::IOSlice block;
    if (!meta_only) data->cutn(&block, kBlockSize);
    const int r = VerifyHeader(tag, &header, _chunk_ctx->chunk_id, *offset, last_lsn_, block);
    if (r != 0) return r;
    *offset += kBlockSize;
    // header_lsn stays fixed for the chunk's IO blocks to be verified against, while last_lsn_
    // moves on with each whole record.
    _chunk_ctx->header_lsn = header.last_lsn();
    last_lsn_ = header.last_lsn();
    if (header.nremains() == 0 || metadata->empty()) return 0;
  }
}

bool ReplayWAL::DecodeIO(const ChunkLoadContextPtr& _chunk_ctx, uint32_t offset, common::IOSlice data,
                         common::IOSlice metadata) {
  TOLM_ASSERT(_chunk_ctx && _chunk_ctx->reader);
  TOLM_ASSERT(offset > 0 && offset <= _chunk_ctx->sealed_length);
  TOLM_ASSERT(!metadata.empty() && metadata.size() % kBlockMetaSize == 0);
  IOBlockDecodeContext decode;
  decode.meta_only = _chunk_ctx->reader->is_meta_only();
  TOLM_ASSERT(decode.meta_only || (!data.empty() && data.size() % kBlockSize == 0));
  decode.offset = offset;
  decode.data = std::move(data);
  decode.metadata = std::move(metadata);
  while (!decode.metadata.empty()) {
    const int r = DecodeIOBlock(_chunk_ctx, &decode);
    // Ops already collected from this read are discarded with the failure; the callback gets an
    // empty list.
    if (r != 0) {
      DoneFailed(r, _chunk_ctx->chunk_id);
      return false;
    }
  }
  // An op still open at the end of the read is completed by the next one.
  if (decode.ops.empty()) return true;
  // The callback's answer is passed up. If it is false, loading stops without a final call and
  // done_ stays false.
  return ReturnBatch(_chunk_ctx->chunk_id, std::move(decode.ops), decode.max_lsn, decode.max_version);
}

int ReplayWAL::DecodeIOBlock(const ChunkLoadContextPtr& _chunk_ctx, IOBlockDecodeContext* decode) {
  blockmeta::IOBlockMeta meta;
  decode->metadata.cutn(meta.bytes(), kBlockMetaSize);
  common::IOSlice block;
  if (!decode->meta_only) decode->data.cutn(&block, kBlockSize);
  const auto offset = static_cast<uint32_t>(decode->offset);

  // Verification sees the chain so far: the chunk's header LSN, the last whole record and the op
  // still open, if any. A refused block returns before any of that state changes.
  IOBlockRelevant relevant;
  relevant.tag = wal_meta_->user_tag();
  relevant.chunk_id = _chunk_ctx->chunk_id;
  relevant.offset = offset;
  relevant.header_lsn = _chunk_ctx->header_lsn;
  relevant.last_lsn = last_lsn_;
  relevant.last_block.lsn = _chunk_ctx->apart_lsn;
  relevant.last_block.nremains = _chunk_ctx->nremains;
  const int r = VerifyIOBlock(relevant, &meta, block);
  if (r != 0) return r;

  // The region knows writes and discards only, and a discard's range must be
  // a real one: lba_end 0 stands for the end of the LBA space.
  const uint8_t op = meta.op();
  if (op != kIOWrite && op != kIODiscard) {
    TLOG_LIMIT(slot_logger, error, 1, 1, "read region={} chunk={}, offset={}: incorrect meta op={}, lsn={}.",
               region_sn(), _chunk_ctx->chunk_id, offset, static_cast<unsigned>(op), meta.lsn());
    return -error::kErrorSSReadIncorrectMeta;
  }
  // The subtraction wraps on purpose: lba 4294967040 with lba_end 0 gives 256 and ends exactly at
  // the limit. A reversed range such as 100 to 50 gives 4294967246, and the 64-bit sum below
  // exceeds the limit.
  const uint32_t discard_count = meta.lba_end() - meta.lba();
  if (op == kIODiscard && (discard_count == 0 || uint64_t{meta.lba()} + discard_count > kReplayLbaLimit)) {
    TLOG_LIMIT(slot_logger, error, 1, 1,
               "read region={} chunk={}, offset={}: incorrect meta discard lba={}, lba_end={}, lsn={}.", region_sn(),
               _chunk_ctx->chunk_id, offset, meta.lba(), meta.lba_end(), meta.lsn());
    return -error::kErrorSSReadIncorrectMeta;
  }

  if (meta.nremains() != 0) {
    // No blocks outstanding means that this is the op's first block, so its place and LSN are
    // kept. Later blocks only lower the count.
    if (_chunk_ctx->nremains == 0) {
      _chunk_ctx->apart_offset = offset;
      _chunk_ctx->apart_lsn = meta.lsn();
    }
    _chunk_ctx->nremains = meta.nremains();
    decode->offset += kBlockSize;
    return 0;
  }

  const int64_t lsn = meta.lsn();
  // Ops at or below the checkpoint are not handed out, yet they still update last_lsn_ below,
  // because the next block is verified against it.
  if (lsn > checkpoint_lsn_) {
    OpMeta o;
    o.op = op;
    o.flags = meta.flags();
    o.version = meta.version();
    o.lsn = lsn;
    if (op == kIODiscard) {
      // A discard's count is its LBA range, while its length is the one log block it takes. No
      // write gets chunk_lba 0, as a chunk's first block is a header.
      o.lba = meta.lba();
      o.count = discard_count;
      o.length = kBlockSize;
      o.chunk_lba = 0;
    } else if (_chunk_ctx->apart_lsn == lsn) {
      // The last block's meta names its own LBA, so the start lies m blocks back. With 4096-byte
      // blocks, an op from offset 8192 to a last block at 16384 with LBA 102 gives m 2, lba 100,
      // chunk_lba 2, length 12288 and count 3.
      const uint32_t m = (offset - _chunk_ctx->apart_offset) / kBlockSize;
      o.lba = meta.lba() - m;
      o.chunk_lba = _chunk_ctx->apart_offset / kBlockSize;
      o.length = offset - _chunk_ctx->apart_offset + kBlockSize;
      o.count = o.length / kBlockSize;
    } else {
      o.lba = meta.lba();
      o.chunk_lba = offset / kBlockSize;
      o.length = kBlockSize;
      o.count = 1;
    }
    decode->ops.push_back(std::move(o));
  }
  decode->max_lsn = std::max(decode->max_lsn, lsn);
  decode->max_version = std::max(decode->max_version, meta.version());
  // Cleared only after the op was built from these fields; a leftover count would make the next
  // record look like a continuation.
  _chunk_ctx->nremains = 0;
  _chunk_ctx->apart_offset = 0;
  _chunk_ctx->apart_lsn = 0;
  last_lsn_ = lsn;
  decode->offset += kBlockSize;
  return 0;
}

// All results pass through here. The marks and maxima are set before the callback runs, so
// CreateWAL already works from inside the final call.
bool ReplayWAL::CheckedBatch(int err, bool done, uint64_t chunk, std::vector<OpMeta>&& ops, int64_t lsn,
                             int64_t version) {
  // Callers may pass an error with either sign; the callback gets it negative.
  if (err > 0) err = -err;
  if (err != 0) {
    // A failure also counts as done, although the callback sees done as false; error_ is what
    // keeps CreateWAL from returning a log.
    error_ = err;
    done_ = true;
  } else if (done) {
    done_ = true;
  }
  if (chunk != 0) last_chunk_ = chunk;
  UpdateMaxLSN(lsn);
  UpdateMaxVersion(version);
  return batch_(err, done, last_chunk_, std::move(ops), max_lsn_, max_version_);
}

std::shared_ptr<WAL> ReplayWAL::CreateWAL() {
  // After a partial load the open chunk may hold LSNs above max_lsn_: a log
  // continuing from there would hand them out again.
  if (!done_ || error_ != 0 || partial_) return nullptr;
  // max_lsn_ is at least the checkpoint LSN here, even when no op was replayed.
  return std::make_shared<WAL>(max_lsn_, std::make_shared<AppendWAL>(wal_meta_));
}

}  // namespace zelbo::tolm::kv::qn::wal
