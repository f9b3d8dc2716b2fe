/*
 * Turns write and discard requests into block metas and queues them on the appender, numbering
 * each one on the way. Append and Discard follow the same order: check the range, ask whether the
 * buffer is full, and only then take an LSN through InitOp, so a refused op leaves no gap in the
 * numbers. Metas are built after InitOp because they carry the LSN. The LSN is a plain counter
 * without a lock, so calls on one log must not overlap; the scheduler pointer is shared by the
 * whole process and is atomic.
 */
#include "kv/quarnode/wal/wal.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/buffer/checksum.h"
#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/append.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

namespace {
std::atomic<scheduler::Scheduler*> s_worker_scheduler{nullptr};
}  // namespace

void SetWorkerScheduler(scheduler::Scheduler* scheduler) {
  // Pairs with the acquire load in WorkerScheduler: a thread that sees the pointer also sees what
  // was written to the scheduler before it was installed.
  s_worker_scheduler.store(scheduler, std::memory_order_release);
}

scheduler::Scheduler* WorkerScheduler() { return s_worker_scheduler.load(std::memory_order_acquire); }

namespace {

int64_t NowNs() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

// Checksum of a zero block, once per thread.
uint32_t ZeroBlockCrc() {
  // A raw CRC from seed 0 stays 0 over zero bytes, so a discard's meta stores 0, the value that is
  // never compared.
  thread_local const uint32_t crc = common::crc32v(nullptr, kBlockSize);
  return crc;
}

// One past the last LBA a block meta can name.
constexpr uint64_t kLbaLimit = uint64_t{1} << 32;

}  // namespace

WAL::WAL(int64_t lsn, std::shared_ptr<AppendWAL> append) : lsn_(lsn), append_(std::move(append)) {}

int WAL::Load(const std::vector<uint64_t>& ids) {
  append_->InitChunkList(ids);
  return 0;
}

void WAL::InitOp(Op& op) {
  common::PerfLogger* perf = GetPerfLogger();
  if (perf->enabled()) {
    perf->Begin(kPointQueuing);
    op.start_ns = NowNs();
  } else {
    // Clears the stamp of an earlier use, since callers may pass the same Op again.
    op.start_ns = 0;
  }
  // Increments first: a log built with last LSN 41 gives its next op 42.
  op.lsn = ++lsn_;
}

void WAL::EncodeWriteMeta(const Op& op, const common::IOSlice& data, common::IOSlice* metas) {
  common::PerfLogger* perf = GetPerfLogger();
  const bool timed = perf->enabled();
  blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(op.op));
  meta.set_flags(op.flags);
  meta.set_lsn(op.lsn);
  meta.set_version(op.version);
  uint32_t k = 0;       // block being summed
  uint32_t filled = 0;  // its bytes summed so far
  uint32_t crc = 0;
  int64_t crc_ns = 0;
  auto emit = [&] {
    // With count 3 this gives 2, 1, 0. At kMaxOpBlocks the first value is 65535, the largest that
    // 16 bits hold.
    meta.set_nremains(static_cast<uint16_t>(op.count - 1 - k));
    meta.set_lba(op.lba + k);
    meta.set_crc32(crc);
    if (timed) perf->Record(kPointCrc32, static_cast<uint64_t>(crc_ns));
    metas->append(meta.bytes(), kBlockMetaSize);
    ++k;
    filled = 0;
    crc = 0;
    crc_ns = 0;
  };
  // One pass over the pieces: a block may straddle two of them, and seeking
  // each block from the front would cost a walk over all earlier pieces.
  const uint32_t pieces = data.backing_block_num();
  for (uint32_t i = 0; i < pieces; ++i) {
    const common::IOPiece piece = data.backing_block(i);
    const char* p = piece.data();
    uint64_t left = piece.size();
    while (left > 0) {
      // Takes no more than the current block still needs. Pieces of 1000, 5000 and 6288 bytes give
      // takes of 1000 + 3096, 1904 + 2192 and 4096: three whole blocks.
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(left, kBlockSize - filled));
      const int64_t t0 = timed ? NowNs() : 0;
      crc = common::crc32c(crc, p, take);
      if (timed) crc_ns += NowNs() - t0;
      p += take;
      left -= take;
      filled += take;
      if (filled == kBlockSize) emit();
    }
  }
  // Append admits whole blocks only, so a short tail can come only from a direct call of the
  // encoder.
  if (filled > 0) emit();
  // Measured from InitOp's stamp, so InitOp has to run before this while the logger is enabled.
  if (timed) perf->Record(kPointEncode, static_cast<uint64_t>(NowNs() - op.start_ns));
}

bool WAL::ValidRange(const Op& op, bool end_stored) {
  // Widened before adding, or the sum could wrap. LBA 0xFFFFFFFF with count 1 ends at 2^32: fine
  // for a write, refused for a discard, whose stored end would become 0.
  const uint64_t end = static_cast<uint64_t>(op.lba) + op.count;
  // A discard meta stores the end itself, so it must fit 32 bits too.
  return op.count != 0 && (end_stored ? end < kLbaLimit : end <= kLbaLimit);
}

void WAL::Append(Op& _op, const common::IOSlice& _data, AppendDone _done) {
  TOLM_ASSERT(_op.op > kOpNone);
  TOLM_ASSERT(_data.size() > 0);
  TOLM_ASSERT(_done);
  // Metas that disagree with their data, or whose block count wraps, would
  // make the region unreadable at the next replay.
  if (!ValidRange(_op, false) || _op.count > kMaxOpBlocks ||
      _data.size() != static_cast<uint64_t>(_op.count) * kBlockSize) {
    TLOG_LIMIT(slot_logger, error, 10, 1, "region={}: refused op={} lba={} count={} with {} data bytes.",
               append_->get_region_sn(), _op.op, _op.lba, _op.count, _data.size());
    _done(-error::kErrorChunkClientWrongParameters, 0, _op);
    return;
  }
  if (append_->IsBufferFull()) {
    _done(-error::kErrorSSWriteBufferFull, 0, _op);
    return;
  }
  InitOp(_op);
  common::IOSlice metas;
  EncodeWriteMeta(_op, _data, &metas);
  append_->AppendIO(_op, _data, metas, std::move(_done));
}

// kMaxOpBlocks does not apply: a discard is one block with nremains 0, however long its range.
void WAL::Discard(Op& _op, DiscardDone _done) {
  TOLM_ASSERT(_op.op > kOpNone);
  TOLM_ASSERT(_done);
  if (!ValidRange(_op, true)) {
    TLOG_LIMIT(slot_logger, error, 10, 1, "region={}: refused discard lba={} count={}.", append_->get_region_sn(),
               _op.lba, _op.count);
    _done(-error::kErrorChunkClientWrongParameters, _op);
    return;
  }
  if (append_->IsBufferFull()) {
    _done(-error::kErrorSSWriteBufferFull, _op);
    return;
  }
  InitOp(_op);
  common::IOSlice data;
  data.resize(kBlockSize);
  blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(_op.op));
  meta.set_nremains(0);
  meta.set_crc32(ZeroBlockCrc());
  meta.set_lsn(_op.lsn);
  meta.set_version(_op.version);
  meta.set_lba(_op.lba);
  meta.set_lba_end(_op.lba + _op.count);
  common::IOSlice metas;
  metas.append(meta.bytes(), kBlockMetaSize);
  append_->AppendIO(_op, data, metas,
                    [done = std::move(_done)](int result, uint64_t /*chunk_id*/, const Op& o) { done(result, o); });
}

void WAL::Close() { append_->Close(); }

// Looked up at each call, so counters attached to the appender later take effect.
common::PerfLogger* WAL::GetPerfLogger() const { return append_->allocation()->perf_logger(); }

}  // namespace zelbo::tolm::kv::qn::wal
